// The connection handshake: real handshakes between engines over loopback,
// and scripted raw-socket peers for the byte-level cases.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "common/eventually.h"
#include "marvok/auth.h"
#include "marvok/config/config.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/packet.h"
#include "marvok/engine/socket.h"
#include "marvok/nodeStore/node.h"
#include "marvok/nodeStore/node_manager.h"
#include "marvok/test_node.h"

namespace marvok {
namespace {

using engine::Conn;
using nodeStore::Node;
using nodeStore::NodeManager;
using utils::Bytes;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Bytes kArea(32, '\x5a');
const Bytes kOtherArea(32, '\x33');

// A node identity from a fixed seed, so that every run is the same.
Node MakeIdentity(uint8_t seedByte) {
  Node n = test_node::MakeTestIdentity(seedByte, 7);
  n.MachineID = 42;
  return n;
}

AuthSettings Short() {
  AuthSettings s;
  s.dialDeadline = 2s;
  s.acceptDeadline = 2s;
  s.probeDialTimeout = 1s;
  return s;
}

// One node: its table, engine and handshake, listening on 127.0.0.1.
struct TestNode {
  std::shared_ptr<NodeManager> nm;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<Auth> auth;
  std::shared_ptr<utils::Chan<bool>> online = std::make_shared<utils::Chan<bool>>(1);
  std::vector<nodeStore::AddressNet> noticed;
  std::mutex mu;
  uint16_t port = 0;

  TestNode(uint8_t seed, nodeStore::NetModel kind, Bytes area = kArea, AuthSettings s = Short(),
           bool listen = true) {
    nm = std::make_shared<NodeManager>(std::make_shared<Node>(MakeIdentity(seed)));
    nm->SetNetType(kind);
    eng = engine::Engine::NewEngine(nodeStore::B58String(Id()));
    auth = Auth::NewAuth(
        area, nm, eng,
        [this](const nodeStore::AddressNet& id) {
          std::lock_guard<std::mutex> lk(mu);
          noticed.push_back(id);
        },
        online, std::move(s));
    eng->SetAuth(auth);
    if (listen) {
      EXPECT_FALSE(eng->Listen("127.0.0.1", 0, true));
      port = eng->ListenPort();
    }
    nm->NodeSelf->Addr = "127.0.0.1";
    nm->NodeSelf->TcpPort = port;
  }
  ~TestNode() { eng->Destroy(); }
  const nodeStore::AddressNet& Id() const { return nm->NodeSelf->IdInfo.Id; }
  Node Self() const { return *nm->NodeSelf; }
};

// Waits (bounded) until pred holds.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = 3000ms) {
  return test_common::Eventually(pred, limit, 5ms);
}

nodeStore::NodeClass ClassOf(const NodeManager& nm, const nodeStore::AddressNet& id) {
  auto r = nm.FindNode(id);
  return r ? r->Type.load() : -1;
}

// A raw TCP listener on 127.0.0.1 for scripted acceptors and probe targets.
struct RawListener {
  std::shared_ptr<engine::Listener> lis;
  std::atomic<int> accepted{0};
  std::thread th;
  std::vector<std::shared_ptr<Conn>> held;  // kept open until the end
  std::mutex mu;

  // script runs on every accepted connection, in the accept thread.
  explicit RawListener(std::function<void(Conn&)> script = nullptr) {
    auto [l, err] = engine::ListenTCP4("127.0.0.1", 0);
    EXPECT_FALSE(err);
    lis = l;
    th = std::thread([this, script] {
      for (;;) {
        auto [c, e] = lis->Accept();
        if (e) return;
        ++accepted;
        if (script) script(*c);
        std::lock_guard<std::mutex> lk(mu);
        held.push_back(c);
      }
    });
  }
  ~RawListener() {
    lis->Close();
    th.join();
    for (auto& c : held) c->Close();
  }
  uint16_t Port() const { return lis->Port(); }
};

std::shared_ptr<Conn> Dial(uint16_t port) {
  auto [c, err] = engine::DialTimeout("127.0.0.1", port, 2000ms);
  EXPECT_FALSE(err) << err.Text();
  if (c) c->SetDeadline(Clock::now() + 5s);
  return c;
}

Bytes Read(Conn& c, size_t n) {
  Bytes b(n, '\0');
  auto err = c.ReadFull(b.data(), n);
  if (err) return "ERR:" + err.Text();
  return b;
}

Bytes Frame(const Node& n) {
  auto [f, err] = NodeInfoFrame(n);
  EXPECT_FALSE(err);
  return f;
}

// The accepting side run directly on a loopback connection whose other end
// the test scripts.
// Both ends of one loopback connection.
struct Connected {
  std::shared_ptr<Conn> dialler, accepted;
};

Connected ConnectedPair() {
  auto [l, err] = engine::ListenTCP4("127.0.0.1", 0);
  EXPECT_FALSE(err);
  if (err) return {};
  Connected c;
  c.dialler = Dial(l->Port());
  auto accepted = l->Accept();
  EXPECT_FALSE(accepted.err);
  c.accepted = accepted.value;
  l->Close();
  return c;
}

struct AcceptPair {
  std::shared_ptr<Conn> dialler;
  std::future<engine::RecvKeyResult> result;

