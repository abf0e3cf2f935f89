// Two engines in one process over loopback, with a stub handshake.
#include "marvok/engine/engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "marvok/engine/session_conn.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using enginetest::StubAuth;
using enginetest::WaitUntil;
using marvok::engine::Controller;
using marvok::engine::Engine;
using marvok::engine::Packet;
using utils::Bytes;

// A node: an engine named name with a stub handshake and a close recorder.
struct Node {
  explicit Node(const std::string& n) : name(n) {
    marvok::engine::EngineSettings st;
    st.sendTimeout = 2s;
    st.acceptErrorPause = 20ms;
    engine = Engine::NewEngine(n, st);
    auth = std::make_shared<StubAuth>(n);
    engine->SetAuth(auth);
    engine->SetCloseCallback(closes->Callback());
  }
  ~Node() { engine->Destroy(); }
  uint16_t Listen() {
    auto err = engine->Listen("127.0.0.1", 0, true);
    EXPECT_TRUE(err.ok()) << err.Text();
    return engine->ListenPort();
  }
  std::string name;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<StubAuth> auth;
  std::shared_ptr<enginetest::Closes> closes = std::make_shared<enginetest::Closes>();
};

// Collects packets; held by its handlers, which may outlive a test's scope.
struct Inbox : std::enable_shared_from_this<Inbox> {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Packet> got;
  void Add(const Packet& p) {
    std::lock_guard<std::mutex> lk(mu);
    got.push_back(p);
    cv.notify_all();
  }
  marvok::engine::MsgHandler Handler() {
    return [self = shared_from_this()](const std::shared_ptr<Controller>&, const Packet& p) { self->Add(p); };
  }
  // A handler that also answers with packet 2 holding "re:" and the data.
  marvok::engine::MsgHandler Replier() {
    return [self = shared_from_this()](const std::shared_ptr<Controller>&, const Packet& p) {
      self->Add(p);
      Bytes reply = "re:" + p.Data;
      p.Session->Send(2, &reply, nullptr, 0ns);
    };
  }
  std::optional<Packet> Wait(size_t n = 1) {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, 5s, [&] { return got.size() >= n; })) return std::nullopt;
    return got[n - 1];
  }
};

TEST(Engine, TwoEnginesConnectAndTalkBothWays) {
  Node a("node-a"), b("node-b");
  auto atA = std::make_shared<Inbox>(), atB = std::make_shared<Inbox>();
  a.engine->RegisterMsg(1, atA->Replier());
  b.engine->RegisterMsg(2, atB->Handler());
  uint16_t port = a.Listen();
  EXPECT_EQ(a.engine->GetTcpHost(), std::make_pair(std::string("127.0.0.1:0"), uint16_t(0)));

  auto [s, err] = b.engine->AddClientConn("127.0.0.1", port, false);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(s->GetName(), "node-a");
  EXPECT_EQ(b.engine->GetSession("node-a").first, s);
  EXPECT_EQ(s->GetRemoteHost(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(WaitUntil([&] { return a.engine->GetSession("node-b").second; }));
  EXPECT_EQ(a.engine->GetSessionByHost(s->GetRemoteHost()), nullptr);

  Bytes hi = "hi";
  ASSERT_TRUE(s->Send(1, &hi, nullptr, 0ns).ok());
  auto p = atB->Wait();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Data, "re:hi");
  EXPECT_EQ(p->Session, s);
  EXPECT_EQ(b.auth->sendOldCalls.load(), 0);
  EXPECT_EQ(b.closes->Total(), 0u);
}

TEST(Engine, FailedCurrentHandshakeFallsBackToTheOldOne) {
  Node a("node-a"), b("node-b");
  b.auth->failNew = "no answer";
  auto atA = std::make_shared<Inbox>(), atB = std::make_shared<Inbox>();
  a.engine->RegisterMsg(1, atA->Replier());
  b.engine->RegisterMsg(2, atB->Handler());
  uint16_t port = a.Listen();
  auto [s, err] = b.engine->AddClientConn("127.0.0.1", port, false);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(b.auth->sendCalls.load(), 1);
  EXPECT_EQ(b.auth->sendOldCalls.load(), 1);
  // The failed first attempt reports no close: nothing was stored, and the
  // client's name was still the node's own.
  EXPECT_EQ(b.closes->Count("node-b"), 0u);
  EXPECT_EQ(b.closes->Total(), 0u);
  auto client = std::dynamic_pointer_cast<marvok::engine::Client>(s);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->IsOldVersion());
  ASSERT_TRUE(WaitUntil([&] { return a.engine->GetSession("node-b").second; }));
  auto server = std::dynamic_pointer_cast<marvok::engine::ServerConn>(a.engine->GetSession("node-b").first);
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->IsOldVersion());
  // Old framing both ways.
  Bytes hi = "old hi";
  ASSERT_TRUE(s->Send(1, &hi, nullptr, 0ns).ok());
  auto p = atB->Wait();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Data, "re:old hi");
  EXPECT_EQ(atA->Wait()->Size, 16u + 12u + hi.size());  // Size is the old frame's length
}

