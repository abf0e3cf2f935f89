/*
 * Queues send jobs by lane name and runs each lane's jobs one at a time in posting order. Post
 * appends a job to its lane; a pool thread in loop, or a timer that calls runLane when maxThreads_
 * is 0, takes the front job and runs it with mu_ released. The busy flag keeps a second runner off
 * a lane until the first returns, and an emptied lane is erased. Stop clears the lanes, calls each
 * queued job with false and joins the threads.
 */
#include "velqim/imnew/imraft/lanes.h"

#include "utils/go.h"

namespace velqim::imnew::imraft {

RaftSender::RaftSender(size_t maxThreads, size_t maxPerLane, std::chrono::milliseconds maxAge,
                       std::shared_ptr<utils::TimerService> timers)
    : maxThreads_(maxThreads),
      maxPerLane_(std::max<size_t>(1, maxPerLane)),
      maxAge_(maxAge),
      timers_(std::move(timers)) {}

bool RaftSender::Post(const std::string& lane, Job&& job) {
  bool schedule = false;
  {
    utils::MutexLock lk(mu_);
    if (stop_) return false;
    auto& l = lanes_[lane];
    if (l.q.size() >= maxPerLane_) return false;
    l.q.push_back(Item{std::move(job), timers_->Clock().Now()});
    if (maxThreads_ == 0) {
      schedule = !l.busy && !l.scheduled;
      if (schedule) l.scheduled = true;
    } else {
      // A lane's name is in ready_ at most once: it is pushed here when the first send reaches an
      // idle lane, or by loop when a write leaves sends behind. Two sends posted to an idle lane
      // push it once, as the second finds q.size() at 2.
      if (!l.busy && l.q.size() == 1) ready_.push_back(lane);
      if (ready_.size() > idle_ && threads_.size() < maxThreads_) {
        auto self = shared_from_this();
        threads_.emplace_back([self] { self->loop(); });
      } else {
        cv_.notify_one();
      }
    }
  }
  if (schedule) {
    std::weak_ptr<RaftSender> w = weak_from_this();
    timers_->At(timers_->Clock().Now(), [w, lane] {
      if (auto self = w.lock()) self->runLane(lane);
    });
  }
  return true;
}

size_t RaftSender::Busy() const {
  utils::MutexLock lk(mu_);
  size_t n = 0;
  for (const auto& [k, l] : lanes_) n += l.q.size() + (l.busy ? 1 : 0);
  return n;
}

void RaftSender::Stop() {
  std::vector<Item> dropped;
  std::vector<std::thread> threads;
  {
    utils::MutexLock lk(mu_);
    if (stop_) return;
    stop_ = true;
    for (auto& [k, l] : lanes_)
      for (auto& it : l.q) dropped.push_back(std::move(it));
    lanes_.clear();
    ready_.clear();
    threads.swap(threads_);
    cv_.notify_all();
  }
  // The jobs run after mu_ is released, so one that calls Post or Busy can take it again.
  for (auto& it : dropped) utils::RunGuarded([&] { it.job(false); });
  dropped.clear();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
}

void RaftSender::runLane(const std::string& name) {
  Item item;
  {
    utils::MutexLock lk(mu_);
    auto it = lanes_.find(name);
    if (stop_ || it == lanes_.end() || it->second.q.empty()) return;
    item = std::move(it->second.q.front());
    it->second.q.pop_front();
    it->second.scheduled = false;
    it->second.busy = true;
  }
  // The age is taken after the pop: a send that waited exactly maxAge_ is still live, a longer
  // wait gives its job false.
  const bool live = timers_->Clock().Now() - item.posted <= maxAge_;
  utils::RunGuarded([&] { item.job(live); });
  item.job = nullptr;
  bool more = false;
  {
    utils::MutexLock lk(mu_);
    auto back = lanes_.find(name);
    if (back == lanes_.end()) return;  // stopped meanwhile
    back->second.busy = false;
    if (back->second.q.empty()) {
      lanes_.erase(back);
    } else {
      back->second.scheduled = true;
      more = true;
    }
  }
  if (more) {
    std::weak_ptr<RaftSender> w = weak_from_this();
    timers_->At(timers_->Clock().Now(), [w, name] {
      if (auto self = w.lock()) self->runLane(name);
    });
  }
}

void RaftSender::loop() {
  utils::MutexLock lk(mu_);
  while (!stop_) {
    if (ready_.empty()) {
      ++idle_;
      cv_.wait(lk.Native());
      --idle_;
      continue;
    }
    const std::string name = std::move(ready_.front());
    ready_.pop_front();
    auto it = lanes_.find(name);
    if (it == lanes_.end() || it->second.q.empty()) continue;
    Item item = std::move(it->second.q.front());
    it->second.q.pop_front();
    // Set in the same locked section as the pop, so a Post during the write leaves the lane off
    // ready_ and the order holds.
    it->second.busy = true;
    lk.Native().unlock();
    const bool live = timers_->Clock().Now() - item.posted <= maxAge_;
    utils::RunGuarded([&] { item.job(live); });
    item.job = nullptr;
    lk.Native().lock();
    auto back = lanes_.find(name);
    if (back == lanes_.end()) continue;  // stopped meanwhile
    back->second.busy = false;
    if (back->second.q.empty())
      lanes_.erase(back);
    else
      ready_.push_back(name);
  }
}

}  // namespace velqim::imnew::imraft
