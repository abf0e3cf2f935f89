/*
 * Runs the timers of several services from one queue, in the thread that moves the clock. A
 * service made by `NewTimers` passes its calls to `set`, `cancel`, `pendingOf` and `stop`;
 * `AdvanceTo` and `RunUntil` claim the right to advance, then call `runOne` until nothing more is
 * due. `queue_`, ordered by time and id, and `when_`, which finds a timer's time from its id,
 * change together under `mu_`. Timer functions run with `mu_` released, so they may call back into
 * the clock.
 */
#include "utils/virtual_clock.h"

#include <algorithm>

#include "utils/go.h"
#include "utils/timer_scope.h"

namespace utils {

// One timer service's share of the queue.
struct VirtualClock::Owner {
  std::string name;
  bool held = false;     // under the clock's mutex
  bool stopped = false;  // under the clock's mutex
};

// A waiter of `WaitUntil`: woken (its mutex taken, its cv notified) once the
// clock reaches its deadline, while it is still waiting.
struct VirtualClock::Waker {
  // `WaitUntil` clears active under m before it returns, so mu and cv may be used only while m is
  // held and active is true.
  std::mutex m;  // guards active, and is held while waking
  bool active = true;
  std::mutex* mu = nullptr;
  std::condition_variable* cv = nullptr;
  time_point t;
};

class VirtualClock::Timers final : public TimerService {
 public:
  Timers(std::shared_ptr<VirtualClock> c, std::shared_ptr<Owner> o) : c_(std::move(c)), o_(std::move(o)) {}
  ~Timers() override { Stop(); }
  SteadyClock& Clock() const override { return *c_; }
  std::shared_ptr<SteadyClock> SharedClock() const override { return c_; }
  Id At(time_point t, std::function<void()> fn) override { return c_->set(o_, t, std::move(fn)); }
  bool Cancel(Id id) override { return c_->cancel(id); }
  size_t Pending() const override { return c_->pendingOf(o_.get()); }
  void Stop() override { c_->stop(o_.get()); }
  Owner* owner() const { return o_.get(); }

