#include "marvok/engine/send_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"

namespace {

using namespace std::chrono_literals;
using marvok::engine::SendQueue;
using Clock = std::chrono::steady_clock;

std::shared_ptr<const utils::Bytes> Frame(size_t n = 1) { return std::make_shared<const utils::Bytes>(n, 'f'); }

// Polls until the queue holds n frames.
// The send task's turn: takes what waits, which must be one frame holding
// bytes, and reports the write done with err. Done even when the batch is
// not that frame, so that no sender is left waiting.
::testing::AssertionResult WritesOne(SendQueue& q, const utils::Context::Ptr& ctx, const std::string& bytes,
                                     const utils::Error& err = {}) {
  auto batch = q.TakeWrite(8, 1 << 20, ctx);
  ::testing::AssertionResult r = ::testing::AssertionSuccess();
  if (batch.size() != 1)
    r = ::testing::AssertionFailure() << batch.size() << " frames taken, not 1";
  else if (*batch[0]->bs != bytes)
    r = ::testing::AssertionFailure() << "took \"" << *batch[0]->bs << "\", not \"" << bytes << "\"";
  q.DoneWrite(batch, err);
  return r;
}

bool WaitQueued(const SendQueue& q, size_t n) {
  return test_common::Eventually([&] { return q.Size() == n; }, 5s, 1ms);
}

TEST(SendQueue, WrittenFrameReturnsNoErrorAndIdsStartAtOne) {
  SendQueue q(1s);
  auto sender = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame(), 5s); });
  auto batch = q.Take(1, 1 << 20, nullptr, Clock::now() + 3s);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]->ID, 1u);
  q.Done(batch, {});
  EXPECT_TRUE(sender.get().ok());
  EXPECT_EQ(q.Waiting(), 0u);
  EXPECT_EQ(q.Bytes(), 0u);
}

// The senders of one write are told in a chain (each woken sender wakes
// others): whatever the batch's size, none is left to wait out its time-out.
TEST(SendQueue, EverySenderOfAWriteIsToldWithoutWaitingOutItsTimeOut) {
  SendQueue q(1s);
  for (size_t n : {1u, 2u, 3u, 4u, 7u, 8u, 15u, 33u}) {
    std::vector<std::future<utils::Error>> senders;
    for (size_t i = 0; i < n; ++i)
      senders.push_back(std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame(), 60s); }));
    ASSERT_TRUE(WaitQueued(q, n)) << n;
    // Let them all go to sleep, so that each needs its wake-up.
    std::this_thread::sleep_for(5ms);
    auto batch = q.Take(64, 1 << 20, nullptr, Clock::now() + 3s);
    ASSERT_EQ(batch.size(), n);
    q.Done(batch, {});
    for (auto& s : senders) {
      ASSERT_EQ(s.wait_for(10s), std::future_status::ready) << n;
      EXPECT_TRUE(s.get().ok());
    }
    EXPECT_EQ(q.Waiting(), 0u);
  }
}

TEST(SendQueue, AFrameGivenUpLeavesTheQueue) {
  SendQueue q(30ms);
  auto start = Clock::now();
  EXPECT_EQ(q.AddAndWaitTimeout(Frame(1000), 0ns).Text(), "send timeout error");  // zero: the default
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_EQ(q.AddAndWaitTimeout(Frame(1000), 5ms).Text(), "send timeout error");
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(q.Bytes(), 0u);
  EXPECT_EQ(q.Waiting(), 0u);
  EXPECT_TRUE(q.Take(8, 1 << 20, nullptr, Clock::now() + 10ms).empty());
  // A late result finds no sender and is dropped.
  q.SetResult(1, {});
}

TEST(SendQueue, AFrameBeingWrittenStillHoldsItsBytesAfterItsSenderGaveUp) {
  SendQueue q(1s, 100, 100);
  auto sender = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame(80), 50ms); });
  auto batch = q.Take(8, 1 << 20, nullptr, Clock::now() + 3s);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(sender.get().Text(), "send timeout error");
  EXPECT_EQ(q.Bytes(), 80u);
  EXPECT_EQ(q.AddAndWaitTimeout(Frame(30), 1s).Text(), "send cache full error");
  q.Done(batch, {});
  EXPECT_EQ(q.Bytes(), 0u);
}