  AcceptPair(const std::shared_ptr<Auth>& auth) {
    auto pair = ConnectedPair();
    dialler = pair.dialler;
    std::shared_ptr<Conn> acc = pair.accepted;
    result = std::async(std::launch::async, [auth, acc] {
      auto r = auth->RecvKey(*acc, "engine");
      // What the engine does when it stores the session.
      if (!r.err && r.admit) r.admit();
      acc->Close();
      return r;
    });
  }
  engine::RecvKeyResult Get() { return result.get(); }
};

// ---------------------------------------------------------------------------
// Two real nodes.

TEST(TwoNodeCheck, LoopbackPeersVerifyEachOtherAndLandInEachOthersTables) {
  TestNode a(1, config::NetType_test), b(2, config::NetType_test);
  auto [sess, err] = a.eng->AddClientConn("127.0.0.1", b.port, false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(sess->GetName(), b.Id());

  // The dialler holds the acceptor as a logic node, with the identity record
  // the acceptor sent, at the address it dialled.
  auto bAtA = a.nm->FindNode(b.Id());
  ASSERT_TRUE(bAtA);
  EXPECT_EQ(bAtA->Type.load(), nodeStore::Node_type_logic);
  EXPECT_EQ(bAtA->IdInfo, b.Self().IdInfo);
  EXPECT_TRUE(nodeStore::CheckIdInfo(bAtA->IdInfo));
  EXPECT_EQ(bAtA->Addr, "127.0.0.1");
  EXPECT_EQ(bAtA->TcpPort, b.port);
  EXPECT_TRUE(bAtA->GetIsSuper());

  // The acceptor probed the dialler's listener, found it and holds it too,
  // from when it stores its session.
  EXPECT_TRUE(Eventually([&] { return b.nm->FindNode(a.Id()) != nullptr; }));
  auto aAtB = b.nm->FindNode(a.Id());
  ASSERT_TRUE(aAtB);
  EXPECT_EQ(aAtB->Type.load(), nodeStore::Node_type_logic);
  EXPECT_EQ(aAtB->IdInfo, a.Self().IdInfo);
  EXPECT_EQ(aAtB->TcpPort, a.port);
  EXPECT_EQ(aAtB->Version, config::Version_1);
  EXPECT_TRUE(Eventually([&] { return b.eng->GetSession(a.Id()).second; }));

  // Verdict 1 made the dialler a super node; being reached made the acceptor one.
  EXPECT_TRUE(a.nm->NodeSelf->GetIsSuper());
  EXPECT_TRUE(b.nm->NodeSelf->GetIsSuper());
  EXPECT_EQ(b.online->TryRecv(), std::optional<bool>(true));
  EXPECT_FALSE(a.online->TryRecv().has_value());
  {
    std::lock_guard<std::mutex> lk(a.mu);
    EXPECT_EQ(a.noticed, std::vector<nodeStore::AddressNet>{b.Id()});
  }

  // A packet goes through the new session.
  std::promise<Bytes> got;
  b.eng->RegisterMsg(1, [&](const std::shared_ptr<engine::Controller>&, const engine::Packet& p) {
    got.set_value(p.Data);
  });
  Bytes data = "hello";
  ASSERT_FALSE(sess->Send(1, &data, nullptr, 2s));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), "hello");
}

TEST(Handshake, ReleaseNetworkHoldsLoopbackDiallerAsProxyWithoutProbe) {
  TestNode a(1, config::NetType_release), b(2, config::NetType_release);
  auto [sess, err] = a.eng->AddClientConn("127.0.0.1", b.port, false);
  ASSERT_FALSE(err) << err.Text();
  // The acceptor registers the dialler as it finishes, after the verdict.
  EXPECT_TRUE(Eventually([&] { return ClassOf(*b.nm, a.Id()) == nodeStore::Node_type_proxy; }));
  EXPECT_FALSE(a.nm->NodeSelf->GetIsSuper());  // verdict 0
  EXPECT_EQ(ClassOf(*a.nm, b.Id()), nodeStore::Node_type_logic);
}


