// The SDK's delivery queue `CH`: received direct messages, echoes of the
// node's own sends and group-pull notices, on their way to one reader each
// (the program's consumer or a /message client of the SDK web server).
//
// Producers wait while the queue is full and readers while it is empty; no
// wait times out. `PutFront` hands an item back to the head of the queue for
// the next reader (a reader whose client has gone away) and never waits, so
// the queue may then hold more than its room. `Close` ends every wait: puts
// then fail and takes return what is left, then nothing.
//
// Every operation is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "utils/result.h"

namespace mobile::sdk {

// One item: `Type` is ChMsgSin (Msg holds one P2PMessage as JSON) or ChMsgMul
// (Msg holds a JSON list of them).
struct CHMsg {
  int Type = 0;
  utils::Bytes Msg;
};

inline constexpr size_t CHSize = 100;

class DeliveryQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeliveryQueue(size_t room = CHSize) : room_(room) {}

  // Waits while the queue is full; false when it is closed.
  bool Put(CHMsg m);
  // Waits for room until the deadline; false when none came or it is closed.
  bool PutUntil(CHMsg m, Clock::time_point deadline);
  // Puts m first, at once, whatever the room; false when closed.
  bool PutFront(CHMsg m);
  // Waits while the queue is empty; nothing once it is closed and drained.
  std::optional<CHMsg> Take();
  // Waits for an item until the deadline.
  std::optional<CHMsg> TakeUntil(Clock::time_point deadline);

  void Close();
  bool Closed() const;
  size_t Size() const;
  size_t Room() const { return room_; }

 private:
  const size_t room_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<CHMsg> q_;
  bool closed_ = false;
};

}  // namespace mobile::sdk
