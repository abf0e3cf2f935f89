#include "marvok/engine/send_queue.h"

#include <algorithm>

#include "marvok/engine/dispatch.h"

#include "utils/cpu.h"

namespace marvok::engine {

namespace {
// How long a waiter stays awake before it sleeps. A small write that wakes
// the peer's reader takes 10 to 20 microseconds on a virtual machine (the
// wake-up crosses cores), so a waiter queued behind one or two of them
// would mostly miss a shorter wait and pay a sleep and a wake-up besides.
constexpr auto kSpinWait = std::chrono::microseconds(50);
// A sender whose frame is not written within this waits on its peer.
constexpr auto kQuickWrite = std::chrono::milliseconds(5);
// A sender waits awake only when little is to be written before its frame:
// behind more than this its wait is longer than a sleep and a wake-up, and
// spinning would take the cores that the writer and the reader need.
constexpr size_t kSpinAheadBytes = 32 * 1024;
// A writer writes what was queued behind its own frame in up to this many
// writes before the send task takes over: its own send waits that long.
constexpr int kTurnWrites = 4;

// The pieces less their first n bytes.
std::vector<std::string_view> SkipBytes(const std::vector<std::string_view>& pieces, size_t n) {
  std::vector<std::string_view> out;
  out.reserve(pieces.size());
  for (auto p : pieces) {
    if (n >= p.size()) {
      n -= p.size();
      continue;
    }
    out.push_back(p.substr(n));
    n = 0;
  }
  return out;
}

// A copy of the pieces less their first n bytes.
std::shared_ptr<const utils::Bytes> CopyRest(const std::vector<std::string_view>& pieces, size_t n) {
  auto out = std::make_shared<utils::Bytes>();
  for (auto p : SkipBytes(pieces, n)) out->append(p.data(), p.size());
  return out;
}

// The queue's lock is held for a few instructions at a time; a sleep and a
// wake-up on it cost far more, so a taker spins briefly first.
std::unique_lock<std::mutex> LockAwake(std::mutex& m) {
  for (int i = 0; i < 100; ++i) {
    if (m.try_lock()) return std::unique_lock<std::mutex>(m, std::adopt_lock);
    utils::CpuRelax();
  }
  return std::unique_lock<std::mutex>(m);
}
}  // namespace

SendQueue::SendQueue(std::chrono::nanoseconds defaultTimeout, size_t capacity, size_t maxBytes)
    : default_timeout_(defaultTimeout), capacity_(capacity), max_bytes_(maxBytes) {}

void SendQueue::unqueueLocked(SendPacket& sp) {
  if (!sp.queued) return;
  queued_bytes_ -= sp.size;
  sp.queued = false;
  queue_.erase(sp.pos);
}

uint64_t SendQueue::nextID() { return cursorID_.fetch_add(1, std::memory_order_relaxed) + 1; }

std::chrono::nanoseconds SendQueue::effective(std::chrono::nanoseconds timeout) const {
  if (timeout == std::chrono::nanoseconds::zero()) timeout = default_timeout_;
  // Keeps the deadline arithmetic in range for absurd time-outs.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365);
  return std::min(timeout, kLongest);
}

utils::Error SendQueue::admitLocked(size_t size) {
  if (stopped_) return *stopped_;
  size_t held = queued_bytes_ + inflight_bytes_;
  // One frame over the byte bound goes alone; legal frames reach 1 GiB.
  bool overBytes = held > 0 && (size > max_bytes_ || held > max_bytes_ - size);
  if (queue_.size() >= capacity_ || overBytes) return utils::Error(ERROR_send_cache_full);
  return {};
}

utils::Error SendQueue::waitFor(const std::shared_ptr<SendPacket>& sp, std::chrono::nanoseconds timeout,
                                bool spin) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A short write under way usually ends within tens of microseconds:
  // waiting awake for that long spares both sides a sleep and a wake-up.
  auto spinUntil = std::min(deadline, std::chrono::steady_clock::now() + kSpinWait);
  for (unsigned n = 1; spin && !sp->done.IsSet(); ++n) {
    if (n % 64 == 0 && std::chrono::steady_clock::now() >= spinUntil) break;
    utils::CpuRelax();
  }
  // The writer has already taken a finished frame off the books, so a sender
  // whose frame went out needs no lock at all; one that gives up takes it.
  bool done = sp->done.IsSet();
  if (!done) {
    // A write that does not end at once waits on a peer that reads slowly:
    // the handler task that sends leaves its place to the quick ones.
    done = sp->done.WaitUntil(std::min(deadline, std::chrono::steady_clock::now() + kQuickWrite));
    // A short time-out (a probe's) may be over already: no long wait then.
    if (!done && std::chrono::steady_clock::now() < deadline) {
      LongWait slowPeer;
      done = sp->done.WaitUntil(deadline);
    }
  }
  if (!done) {
    auto lk = LockAwake(mu_);
    // A writer reading this sender's own bytes lets go of them within one
    // write that does not wait.
    released_.wait(lk, [&] { return !sp->held || sp->done.IsSet(); });
    if (!sp->done.IsSet()) {
      packetMap_.erase(sp->ID);
      sp->waiting = false;
      // A frame that was not taken yet leaves with its sender.
      unqueueLocked(*sp);
      return utils::Error(ERROR_send_timeout);
    }
  }
  for (auto& n : sp->next)
    if (auto next = std::move(n)) next->done.Wake();
  return sp->result;
}

