// The message center driven as a hostile peer would drive it: floods of
// notices, made-up senders, hashes chosen by the peer, peers that stop
// reading. Each test asserts the bound that holds and that an honest peer is
// still served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>

#include "marvok/message_center/flood/flood.h"
#include "marvok/message_center/multicast.h"
#include "marvok/message_center/security_session.h"
#include "marvok/message_center/test_util.h"
#include "utils/go.h"

namespace marvok::message_center {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeNode;
using testing::FakeSession;
using testing::Id32;
using utils::Bytes;

std::shared_ptr<sqlite3_db::Store> OpenStore() {
  static std::atomic<int> n{0};
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("hostile_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto s = std::make_shared<sqlite3_db::Store>();
  EXPECT_FALSE(s->Open((dir / "sqlite3.db").string()));
  return s;
}

engine::Packet Notice(const Bytes& peer, const Bytes& hash, const std::shared_ptr<engine::Session>& s) {
  Message m;
  m.Head.Sender = peer;
  m.Head.SenderSuperId = peer;
  m.Body = NewMessageBody(0, hash, 0, {}, 0);
  EXPECT_FALSE(m.BuildHash());
  engine::Packet p;
  p.MsgID = version_multicast;
  p.Data = m.Head.Proto();
  p.Dataplus = m.Body->Proto().value;
  p.Session = s;
  return p;
}

size_t CountOf(const std::vector<testing::Sent>& all, uint64_t n) {
  size_t c = 0;
  for (const auto& s : all) c += s.msgID == n;
  return c;
}

// A session whose sends block until the test opens the gate: a peer that
// has stopped reading.
class StalledSession : public FakeSession {
 public:
  using FakeSession::FakeSession;
  utils::Error Send(uint64_t msgID, const Bytes* data, const Bytes* dataplus, std::chrono::nanoseconds t) override {
    {
      std::unique_lock<std::mutex> lk(gateMu_);
      ++blocked_;
      gateCv_.wait_for(lk, 20s, [&] { return open_; });
      --blocked_;
    }
    return FakeSession::Send(msgID, data, dataplus, t);
  }
  void Open() {
    std::lock_guard<std::mutex> lk(gateMu_);
    open_ = true;
    gateCv_.notify_all();
  }
  int Blocked() {
    std::lock_guard<std::mutex> lk(gateMu_);
    return blocked_;
  }

 private:
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool open_ = false;
  int blocked_ = 0;
};

struct Multicasting : ::testing::Test {
  FakeNode n{Id32(100), true};
  std::shared_ptr<sqlite3_db::Store> store = OpenStore();
  std::shared_ptr<Multicast> mc;
  utils::Context::Ptr ctx = utils::Context::WithCancel(utils::Context::Background());

  void Start(MulticastSettings s) {
    s.syncWait = 2s;
    s.announcerWait = 2s;
    s.ackWait = 200ms;
    mc = Multicast::New(n.mc, store, s);
    mc->Start(ctx);
  }
  void TearDown() override {
    if (mc) mc->Stop();
    ctx->Cancel();
  }
  // Feeds the notice through the class-2 handler, waiting while the queue is
  // full so that no notice is lost to the queue's own bound.
  void Feed(const engine::Packet& p) {
    for (int i = 0; i < 2000 && n.mc->msgchannl().Size() >= msgchannl_size; ++i) std::this_thread::sleep_for(1ms);
    n.mc->multicastHandler(nullptr, p);
  }
};

// 2000 notices of made-up hashes from one peer that never answers: the
// fetchers stay within the per-peer bound, and an honest peer's notice is
// still pulled.
TEST_F(Multicasting, OnePeersNoticesHoldNoMoreFetchersThanItsShare) {
  MulticastSettings s;
  s.maxHolders = 64;
  s.maxHoldersPerPeer = 16;
  Start(s);
  auto bad = n.Connect(Id32(1));
  auto honest = n.Connect(Id32(2));
  const size_t threadsBefore = utils::GoWorkerCount();
  size_t peak = 0;
  for (int i = 0; i < 2000; ++i) {
    Feed(Notice(Id32(1), Id32(10000 + i), bad));
    peak = std::max(peak, mc->HoldersCount());
  }
  ASSERT_TRUE(Eventually([&] { return n.mc->msgchannl().Size() == 0; }));
  peak = std::max(peak, mc->HoldersCount());
  EXPECT_LE(peak, 16u);
  EXPECT_LE(CountOf(bad->sent(), version_multicast_sync), 16u);
  EXPECT_LE(utils::GoWorkerCount(), threadsBefore + 16 + 8);
  Feed(Notice(Id32(2), Id32(99), honest));
  EXPECT_TRUE(Eventually([&] { return CountOf(honest->sent(), version_multicast_sync) == 1; }));
}

// Many peers together still meet the bound on all holders.
TEST_F(Multicasting, AllHoldersStayWithinTheTotalBound) {
  MulticastSettings s;
  s.maxHolders = 20;
  s.maxHoldersPerPeer = 4;
  Start(s);
  std::vector<std::shared_ptr<FakeSession>> peers;
  for (int p = 0; p < 30; ++p) peers.push_back(n.Connect(Id32(1000 + p)));
  size_t peak = 0;
  for (int i = 0; i < 10; ++i)
    for (int p = 0; p < 30; ++p) {
      Feed(Notice(Id32(1000 + p), Id32(50000 + p * 100 + i), peers[p]));
      peak = std::max(peak, mc->HoldersCount());
    }
  ASSERT_TRUE(Eventually([&] { return n.mc->msgchannl().Size() == 0; }));
  EXPECT_LE(std::max(peak, mc->HoldersCount()), 20u);
  // Every holder is given back once its fetch gives up.
  EXPECT_TRUE(Eventually([&] { return mc->HoldersCount() == 0; }, 10s));
}

// A peer that stops reading keeps announcing a cached hash: the receive loop
// hands the answers to bounded tasks and an honest peer's answer goes out
// while the stalled ones still wait.
TEST_F(Multicasting, AStalledPeerNeverHoldsTheReceiveLoop) {
  MulticastSettings s;
  s.maxAnswerTasks = 8;
  s.maxAnswerTasksPerPeer = 2;
  Start(s);
  Message cached;
  cached.Head.Sender = Id32(7);
  cached.Body = NewMessageBody(700, Bytes("x"), 0, {}, 0);
  ASSERT_FALSE(cached.BuildHash());
  ASSERT_FALSE(store->messageCache().Add(cached.Body->Hash, cached.Head.Proto(), cached.Body->Proto().value));
  auto stalled = std::make_shared<StalledSession>(Id32(1));
  n.eng->sessions().storeSession(Id32(1), stalled);
  auto honest = n.Connect(Id32(2));
  for (int i = 0; i < 10; ++i) Feed(Notice(Id32(1), cached.Body->Hash, stalled));
  Feed(Notice(Id32(2), cached.Body->Hash, honest));
  EXPECT_TRUE(Eventually([&] { return CountOf(honest->sent(), version_neighbor) == 1; }));
  EXPECT_LE(stalled->Blocked(), 2);
  EXPECT_LE(mc->AnswerTasks(), 2u);
  stalled->Open();
  EXPECT_TRUE(Eventually([&] { return mc->AnswerTasks() == 0; }));
  EXPECT_LE(CountOf(stalled->sent(), version_neighbor), 2u);
}

// When no task can start, the receive loop goes on, holders and notice slots
// are given back, and later broadcasts do not wait for ever.
TEST_F(Multicasting, FailedTaskStartsLeaveTheLoopRunningAndGiveEverythingBack) {
  MulticastSettings s;
  s.sendSlots = 2;
  std::atomic<int> starts{0};
  std::atomic<bool> fail{false};
  s.startTask = [&](std::function<void()> fn) {
    ++starts;
    if (fail.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    utils::Go(std::move(fn));
  };
  Start(s);
  ASSERT_TRUE(Eventually([&] { return mc->Running(); }));
  fail = true;
  auto peer = n.Connect(Id32(1));
  for (int i = 0; i < 5; ++i) Feed(Notice(Id32(1), Id32(300 + i), peer));
  ASSERT_TRUE(Eventually([&] { return n.mc->msgchannl().Size() == 0 && starts.load() >= 6; }));
  EXPECT_TRUE(mc->Running());
  // The last notice taken may still be giving its holder back.
  EXPECT_TRUE(Eventually([&] { return mc->HoldersCount() == 0; })) << mc->HoldersCount();
  std::vector<AddressNet> peers;
  for (int i = 0; i < 6; ++i) peers.push_back(n.Connect(Id32(400 + i))->GetName());
  for (int round = 0; round < 2; ++round) {
    auto done = std::async(std::launch::async, [&] { return mc->BroadcastsAll(version_multicast, 0, peers, peers, {}, Id32(5)); });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << round;
    EXPECT_EQ(done.get().Text(), config::ERROR_wait_msg_timeout);
  }
  // Once tasks start again, so does the work.
  fail = false;
  Feed(Notice(Id32(1), Id32(777), peer));
  EXPECT_TRUE(Eventually([&] { return CountOf(peer->sent(), version_multicast_sync) >= 1; }));
}

// A wave that finds every notice slot held by another broadcast's notices
// (here never run) waits for one no longer than a notice may hold it (the
// send wait and the acknowledgement wait), counts the notice as failed and
// sends nothing; the held broadcast ends once its notices run.
TEST(MulticastSlots, AWaveWaitsForASlotNoLongerThanANoticeMayHoldIt) {
  engine::EngineSettings es;
  es.sendTimeout = 300ms;
  FakeNode n{Id32(100), true, {}, es};
  auto store = OpenStore();
  std::mutex mu;
  std::vector<std::function<void()>> held;
  std::atomic<bool> hold{true};
  MulticastSettings s;
  s.ackWait = 200ms;
  s.sendSlots = 1;
  s.startTask = [&](std::function<void()> fn) {
    if (!hold.load()) return utils::Go(std::move(fn));
    std::lock_guard<std::mutex> lk(mu);
    held.push_back(std::move(fn));
  };
  auto mc = Multicast::New(n.mc, store, s);
  auto first = n.Connect(Id32(1))->GetName();
  auto second = n.Connect(Id32(2));
  auto holding = std::async(std::launch::async, [&] { return mc->BroadcastsAll(version_multicast, 0, {}, {first}, {}, Id32(5)); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lk(mu);
    return held.size() == 1;
  }));
  const auto start = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, [&] {
    return mc->BroadcastsAll(version_multicast, 0, {second->GetName()}, {}, {}, Id32(6));
  });
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);  // the slot wait: 300 ms + 200 ms
  EXPECT_EQ(waiting.get().Text(), config::ERROR_wait_msg_timeout);
  EXPECT_EQ(second->sent().size(), 0u);
  hold = false;
  {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& fn : held) utils::Go(std::move(fn));
    held.clear();
  }
  ASSERT_EQ(holding.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(holding.get());
}