TEST(Handshake, SessionAlreadyHeldByAcceptorRefusesAfterNodeAnswer) {
  TestNode a(1, config::NetType_test), b(2, config::NetType_test);
  ASSERT_FALSE(a.eng->AddClientConn("127.0.0.1", b.port, false).err);
  ASSERT_TRUE(Eventually([&] { return b.eng->GetSession(a.Id()).second; }));
  auto before = b.nm->FindNode(a.Id());
  ASSERT_TRUE(before);
  const auto port0 = before->TcpPort;
  const auto class0 = before->Type.load();
  AcceptPair p(b.auth);
  auto& d = *p.dialler;
  ASSERT_FALSE(d.Write(kArea));
  EXPECT_EQ(Read(d, 1), Bytes("\x01"));
  // The refused handshake announces another port: nothing of it is kept.
  Node other = Auth::DiallerInfo(a.Self(), false);
  other.TcpPort = static_cast<uint16_t>(port0 + 7);
  ASSERT_FALSE(d.Write(Frame(other)));
  EXPECT_EQ(Read(d, 1), Bytes("\x01"));
  auto r = p.Get();
  EXPECT_EQ(r.err.Text(), config::ERROR_conn_exists);
  EXPECT_FALSE(r.admit);
  auto after = b.nm->FindNode(a.Id());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->TcpPort, port0);
  EXPECT_EQ(after->Type.load(), class0);
}

TEST(Handshake, DifferentAreaFailsWithoutOldHandshakeAndEngineGoesOn) {
  TestNode a(1, config::NetType_test), b(2, config::NetType_test, kOtherArea);
  auto r = a.eng->AddClientConn("127.0.0.1", b.port, false);
  EXPECT_EQ(r.err.Text(), engine::Error_different_netid);
  EXPECT_FALSE(b.nm->FindNode(a.Id()));

  // A node of b's own area is still admitted.
  TestNode c(3, config::NetType_test, kOtherArea);
  EXPECT_FALSE(c.eng->AddClientConn("127.0.0.1", b.port, false).err);
}

TEST(Handshake, AlteredIdentityIsRefusedWithoutTheOldHandshake) {
  TestNode a(1, config::NetType_test), b(2, config::NetType_test);
  a.nm->NodeSelf->IdInfo.V ^= 1;  // no longer what was signed
  auto r = a.eng->AddClientConn("127.0.0.1", b.port, false);
  // The acceptor understood the current handshake (it answered the area)
  // and refused: the old one is not tried, the refusal's end is returned.
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.err.Text(), engine::Error_different_netid);
  EXPECT_FALSE(b.nm->FindNode(a.Id()));
  EXPECT_FALSE(b.eng->GetSession(a.Id()).second);
}

TEST(Handshake, SelfDialIsRefusedAndNeverRecorded) {
  TestNode a(1, config::NetType_test);
  auto r = a.eng->AddClientConn("127.0.0.1", a.port, false);
  EXPECT_EQ(r.err.Text(), config::ERROR_conn_self);
  std::this_thread::sleep_for(100ms);  // let the accepting side finish
  EXPECT_FALSE(a.nm->FindNode(a.Id()));
  EXPECT_FALSE(a.eng->GetSession(a.Id()).second);
}

TEST(Handshake, OldHandshakeBetweenTwoNodesProbesAndAdmits) {
  TestNode a(1, config::NetType_test), b(2, config::NetType_test);
  auto conn = Dial(b.port);
  auto r = a.auth->SendKeyOld(*conn, nullptr, "");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.name, b.Id());
  // The acceptor's record waits for the session, which the engine stores.
  EXPECT_FALSE(a.nm->FindNode(b.Id()));
  ASSERT_TRUE(r.admit);
  r.admit();
  // b's old probe reached a's listener and read a's own record.
  EXPECT_TRUE(Eventually([&] { return ClassOf(*b.nm, a.Id()) == nodeStore::Node_type_logic; }));
  EXPECT_TRUE(a.nm->NodeSelf->GetIsSuper());
  EXPECT_EQ(ClassOf(*a.nm, b.Id()), nodeStore::Node_type_logic);
  std::lock_guard<std::mutex> lk(a.mu);
  EXPECT_TRUE(a.noticed.empty());  // the old handshake tells no one
}

// A dial with the old handshake from the node with the smaller id, while
// that node counts itself as dialling the acceptor (as crossing dials do):
// the acceptor's probe back is told apart before any refusal, so the
// dialler is reached, held as a logic node and told that it is super.
TEST(Handshake, AProbeIsAnsweredWhileItsNodeDialsTheProber) {
  uint8_t sa = 1, sb = 2;
  if (!(MakeIdentity(sa).IdInfo.Id < MakeIdentity(sb).IdInfo.Id)) std::swap(sa, sb);
  AuthSettings dialling = Short();
  dialling.dialling = [](const nodeStore::AddressNet&, const std::string&) { return true; };
  TestNode a(sa, config::NetType_test, kArea, dialling), b(sb, config::NetType_test);
  ASSERT_LT(a.Id(), b.Id());
  a.nm->NodeSelf->SetIsSuper(false);
  auto conn = Dial(b.port);
  auto r = a.auth->SendKeyOld(*conn, nullptr, "");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(a.nm->NodeSelf->GetIsSuper());
  EXPECT_TRUE(Eventually([&] { return ClassOf(*b.nm, a.Id()) == nodeStore::Node_type_logic; }));
  auto rec = b.nm->FindNode(a.Id());
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->GetIsSuper());
}

