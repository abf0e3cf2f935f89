// A cancellable context: the way loops and waits learn that they must stop.
//
// A context is cancelled once, by its own `Cancel` or by its parent's; after
// that `Done` is true for ever. Waits take a context and return early when it
// is cancelled. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace utils {

class SteadyClock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;

  // A root context that is never cancelled by itself.
  static Ptr Background();
  // A child of parent (or a root when parent is null): cancelled with it.
  static Ptr WithCancel(const Ptr& parent);

  ~Context();

  void Cancel();
  bool Done() const;

  // Blocks until the context is cancelled or d has passed. True when cancelled.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  // The same, d measured on clock (a virtual clock in tests).
  bool WaitFor(std::chrono::steady_clock::duration d, SteadyClock& clock) const;
  // Blocks until cancelled.
  void Wait() const;

  // Runs cb once when the context is cancelled (at once, in this thread, when it
  // already is). The callback must be short and must not call back into this
  // context. Returns an id for RemoveOnCancel; after RemoveOnCancel returns the
  // callback is not running and will not run.
  uint64_t OnCancel(std::function<void()> cb);
  void RemoveOnCancel(uint64_t id);

 private:
  Context() = default;
  // Drops a callback without waiting for a running one; for the destructor,
  // which may run inside the parent's own callback.
  void EraseOnCancel(uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::mutex cb_mu_;  // held while callbacks run
  bool done_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  std::weak_ptr<Context> parent_;
  uint64_t parent_cb_ = 0;
};

}  // namespace utils