TEST(Engine, OtherAreaIsNotRetriedAndOldFailureIsReturned) {
  Node a("node-a"), b("node-b");
  uint16_t port = a.Listen();
  b.auth->failNew = marvok::engine::Error_different_netid;
  auto r = b.engine->AddClientConn("127.0.0.1", port, false);
  EXPECT_EQ(r.err.Text(), "netid different");
  EXPECT_FALSE(r.value);
  EXPECT_EQ(b.auth->sendOldCalls.load(), 0);
  EXPECT_EQ(b.closes->Total(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return a.auth->recvCalls.load() == 1; }));

  b.auth->failNew = "bad";
  b.auth->failOld = "old bad";
  r = b.engine->AddClientConn("127.0.0.1", port, false);
  EXPECT_EQ(r.err.Text(), "old bad");
  EXPECT_EQ(b.auth->sendOldCalls.load(), 1);
  EXPECT_EQ(b.closes->Total(), 0u);  // a failed dial reports no close
  EXPECT_TRUE(b.engine->GetAllSession().empty());
  ASSERT_TRUE(WaitUntil([&] { return a.auth->recvCalls.load() == 3; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(a.engine->GetAllSession().empty());
}

TEST(Engine, DialErrorIsReturned) {
  Node b("node-b");
  auto [lis, lerr] = marvok::engine::ListenTCP4("127.0.0.1", 0);
  ASSERT_TRUE(lerr.ok());
  uint16_t port = lis->Port();
  lis->Close();
  lis.reset();
  auto r = b.engine->AddClientConn("127.0.0.1", port, false);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(b.auth->sendCalls.load(), 0);
  EXPECT_EQ(b.closes->Total(), 0u);
}

TEST(Engine, RefusedHandshakeLeavesNoSessionAndServingGoesOn) {
  Node a("node-a"), b("node-b"), c("node-c");
  a.auth->refuseName = "node-c";
  uint16_t port = a.Listen();
  auto rc = c.engine->AddClientConn("127.0.0.1", port, false);
  EXPECT_TRUE(rc.err);  // both attempts refused
  EXPECT_EQ(a.auth->recvCalls.load(), 2);
  auto rb = b.engine->AddClientConn("127.0.0.1", port, false);
  ASSERT_TRUE(rb.err.ok()) << rb.err.Text();
  ASSERT_TRUE(WaitUntil([&] { return a.engine->GetSession("node-b").second; }));
  EXPECT_FALSE(a.engine->GetSession("node-c").second);
}

TEST(Engine, AnAcceptedConnectionIsClosedWhenItsHandshakeFails) {
  Node a("node-a");
  a.auth->refuseName = "mallory";
  uint16_t port = a.Listen();
  auto raw = marvok::engine::DialTimeout("127.0.0.1", port, 3000ms).value;
  ASSERT_TRUE(raw);
  raw->SetDeadline(std::chrono::steady_clock::now() + 5s);
  // The refused dialler sees the end of the stream, not the 5 s deadline.
  auto err = StubAuth::RawDial(*raw, "mallory");
  EXPECT_EQ(err.Text(), marvok::engine::ERROR_EOF);
  EXPECT_TRUE(a.engine->GetAllSession().empty());
}

// A dialled session marked powerful redials after its connection ends and
// runs both of its tasks again on the new connection.
TEST(Engine, APowerfulClientRedialsAndServesOnTheNewConnection) {
  marvok::engine::EngineSettings st;
  st.sendTimeout = 2s;
  st.redialPeriod = 50ms;
  auto b = Engine::NewEngine("node-b", st);
  b->SetAuth(std::make_shared<StubAuth>("node-b"));
  auto atB = std::make_shared<Inbox>();
  b->RegisterMsg(2, atB->Handler());
  auto listened = marvok::engine::ListenTCP4("127.0.0.1", 0);
  ASSERT_TRUE(listened.err.ok());
  auto lis = listened.value;
  // The listener's side: the stub handshake on the first connection only.
  auto acceptor = std::async(std::launch::async, [&] {
    auto c = lis->Accept().value;
    c->SetDeadline(std::chrono::steady_clock::now() + 5s);
    char head[5];
    if (c->ReadFull(head, 5)) return std::shared_ptr<marvok::engine::Conn>();
    std::string name(static_cast<unsigned char>(head[4]), '\0');
    if (c->ReadFull(name.data(), name.size())) return std::shared_ptr<marvok::engine::Conn>();
    c->Write(std::string(1, 6) + "node-a");
    return c;
  });
  auto dialled = b->AddClientConn("127.0.0.1", lis->Port(), true);
  ASSERT_TRUE(dialled.err.ok()) << dialled.err.Text();
  auto s = dialled.value;
  auto first = acceptor.get();
  ASSERT_TRUE(first);
  auto client = std::dynamic_pointer_cast<marvok::engine::Client>(s);
  ASSERT_TRUE(client);
  client->isPowerful = true;
  first->Close();  // the peer drops the connection
  auto second = lis->Accept();  // the redial, without a handshake
  ASSERT_TRUE(second.err.ok()) << second.err.Text();
  auto conn = second.value;
  conn->SetDeadline(std::chrono::steady_clock::now() + 10s);
  // Both tasks run again: a frame goes out and one comes in.
  Bytes d = "again";
  utils::Error sent;
  ASSERT_TRUE(WaitUntil([&] { return (sent = s->Send(1, &d, nullptr, 1s)).ok(); })) << sent.Text();
  auto p = marvok::engine::RecvPackage(*conn);
  ASSERT_TRUE(p.ok()) << p.err.Text();
  EXPECT_EQ(p.value.Data, "again");
  Bytes back = "back";
  ASSERT_TRUE(conn->Write(marvok::engine::MarshalPacket(2, &back, nullptr).value).ok());
  auto got = atB->Wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, "back");
  b->Destroy();
  lis->Close();
}

// Connections that never finish their handshake hold no more than their
// bound; the next one is closed at once, and room comes back as they end.
TEST(Engine, ListenOnAPortInUseFailsThenAFreeOneWorks) {
  Node a("node-a"), b("node-b");
  uint16_t port = a.Listen();
  auto err = b.engine->Listen("127.0.0.1", port, true);
  EXPECT_TRUE(err);
  EXPECT_TRUE(b.engine->Listen("127.0.0.1", 0, true).ok());
  EXPECT_NE(b.engine->ListenPort(), 0);
  EXPECT_TRUE(b.engine->Listen("not an address", 0, true));
}

TEST(Engine, ABadPeerEndsOnlyItsOwnSession) {
  Node a("node-a"), b("node-b");
  auto atA = std::make_shared<Inbox>();
  a.engine->RegisterMsg(1, atA->Handler());
  uint16_t port = a.Listen();
  auto [good, err] = b.engine->AddClientConn("127.0.0.1", port, false);
  ASSERT_TRUE(err.ok());
  // A scripted peer passes the handshake, then sends garbage.
  auto raw = marvok::engine::DialTimeout("127.0.0.1", port, 3000ms).value;
  ASSERT_TRUE(StubAuth::RawDial(*raw, "mallory").ok());
  ASSERT_TRUE(WaitUntil([&] { return a.engine->GetSession("mallory").second; }));
  ASSERT_TRUE(raw->Write(utils::Uint64ToBytes(3) + "\xff\xff\xff").ok());
  ASSERT_TRUE(WaitUntil([&] { return !a.engine->GetSession("mallory").second; }));
  EXPECT_EQ(a.closes->Count("mallory"), 1u);
  char c;
  EXPECT_TRUE(raw->ReadFull(&c, 1));  // closed by the engine
  Bytes d = "fine";
  ASSERT_TRUE(good->Send(1, &d, nullptr, 0ns).ok());
  auto p = atA->Wait();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Data, "fine");
}