// The duplicate filter: a share per origin, a bound on all, expiry as before.
TEST(HostileRepeatFilter, OriginsHaveASharesAndTheWholeIsBounded) {
  std::atomic<int64_t> now{1000};
  MessageCenterSettings s;
  s.taskOptions.now = [&now] { return now.load(); };
  s.taskOptions.second = 5ms;
  s.taskOptions.idle = 5ms;
  s.msgCacheTimeOver = 100;
  s.repeatHashMax = 50;
  s.repeatHashPerOrigin = 10;
  FakeNode n(Id32(1), true, s);
  int passed = 0;
  for (int i = 0; i < 40; ++i) passed += !n.mc->CheckRepeatHashFrom("mallory", "h" + std::to_string(i));
  EXPECT_EQ(passed, 10);
  EXPECT_EQ(n.mc->RepeatHashCountOf("mallory"), 10u);
  EXPECT_TRUE(n.mc->CheckRepeatHashFrom("mallory", "h0"));  // still a repeat
  EXPECT_FALSE(n.mc->CheckRepeatHashFrom("honest", "x"));
  EXPECT_TRUE(n.mc->CheckRepeatHashFrom("honest", "x"));
  // Made-up origins: the whole stays within its bound, the oldest go first.
  for (int i = 0; i < 200; ++i) n.mc->CheckRepeatHashFrom("o" + std::to_string(i), "k" + std::to_string(i));
  EXPECT_LE(n.mc->RepeatHashCount(), 50u);
  EXPECT_EQ(n.mc->RepeatHashCountOf("mallory"), 0u);
  EXPECT_TRUE(n.mc->CheckRepeatHash("k199"));
  // Expiry after the period empties every share.
  now += 101;
  ASSERT_TRUE(Eventually([&] { return n.mc->RepeatHashCount() == 0; }));
  EXPECT_EQ(n.mc->RepeatHashCountOf("o199"), 0u);
  EXPECT_FALSE(n.mc->CheckRepeatHashFrom("mallory", "h0"));
}

