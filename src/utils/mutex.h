// A mutex and its scoped lock that clang's thread-safety analysis understands
// (libstdc++'s std::mutex carries no marks). `MutexLock` can be waited on
// with a std::condition_variable through `Native()`; a predicate run by the
// wait holds the lock, which it says with `mu.AssertHeld()`.
#pragma once

#include <mutex>

#include "utils/thread_annotations.h"

namespace utils {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock (inside wait predicates).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  std::mutex& Native() { return mu_; }

 private:
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.Native()) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For std::condition_variable::wait*; the lock is held again when it returns.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace utils
