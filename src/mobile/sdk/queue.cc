/*
 * Passes messages between tasks through a bounded queue that can be closed. Putters wait on
 * notFull_ and takers on notEmpty_, both under mu_. Closing refuses new messages but lets takers
 * drain those already queued.
 */
#include "mobile/sdk/queue.h"

namespace mobile::sdk {

bool DeliveryQueue::Put(CHMsg m) {
  {
    std::unique_lock<std::mutex> l(mu_);
    notFull_.wait(l, [&] { return closed_ || q_.size() < room_; });
    if (closed_) return false;
    q_.push_back(std::move(m));
  }
  notEmpty_.notify_one();
  return true;
}

bool DeliveryQueue::PutUntil(CHMsg m, Clock::time_point deadline) {
  {
    std::unique_lock<std::mutex> l(mu_);
    // The condition is tested even when the deadline has passed, so a late call still succeeds if
    // there is room.
    if (!notFull_.wait_until(l, deadline, [&] { return closed_ || q_.size() < room_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(m));
  }
  notEmpty_.notify_one();
  return true;
}

// Skips the room check: with room_ 2 and two queued it makes three, and Put then waits until two
// are taken.
bool DeliveryQueue::PutFront(CHMsg m) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return false;
    q_.push_front(std::move(m));
  }
  notEmpty_.notify_one();
  return true;
}

std::optional<CHMsg> DeliveryQueue::Take() {
  std::optional<CHMsg> out;
  {
    std::unique_lock<std::mutex> l(mu_);
    notEmpty_.wait(l, [&] { return closed_ || !q_.empty(); });
    // Empty after the wait means closed and drained.
    if (q_.empty()) return std::nullopt;
    out.emplace(std::move(q_.front()));
    q_.pop_front();
  }
  notFull_.notify_one();
  return out;
}

std::optional<CHMsg> DeliveryQueue::TakeUntil(Clock::time_point deadline) {
  std::optional<CHMsg> out;
  {
    std::unique_lock<std::mutex> l(mu_);
    notEmpty_.wait_until(l, deadline, [&] { return closed_ || !q_.empty(); });
    // Empty here means timed out or closed.
    if (q_.empty()) return std::nullopt;
    out.emplace(std::move(q_.front()));
    q_.pop_front();
  }
  notFull_.notify_one();
  return out;
}

void DeliveryQueue::Close() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under mu_, so a waiter cannot test its condition, miss the change and sleep through the
    // notify.
    closed_ = true;
  }
  notEmpty_.notify_all();
  notFull_.notify_all();
}

bool DeliveryQueue::Closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

size_t DeliveryQueue::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return q_.size();
}

}  // namespace mobile::sdk
