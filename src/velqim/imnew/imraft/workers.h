// The election's executors: a timer service for everything timed (quick
// work only) and a fixed set of workers for its jobs (probe, election and
// heartbeat passes, commits that store), urgent jobs first, with a bounded
// queue. With no workers the jobs run on the timer service itself, one at a
// time (scenario tests on a virtual clock).
//
// Thread safety: every operation is safe from any thread. Lifetimes: the
// threads hold the pool; `Stop` ends them (a pool stopped from one of its
// own threads leaves that thread to end after its job).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "utils/clock.h"
#include "utils/mutex.h"

namespace velqim::imnew::imraft {

class RaftWorkers : public std::enable_shared_from_this<RaftWorkers> {
 public:
  RaftWorkers(std::shared_ptr<utils::TimerService> timers, size_t maxQueued, std::function<void()> beforeJob);

  // Starts the workers (none: jobs run on the timer service).
  void Start(size_t workers);
  // Urgent jobs (heartbeats, votes) go before the others (probes). False
  // (fn dropped) when the queue is full or the pool stopped.
  bool Post(std::function<void()> fn, bool urgent);
  // Runs fn on the timer service at t.
  void At(utils::SteadyClock::time_point t, std::function<void()> fn);
  utils::SteadyClock& Clock() const { return timers_->Clock(); }
  // Jobs queued or running.
  size_t Busy() const;
  // Drops what is queued, stops the timer service and joins the workers.
  void Stop();

 private:
  void workLoop();
  // Timer mode: runs the next queued job.
  void runNext();

  const std::shared_ptr<utils::TimerService> timers_;
  const size_t maxQueued_;
  const std::function<void()> beforeJob_;
  mutable utils::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_), urgent_ GUARDED_BY(mu_);
  size_t running_ GUARDED_BY(mu_) = 0;
  bool onTimers_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // set by Start, read by Stop
};

}  // namespace velqim::imnew::imraft
