// The steady clocks: the real timer service runs timers in time order on its
// thread; the virtual clock runs every service's timers in one order, only
// when advanced, holds a service's timers while it is held, and ends the
// waits of other threads when it reaches their deadlines. Scopes on one
// shared service keep its one order and end on their own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "utils/clock.h"
#include "utils/context.h"
#include "utils/timer_scope.h"
#include "utils/virtual_clock.h"

namespace utils {
namespace {

using namespace std::chrono_literals;

TEST(RealTimers, RunInTimeOrderAndCancel) {
  auto timers = SteadyClock::Real()->NewTimers("test");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> ran;
  auto note = [&](int k) {
    return [&, k] {
      std::lock_guard<std::mutex> lk(mu);
      ran.push_back(k);
      cv.notify_all();
    };
  };
  const auto now = timers->Clock().Now();
  timers->At(now + 30ms, note(3));
  timers->At(now + 10ms, note(1));
  const auto gone = timers->At(now + 20ms, note(9));
  timers->At(now + 20ms, note(2));
  EXPECT_TRUE(timers->Cancel(gone));
  EXPECT_FALSE(timers->Cancel(gone));
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return ran.size() == 3; }));
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  timers->Stop();
  EXPECT_EQ(timers->After(1ms, [] {}), 0u) << "stopped";
}

TEST(VirtualClockTest, RunsEveryServiceInOneOrderOnlyWhenAdvanced) {
  auto clock = VirtualClock::New();
  auto a = clock->NewTimers("a");
  auto b = clock->NewTimers("b");
  std::vector<std::string> ran;
  const auto t0 = clock->Now();
  a->After(20ms, [&] { ran.push_back("a20"); });
  b->After(10ms, [&] { ran.push_back("b10"); });
  b->After(20ms, [&] { ran.push_back("b20"); });
  // A timer that sets another within the advanced span: it runs too, at its time.
  a->After(5ms, [&] {
    ran.push_back("a5");
    EXPECT_EQ(clock->Now(), t0 + 5ms);
    a->After(10ms, [&] {
      ran.push_back("a15");
      EXPECT_EQ(clock->Now(), t0 + 15ms);
    });
  });
  const auto late = a->After(100ms, [&] { ran.push_back("never"); });
  EXPECT_TRUE(ran.empty()) << "nothing runs by itself";
  EXPECT_EQ(clock->Advance(20ms), 5u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a5", "b10", "a15", "a20", "b20"}));
  EXPECT_EQ(clock->Now(), t0 + 20ms);
  EXPECT_TRUE(a->Cancel(late));
  b->Stop();
  EXPECT_EQ(b->After(1ms, [&] { ran.push_back("stopped"); }), 0u);
  EXPECT_EQ(clock->Advance(1h), 0u);
}

TEST(VirtualClockTest, AHeldServiceRunsLateInItsOrder) {
  auto clock = VirtualClock::New();
  auto a = clock->NewTimers("a");
  auto b = clock->NewTimers("b");
  std::vector<std::string> ran;
  a->After(10ms, [&] { ran.push_back("a10"); });
  a->After(20ms, [&] { ran.push_back("a20"); });
  b->After(15ms, [&] { ran.push_back("b15"); });
  clock->Hold(*a, true);
  clock->Advance(30ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"b15"}));
  clock->Hold(*a, false);
  clock->RunDue();
  EXPECT_EQ(ran, (std::vector<std::string>{"b15", "a10", "a20"}));
}

TEST(VirtualClockTest, RunUntilStopsAtThePredicateOrTheLimit) {
  auto clock = VirtualClock::New();
  auto a = clock->NewTimers("a");
  int n = 0;
  std::function<void()> tick = [&] {
    ++n;
    a->After(1s, tick);
  };
  a->After(1s, tick);
  const auto t0 = clock->Now();
  EXPECT_TRUE(clock->RunUntil([&] { return n == 3; }, 1h));
  EXPECT_EQ(clock->Now(), t0 + 3s);
  EXPECT_FALSE(clock->RunUntil([&] { return n == 100; }, 10s));
  EXPECT_EQ(clock->Now(), t0 + 13s);
  EXPECT_EQ(n, 13);
  a->Stop();
}

