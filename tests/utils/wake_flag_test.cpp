#include "utils/wake_flag.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WakeFlag, SetBeforeTheWaitReturnsAtOnceAndAnUnsetOneAtItsDeadline) {
  utils::WakeFlag f;
  EXPECT_FALSE(f.IsSet());
  auto t0 = Clock::now();
  EXPECT_FALSE(f.WaitUntil(t0 + 20ms));
  EXPECT_GE(Clock::now() - t0, 20ms);
  // A deadline already past does not sleep.
  EXPECT_FALSE(f.WaitUntil(Clock::now() - 1s));
  // Set after a waiter gave up: the next wait sees it.
  f.Mark();
  f.Wake();
  EXPECT_TRUE(f.IsSet());
  t0 = Clock::now();
  EXPECT_TRUE(f.WaitUntil(t0 + 10s));
  EXPECT_LT(Clock::now() - t0, 5s);
}

// Each round a fresh flag is set by another thread at some point of the
// waiter's path (before it looks, while it spins into the sleep, asleep);
// a lost wake-up would hold the waiter until its far deadline.
TEST(WakeFlag, NoWakeUpIsLostWhateverTheMomentOfTheSet) {
  constexpr int kRounds = 3000;
  std::vector<std::unique_ptr<utils::WakeFlag>> flags;
  for (int i = 0; i < kRounds; ++i) flags.push_back(std::make_unique<utils::WakeFlag>());
  std::thread setter([&] {
    for (int i = 0; i < kRounds; ++i) {
      for (int k = 0; k < (i % 7) * 200; ++k) std::this_thread::yield();
      flags[i]->Mark();
      flags[i]->Wake();
    }
  });
  auto start = Clock::now();
  int late = 0;
  for (int i = 0; i < kRounds; ++i)
    if (!flags[i]->WaitUntil(Clock::now() + 30s)) ++late;
  setter.join();
  EXPECT_EQ(late, 0);
  EXPECT_LT(Clock::now() - start, 25s);
}

}  // namespace
