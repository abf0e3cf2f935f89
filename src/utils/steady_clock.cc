// The real steady clock and its timer service (one thread per service), and
// the clock-independent part of `SteadyClock`.
#include <map>
#include <thread>
#include <unordered_map>

#include "utils/clock.h"
#include "utils/context.h"
#include "utils/go.h"
#include "utils/mutex.h"

namespace utils {

// Returns true when `t` was reached and false when `ctx` ended the wait. With a null `ctx` the
// wait always lasts until `t`.
bool SteadyClock::SleepUntil(time_point t, const std::shared_ptr<Context>& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  const uint64_t cb = ctx ? ctx->OnCancel([&] {
    // Taking `mu` here keeps the notify from falling between the waiter's check of `Done()` and
    // its going to sleep, where it would be lost.
    std::lock_guard<std::mutex> lk(mu);
    cv.notify_all();
  })
                          : 0;
  bool ended;
  {
    std::unique_lock<std::mutex> lk(mu);
    ended = WaitUntil(cv, lk, t, [&] { return ctx && ctx->Done(); });
  }
  // The callback refers to `mu` and `cv` on this stack, so it is unregistered before they go. `mu`
  // is already released here because the callback locks it.
  if (ctx) ctx->RemoveOnCancel(cb);
  return !ended;
}

namespace {

// One thread that runs the timers in time order.
class ThreadTimers final : public TimerService, public std::enable_shared_from_this<ThreadTimers> {
 public:
  explicit ThreadTimers(std::shared_ptr<SteadyClock> clock) : clock_(std::move(clock)) {}

  // Separate from the constructor because `shared_from_this` needs an owning `shared_ptr` to exist
  // first.
  void Start() {
    auto self = shared_from_this();
    thread_ = std::thread([self] { self->loop(); });
  }

  SteadyClock& Clock() const override { return *clock_; }
  std::shared_ptr<SteadyClock> SharedClock() const override { return clock_; }

  // Returns 0 and drops `fn` once stopped; real ids start at 1, so 0 never names a timer.
  Id At(time_point t, std::function<void()> fn) override {
    MutexLock lk(mu_);
    if (stop_) return 0;
    const Id id = ++seq_;
    // The id in the key keeps timers of the same time apart and in order of adding: two for `t`
    // become (t, 1) and (t, 2), and run that way.
    queue_.emplace(Key{t, id}, std::move(fn));
    when_.emplace(id, t);
    cv_.notify_one();
    return id;
  }

  // True only while the timer is still queued. False can also mean that its function is running
  // right now, so what it captures may still be in use.
  bool Cancel(Id id) override {
    MutexLock lk(mu_);
    auto w = when_.find(id);
    if (w == when_.end()) return false;
    queue_.erase(Key{w->second, id});
    when_.erase(w);
    return true;
  }

  size_t Pending() const override {
    MutexLock lk(mu_);
    return queue_.size();
  }

  void Stop() override {
    std::map<Key, std::function<void()>> dropped;  // destroyed outside the lock
    {
      MutexLock lk(mu_);
      // A repeated call, such as the handle's destructor after an explicit `Stop`, ends here and
      // does not join again.
      if (stop_) return;
      stop_ = true;
      dropped.swap(queue_);
      when_.clear();
      cv_.notify_all();
    }
    dropped.clear();
    // A service stopped from its own thread leaves it detached; it ends
    // after the function under way.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else if (thread_.joinable())
      thread_.join();
  }

 private:
  using Key = std::pair<time_point, Id>;

  void loop() {
    MutexLock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk.Native());
        continue;
      }
      const time_point next = queue_.begin()->first.first;
      if (std::chrono::steady_clock::now() < next) {
        // The wait may end by time, by a new timer or for no reason, so the loop looks at the
        // queue afresh instead of running `next`.
        cv_.wait_until(lk.Native(), next);
        continue;
      }
      auto node = queue_.extract(queue_.begin());
      when_.erase(node.key().second);
      std::function<void()> fn = std::move(node.mapped());
      // The function runs unlocked so that it can call `At`, `Cancel` or `Stop` itself without
      // deadlock.
      lk.Native().unlock();
      RunGuarded(fn);
      // Destroys the captures while still unlocked, since their destructors may call back into
      // this service, even as its last handle.
      fn = nullptr;
      lk.Native().lock();
    }
  }

  const std::shared_ptr<SteadyClock> clock_;
  mutable Mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> queue_ GUARDED_BY(mu_);
  // The due time of each queued id, from which `Cancel` rebuilds the key; it changes together with
  // `queue_`.
  std::unordered_map<Id, time_point> when_ GUARDED_BY(mu_);
  Id seq_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// What the owner holds: the service stops when the last holder lets go (the
// thread keeps the service itself alive until its loop has ended).
class TimersHandle final : public TimerService {
 public:
  explicit TimersHandle(std::shared_ptr<ThreadTimers> t) : t_(std::move(t)) {}
  ~TimersHandle() override { t_->Stop(); }
  SteadyClock& Clock() const override { return t_->Clock(); }
  std::shared_ptr<SteadyClock> SharedClock() const override { return t_->SharedClock(); }
  Id At(time_point t, std::function<void()> fn) override { return t_->At(t, std::move(fn)); }
  bool Cancel(Id id) override { return t_->Cancel(id); }
  size_t Pending() const override { return t_->Pending(); }
  void Stop() override { t_->Stop(); }

 private:
  const std::shared_ptr<ThreadTimers> t_;
};

class RealSteadyClock final : public SteadyClock, public std::enable_shared_from_this<RealSteadyClock> {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }

  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point t,
                 const std::function<bool()>& pred) override {
    // Returns the predicate's last value, so a condition that holds at the deadline still counts
    // as true.
    return cv.wait_until(lk, t, pred);
  }

  std::shared_ptr<TimerService> NewTimers(const std::string&) override {
    auto t = std::make_shared<ThreadTimers>(shared_from_this());
    t->Start();
    return std::make_shared<TimersHandle>(std::move(t));
  }
};

}  // namespace

std::shared_ptr<SteadyClock> SteadyClock::Real() {
  static const std::shared_ptr<SteadyClock> clock = std::make_shared<RealSteadyClock>();
  return clock;
}

}  // namespace utils
