/*
 * Wait reads the interval at the index, moves the index on and sleeps until the time is up, a
 * release is pending or the context ends. Release and the cancel callback notify under mu_, so
 * neither can slip between the sleeper's test and its sleep.
 */
#include "utils/backoff.h"

namespace utils {

BackoffTimerChan::Duration BackoffTimerChan::Wait(const Context::Ptr& ctx) {
  if (interval.empty()) return Duration::zero();
  int32_t i = index.load();
  if (i < 0 || static_cast<size_t>(i) >= interval.size()) i = static_cast<int32_t>(interval.size()) - 1;
  Duration d = interval[static_cast<size_t>(i)];
  if (static_cast<size_t>(i) + 1 < interval.size()) {
    // A Reset that came in between wins.
    int32_t expected = i;
    // With intervals of 1, 2 and 5 s, successive waits last 1, 2, 5, 5 s.
    index.compare_exchange_strong(expected, i + 1);
  }
  if (ctx && ctx->Done()) return Duration::zero();
  const uint64_t cb = ctx ? ctx->OnCancel([this] {
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
  })
                          : 0;
  {
    std::unique_lock<std::mutex> lk(mu_);
    clock_->WaitFor(cv_, lk, d, [&] { return released_ || (ctx && ctx->Done()); });
    if (!(ctx && ctx->Done())) released_ = false;  // this wait took the release
  }
  // Called with mu_ free: removal waits for a running callback, and that callback locks mu_.
  if (ctx) ctx->RemoveOnCancel(cb);
  if (ctx && ctx->Done()) return Duration::zero();
  return d;
}

void BackoffTimerChan::Reset() { index.store(0); }

void BackoffTimerChan::Release() {
  std::lock_guard<std::mutex> lk(mu_);
  released_ = true;
  cv_.notify_all();
}

std::shared_ptr<BackoffTimerChan> NewBackoffTimerChan(std::vector<BackoffTimerChan::Duration> interval,
                                                      std::shared_ptr<SteadyClock> clock) {
  return std::make_shared<BackoffTimerChan>(std::move(interval), std::move(clock));
}

}  // namespace utils
