// A waiter over a fixed list of growing intervals.
//
// Each `Wait` lasts the next interval of the list and stays on the last one
// once reached. `Release` ends a wait in progress early, or, when none is in
// progress, makes the next `Wait` return at once (a release while one is
// already pending is dropped). A wait whose context ends returns 0, which
// callers read as "give up". A waiter with an empty list has nothing to wait
// for and returns 0 at once.
//
// The intervals are measured on a steady clock (the real one by default).
//
// `Wait` is meant for one waiting task at a time; `Release` and `Reset` are
// safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "utils/clock.h"
#include "utils/context.h"

namespace utils {

class BackoffTimerChan {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit BackoffTimerChan(std::vector<Duration> interval, std::shared_ptr<SteadyClock> clock = nullptr)
      : interval(std::move(interval)), clock_(clock ? std::move(clock) : SteadyClock::Real()) {}

  // Waits the next interval and returns it, also when released early; returns
  // 0 when ctx is cancelled (a null ctx is never cancelled).
  Duration Wait(const Context::Ptr& ctx);
  // Starts again from the first interval.
  void Reset();
  // Ends a pending or the next wait early.
  void Release();

 private:
  const std::vector<Duration> interval;
  const std::shared_ptr<SteadyClock> clock_;
  std::atomic<int32_t> index{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // a release not yet taken by a wait (at most one)
};

std::shared_ptr<BackoffTimerChan> NewBackoffTimerChan(std::vector<BackoffTimerChan::Duration> interval,
                                                      std::shared_ptr<SteadyClock> clock = nullptr);

}  // namespace utils
