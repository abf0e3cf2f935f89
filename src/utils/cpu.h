// A hint to the processor inside a short busy wait, and the short busy wait
// itself.
#pragma once

#include <chrono>

namespace utils {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until done() is true (returns true) or for at most `limit` (returns
// false). It also gives up as soon as it finds that its thread was taken
// off its core while spinning: on a busy machine a spin only keeps others
// from the core, and a thread that sleeps instead is woken sooner than one
// that has used up its share.
template <class Done>
bool SpinFor(std::chrono::nanoseconds limit, Done&& done) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTakenOff = std::chrono::microseconds(20);
  auto last = Clock::now();
  const auto until = last + limit;
  for (unsigned n = 1;; ++n) {
    if (done()) return true;
    if (n % 64 == 0) {
      auto now = Clock::now();
      if (now >= until || now - last >= kTakenOff) return false;
      last = now;
    }
    CpuRelax();
  }
}

}  // namespace utils