// Admits a frame into the queue for the send task and waits for its result.
utils::Error SendQueue::queueAndWait(uint64_t id, const std::shared_ptr<SendPacket>& sp, size_t size,
                                     std::chrono::nanoseconds timeout, bool wait) {
  bool wake, spin, start = false;
  {
    auto lk = LockAwake(mu_);
    if (auto err = admitLocked(size)) return err;
    spin = queued_bytes_ + inflight_bytes_ < kSpinAheadBytes;
    if (wait) packetMap_[id] = sp;
    sp->waiting = wait;
    sp->size = size;
    sp->pos = queue_.insert(queue_.end(), sp);
    sp->queued = true;
    queued_bytes_ += size;
    // Whoever holds the write turn takes the frame, or wakes the send task
    // for it when the turn ends.
    wake = !writing_;
    start = wake && claimTaskLocked();
  }
  if (wake) wakeOrStart(start);
  if (!wait) return {};
  return waitFor(sp, timeout, spin);
}

utils::Error SendQueue::AddAndWaitTimeout(std::shared_ptr<const utils::Bytes> bs,
                                          std::chrono::nanoseconds timeout) {
  uint64_t id = nextID();
  timeout = effective(timeout);
  if (!bs) bs = std::make_shared<const utils::Bytes>();
  auto sp = std::make_shared<SendPacket>();
  sp->ID = id;
  sp->bs = std::move(bs);
  size_t size = sp->bs->size();
  return queueAndWait(id, sp, size, timeout);
}

