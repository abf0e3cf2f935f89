/*
 * Cancel marks the context done and takes its callbacks under mu_, then runs them holding only
 * cb_mu_. RemoveOnCancel takes cb_mu_ first and so waits out a running callback; both lock cb_mu_
 * before mu_. A child registers its own Cancel with the parent, which carries cancellation down
 * the tree.
 */
#include "utils/context.h"

#include <vector>

#include "utils/clock.h"

namespace utils {

Context::Ptr Context::Background() { return Ptr(new Context()); }

Context::Ptr Context::WithCancel(const Ptr& parent) {
  Ptr c(new Context());
  if (parent) {
    // The links are weak both ways, so neither context keeps the other alive.
    std::weak_ptr<Context> wc = c;
    c->parent_ = parent;
    c->parent_cb_ = parent->OnCancel([wc] {
      if (auto s = wc.lock()) s->Cancel();
    });
  }
  return c;
}

Context::~Context() {
  // The parent's callback only holds a weak reference to this context, so it
  // needs no waiting for. Waiting would deadlock when the last reference is
  // dropped inside that callback, while the parent's Cancel runs it.
  if (auto p = parent_.lock()) p->EraseOnCancel(parent_cb_);
}

void Context::Cancel() {
  std::lock_guard<std::mutex> cbl(cb_mu_);
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (done_) return;
    done_ = true;
    // Swapped out so that callbacks run without mu_ and may take locks of their own; the map's
    // order makes it the order of registration.
    cbs.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, cb] : cbs) {
    try {
      cb();
    } catch (...) {
    }
  }
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lk(mu_);
  return done_;
}

bool Context::WaitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock<std::mutex> lk(mu_);
  auto deadline = std::chrono::steady_clock::now() + d;
  return cv_.wait_until(lk, deadline, [this] { return done_; });
}

bool Context::WaitFor(std::chrono::steady_clock::duration d, SteadyClock& clock) const {
  std::unique_lock<std::mutex> lk(mu_);
  return clock.WaitFor(cv_, lk, d, [this] { return done_; });
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return done_; });
}

uint64_t Context::OnCancel(std::function<void()> cb) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!done_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(cb));
      return id;
    }
  }
  // Runs with no lock held. Real ids start at 1, so the 0 returned makes a later removal do
  // nothing.
  cb();
  return 0;
}

void Context::EraseOnCancel(uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  callbacks_.erase(id);
}

void Context::RemoveOnCancel(uint64_t id) {
  if (id == 0) return;
  std::lock_guard<std::mutex> cbl(cb_mu_);
  std::lock_guard<std::mutex> lk(mu_);
  callbacks_.erase(id);
}

}  // namespace utils
