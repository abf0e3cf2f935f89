#include "utils/go.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/eventually.h"

namespace {

using namespace std::chrono_literals;

TEST(Go, BlockedTaskDoesNotDelaySecond) {
  // Leave an idle worker behind, so the blocked task takes it and the second
  // one needs a worker of its own.
  std::promise<void> warm;
  utils::Go([&] { warm.set_value(); });
  warm.get_future().wait();

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_started, second_ran;
  utils::Go([&, released] {
    first_started.set_value();
    released.wait();
  });
  ASSERT_EQ(first_started.get_future().wait_for(5s), std::future_status::ready);
  utils::Go([&] { second_ran.set_value(); });
  EXPECT_EQ(second_ran.get_future().wait_for(5s), std::future_status::ready);
  release.set_value();
}

// A stream of short tasks from several threads, handed to workers that have
// just finished (and wait awake for a moment) or are parked: each runs once.
// Then a chain in which every task waits for the next one to start: a task
// given to a worker that just finished still never waits behind a busy one.
TEST(Go, EveryTaskRunsOnceAndNoneWaitsBehindABusyOne) {
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::atomic<int>> runs(kThreads * kEach);
  std::atomic<int> done{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t)
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        utils::Go([&, k = t * kEach + i] {
          runs[k].fetch_add(1);
          done.fetch_add(1);
        });
        if (i % 1000 == 0) std::this_thread::sleep_for(100us);  // let workers go idle now and then
      }
    });
  for (auto& s : submitters) s.join();
  test_common::Eventually([&] { return done.load() >= kThreads * kEach; }, 10s, 10ms);
  ASSERT_EQ(done.load(), kThreads * kEach);
  for (auto& r : runs) ASSERT_EQ(r.load(), 1);

  constexpr int kChain = 64;
  // Shared with the tasks, which may still be returning when the test ends.
  struct Chain {
    std::vector<std::promise<void>> started{kChain + 1};
    std::vector<std::shared_future<void>> running;
  };
  auto chain = std::make_shared<Chain>();
  for (auto& p : chain->started) chain->running.push_back(p.get_future().share());
  struct Link {
    static void Run(std::shared_ptr<Chain> c, int i) {
      c->started[i].set_value();
      if (i == kChain) return;
      utils::Go([c, i] { Run(c, i + 1); });
      // Holds this worker until the next task runs elsewhere.
      EXPECT_EQ(c->running[i + 1].wait_for(10s), std::future_status::ready);
    }
  };
  utils::Go([chain] { Link::Run(chain, 0); });
  EXPECT_EQ(chain->running[kChain].wait_for(20s), std::future_status::ready);
}

// A burst of blocked tasks takes a thread each; once they end, only a few
// of those threads stay idle, the rest retire at once.
TEST(Go, ABurstLeavesFewIdleThreads) {
  const size_t before = utils::GoWorkerCount();
  // Shared with the tasks, which may still be returning when the test ends.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> in{0}, done{0};
  };
  auto st = std::make_shared<State>();
  for (int i = 0; i < 64; ++i)
    utils::Go([st] {
      ++st->in;
      {
        std::unique_lock<std::mutex> lk(st->mu);
        st->cv.wait_for(lk, 10s, [&] { return st->open; });
      }
      ++st->done;
    });
  test_common::Eventually([&] { return st->in.load() >= 64; }, 1s, 1ms);
  EXPECT_GE(utils::GoWorkerCount(), before + 64 - 8);
  {
    std::lock_guard<std::mutex> lk(st->mu);
    st->open = true;
    st->cv.notify_all();
  }
  test_common::Eventually([&] { return st->done.load() >= 64; }, 1s, 1ms);
  ASSERT_EQ(st->done.load(), 64);
  test_common::Eventually([&] { return utils::GoWorkerCount() <= before + 4; }, 1s, 1ms);
  EXPECT_LE(utils::GoWorkerCount(), before + 4);
}

TEST(Go, FaultInTaskIsPrintedAndProcessGoesOn) {
  testing::internal::CaptureStdout();
  utils::RunGuarded([] { throw std::runtime_error("boom"); });
  utils::RunGuarded([] { throw 42; });
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "boom\nunknown fault\n");

  // Through the pool: faulting tasks end, later tasks still run.
  for (int i = 0; i < 4; i++) utils::Go([] { throw std::runtime_error("task fault"); });
  std::promise<void> ran;
  utils::Go([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);

  // Outside a catch block the guard has nothing to print.
  utils::PrintPanicStack();
}

}  // namespace