// The stub handshake does not look for an existing session, just as two
// handshakes of one pair running at once both pass that look.
TEST(Engine, ASecondHandshakeOfAPeerWithALiveSessionIsRefusedOnBothEnds) {
  Node a("node-a"), b("node-b");
  auto atA = std::make_shared<Inbox>();
  a.engine->RegisterMsg(1, atA->Handler());
  uint16_t port = a.Listen();
  auto first = b.engine->AddClientConn("127.0.0.1", port, false).value;
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([&] { return a.engine->GetSession("node-b").second; }));
  auto atAFirst = a.engine->GetSession("node-b").first;
  auto second = b.engine->AddClientConn("127.0.0.1", port, false);
  EXPECT_FALSE(second.value);
  EXPECT_EQ(second.err.Text(), "This link already exists");
  // The first stays stored on both ends and carries packets; the refused
  // ends were never stored, so no close is reported.
  EXPECT_EQ(b.engine->GetSession("node-a").first, first);
  EXPECT_EQ(a.engine->GetSession("node-b").first, atAFirst);
  Bytes d = "first";
  ASSERT_TRUE(first->Send(1, &d, nullptr, 0ns).ok());
  auto p = atA->Wait();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Session, atAFirst);
  EXPECT_EQ(a.closes->Total(), 0u);
  EXPECT_EQ(b.closes->Total(), 0u);
  // Once the first has ended, the next handshake is stored.
  first->Close();
  ASSERT_TRUE(WaitUntil([&] { return !a.engine->GetSession("node-b").second; }));
  auto third = b.engine->AddClientConn("127.0.0.1", port, false).value;
  ASSERT_TRUE(third);
  ASSERT_TRUE(WaitUntil([&] { return a.engine->GetSession("node-b").second; }));
  EXPECT_NE(a.engine->GetSession("node-b").first, atAFirst);
  EXPECT_EQ(b.engine->GetSession("node-a").first, third);
}

