#include "marvok/engine/send_queue.h"

#include <algorithm>

namespace marvok::engine {

SendQueue::SendQueue(std::chrono::nanoseconds defaultTimeout, size_t capacity, size_t maxBytes)
    : default_timeout_(defaultTimeout), capacity_(capacity), max_bytes_(maxBytes) {}

void SendQueue::unqueueLocked(SendPacket& sp) {
  if (!sp.queued) return;
  queued_bytes_ -= sp.bs->size();
  sp.queued = false;
  queue_.erase(sp.pos);
}

utils::Error SendQueue::AddAndWaitTimeout(std::shared_ptr<const utils::Bytes> bs,
                                          std::chrono::nanoseconds timeout) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lk(lock_);
    id = ++cursorID_;
  }
  if (timeout == std::chrono::nanoseconds::zero()) timeout = default_timeout_;
  // Keeps the deadline arithmetic in range for absurd time-outs.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365);
  if (timeout > kLongest) timeout = kLongest;
  if (!bs) bs = std::make_shared<const utils::Bytes>();
  auto sp = std::make_shared<SendPacket>();
  sp->ID = id;
  sp->bs = std::move(bs);
  sp->resultErr = std::make_shared<utils::Chan<utils::Error>>(1);
  auto result = sp->resultErr;
  size_t size = sp->bs->size();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (stopped_) return *stopped_;
    size_t held = queued_bytes_ + inflight_bytes_;
    // One frame over the byte bound goes alone; legal frames reach 1 GiB.
    bool overBytes = held > 0 && (size > max_bytes_ || held > max_bytes_ - size);
    if (queue_.size() >= capacity_ || overBytes) return utils::Error(ERROR_send_cache_full);
    packetMap_[id] = sp;
    sp->pos = queue_.insert(queue_.end(), sp);
    sp->queued = true;
    queued_bytes_ += size;
  }
  not_empty_.notify_one();
  auto got = result->Recv(std::chrono::steady_clock::now() + timeout);
  {
    std::lock_guard<std::mutex> lk(mu_);
    packetMap_.erase(id);
    // A frame that was not taken yet leaves with its sender.
    unqueueLocked(*sp);
  }
  if (!got) got = result->TryRecv();  // a result that came at the last moment
  if (!got) return utils::Error(ERROR_send_timeout);
  return *got;
}

SendQueue::Batch SendQueue::Take(size_t maxFrames, size_t maxBytes, const utils::Context::Ptr& ctx,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  Batch batch;
  uint64_t watch = 0;
  if (ctx) {
    watch = ctx->OnCancel([this] {
      std::lock_guard<std::mutex> lk(mu_);
      not_empty_.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lk(mu_);
    auto ready = [&] { return stopped_ || !queue_.empty() || (ctx && ctx->Done()); };
    if (deadline)
      not_empty_.wait_until(lk, *deadline, ready);
    else
      not_empty_.wait(lk, ready);
    if (!stopped_ && !(ctx && ctx->Done())) {
      size_t bytes = 0;
      while (!queue_.empty() && batch.size() < std::max<size_t>(maxFrames, 1)) {
        auto& front = queue_.front();
        size_t n = front->bs->size();
        if (!batch.empty() && bytes + n > maxBytes) break;
        bytes += n;
        auto sp = front;
        unqueueLocked(*sp);
        inflight_bytes_ += n;
        batch.push_back(std::move(sp));
      }
    }
  }
  if (ctx) ctx->RemoveOnCancel(watch);
  return batch;
}

void SendQueue::Done(const Batch& batch, const utils::Error& err) {
  std::vector<std::shared_ptr<utils::Chan<utils::Error>>> waiting;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& sp : batch) {
      inflight_bytes_ -= sp->bs->size();
      if (packetMap_.count(sp->ID)) waiting.push_back(sp->resultErr);
    }
  }
  for (auto& w : waiting) w->TrySend(err);
}

void SendQueue::SetResult(uint64_t id, utils::Error err) {
  std::shared_ptr<SendPacket> sp;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = packetMap_.find(id);
    if (it == packetMap_.end()) return;
    sp = it->second;
  }
  sp->resultErr->TrySend(std::move(err));
}

void SendQueue::Stop(const utils::Error& err) {
  std::vector<std::shared_ptr<SendPacket>> failed;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = err;
    while (!queue_.empty()) {
      auto sp = queue_.front();
      unqueueLocked(*sp);
      failed.push_back(std::move(sp));
    }
  }
  not_empty_.notify_all();
  for (auto& sp : failed) sp->resultErr->TrySend(err);
}

void SendQueue::Restart() {
  std::lock_guard<std::mutex> lk(mu_);
  stopped_.reset();
}

uint64_t SendQueue::CursorID() const {
  std::lock_guard<std::mutex> lk(lock_);
  return cursorID_;
}

size_t SendQueue::Waiting() const {
  std::lock_guard<std::mutex> lk(mu_);
  return packetMap_.size();
}

size_t SendQueue::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queue_.size();
}

size_t SendQueue::Bytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queued_bytes_ + inflight_bytes_;
}

}  // namespace marvok::engine
