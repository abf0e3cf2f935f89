// A waiter over a fixed list of growing intervals.
//
// Each `Wait` lasts the next interval of the list and stays on the last one
// once reached. `Release` ends a wait in progress early, or, when none is in
// progress, makes the next `Wait` return at once (a release while one is
// already pending is dropped). A wait whose context ends returns 0, which
// callers read as "give up". A waiter with an empty list has nothing to wait
// for and returns 0 at once.
//
// `Wait` is meant for one waiting task at a time; `Release` and `Reset` are
// safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "utils/chan.h"
#include "utils/context.h"

namespace utils {

class BackoffTimerChan {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit BackoffTimerChan(std::vector<Duration> interval) : interval(std::move(interval)) {}

  // Waits the next interval and returns it, also when released early; returns
  // 0 when ctx is cancelled (a null ctx is never cancelled).
  Duration Wait(const Context::Ptr& ctx);
  // Starts again from the first interval.
  void Reset();
  // Ends a pending or the next wait early.
  void Release();

 private:
  const std::vector<Duration> interval;
  std::atomic<int32_t> index{0};
  Chan<bool> release{1};
};

std::shared_ptr<BackoffTimerChan> NewBackoffTimerChan(std::vector<BackoffTimerChan::Duration> interval);

}  // namespace utils
