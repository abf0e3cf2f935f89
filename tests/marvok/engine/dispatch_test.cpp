// The handler scheduler on its own: large jobs share a byte budget while
// small ones run beside them, and a job larger than the budget still runs;
// a lane's queue is bounded; a batch runs in its order; an idle task stays
// with its lane for the lane's next job, within its bound, until Release; a
// receive task runs a lone job itself and hands its reading on when the job
// turns long.
#include "marvok/engine/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait_for(lk, 20s, [&] { return open; });
      --in;
    }
    // Last: a test that sees the count may end, and this object with it.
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

// A lane's queue holds at most its bytes (one larger job alone): a sender
// past that waits (its receive task stops reading) until there is room, or
// gives up when told to stop. Another lane is not held up.
TEST(HandlerScheduler, ALanesQueuedBytesAreBounded) {
  DispatchLimits l;
  l.running = 1;
  l.perLane = 1;
  l.laneFrames = 100;
  l.laneBytes = 1000;
  auto s = HandlerScheduler::New(l);
  Held held;
  int lane = 0, other = 0;
  ASSERT_TRUE(s->Submit(&lane, [&] { held.Run(); }, 400, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return held.in.load() == 1; }));
  ASSERT_TRUE(s->Submit(&lane, [&] { held.Run(); }, 400, nullptr));
  ASSERT_TRUE(s->Submit(&lane, [&] { held.Run(); }, 400, nullptr));
  EXPECT_EQ(s->QueuedOf(&lane), 2u);
  auto until = std::chrono::steady_clock::now() + 150ms;
  EXPECT_FALSE(s->Submit(&lane, [&] { held.Run(); }, 400, [&] { return std::chrono::steady_clock::now() > until; }));
  EXPECT_EQ(s->QueuedOf(&lane), 2u);
  EXPECT_TRUE(s->Submit(&other, [&] { held.Run(); }, 400, nullptr));
  // Once a job ends there is room again: a waiting sender goes on.
  std::atomic<bool> queued{false};
  std::thread late([&] { queued = s->Submit(&lane, [&] { held.Run(); }, 400, nullptr); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(queued.load());
  held.Open();
  late.join();
  EXPECT_TRUE(queued.load());
  EXPECT_TRUE(WaitUntil([&] { return held.done.load() == 5 && s->Running() == 0; }));
}

// A batch handed over at once runs in its order on a lane of one task, and
// a batch larger than the lane's queue waits for room rather than dropping.
TEST(HandlerScheduler, ABatchRunsInItsOrderAndWaitsForRoom) {
  DispatchLimits l;
  l.running = 4;
  l.perLane = 1;
  l.laneFrames = 10;
  auto s = HandlerScheduler::New(l);
  int lane = 0;
  std::mutex mu;
  std::vector<int> order;
  std::vector<HandlerScheduler::Item> items;
  for (int i = 0; i < 100; ++i)
    items.push_back({[&, i] {
                       std::lock_guard<std::mutex> lk(mu);
                       order.push_back(i);
                     },
                     10});
  EXPECT_EQ(s->SubmitAll(&lane, items, nullptr), 100u);
  EXPECT_TRUE(items.empty());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lk(mu);
    return order.size() == 100;
  }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// A task whose lane has nothing more stays as the lane's resident and runs
// its next job itself; no more than the bound stay; Release ends their
// waits at once, and jobs still run afterwards (on fresh tasks). Without
// Release a resident leaves once its time is up.
TEST(HandlerScheduler, AnIdleTaskStaysWithItsLaneUntilReleased) {
  DispatchLimits l;
  l.residents = 2;
  l.lingerFor = std::chrono::minutes(1);
  auto s = HandlerScheduler::New(l);
  int a = 0, b = 0, c = 0;
  std::mutex mu;
  std::vector<std::thread::id> ran;
  auto job = [&] {
    std::lock_guard<std::mutex> lk(mu);
    ran.push_back(std::this_thread::get_id());
  };
  auto count = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return ran.size();
  };
  ASSERT_TRUE(s->Submit(&a, job, 1, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return s->Residents() == 1; }));
  ASSERT_TRUE(s->Submit(&a, job, 1, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return count() == 2 && s->Residents() == 1; }));
  EXPECT_EQ(ran[0], ran[1]);
  ASSERT_TRUE(s->Submit(&b, job, 1, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return count() == 3 && s->Residents() == 2; }));
  ASSERT_TRUE(s->Submit(&c, job, 1, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return count() == 4 && s->Running() == 0; }));
  EXPECT_EQ(s->Residents(), 2u);
  s->Release();
  EXPECT_EQ(s->Residents(), 0u);
  ASSERT_TRUE(s->Submit(&a, job, 1, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return count() == 5 && s->Running() == 0; }));
  EXPECT_EQ(s->Residents(), 0u);

  l.lingerFor = 20ms;
  auto brief = HandlerScheduler::New(l);
  ASSERT_TRUE(brief->Submit(&a, job, 1, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return count() == 6; }));
  EXPECT_TRUE(WaitUntil([&] { return brief->Residents() == 0; }));
}

