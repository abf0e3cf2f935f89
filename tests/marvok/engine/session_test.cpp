// Sessions over socket pairs: dispatch, interceptors, framing, close, bad input.
#include <gtest/gtest.h>

#include <any>
#include <future>
#include <thread>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "marvok/engine/controller.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/session_conn.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using enginetest::WaitUntil;
using marvok::engine::Conn;
using marvok::engine::Controller;
using marvok::engine::Engine;
using marvok::engine::Packet;
using marvok::engine::ServerConn;
using utils::Bytes;

Bytes NewFrame(uint64_t id, const Bytes& d, const Bytes& dp = "") {
  return marvok::engine::MarshalPacket(id, &d, &dp).value;
}
Bytes OldFrame(uint64_t id, const Bytes& d, const Bytes& dp = "") {
  return marvok::engine::MarshalPacket_old(id, &d, &dp);
}

// Records what handlers saw, in arrival order.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> items;
  // Notifies under the lock: a waiter that sees the count may destroy this
  // object at once, so Add must not touch it after unlocking.
  void Add(std::string s) {
    std::lock_guard<std::mutex> lk(mu);
    items.push_back(std::move(s));
    cv.notify_all();
  }
  bool WaitCount(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, limit, [&] { return items.size() >= n; });
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lk(mu);
    return items;
  }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    marvok::engine::EngineSettings st;
    st.sendTimeout = 200ms;
    engine = Engine::NewEngine("self", st);
    engine->SetCloseCallback(closes->Callback());
  }
  void TearDown() override { engine->Destroy(); }

  // A running accepted session named name; returns it with the peer's end.
  std::pair<std::shared_ptr<ServerConn>, std::shared_ptr<Conn>> Start(const std::string& name, bool old = false) {
    auto [pair, err] = marvok::engine::SocketPair();
    EXPECT_TRUE(err.ok());
    auto s = ServerConn::New(engine, pair.first, name, old, engine->settings());
    engine->sessions().storeSession(name, s);
    s->run();
    return {s, pair.second};
  }

  std::shared_ptr<Engine> engine;
  std::shared_ptr<enginetest::Closes> closes = std::make_shared<enginetest::Closes>();
};

TEST_F(SessionTest, DispatchesByNumberAndSkipsUnregistered) {
  Seen seen;
  std::shared_ptr<Controller> ctrl;
  std::mutex mu;
  engine->RegisterMsg(1, [&](const std::shared_ptr<Controller>& c, const Packet& p) {
    {
      std::lock_guard<std::mutex> lk(mu);
      ctrl = c;
    }
    seen.Add(p.Data + "/" + p.Dataplus + "/" + p.Session->GetName());
  });
  auto [s, peer] = Start("peer");
  ASSERT_TRUE(peer->Write(NewFrame(1, "a", "x") + NewFrame(77, "skipped") + NewFrame(1, "b")).ok());
  ASSERT_TRUE(seen.WaitCount(2));
  auto items = seen.Get();
  EXPECT_EQ(std::set<std::string>(items.begin(), items.end()),
            (std::set<std::string>{"a/x/peer", "b//peer"}));
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_TRUE(ctrl);
  EXPECT_EQ(ctrl->GetNet(), engine);
  EXPECT_EQ(ctrl->GetSession("peer").first, s);
  EXPECT_FALSE(ctrl->GetGroupManager());
  ctrl->SetAttribute("k", 5);
  EXPECT_EQ(std::any_cast<int>(ctrl->GetAttribute("k")), 5);
  EXPECT_FALSE(ctrl->GetAttribute("none").has_value());
}