utils::Error SendQueue::SendDirect(const std::vector<std::string_view>& pieces, size_t frameBytes,
                                   std::chrono::nanoseconds timeout, TryWrite tryWrite, void* writeCtx,
                                   utils::Error* writeErr, bool wait, WriteRest writeRest) {
  uint64_t id = nextID();
  timeout = effective(timeout);
  bool direct = false;
  uint64_t gen = 0;
  Batch ahead;
  {
    auto lk = LockAwake(mu_);
    if (auto err = admitLocked(frameBytes)) return err;
    if (!writing_) {
      // Nobody writes: the caller takes the turn and writes what waits in
      // the queue, then its own frame, rather than wait for the send task.
      writing_ = true;
      ahead = takeLocked(SendBatchFrames, SendBatchBytes);
      inflight_bytes_ += frameBytes;
      direct = true;
      gen = gen_;
    }
  }
  if (!ahead.empty()) {
    utils::Error aheadErr;
    if (!writeQueued(std::move(ahead), gen, tryWrite, writeCtx, &aheadErr, true)) {
      // The connection did not take them all (the send task has the turn
      // now and the caller's frame queues behind them), or it failed.
      {
        auto lk = LockAwake(mu_);
        inflight_bytes_ -= frameBytes;
      }
      if (aheadErr) {
        if (writeErr) *writeErr = aheadErr;
        return utils::Error(ERROR_send_timeout);
      }
      direct = false;
    }
  }
  size_t written = 0;
  if (direct) {
    auto r = tryWrite(writeCtx, pieces);
    if (!r.err && r.value < frameBytes && wait && writeRest) {
      // The sender would wait for its frame anyway: it writes the rest in
      // its own turn, a short while holding its place, then leaving it.
      const auto now = std::chrono::steady_clock::now();
      const auto deadline = now + timeout;
      auto step = [&](std::chrono::steady_clock::time_point until) {
        auto more = writeRest(writeCtx, SkipBytes(pieces, r.value), until);
        r.value += more.value;
        r.err = more.err;
      };
      step(std::min(deadline, now + kQuickWrite));
      if (!r.err && r.value < frameBytes && deadline > now + kQuickWrite) {
        LongWait slowPeer;
        step(deadline);
      }
    }
    bool more = false, start = false;
    if (r.err || r.value >= frameBytes) {
      Batch queued;
      {
        auto lk = LockAwake(mu_);
        inflight_bytes_ -= frameBytes;
        if (!r.err && !queue_.empty() && !stopped_ && gen == gen_) {
          // Frames queued meanwhile go out in this turn.
          queued = takeLocked(SendBatchFrames, SendBatchBytes);
        } else {
          writing_ = false;
          more = !queue_.empty();
          start = more && claimTaskLocked();
        }
      }
      if (!queued.empty()) writeQueued(std::move(queued), gen, tryWrite, writeCtx, writeErr, false);
      // Frames queued meanwhile are the send task's.
      if (more) wakeOrStart(start);
      if (r.err) {
        if (writeErr) *writeErr = r.err;
        return utils::Error(ERROR_send_timeout);
      }
      return {};
    }
    written = r.value;
  }
  auto sp = std::make_shared<SendPacket>();
  sp->ID = id;
  size_t size = frameBytes - written;
  if (direct || !wait) {
    // What is left goes to the send task, or is not waited for: a copy.
    sp->bs = CopyRest(pieces, written);
  } else {
    // The sender waits for its frame: the queue borrows its buffers.
    sp->lent = pieces;
  }
  if (direct) {
    bool start;
    {
      auto lk = LockAwake(mu_);
      inflight_bytes_ -= frameBytes;
      if (stopped_ || gen != gen_) {
        // The connection ended under the write; its stream is of no use now.
        writing_ = false;
        auto err = stopped_ ? *stopped_ : utils::Error(ERROR_send_timeout);
        // Frames queued for a new connection meanwhile are its send task's.
        bool more = !queue_.empty();
        start = more && claimTaskLocked();
        lk.unlock();
        if (more) wakeOrStart(start);
        return err;
      }
      // The send task writes the rest before anything else; the write turn
      // passes to it.
      inflight_bytes_ += size;
      if (wait) packetMap_[id] = sp;
      sp->waiting = wait;
      sp->size = size;
      handoff_.push_back(sp);
      start = claimTaskLocked();
    }
    wakeOrStart(start);
    if (!wait) return {};
    // The connection took no more at once: the rest waits for it to drain.
    return waitFor(sp, timeout, false);
  }
  return queueAndWait(id, sp, size, timeout, wait);
}

