/*
 * Submit queues a task and either starts a thread or notifies a waiting one; each thread runs
 * Loop, which takes tasks from the front and runs them with mu_ released. A thread cannot join
 * itself, so one that ends idle leaves its handle in ended_ for a later Submit or Stop.
 */
#include "utils/bounded_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "utils/go.h"

namespace utils {

BoundedPool::BoundedPool(BoundedPoolOptions o) : o_(std::move(o)), maxThreads_(std::max<size_t>(1, o_.threads)) {}

BoundedPool::~BoundedPool() { Stop(); }

bool BoundedPool::Submit(std::function<void()> fn) {
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> l(mu_);
    // With 2 threads and 3 queued, five unfinished tasks fit and a sixth is refused.
    if (stopped_ || busy_ + q_.size() >= maxThreads_ + o_.queued) return false;
    q_.push_back(std::move(fn));
    // A notified thread counts as waiting until it wakes, so the queue length is compared: with
    // one waiting, a second quick task makes 2 > 1 and starts a thread.
    if (q_.size() > waiting_ && live_ < maxThreads_) {
      live_++;
      threads_.emplace_back();
      // Loop first needs mu_, held here, so the handle is assigned before Loop can move it.
      auto it = std::prev(threads_.end());
      try {
        *it = std::thread([this, it] { Loop(it); });
      } catch (...) {
        // No thread: the task is not taken.
        threads_.erase(it);
        live_--;
        q_.pop_back();
        throw;
      }
    } else {
      cv_.notify_one();
    }
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
  return true;
}

void BoundedPool::Stop() {
  std::lock_guard<std::mutex> one(stopMu_);  // a second Stop returns after the first
  std::list<std::thread> all;
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    cv_.notify_all();
    all.swap(threads_);
    ended.swap(ended_);
  }
  // Joined without mu_, which the threads need to drain the queue.
  for (auto& t : all)
    if (t.joinable()) t.join();
  for (auto& t : ended) t.join();
}

size_t BoundedPool::Working() const {
  std::lock_guard<std::mutex> l(mu_);
  return busy_ + q_.size();
}

size_t BoundedPool::Threads() const {
  std::lock_guard<std::mutex> l(mu_);
  return live_;
}

void BoundedPool::Run(std::function<void()>& fn) {
  if (!o_.fault) {
    RunGuarded(fn);
    return;
  }
  try {
    fn();
  } catch (const std::exception& e) {
    o_.fault(e.what());
  } catch (...) {
    o_.fault(nullptr);
  }
}

void BoundedPool::Loop(std::list<std::thread>::iterator self) {
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    if (!q_.empty()) {
      auto fn = std::move(q_.front());
      q_.pop_front();
      busy_++;
      l.unlock();
      Run(fn);
      fn = nullptr;  // what the task held goes before it counts as ended
      l.lock();
      busy_--;
      continue;
    }
    if (stopped_) break;
    waiting_++;
    bool work = cv_.wait_for(l, o_.idle, [&] { return !q_.empty() || stopped_; });
    waiting_--;
    if (!work) break;
  }
  live_--;
  // After Stop the handle sits in Stop's own list, which joins it, so self must not be touched.
  if (!stopped_) {  // an idle end: the next Submit (or Stop) joins it
    ended_.push_back(std::move(*self));
    threads_.erase(self);
  }
}

}  // namespace utils
