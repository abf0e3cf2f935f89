#include "marvok/engine/dispatch.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "marvok/engine/log.h"
#include "utils/cpu.h"
#include "utils/go.h"

namespace marvok::engine {

bool HandlerScheduler::Submit(const void* lane, std::function<void()> fn, size_t bytes,
                              const std::function<bool()>& stop) {
  std::vector<Item> one;
  one.push_back(Item{std::move(fn), bytes});
  return SubmitAll(lane, one, stop) == 1;
}

size_t HandlerScheduler::SubmitAll(const void* lane, std::vector<Item>& items, const std::function<bool()>& stop) {
  std::vector<Start> starts;
  std::vector<std::shared_ptr<Resident>> wake;
  size_t queued = 0;
  std::unique_lock<std::mutex> lk(mu_);
  // Under lk: lets what the lane has queued start.
  auto kick = [&] {
    Lane& l = lanes_[lane];
    handToResident(lane, l, wake);
    for (Start s; takeNext(s, true);) starts.push_back(std::move(s));
    if (!l.queued.empty() && l.running > 0) ensureWatch();
  };
  auto launch = [&] {
    lk.unlock();
    for (auto& r : wake) r->cv.notify_one();
    wake.clear();
    for (auto& s : starts) startTask(std::move(s));
    starts.clear();
    lk.lock();
  };
  auto now = std::chrono::steady_clock::now();
  bool stopped = false;
  for (auto& it : items) {
    for (;;) {
      Lane& l = lanes_[lane];
      bool full = l.queued.size() >= limits_.laneFrames ||
                  (!l.queued.empty() && l.bytes + it.bytes > limits_.laneBytes);
      if (!full) break;
      // What this batch queued already must not wait for room behind itself.
      kick();
      if (!starts.empty() || !wake.empty()) {
        launch();
        continue;
      }
      // The peer sends faster than its handlers end: stop reading it.
      room_.wait_for(lk, std::chrono::milliseconds(50));
      lk.unlock();
      stopped = stop && stop();
      lk.lock();
      if (stopped) break;
      now = std::chrono::steady_clock::now();
    }
    if (stopped) break;
    Lane& l = lanes_[lane];
    l.queued.push_back(Job{std::move(it.fn), it.bytes, now});
    l.bytes += it.bytes;
    markReady(lane, l);
    ++queued;
  }
  kick();
  if (stopped) dropIfIdle(lane);
  lk.unlock();
  items.clear();
  for (auto& r : wake) r->cv.notify_one();
  for (auto& s : starts) startTask(std::move(s));
  return queued;
}

namespace {
// A lane whose queue is longer than this many jobs per running task gets
// another task; so does one whose first job has waited kStalled.
constexpr size_t kBurst = 32;
constexpr auto kStalled = std::chrono::milliseconds(2);
constexpr auto kWatchEvery = std::chrono::milliseconds(1);
constexpr auto kWatchLinger = std::chrono::milliseconds(100);
}  // namespace

bool HandlerScheduler::worthATask(const Lane& l, std::chrono::steady_clock::time_point now) const {
  if (l.queued.empty()) return false;
  if (l.running == 0) return true;
  if (l.queued.size() > kBurst * l.running) return true;
  return now - l.queued.front().at >= kStalled;
}

void HandlerScheduler::ensureWatch() {
  if (watching_) return;
  watching_ = true;
  auto self = shared_from_this();
  try {
    utils::Go([self] { self->watch(); });
  } catch (...) {
    watching_ = false;
  }
}

void HandlerScheduler::watch() {
  auto idleSince = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(kWatchEvery);
    std::vector<Start> starts;
    std::vector<std::shared_ptr<Inline>> longInline;
    bool done = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      const auto now = std::chrono::steady_clock::now();
      for (Start s; takeNext(s, true);) starts.push_back(std::move(s));
      for (auto& in : inline_)
        if (now - in->since >= kStalled && in->state.load(std::memory_order_acquire) == Inline::kRunning)
          longInline.push_back(in);
      bool waiting = !inline_.empty();
      for (const void* lane : ready_) {
        const Lane& l = lanes_[lane];
        if (!l.queued.empty() && l.running > 0) waiting = true;
      }
      if (waiting) {
        idleSince = now;
      } else if (now - idleSince >= kWatchLinger) {
        watching_ = false;  // a later wait starts the task again
        done = true;
      }
    }
    for (auto& s : starts) startTask(std::move(s));
    for (auto& in : longInline) handOn(*in);
    if (done) return;
  }
}