HandlerScheduler::Item OneItem(std::function<void()> fn) { return HandlerScheduler::Item{std::move(fn), 1}; }

TEST(HandlerScheduler, AReceiveTaskRunsALoneJobItselfAndHandsItsReadingOnWhenTheJobTurnsLong) {
  DispatchLimits l;
  l.running = 2;
  l.residents = 0;
  auto s = HandlerScheduler::New(l);
  int a = 0, b = 0, c = 0;
  std::atomic<int> handed{0};
  std::atomic<bool> handWorks{true};
  auto hand = [&] {
    ++handed;
    return handWorks.load();
  };
  HandlerScheduler::Taken t;

  // A quick job runs on the caller's thread, which keeps its reading.
  std::thread::id ranOn;
  auto item = OneItem([&] { ranOn = std::this_thread::get_id(); });
  ASSERT_TRUE(s->TakeHere(&a, item, t, hand));
  EXPECT_EQ(s->Running(), 1u);
  EXPECT_FALSE(s->RunTaken(std::move(t)));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(handed.load(), 0);
  EXPECT_EQ(s->Running(), 0u);

  // Refused, the item left as it was: a lane whose job runs; no place free.
  Held held;
  ASSERT_TRUE(s->Submit(&a, [&] { held.Run(); }, 1, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return held.in.load() == 1; }));
  item = OneItem([] {});
  EXPECT_FALSE(s->TakeHere(&a, item, t, hand));
  ASSERT_TRUE(s->Submit(&b, [&] { held.Run(); }, 1, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return held.in.load() == 2; }));
  EXPECT_FALSE(s->TakeHere(&c, item, t, hand));
  EXPECT_TRUE(item.fn);
  held.Open();
  ASSERT_TRUE(WaitUntil([&] { return held.done.load() == 2 && s->Running() == 0; }));

  // A declared long wait hands the reading on before the wait.
  item = OneItem([&] {
    marvok::engine::LongWait lw;
    EXPECT_EQ(handed.load(), 1);
  });
  ASSERT_TRUE(s->TakeHere(&a, item, t, hand));
  EXPECT_TRUE(s->RunTaken(std::move(t)));
  EXPECT_EQ(handed.load(), 1);

  // So does a job that blocks without saying so, within milliseconds.
  item = OneItem([&] { EXPECT_TRUE(WaitUntil([&] { return handed.load() == 2; })); });
  ASSERT_TRUE(s->TakeHere(&a, item, t, hand));
  EXPECT_TRUE(s->RunTaken(std::move(t)));

  // No task could take the reading: the caller keeps it.
  handWorks = false;
  item = OneItem([&] { marvok::engine::LongWait lw; });
  ASSERT_TRUE(s->TakeHere(&a, item, t, hand));
  EXPECT_FALSE(s->RunTaken(std::move(t)));
  EXPECT_EQ(handed.load(), 3);
  EXPECT_TRUE(WaitUntil([&] { return s->Running() == 0 && s->Waiting() == 0; }));
}

}  // namespace
