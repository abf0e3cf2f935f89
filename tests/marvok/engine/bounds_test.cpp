// The engine's bounds as a peer meets them: large frames, silent
// connections, many sessions and handlers that wait, each shown to leave an
// honest peer served.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "marvok/engine/dispatch.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/frame_budget.h"
#include "marvok/engine/session_conn.h"
#include "marvok/message_center/flood/flood.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using enginetest::StubAuth;
using enginetest::WaitUntil;
using marvok::engine::Conn;
using marvok::engine::Controller;
using marvok::engine::Engine;
using marvok::engine::EngineSettings;
using marvok::engine::FrameBudget;
using marvok::engine::Packet;
using marvok::engine::ServerConn;
using utils::Bytes;
namespace flood = marvok::message_center::flood;

Bytes NewFrame(uint64_t id, const Bytes& d, const Bytes& dp = "") {
  return marvok::engine::MarshalPacket(id, &d, &dp).value;
}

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

// An engine with sessions over socket pairs, driven by the test as peers.
struct Node {
  std::shared_ptr<Engine> engine;
  std::vector<std::shared_ptr<ServerConn>> sessions;
  explicit Node(EngineSettings st) { engine = Engine::NewEngine("self", st); }
  ~Node() { engine->Destroy(); }
  std::shared_ptr<Conn> Start(const std::string& name) {
    auto [pair, err] = marvok::engine::SocketPair();
    EXPECT_TRUE(err.ok());
    auto s = ServerConn::New(engine, pair.first, name, false, engine->settings());
    engine->sessions().storeSession(name, s);
    s->run();
    sessions.push_back(s);
    return pair.second;
  }
};

// Writes from a task of its own (a large frame does not fit the socket).
struct Writer {
  std::thread t;
  std::shared_ptr<Conn> c;
  Writer(std::shared_ptr<Conn> conn, Bytes frame) : c(std::move(conn)) {
    t = std::thread([c = c, f = std::move(frame)] { (void)c->Write(f); });
  }
  ~Writer() {
    c->Close();
    t.join();
  }
};

// ---------------------------------------------------------------------------
// The frame budget on its own.