TEST(SendQueue, FullQueueFailsAtOnceAndStillCountsIds) {
  SendQueue q(1s, 3, 1 << 20);
  std::vector<std::future<utils::Error>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame(), 20s); }));
  ASSERT_TRUE(WaitQueued(q, 3));
  auto start = Clock::now();
  EXPECT_EQ(q.AddAndWaitTimeout(Frame(), 10s).Text(), "send cache full error");
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_EQ(q.CursorID(), 4u);
  // Room again once the send task takes a frame.
  auto batch = q.Take(1, 1 << 20);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(q.AddAndWaitTimeout(Frame(), 1us).Text(), "send timeout error");
  EXPECT_EQ(q.CursorID(), 5u);
  q.Done(batch, {});
  // Stopping fails every waiting sender at once.
  q.Stop(utils::Error("ended"));
  int ok = 0, ended = 0;
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    auto e = w.get();
    ok += e.ok();
    ended += e.Text() == "ended";
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(q.AddAndWaitTimeout(Frame(), 10s).Text(), "ended");
  q.Restart();
  EXPECT_EQ(q.AddAndWaitTimeout(Frame(), 1ms).Text(), "send timeout error");
}

// The byte bound: what is queued or being written, plus the new frame; a
// frame over the bound goes alone into an empty queue.
TEST(SendQueue, TheByteBoundAdmitsOneLargeFrameOnlyIntoAnEmptyQueue) {
  struct Case {
    std::vector<size_t> held;  // frames already queued
    size_t frame;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {{}, 100, true},      {{}, 250, true},       {{60}, 40, true},  {{60}, 41, false},
      {{250}, 1, false},    {{10, 20}, 70, true},  {{10, 20}, 71, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SendQueue q(1s, 100, 100);
    std::vector<std::future<utils::Error>> holders;
    for (size_t n : cases[i].held)
      holders.push_back(std::async(std::launch::async, [&q, n] { return q.AddAndWaitTimeout(Frame(n), 20s); }));
    ASSERT_TRUE(WaitQueued(q, cases[i].held.size())) << i;
    auto e = q.AddAndWaitTimeout(Frame(cases[i].frame), 1ms);
    EXPECT_EQ(e.Text(), cases[i].admitted ? "send timeout error" : "send cache full error") << i;
    q.Stop(utils::Error("ended"));
    for (auto& h : holders) h.get();
  }
}

TEST(SendQueue, ResultErrorReachesItsOwnSender) {
  SendQueue q(1s);
  auto a = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame(), 5s); });
  auto b = std::async(std::launch::async, [&] { return q.AddAndWaitTimeout(Frame(), 5s); });
  auto s1 = q.Take(1, 1 << 20, nullptr, Clock::now() + 3s);
  auto s2 = q.Take(1, 1 << 20, nullptr, Clock::now() + 3s);
  ASSERT_EQ(s1.size(), 1u);
  ASSERT_EQ(s2.size(), 1u);
  q.Done(s1, utils::Error("boom"));
  q.Done(s2, {});
  auto ra = a.get(), rb = b.get();
  // Whichever sender queued the frame that failed gets the error.
  EXPECT_EQ((ra.ok() ? 0 : 1) + (rb.ok() ? 0 : 1), 1);
  EXPECT_EQ((ra.ok() ? rb : ra).Text(), "boom");
}

TEST(SendQueue, ConcurrentSendersEachGetTheirOwnId) {
  SendQueue q(1s);
  constexpr int kThreads = 8, kEach = 3000;
  std::atomic<bool> stop{false};
  std::vector<uint64_t> seen;
  std::thread consumer([&] {
    while (!stop.load()) {
      auto batch = q.Take(64, 1 << 20, nullptr, Clock::now() + 5ms);
      for (auto& sp : batch) seen.push_back(sp->ID);
      q.Done(batch, {});
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) q.AddAndWaitTimeout(Frame(), 2s);
    });
  for (auto& s : senders) s.join();
  stop = true;
  consumer.join();
  EXPECT_EQ(q.CursorID(), uint64_t(kThreads) * kEach);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), size_t(kThreads) * kEach);
}

TEST(SendQueue, TakeEndsWhenItsContextIsCancelled) {
  SendQueue q(1s);
  auto ctx = utils::Context::WithCancel(nullptr);
  auto taker = std::async(std::launch::async, [&] { return q.Take(8, 1 << 20, ctx); });
  std::this_thread::sleep_for(10ms);
  ctx->Cancel();
  ASSERT_EQ(taker.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(taker.get().empty());
}

}  // namespace

