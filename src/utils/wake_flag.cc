/*
 * Puts the waiter to sleep in the kernel on the flag's own word, moving it from clear to sleeping
 * first so that `Mark` can tell whether `Wake` needs a system call.
 */
#include "utils/wake_flag.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace utils {

namespace {
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word");

uint32_t* Word(std::atomic<uint32_t>& a) { return reinterpret_cast<uint32_t*>(&a); }
}  // namespace

void WakeFlag::Wake() {
  if (sleeper_) syscall(SYS_futex, Word(state_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool WakeFlag::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  // steady_clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  timespec at{};
  // 2500000000 ns becomes 2 s and 500000000 ns.
  at.tv_sec = static_cast<time_t>(ns / 1000000000);
  at.tv_nsec = static_cast<long>(ns % 1000000000);
  for (;;) {
    uint32_t s = state_.load(std::memory_order_acquire);
    if (s == kSet) return true;
    if (s == kClear && !state_.compare_exchange_weak(s, kSleeping, std::memory_order_acq_rel)) continue;
    if (std::chrono::steady_clock::now() >= deadline) return IsSet();
    // If `Mark` got in first, the word is no longer kSleeping and the kernel returns at once; the
    // loop then sees kSet. Interrupted sleeps go round again too.
    long r = syscall(SYS_futex, Word(state_), FUTEX_WAIT_BITSET_PRIVATE, kSleeping, &at, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
    if (r != 0 && errno == ETIMEDOUT) return IsSet();
  }
}

}  // namespace utils