TEST(FrameBudget, LargeBodiesTakeTheirLengthInArrivalOrderAndSmallOnesNothing) {
  auto b = FrameBudget::New(1000, 100);
  std::shared_ptr<void> small, first;
  ASSERT_TRUE(b->Take(99, nullptr, small));
  EXPECT_FALSE(small);
  EXPECT_EQ(b->Free(), 1000u);
  ASSERT_TRUE(b->Take(600, nullptr, first));
  EXPECT_EQ(b->Free(), 400u);

  // A body larger than the free part waits; a later one that would fit
  // waits behind it, so the large one is not passed over.
  std::vector<int> order;
  std::mutex mu;
  std::shared_ptr<void> big, after;
  std::thread tb([&] {
    ASSERT_TRUE(b->Take(2000, nullptr, big));  // over the whole budget: all of it
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(1);
  });
  ASSERT_TRUE(WaitUntil([&] { return b->Waiters() == 1; }));
  std::thread ta([&] {
    ASSERT_TRUE(b->Take(300, nullptr, after));
    std::lock_guard<std::mutex> lk(mu);
    order.push_back(2);
  });
  ASSERT_TRUE(WaitUntil([&] { return b->Waiters() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b->Free(), 400u);
  first.reset();
  tb.join();
  EXPECT_EQ(b->Free(), 0u);
  big.reset();
  ta.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  after.reset();
  EXPECT_EQ(b->Free(), 1000u);
}

TEST(FrameBudget, AWaiterThatStopsGivesItsTurnOn) {
  auto b = FrameBudget::New(1000, 100);
  std::shared_ptr<void> held, late;
  ASSERT_TRUE(b->Take(900, nullptr, held));
  std::atomic<bool> stop{false};
  std::atomic<int> stoppedOk{-1};
  std::thread t([&] {
    std::shared_ptr<void> h;
    stoppedOk = b->Take(500, [&] { return stop.load(); }, h) ? 1 : 0;
  });
  ASSERT_TRUE(WaitUntil([&] { return b->Waiters() == 1; }));
  std::thread t2([&] { ASSERT_TRUE(b->Take(100, nullptr, late)); });
  ASSERT_TRUE(WaitUntil([&] { return b->Waiters() == 2; }));
  stop = true;
  t.join();
  EXPECT_EQ(stoppedOk.load(), 0);
  t2.join();  // the one behind it is served once it fits
  EXPECT_EQ(b->Free(), 0u);
}

// ---------------------------------------------------------------------------
// Frames announced large.

EngineSettings SmallBudget() {
  EngineSettings st;
  st.frameBudgetBytes = 1 << 20;
  st.smallFrameBody = 4 << 10;
  return st;
}

// A peer whose large frames wait in its handlers holds the budget; its next
// large frame waits in the socket (nothing dropped), while another peer's
// small frames are served. Once the handlers end, everything is handled and
// the budget is whole again.
TEST(FrameBound, LargeFramesWaitForTheBudgetAndSmallOnesAreServed) {
  Node n(SmallBudget());
  auto gate = std::make_shared<Gate>();
  std::atomic<int> large{0}, small{0};
  std::atomic<size_t> largestSeen{0};
  n.engine->RegisterMsg(1, [&, gate](const std::shared_ptr<Controller>&, const Packet& p) {
    largestSeen = std::max(largestSeen.load(), p.Data.size());
    gate->Wait();
    ++large;
  });
  n.engine->RegisterMsg(2, [&](const std::shared_ptr<Controller>&, const Packet&) { ++small; });
  auto hostile = n.Start("hostile");
  auto honest = n.Start("honest");
  Writer w1(hostile, NewFrame(1, Bytes(700 << 10, 'a')) + NewFrame(1, Bytes(700 << 10, 'b')) +
                         NewFrame(1, Bytes(3 << 20, 'c')));
  ASSERT_TRUE(WaitUntil([&] { return gate->entered.load() == 1 && n.engine->budget()->Waiters() == 1; }));
  EXPECT_LT(n.engine->budget()->Free(), size_t(700) << 10);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(honest->Write(NewFrame(2, Bytes(1000, 'h'))).ok());
  EXPECT_TRUE(WaitUntil([&] { return small.load() == 20; }));
  EXPECT_EQ(gate->entered.load(), 1);
  gate->Open();
  // The frame above the whole budget is read alone, once all of it is free.
  EXPECT_TRUE(WaitUntil([&] { return large.load() == 3; }));
  EXPECT_EQ(largestSeen.load(), size_t(3) << 20);
  EXPECT_TRUE(WaitUntil([&] { return n.engine->budget()->Free() == size_t(1) << 20; }));
  EXPECT_FALSE(n.sessions[0]->Closed());
}

// A session that ends while its receive task waits for the budget stops
// waiting.
TEST(FrameBound, ASessionClosedWhileWaitingForTheBudgetEnds) {
  Node n(SmallBudget());
  auto gate = std::make_shared<Gate>();
  n.engine->RegisterMsg(1, [gate](const std::shared_ptr<Controller>&, const Packet&) { gate->Wait(); });
  auto peer = n.Start("peer");
  Writer w(peer, NewFrame(1, Bytes(900 << 10, 'a')) + NewFrame(1, Bytes(900 << 10, 'b')));
  ASSERT_TRUE(WaitUntil([&] { return n.engine->budget()->Waiters() == 1; }));
  n.sessions[0]->Close();
  EXPECT_TRUE(WaitUntil([&] { return n.engine->budget()->Waiters() == 0; }));
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return n.engine->budget()->Free() == size_t(1) << 20; }));
}

// ---------------------------------------------------------------------------
// Connections that send nothing.

struct Listening {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<StubAuth> auth;
  uint16_t port = 0;
  explicit Listening(EngineSettings st, const std::string& name = "node-a") {
    engine = Engine::NewEngine(name, st);
    auth = std::make_shared<StubAuth>(name);
    engine->SetAuth(auth);
    EXPECT_TRUE(engine->Listen("127.0.0.1", 0, true).ok());
    port = engine->ListenPort();
  }
  ~Listening() { engine->Destroy(); }
};

bool ReadsEnd(Conn& c, std::chrono::milliseconds limit) {
  c.SetDeadline(std::chrono::steady_clock::now() + limit);
  char ch;
  auto err = c.ReadFull(&ch, 1);
  return err.Text() == marvok::engine::ERROR_EOF || err.Text() == marvok::engine::ERROR_closed_conn;
}

