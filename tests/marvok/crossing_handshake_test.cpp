// Two handshakes of one pair of nodes that cross: each side must end with a
// session over the same connection as the other, or with none, so that the
// next dial gets through; and a node that holds a live session of a peer
// holds its record, whatever close lands in between. The real engines,
// handshakes and Areas run on loopback; a thin wrapper holds chosen
// handshakes after they succeeded (and a close before its callback runs),
// which forces the order a loaded machine can give them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/eventually.h"
#include "marvok/auth.h"
#include "marvok/config/config.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/session_conn.h"
#include "marvok/engine/socket.h"
#include "area_fixture.h"
#include "marvok/test_node.h"

namespace marvok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const utils::Bytes kArea(32, '\x6c');
constexpr uint64_t kMsg = 77;

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return test_common::Eventually(pred, limit, 2ms);
}

// One point where the first handshake past it, once armed, waits for the
// test. Every wait is bounded.
class Hold {
 public:
  void Arm() {
    std::lock_guard<std::mutex> lk(mu_);
    armed_ = true;
  }
  void Pass() {
    std::unique_lock<std::mutex> lk(mu_);
    if (!armed_ || reached_) return;
    reached_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, 30s, [&] { return released_; });
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return reached_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, reached_ = false, released_ = false;
};

// The node's real handshake, held after a successful dial or accept (current
// version) until the test lets the engine go on to store the session.
class HeldAuth : public engine::Auth {
 public:
  explicit HeldAuth(std::shared_ptr<engine::Auth> inner) : inner_(std::move(inner)) {}
  engine::RecvKeyResult RecvKey(engine::Conn& conn, const std::string& name) override {
    auto r = inner_->RecvKey(conn, name);
    if (!r.err && !r.isOldVersion) afterAccept.Pass();
    return r;
  }
  engine::SendKeyResult SendKey(engine::Conn& conn, const std::shared_ptr<engine::Session>& s,
                                     const std::string& name) override {
    auto r = inner_->SendKey(conn, s, name);
    if (!r.err) afterDial.Pass();
    return r;
  }
  engine::SendKeyResult SendKeyOld(engine::Conn& conn, const std::shared_ptr<engine::Session>& s,
                                        const std::string& name) override {
    return inner_->SendKeyOld(conn, s, name);
  }
  Hold afterAccept, afterDial;

 private:
  std::shared_ptr<engine::Auth> inner_;
};

// A test-network node on 127.0.0.1 that counts the packets kMsg it gets.
struct Peer {
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<HeldAuth> held;
  std::shared_ptr<std::atomic<int>> got = std::make_shared<std::atomic<int>>(0);
  uint16_t port = 0;

  explicit Peer(uint8_t seed) {
    nm = test_node::NewTestNodeManager(test_node::MakeTestIdentity(seed));
    eng = test_node::NewTestEngine(*nm);
    held = std::make_shared<HeldAuth>(
        Auth::NewAuth(kArea, nm, eng, {}, nullptr, test_node::ShortAuthSettings()));
    eng->SetAuth(held);
    eng->RegisterMsg(kMsg, [got = got](const std::shared_ptr<engine::Controller>&, const engine::Packet&) {
      got->fetch_add(1);
    });
    port = test_node::ListenOnLoopback(*nm, *eng);
  }
  ~Peer() { eng->Destroy(); }
  const std::string& Id() const { return nm->NodeSelf->IdInfo.Id; }
  std::shared_ptr<engine::Session> SessionOf(const Peer& o) const { return eng->GetSession(o.Id()).first; }
};

// A packet sent on from's session for to arrives at to.
bool Reaches(Peer& from, Peer& to) {
  auto s = from.SessionOf(to);
  if (!s) return false;
  int before = to.got->load();
  utils::Bytes data = "ping";
  if (s->Send(kMsg, &data, nullptr, 2s)) return false;
  return WaitUntil([&] { return to.got->load() > before; }, 2000ms);
}

