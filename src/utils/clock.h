// Wall clocks that can be swapped: the system clock for running nodes and a
// manual clock that tests move by hand, so time-dependent code (expiry,
// periodic jobs) is tested without sleeping.
//
// Both clocks are safe from any thread; a `ManualClock` may be moved while
// other threads read it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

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

}  // namespace utils