// Silent connections take no handshake task; past the room's size the
// oldest is closed, and an honest peer is admitted all the same.
TEST(FirstBytes, SilentConnectionsHoldNoHandshakeAndTheOldestMakeRoom) {
  EngineSettings st;
  st.firstByteRoom = 16;
  st.firstByteTimeout = 20s;
  Listening a(st);
  std::vector<std::shared_ptr<Conn>> silent;
  for (int i = 0; i < 40; ++i) {
    auto [c, err] = marvok::engine::DialTimeout("127.0.0.1", a.port, 3000ms);
    ASSERT_TRUE(err.ok()) << err.Text();
    silent.push_back(c);
  }
  ASSERT_TRUE(WaitUntil([&] { return a.engine->FirstByteWaiters() == 16; }));
  EXPECT_EQ(a.auth->recvCalls.load(), 0);
  EXPECT_TRUE(ReadsEnd(*silent.front(), 3000ms));

  auto b = Engine::NewEngine("node-b");
  b->SetAuth(std::make_shared<StubAuth>("node-b"));
  auto t0 = std::chrono::steady_clock::now();
  auto [s, err] = b->AddClientConn("127.0.0.1", a.port, false);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_TRUE(WaitUntil([&] { return a.engine->GetSession("node-b").second; }));
  std::printf("honest peer admitted after %lld ms beside %zu silent connections\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
              silent.size());
  EXPECT_EQ(a.auth->recvCalls.load(), 1);
  b->Destroy();
  for (auto& c : silent) c->Close();
}

TEST(FirstBytes, ASilentConnectionIsClosedAfterTheFirstByteTimeOut) {
  EngineSettings st;
  st.firstByteTimeout = 300ms;
  Listening a(st);
  auto [c, err] = marvok::engine::DialTimeout("127.0.0.1", a.port, 3000ms);
  ASSERT_TRUE(err.ok());
  ASSERT_TRUE(WaitUntil([&] { return a.engine->FirstByteWaiters() == 1; }));
  EXPECT_TRUE(ReadsEnd(*c, 10000ms));
  EXPECT_TRUE(WaitUntil([&] { return a.engine->FirstByteWaiters() == 0; }));
  EXPECT_EQ(a.auth->recvCalls.load(), 0);
}

// Connections that have sent their first bytes and then stall take
// handshake places, at most their bound from one address.
TEST(FirstBytes, StallingHandshakesHoldNoMoreThanTheirBound) {
  EngineSettings st;
  st.handshakesPerHost = 4;
  Listening a(st);
  std::vector<std::shared_ptr<Conn>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(marvok::engine::DialTimeout("127.0.0.1", a.port, 3000ms).value);
    ASSERT_TRUE(stalled.back()->Write("N").ok());
  }
  ASSERT_TRUE(WaitUntil([&] { return a.auth->recvCalls.load() == 4; }));
  auto over = marvok::engine::DialTimeout("127.0.0.1", a.port, 3000ms).value;
  ASSERT_TRUE(over && over->Write("N").ok());
  EXPECT_TRUE(ReadsEnd(*over, 1500ms));  // the stub's own deadline is 2 s
  EXPECT_EQ(a.auth->recvCalls.load(), 4);
  for (auto& s : stalled) s->Close();
  auto b = Engine::NewEngine("node-b");
  b->SetAuth(std::make_shared<StubAuth>("node-b"));
  utils::Error err;
  EXPECT_TRUE(WaitUntil([&] { return (err = b->AddClientConn("127.0.0.1", a.port, false).err).ok(); })) << err.Text();
  b->Destroy();
}

// ---------------------------------------------------------------------------
// Many sessions of made-up peers.