TEST_F(SessionTest, HandlersOfOneSessionRunConcurrently) {
  // Each handler waits for the other: only concurrent handlers both finish.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Seen done;
  engine->RegisterMsg(5, [&](const std::shared_ptr<Controller>&, const Packet& p) {
    std::unique_lock<std::mutex> lk(mu);
    ++arrived;
    cv.notify_all();
    bool both = cv.wait_for(lk, 3s, [&] { return arrived >= 2; });
    lk.unlock();  // the test may end as soon as both results are in
    done.Add(both ? "ok" : "alone");
  });
  auto [s, peer] = Start("peer");
  ASSERT_TRUE(peer->Write(NewFrame(5, "1") + NewFrame(5, "2")).ok());
  ASSERT_TRUE(done.WaitCount(2));
  EXPECT_EQ(done.Get(), (std::vector<std::string>{"ok", "ok"}));
}

struct Recorder : marvok::engine::Interceptor {
  Recorder(std::string n, Seen& s, uint64_t stopOn = 0) : name(std::move(n)), seen(s), stop(stopOn) {}
  bool In(const std::shared_ptr<Controller>&, const Packet& p) override {
    seen.Add(name + ".In" + std::to_string(p.MsgID));
    return p.MsgID == stop;
  }
  void Out(const std::shared_ptr<Controller>&, const Packet& p) override {
    seen.Add(name + ".Out" + std::to_string(p.MsgID));
  }
  std::string name;
  Seen& seen;
  uint64_t stop;
};

TEST_F(SessionTest, InterceptorsWrapTheHandlerAndCanStopIt) {
  Seen seen;
  engine->AddInterceptor(std::make_shared<Recorder>("A", seen, 2));
  engine->AddInterceptor(std::make_shared<Recorder>("B", seen));
  auto h = [&](const std::shared_ptr<Controller>&, const Packet& p) { seen.Add("H" + std::to_string(p.MsgID)); };
  engine->RegisterMsg(1, h);
  engine->RegisterMsg(2, h);
  auto [s, peer] = Start("peer");
  ASSERT_TRUE(peer->Write(NewFrame(1, "")).ok());
  ASSERT_TRUE(seen.WaitCount(5));
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"A.In1", "B.In1", "H1", "B.Out1", "A.Out1"}));
  ASSERT_TRUE(peer->Write(NewFrame(2, "")).ok());
  ASSERT_TRUE(seen.WaitCount(6));
  std::this_thread::sleep_for(50ms);
  auto items = seen.Get();
  EXPECT_EQ(std::vector<std::string>(items.begin() + 5, items.end()), (std::vector<std::string>{"A.In2"}));
}

TEST_F(SessionTest, SendUsesTheSessionsFraming) {
  Bytes d = "head", dp = "body";
  {
    auto [s, peer] = Start("new");
    ASSERT_TRUE(s->Send(3, &d, &dp, 0ns).ok());
    auto p = marvok::engine::RecvPackage(*peer);
    ASSERT_TRUE(p.ok()) << p.err.Text();
    EXPECT_EQ(p.value.MsgID, 3u);
    EXPECT_EQ(p.value.Data, d);
    EXPECT_EQ(p.value.Dataplus, dp);
  }
  auto [s, peer] = Start("old", true);
  ASSERT_TRUE(s->Send(4, &d, nullptr, 1s).ok());
  auto p = marvok::engine::RecvPackage_old(*peer);
  ASSERT_TRUE(p.ok()) << p.err.Text();
  EXPECT_EQ(p.value.MsgID, 4u);
  EXPECT_EQ(p.value.Data, d);
  // SendJSON always writes the new framing; SendOld only queues on a queue
  // nothing drains.
  EXPECT_TRUE(s->SendOld(6, &d, &dp, true).ok());
  ASSERT_TRUE(s->SendJSON(5, nlohmann::json{{"a", 1}}, false).ok());
  auto j = marvok::engine::RecvPackage(*peer);
  ASSERT_TRUE(j.ok()) << j.err.Text();
  EXPECT_EQ(j.value.MsgID, 5u);
  EXPECT_EQ(j.value.Data, R"({"a":1})");
  // Incoming frames of an old session are read in the old framing too.
  Seen seen;
  engine->RegisterMsg(8, [&](const std::shared_ptr<Controller>&, const Packet& p) { seen.Add(p.Data); });
  ASSERT_TRUE(peer->Write(OldFrame(8, "in")).ok());
  ASSERT_TRUE(seen.WaitCount(1));
  EXPECT_EQ(seen.Get()[0], "in");
}