// Writes frames taken from the queue in the caller's turn, without waiting,
// then what was queued meanwhile, up to kTurnWrites writes in all. What the
// connection leaves is handed to the send task with the turn. With keepTurn
// (frames queued ahead of the caller's own) the turn stays with the caller
// once the batch is written, and the result says so.
bool SendQueue::writeQueued(Batch batch, uint64_t gen, TryWrite tryWrite, void* writeCtx, utils::Error* writeErr,
                            bool keepTurn) {
  bool kept = false;
  for (int writes = 1; !batch.empty(); ++writes) {
    std::vector<std::string_view> pieces;
    pieces.reserve(batch.size());
    for (auto& sp : batch) appendViews(*sp, pieces);
    auto r = tryWrite(writeCtx, pieces);
    Batch written, rest;
    size_t partial = 0;  // bytes written of rest's first frame
    if (!r.err) {
      size_t left = r.value;
      for (auto& sp : batch) {
        if (rest.empty() && left >= sp->size) {
          left -= sp->size;
          written.push_back(sp);
          continue;
        }
        if (rest.empty()) partial = left;
        rest.push_back(sp);
      }
      // What the stream still owes of the rest is copied: it may wait for
      // the send task. Until settled below the batch is this writer's alone.
      for (size_t i = 0; i < rest.size(); ++i) {
        auto& sp = *rest[i];
        size_t skip = i == 0 ? partial : 0;
        if (!sp.bs) {
          sp.bs = CopyRest(sp.lent, skip);
          sp.lent.clear();
        } else if (skip > 0) {
          sp.bs = std::make_shared<const utils::Bytes>(sp.bs->substr(skip));
        }
      }
    }
    std::vector<std::shared_ptr<SendPacket>> wake;
    Batch next;
    bool more = false, start = false;
    {
      auto lk = LockAwake(mu_);
      if (r.err) {
        finishLocked(batch, utils::Error(ERROR_send_timeout), wake);
        writing_ = false;
        more = !queue_.empty();
        if (writeErr) *writeErr = r.err;
      } else {
        if (!rest.empty()) {
          inflight_bytes_ -= partial;
          rest.front()->size -= partial;
          for (auto& sp : rest) sp->held = false;
          released_.notify_all();
        }
        finishLocked(written, {}, wake);
        if (rest.empty() && keepTurn) {
          kept = true;
        } else if (rest.empty() && writes < kTurnWrites && !queue_.empty() && !stopped_ && gen == gen_) {
          // The connection takes frames as fast as they come: the turn goes
          // on here rather than by a wake-up of the send task.
          next = takeLocked(SendBatchFrames, SendBatchBytes);
        } else if (rest.empty()) {
          writing_ = false;
          more = !queue_.empty();
        } else if (stopped_ || gen != gen_) {
          // The connection ended under the write.
          finishLocked(rest, stopped_ ? *stopped_ : utils::Error(ERROR_send_timeout), wake);
          writing_ = false;
          more = !queue_.empty();
        } else {
          handoff_ = std::move(rest);
          more = true;
        }
      }
      start = more && claimTaskLocked();
      releaseLocked(wake);
    }
    if (more) wakeOrStart(start);
    wakeFirst(wake);
    batch = std::move(next);
  }
  return kept;
}

SendQueue::Batch SendQueue::takeLocked(size_t maxFrames, size_t maxBytes) {
  Batch batch;
  size_t bytes = 0;
  while (!queue_.empty() && batch.size() < std::max<size_t>(maxFrames, 1)) {
    auto& front = queue_.front();
    size_t n = front->size;
    if (!batch.empty() && bytes + n > maxBytes) break;
    bytes += n;
    auto sp = front;
    unqueueLocked(*sp);
    inflight_bytes_ += n;
    sp->held = !sp->bs;
    batch.push_back(std::move(sp));
  }
  return batch;
}

SendQueue::Batch SendQueue::Take(size_t maxFrames, size_t maxBytes, const utils::Context::Ptr& ctx,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  Batch batch;
  uint64_t watch = 0;
  if (ctx) {
    watch = ctx->OnCancel([this] {
      auto lk = LockAwake(mu_);
      wakeTask();
    });
  }
  {
    auto lk = LockAwake(mu_);
    auto ready = [&] { return stopped_ || !queue_.empty() || (ctx && ctx->Done()); };
    if (deadline)
      not_empty_.wait_until(lk, *deadline, ready);
    else
      not_empty_.wait(lk, ready);
    if (!stopped_ && !(ctx && ctx->Done())) batch = takeLocked(maxFrames, maxBytes);
  }
  if (ctx) ctx->RemoveOnCancel(watch);
  ownHeld(batch);
  return batch;
}

