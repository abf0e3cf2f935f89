// One user's share of a timer service that several units of a node use (the
// node's one timer service): its timers run on the shared service, in the
// service's one time order, and `Stop` drops only this scope's timers and
// waits for the one of them under way, so that a unit can end its timed
// work without stopping the service the others still use.
//
// A `TimerScope` is itself a `TimerService` (ids are its own). On a
// `VirtualClock`, holding a scope holds the service beneath it (the whole
// node, as a stopped process stops).
//
// Thread safety: every operation is safe from any thread, including from
// inside one of its timers. Lifetimes: the scope holds its service; what its
// timers capture must stay valid until they have run or been cancelled, or
// until `Stop` returns (the destructor stops the scope).
#pragma once

#include <condition_variable>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utils/clock.h"
#include "utils/mutex.h"

namespace utils {

class TimerScope final : public TimerService {
 public:
  static std::shared_ptr<TimerScope> New(std::shared_ptr<TimerService> base);
  ~TimerScope() override;
  TimerScope(const TimerScope&) = delete;
  TimerScope& operator=(const TimerScope&) = delete;

  SteadyClock& Clock() const override { return base_->Clock(); }
  std::shared_ptr<SteadyClock> SharedClock() const override { return base_->SharedClock(); }
  Id At(time_point t, std::function<void()> fn) override;
  bool Cancel(Id id) override;
  size_t Pending() const override;
  void Stop() override;

  // The service the timers run on.
  TimerService& Base() const { return *base_; }

 private:
  struct State;
  explicit TimerScope(std::shared_ptr<TimerService> base);

  const std::shared_ptr<TimerService> base_;
  const std::shared_ptr<State> st_;  // shared with the timers set on base_
};

}  // namespace utils
