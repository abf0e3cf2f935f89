/*
 * Admits readers to one pool of bytes by ticket: Take draws a number and sleeps until serving_
 * reaches it and free_ covers its share, then passes the turn on. The hold it fills returns the
 * bytes through give, which wakes the waiters.
 */
#include "marvok/engine/frame_budget.h"

#include <algorithm>
#include <chrono>

namespace marvok::engine {

bool FrameBudget::Take(uint64_t n, const std::function<bool()>& stop, std::shared_ptr<void>& hold,
                       const std::function<void()>& beforeWait) {
  // Must come before mu_ is locked: dropping an earlier hold of this budget runs give, which takes
  // the same mutex.
  hold.reset();
  if (n < small_) return true;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(n, capacity_));
  std::unique_lock<std::mutex> lk(mu_);
  const uint64_t ticket = nextTicket_++;
  bool toldWait = !beforeWait;
  for (;;) {
    if (serving_ == ticket && free_ >= want) break;
    if (!toldWait) {
      toldWait = true;
      lk.unlock();
      beforeWait();
      lk.lock();
      // The lock was released meanwhile, so turn and room are checked again before sleeping.
      continue;
    }
    cv_.wait_for(lk, std::chrono::milliseconds(50));
    if (serving_ == ticket && free_ >= want) break;
    lk.unlock();
    bool stopped = stop && stop();
    lk.lock();
    if (stopped) {
      // A waiter that gives up passes its turn on; one that is not yet at
      // the head is skipped when its turn comes (see below).
      if (serving_ == ticket) {
        ++serving_;
        skipAbandoned();
        cv_.notify_all();
      } else {
        abandoned_.push_back(ticket);
      }
      return false;
    }
  }
  free_ -= want;
  ++serving_;
  skipAbandoned();
  cv_.notify_all();
  auto self = shared_from_this();
  // The deleter runs even though the pointer is null, once the last copy goes.
  hold = std::shared_ptr<void>(nullptr, [self, want](void*) { self->give(want); });
  return true;
}

void FrameBudget::skipAbandoned() {
  for (;;) {
    auto it = std::find(abandoned_.begin(), abandoned_.end(), serving_);
    if (it == abandoned_.end()) return;
    abandoned_.erase(it);
    ++serving_;
  }
}

void FrameBudget::give(size_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  free_ += n;
  cv_.notify_all();
}

size_t FrameBudget::Free() const {
  std::lock_guard<std::mutex> lk(mu_);
  return free_;
}

size_t FrameBudget::Waiters() const {
  std::lock_guard<std::mutex> lk(mu_);
  // With nextTicket_ 9, serving_ 5 and one abandoned ticket, 3 still wait.
  return static_cast<size_t>(nextTicket_ - serving_) - abandoned_.size();
}

}  // namespace marvok::engine