namespace {

using marvok::engine::SendQueue;

// A connection double for SendDirect: takes at most `room` bytes per call and
// records what it took.
struct FakeWire {
  size_t room = 1 << 20;
  utils::Error fail;
  std::string got;
  std::atomic<int> calls{0};
  std::function<void(int call)> onWrite;  // runs at the start of each write
  static utils::Result<size_t> Try(void* self, const std::vector<std::string_view>& pieces) {
    auto* w = static_cast<FakeWire*>(self);
    int call = w->calls.fetch_add(1);
    if (w->onWrite) w->onWrite(call);
    if (w->fail) return {0, w->fail};
    size_t n = 0;
    for (auto p : pieces) {
      size_t take = std::min(p.size(), w->room - n);
      w->got.append(p.data(), take);
      n += take;
      if (n == w->room) break;
    }
    return {n, {}};
  }
};

TEST(SendQueueDirect, AnIdleConnectionTakesTheFrameFromItsSender) {
  SendQueue q(1s);
  FakeWire w;
  utils::Error werr;
  std::vector<std::string_view> pieces{"he", "llo", "", "!"};
  EXPECT_TRUE(q.SendDirect(pieces, 6, 1s, &FakeWire::Try, &w, &werr).ok());
  EXPECT_EQ(w.got, "hello!");
  EXPECT_TRUE(werr.ok());
  EXPECT_EQ(q.Bytes(), 0u);
  EXPECT_EQ(q.Waiting(), 0u);
  EXPECT_EQ(q.CursorID(), 1u);
}

TEST(SendQueueDirect, WhatTheConnectionLeavesGoesToTheSendTaskFirst) {
  SendQueue q(1s);
  FakeWire w;
  w.room = 4;
  std::vector<std::string_view> pieces{"he", "llo", "", "!"};
  auto sender = std::async(std::launch::async, [&] { return q.SendDirect(pieces, 6, 5s, &FakeWire::Try, &w, nullptr); });
  // A later frame queues behind the rest, which holds the write turn.
  ASSERT_TRUE(WaitQueued(q, 0));
  auto ctx = utils::Context::WithCancel(nullptr);
  auto rest = q.TakeWrite(8, 1 << 20, ctx);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(*rest[0]->bs, "o!");
  EXPECT_EQ(w.got, "hell");
  auto later = std::async(std::launch::async, [&] { return q.SendDirect(pieces, 6, 5s, &FakeWire::Try, &w, nullptr); });
  ASSERT_TRUE(WaitQueued(q, 1));
  EXPECT_EQ(w.got, "hell");  // not written by its sender: the turn is taken
  q.DoneWrite(rest, {});
  EXPECT_TRUE(sender.get().ok());
  ASSERT_TRUE(WritesOne(q, ctx, "hello!", utils::Error("send timeout error")));
  EXPECT_EQ(later.get().Text(), "send timeout error");
  EXPECT_EQ(q.Bytes(), 0u);
}

// Frames queued while a sender writes its own are written by that sender in
// the same turn, in order; what the connection leaves of them (here part of
// the second) goes to the send task, still ahead of anything queued later.
TEST(SendQueueDirect, QueuedFramesGoOutInTheWritersTurn) {
  for (size_t room : {size_t(1) << 20, size_t(3)}) {
    SCOPED_TRACE(room);
    SendQueue q(1s);
    FakeWire w;
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    w.onWrite = [&, open](int call) {
      if (call == 0) open.wait();    // the first sender's write is under way
      if (call == 1) w.room = room;  // the queued frames' write
    };
    std::vector<std::string_view> a{"A1"}, b{"B1"}, c{"C1"};
    auto first = std::async(std::launch::async, [&] { return q.SendDirect(a, 2, 5s, &FakeWire::Try, &w, nullptr); });
    test_common::Eventually([&] { return w.calls != 0; }, 5s, 1ms);
    auto second = std::async(std::launch::async, [&] { return q.SendDirect(b, 2, 5s, &FakeWire::Try, &w, nullptr); });
    ASSERT_TRUE(WaitQueued(q, 1));
    auto third = std::async(std::launch::async, [&] { return q.SendDirect(c, 2, 5s, &FakeWire::Try, &w, nullptr); });
    ASSERT_TRUE(WaitQueued(q, 2));
    gate.set_value();
    ASSERT_TRUE(first.get().ok());
    EXPECT_EQ(q.Size(), 0u);
    if (room >= 4) {
      EXPECT_TRUE(second.get().ok());
      EXPECT_TRUE(third.get().ok());
      EXPECT_EQ(w.got, "A1B1C1");
      EXPECT_EQ(w.calls, 2);
    } else {
      EXPECT_EQ(w.got, "A1B1C");  // room for 3 more bytes
      auto ctx = utils::Context::WithCancel(nullptr);
      ASSERT_TRUE(WritesOne(q, ctx, "1"));
      EXPECT_TRUE(second.get().ok());
      EXPECT_TRUE(third.get().ok());
    }
    EXPECT_EQ(q.Bytes(), 0u);
    EXPECT_EQ(q.Waiting(), 0u);
  }
}

// Frames that wait while nobody writes (queued before the connection ran)
// go out with the next sender that finds the turn free, ahead of its own
// frame and in order; what the connection leaves of them goes to the send
// task, and the sender's frame queues behind it.
TEST(SendQueueDirect, ASenderFindingTheTurnFreeWritesWhatWaitsFirst) {
  for (size_t room : {size_t(1) << 20, size_t(3)}) {
    SCOPED_TRACE(room);
    SendQueue q(1s);
    FakeWire w;
    w.room = room;
    auto early = [&](const char* bytes) {
      return std::async(std::launch::async,
                        [&q, bytes] { return q.AddAndWaitTimeout(std::make_shared<const utils::Bytes>(bytes), 5s); });
    };
    auto e1 = early("E1");
    ASSERT_TRUE(WaitQueued(q, 1));
    auto e2 = early("E2");
    ASSERT_TRUE(WaitQueued(q, 2));
    std::vector<std::string_view> own{"O1"};
    auto sender = std::async(std::launch::async, [&] { return q.SendDirect(own, 2, 5s, &FakeWire::Try, &w, nullptr); });
    if (room > 6) {
      EXPECT_TRUE(sender.get().ok());
      EXPECT_TRUE(e1.get().ok());
      EXPECT_TRUE(e2.get().ok());
      EXPECT_EQ(w.got, "E1E2O1");
    } else {
      ASSERT_TRUE(WaitQueued(q, 1));  // the sender's own frame, behind the rest
      EXPECT_EQ(w.got, "E1E");
      EXPECT_TRUE(e1.get().ok());
      auto ctx = utils::Context::WithCancel(nullptr);
      ASSERT_TRUE(WritesOne(q, ctx, "2"));
      EXPECT_TRUE(e2.get().ok());
      ASSERT_TRUE(WritesOne(q, ctx, "O1"));
      EXPECT_TRUE(sender.get().ok());
    }
    EXPECT_EQ(q.Bytes(), 0u);
    EXPECT_EQ(q.Waiting(), 0u);
  }
}

// A waiting sender's frame is written from the sender's own buffer. A sender
// whose time is up while a writer reads that buffer returns only once the
// writer has let go of it: with its frame written, or with what the
// connection left copied for the send task. Its caller may reuse the buffer
// at once.
TEST(SendQueueDirect, ASenderThatGivesUpWhileItsBufferIsReadWaitsForTheWriter) {
  for (size_t room : {size_t(2), size_t(1) << 20}) {
    SCOPED_TRACE(room);
    SendQueue q(1s);
    FakeWire w;
    std::promise<void> firstGate, secondGate;
    std::shared_future<void> first = firstGate.get_future().share(), second = secondGate.get_future().share();
    w.onWrite = [&, first, second, room](int call) {
      if (call == 0) first.wait();  // the writer's own frame
      if (call == 1) {              // the queued frame, from its sender's buffer
        second.wait();
        w.room = room;
      }
    };
    std::vector<std::string_view> a{"A1"};
    auto writer = std::async(std::launch::async, [&] { return q.SendDirect(a, 2, 5s, &FakeWire::Try, &w, nullptr); });
    test_common::Eventually([&] { return w.calls != 0; }, 5s, 1ms);
    std::string buffer = "B1B2";
    std::vector<std::string_view> b{buffer};
    auto lender = std::async(std::launch::async, [&] { return q.SendDirect(b, 4, 50ms, &FakeWire::Try, &w, nullptr); });
    ASSERT_TRUE(WaitQueued(q, 1));
    firstGate.set_value();
    ASSERT_TRUE(test_common::Eventually([&] { return w.calls == 2; }, 5s, 1ms));
    // Its time is up, but the write that reads its buffer has not ended.
    EXPECT_EQ(lender.wait_for(300ms), std::future_status::timeout);
    secondGate.set_value();
    if (room > 4) {
      EXPECT_TRUE(lender.get().ok());
      EXPECT_TRUE(writer.get().ok());
      EXPECT_EQ(w.got, "A1B1B2");
    } else {
      EXPECT_EQ(lender.get().Text(), "send timeout error");
      buffer.assign(4, 'X');
      EXPECT_TRUE(writer.get().ok());
      auto ctx = utils::Context::WithCancel(nullptr);
      auto rest = q.TakeWrite(8, 1 << 20, ctx);
      ASSERT_EQ(rest.size(), 1u);
      EXPECT_EQ(*rest[0]->bs, "B2");
      EXPECT_EQ(w.got, "A1B1");
      q.DoneWrite(rest, {});
    }
    EXPECT_EQ(q.Bytes(), 0u);
    EXPECT_EQ(q.Waiting(), 0u);
  }
}

// Many senders against a connection that takes a few bytes or nothing at
// times, with a send task beside them: one writer at a time, every frame whole
// and contiguous on the wire, every sender told of its write.
TEST(SendQueueDirect, ManySendersOneWriterEveryFrameWhole) {
  constexpr int kSenders = 8, kEach = 1500;
  SendQueue q(10s);
  struct Wire {
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<uint32_t> calls{0};
    std::string got;
    static utils::Result<size_t> Try(void* self, const std::vector<std::string_view>& pieces) {
      auto* w = static_cast<Wire*>(self);
      if (w->inside.fetch_add(1) != 0) w->overlapped = true;
      uint32_t c = w->calls.fetch_add(1);
      // Every fifth write is cut short, every seventh takes nothing.
      size_t room = c % 7 == 0 ? 0 : c % 5 == 0 ? 3 : size_t(1) << 30;
      size_t n = 0;
      for (auto p : pieces) {
        size_t take = std::min(p.size(), room - n);
        w->got.append(p.data(), take);
        n += take;
        if (n == room) break;
      }
      w->inside.fetch_sub(1);
      return {n, {}};
    }
  } wire;
  auto ctx = utils::Context::WithCancel(nullptr);
  std::thread task([&] {
    for (;;) {
      auto batch = q.TakeWrite(64, 256 * 1024, ctx);
      if (batch.empty()) return;
      std::vector<std::string_view> pieces;
      for (auto& sp : batch) pieces.emplace_back(*sp->bs);
      // The send task's writes block until done: it writes everything.
      if (wire.inside.fetch_add(1) != 0) wire.overlapped = true;
      for (auto p : pieces) wire.got.append(p);
      wire.inside.fetch_sub(1);
      q.DoneWrite(batch, {});
    }
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // A frame: <sender><seq:5 digits>, then a run of its sender's letter.
        char head[8];
        std::snprintf(head, sizeof head, "<%c%05d", 'a' + t, i);
        std::string body(1 + (i * 37 + t) % 200, static_cast<char>('a' + t));
        std::string tail = ">";
        std::vector<std::string_view> pieces{head, body, "", tail};
        size_t total = 7 + body.size() + 1;
        if (!q.SendDirect(pieces, total, 10s, &Wire::Try, &wire, nullptr).ok()) failed++;
      }
    });
  for (auto& s : senders) s.join();
  ctx->Cancel();
  task.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(wire.overlapped.load());
  EXPECT_EQ(q.Bytes(), 0u);
  // Parse the wire back: frames whole, each sender's in its own order.
  std::vector<int> next(kSenders, 0);
  size_t at = 0;
  int frames = 0;
  while (at < wire.got.size()) {
    ASSERT_EQ(wire.got[at], '<') << "at " << at;
    int t = wire.got[at + 1] - 'a';
    ASSERT_TRUE(t >= 0 && t < kSenders);
    int seq = std::stoi(wire.got.substr(at + 2, 5));
    ASSERT_EQ(seq, next[t]++);
    size_t len = 1 + (seq * 37 + t) % 200;
    ASSERT_EQ(wire.got.substr(at + 7, len), std::string(len, static_cast<char>('a' + t)));
    ASSERT_EQ(wire.got[at + 7 + len], '>');
    at += 8 + len;
    ++frames;
  }
  EXPECT_EQ(frames, kSenders * kEach);
}