// ---------------------------------------------------------------------------
// Scripted dialler against the accepting side.

TEST(HandshakeAccept, CurrentHandshakeBytes) {
  TestNode b(2, config::NetType_test);
  RawListener probeTarget;  // where the dialler says it listens
  Node a = MakeIdentity(1);
  a.Addr = "198.51.100.7";
  a.TcpPort = probeTarget.Port();
  AcceptPair p(b.auth);
  auto& d = *p.dialler;
  ASSERT_FALSE(d.Write(kArea));
  EXPECT_EQ(Read(d, 1), Bytes("\x01"));
  ASSERT_FALSE(d.Write(Frame(Auth::DiallerInfo(a, false))));
  EXPECT_EQ(Read(d, 1), Bytes("\x01"));
  Bytes len = Read(d, 2);
  ASSERT_EQ(len.size(), 2u);
  size_t l = static_cast<uint8_t>(len[0]) | (static_cast<uint8_t>(len[1]) << 8);
  auto [peer, perr] = nodeStore::ParseNodeProto(Read(d, l));
  ASSERT_FALSE(perr);
  EXPECT_EQ(peer.IdInfo, b.Self().IdInfo);
  EXPECT_TRUE(peer.GetIsSuper());  // the acceptor has been reached from outside
  EXPECT_EQ(Read(d, 2), Bytes("\x01\x00", 2));
  auto res = p.Get();
  EXPECT_FALSE(res.err) << res.err.Text();
  EXPECT_FALSE(res.isOldVersion);
  EXPECT_EQ(res.name, a.IdInfo.Id);
  EXPECT_TRUE(Eventually([&] { return probeTarget.accepted.load() == 1; }));
  // The announced host is replaced by the connection's, the port kept.
  auto rec = b.nm->FindNode(a.IdInfo.Id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Addr, "127.0.0.1");
  EXPECT_EQ(rec->TcpPort, probeTarget.Port());
}

TEST(HandshakeAccept, OldHandshakeBytes) {
  // 15 00 00 00 selects the old handshake: no answers, node information,
  // probe by the old probe, verdict.
  TestNode a(1, config::NetType_test), b(2, config::NetType_test);
  AcceptPair p(b.auth);
  auto& d = *p.dialler;
  ASSERT_FALSE(d.Write(Bytes("\x15\x00\x00\x00", 4) + Frame(Auth::DiallerInfo(a.Self(), false))));
  Bytes len = Read(d, 2);
  ASSERT_EQ(len.size(), 2u);
  size_t l = static_cast<uint8_t>(len[0]) | (static_cast<uint8_t>(len[1]) << 8);
  auto [peer, perr] = nodeStore::ParseNodeProto(Read(d, l));
  ASSERT_FALSE(perr);
  EXPECT_EQ(peer.IdInfo.Id, b.Id());
  EXPECT_EQ(Read(d, 2), Bytes("\x01\x00", 2));
  auto res = p.Get();
  EXPECT_FALSE(res.err) << res.err.Text();
  EXPECT_TRUE(res.isOldVersion);
}

TEST(HandshakeAccept, OldHandshakeRefusesOwnId) {
  TestNode b(2, config::NetType_test);
  AcceptPair p(b.auth);
  ASSERT_FALSE(p.dialler->Write(Bytes("\x15\x00\x00\x00", 4) + Frame(Auth::DiallerInfo(b.Self(), false))));
  auto res = p.Get();
  EXPECT_EQ(res.err.Text(), config::ERROR_conn_self);
  EXPECT_EQ(Read(*p.dialler, 1), "ERR:EOF");  // nothing was sent back
  EXPECT_FALSE(b.nm->FindNode(b.Id()));
}

TEST(HandshakeAccept, SelfDialIsAnsweredThreeThenRefused) {
  TestNode b(2, config::NetType_test);
  AcceptPair p(b.auth);
  auto& d = *p.dialler;
  ASSERT_FALSE(d.Write(kArea));
  EXPECT_EQ(Read(d, 1), Bytes("\x01"));
  ASSERT_FALSE(d.Write(Frame(Auth::DiallerInfo(b.Self(), false))));
  EXPECT_EQ(Read(d, 1), Bytes("\x03"));
  auto res = p.Get();
  EXPECT_EQ(res.err.Text(), config::ERROR_conn_self);
  EXPECT_FALSE(b.nm->FindNode(b.Id()));
}