void HandlerScheduler::markReady(const void* lane, Lane& l) {
  if (l.ready || l.queued.empty() || l.running >= limits_.perLane) return;
  l.ready = true;
  ready_.push_back(lane);
}

bool HandlerScheduler::fits(const Job& j) const {
  if (j.bytes < limits_.bigJob) return true;
  return runningBytes_ == 0 || runningBytes_ + j.bytes <= limits_.runningBytes;
}

bool HandlerScheduler::takeNext(Start& out, bool fresh) {
  if (running_ >= limits_.running) return false;
  const auto now = fresh ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  auto pick = ready_.begin();
  while (pick != ready_.end() &&
         (!fits(lanes_[*pick].queued.front()) || (fresh && !worthATask(lanes_[*pick], now))))
    ++pick;
  if (pick == ready_.end()) return false;
  const void* lane = *pick;
  ready_.erase(pick);
  Lane& l = lanes_[lane];
  l.ready = false;
  takeFrom(lane, l, out);
  return true;
}

void HandlerScheduler::takeFrom(const void* lane, Lane& l, Start& out) {
  out.lane = lane;
  out.job = std::move(l.queued.front());
  l.queued.pop_front();
  l.bytes -= out.job.bytes;
  ++l.running;
  ++running_;
  if (out.job.bytes >= limits_.bigJob) runningBytes_ += out.job.bytes;
  // Round robin: the lane waits behind the others for its next job.
  markReady(lane, l);
  room_.notify_all();
}

void HandlerScheduler::handToResident(const void* lane, Lane& l, std::vector<std::shared_ptr<Resident>>& wake) {
  if (!l.resident || l.running > 0 || l.queued.empty()) return;
  if (running_ >= limits_.running || !fits(l.queued.front())) return;
  auto r = std::move(l.resident);
  l.resident = nullptr;
  --residents_;
  if (l.ready) {
    ready_.erase(std::find(ready_.begin(), ready_.end(), lane));
    l.ready = false;
  }
  takeFrom(lane, l, r->next);
  r->has = true;
  r->handed.store(true, std::memory_order_release);
  if (r->parked) wake.push_back(std::move(r));
}

namespace {
// How long a resident spins for its job before it sleeps (less when it is
// taken off its core meanwhile, see utils::SpinFor). On one or two cores it
// does not spin: it would take the core from the receive task that is to
// hand it the job.
std::chrono::nanoseconds ResidentSpin() {
  static const auto d = std::thread::hardware_concurrency() > 2 ? std::chrono::nanoseconds(std::chrono::microseconds(20))
                                                                : std::chrono::nanoseconds(0);
  return d;
}
}  // namespace

bool HandlerScheduler::stayWith(const void* lane, Start& next) {
  auto rp = std::make_shared<Resident>();
  Resident& r = *rp;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (released_ || residents_ >= limits_.residents || limits_.lingerFor.count() <= 0) return false;
    Lane& l = lanes_[lane];
    if (l.resident || !l.queued.empty()) {
      dropIfIdle(lane);
      return false;
    }
    l.resident = rp;
    ++residents_;
  }
  const auto spin = ResidentSpin();
  if (spin.count() > 0) utils::SpinFor(spin, [&] { return r.handed.load(std::memory_order_acquire); });
  std::unique_lock<std::mutex> lk(mu_);
  const auto deadline = std::chrono::steady_clock::now() + limits_.lingerFor;
  while (!r.has && !r.released) {
    r.parked = true;
    if (r.cv.wait_until(lk, deadline) == std::cv_status::timeout) break;
  }
  r.parked = false;
  if (r.has) {
    next = std::move(r.next);
    return true;
  }
  Lane& l = lanes_[lane];
  if (l.resident == rp) {
    l.resident = nullptr;
    --residents_;
  }
  dropIfIdle(lane);
  return false;
}