TEST_F(SessionTest, CloseFromOutsideRunsTheCallbackOnceAndEndsBothTasks) {
  auto [s, peer] = Start("peer");
  std::weak_ptr<ServerConn> weak = s;
  s->Close();
  s->Close();
  char b;
  EXPECT_TRUE(peer->ReadFull(&b, 1));  // the peer sees the end
  EXPECT_FALSE(engine->GetSession("peer").second);
  // Sends after the end fail at once: the frame would never be written.
  Bytes d = "x";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s->Send(1, &d, nullptr, 10s).Text(), "send timeout error");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  s.reset();
  // Neither task still holds the session.
  EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_EQ(closes->Count("peer"), 1u);
  EXPECT_EQ(closes->Total(), 1u);
}

TEST_F(SessionTest, PeerDisconnectRunsTheCallbackOnce) {
  auto started = Start("peer");
  std::weak_ptr<ServerConn> weak = started.first;
  started.first.reset();
  started.second->Close();
  // Once the receive task has ended the session, nothing holds it.
  ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
  EXPECT_EQ(closes->Count("peer"), 1u);
  EXPECT_EQ(closes->Total(), 1u);
  EXPECT_FALSE(engine->GetSession("peer").second);
}

TEST_F(SessionTest, AnEndedOldSessionLeavesTheNewerOneStored) {
  auto old = Start("peer");
  auto [neu, newPeer] = Start("peer");  // replaces the first in the store
  EXPECT_EQ(engine->GetSession("peer").first, neu);
  std::weak_ptr<ServerConn> weakOld = old.first;
  old.first.reset();
  old.second->Close();
  ASSERT_TRUE(WaitUntil([&] { return weakOld.expired(); }));
  EXPECT_EQ(closes->Count("peer"), 1u);
  auto [got, found] = engine->GetSession("peer");
  ASSERT_TRUE(found);
  EXPECT_EQ(got, neu);
  Bytes d = "still";
  EXPECT_TRUE(neu->Send(1, &d, nullptr, 1s).ok());
}

TEST_F(SessionTest, BadInputEndsOnlyThatSession) {
  Seen seen;
  engine->RegisterMsg(1, [&](const std::shared_ptr<Controller>&, const Packet& p) { seen.Add(p.Data); });
  auto [good, goodPeer] = Start("good");
  struct Case {
    const char* what;
    Bytes bytes;
    bool old;
    bool closeAfter;
  };
  Bytes full = NewFrame(1, Bytes(100, 'z'));
  Bytes badNetid = OldFrame(1, "abc");
  badNetid[16] = 22;
  std::vector<Case> cases = {
      {"garbage body", utils::Uint64ToBytes(5) + "\xff\xff\xff\xff\xff", false, false},
      {"oversized length", utils::Uint64ToBytes(marvok::engine::max_size + 1), false, false},
      {"header alone", utils::Uint64ToBytes(100), false, true},
      {"closed mid-frame", full.substr(0, full.size() - 10), false, true},
      {"closed mid-header", full.substr(0, 3), false, true},
      {"old: bad network number", badNetid, true, false},
      {"old: too small", utils::Uint64ToBytes(27) + Bytes(19, '\0'), true, false},
      {"old: head length out of range", utils::Uint64ToBytes(28) + utils::Uint64ToBytes(13) + Bytes(12, '\0'),
       true, false},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "bad" + std::to_string(n++);
    auto [s, peer] = Start(name, c.old);
    std::weak_ptr<ServerConn> weak = s;
    s.reset();
    ASSERT_TRUE(peer->Write(c.bytes).ok());
    if (c.closeAfter) peer->Close();
    ASSERT_TRUE(WaitUntil([&] { return weak.expired(); }));
    EXPECT_EQ(closes->Count(name), 1u);
    ASSERT_TRUE(goodPeer->Write(NewFrame(1, name)).ok());
    ASSERT_TRUE(seen.WaitCount(n));
    EXPECT_EQ(seen.Get().back(), name);
  }
  EXPECT_FALSE(good->Closed());
  EXPECT_EQ(engine->GetAllSession().size(), 1u);
}