TEST(SendQueueDirect, AFailedWriteIsReportedAndTheSenderGetsTheTimeOutError) {
  SendQueue q(1s);
  FakeWire w;
  w.fail = utils::Error("write: broken pipe");
  utils::Error werr;
  std::vector<std::string_view> pieces{"abc"};
  EXPECT_EQ(q.SendDirect(pieces, 3, 1s, &FakeWire::Try, &w, &werr).Text(), "send timeout error");
  EXPECT_EQ(werr.Text(), "write: broken pipe");
  EXPECT_EQ(q.Bytes(), 0u);
  // The turn is free again.
  w.fail = {};
  EXPECT_TRUE(q.SendDirect(pieces, 3, 1s, &FakeWire::Try, &w, &werr).ok());
}

TEST(SendQueueDirect, AStoppedQueueFailsTheRestOfAFrameAndItsSender) {
  SendQueue q(1s);
  FakeWire w;
  w.room = 1;
  std::vector<std::string_view> pieces{"abc"};
  auto sender = std::async(std::launch::async, [&] { return q.SendDirect(pieces, 3, 20s, &FakeWire::Try, &w, nullptr); });
  test_common::Eventually([&] { return q.Waiting() == 1; }, 5s, 1ms);
  ASSERT_EQ(q.Waiting(), 1u);
  q.Stop(utils::Error("ended"));
  ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sender.get().Text(), "ended");
  EXPECT_EQ(q.Bytes(), 0u);
  q.Restart();
  w.room = 1 << 20;
  EXPECT_TRUE(q.SendDirect(pieces, 3, 1s, &FakeWire::Try, &w, nullptr).ok());
}