TEST(SessionCount, StrangersAreBoundedAndKeptPeersStillAdmitted) {
  EngineSettings st;
  st.strangerSessions = 3;
  Listening a(st);
  a.engine->SetKeptPeer([](const std::string& n) { return n.rfind("keep", 0) == 0; });
  std::vector<std::shared_ptr<Engine>> dialers;
  auto dial = [&](const std::string& name) {
    auto e = Engine::NewEngine(name);
    e->SetAuth(std::make_shared<StubAuth>(name));
    dialers.push_back(e);
    return e->AddClientConn("127.0.0.1", a.port, false);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(dial("s" + std::to_string(i)).err.ok());
  ASSERT_TRUE(WaitUntil([&] { return a.engine->StrangerSessions() == 3; }));
  auto over = dial("s3");
  // The acceptor refuses it: whatever the dialler stored is closed.
  EXPECT_TRUE(WaitUntil([&] { return !over.value || !dialers.back()->GetSession("node-a").second; }));
  EXPECT_FALSE(a.engine->GetSession("s3").second);
  EXPECT_TRUE(dial("keep-1").err.ok());
  EXPECT_TRUE(WaitUntil([&] { return a.engine->GetSession("keep-1").second; }));
  EXPECT_EQ(a.engine->StrangerSessions(), 3u);
  // One stranger leaves: the next is admitted.
  a.engine->GetSession("s0").first->Close();
  EXPECT_TRUE(WaitUntil([&] { return a.engine->StrangerSessions() == 2; }));
  EXPECT_TRUE(dial("s4").err.ok());
  EXPECT_TRUE(WaitUntil([&] { return a.engine->GetSession("s4").second; }));
  for (auto& e : dialers) e->Destroy();
}

// ---------------------------------------------------------------------------
// Handlers that wait long.

// Handlers that say they wait long leave their places: a quick handler of
// another peer runs while they all wait, and the waits keep their own bound.
TEST(LongWaits, WaitingHandlersLeaveTheirPlacesWithinTheirOwnBound) {
  EngineSettings st;
  st.handlerTasks = 2;
  st.handlerTasksPerSession = 2;
  st.handlerWaits = 5;
  st.handlerWaitsPerSession = 3;
  Node n(st);
  auto gate = std::make_shared<Gate>();
  std::atomic<int> quick{0};
  n.engine->RegisterMsg(1, [gate](const std::shared_ptr<Controller>&, const Packet&) {
    marvok::engine::LongWait lw;
    gate->Wait();
  });
  n.engine->RegisterMsg(2, [&](const std::shared_ptr<Controller>&, const Packet&) { ++quick; });
  auto h1 = n.Start("hostile-1");
  auto h2 = n.Start("hostile-2");
  auto honest = n.Start("honest");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h1->Write(NewFrame(1, "wait")).ok());
  ASSERT_TRUE(WaitUntil([&] { return gate->entered.load() == 3 && n.engine->dispatcher()->Waiting() == 3; }));
  EXPECT_EQ(n.engine->dispatcher()->Running(), 0u);
  ASSERT_TRUE(honest->Write(NewFrame(2, "ping")).ok());
  EXPECT_TRUE(WaitUntil([&] { return quick.load() == 1; }));
  // The session's own bound of waits: its fourth wait keeps its place.
  ASSERT_TRUE(h1->Write(NewFrame(1, "wait")).ok());
  ASSERT_TRUE(WaitUntil([&] { return gate->entered.load() == 4; }));
  EXPECT_EQ(n.engine->dispatcher()->Waiting(), 3u);
  EXPECT_EQ(n.engine->dispatcher()->Running(), 1u);
  ASSERT_TRUE(honest->Write(NewFrame(2, "ping")).ok());
  EXPECT_TRUE(WaitUntil([&] { return quick.load() == 2; }));
  // The node's bound of waits over two sessions: two of the other
  // session's waits leave, its third keeps the last place, its fourth waits
  // for a place.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h2->Write(NewFrame(1, "wait")).ok());
  ASSERT_TRUE(WaitUntil([&] { return gate->entered.load() == 7; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(n.engine->dispatcher()->Waiting(), 5u);
  EXPECT_EQ(n.engine->dispatcher()->Running(), 2u);
  EXPECT_EQ(gate->entered.load(), 7);
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return gate->done.load() == 8; }));
  EXPECT_TRUE(WaitUntil([&] {
    return n.engine->dispatcher()->Waiting() == 0 && n.engine->dispatcher()->Running() == 0;
  }));
}