// B dials A; A has stored its end, B's handshake is held before B stores its
// own. Meanwhile A dials B, and B accepts that second connection while it has
// no session of A yet; A refuses it, as it already holds B. B then stores its
// dialled session, and only after that the accepted one of the dead crossing
// connection. B must not give up its live session for that one: A would keep
// its end of the first connection for good and refuse every dial from B.
TEST(CrossingHandshakes, LiveSessionIsNotDisplacedByACrossingOne) {
  Peer a(0x51), b(0x52);

  b.held->afterDial.Arm();
  utils::Error bDialErr;
  std::thread bDials([&] { bDialErr = b.eng->AddClientConn("127.0.0.1", a.port, false).err; });
  ASSERT_TRUE(b.held->afterDial.WaitReached());
  ASSERT_TRUE(WaitUntil([&] { return a.SessionOf(b) != nullptr; }, 10000ms));

  // A's dial reaches B through a listener of the test, which hands the
  // connection to B's own accept path and then closes, so that A's second
  // try (the old handshake) finds nothing to dial.
  auto listened = engine::ListenTCP4("127.0.0.1", 0);
  ASSERT_FALSE(listened.err);
  auto lis = listened.value;
  const uint16_t lisPort = lis->Port();
  b.held->afterAccept.Arm();
  utils::Error aDialErr;
  std::thread aDials([&] { aDialErr = a.eng->AddClientConn("127.0.0.1", lisPort, false).err; });
  auto accepted = lis->Accept();
  lis->Close();
  ASSERT_FALSE(accepted.err);
  std::thread bAccepts([&, conn = accepted.value] { b.eng->newConnect(conn); });
  ASSERT_TRUE(b.held->afterAccept.WaitReached());
  aDials.join();
  EXPECT_TRUE(aDialErr) << "A holds B already, so its own dial fails";

  b.held->afterDial.Release();
  bDials.join();
  EXPECT_FALSE(bDialErr) << bDialErr.Text();
  ASSERT_NE(b.SessionOf(a), nullptr);
  b.held->afterAccept.Release();
  bAccepts.join();

  // Both ends agree on one connection, at once or after B dials again (as
  // its upkeep would); before the fix A refused every such dial.
  bool met = WaitUntil(
      [&] {
        if (!b.SessionOf(a)) (void)b.eng->AddClientConn("127.0.0.1", a.port, false);
        return Reaches(a, b) && Reaches(b, a);
      },
      15000ms);
  EXPECT_TRUE(met) << "A holds B: " << (a.SessionOf(b) != nullptr) << ", B holds A: " << (b.SessionOf(a) != nullptr);
}

// ---------------------------------------------------------------------------
// Records and sessions of real Areas.

// An Area whose handshake and close callback the test can hold.
struct HeldArea {
  std::shared_ptr<Area> area;
  std::shared_ptr<HeldAuth> held;
  std::shared_ptr<Hold> closeHold = std::make_shared<Hold>();
  std::shared_ptr<std::atomic<int>> got = std::make_shared<std::atomic<int>>(0);

  HeldArea(area_test::TestNet& net, uint32_t n) {
    area = net.Start(n, {});
    if (!area) return;
    held = std::make_shared<HeldAuth>(area->SessionEngine->auth());
    area->SessionEngine->SetAuth(held);
    std::weak_ptr<Area> weak = area;
    area->SessionEngine->SetCloseCallback([weak, hold = closeHold](const std::string& name) {
      hold->Pass();
      if (auto a = weak.lock()) a->closeConnCallback(name);
    });
    area->Register_neighbor(kMsg, [got = got](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                              const message_center::Message&) { got->fetch_add(1); });
  }
  const std::string Id() const { return area->GetNetId(); }
  uint16_t Port() const { return area_test::TestNet::Port(area); }
  std::shared_ptr<engine::Session> SessionOf(const HeldArea& o) const {
    return area->SessionEngine->GetSession(o.Id()).first;
  }
  bool Live(const HeldArea& o) const {
    auto s = std::dynamic_pointer_cast<engine::connSession>(SessionOf(o));
    return s && !s->Closed();
  }
  bool HasRecord(const HeldArea& o) const { return area->NodeManager->FindNode(o.Id()) != nullptr; }
  utils::Error Dial(const HeldArea& o) { return area->AddConnect("127.0.0.1", o.Port()).err; }
};