void HandlerScheduler::Release() {
  std::lock_guard<std::mutex> lk(mu_);
  released_ = true;
  for (auto& [lane, l] : lanes_) {
    if (!l.resident) continue;
    // Under mu_: the resident sees this only once the lock is free.
    l.resident->released = true;
    l.resident->cv.notify_one();
    l.resident = nullptr;
    --residents_;
  }
}

size_t HandlerScheduler::Residents() const {
  std::lock_guard<std::mutex> lk(mu_);
  return residents_;
}

void HandlerScheduler::dropIfIdle(const void* lane) {
  auto it = lanes_.find(lane);
  if (it != lanes_.end() && it->second.queued.empty() && it->second.running == 0 && it->second.waiting == 0 &&
      !it->second.resident)
    lanes_.erase(it);
}

thread_local HandlerScheduler::Current* HandlerScheduler::current_ = nullptr;

namespace {
thread_local int quickDepth = 0;
}  // namespace

QuickScope::QuickScope() { ++quickDepth; }
QuickScope::~QuickScope() { --quickDepth; }
bool QuickScope::Active() { return quickDepth > 0; }

LongWait::LongWait() {
  if (QuickScope::Active()) MLOG_E_LIMITED("a handler run in the receive task is about to wait long");
  auto* cur = HandlerScheduler::current_;
  if (!cur || !cur->sched) return;
  // A receive task running the handler itself lets another task read on.
  if (cur->in) HandlerScheduler::handOn(*cur->in);
  if (cur->left) return;
  cur->sched->leave(*cur);
}

void HandlerScheduler::leave(Current& cur) {
  std::vector<Start> starts;
  {
    std::lock_guard<std::mutex> lk(mu_);
    Lane& l = lanes_[cur.lane];
    if (waiting_ >= limits_.waiting || l.waiting >= limits_.waitingPerLane) return;
    cur.left = true;
    ++waiting_;
    ++l.waiting;
    --running_;
    --l.running;
    markReady(cur.lane, l);
    // The freed place goes to the next job that waits; beyond it only
    // lanes worth a task of their own get one.
    Start s;
    if (takeNext(s)) {
      starts.push_back(std::move(s));
      while (takeNext(s, true)) starts.push_back(std::move(s));
    }
  }
  for (auto& s : starts) startTask(std::move(s));
}

void HandlerScheduler::startTask(Start s) {
  auto self = shared_from_this();
  auto held = std::make_shared<Start>(std::move(s));
  try {
    utils::Go([self, held] { self->work(std::move(*held)); });
  } catch (...) {
    // No thread could be had: the job is lost, its slot given back.
    MLOG_E("could not start a handler task");
    {
      std::lock_guard<std::mutex> lk(mu_);
      --running_;
      if (held->job.bytes >= limits_.bigJob) runningBytes_ -= held->job.bytes;
      --lanes_[held->lane].running;
      markReady(held->lane, lanes_[held->lane]);
      dropIfIdle(held->lane);
    }
  }
}

void HandlerScheduler::endJob(const Start& s, const Current& cur) {
  Lane& l = lanes_[s.lane];
  if (cur.left) {
    --l.waiting;
    --waiting_;
  } else {
    --l.running;
    --running_;
  }
  if (s.job.bytes >= limits_.bigJob) runningBytes_ -= s.job.bytes;
  markReady(s.lane, l);
  dropIfIdle(s.lane);
}