TEST(Engine, ClosingASessionRunsEachSidesCallbackOnce) {
  Node a("node-a"), b("node-b");
  uint16_t port = a.Listen();
  auto s = b.engine->AddClientConn("127.0.0.1", port, false).value;
  ASSERT_TRUE(s);
  ASSERT_TRUE(WaitUntil([&] { return a.engine->GetSession("node-b").second; }));
  s->Close();
  ASSERT_TRUE(WaitUntil([&] { return a.engine->GetAllSession().empty(); }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(b.closes->Count("node-a"), 1u);
  EXPECT_EQ(b.closes->Total(), 1u);
  EXPECT_EQ(a.closes->Total(), 1u);
  EXPECT_TRUE(a.engine->GetAllSession().empty());
  EXPECT_TRUE(b.engine->GetAllSession().empty());
}

TEST(Engine, SuspendClosesTheOthersAndStopsAcceptingUntilRecovery) {
  Node a("node-a"), b("node-b"), c("node-c");
  uint16_t port = a.Listen();
  ASSERT_TRUE(b.engine->AddClientConn("127.0.0.1", port, false).err.ok());
  ASSERT_TRUE(c.engine->AddClientConn("127.0.0.1", port, false).err.ok());
  ASSERT_TRUE(WaitUntil([&] { return a.engine->GetAllSession().size() == 2; }));
  a.engine->Suspend({"node-c"});
  EXPECT_FALSE(a.engine->GetSession("node-b").second);
  EXPECT_TRUE(a.engine->GetSession("node-c").second);
  ASSERT_TRUE(WaitUntil([&] { return b.engine->GetAllSession().empty(); }));
  // Nothing is accepted any more: the accept loop either ends at the next
  // connection, which it closes unanswered, or, when it saw the flag before
  // that connection came, has ended already and leaves it unanswered in the
  // backlog. Either way no handshake runs on it.
  auto raw = marvok::engine::DialTimeout("127.0.0.1", port, 3000ms).value;
  ASSERT_TRUE(raw);
  char ch;
  raw->SetDeadline(std::chrono::steady_clock::now() + 500ms);
  const std::string readErr = raw->ReadFull(&ch, 1).Text();
  EXPECT_TRUE(readErr == marvok::engine::ERROR_EOF || readErr == marvok::engine::ERROR_io_timeout) << readErr;
  EXPECT_EQ(a.auth->recvCalls.load(), 2);
  raw->Close();
  a.engine->Recovery();
  auto r = b.engine->AddClientConn("127.0.0.1", port, false);
  ASSERT_TRUE(r.err.ok()) << r.err.Text();
  ASSERT_TRUE(WaitUntil([&] { return a.engine->GetSession("node-b").second; }));
}

TEST(Engine, DestroyClosesEverythingAndIsFinal) {
  Node a("node-a"), b("node-b");
  uint16_t port = a.Listen();
  ASSERT_TRUE(b.engine->AddClientConn("127.0.0.1", port, false).err.ok());
  ASSERT_TRUE(WaitUntil([&] { return a.engine->GetSession("node-b").second; }));
  a.engine->Destroy();
  EXPECT_TRUE(a.engine->GetAllSession().empty());
  EXPECT_EQ(a.closes->Count("node-b"), 1u);
  ASSERT_TRUE(WaitUntil([&] { return b.engine->GetAllSession().empty(); }));
  EXPECT_TRUE(WaitUntil([&] { return marvok::engine::DialTimeout("127.0.0.1", port, 1000ms).err.ok() == false; }));
  EXPECT_EQ(a.engine->AddClientConn("127.0.0.1", port, false).err.Text(), "engine destroyed");
}

// Accept fails every time until closed.
class FailingListener : public marvok::engine::Listener {
 public:
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
  utils::Result<std::shared_ptr<marvok::engine::Conn>> Accept() override {
    ++calls;
    return {nullptr, utils::Error("accept tcp: too many open files")};
  }
  void Close() override { closed = true; }
  bool Closed() const override { return closed; }
  std::string Addr() const override { return "fake"; }
  uint16_t Port() const override { return 0; }
};

TEST(Engine, AcceptLoopPausesAfterAnAcceptError) {
  Node a("node-a");  // pause 20 ms
  auto lis = std::make_shared<FailingListener>();
  ASSERT_TRUE(a.engine->ListenByListener(lis, true).ok());
  std::this_thread::sleep_for(200ms);
  int calls = lis->calls.load();
  EXPECT_GE(calls, 2);
  EXPECT_LE(calls, 30);  // a spinning loop would have made millions
  lis->Close();
}

}  // namespace