// A neighbour message from x reaches y over x's session.
bool AreaReaches(HeldArea& x, HeldArea& y) {
  const int before = y.got->load();
  if (x.area->SendNeighborMsg(kMsg, y.Id(), std::nullopt).err) return false;
  return WaitUntil([&] { return y.got->load() > before; }, 2000ms);
}

// Both Areas hold one live session with each other, over one connection,
// and each holds the other's record.
::testing::AssertionResult Agree(HeldArea& x, HeldArea& y) {
  bool met = WaitUntil([&] { return x.Live(y) && y.Live(x) && AreaReaches(x, y) && AreaReaches(y, x); }, 15000ms);
  if (!met)
    return ::testing::AssertionFailure() << "sessions: " << x.Live(y) << " " << y.Live(x);
  if (!x.HasRecord(y) || !y.HasRecord(x))
    return ::testing::AssertionFailure() << "records: " << x.HasRecord(y) << " " << y.HasRecord(x);
  return ::testing::AssertionSuccess();
}

// A's session of B closes while B's next handshake at A is under way: the
// close's callback runs either before the new session is stored (it then
// finds no live session and removes the record, which the new session's
// admission writes again) or after (it finds the new session live and keeps
// the record). Either way A ends with B's live session and B's record.
TEST(RecordsAndSessions, ACloseLandingInsideANewHandshakeKeepsTheRecord) {
  for (bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "the close's callback runs first" : "the new session is stored first");
    area_test::TestNet net;
    HeldArea a(net, 61), b(net, 62);
    ASSERT_TRUE(a.area && b.area);
    ASSERT_FALSE(b.Dial(a));
    ASSERT_TRUE(WaitUntil([&] { return a.Live(b) && a.HasRecord(b); }, 10000ms));
    auto old = a.SessionOf(b);

    a.closeHold->Arm();
    a.held->afterAccept.Arm();
    std::thread closes([&] { old->Close(); });
    // Whatever fails below, nothing stays held and the close ends.
    struct Ending {
      HeldArea& a;
      std::thread& t;
      ~Ending() {
        a.closeHold->Release();
        a.held->afterAccept.Release();
        if (t.joinable()) t.join();
      }
    } ending{a, closes};
    ASSERT_TRUE(a.closeHold->WaitReached());
    // A's close has not reached its connection yet; B ends its side (as a
    // peer that restarts would) and dials again.
    b.SessionOf(a)->Close();
    ASSERT_TRUE(WaitUntil([&] { return !b.SessionOf(a); }, 10000ms));
    // A's old session is closed but still stored: B's new dial gets through
    // and A holds it before storing its session.
    EXPECT_FALSE(b.Dial(a));
    EXPECT_TRUE(a.held->afterAccept.WaitReached());

    if (closeFirst) {
      a.closeHold->Release();
      closes.join();
      a.held->afterAccept.Release();
    } else {
      a.held->afterAccept.Release();
      EXPECT_TRUE(WaitUntil([&] { return a.SessionOf(b) && a.SessionOf(b) != old; }, 10000ms));
      a.closeHold->Release();
      closes.join();
    }
    EXPECT_TRUE(Agree(a, b));
  }
}