// A lone packet's handler may run in the receive task itself; one that then
// blocks without saying so holds its session's reading only briefly.
TEST(LongWaits, AHandlerThatBlocksUnannouncedLeavesItsSessionReading) {
  Node n(EngineSettings{});
  auto gate = std::make_shared<Gate>();
  std::atomic<int> quick{0}, later{0};
  n.engine->RegisterMsg(1, [gate](const std::shared_ptr<Controller>&, const Packet&) { gate->Wait(); });
  n.engine->RegisterQuickMsg(2, [&](const std::shared_ptr<Controller>&, const Packet&) { ++quick; });
  n.engine->RegisterMsg(3, [&](const std::shared_ptr<Controller>&, const Packet&) { ++later; });
  auto peer = n.Start("peer");
  ASSERT_TRUE(peer->Write(NewFrame(1, "block")).ok());
  ASSERT_TRUE(WaitUntil([&] { return gate->entered.load() == 1; }));
  ASSERT_TRUE(peer->Write(NewFrame(2, "ping") + NewFrame(3, "after")).ok());
  EXPECT_TRUE(WaitUntil([&] { return quick.load() == 1 && later.load() == 1; }));
  EXPECT_EQ(gate->done.load(), 0);
  gate->Open();
  EXPECT_TRUE(WaitUntil([&] { return gate->done.load() == 1; }));
  ASSERT_TRUE(peer->Write(NewFrame(3, "again")).ok());
  EXPECT_TRUE(WaitUntil([&] { return later.load() == 2; }));
}

// An awaited answer whose handler faults ends that packet only.
TEST(LongWaits, AFaultingAwaitedAnswerLeavesTheSessionReading) {
  Node n(EngineSettings{});
  n.engine->SetInlineOf([](const Packet& p) { return p.MsgID == 2; });
  std::atomic<int> after{0};
  n.engine->RegisterMsg(2, [](const std::shared_ptr<Controller>&, const Packet&) {
    throw std::runtime_error("answer handler fault");
  });
  n.engine->RegisterMsg(3, [&](const std::shared_ptr<Controller>&, const Packet&) { ++after; });
  auto peer = n.Start("peer");
  ASSERT_TRUE(peer->Write(NewFrame(2, "answer") + NewFrame(3, "next")).ok());
  EXPECT_TRUE(WaitUntil([&] { return after.load() == 1; }));
  EXPECT_FALSE(n.sessions[0]->Closed());
}

// A session that was asked and has sent nothing since counts as silent once
// the silence has lasted; any frame from the peer ends it.
TEST(SilentPeer, AskedAndUnansweredForTheWaitThenAnyFrameClearsIt) {
  EngineSettings st;
  st.silentAfter = 200ms;
  Node n(st);
  std::atomic<int> got{0};
  n.engine->RegisterMsg(1, [&](const std::shared_ptr<Controller>&, const Packet&) { ++got; });
  auto peer = n.Start("peer");
  auto& s = *n.sessions[0];
  EXPECT_FALSE(s.Silent());
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(s.Silent());  // never asked
  s.NoteRequest();
  EXPECT_FALSE(s.Silent());
  EXPECT_TRUE(WaitUntil([&] { return s.Silent(); }));
  ASSERT_TRUE(peer->Write(NewFrame(1, "late answer")).ok());
  ASSERT_TRUE(WaitUntil([&] { return got.load() == 1; }));
  EXPECT_FALSE(s.Silent());

  // A request that waited its whole wait unanswered makes the session
  // silent at once, whatever the peer sent after it left.
  s.NoteRequest();
  ASSERT_TRUE(peer->Write(NewFrame(1, "sent before it stopped")).ok());
  ASSERT_TRUE(WaitUntil([&] { return got.load() == 2; }));
  s.NoteUnanswered(st.silentAfter / 2);  // a probe's shorter wait
  EXPECT_FALSE(s.Silent());
  s.NoteUnanswered(st.silentAfter);
  EXPECT_TRUE(s.Silent());
  ASSERT_TRUE(peer->Write(NewFrame(1, "alive again")).ok());
  ASSERT_TRUE(WaitUntil([&] { return got.load() == 3; }));
  EXPECT_FALSE(s.Silent());
}

