#include "utils/bounded_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"

namespace {

using namespace std::chrono_literals;

// A gate the tasks wait at until the test opens it (bounded).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 60s, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

utils::BoundedPoolOptions Opts(size_t threads, size_t queued, std::chrono::milliseconds idle = 5000ms) {
  utils::BoundedPoolOptions o;
  o.name = "test pool";
  o.threads = threads;
  o.queued = queued;
  o.idle = idle;
  return o;
}

// With every thread held and the queue full, one more is refused at once;
// the tasks running at once never pass the thread bound, and once the gate
// opens everything accepted runs.
TEST(BoundedPool, NeverRunsMoreThanItsBoundAndRunsEverythingItAccepted) {
  constexpr size_t kThreads = 3, kQueued = 5;
  utils::BoundedPool pool(Opts(kThreads, kQueued));
  Gate gate;
  std::atomic<int> inside{0}, peak{0}, ran{0};
  for (size_t i = 0; i < kThreads + kQueued; ++i)
    ASSERT_TRUE(pool.Submit([&, i] {
      int n = ++inside;
      for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
      }
      if (i < kThreads) gate.Wait();
      --inside;
      ran++;
    }));
  ASSERT_TRUE(test_common::Eventually([&] { return inside.load() == static_cast<int>(kThreads); }, 30s));
  EXPECT_FALSE(pool.Submit([&] { ran += 1000; }));  // full: refused, never run
  EXPECT_EQ(pool.Working(), kThreads + kQueued);
  EXPECT_LE(pool.Threads(), kThreads);
  gate.Open();
  ASSERT_TRUE(test_common::Eventually([&] { return ran.load() == static_cast<int>(kThreads + kQueued); }, 30s));
  EXPECT_LE(peak.load(), static_cast<int>(kThreads));
  EXPECT_LE(pool.Threads(), kThreads);
}

// Many submitters at once against a small pool: accepted tasks all run
// exactly once, refused ones never, and the bound holds throughout.
TEST(BoundedPool, ConcurrentSubmittersGetEitherARunOrARefusal) {
  constexpr size_t kThreads = 2, kQueued = 4;
  std::atomic<int> inside{0}, over{0}, ran{0}, accepted{0};
  {
    utils::BoundedPool pool(Opts(kThreads, kQueued, 1ms));  // threads end and start again
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          bool ok = pool.Submit([&] {
            if (++inside > static_cast<int>(kThreads)) over++;
            std::this_thread::yield();
            --inside;
            ran++;
          });
          if (ok) accepted++;
        }
      });
    for (auto& t : ts) t.join();
  }  // destruction runs what is queued and joins
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(ran.load(), accepted.load());
  EXPECT_GT(accepted.load(), 0);
}

// Stop waits for the running task and runs what is queued, in submission
// order, then refuses; a throwing task is reported and the pool goes on;
// idle threads end.
TEST(BoundedPool, StopDrainsTheQueueFaultsAreReportedIdleThreadsEnd) {
  std::mutex mu;
  std::vector<std::string> faults;
  auto o = Opts(1, 10, 20ms);
  o.fault = [&](const char* what) {
    std::lock_guard<std::mutex> l(mu);
    faults.push_back(what ? what : "(unknown)");
  };
  utils::BoundedPool pool(o);
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.Submit([] { throw 7; }));
  ASSERT_TRUE(test_common::Eventually([&] { return pool.Threads() == 0; }, 30s));
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(faults, (std::vector<std::string>{"boom", "(unknown)"}));
  }

  Gate gate;
  std::atomic<int> ran{0};
  std::vector<int> order;  // one thread: no lock needed, read after Stop
  ASSERT_TRUE(pool.Submit([&] {
    gate.Wait();
    ran++;
  }));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(pool.Submit([&, i] {
      order.push_back(i);
      ran++;
    }));
  std::thread stopper([&] { pool.Stop(); });
  // Stop has begun once new work is refused (a no-op taken before that is harmless).
  EXPECT_TRUE(test_common::Eventually([&] { return !pool.Submit([] {}); }, 30s));
  EXPECT_EQ(ran.load(), 0);
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran.load(), 6);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(pool.Submit([&] { ran++; }));
  EXPECT_EQ(ran.load(), 6);
}

}  // namespace
