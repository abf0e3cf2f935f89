// The send queue of one session: senders frame a packet, queue it and wait,
// with a time-out, until the session's single send task has written it.
//
// Many senders may call `AddAndWaitTimeout` at once; one send task drains the
// queue (`GetQueueChan`) and reports each write with `SetResult`. Frames are
// written in the order in which they were queued. All operations are safe from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "utils/chan.h"
#include "utils/result.h"

namespace marvok::engine {

inline constexpr size_t SendQueueCacheNum = 10000;
inline constexpr std::chrono::nanoseconds SendTimeOut = std::chrono::seconds(10);

inline constexpr const char* ERROR_send_cache_full = "send cache full error";
inline constexpr const char* ERROR_send_timeout = "send timeout error";

struct SendPacket {
  uint64_t ID = 0;
  std::chrono::steady_clock::time_point timeout;  // not used
  std::shared_ptr<const utils::Bytes> bs;
  // Holds the one result of the write; the sender waits on it.
  std::shared_ptr<utils::Chan<utils::Error>> resultErr;
};

class SendQueue {
 public:
  using Queue = utils::Chan<std::shared_ptr<SendPacket>>;

  // defaultTimeout is the wait of a zero time-out (SendTimeOut normally).
  explicit SendQueue(std::chrono::nanoseconds defaultTimeout = SendTimeOut,
                     size_t capacity = SendQueueCacheNum);

  // Queues the frame and waits for its write: no error once written,
  // ERROR_send_cache_full at once when the queue is full, ERROR_send_timeout
  // when not written in time (the frame stays queued; its result is dropped).
  // A zero timeout waits the default.
  utils::Error AddAndWaitTimeout(std::shared_ptr<const utils::Bytes> bs, std::chrono::nanoseconds timeout);

  const std::shared_ptr<Queue>& GetQueueChan() const { return queue_; }

  // Hands the write's result to the frame's sender, when it still waits.
  void SetResult(uint64_t id, utils::Error err);

  // The id of the last queued frame (the first frame has id 1).
  uint64_t CursorID() const;
  // Frames whose senders still wait.
  size_t Waiting() const;

 private:
  const std::chrono::nanoseconds default_timeout_;
  mutable std::mutex lock_;  // guards cursorID_
  uint64_t cursorID_ = 0;
  std::shared_ptr<Queue> queue_;
  mutable std::mutex map_lock_;
  std::unordered_map<uint64_t, std::shared_ptr<SendPacket>> packetMap_;
};

}  // namespace marvok::engine