SendQueue::Batch SendQueue::TakeWrite(size_t maxFrames, size_t maxBytes, const utils::Context::Ptr& ctx,
                                      std::optional<std::chrono::nanoseconds> idle) {
  Batch batch;
  auto ready = [&] {
    return stopped_ || (ctx && ctx->Done()) || !handoff_.empty() || (!writing_ && !queue_.empty());
  };
  auto take = [&] {
    if (stopped_ || (ctx && ctx->Done())) return;
    if (!handoff_.empty()) {
      batch.swap(handoff_);  // the turn is already held for it
    } else {
      writing_ = true;
      batch = takeLocked(maxFrames, maxBytes);
    }
  };
  uint64_t seen;
  bool now;
  {
    auto lk = LockAwake(mu_);
    now = ready();
    if (now) take();
    seen = events_.load(std::memory_order_acquire);
  }
  if (now) {
    // The send task's write may wait on the peer: it writes copies.
    ownHeld(batch);
    return batch;
  }
  // Under a stream of sends the next frame comes within microseconds: the
  // task waits for it awake before it sleeps.
  auto spinUntil = std::chrono::steady_clock::now() + kSpinWait;
  for (unsigned n = 1; events_.load(std::memory_order_acquire) == seen; ++n) {
    if (n % 64 == 0 && std::chrono::steady_clock::now() >= spinUntil) break;
    utils::CpuRelax();
  }
  uint64_t watch = 0;
  if (ctx) {
    watch = ctx->OnCancel([this] {
      { auto lk = LockAwake(mu_); }
      wakeTask();
    });
  }
  {
    auto lk = LockAwake(mu_);
    if (!idle) {
      not_empty_.wait(lk, ready);
    } else if (!not_empty_.wait_for(lk, *idle, ready)) {
      // Nothing came: the task ends, and the next frame starts another.
      taskRunning_ = false;
    }
    if (ready()) take();
  }
  if (ctx) ctx->RemoveOnCancel(watch);
  ownHeld(batch);
  return batch;
}

void SendQueue::ownHeld(const Batch& batch) {
  bool any = false;
  for (auto& sp : batch) {
    if (sp->bs) continue;
    sp->bs = CopyRest(sp->lent, 0);
    sp->lent.clear();
    any = true;
  }
  if (!any) return;
  {
    auto lk = LockAwake(mu_);
    for (auto& sp : batch) sp->held = false;
  }
  released_.notify_all();
}

void SendQueue::appendViews(const SendPacket& sp, std::vector<std::string_view>& out) {
  if (sp.bs) {
    out.emplace_back(*sp.bs);
    return;
  }
  for (auto v : sp.lent)
    if (!v.empty()) out.push_back(v);
}

void SendQueue::SetStarter(std::function<void()> start) {
  auto lk = LockAwake(mu_);
  starter_ = std::move(start);
}

bool SendQueue::claimTaskLocked() {
  if (!starter_ || taskRunning_) return false;
  taskRunning_ = true;
  return true;
}

void SendQueue::wakeOrStart(bool start) {
  if (!start) {
    wakeTask();
    return;
  }
  std::function<void()> f;
  {
    auto lk = LockAwake(mu_);
    f = starter_;
  }
  if (f) f();
}

void SendQueue::Kick() {
  bool start;
  {
    auto lk = LockAwake(mu_);
    bool work = !handoff_.empty() || (!writing_ && !queue_.empty());
    start = work && claimTaskLocked();
  }
  if (start) wakeOrStart(true);
}

void SendQueue::wakeTask() {
  events_.fetch_add(1, std::memory_order_acq_rel);
  not_empty_.notify_all();
}

