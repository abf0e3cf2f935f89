// The one bounded sleep-and-poll wait of the tests: Eventually(pred, timeout,
// period) asks pred every period until it holds or timeout has passed, and
// says which. There is no form without a bound, so a test that waits on an
// event that never comes fails instead of hanging. Header only; pred runs on
// the calling thread only, so it may read anything that thread may read.
#pragma once

#include <chrono>
#include <thread>

namespace test_common {

// True as soon as pred() holds; false if it still does not hold when timeout
// has passed (pred is asked once more at the end, so a predicate that became
// true during the last sleep is seen). pred is asked at least once.
template <class Pred>
bool Eventually(Pred&& pred, std::chrono::steady_clock::duration timeout,
                std::chrono::steady_clock::duration period = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(period);
  }
  return static_cast<bool>(pred());
}

}  // namespace test_common