// The peer of a quiet spell (asked, nothing heard since) is due one probe,
// at most one a probe interval: with a long interval only the first spell's
// first request asks for one; with none, each new spell's first request and
// each wait that ran out do, and never a second request of one spell.
TEST(SilentPeer, AQuietSpellAsksForOneProbeAndProbesArePaced) {
  for (const auto every : {std::chrono::milliseconds(60000), std::chrono::milliseconds(0)}) {
    const bool paced = every.count() > 0;
    EngineSettings st;
    st.silentAfter = 200ms;
    st.silentProbeEvery = every;
    Node n(st);
    std::atomic<int> got{0};
    n.engine->RegisterMsg(1, [&](const std::shared_ptr<Controller>&, const Packet&) { ++got; });
    auto peer = n.Start("peer");
    auto& s = *n.sessions[0];
    EXPECT_TRUE(s.NoteRequest()) << paced;
    EXPECT_FALSE(s.NoteRequest()) << paced;  // the same spell
    ASSERT_TRUE(peer->Write(NewFrame(1, "answer")).ok());
    ASSERT_TRUE(WaitUntil([&] { return got.load() == 1; }));
    EXPECT_EQ(s.NoteRequest(), !paced);  // a new spell
    EXPECT_FALSE(s.NoteRequest()) << paced;
    EXPECT_FALSE(s.NoteUnanswered(st.silentAfter / 2)) << paced;  // says nothing
    EXPECT_EQ(s.NoteUnanswered(st.silentAfter), !paced);
    EXPECT_TRUE(s.Silent()) << paced;
  }
}

// ---------------------------------------------------------------------------
// Two nodes whose handlers wait on each other.

// Every handler task of node A waits for an answer that node B's handlers
// give (B's own handler tasks are few as well); some answers arrive before
// their waits begin. Every wait ends well within the request wait.
TEST(LongWaits, TwoNodesWhoseHandlersAllWaitOnEachOthersAnswers) {
  EngineSettings st;
  st.handlerTasks = 4;
  st.handlerTasksPerSession = 2;
  auto mk = [&](const std::string& name) {
    auto e = Engine::NewEngine(name, st);
    e->SetAuth(std::make_shared<StubAuth>(name));
    e->SetInlineOf([](const Packet& p) { return p.MsgID == 4 && flood::IsRegistered(p.Data); });
    return e;
  };
  auto a = mk("wait-a"), b = mk("wait-b");
  constexpr auto kRequestWait = 5s;
  std::atomic<int> answered{0}, failed{0};
  std::atomic<int64_t> longestMs{0};
  std::atomic<int> seq{0};
  // A: each request from B makes A ask B and wait for B's answer.
  a->RegisterMsg(1, [&](const std::shared_ptr<Controller>&, const Packet& p) {
    Bytes tag = "tag-" + std::to_string(seq++) + "-" + p.Data;
    flood::RegisterRequest(tag);
    auto t0 = std::chrono::steady_clock::now();
    if (p.Session->Send(3, &tag, nullptr, 0ns)) {
      ++failed;
      return;
    }
    // Every other answer is in before its wait begins.
    if (seq.load() % 2 == 0) std::this_thread::sleep_for(20ms);
    auto [v, err] = flood::WaitResponse(tag, kRequestWait);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    int64_t cur = longestMs.load();
    while (ms > cur && !longestMs.compare_exchange_weak(cur, ms)) {
    }
    if (err || !v || *v != "re:" + tag) {
      ++failed;
      return;
    }
    ++answered;
  });
  a->RegisterMsg(4, [](const std::shared_ptr<Controller>&, const Packet& p) { flood::ResponseBytes(p.Data, p.Dataplus); });
  // B answers A's question from its handlers.
  b->RegisterMsg(3, [](const std::shared_ptr<Controller>&, const Packet& p) {
    Bytes re = "re:" + p.Data;
    p.Session->Send(4, &p.Data, &re, 0ns);
  });
  ASSERT_TRUE(a->Listen("127.0.0.1", 0, true).ok());
  auto [s, err] = b->AddClientConn("127.0.0.1", a->ListenPort(), false);
  ASSERT_TRUE(err.ok()) << err.Text();
  constexpr int kAsks = 60;
  for (int i = 0; i < kAsks; ++i) {
    Bytes d = std::to_string(i);
    ASSERT_FALSE(s->Send(1, &d, nullptr, 0ns));
  }
  EXPECT_TRUE(WaitUntil([&] { return answered.load() + failed.load() == kAsks; }, 20000ms));
  EXPECT_EQ(answered.load(), kAsks);
  EXPECT_LT(longestMs.load(), std::chrono::duration_cast<std::chrono::milliseconds>(kRequestWait).count() / 2);
  a->Destroy();
  b->Destroy();
}

}  // namespace
