// A bounded queue between tasks, with the operations the node needs: posts
// that never wait (dropped when full), blocking sends and receives bounded by a
// deadline or a context, and closing. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "utils/context.h"

namespace utils {

template <class T>
class Chan {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Chan(size_t capacity) : cap_(capacity) {}

  // Posts without waiting; false when the queue is full or closed.
  bool TrySend(T v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    return true;
  }

  // Waits for room until the deadline or until ctx is cancelled; false when the
  // item was not queued (full until the deadline, closed or cancelled).
  bool Send(T v, std::optional<Clock::time_point> deadline = std::nullopt,
            const Context::Ptr& ctx = nullptr) {
    uint64_t id = Watch(ctx);
    bool ok = false;
    {
      std::unique_lock<std::mutex> lk(mu_);
      auto ready = [&] { return closed_ || q_.size() < cap_ || (ctx && ctx->Done()); };
      if (deadline)
        not_full_.wait_until(lk, *deadline, ready);
      else
        not_full_.wait(lk, ready);
      if (!closed_ && q_.size() < cap_ && !(ctx && ctx->Done())) {
        q_.push_back(std::move(v));
        ok = true;
      }
    }
    Unwatch(ctx, id);
    if (ok) not_empty_.notify_one();
    return ok;
  }

  std::optional<T> TryRecv() {
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (q_.empty()) return std::nullopt;
      out.emplace(std::move(q_.front()));
      q_.pop_front();
    }
    not_full_.notify_one();
    return out;
  }

  // Waits for an item until the deadline or until ctx is cancelled. Empty when
  // none came, or the queue is closed and drained.
  std::optional<T> Recv(std::optional<Clock::time_point> deadline = std::nullopt,
                        const Context::Ptr& ctx = nullptr) {
    uint64_t id = Watch(ctx);
    std::optional<T> out;
    {
      std::unique_lock<std::mutex> lk(mu_);
      auto ready = [&] { return closed_ || !q_.empty() || (ctx && ctx->Done()); };
      if (deadline)
        not_empty_.wait_until(lk, *deadline, ready);
      else
        not_empty_.wait(lk, ready);
      if (!q_.empty() && !(ctx && ctx->Done())) {
        out.emplace(std::move(q_.front()));
        q_.pop_front();
      }
    }
    Unwatch(ctx, id);
    if (out) not_full_.notify_one();
    return out;
  }

  std::optional<T> RecvFor(Clock::duration d, const Context::Ptr& ctx = nullptr) {
    return Recv(Clock::now() + d, ctx);
  }

  // After Close, sends fail and receives drain what is left, then return empty.
  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  uint64_t Watch(const Context::Ptr& ctx) {
    if (!ctx) return 0;
    return ctx->OnCancel([this] {
      std::lock_guard<std::mutex> lk(mu_);
      not_empty_.notify_all();
      not_full_.notify_all();
    });
  }
  void Unwatch(const Context::Ptr& ctx, uint64_t id) {
    if (ctx) ctx->RemoveOnCancel(id);
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace utils
