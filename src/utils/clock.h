// Clocks that can be swapped, so that time-dependent code is tested without
// sleeping.
//
// `Clock`: wall time (the system clock for running nodes, a `ManualClock`
// that tests move by hand), for expiry and stored times.
//
// `SteadyClock` and `TimerService`: steady time for waits, time-outs and
// periodic work. A unit that waits or times out takes a `SteadyClock` (the
// real one, `SteadyClock::Real()`, by default) and runs its timed work on a
// `TimerService` the clock makes. The real clock's timer service is one
// thread; a `VirtualClock` (utils/virtual_clock.h) keeps every timer of
// every service it made in one queue and runs them, in time order, only when
// a test advances it, so that all the nodes of a test share one time. A node
// has one timer service that its units share, each through a `TimerScope`
// (utils/timer_scope.h) that it stops on its own.
//
// Every clock and timer service here is safe from any thread; a
// `ManualClock` may be moved while other threads read it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace utils {

class Clock {
 public:
  virtual ~Clock() = default;

  virtual std::chrono::system_clock::time_point Now() const = 0;

  // Milliseconds since the Unix epoch.
  int64_t NowUnixMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }

  // One shared instance for the process.
  static std::shared_ptr<Clock> Instance() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
  }
};

// Starts at the given time (default: the real time at construction) and moves
// only when told to.
class ManualClock final : public Clock {
 public:
  ManualClock() : ManualClock(std::chrono::system_clock::now()) {}
  explicit ManualClock(std::chrono::system_clock::time_point start)
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count()) {}

  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(ns_.load())));
  }

  void Set(std::chrono::system_clock::time_point t) {
    ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  }

  template <class Rep, class Period>
  void Advance(std::chrono::duration<Rep, Period> d) {
    ns_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

 private:
  std::atomic<int64_t> ns_;
};

class Context;
class TimerService;

// Steady time, waits bounded by it, and the timer services that run on it.
class SteadyClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~SteadyClock() = default;

  virtual time_point Now() const = 0;

  // Waits on cv (lk held, as for cv.wait_until) until pred() holds or the
  // clock reaches t; returns pred(). Whoever makes pred true notifies cv.
  // On a virtual clock the wait ends when another thread advances the clock
  // to t (never from the thread that advances it).
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point t,
                         const std::function<bool()>& pred) = 0;
  template <class Rep, class Period>
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::duration<Rep, Period> d,
               const std::function<bool()>& pred) {
    return WaitUntil(cv, lk, Now() + std::chrono::duration_cast<duration>(d), pred);
  }

  // Sleeps until t or the end of ctx (when given): the pace of a loop.
  // False when ctx ended first.
  bool SleepUntil(time_point t, const std::shared_ptr<Context>& ctx = nullptr);

  // A new timer service on this clock (name: for its thread, if it has one).
  // Each service is stopped on its own; the caller owns it.
  virtual std::shared_ptr<TimerService> NewTimers(const std::string& name) = 0;

  // Milliseconds on this clock (for times kept in atomics).
  int64_t NowMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }

  // The process's real steady clock.
  static std::shared_ptr<SteadyClock> Real();
};

// Runs functions at given times on its clock: quick work only (a function
// that must wait hands its work to a pool). Functions due at the same time
// run in the order they were set; each runs under the fault guard, with no
// lock of the service held. All operations are safe from any thread,
// including from inside a timer function.
//
// Lifetimes: what a function captures must stay valid until it has run or
// has been cancelled, or until `Stop` returns.
class TimerService {
 public:
  using Id = uint64_t;  // 0: no timer
  using time_point = SteadyClock::time_point;
  using duration = SteadyClock::duration;

  virtual ~TimerService() = default;

  virtual SteadyClock& Clock() const = 0;
  // The same clock, for a unit that keeps it beyond the service.
  virtual std::shared_ptr<SteadyClock> SharedClock() const = 0;

  // Runs fn at t (at once when t has passed). 0 once the service stopped.
  virtual Id At(time_point t, std::function<void()> fn) = 0;
  template <class Rep, class Period>
  Id After(std::chrono::duration<Rep, Period> d, std::function<void()> fn) {
    return At(Clock().Now() + std::chrono::duration_cast<duration>(d), std::move(fn));
  }
  // True when the timer was removed before it ran (false: it ran, is
  // running, or was never set). Does not wait for a running one.
  virtual bool Cancel(Id id) = 0;
  // Timers set and not yet run.
  virtual size_t Pending() const = 0;
  // Drops every timer not yet run and waits for the one running (unless
  // called from it); later `At` calls set nothing. Safe to call twice.
  virtual void Stop() = 0;
};

}  // namespace utils
