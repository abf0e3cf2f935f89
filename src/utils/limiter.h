// "At most N at once": a named counter of held places with a bound, and the
// RAII guard that holds one place.
//
//   utils::Limiter waiting_{"received messages waiting for room", 64};
//   ...
//   auto place = waiting_.TryAcquire();
//   if (!place) { /* refuse, as the caller's rule says */ return; }
//   ... // the place is given back when `place` goes, on every path out
//
// `TryAcquire` never waits; `Acquire(deadline)` waits until a place is free
// or the deadline passes; `AcquireMany` takes n places together or none (a
// job that starts n tasks at once). A limiter made with a per-key bound also
// bounds the places of one key (a peer, a remote host, a message origin): a
// keyed acquire needs room both in all and for its key, and the limiter
// keeps an entry only for keys that hold places (so at most the bound of
// them). The bound is either fixed or read at each acquire from a function
// (for a setting that may change while the node runs); a bound lowered below
// the places held refuses new ones until enough are given back, and never
// takes a held place away.
//
// A place held by a task or callback that must be copyable (std::function),
// or that may outlive the place's owner, is a `SharedGuard`: its copies
// share the one place, which goes back at `Release` on any of them or when
// the last copy goes. One taken with `TryAcquireShared` from a limiter held
// by shared_ptr also keeps the limiter alive, so the owner may go first:
//
//   auto place = utils::Limiter::TryAcquireShared(answers_, peer);
//   if (!place) return;
//   go([place, ...] { ...; place.Release(); });
//
// Every operation is safe from any thread. A Limiter must outlive the guards
// it hands out (a shared guard from TryAcquireShared sees to that itself); a
// guard may be moved, and released early with `Release`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace utils {

class Limiter {
 public:
  // One held place; empty (false) when the acquire was refused.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : l_(o.l_), key_(std::move(o.key_)), keyed_(o.keyed_) { o.l_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Release();
        l_ = o.l_;
        key_ = std::move(o.key_);
        keyed_ = o.keyed_;
        o.l_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }

    explicit operator bool() const { return l_ != nullptr; }
    // Gives the place back now (nothing if empty or already given back).
    void Release();

   private:
    friend class Limiter;
    explicit Guard(Limiter* l) : l_(l) {}
    Guard(Limiter* l, std::string key) : l_(l), key_(std::move(key)), keyed_(true) {}
    Limiter* l_ = nullptr;
    std::string key_;
    bool keyed_ = false;
  };

  // One place that copies share (see above); empty (false) when refused.
  class SharedGuard {
   public:
    SharedGuard() = default;
    // Shares place; every copy keeps keep alive (may be null).
    explicit SharedGuard(Guard place, std::shared_ptr<const void> keep = nullptr);

    explicit operator bool() const;
    // Gives the place back now, for every copy (nothing if already back).
    void Release() const;

   private:
    struct State;
    std::shared_ptr<State> s_;
  };

  Limiter(std::string name, size_t bound);
  // The bound is bound() at each acquire.
  Limiter(std::string name, std::function<size_t()> bound);
  // At most bound places in all and perKey for one key.
  Limiter(std::string name, size_t bound, size_t perKey);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // A place if fewer than the bound are held, else an empty guard.
  Guard TryAcquire();
  // Waits until a place is free or deadline passes (empty guard then).
  Guard Acquire(std::chrono::steady_clock::time_point deadline);
  // The same for one key's place (the per-key bound applies; without one,
  // only the bound in all).
  Guard TryAcquire(const std::string& key);
  Guard Acquire(const std::string& key, std::chrono::steady_clock::time_point deadline);
  // n places together, one guard each, waiting until n are free or deadline
  // passes; none (empty) then.
  std::vector<Guard> AcquireMany(size_t n, std::chrono::steady_clock::time_point deadline);
  // A place of l (of key's, for the second), shared and keeping l alive.
  static SharedGuard TryAcquireShared(const std::shared_ptr<Limiter>& l);
  static SharedGuard TryAcquireShared(const std::shared_ptr<Limiter>& l, const std::string& key);

  // Waits until no place is held or deadline passes; true when none is.
  // (For an owner that waits for its tasks before it goes.)
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

  // Places held now (for tests, metrics and refusal lines).
  size_t InUse() const { return held_.load(std::memory_order_acquire); }
  size_t InUse(const std::string& key) const;
  size_t Bound() const;
  const std::string& Name() const { return name_; }

 private:
  bool take(size_t n = 1);
  bool takeKeyed(const std::string& key) REQUIRES(mu_);
  void give();
  void giveKeyed(const std::string& key);

  const std::string name_;
  const size_t fixed_;
  const std::function<size_t()> bound_;  // empty: fixed_ is the bound
  const size_t perKey_;                  // 0: no per-key bound
  std::atomic<size_t> held_{0};
  std::atomic<size_t> waiters_{0};  // threads inside Acquire and WaitIdle
  mutable Mutex mu_;  // for waits and keys: take and give of unkeyed places need no lock
  std::condition_variable cv_;
  std::unordered_map<std::string, size_t> byKey_ GUARDED_BY(mu_);
};

}  // namespace utils