TEST_F(SessionTest, AFaultingHandlerLeavesTheSessionReading) {
  Seen seen;
  engine->RegisterMsg(1, [&](const std::shared_ptr<Controller>&, const Packet& p) {
    if (p.Data == "boom") throw std::runtime_error("handler fault");
    seen.Add(p.Data);
  });
  auto [s, peer] = Start("peer");
  ASSERT_TRUE(peer->Write(NewFrame(1, "boom")).ok());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(peer->Write(NewFrame(1, "after")).ok());
  ASSERT_TRUE(seen.WaitCount(1));
  EXPECT_EQ(seen.Get()[0], "after");
  EXPECT_FALSE(s->Closed());
}

TEST_F(SessionTest, AStalledPeerIsDroppedAfterTheSendTimeOutAndOthersAreStillServed) {
  auto stalledPair = Start("stalled");
  auto s = stalledPair.first;
  auto [honest, hpeer] = Start("honest");
  Bytes big(256 * 1024, 'q');
  utils::Error err;
  int sent = 0;
  auto start = std::chrono::steady_clock::now();
  // The peer never reads: sends time out until the stalled write (200 ms)
  // closes the session; after that they fail at once.
  while (sent < 400 && !s->Closed()) {
    err = s->Send(1, &big, nullptr, 50ms);
    ++sent;
  }
  EXPECT_EQ(err.Text(), "send timeout error");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s->Send(1, &big, nullptr, 5s).Text(), "send timeout error");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(s->Closed());
  EXPECT_EQ(s->GetSendQueue().Size(), 0u);
  EXPECT_TRUE(WaitUntil([&] { return s->GetSendQueue().Bytes() == 0; }));
  // The close callback and the session's removal follow the close.
  EXPECT_TRUE(WaitUntil([&] { return closes->Count("stalled") > 0 && !engine->GetSession("stalled").second; }));
  EXPECT_EQ(closes->Count("stalled"), 1u);
  // The other session is untouched.
  Bytes d = "hello";
  ASSERT_TRUE(honest->Send(1, &d, nullptr, 0ns).ok());
  hpeer->SetDeadline(std::chrono::steady_clock::now() + 5s);
  auto p = marvok::engine::RecvPackage(*hpeer);
  ASSERT_TRUE(p.ok()) << p.err.Text();
  EXPECT_EQ(p.value.Data, "hello");
}

