// The handler scheduler on its own: large jobs share a byte budget while
// small ones run beside them, and a job larger than the budget still runs.
#include "marvok/engine/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using enginetest::WaitUntil;
using marvok::engine::DispatchLimits;
using marvok::engine::HandlerScheduler;

struct Held {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> in{0}, most{0}, done{0};
  void Run() {
    int now = ++in;
    int m = most.load();
    while (now > m && !most.compare_exchange_weak(m, now)) {
    }
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, 20s, [&] { return open; });
    --in;
    ++done;
  }
  void Open() {
    std::lock_guard<std::mutex> lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(HandlerScheduler, LargeJobsShareTheByteBudgetAndSmallOnesRunBeside) {
  DispatchLimits l;
  l.running = 16;
  l.perLane = 16;
  l.runningBytes = 2 << 20;
  l.bigJob = 64 << 10;
  l.laneBytes = 64 << 20;
  auto sched = HandlerScheduler::New(l);
  Held big;
  std::atomic<int> small{0};
  int lane = 0;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sched->Submit(&lane, [&] { big.Run(); }, 1 << 20, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return big.in.load() == 2; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sched->Submit(&lane, [&] { ++small; }, 100, nullptr));
  // The small jobs queued behind the large ones on the same lane: they wait
  // their turn there, but another lane's run at once.
  int other = 0;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(sched->Submit(&other, [&] { ++small; }, 100, nullptr));
  EXPECT_TRUE(WaitUntil([&] { return small.load() == 5; }));
  EXPECT_EQ(big.in.load(), 2);
  big.Open();
  EXPECT_TRUE(WaitUntil([&] { return big.done.load() == 10 && small.load() == 10; }));
  EXPECT_EQ(big.most.load(), 2);
  // One job over the whole budget runs alone.
  Held huge;
  ASSERT_TRUE(sched->Submit(&lane, [&] { huge.Run(); }, 8 << 20, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return huge.in.load() == 1; }));
  huge.Open();
  EXPECT_TRUE(WaitUntil([&] { return huge.done.load() == 1 && sched->Running() == 0; }));
}

}  // namespace
