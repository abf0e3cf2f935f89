// A reader/writer mutex and its scoped locks that clang's thread-safety
// analysis understands, beside utils::Mutex (mutex.h). A member marked
// GUARDED_BY(mu) may be read under a `ReaderMutexLock` and written only under
// a `WriterMutexLock`; a helper marked REQUIRES_SHARED(mu) needs either, one
// marked REQUIRES(mu) the writer's. A scoped lock may be let go early with
// `Unlock()`; its destructor then does nothing.
#pragma once

#include <shared_mutex>

#include "utils/thread_annotations.h"

namespace utils {

class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(&mu) { mu_->Lock(); }
  ~WriterMutexLock() RELEASE() {
    if (mu_) mu_->Unlock();
  }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_->Unlock();
    mu_ = nullptr;
  }

 private:
  SharedMutex* mu_;
};

class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(&mu) { mu_->LockShared(); }
  ~ReaderMutexLock() RELEASE() {
    if (mu_) mu_->UnlockShared();
  }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_->UnlockShared();
    mu_ = nullptr;
  }

 private:
  SharedMutex* mu_;
};

}  // namespace utils