TEST(SessionBound, ConcurrentSendsToAStalledPeerHoldNoMoreThanTheByteBound) {
  marvok::engine::EngineSettings st;
  st.sendTimeout = 3s;
  st.sendQueueBytes = 1 << 20;
  auto engine = Engine::NewEngine("self", st);
  auto [pair, err] = marvok::engine::SocketPair();
  ASSERT_TRUE(err.ok());
  auto s = ServerConn::New(engine, pair.first, "stalled", false, engine->settings());
  engine->sessions().storeSession("stalled", s);
  s->run();
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{0};
  std::atomic<int> full{0}, timedOut{0};
  std::thread sampler([&] {
    while (!done.load()) {
      size_t b = s->GetSendQueue().Bytes();
      if (b > peak.load()) peak = b;
      std::this_thread::sleep_for(100us);
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < 16; ++t)
    senders.emplace_back([&] {
      Bytes big(300 * 1024, 'q');
      for (int i = 0; i < 8; ++i) {
        auto e = s->Send(1, &big, nullptr, 100ms);
        full += e.Text() == "send cache full error";
        timedOut += e.Text() == "send timeout error";
      }
    });
  for (auto& t : senders) t.join();
  done = true;
  sampler.join();
  EXPECT_GT(full.load(), 0);
  EXPECT_GT(timedOut.load(), 0);
  // Three 300 KiB frames and their 10-byte heads fit into 1 MiB; a fourth
  // does not.
  EXPECT_LE(peak.load(), size_t(1) << 20);
  EXPECT_EQ(s->GetSendQueue().Size(), 0u);
  engine->Destroy();
}

TEST(SessionBound, OneFrameOverTheByteBoundGoesOutAlone) {
  marvok::engine::EngineSettings st;
  st.sendQueueBytes = 1000;
  auto engine = Engine::NewEngine("self", st);
  auto [pair, err] = marvok::engine::SocketPair();
  ASSERT_TRUE(err.ok());
  auto s = ServerConn::New(engine, pair.first, "peer", false, engine->settings());
  engine->sessions().storeSession("peer", s);
  s->run();
  auto peer = pair.second;
  Bytes big(5000, 'b');
  auto reader = std::async(std::launch::async, [&] {
    peer->SetDeadline(std::chrono::steady_clock::now() + 10s);
    return marvok::engine::RecvPackage(*peer);
  });
  EXPECT_TRUE(s->Send(1, &big, nullptr, 5s).ok());
  auto p = reader.get();
  ASSERT_TRUE(p.ok()) << p.err.Text();
  EXPECT_EQ(p.value.Data.size(), big.size());
  engine->Destroy();
}

TEST_F(SessionTest, NamesAndAttributes) {
  auto [s, peer] = Start("a");
  EXPECT_FALSE(s->Get("x").has_value());
  s->Set("x", std::string("v"));
  EXPECT_EQ(std::any_cast<std::string>(s->Get("x")), "v");
  s->SetName("b");
  EXPECT_EQ(s->GetName(), "b");
  EXPECT_FALSE(engine->GetSession("a").second);
  EXPECT_EQ(engine->GetSession("b").first, s);
  // Renaming a session that is not stored adds no entry.
  auto [t, tp] = marvok::engine::SocketPair().value;
  auto loose = ServerConn::New(engine, t, "loose", false, engine->settings());
  loose->SetName("loose2");
  EXPECT_EQ(loose->GetName(), "loose2");
  EXPECT_FALSE(engine->GetSession("loose2").second);
  EXPECT_EQ(engine->GetSessionByHost(s->GetRemoteHost()), s);
}

}  // namespace

namespace {

// A gate that handlers wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> entered{0}, done{0};
  void Wait() {
    ++entered;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, 20s, [&] { return open; });
    ++done;
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

struct Bounded {
  std::shared_ptr<Engine> engine;
  std::vector<std::shared_ptr<ServerConn>> sessions;
  std::vector<std::shared_ptr<Conn>> peers;
  explicit Bounded(size_t all, size_t perSession, size_t queueFrames = 1024) {
    marvok::engine::EngineSettings st;
    st.handlerTasks = all;
    st.handlerTasksPerSession = perSession;
    st.handlerQueueFrames = queueFrames;
    engine = Engine::NewEngine("self", st);
  }
  // A session of a peer of its own; returns the peer's end.
  std::shared_ptr<Conn> Start(const std::string& name = "peer") {
    auto [pair, err] = marvok::engine::SocketPair();
    EXPECT_TRUE(err.ok());
    auto s = ServerConn::New(engine, pair.first, name, false, engine->settings());
    engine->sessions().storeSession(name, s);
    s->run();
    sessions.push_back(s);
    peers.push_back(pair.second);
    return pair.second;
  }
  ~Bounded() { engine->Destroy(); }
};

// A peer whose packets' handlers all block: the session runs no more than
// its bound of handler tasks, keeps the rest in arrival order, and runs
// every one of them once the first end. Nothing is dropped.
TEST(HandlerBound, ASessionRunsAtMostItsBoundAndQueuesTheRest) {
  Bounded b(32, 8);
  auto gate = std::make_shared<Gate>();
  Seen seen;
  b.engine->RegisterMsg(1, [gate](const std::shared_ptr<Controller>&, const Packet&) { gate->Wait(); });
  b.engine->RegisterMsg(2, [&seen](const std::shared_ptr<Controller>&, const Packet& p) { seen.Add(p.Data); });
  auto peer = b.Start();
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(peer->Write(NewFrame(1, "block")).ok());
  ASSERT_TRUE(peer->Write(NewFrame(2, "marker")).ok());
  ASSERT_TRUE(WaitUntil([&] { return b.sessions[0]->QueuedHandlers() == 100 - 8 + 1 && gate->entered.load() == 8; }));
  EXPECT_EQ(b.sessions[0]->HandlerTasks(), 8u);
  EXPECT_TRUE(seen.Get().empty());
  gate->Open();
  ASSERT_TRUE(seen.WaitCount(1));
  EXPECT_TRUE(WaitUntil([&] { return gate->done.load() == 100; }));
  ASSERT_TRUE(WaitUntil([&] { return b.sessions[0]->HandlerTasks() == 0; }));
  EXPECT_FALSE(b.sessions[0]->Closed());
}

// The node's bound holds over all sessions, and a session that floods does
// not shut out another: the freed tasks go round the waiting sessions.
TEST(HandlerBound, TheNodeBoundHoldsAndSessionsTakeTurns) {
  Bounded b(6, 4);
  auto gate = std::make_shared<Gate>();
  Seen seen;
  b.engine->RegisterMsg(1, [gate](const std::shared_ptr<Controller>&, const Packet&) { gate->Wait(); });
  b.engine->RegisterMsg(2, [&seen](const std::shared_ptr<Controller>&, const Packet& p) { seen.Add(p.Data); });
  auto flood = b.Start("flood");
  auto honest = b.Start("honest");
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(flood->Write(NewFrame(1, "block")).ok());
  ASSERT_TRUE(WaitUntil([&] { return gate->entered.load() == 4; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(honest->Write(NewFrame(2, "h" + std::to_string(i))).ok());
  // Two tasks were free: the honest session's packets run now.
  ASSERT_TRUE(seen.WaitCount(3));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(honest->Write(NewFrame(1, "block")).ok());
  ASSERT_TRUE(WaitUntil([&] { return gate->entered.load() == 6; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gate->entered.load(), 6);
  EXPECT_EQ(b.engine->dispatcher()->Running(), 6u);
  EXPECT_EQ(b.sessions[0]->HandlerTasks(), 4u);
  EXPECT_EQ(b.sessions[1]->HandlerTasks(), 2u);
  size_t most = 0;
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    while (!stop) {
      most = std::max(most, b.engine->dispatcher()->Running());
      std::this_thread::sleep_for(1ms);
    }
  });
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return gate->done.load() == 205; }));
  stop = true;
  watch.join();
  EXPECT_LE(most, 6u);
}

// A peer that sends faster than its handlers end fills its queue; then the
// session stops reading it (its packets wait in the socket) and takes each
// packet once there is room again, none lost.
TEST(HandlerBound, AFullQueueStopsReadingThePeerAndLosesNothing) {
  Bounded b(32, 2, 16);
  auto gate = std::make_shared<Gate>();
  std::atomic<int> order{0};
  b.engine->RegisterMsg(1, [&, gate](const std::shared_ptr<Controller>&, const Packet& p) {
    if (p.Data == "0" || p.Data == "1") gate->Wait();
    ++order;
  });
  auto peer = b.Start();
  // The peer's writes block once the socket is full: they go from a task.
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) {
      Bytes d = i < 2 ? std::to_string(i) : std::to_string(i) + std::string(200, '.');
      if (!peer->Write(NewFrame(1, d)).ok()) return;
      ++written;
    }
  });
  struct Join {
    std::thread& t;
    std::shared_ptr<Conn> c;
    ~Join() {
      c->Close();
      t.join();
    }
  } join{writer, peer};
  ASSERT_TRUE(WaitUntil([&] { return b.sessions[0]->QueuedHandlers() == 16; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(b.sessions[0]->QueuedHandlers(), 16u);
  EXPECT_LT(written.load(), 5000);  // the node stopped reading
  EXPECT_EQ(order.load(), 0);
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return order.load() == 5000; }));
  EXPECT_FALSE(b.sessions[0]->Closed());
}