void SendQueue::releaseLocked(std::vector<std::shared_ptr<SendPacket>>& wake) {
  for (size_t i = 0; i < wake.size(); ++i)
    for (size_t k = 0; k < 2 && 2 * i + 1 + k < wake.size(); ++k) wake[i]->next[k] = wake[2 * i + 1 + k];
  // Set last, and each sender's after those it is to wake: a sender that
  // sees its flag finds its part of the chain, ready to be woken.
  for (size_t i = wake.size(); i-- > 0;) wake[i]->done.Mark();
}

void SendQueue::wakeFirst(const std::vector<std::shared_ptr<SendPacket>>& wake) {
  if (!wake.empty()) wake.front()->done.Wake();
}

void SendQueue::finishLocked(const Batch& batch, const utils::Error& err,
                             std::vector<std::shared_ptr<SendPacket>>& wake) {
  bool released = false;
  for (auto& sp : batch) {
    inflight_bytes_ -= sp->size;
    released = released || sp->held;
    sp->held = false;
    if (sp->waiting) {
      sp->result = err;
      sp->waiting = false;
      packetMap_.erase(sp->ID);
      wake.push_back(sp);
    }
  }
  // A sender that gave up while its frame was held sees it done now.
  if (released) released_.notify_all();
}

void SendQueue::Done(const Batch& batch, const utils::Error& err) {
  std::vector<std::shared_ptr<SendPacket>> wake;
  {
    auto lk = LockAwake(mu_);
    finishLocked(batch, err, wake);
    releaseLocked(wake);
  }
  wakeFirst(wake);
}

void SendQueue::DoneWrite(const Batch& batch, const utils::Error& err) {
  std::vector<std::shared_ptr<SendPacket>> wake;
  {
    auto lk = LockAwake(mu_);
    finishLocked(batch, err, wake);
    releaseLocked(wake);
    writing_ = false;
  }
  wakeFirst(wake);
}

void SendQueue::SetResult(uint64_t id, utils::Error err) {
  std::shared_ptr<SendPacket> sp;
  {
    auto lk = LockAwake(mu_);
    auto it = packetMap_.find(id);
    if (it == packetMap_.end()) return;
    sp = it->second;
    released_.wait(lk, [&] { return !sp->held; });
    if (!sp->waiting) return;  // its write ended meanwhile
    packetMap_.erase(id);
    sp->waiting = false;
    unqueueLocked(*sp);
    sp->result = std::move(err);
    sp->done.Mark();
  }
  sp->done.Wake();
}

void SendQueue::Stop(const utils::Error& err) {
  std::vector<std::shared_ptr<SendPacket>> wake;
  {
    auto lk = LockAwake(mu_);
    stopped_ = err;
    ++gen_;
    Batch failed;
    while (!queue_.empty()) {
      auto sp = queue_.front();
      unqueueLocked(*sp);
      inflight_bytes_ += sp->size;  // finishLocked gives it back
      failed.push_back(std::move(sp));
    }
    finishLocked(failed, err, wake);
    if (!handoff_.empty()) {
      // The rest of a frame nobody will write now; the turn was held for it.
      finishLocked(handoff_, err, wake);
      handoff_.clear();
      writing_ = false;
    }
    releaseLocked(wake);
  }
  wakeTask();
  wakeFirst(wake);
}

void SendQueue::Restart() {
  auto lk = LockAwake(mu_);
  stopped_.reset();
  ++gen_;
  // The old connection's task ends with it; the new one has none yet.
  taskRunning_ = false;
}

uint64_t SendQueue::CursorID() const { return cursorID_.load(std::memory_order_relaxed); }

size_t SendQueue::Waiting() const {
  auto lk = LockAwake(mu_);
  return packetMap_.size();
}

size_t SendQueue::Size() const {
  auto lk = LockAwake(mu_);
  return queue_.size();
}

size_t SendQueue::Bytes() const {
  auto lk = LockAwake(mu_);
  return queued_bytes_ + inflight_bytes_;
}

}  // namespace marvok::engine
