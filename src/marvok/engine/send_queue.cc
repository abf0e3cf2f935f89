#include "marvok/engine/send_queue.h"

namespace marvok::engine {

SendQueue::SendQueue(std::chrono::nanoseconds defaultTimeout, size_t capacity)
    : default_timeout_(defaultTimeout), queue_(std::make_shared<Queue>(capacity)) {}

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
  auto sp = std::make_shared<SendPacket>();
  sp->ID = id;
  sp->bs = std::move(bs);
  sp->resultErr = std::make_shared<utils::Chan<utils::Error>>(1);
  auto result = sp->resultErr;
  {
    std::lock_guard<std::mutex> lk(map_lock_);
    packetMap_[id] = sp;
  }
  auto drop = [&] {
    std::lock_guard<std::mutex> lk(map_lock_);
    packetMap_.erase(id);
  };
  if (!queue_->TrySend(std::move(sp))) {
    drop();
    return utils::Error(ERROR_send_cache_full);
  }
  auto got = result->Recv(std::chrono::steady_clock::now() + timeout);
  drop();
  if (!got) return utils::Error(ERROR_send_timeout);
  return *got;
}

void SendQueue::SetResult(uint64_t id, utils::Error err) {
  std::shared_ptr<SendPacket> sp;
  {
    std::lock_guard<std::mutex> lk(map_lock_);
    auto it = packetMap_.find(id);
    if (it == packetMap_.end()) return;
    sp = it->second;
  }
  sp->resultErr->TrySend(std::move(err));
}

uint64_t SendQueue::CursorID() const {
  std::lock_guard<std::mutex> lk(lock_);
  return cursorID_;
}

size_t SendQueue::Waiting() const {
  std::lock_guard<std::mutex> lk(map_lock_);
  return packetMap_.size();
}

}  // namespace marvok::engine