bool HandlerScheduler::TakeHere(const void* lane, Item& item, Taken& out,
                                const std::function<bool()>& handReading) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(mu_);
  if (released_ || running_ >= limits_.running) return false;
  auto it = lanes_.find(lane);
  if (it != lanes_.end()) {
    const Lane& l = it->second;
    // A spinning resident takes the job without a wake-up: leave it to it.
    if (l.running > 0 || !l.queued.empty() || (l.resident && !l.resident->parked)) return false;
  }
  Job j{std::move(item.fn), item.bytes, now};
  if (!fits(j)) {
    item.fn = std::move(j.fn);
    return false;
  }
  Lane& l = lanes_[lane];
  ++l.running;
  ++running_;
  if (j.bytes >= limits_.bigJob) runningBytes_ += j.bytes;
  out.s.lane = lane;
  out.s.job = std::move(j);
  out.in = std::make_shared<Inline>();
  out.in->handReading = handReading;
  out.in->since = now;
  inline_.push_back(out.in);
  ensureWatch();
  return true;
}

void HandlerScheduler::handOn(Inline& in) {
  int expect = Inline::kRunning;
  if (!in.state.compare_exchange_strong(expect, Inline::kHanding, std::memory_order_acq_rel)) return;
  bool ok = false;
  try {
    ok = in.handReading && in.handReading();
  } catch (...) {
    utils::PrintPanicStack();
  }
  // No task could take the reading: the receive task keeps it.
  in.state.store(ok ? Inline::kHanded : Inline::kRunning, std::memory_order_release);
}

bool HandlerScheduler::RunTaken(Taken t) {
  Start s = std::move(t.s);
  Inline& in = *t.in;
  Start next;
  std::vector<Start> more;
  const bool have = runOne(s, &in, next, more);
  bool handed = false;
  for (;;) {
    int expect = Inline::kRunning;
    if (in.state.compare_exchange_strong(expect, Inline::kEnded, std::memory_order_acq_rel)) break;
    if (expect == Inline::kHanded) {
      handed = true;
      break;
    }
    std::this_thread::yield();  // another thread is handing the reading on
  }
  in.handReading = nullptr;  // what it holds goes now
  for (auto& m : more) startTask(std::move(m));
  if (!handed) {
    // Back to reading: the job that the freed place lets start gets a task.
    if (have) startTask(std::move(next));
    return false;
  }
  if (have) work(std::move(next));
  return true;
}

bool HandlerScheduler::runOne(Start& s, Inline* in, Start& next, std::vector<Start>& more) {
  Current cur{this, s.lane, false, in};
  current_ = &cur;
  try {
    s.job.fn();
  } catch (...) {
    utils::PrintPanicStack();
  }
  s.job.fn = nullptr;  // what the job held goes before the next one runs
  current_ = nullptr;
  std::lock_guard<std::mutex> lk(mu_);
  endJob(s, cur);
  if (in) inline_.erase(std::find_if(inline_.begin(), inline_.end(), [in](const auto& p) { return p.get() == in; }));
  const bool have = takeNext(next);
  // Jobs that the freed bytes let start too, on lanes worth a task (a lane
  // whose tasks run waits for them rather than wake another).
  for (Start m; have && takeNext(m, true);) more.push_back(std::move(m));
  return have;
}

void HandlerScheduler::work(Start s) {
  for (;;) {
    Start next;
    std::vector<Start> more;
    const bool have = runOne(s, nullptr, next, more);
    for (auto& m : more) startTask(std::move(m));
    // Nothing waits: stay a little for this lane's next job rather than
    // go back to the pool.
    if (!have && !stayWith(s.lane, next)) return;
    s = std::move(next);
  }
}

size_t HandlerScheduler::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

size_t HandlerScheduler::Waiting() const {
  std::lock_guard<std::mutex> lk(mu_);
  return waiting_;
}

size_t HandlerScheduler::RunningOf(const void* lane) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = lanes_.find(lane);
  return it == lanes_.end() ? 0 : it->second.running;
}

size_t HandlerScheduler::QueuedOf(const void* lane) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = lanes_.find(lane);
  return it == lanes_.end() ? 0 : it->second.queued.size();
}

}  // namespace marvok::engine