// The set-up handlers take their hashes from the sender's share.
TEST(HostileRepeatFilter, SetUpMessagesCountAgainstTheirSender) {
  MessageCenterSettings s;
  s.repeatHashPerOrigin = 5;
  FakeNode n(Id32(1), true, s);
  auto sec = SecuritySession::New(n.mc);
  RegisterSecurityHandlers(*n.mc, sec);
  auto peer = n.Connect(Id32(9));
  for (int i = 0; i < 30; ++i) {
    Message m = NewMessage(NewMessageHead(*n.nm, Id32(9), Id32(1), Id32(1), true),
                           NewMessageBody(config::MSGID_security_create_pipe_recv, Bytes("c"), 0, Id32(5000 + i), 0));
    m.Head.Sender = Id32(9);
    ASSERT_FALSE(m.BuildReplyHash(0, Id32(5000 + i), 0));
    engine::Packet p;
    p.Session = peer;
    sec->CreatePipe_recv(nullptr, p, m);
  }
  EXPECT_EQ(n.mc->RepeatHashCountOf(Id32(9)), 5u);
  EXPECT_EQ(n.mc->RepeatHashCount(), 5u);
}

// The ratchet store keeps the peers used last.
TEST(HostileE2E, TheRatchetStoreIsBoundedAndKeepsThePeersUsedLast) {
  SessionManager sm(4);
  Key k = Key::FromBytes(Bytes(32, '\x07'));
  auto puk = keystore::crypto::dh::GenerateKeyPair(Bytes(32, '\x01')).value.PublicKey;
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(sm.AddRecvPipe(Id32(i), k, k, k, puk));
  ASSERT_TRUE(sm.GetRecvRatchet(Id32(0)));  // peer 0 is used again
  for (int i = 4; i < 20; ++i) ASSERT_FALSE(sm.AddRecvPipe(Id32(i), k, k, k, puk));
  EXPECT_EQ(sm.Size(), 4u);
  EXPECT_FALSE(sm.GetRecvRatchet(Id32(1)));
  EXPECT_TRUE(sm.GetRecvRatchet(Id32(19)));
}

}  // namespace
}  // namespace marvok::message_center