TEST(HandshakeAccept, ProbeConnectionGetsNodeInformationThenRefused) {
  TestNode b(2, config::NetType_test);
  Node a = MakeIdentity(1);
  AcceptPair p(b.auth);
  auto& d = *p.dialler;
  ASSERT_FALSE(d.Write(kArea + Frame(Auth::DiallerInfo(a, true))));
  EXPECT_EQ(Read(d, 2), Bytes("\x01\x01", 2));
  Bytes len = Read(d, 2);
  ASSERT_EQ(len.size(), 2u);
  size_t l = static_cast<uint8_t>(len[0]) | (static_cast<uint8_t>(len[1]) << 8);
  EXPECT_EQ(nodeStore::ParseNodeProto(Read(d, l)).value.IdInfo.Id, b.Id());
  EXPECT_EQ(p.Get().err.Text(), ERROR_probe_conn);
  EXPECT_TRUE(b.nm->NodeSelf->GetIsSuper());
  EXPECT_FALSE(b.nm->FindNode(a.IdInfo.Id));
}

// Refusals of bad input, each within the (shortened) deadline.
TEST(HandshakeAccept, BadInputIsRefusedWithItsError) {
  Node a = MakeIdentity(1);
  Bytes good = Auth::DiallerInfo(a, false).Proto().value;
  Node altered = Auth::DiallerInfo(a, false);
  altered.IdInfo.CPuk[0] ^= 1;
  Node foreign = Auth::DiallerInfo(a, false);
  foreign.IdInfo.EPuk = MakeIdentity(9).IdInfo.EPuk;  // Id no longer derives from it
  auto le16 = [](size_t n) { return Bytes{static_cast<char>(n & 0xff), static_cast<char>(n >> 8)}; };
  std::string otherArea = "netid different,self node:";
  for (int i = 0; i < 32; ++i) otherArea += "5a";  // the acceptor's own area name
  struct Case {
    const char* what;
    Bytes send;
    bool closeAfter;
    std::string err;
  } cases[] = {
      {"other area", kOtherArea + le16(0), false, otherArea},
      {"other area, dialler gives up", kOtherArea, true, "EOF"},
      {"truncated record", kArea + le16(good.size()) + good.substr(0, 20), true, "unexpected EOF"},
      {"truncated record, silent", kArea + le16(good.size()) + good.substr(0, 20), false, "i/o timeout"},
      {"length larger than the record", kArea + le16(good.size() + 40) + good, false, "i/o timeout"},
      {"record longer than its length", kArea + le16(10) + good, false,
       "proto: cannot parse invalid wire-format data"},
      {"empty record", kArea + le16(0), false, ERROR_illegal_idinfo},
      {"altered key", kArea + Frame(altered), false, ERROR_illegal_idinfo},
      {"id of another key", kArea + Frame(foreign), false, ERROR_illegal_idinfo},
      {"old, altered key", Bytes("\x15\0\0\0", 4) + Frame(altered), false, ERROR_illegal_idinfo},
      {"silent", "", false, "i/o timeout"},
      {"half a head", "\x01\x02", true, "unexpected EOF"},
  };
  AuthSettings s = Short();
  s.acceptDeadline = 300ms;
  TestNode b(2, config::NetType_test, kArea, s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AcceptPair p(b.auth);
    auto t0 = Clock::now();
    if (!c.send.empty()) {
      ASSERT_FALSE(p.dialler->Write(c.send));
    }
    if (c.closeAfter) p.dialler->Close();
    auto res = p.Get();
    EXPECT_EQ(res.err.Text(), c.err);
    EXPECT_TRUE(res.name.empty());
    EXPECT_LT(Clock::now() - t0, 2s);
  }
  EXPECT_FALSE(b.nm->FindNode(a.IdInfo.Id));
  // The engine goes on: a good dialler is still admitted.
  TestNode a2(1, config::NetType_test);
  EXPECT_FALSE(a2.eng->AddClientConn("127.0.0.1", b.port, false).err);
}

TEST(HandshakeAccept, OtherAreaAnswersTwo) {
  TestNode b(2, config::NetType_test);
  AcceptPair p(b.auth);
  ASSERT_FALSE(p.dialler->Write(kOtherArea));
  EXPECT_EQ(Read(*p.dialler, 1), Bytes("\x02"));
  p.dialler->Close();
  EXPECT_TRUE(p.Get().err);
}

