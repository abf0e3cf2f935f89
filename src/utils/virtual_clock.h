// A steady clock that moves only when told to, for tests that run several
// nodes on one time: every timer service it makes keeps its timers in the
// clock's one queue, and `Advance` runs the due ones in time order (ties in
// the order they were set), each at its own time, in the calling thread, with
// no sleep. The same script gives the same run.
//
// A timer service can be held (`Hold`), as a stopped process is: its due
// timers wait, in their order, and run late once it is released.
//
// Thread safety: every operation is safe from any thread, but one thread at a
// time advances the clock (a second `Advance` meanwhile, or one from inside a
// timer, runs nothing and returns 0). `WaitUntil` on this clock ends when
// another thread advances it to the deadline.
//
// Lifetimes: a timer service made here holds the clock; what its timers
// capture follows the rules of `TimerService`.
#pragma once

#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utils/clock.h"
#include "utils/mutex.h"

namespace utils {

class VirtualClock final : public SteadyClock, public std::enable_shared_from_this<VirtualClock> {
 public:
  // Starts at start (an hour past the steady epoch by default, so that
  // "an hour ago" is still a time).
  static std::shared_ptr<VirtualClock> New(time_point start = time_point(std::chrono::hours(1)));

  time_point Now() const override;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point t,
                 const std::function<bool()>& pred) override;
  std::shared_ptr<TimerService> NewTimers(const std::string& name) override;

  // Moves the clock to t (never backwards), running every timer due by then,
  // those that the timers set included. Returns the number of timers run.
  size_t AdvanceTo(time_point t);
  template <class Rep, class Period>
  size_t Advance(std::chrono::duration<Rep, Period> d) {
    return AdvanceTo(Now() + std::chrono::duration_cast<duration>(d));
  }
  // Runs the timers due now (those set for now by the timers included).
  size_t RunDue() { return AdvanceTo(Now()); }
  // Advances timer by timer until pred() holds (checked before and after
  // each timer) or the clock has moved by limit; returns pred().
  bool RunUntil(const std::function<bool()>& pred, duration limit);

  // Holds or releases the timers of one service made by this clock (of a
  // `TimerScope`: of the service beneath it).
  void Hold(TimerService& timers, bool held);
  // Timers set on every service and not yet run.
  size_t Pending() const;
  // Threads now in `WaitUntil` on this clock (for tests that must know a
  // loop has reached its wait before they move the clock).
  size_t Waiters() const;

 private:
  struct Owner;
  class Timers;
  struct Waker;
  using Key = std::pair<time_point, uint64_t>;
  struct Entry {
    std::shared_ptr<Owner> owner;
    std::function<void()> fn;
  };

  VirtualClock(time_point start) : now_(start) {}

  uint64_t set(const std::shared_ptr<Owner>& owner, time_point t, std::function<void()> fn);
  bool cancel(uint64_t id);
  size_t pendingOf(const Owner* owner) const;
  void stop(Owner* owner);
  // Runs the earliest due timer of a service not held, at most at limit.
  bool runOne(time_point limit);
  void wake();

  mutable Mutex mu_;
  std::condition_variable idle_;  // a timer has ended (for `stop`)
  time_point now_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  std::map<Key, Entry> queue_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, time_point> when_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Waker>> wakers_ GUARDED_BY(mu_);
  const Owner* running_ GUARDED_BY(mu_) = nullptr;
  std::thread::id advancing_ GUARDED_BY(mu_);
  bool advanceBusy_ GUARDED_BY(mu_) = false;
};

}  // namespace utils
