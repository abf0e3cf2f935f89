// The election's senders: one lane per destination, each writing one send
// at a time in the order given, on threads made as needed up to a bound. A
// destination whose next hop does not read holds its lane's thread for the
// write wait; the other lanes go on. A send that waited in its lane longer
// than a request wait is dropped unsent (its job is told so). With no
// threads the sends run on the timer service, one at a time (scenario tests
// on a virtual clock).
//
// Thread safety: every operation is safe from any thread. Lifetimes: the
// threads hold the senders; `Stop` ends them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utils/clock.h"
#include "utils/mutex.h"

namespace velqim::imnew::imraft {

class RaftSender : public std::enable_shared_from_this<RaftSender> {
 public:
  // live false: the send is dropped unsent (too old, or the senders stop).
  using Job = std::function<void(bool live)>;

  // maxThreads 0: the sends run on timers.
  RaftSender(size_t maxThreads, size_t maxPerLane, std::chrono::milliseconds maxAge,
             std::shared_ptr<utils::TimerService> timers);

  // False (job left to the caller) when the lane is full or the senders stopped.
  bool Post(const std::string& lane, Job&& job);
  // Sends queued or being written.
  size_t Busy() const;
  // Drops what is queued (each job told so) and joins the threads; a write
  // under way ends within the engine's write wait.
  void Stop();

 private:
  struct Item {
    Job job;
    utils::SteadyClock::time_point posted;
  };
  struct Lane {
    std::deque<Item> q;
    bool busy = false;       // a send of it is being written
    bool scheduled = false;  // timer mode: a timer will write its front send
  };

  void loop();
  // Timer mode: writes the lane's next send, then sets the one after.
  void runLane(const std::string& name);

  const size_t maxThreads_, maxPerLane_;
  const std::chrono::milliseconds maxAge_;
  const std::shared_ptr<utils::TimerService> timers_;
  mutable utils::Mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Lane> lanes_ GUARDED_BY(mu_);
  std::deque<std::string> ready_ GUARDED_BY(mu_);  // lanes with a send and no write under way
  size_t idle_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace velqim::imnew::imraft