// The matrix of network kind and address test: who is probed, and what the
// probe's outcome makes of the dialler.
TEST(HandshakeAccept, NetTypeAndPublicAddressMatrix) {
  struct Case {
    nodeStore::NetModel kind;
    bool publicAddr;
    bool listening;  // whether the dialler's announced port answers
    bool probed;
    nodeStore::NodeClass cls;
    Bytes verdict;
  } cases[] = {
      {config::NetType_release, false, true, false, nodeStore::Node_type_proxy, Bytes("\0\0", 2)},
      {config::NetType_release, true, true, true, nodeStore::Node_type_logic, Bytes("\1\0", 2)},
      {config::NetType_release, true, false, true, nodeStore::Node_type_proxy, Bytes("\0\0", 2)},
      {config::NetType_test, false, true, true, nodeStore::Node_type_logic, Bytes("\1\0", 2)},
      {config::NetType_test, true, true, true, nodeStore::Node_type_logic, Bytes("\1\0", 2)},
      {config::NetType_test, false, false, true, nodeStore::Node_type_proxy, Bytes("\0\0", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << int(c.kind) << " public " << c.publicAddr << " listening "
                                      << c.listening);
    AuthSettings s = Short();
    std::atomic<int> asked{0};
    s.isPublicAddr = [&](std::string_view h) {
      ++asked;
      EXPECT_EQ(h, "127.0.0.1");
      return c.publicAddr;
    };
    TestNode b(2, config::NetType_test, kArea, s);
    b.nm->SetNetType(c.kind);
    auto target = std::make_unique<RawListener>();
    uint16_t port = target->Port();
    if (!c.listening) target.reset();  // the port is closed again
    Node a = MakeIdentity(1);
    a.TcpPort = port;
    AcceptPair p(b.auth);
    auto& d = *p.dialler;
    ASSERT_FALSE(d.Write(kArea + Frame(Auth::DiallerInfo(a, false))));
    EXPECT_EQ(Read(d, 2), Bytes("\x01\x01", 2));
    Bytes len = Read(d, 2);
    ASSERT_EQ(len.size(), 2u);
    Read(d, static_cast<uint8_t>(len[0]) | (static_cast<uint8_t>(len[1]) << 8));
    EXPECT_EQ(Read(d, 2), c.verdict);
    auto res = p.Get();
    EXPECT_FALSE(res.err) << res.err.Text();
    EXPECT_EQ(ClassOf(*b.nm, a.IdInfo.Id), c.cls);
    EXPECT_EQ(b.nm->FindNode(a.IdInfo.Id)->GetIsSuper(), c.cls == nodeStore::Node_type_logic);
    if (target && c.probed) {
      EXPECT_TRUE(Eventually([&] { return target->accepted.load() == 1; }));
    } else if (target) {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(target->accepted.load(), 0);
    }
    EXPECT_EQ(asked.load(), c.kind == config::NetType_release ? 1 : 0);
    EXPECT_EQ(b.online->TryRecv(), std::optional<bool>(true));
  }
}

TEST(HandshakeAccept, ReachableSuperNodeWithoutSlotIsHeldAsClient) {
  // Fill the acceptor's logic slots until an identity comes that would take
  // none: reachable, it is kept as a client.
  TestNode b(2, config::NetType_test);
  std::vector<Node> ids;
  for (uint8_t s = 10; s < 250 && ids.empty(); ++s) {
    Node n = MakeIdentity(s);
    if (!b.nm->AddNode(n)) ids.push_back(n);
  }
  ASSERT_FALSE(ids.empty());
  RawListener target;
  Node a = ids[0];
  a.TcpPort = target.Port();
  AcceptPair p(b.auth);
  ASSERT_FALSE(p.dialler->Write(kArea + Frame(Auth::DiallerInfo(a, false))));
  auto res = p.Get();
  EXPECT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(ClassOf(*b.nm, a.IdInfo.Id), nodeStore::Node_type_client);
}

// ---------------------------------------------------------------------------
// Scripted acceptor against the dialling side.

// Answers as an acceptor would, with chosen bytes.
struct ScriptedAcceptor {
  Bytes areaAnswer = "\x01", nodeAnswer = "\x01", verdict = Bytes("\x01\x00", 2);
  Node self = MakeIdentity(2);
  bool sendInfo = true;
  std::atomic<int> firstWordOld{0};
  std::unique_ptr<RawListener> lis;

  void Start() {
    lis = std::make_unique<RawListener>([this](Conn& c) {
      // Every path but a whole handshake ends by closing the connection.
      struct Closer {
        Conn& c;
        bool keep = false;
        ~Closer() {
          if (!keep) c.Close();
        }
      } closer{c};
      c.SetDeadline(Clock::now() + 3s);
      Bytes head = Read(c, 4);
      if (head == Bytes("\x15\0\0\0", 4)) {
        ++firstWordOld;
        return;
      }
      Read(c, 28);
      c.Write(areaAnswer);
      if (areaAnswer != "\x01") return;
      Bytes len = Read(c, 2);
      if (len.size() != 2) return;
      Read(c, static_cast<uint8_t>(len[0]) | (static_cast<uint8_t>(len[1]) << 8));
      c.Write(nodeAnswer);
      if (!sendInfo) return;
      Node me = self;
      me.SetIsSuper(true);
      c.Write(Frame(me));
      c.Write(verdict);
      closer.keep = true;
    });
  }
};

TEST(HandshakeDial, AnswersDecideTheOutcome) {
  struct Case {
    const char* what;
    Bytes area, node, verdict;
    bool sendInfo;
    std::string err;
    bool selfSuper;
    int oldTries;
  } cases[] = {
      {"admitted, verdict 1", "\x01", "\x01", Bytes("\x01\x00", 2), true, "", true, 0},
      {"verdict 00 01 counts as 0", "\x01", "\x01", Bytes("\x00\x01", 2), true, "", false, 0},
      {"other area", "\x02", "", "", false, engine::Error_different_netid, false, 0},
      {"yourself", "\x01", "\x03", "", false, config::ERROR_conn_self, false, 0},
      {"online, no old handshake", "\x01", "\x02", "", false, config::ERROR_online, false, 0},
      {"refused after the area answer, no old handshake", "\x01", "", "", false, engine::ERROR_EOF, false, 0},
      {"closed before the area answer, old handshake", "", "", "", false, engine::Error_different_netid, false, 1},
      {"no node information", "\x01", "\x01", "", false, engine::Error_different_netid, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedAcceptor s;
    s.areaAnswer = c.area;
    s.nodeAnswer = c.node;
    s.verdict = c.verdict;
    s.sendInfo = c.sendInfo;
    s.Start();
    TestNode a(1, config::NetType_test, kArea, Short(), false);
    a.nm->NodeSelf->SetIsSuper(!c.selfSuper);
    auto r = a.eng->AddClientConn("127.0.0.1", s.lis->Port(), false);
    EXPECT_EQ(r.err.Text(), c.err);
    if (c.err.empty()) {
      EXPECT_EQ(a.nm->NodeSelf->GetIsSuper(), c.selfSuper);
      auto rec = a.nm->FindNode(s.self.IdInfo.Id);
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->TcpPort, s.lis->Port());
    } else {
      EXPECT_FALSE(a.nm->FindNode(s.self.IdInfo.Id));
    }
    EXPECT_TRUE(Eventually([&] { return s.lis->accepted.load() == 1 + c.oldTries; }));
    EXPECT_EQ(s.firstWordOld.load(), c.oldTries);
  }
}

TEST(HandshakeDial, SessionAlreadyHeldEndsBeforeVerdict) {
  ScriptedAcceptor s;
  s.Start();
  TestNode a(1, config::NetType_test, kArea, Short(), false);
  ASSERT_FALSE(a.eng->AddClientConn("127.0.0.1", s.lis->Port(), false).err);
  a.nm->NodeSelf->SetIsSuper(false);
  auto conn = Dial(s.lis->Port());
  auto r = a.auth->SendKey(*conn, nullptr, "");
  EXPECT_EQ(r.err.Text(), config::ERROR_conn_exists);
  EXPECT_EQ(r.name, s.self.IdInfo.Id);
  EXPECT_FALSE(r.admit);  // nothing of the refused handshake is recorded
  EXPECT_FALSE(a.nm->NodeSelf->GetIsSuper());  // the verdict was not read
}

TEST(HandshakeDial, AcceptorPresentingOurOwnIdIsRefused) {
  TestNode a(1, config::NetType_test, kArea, Short(), false);
  ScriptedAcceptor s;
  s.self = a.Self();
  s.Start();
  auto conn = Dial(s.lis->Port());
  EXPECT_EQ(a.auth->SendKey(*conn, nullptr, "").err.Text(), config::ERROR_conn_self);
  EXPECT_FALSE(a.nm->FindNode(a.Id()));
}

// The one test that waits out a real deadline: 10 s on the dialling side.
TEST(HandshakeDial, SilentAcceptorFailsAtTheTenSecondDeadline) {
  RawListener silent;  // accepts, never answers
  auto nm = std::make_shared<NodeManager>(std::make_shared<Node>(MakeIdentity(1)));
  auto auth = Auth::NewAuth(kArea, nm, {}, nullptr, nullptr);
  EXPECT_EQ(auth->settings.dialDeadline, 10s);
  EXPECT_EQ(auth->settings.acceptDeadline, 11s);
  EXPECT_EQ(auth->settings.probeDialTimeout, 3s);
  auto conn = Dial(silent.Port());
  conn->SetDeadline(std::nullopt);
  auto t0 = Clock::now();
  auto r = auth->SendKey(*conn, nullptr, "");
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.err.Text(), engine::ERROR_io_timeout);
  EXPECT_GE(took, 9900ms);
  EXPECT_LT(took, 12s);
}