// Handlers that wait for an answer hold every task of the session; the
// answer, read behind their queued fellows, is handled as it is read.
TEST(HandlerBound, AnAwaitedAnswerIsHandledWhileEveryTaskWaits) {
  Bounded b(4, 2);
  b.engine->SetInlineOf([](const Packet& p) { return p.MsgID == 2; });
  auto answered = std::make_shared<Gate>();
  std::atomic<int> done{0};
  b.engine->RegisterMsg(1, [answered, &done](const std::shared_ptr<Controller>&, const Packet&) {
    answered->Wait();
    ++done;
  });
  b.engine->RegisterMsg(2, [answered](const std::shared_ptr<Controller>&, const Packet&) { answered->Open(); });
  auto peer = b.Start();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(peer->Write(NewFrame(1, "ask")).ok());
  ASSERT_TRUE(WaitUntil([&] { return answered->entered.load() == 2; }));
  ASSERT_TRUE(peer->Write(NewFrame(2, "answer")).ok());
  // Well before the handlers' own 20 s wait would end.
  EXPECT_TRUE(WaitUntil([&] { return done.load() == 50; }));
}

TEST_F(SessionTest, AFullOldOutputQueueClosesTheConnection) {
  auto [s, peer] = Start("peer");
  Bytes d = "x";
  for (size_t i = 0; i < marvok::engine::SendQueueCacheNum; ++i) ASSERT_TRUE(s->SendOld(1, &d, nullptr, false).ok());
  // Nothing drains the old queue: the next frame finds it full.
  EXPECT_TRUE(s->SendOld(1, &d, nullptr, false).ok());
  peer->SetDeadline(std::chrono::steady_clock::now() + 5s);
  char c;
  auto err = peer->ReadFull(&c, 1);
  EXPECT_EQ(err.Text(), marvok::engine::ERROR_EOF);
}