// A waiting sender whose frame the connection took in part writes the rest
// itself; what its writes leave at its deadline goes to the send task.
TEST(SendQueueDirect, AWaitingSenderWritesTheRestOfItsFrameItself) {
  struct RestWire : FakeWire {
    size_t restRoom = 1 << 20;
    static utils::Result<size_t> Rest(void* self, const std::vector<std::string_view>& pieces,
                                      std::chrono::steady_clock::time_point until) {
      auto* w = static_cast<RestWire*>(self);
      size_t n = 0;
      for (auto p : pieces) {
        size_t take = std::min(p.size(), w->restRoom - n);
        w->got.append(p.data(), take);
        n += take;
        if (n == w->restRoom) break;
      }
      if (n == 0) std::this_thread::sleep_until(until);  // a peer that does not read
      return {n, {}};
    }
  };
  std::vector<std::string_view> pieces{"he", "llo", "", "!"};
  {
    SendQueue q(1s);
    RestWire w;
    w.room = 4;
    EXPECT_TRUE(q.SendDirect(pieces, 6, 1s, &FakeWire::Try, &w, nullptr, true, &RestWire::Rest).ok());
    EXPECT_EQ(w.got, "hello!");
    EXPECT_EQ(q.Bytes(), 0u);
    EXPECT_EQ(q.Waiting(), 0u);
  }
  {
    SendQueue q(1s);
    RestWire w;
    w.room = 4;
    w.restRoom = 0;
    auto sender = std::async(std::launch::async, [&] {
      return q.SendDirect(pieces, 6, 100ms, &FakeWire::Try, &w, nullptr, true, &RestWire::Rest);
    });
    auto ctx = utils::Context::WithCancel(nullptr);
    ASSERT_TRUE(WritesOne(q, ctx, "o!"));
    EXPECT_TRUE(sender.get().ok());
    EXPECT_EQ(q.Bytes(), 0u);
  }
}