TEST(HandshakeProbe, OldProbeNeedsTheDiallersOwnRecord) {
  TestNode b(2, config::NetType_test), c(3, config::NetType_test);
  Node a = MakeIdentity(1);
  a.Addr = "127.0.0.1";
  a.TcpPort = c.port;  // a announces c's address
  EXPECT_FALSE(b.auth->TryConnOld(a, b.Self(), kArea));
  Node cAsDialler = c.Self();
  EXPECT_TRUE(b.auth->TryConnOld(cAsDialler, b.Self(), kArea));
  // A silent target ends the old probe at its deadline.
  RawListener silent;
  a.TcpPort = silent.Port();
  auto t0 = Clock::now();
  EXPECT_FALSE(b.auth->TryConnOld(a, b.Self(), kArea, Clock::now() + 200ms));
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(HandshakeWire, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    int port;  // -1: error
  } cases[] = {
      {"127.0.0.1:19980", "127.0.0.1", 19980}, {"[fd00::7]:80", "fd00::7", 80}, {"1.2.3.4", "", -1},
      {"1.2.3.4:", "", -1},                    {"1.2.3.4:70000", "", -1},      {"pipe", "", -1},
      {"a:b:c", "", -1},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.port < 0) {
      EXPECT_TRUE(r.err) << c.in;
    } else {
      EXPECT_FALSE(r.err) << c.in;
      EXPECT_EQ(r.value.first, c.host);
      EXPECT_EQ(r.value.second, c.port);
    }
  }
}