// Quick handlers run in the receive task as their packets are read, in
// arrival order, while every handler task of the session is held; a fault
// in one ends that packet only.
TEST(QuickHandlers, RunInTheReceiveTaskWhileEveryHandlerTaskIsHeld) {
  Bounded b(2, 2);
  auto gate = std::make_shared<Gate>();
  Seen seen;
  std::mutex tmu;
  std::set<std::thread::id> threads;
  b.engine->RegisterMsg(1, [gate](const std::shared_ptr<Controller>&, const Packet&) { gate->Wait(); });
  b.engine->RegisterQuickMsg(2, [&](const std::shared_ptr<Controller>&, const Packet& p) {
    {
      std::lock_guard<std::mutex> lk(tmu);
      threads.insert(std::this_thread::get_id());
    }
    if (p.Data == "boom") throw std::runtime_error("boom");
    seen.Add(p.Data);
  });
  auto peer = b.Start();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(peer->Write(NewFrame(1, "block")).ok());
  ASSERT_TRUE(WaitUntil([&] { return gate->entered.load() == 2; }));
  ASSERT_TRUE(peer->Write(NewFrame(2, "a") + NewFrame(2, "boom") + NewFrame(2, "b")).ok());
  ASSERT_TRUE(seen.WaitCount(2));
  EXPECT_EQ(seen.Get(), (std::vector<std::string>{"a", "b"}));
  {
    std::lock_guard<std::mutex> lk(tmu);
    EXPECT_EQ(threads.size(), 1u);  // one task: the session's receive task
  }
  EXPECT_EQ(b.sessions[0]->HandlerTasks(), 2u);
  EXPECT_EQ(b.sessions[0]->QueuedHandlers(), 2u);
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return gate->done.load() == 4; }));
  EXPECT_FALSE(b.sessions[0]->Closed());
}

