#include "velqim/imnew/imraft/workers.h"

#include <algorithm>

#include "utils/go.h"

namespace velqim::imnew::imraft {

RaftWorkers::RaftWorkers(std::shared_ptr<utils::TimerService> timers, size_t maxQueued,
                         std::function<void()> beforeJob)
    : timers_(std::move(timers)), maxQueued_(std::max<size_t>(1, maxQueued)), beforeJob_(std::move(beforeJob)) {}

void RaftWorkers::Start(size_t workers) {
  if (workers == 0) {
    utils::MutexLock lk(mu_);
    onTimers_ = true;
    return;
  }
  auto self = shared_from_this();
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([self] { self->workLoop(); });
}

bool RaftWorkers::Post(std::function<void()> fn, bool urgent) {
  bool onTimers;
  {
    utils::MutexLock lk(mu_);
    if (stop_ || jobs_.size() + urgent_.size() >= maxQueued_) return false;
    (urgent ? urgent_ : jobs_).push_back(std::move(fn));
    onTimers = onTimers_;
    if (!onTimers) cv_.notify_one();
  }
  if (onTimers) {
    std::weak_ptr<RaftWorkers> w = weak_from_this();
    timers_->At(timers_->Clock().Now(), [w] {
      if (auto self = w.lock()) self->runNext();
    });
  }
  return true;
}

void RaftWorkers::At(utils::SteadyClock::time_point t, std::function<void()> fn) {
  {
    utils::MutexLock lk(mu_);
    if (stop_) return;
  }
  timers_->At(t, std::move(fn));
}

size_t RaftWorkers::Busy() const {
  utils::MutexLock lk(mu_);
  return jobs_.size() + urgent_.size() + running_;
}

void RaftWorkers::Stop() {
  std::deque<std::function<void()>> jobs, urgent;  // destroyed outside the lock
  {
    utils::MutexLock lk(mu_);
    if (stop_) return;
    stop_ = true;
    jobs.swap(jobs_);
    urgent.swap(urgent_);
    cv_.notify_all();
  }
  jobs.clear();
  urgent.clear();
  timers_->Stop();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
}

void RaftWorkers::runNext() {
  std::function<void()> fn;
  {
    utils::MutexLock lk(mu_);
    if (stop_ || (jobs_.empty() && urgent_.empty())) return;
    auto& q = urgent_.empty() ? jobs_ : urgent_;
    fn = std::move(q.front());
    q.pop_front();
    ++running_;
  }
  if (beforeJob_) utils::RunGuarded(beforeJob_);
  utils::RunGuarded(fn);
  fn = nullptr;
  utils::MutexLock lk(mu_);
  --running_;
}

void RaftWorkers::workLoop() {
  utils::MutexLock lk(mu_);
  while (!stop_) {
    if (jobs_.empty() && urgent_.empty()) {
      cv_.wait(lk.Native());
      continue;
    }
    auto& q = urgent_.empty() ? jobs_ : urgent_;
    auto fn = std::move(q.front());
    q.pop_front();
    ++running_;
    lk.Native().unlock();
    if (beforeJob_) utils::RunGuarded(beforeJob_);
    utils::RunGuarded(fn);
    fn = nullptr;
    lk.Native().lock();
    --running_;
  }
}

}  // namespace velqim::imnew::imraft
