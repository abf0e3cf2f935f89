#include "utils/timer_scope.h"

#include <algorithm>

#include "utils/go.h"

namespace utils {

// What the scope's timers on the base service reach: the functions not yet
// run (the base timer holds only their id), and the one under way.
struct TimerScope::State {
  Mutex mu;
  std::condition_variable idle;  // a timer of the scope has ended
  Id seq GUARDED_BY(mu) = 0;
  std::unordered_map<Id, std::function<void()>> fns GUARDED_BY(mu);
  std::unordered_map<Id, Id> baseIds GUARDED_BY(mu);  // scope id -> base id, once known
  std::vector<std::thread::id> running GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;

  void run(Id id) {
    std::function<void()> fn;
    {
      MutexLock lk(mu);
      auto it = fns.find(id);
      if (stopped || it == fns.end()) return;
      fn = std::move(it->second);
      fns.erase(it);
      baseIds.erase(id);
      running.push_back(std::this_thread::get_id());
    }
    RunGuarded(fn);
    fn = nullptr;  // what it captured goes before Stop may return
    MutexLock lk(mu);
    running.erase(std::find(running.begin(), running.end(), std::this_thread::get_id()));
    idle.notify_all();
  }
};

std::shared_ptr<TimerScope> TimerScope::New(std::shared_ptr<TimerService> base) {
  return std::shared_ptr<TimerScope>(new TimerScope(std::move(base)));
}

TimerScope::TimerScope(std::shared_ptr<TimerService> base) : base_(std::move(base)), st_(std::make_shared<State>()) {}

TimerScope::~TimerScope() { Stop(); }

TimerService::Id TimerScope::At(time_point t, std::function<void()> fn) {
  Id id;
  {
    MutexLock lk(st_->mu);
    if (st_->stopped) return 0;
    id = ++st_->seq;
    st_->fns.emplace(id, std::move(fn));
  }
  // Set outside the scope's lock: the base may run it at once.
  const Id baseId = base_->At(t, [st = st_, id] { st->run(id); });
  std::function<void()> gone;  // destroyed outside the lock
  MutexLock lk(st_->mu);
  auto it = st_->fns.find(id);
  if (baseId == 0) {
    // The service stopped: nothing is set.
    if (it != st_->fns.end()) {
      gone = std::move(it->second);
      st_->fns.erase(it);
    }
    return 0;
  }
  if (it != st_->fns.end()) st_->baseIds.emplace(id, baseId);
  return id;
}

bool TimerScope::Cancel(Id id) {
  std::function<void()> gone;  // destroyed outside the lock
  Id baseId = 0;
  {
    MutexLock lk(st_->mu);
    auto it = st_->fns.find(id);
    if (it == st_->fns.end()) return false;
    gone = std::move(it->second);
    st_->fns.erase(it);
    if (auto b = st_->baseIds.find(id); b != st_->baseIds.end()) {
      baseId = b->second;
      st_->baseIds.erase(b);
    }
  }
  // A base timer not cancelled here (its id not yet known) finds nothing.
  if (baseId) base_->Cancel(baseId);
  return true;
}

size_t TimerScope::Pending() const {
  MutexLock lk(st_->mu);
  return st_->fns.size();
}

void TimerScope::Stop() {
  std::unordered_map<Id, std::function<void()>> gone;  // destroyed outside the lock
  std::unordered_map<Id, Id> baseIds;
  {
    MutexLock lk(st_->mu);
    st_->stopped = true;
    gone.swap(st_->fns);
    baseIds.swap(st_->baseIds);
  }
  for (const auto& [id, b] : baseIds) base_->Cancel(b);
  gone.clear();
  // The timer under way ends first, unless this is it.
  const auto self = std::this_thread::get_id();
  MutexLock lk(st_->mu);
  st_->idle.wait(lk.Native(), [&] {
    st_->mu.AssertHeld();
    return std::all_of(st_->running.begin(), st_->running.end(), [&](std::thread::id t) { return t == self; });
  });
}

}  // namespace utils