// A sender that must not wait (a quick handler in a receive task) leaves
// what the connection does not take at once to the send task, within the
// queue's bounds, and returns at once.
TEST(SendQueueDirect, ASenderThatMustNotWaitLeavesItsFrameToTheSendTask) {
  SendQueue q(10s, 100, 10);
  FakeWire w;
  w.room = 4;
  std::vector<std::string_view> pieces{"he", "llo", "", "!"};
  auto t0 = Clock::now();
  EXPECT_TRUE(q.SendDirect(pieces, 6, 10s, &FakeWire::Try, &w, nullptr, false).ok());
  // The turn is the send task's now: the next frame queues whole.
  EXPECT_TRUE(q.SendDirect(pieces, 6, 10s, &FakeWire::Try, &w, nullptr, false).ok());
  // Past the byte bound: refused at once.
  EXPECT_EQ(q.SendDirect(pieces, 6, 10s, &FakeWire::Try, &w, nullptr, false).Text(), "send cache full error");
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(w.got, "hell");
  EXPECT_EQ(q.Waiting(), 0u);
  EXPECT_EQ(q.Bytes(), 8u);
  auto ctx = utils::Context::WithCancel(nullptr);
  ASSERT_TRUE(WritesOne(q, ctx, "o!"));
  ASSERT_TRUE(WritesOne(q, ctx, "hello!"));
  EXPECT_EQ(q.Bytes(), 0u);
}

}  // namespace
