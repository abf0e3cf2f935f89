#include "utils/task.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include "utils/go.h"

namespace utils {

namespace {
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

struct Task::Impl {
  Impl(f h, TaskOptions o) : function(std::move(h)), opts(std::move(o)) {
    if (!opts.now) opts.now = UnixNow;
    if (opts.second <= std::chrono::steady_clock::duration::zero()) opts.second = std::chrono::seconds(1);
    if (opts.idle <= std::chrono::steady_clock::duration::zero()) opts.idle = std::chrono::hours(24);
    if (opts.idle < opts.second) opts.idle = opts.second;
  }

  // Guards taskMap and every bucket's jobs. Buckets are kept by second in an
  // ordered map, so the earliest is always the first entry and a bucket is
  // erased by its own key, whatever was added meanwhile.
  mutable std::mutex lock;
  std::map<int64_t, Ticks> taskMap;
  const f function;
  TaskOptions opts;
  Chan<bool> update{1};  // nudges the loop after a change
  Context::Ptr contextRoot = Context::Background();

  // Whether the loop has ended, so that Destroy can wait for it.
  std::mutex run_mu;
  std::condition_variable run_cv;
  bool exited = false;
  std::atomic<std::thread::id> loop_thread{};

  void Nudge() { update.TrySend(true); }

  // Takes the next job of the bucket of `second`, or nothing when it is empty.
  std::optional<Tick> PopJob(int64_t second) {
    std::lock_guard<std::mutex> lk(lock);
    auto it = taskMap.find(second);
    if (it == taskMap.end() || it->second.ticks.empty()) return std::nullopt;
    Tick t = std::move(it->second.ticks.front());
    it->second.ticks.erase(it->second.ticks.begin());
    return t;
  }

  // Runs every job of the bucket of `second`, those added while it runs
  // included, then erases the bucket by its key if it is still empty.
  void RunBucket(int64_t second) {
    while (auto job = PopJob(second)) {
      if (contextRoot->Done()) return;
      RunGuarded([&] {
        if (function) function(job->class_, job->params);
      });
    }
    std::lock_guard<std::mutex> lk(lock);
    auto it = taskMap.find(second);
    if (it != taskMap.end() && it->second.ticks.empty()) taskMap.erase(it);
  }

  void start() {
    loop_thread = std::this_thread::get_id();
    const auto& ctx = contextRoot;
    while (!ctx->Done()) {
      std::optional<int64_t> earliest;
      {
        std::lock_guard<std::mutex> lk(lock);
        if (!taskMap.empty()) earliest = taskMap.begin()->first;
      }
      if (!earliest) {
        update.RecvFor(opts.idle, ctx);
        continue;
      }
      int64_t now = opts.now();
      if (*earliest > now) {
        // Wait (second - now) seconds, but never longer than `idle` in one
        // piece; after a capped wait look again instead of running early.
        uint64_t diff = static_cast<uint64_t>(*earliest) - static_cast<uint64_t>(now);
        auto max_units = static_cast<uint64_t>(opts.idle / opts.second);
        bool capped = diff > max_units;
        auto wait = capped ? opts.idle : opts.second * static_cast<int64_t>(diff);
        auto nudge = update.RecvFor(wait, ctx);
        if (ctx->Done()) break;
        if (nudge || capped) continue;  // a change may have brought an earlier job
      }
      RunBucket(*earliest);
    }
    update.Close();
    {
      std::lock_guard<std::mutex> lk(run_mu);
      exited = true;
    }
    run_cv.notify_all();
  }
};

Task::~Task() { Destroy(); }

std::shared_ptr<Task> NewTask(Task::f handler, TaskOptions opts) {
  auto impl = std::make_shared<Task::Impl>(std::move(handler), std::move(opts));
  std::shared_ptr<Task> t(new Task(impl));
  Go([impl] { impl->start(); });
  return t;
}

void Task::Add(int64_t second, const std::string& class_, const Bytes& params) {
  if (impl_->contextRoot->Done()) return;
  {
    std::lock_guard<std::mutex> lk(impl_->lock);
    Ticks& b = impl_->taskMap[second];
    b.tick = second;
    b.ticks.push_back(Tick{second, class_, params});
  }
  impl_->Nudge();
}

void Task::Remove(int64_t second, const std::string& class_, const Bytes& params) {
  if (impl_->contextRoot->Done()) return;
  {
    std::lock_guard<std::mutex> lk(impl_->lock);
    auto it = impl_->taskMap.find(second);
    if (it == impl_->taskMap.end()) return;
    auto& jobs = it->second.ticks;
    for (auto j = jobs.begin(); j != jobs.end(); ++j) {
      if (j->class_ == class_ && j->params == params) {
        jobs.erase(j);
        break;
      }
    }
    // The bucket stays, even when empty; the loop drops it when it is due.
  }
  impl_->Nudge();
}

void Task::Destroy() {
  impl_->contextRoot->Cancel();
  // Wait for the loop to end (it lets a job in progress finish and starts no
  // other), unless Destroy comes from a job, which runs on the loop itself.
  if (std::this_thread::get_id() == impl_->loop_thread.load()) return;
  std::unique_lock<std::mutex> lk(impl_->run_mu);
  impl_->run_cv.wait(lk, [&] { return impl_->exited; });
}

size_t Task::Len() const {
  std::lock_guard<std::mutex> lk(impl_->lock);
  return impl_->taskMap.size();
}

// Process-wide scheduler ---------------------------------------------------

void TaskClassMap::Store(const std::string& class_, Task::f handler) {
  std::lock_guard<std::mutex> lk(mu_);
  m_[class_] = std::move(handler);
}

std::optional<Task::f> TaskClassMap::Load(const std::string& class_) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = m_.find(class_);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void TaskClassMap::Delete(const std::string& class_) {
  std::lock_guard<std::mutex> lk(mu_);
  m_.erase(class_);
}

TaskClassMap& taskClass() {
  static TaskClassMap* m = new TaskClassMap;
  return *m;
}

void taskFunc(const std::string& class_, const Bytes& params) {
  // The handler is called with no registry lock held.
  if (auto h = taskClass().Load(class_); h && *h) (*h)(class_, params);
}

Task& task() {
  // Never destroyed: its loop may still run while the process exits.
  static std::shared_ptr<Task>* t = new std::shared_ptr<Task>(NewTask(taskFunc));
  return **t;
}

}  // namespace utils
