#include "utils/go.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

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