// A quick handler's send to a peer that does not read never holds the
// receive task: what the connection does not take waits in the send queue,
// within its byte bound, and past that the send fails at once.
TEST(QuickHandlers, ASendToAPeerThatDoesNotReadNeverHoldsTheReceiveTask) {
  std::atomic<int> sent{0}, full{0}, other{0}, marks{0};
  const Bytes big(1 << 20, 'r');
  marvok::engine::EngineSettings st;
  st.sendQueueBytes = size_t(4) << 20;
  st.sendTimeout = 30s;  // a waiting send would hold the task that long
  auto engine = Engine::NewEngine("self", st);
  engine->RegisterQuickMsg(1, [&](const std::shared_ptr<Controller>&, const Packet& p) {
    auto err = p.Session->Send(2, &big, nullptr, 0ns);
    if (err.ok())
      ++sent;
    else if (err.Text() == marvok::engine::ERROR_send_cache_full)
      ++full;
    else
      ++other;
  });
  engine->RegisterQuickMsg(3, [&](const std::shared_ptr<Controller>&, const Packet&) { ++marks; });
  auto [pair, err] = marvok::engine::SocketPair();
  ASSERT_TRUE(err.ok());
  auto s = ServerConn::New(engine, pair.first, "peer", false, engine->settings());
  engine->sessions().storeSession("peer", s);
  s->run();
  Bytes asks;
  for (int i = 0; i < 20; ++i) asks += NewFrame(1, "ask");
  ASSERT_TRUE(pair.second->Write(asks + NewFrame(3, "")).ok());
  EXPECT_TRUE(WaitUntil([&] { return marks.load() == 1; }, 10000ms));
  EXPECT_EQ(sent.load() + full.load(), 20);
  EXPECT_GT(full.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_LE(s->GetSendQueue().Bytes(), st.sendQueueBytes);
  EXPECT_FALSE(s->Closed());
  engine->Destroy();
}

// The send task runs only while frames wait for it: a frame queued before
// the session runs goes out once it runs, and after the task has ended for
// want of work a frame that the connection cannot take at once starts
// another.
TEST_F(SessionTest, TheSendTaskStartsWheneverFramesWaitForIt) {
  auto [pair, err] = marvok::engine::SocketPair();
  ASSERT_TRUE(err.ok());
  auto s = ServerConn::New(engine, pair.first, "peer", false, engine->settings());
  engine->sessions().storeSession("peer", s);
  Bytes early = "early";
  auto sender = std::async(std::launch::async, [&] { return s->Send(1, &early, nullptr, 5s); });
  ASSERT_TRUE(WaitUntil([&] { return s->GetSendQueue().Size() == 1; }));
  s->run();
  auto& peer = pair.second;
  peer->SetDeadline(std::chrono::steady_clock::now() + 10s);
  auto first = marvok::engine::RecvPackage(*peer);
  ASSERT_TRUE(first.ok()) << first.err.Text();
  EXPECT_EQ(first.value.Data, "early");
  EXPECT_TRUE(sender.get().ok());
  // Frames too large for the connection to take at once, sent by a quick
  // handler (which leaves them to the send task), before and after the
  // task's idle time.
  const Bytes big(4 << 20, 'b');
  engine->RegisterQuickMsg(2, [&big](const std::shared_ptr<Controller>&, const Packet& p) {
    EXPECT_TRUE(p.Session->Send(3, &big, nullptr, 0ns).ok());
  });
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) std::this_thread::sleep_for(marvok::engine::kSendTaskIdle + 500ms);
    ASSERT_TRUE(peer->Write(NewFrame(2, "")).ok());
    peer->SetDeadline(std::chrono::steady_clock::now() + 10s);
    auto p = marvok::engine::RecvPackage(*peer);
    ASSERT_TRUE(p.ok()) << p.err.Text();
    EXPECT_EQ(p.value.MsgID, 3u);
    EXPECT_EQ(p.value.Data.size(), big.size());
  }
  EXPECT_FALSE(s->Closed());
}

}  // namespace
