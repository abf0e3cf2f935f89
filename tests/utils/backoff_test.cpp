/*
 * Checks that successive waits step through a list of intervals and return the interval used, or
 * zero when the context is cancelled or the list is empty. A release ends a wait early but still
 * returns its full interval, which tells it apart from a cancel. The 300s intervals are far longer
 * than a test should run, so a prompt return must come from the release or cancel. One test
 * replaces real time with a virtual clock that it advances itself.
 */
#include "utils/backoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/eventually.h"
#include "utils/virtual_clock.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Backoff, GrowsStaysOnLastAndResets) {
  auto b = utils::NewBackoffTimerChan({10ms, 20ms, 40ms});
  auto ctx = utils::Context::Background();
  // Five waits on three intervals: once the list is used up, the last one repeats until Reset.
  for (auto want : {10ms, 20ms, 40ms, 40ms, 40ms}) {
    auto start = Clock::now();
    EXPECT_EQ(b->Wait(ctx), want);
    EXPECT_GE(Clock::now() - start, want);
  }
  b->Reset();
  EXPECT_EQ(b->Wait(ctx), 10ms);
  EXPECT_EQ(b->Wait(nullptr), 20ms);  // no context: never cancelled
}

TEST(Backoff, ReleaseBeforeOrDuringAWaitEndsItWithTheInterval) {
  auto b = utils::NewBackoffTimerChan({300s});
  auto ctx = utils::Context::Background();
  b->Release();
  auto start = Clock::now();
  EXPECT_EQ(b->Wait(ctx), 300s);
  EXPECT_LT(Clock::now() - start, 10s);

  // The pause makes it likely that Wait is already blocking. If the release comes first it is
  // remembered, so the result is the same.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    b->Release();
  });
  start = Clock::now();
  EXPECT_EQ(b->Wait(ctx), 300s);
  EXPECT_LT(Clock::now() - start, 10s);
  t.join();
}

TEST(Backoff, CancelledContextReturnsZero) {
  auto b = utils::NewBackoffTimerChan({300s});
  auto ctx = utils::Context::Background();
  ctx->Cancel();
  EXPECT_EQ(b->Wait(ctx), Clock::duration::zero());

  auto ctx2 = utils::Context::Background();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx2->Cancel();
  });
  EXPECT_EQ(b->Wait(ctx2), Clock::duration::zero());
  t.join();
}

TEST(Backoff, TwoReleasesEndOnlyTheNextWait) {
  auto b = utils::NewBackoffTimerChan({300s});
  b->Release();
  b->Release();
  EXPECT_EQ(b->Wait(utils::Context::Background()), 300s);
  // The second release was dropped: this wait runs until its context ends.
  auto ctx = utils::Context::Background();
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  EXPECT_EQ(b->Wait(ctx), Clock::duration::zero());
  t.join();
}

// On a virtual clock each wait ends exactly when the clock reaches its
// interval, however long that is, and a cancel ends one without the clock.
TEST(Backoff, WaitsRunOnTheGivenClock) {
  // Virtual time moves only through Advance, so waits of 60s and 600s finish quickly and their
  // deadlines can be checked to the millisecond.
  auto clock = utils::VirtualClock::New();
  auto b = utils::NewBackoffTimerChan({60s, 600s}, clock);
  auto ctx = utils::Context::Background();
  std::atomic<int> ended{0};
  std::vector<Clock::duration> got;
  std::thread t([&] {
    for (int i = 0; i < 4; i++) {
      got.push_back(b->Wait(ctx));
      ended++;
    }
  });
  auto waiting = [&] {
    return test_common::Eventually([&] { return clock->Waiters() == 1; }, 20s, 1ms);
  };
  int n = 0;
  for (auto d : {60s, 600s, 600s}) {
    // The wait must be registered before the clock moves; otherwise its interval would count from
    // the later time and the advances below would not reach its deadline.
    ASSERT_TRUE(waiting());
    clock->Advance(d - 1ms);
    EXPECT_EQ(ended.load(), n);  // the wait ends only at its deadline
    clock->Advance(1ms);
    ASSERT_TRUE(test_common::Eventually([&] { return ended.load() == n + 1; }, 20s, 1ms));
    n++;
  }
  ASSERT_TRUE(waiting());
  ctx->Cancel();
  t.join();
  // The vector has no lock: only the thread writes it, and it is read here after the join.
  EXPECT_EQ(got, (std::vector<Clock::duration>{60s, 600s, 600s, Clock::duration::zero()}));
}

TEST(Backoff, EmptyListReturnsZeroAtOnce) {
  auto b = utils::NewBackoffTimerChan({});
  auto start = Clock::now();
  EXPECT_EQ(b->Wait(utils::Context::Background()), Clock::duration::zero());
  EXPECT_LT(Clock::now() - start, 1s);
  // With no intervals, neither a pending release nor a missing context changes the result.
  b->Release();
  b->Reset();
  EXPECT_EQ(b->Wait(nullptr), Clock::duration::zero());
}

}  // namespace