 private:
  const std::shared_ptr<VirtualClock> c_;
  const std::shared_ptr<Owner> o_;
};

// The constructor is private, out of reach of `make_shared`; the clock must be owned by a
// `shared_ptr` because `NewTimers` calls `shared_from_this`.
std::shared_ptr<VirtualClock> VirtualClock::New(time_point start) {
  return std::shared_ptr<VirtualClock>(new VirtualClock(start));
}

SteadyClock::time_point VirtualClock::Now() const {
  MutexLock lk(mu_);
  return now_;
}

std::shared_ptr<TimerService> VirtualClock::NewTimers(const std::string& name) {
  auto o = std::make_shared<Owner>();
  o->name = name;
  return std::make_shared<Timers>(shared_from_this(), std::move(o));
}

uint64_t VirtualClock::set(const std::shared_ptr<Owner>& owner, time_point t, std::function<void()> fn) {
  MutexLock lk(mu_);
  if (owner->stopped) return 0;
  // Ids start at 1, which leaves 0 to mean refused. For one time t, ids 4 and 5 give the keys {t,
  // 4} and {t, 5}, so the timer set first runs first.
  const uint64_t id = ++seq_;
  queue_.emplace(Key{t, id}, Entry{owner, std::move(fn)});
  when_.emplace(id, t);
  return id;
}

// False also for a timer already under way, since `runOne` takes it out of both maps before
// running it; this does not wait for it to end.
bool VirtualClock::cancel(uint64_t id) {
  Entry gone;  // destroyed outside the lock
  MutexLock lk(mu_);
  auto w = when_.find(id);
  if (w == when_.end()) return false;
  auto it = queue_.find(Key{w->second, id});
  gone = std::move(it->second);
  queue_.erase(it);
  when_.erase(w);
  return true;
}

size_t VirtualClock::pendingOf(const Owner* owner) const {
  MutexLock lk(mu_);
  size_t n = 0;
  for (const auto& [k, e] : queue_) n += e.owner.get() == owner;
  return n;
}

size_t VirtualClock::Pending() const {
  MutexLock lk(mu_);
  return queue_.size();
}

void VirtualClock::stop(Owner* owner) {
  std::vector<Entry> dropped;  // destroyed outside the lock
  {
    MutexLock lk(mu_);
    // Set under the same lock that empties the queue, so a concurrent `set` either has its timer
    // dropped here or is refused.
    owner->stopped = true;
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->second.owner.get() == owner) {
        when_.erase(it->first.second);
        dropped.push_back(std::move(it->second));
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    // The timer under way ends first, unless this is it.
    if (advancing_ != std::this_thread::get_id())
      idle_.wait(lk.Native(), [&] {
        mu_.AssertHeld();
        return running_ != owner;
      });
  }
}

void VirtualClock::Hold(TimerService& timers, bool held) {
  // A scope has no queue entries of its own, so the service beneath it is held, and with it every
  // other scope on that service.
  if (auto* scope = dynamic_cast<TimerScope*>(&timers)) return Hold(scope->Base(), held);
  auto* t = dynamic_cast<Timers*>(&timers);
  if (!t) return;
  MutexLock lk(mu_);
  t->owner()->held = held;
}

bool VirtualClock::runOne(time_point limit) {
  Entry e;
  {
    MutexLock lk(mu_);
    auto it = queue_.begin();
    while (it != queue_.end() && it->first.first <= limit && it->second.owner->held) ++it;
    if (it == queue_.end() || it->first.first > limit) return false;
    // A timer released from a hold may be overdue: if one due at 12 was passed over while another
    // ran at 15, it later runs with the clock still at 15.
    now_ = std::max(now_, it->first.first);
    when_.erase(it->first.second);
    e = std::move(it->second);
    queue_.erase(it);
    running_ = e.owner.get();
  }
  wake();
  RunGuarded(e.fn);
  // Captures are destroyed while `running_` still names the owner, so a `stop` in another thread
  // cannot return before they are gone.
  e.fn = nullptr;
  {
    MutexLock lk(mu_);
    running_ = nullptr;
  }
  idle_.notify_all();
  return true;
}

size_t VirtualClock::AdvanceTo(time_point t) {
  {
    MutexLock lk(mu_);
    if (advanceBusy_) return 0;
    advanceBusy_ = true;
    advancing_ = std::this_thread::get_id();
  }
  size_t n = 0;
  while (runOne(t)) ++n;
  {
    MutexLock lk(mu_);
    // Covers the stretch after the last timer: from 10 to 20 with timers at 12 and 15, the clock
    // reads 12, 15, then 20, and the result is 2.
    now_ = std::max(now_, t);
    advanceBusy_ = false;
    advancing_ = {};
  }
  wake();
  return n;
}

bool VirtualClock::RunUntil(const std::function<bool()>& pred, duration limit) {
  {
    MutexLock lk(mu_);
    if (advanceBusy_) return pred();
    advanceBusy_ = true;
    advancing_ = std::this_thread::get_id();
  }
  const time_point end = Now() + limit;
  bool ok = pred();
  while (!ok && runOne(end)) ok = pred();
  // Only a failed run moves to the end; on success the clock stays at the time of the last timer
  // run.
  if (!ok) {
    MutexLock lk(mu_);
    now_ = std::max(now_, end);
  }
  {
    MutexLock lk(mu_);
    advanceBusy_ = false;
    advancing_ = {};
  }
  wake();
  // Asked again because the move to the end may have let a waiting thread make it true.
  return ok || pred();
}

void VirtualClock::wake() {
  std::vector<std::shared_ptr<Waker>> due;
  {
    MutexLock lk(mu_);
    for (const auto& w : wakers_)
      if (w->t <= now_) due.push_back(w);
  }
  // Done without `mu_`: a waiter takes `mu_` while holding its own mutex, so taking the two in the
  // other order here could deadlock.
  for (const auto& w : due) {
    std::lock_guard<std::mutex> g(w->m);
    if (!w->active) continue;
    // With the waiter's mutex held, the notification cannot fall between its check of the time and
    // its sleep.
    std::lock_guard<std::mutex> l(*w->mu);
    w->cv->notify_all();
  }
}

size_t VirtualClock::Waiters() const {
  MutexLock c(mu_);
  return wakers_.size();
}

bool VirtualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point t,
                             const std::function<bool()>& pred) {
  if (pred()) return true;
  auto w = std::make_shared<Waker>();
  w->mu = lk.mutex();
  w->cv = &cv;
  w->t = t;
  {
    MutexLock c(mu_);
    // Checked and registered under one lock, so an advance is either seen here or finds the waker
    // in `wakers_`.
    if (now_ >= t) return pred();
    wakers_.push_back(w);
  }
  while (!pred() && Now() < t) cv.wait(lk);
  // Withdrawn without holding lk: a wake under way holds w->m and then wants lk.
  lk.unlock();
  {
    std::lock_guard<std::mutex> g(w->m);
    w->active = false;
  }
  {
    MutexLock c(mu_);
    wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), w), wakers_.end());
  }
  lk.lock();
  return pred();
}

}  // namespace utils
