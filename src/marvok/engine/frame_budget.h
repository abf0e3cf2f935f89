// The node-wide budget of frame bodies held in memory: a body of at least
// `smallBody` bytes takes its announced length from the budget before it is
// read and gives it back when the last copy of its packet is gone (after
// its handler has run). While the budget cannot cover a body the receive
// task waits, so TCP holds its peer back and nothing is dropped. A body
// larger than the whole budget waits until the budget is wholly free and
// then takes all of it. Waiters are served in arrival order, so a large
// body is not passed over for ever by small ones.
//
// Safe from any thread. A hold may outlive the budget's owner (it keeps the
// budget alive).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace marvok::engine {

class FrameBudget : public std::enable_shared_from_this<FrameBudget> {
 public:
  static std::shared_ptr<FrameBudget> New(size_t bytes, size_t smallBody) {
    return std::shared_ptr<FrameBudget>(new FrameBudget(bytes, smallBody));
  }

  // Takes n bytes for a body about to be read. Returns the hold (empty for a
  // small body) and true, or false when stop() turned true while waiting
  // (asked every 50 ms). beforeWait, when given, runs once before the first
  // wait (the receive task hands over the packets it holds).
  bool Take(uint64_t n, const std::function<bool()>& stop, std::shared_ptr<void>& hold,
            const std::function<void()>& beforeWait = nullptr);

  size_t Free() const;
  size_t Capacity() const { return capacity_; }
  size_t SmallBody() const { return small_; }
  // Readers waiting for room now.
  size_t Waiters() const;

 private:
  FrameBudget(size_t bytes, size_t smallBody) : capacity_(bytes), small_(smallBody), free_(bytes) {}
  void give(size_t n);
  // Under mu_: passes over the turns of waiters that gave up.
  void skipAbandoned();

  const size_t capacity_;
  const size_t small_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  size_t free_;
  uint64_t nextTicket_ = 0;  // handed to the next waiter
  uint64_t serving_ = 0;     // the ticket whose turn it is
  std::vector<uint64_t> abandoned_;  // tickets of waiters that gave up early
};

}  // namespace marvok::engine