// Two Areas dial each other at once, the first dial held before its session
// is stored and the acceptor of it held likewise. When the first dialler has
// the smaller id it refuses the crossing dial while its own is under way
// (also for a seed dial, whose id it does not know yet); when it has the
// larger one it admits it, and its own dial's session then ends (the peer
// keeps the crossing one) inside the crossing handshake, so that its close
// finds no live session and removes the record just before the crossing
// session is stored. Both end on one connection with each other's record.
TEST(RecordsAndSessions, CrossingDialsEndOnOneSessionWithTheRecords) {
  const uint32_t p = 71, q = 72;
  const bool pSmaller = area_test::TestKeystore(p).Id() < area_test::TestKeystore(q).Id();
  for (bool smallerFirst : {true, false}) {
    SCOPED_TRACE(smallerFirst ? "the smaller id dials first" : "the larger id dials first");
    area_test::TestNet net;
    const bool xIsP = smallerFirst == pSmaller;
    HeldArea x(net, xIsP ? p : q), y(net, xIsP ? q : p);
    ASSERT_TRUE(x.area && y.area);

    // X dials Y; Y admits it and is held before storing it, X likewise.
    x.held->afterDial.Arm();
    y.held->afterAccept.Arm();
    utils::Error xErr, yErr;
    std::thread xDials([&] { xErr = x.Dial(y); });
    std::thread yDials;
    // Whatever fails below, nothing stays held and the dials end.
    struct Ending {
      HeldArea &x, &y;
      std::thread &t1, &t2;
      ~Ending() {
        for (auto* h : {&x.held->afterDial, &x.held->afterAccept, &y.held->afterAccept}) h->Release();
        if (t1.joinable()) t1.join();
        if (t2.joinable()) t2.join();
      }
    } ending{x, y, xDials, yDials};
    ASSERT_TRUE(x.held->afterDial.WaitReached());
    ASSERT_TRUE(y.held->afterAccept.WaitReached());

    // Y dials X meanwhile.
    x.held->afterAccept.Arm();
    yDials = std::thread([&] { yErr = y.Dial(x); });
    if (smallerFirst) {
      yDials.join();
      EXPECT_TRUE(yErr) << "X, dialling Y, refuses Y's crossing dial";
      x.held->afterDial.Release();
      xDials.join();
      EXPECT_FALSE(xErr) << xErr.Text();
      y.held->afterAccept.Release();
      x.held->afterAccept.Release();  // never reached
    } else {
      ASSERT_TRUE(x.held->afterAccept.WaitReached());
      yDials.join();
      EXPECT_FALSE(yErr) << yErr.Text();
      x.held->afterDial.Release();
      xDials.join();
      EXPECT_FALSE(xErr) << xErr.Text();
      // Y keeps its own dial and refuses X's; X's session of it then ends
      // while X's crossing handshake is still held.
      y.held->afterAccept.Release();
      EXPECT_TRUE(WaitUntil([&] { return !x.SessionOf(y); }, 10000ms));
      x.held->afterAccept.Release();
    }
    EXPECT_TRUE(Agree(x, y));
  }
}

// The close callback decides under the peer's lock: while another holds
// that lock (an admission of the same peer, say), a close of the peer's
// session waits and the record stays.
TEST(RecordsAndSessions, TheCloseCallbackWaitsForThePeersLock) {
  area_test::TestNet net;
  HeldArea x(net, 1), y(net, 2);
  ASSERT_TRUE(x.area && y.area);
  ASSERT_FALSE(y.Dial(x));
  ASSERT_TRUE(Agree(x, y));
  std::atomic<bool> closed{false};
  std::thread closer;
  {
    auto lk = x.area->SessionEngine->PeerLock(y.Id());
    auto s = x.SessionOf(y);
    ASSERT_TRUE(s);
    closer = std::thread([s, &closed] {
      s->Close();
      closed = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(closed.load());
    EXPECT_TRUE(x.HasRecord(y));
  }
  closer.join();
  EXPECT_TRUE(closed.load());
}

}  // namespace
}  // namespace marvok
