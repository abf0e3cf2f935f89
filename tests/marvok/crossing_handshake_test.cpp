// Two handshakes of one pair of nodes that cross: each side must end with a
// session over the same connection as the other, or with none, so that the
// next dial gets through. The real engines and handshakes run on loopback; a
// thin wrapper holds chosen handshakes after they succeeded, which forces the
// order a loaded machine can give them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "marvok/auth.h"
#include "marvok/config/config.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/socket.h"
#include "marvok/test_node.h"

namespace marvok {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const utils::Bytes kArea(32, '\x6c');
constexpr uint64_t kMsg = 77;

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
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
  utils::Result<std::string> SendKey(engine::Conn& conn, const std::shared_ptr<engine::Session>& s,
                                     const std::string& name) override {
    auto r = inner_->SendKey(conn, s, name);
    if (!r.err) afterDial.Pass();
    return r;
  }
  utils::Result<std::string> SendKeyOld(engine::Conn& conn, const std::shared_ptr<engine::Session>& s,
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

}  // namespace
}  // namespace marvok
