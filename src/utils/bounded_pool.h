// A bounded pool for work that waits (network calls, lock waits, replies
// that wait for the network): at most `threads` tasks run at once and at
// most `queued` more wait for a thread; `Submit` refuses work beyond that at
// once, so that a caller can answer "busy" instead of piling up tasks.
//
// Threads start when work comes and none is idle, up to `threads`; a thread
// ends after `idle` without work, so an idle pool holds none. Tasks start in
// the order they were submitted. A task that throws is reported through
// `fault` (by default the fault guard's line) and the pool goes on.
//
// Every operation is safe from any thread, except that a task must not call
// Stop or destroy its own pool. The pool must outlive every call into it;
// destroying it stops it (what is queued runs first), so a task may hold
// nothing that is destroyed before its pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace utils {

struct BoundedPoolOptions {
  std::string name;   // what the pool runs (diagnostics)
  size_t threads = 1;  // tasks running at once (at least 1)
  size_t queued = 0;   // tasks waiting for a thread beyond those
  std::chrono::milliseconds idle{5000};
  // Called on the task's thread with the exception's text (nullptr for one
  // that is not a std::exception). Empty: the fault guard prints it.
  std::function<void(const char* what)> fault;
};

class BoundedPool {
 public:
  explicit BoundedPool(BoundedPoolOptions o);
  ~BoundedPool();  // Stop()
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // Queues fn; false (fn dropped, not run) when `threads` run and `queued`
  // wait already, or after Stop.
  bool Submit(std::function<void()> fn);
  // Refuses new work, lets the threads run what is queued, and joins them.
  // Returns once every task has ended.
  void Stop();

  // Tasks running or queued.
  size_t Working() const;
  // Threads the pool holds now.
  size_t Threads() const;
  const std::string& Name() const { return o_.name; }
  size_t MaxThreads() const { return maxThreads_; }
  size_t MaxQueued() const { return o_.queued; }

 private:
  void Loop(std::list<std::thread>::iterator self);
  void Run(std::function<void()>& fn);

  const BoundedPoolOptions o_;
  const size_t maxThreads_;
  std::mutex stopMu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::list<std::thread> threads_;
  std::vector<std::thread> ended_;  // idle ends, joined by the next Submit or Stop
  size_t live_ = 0, busy_ = 0, waiting_ = 0;
  bool stopped_ = false;
};

}  // namespace utils
