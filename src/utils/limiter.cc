/*
 * Counts held places in one atomic, held_, and hands each out as a Guard that gives it back once.
 * Unkeyed acquires first try a take without a lock; keyed ones also update byKey_ and so run under
 * mu_. Waiting calls add themselves to waiters_, then sleep on cv_ with their own condition, and
 * give wakes them after freeing a place. SharedGuard puts one Guard in shared state so that its
 * copies release it together.
 */
#include "utils/limiter.h"

#include <utility>

namespace utils {

void Limiter::Guard::Release() {
  Limiter* l = std::exchange(l_, nullptr);
  if (!l) return;
  if (keyed_)
    l->giveKeyed(key_);
  else
    l->give();
}

Limiter::Limiter(std::string name, size_t bound) : name_(std::move(name)), fixed_(bound), perKey_(0) {}

Limiter::Limiter(std::string name, std::function<size_t()> bound)
    : name_(std::move(name)), fixed_(0), bound_(std::move(bound)), perKey_(0) {}

Limiter::Limiter(std::string name, size_t bound, size_t perKey)
    : name_(std::move(name)), fixed_(bound), perKey_(perKey) {}

size_t Limiter::Bound() const { return bound_ ? bound_() : fixed_; }

bool Limiter::take(size_t k) {
  const size_t bound = Bound();
  size_t n = held_.load(std::memory_order_relaxed);
  // Testing k against the bound first keeps bound - k from wrapping below zero. With bound 64 and
  // k 1, n 63 passes and n 64 is refused. A failed exchange reloads n, so the room is checked
  // again before the next try.
  while (k <= bound && n <= bound - k)
    if (held_.compare_exchange_weak(n, n + k, std::memory_order_seq_cst)) return true;
  return false;
}

void Limiter::give() {
  held_.fetch_sub(1, std::memory_order_seq_cst);
  // A waiter counts itself before it looks at held_, and looks under mu_ up
  // to its wait: either it sees this place free, or this sees it and its
  // wake-up, taken under mu_, cannot come before the wait.
  if (waiters_.load(std::memory_order_seq_cst) != 0) {
    MutexLock lk(mu_);
    // All are woken because they wait for different things: one place, n places, a key's room or
    // an idle limiter. A single wake-up could go to one that cannot proceed.
    cv_.notify_all();
  }
}

bool Limiter::takeKeyed(const std::string& key) {
  auto it = byKey_.find(key);
  if (perKey_ != 0 && it != byKey_.end() && it->second >= perKey_) return false;
  // The total is taken before byKey_ changes, so a refusal leaves no entry behind.
  if (!take()) return false;
  if (it == byKey_.end())
    byKey_.emplace(key, 1);
  else
    ++it->second;
  return true;
}

void Limiter::giveKeyed(const std::string& key) {
  {
    MutexLock lk(mu_);
    auto it = byKey_.find(key);
    if (it != byKey_.end() && --it->second == 0) byKey_.erase(it);
  }
  // give may lock mu_, which is not recursive, so the block above must end first.
  give();
}

size_t Limiter::InUse(const std::string& key) const {
  MutexLock lk(mu_);
  auto it = byKey_.find(key);
  return it == byKey_.end() ? 0 : it->second;
}

Limiter::Guard Limiter::TryAcquire(const std::string& key) {
  MutexLock lk(mu_);
  return takeKeyed(key) ? Guard(this, key) : Guard();
}

Limiter::Guard Limiter::Acquire(const std::string& key, std::chrono::steady_clock::time_point deadline) {
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool got;
  {
    MutexLock lk(mu_);
    // The condition runs before the first sleep, so a deadline already past still gets one try.
    got = cv_.wait_until(lk.Native(), deadline, [&] {
      mu_.AssertHeld();
      return takeKeyed(key);
    });
  }
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return got ? Guard(this, key) : Guard();
}

Limiter::Guard Limiter::TryAcquire() { return take() ? Guard(this) : Guard(); }

Limiter::Guard Limiter::Acquire(std::chrono::steady_clock::time_point deadline) {
  if (take()) return Guard(this);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool got;
  {
    MutexLock lk(mu_);
    got = cv_.wait_until(lk.Native(), deadline, [this] { return take(); });
  }
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return got ? Guard(this) : Guard();
}

std::vector<Limiter::Guard> Limiter::AcquireMany(size_t n, std::chrono::steady_clock::time_point deadline) {
  std::vector<Guard> places;
  if (n == 0) return places;
  // All n go in one step, so two jobs wanting 3 of 4 places cannot each hold 2 and block the
  // other. An n above a fixed bound is refused until the deadline.
  bool got = take(n);
  if (!got) {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    {
      MutexLock lk(mu_);
      got = cv_.wait_until(lk.Native(), deadline, [&] { return take(n); });
    }
    waiters_.fetch_sub(1, std::memory_order_seq_cst);
  }
  if (!got) return places;
  places.reserve(n);
  for (size_t i = 0; i < n; ++i) places.push_back(Guard(this));
  return places;
}

bool Limiter::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  if (InUse() == 0) return true;
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool idle;
  {
    MutexLock lk(mu_);
    idle = cv_.wait_until(lk.Native(), deadline, [this] { return InUse() == 0; });
  }
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return idle;
}

// Shared places ---------------------------------------------------------------

// The kept object is declared first, so that it goes after the place.
struct Limiter::SharedGuard::State {
  std::shared_ptr<const void> keep;
  Mutex mu;
  Guard place GUARDED_BY(mu);
};

Limiter::SharedGuard::SharedGuard(Guard place, std::shared_ptr<const void> keep) {
  // A refused place leaves s_ null, so the guard is false and does not hold on to keep.
  if (!place) return;
  s_ = std::make_shared<State>();
  s_->keep = std::move(keep);
  MutexLock lk(s_->mu);
  s_->place = std::move(place);
}

Limiter::SharedGuard::operator bool() const {
  if (!s_) return false;
  MutexLock lk(s_->mu);
  return static_cast<bool>(s_->place);
}

void Limiter::SharedGuard::Release() const {
  if (!s_) return;
  MutexLock lk(s_->mu);
  // Only the place goes back here; keep stays until the last copy goes. If two copies release at
  // once, the later one finds an empty Guard.
  s_->place.Release();
}

Limiter::SharedGuard Limiter::TryAcquireShared(const std::shared_ptr<Limiter>& l) {
  return SharedGuard(l->TryAcquire(), l);
}

Limiter::SharedGuard Limiter::TryAcquireShared(const std::shared_ptr<Limiter>& l, const std::string& key) {
  return SharedGuard(l->TryAcquire(key), l);
}

}  // namespace utils