// ---------------------------------------------------------------------------
// Faults a peer would show.

// An area name that differs in any one byte, the last included, is another
// area.
TEST(HandshakeAccept, AnAreaNameDifferingInOneByteIsAnotherArea) {
  TestNode b(2, config::NetType_test);
  for (size_t at : {size_t(0), size_t(15), size_t(31)}) {
    SCOPED_TRACE(at);
    Bytes area = kArea;
    area[at] ^= 1;
    AcceptPair p(b.auth);
    ASSERT_FALSE(p.dialler->Write(area));
    EXPECT_EQ(Read(*p.dialler, 1), Bytes("\x02"));
    p.dialler->Close();
    EXPECT_TRUE(p.Get().err);
  }
}

// The accepted connection with every 2-byte write failing: the verdict
// cannot be written.
class VerdictFails : public Conn {
 public:
  // beforeVerdict runs when the verdict is about to be written.
  explicit VerdictFails(std::shared_ptr<Conn> c, std::function<void()> beforeVerdict = nullptr)
      : c_(std::move(c)), before_(std::move(beforeVerdict)) {}
  utils::Error ReadFull(char* buf, size_t n) override { return c_->ReadFull(buf, n); }
  utils::Error Write(std::string_view d) override {
    if (d.size() == 2) {
      if (before_) before_();
      return utils::Error("write: broken pipe");
    }
    return c_->Write(d);
  }
  utils::Error WriteBatch(const std::vector<std::string_view>& p) override { return c_->WriteBatch(p); }
  void SetDeadline(std::optional<Clock::time_point> t) override { c_->SetDeadline(t); }
  void SetWriteDeadline(std::optional<Clock::time_point> t) override { c_->SetWriteDeadline(t); }
  void Close() override { c_->Close(); }
  bool Closed() const override { return c_->Closed(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }

 private:
  std::shared_ptr<Conn> c_;
  std::function<void()> before_;
};

// Whatever the acceptor would have recorded, a verdict that cannot be
// written leaves no record of the dialler.
TEST(HandshakeAccept, AVerdictThatCannotBeWrittenLeavesNoRecord) {
  struct Case {
    const char* what;
    nodeStore::NetModel kind;
    bool listening;
  } cases[] = {
      {"reachable: a logic node", config::NetType_test, true},
      {"unreachable: a proxy", config::NetType_test, false},
      {"private address in release: a proxy", config::NetType_release, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestNode b(2, config::NetType_test);
    b.nm->SetNetType(c.kind);
    auto target = std::make_unique<RawListener>();
    Node a = MakeIdentity(1);
    a.TcpPort = target->Port();
    if (!c.listening) target.reset();
    auto [dialler, accepted] = ConnectedPair();
    ASSERT_TRUE(dialler && accepted);
    VerdictFails conn(accepted);
    ASSERT_FALSE(dialler->Write(kArea + Frame(Auth::DiallerInfo(a, false))));
    auto res = b.auth->RecvKey(conn, "engine");
    EXPECT_EQ(res.err.Text(), "write: broken pipe");
    EXPECT_FALSE(b.nm->FindNode(a.IdInfo.Id));
  }
}

// The two nodes dialled each other: the other handshake stored its session
// while this one probed. This one's failed verdict leaves the record of the
// connected peer in place.
TEST(HandshakeAccept, AFailedVerdictKeepsTheRecordOfAConnectedPeer) {
  TestNode a(1, config::NetType_test), b(2, config::NetType_test);
  auto [dialler, accepted] = ConnectedPair();
  ASSERT_TRUE(dialler && accepted);
  VerdictFails conn(accepted, [&] {
    EXPECT_FALSE(a.eng->AddClientConn("127.0.0.1", b.port, false).err);
    EXPECT_TRUE(Eventually([&] { return b.eng->GetSession(a.Id()).second; }));
  });
  ASSERT_FALSE(dialler->Write(kArea + Frame(Auth::DiallerInfo(a.Self(), false))));
  auto res = b.auth->RecvKey(conn, "engine");
  EXPECT_EQ(res.err.Text(), "write: broken pipe");
  EXPECT_TRUE(b.eng->GetSession(a.Id()).second);
  EXPECT_TRUE(b.nm->FindNode(a.Id()));
}

}  // namespace
}  // namespace marvok
