// A one-shot flag that one thread waits on, with a deadline, and another
// sets. The waiter sleeps on the flag's own word (a futex), not on a shared
// lock, so a wake-up never queues behind the other users of a lock, and
// setting the flag of a waiter that has not gone to sleep costs no system
// call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace utils {

class WakeFlag {
 public:
  bool IsSet() const { return state_.load(std::memory_order_acquire) == kSet; }

  // Sets the flag (what was written before is seen by the waiter once it
  // sees the flag). Wake then wakes a waiter that sleeps; the two are apart
  // so that the setter may leave the wake-up to another thread.
  void Mark() { sleeper_ = state_.exchange(kSet, std::memory_order_acq_rel) == kSleeping; }
  void Wake();

  // Waits until the flag is set (true) or the deadline passes (false).
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

 private:
  enum : uint32_t { kClear = 0, kSleeping = 1, kSet = 2 };
  std::atomic<uint32_t> state_{kClear};
  bool sleeper_ = false;  // written by Mark, read by Wake after it
};

}  // namespace utils