TEST(VirtualClockTest, WaitsAndSleepsEndWhenAnotherThreadAdvances) {
  auto clock = VirtualClock::New();
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> phase{0};
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_FALSE(clock->WaitFor(cv, lk, 5s, [] { return false; }));
    phase = 1;
    lk.unlock();
    EXPECT_TRUE(clock->SleepUntil(clock->Now() + 5s));
    phase = 2;
    auto ctx = Context::WithCancel(nullptr);
    std::thread canceller([ctx] { ctx->Cancel(); });
    EXPECT_FALSE(clock->SleepUntil(clock->Now() + 1h, ctx)) << "ended by its context";
    canceller.join();
    phase = 3;
  });
  // Each step is advanced until the waiter has moved on (it may not have
  // started waiting when the clock first moves).
  for (int want = 1; want <= 2; ++want)
    while (phase < want) {
      clock->Advance(1s);
      std::this_thread::yield();
    }
  waiter.join();
  EXPECT_EQ(phase, 3);
}

// Two units of one node on its one service: their timers run in the
// service's one order; stopping one scope drops only its own timers, and
// holding a scope holds the node's service.
TEST(TimerScopeTest, ScopesShareOneOrderAndStopOnTheirOwn) {
  auto clock = VirtualClock::New();
  std::shared_ptr<TimerService> node = clock->NewTimers("node");
  auto a = TimerScope::New(node);
  auto b = TimerScope::New(node);
  std::vector<std::string> ran;
  a->After(20ms, [&] { ran.push_back("a20"); });
  b->After(10ms, [&] { ran.push_back("b10"); });
  b->After(20ms, [&] { ran.push_back("b20"); });
  const auto gone = a->After(15ms, [&] { ran.push_back("never"); });
  a->After(30ms, [&] { ran.push_back("a30"); });
  EXPECT_EQ(a->Pending(), 3u);
  EXPECT_TRUE(a->Cancel(gone));
  EXPECT_FALSE(a->Cancel(gone));
  EXPECT_EQ(node->Pending(), 4u);
  clock->Advance(20ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"b10", "a20", "b20"}));

  b->After(25ms, [&] { ran.push_back("b45"); });
  clock->Hold(*b, true);  // the node stops: a's timers wait too
  clock->Advance(30ms);
  EXPECT_EQ(ran.size(), 3u);
  clock->Hold(*b, false);
  clock->RunDue();
  EXPECT_EQ(ran, (std::vector<std::string>{"b10", "a20", "b20", "a30", "b45"}));

  a->After(1s, [&] { ran.push_back("a-stopped"); });
  b->After(2s, [&] { ran.push_back("b2s"); });
  a->Stop();
  EXPECT_EQ(a->Pending(), 0u);
  EXPECT_EQ(node->Pending(), 1u) << "b's timer stays";
  EXPECT_EQ(a->After(1ms, [] {}), 0u) << "stopped";
  clock->Advance(2s);
  EXPECT_EQ(ran.back(), "b2s");
  node->Stop();
  EXPECT_EQ(b->After(1ms, [] {}), 0u) << "the service stopped beneath";
}

// On the real service: Stop waits for the scope's timer under way, and a
// timer may stop its own scope.
TEST(TimerScopeTest, StopWaitsForTheTimerUnderWay) {
  auto node = SteadyClock::Real()->NewTimers("node");
  auto scope = TimerScope::New(node);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false, ended = false;
  scope->After(0ms, [&] {
    std::unique_lock<std::mutex> lk(mu);
    started = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    ended = true;
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return started; }));
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);  // not for correctness: Stop must wait either way
    std::lock_guard<std::mutex> lk(mu);
    release = true;
    cv.notify_all();
  });
  scope->Stop();
  {
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_TRUE(ended);
  }
  releaser.join();

  auto self = TimerScope::New(node);
  std::atomic<bool> done{false};
  self->After(0ms, [&] {
    self->Stop();
    done = true;
  });
  for (int i = 0; i < 20000 && !done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace utils
