#include "utils/go.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace utils {

namespace {

// Each idle worker waits on its own slot; a new task goes straight into an
// idle worker's slot, so no task ever waits for a busy one.
struct Slot {
  std::condition_variable cv;
  std::function<void()> fn;
  bool has = false;
};

class Pool {
 public:
  void Submit(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!idle_.empty()) {
        Slot* s = idle_.back();
        idle_.pop_back();
        s->fn = std::move(fn);
        s->has = true;
        s->cv.notify_one();
        return;
      }
      ++threads_;
    }
    try {
      std::thread([this, f = std::move(fn)]() mutable { Worker(std::move(f)); }).detach();
    } catch (...) {
      std::lock_guard<std::mutex> lk(mu_);
      --threads_;
      throw;
    }
  }

  void SetIdle(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lk(mu_);
    idle_timeout_ = d;
  }

  size_t Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return threads_;
  }

 private:
  void Worker(std::function<void()> fn) {
    Slot slot;
    for (;;) {
      RunGuarded(fn);
      fn = nullptr;
      std::unique_lock<std::mutex> lk(mu_);
      slot.has = false;
      idle_.push_back(&slot);
      auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
      while (!slot.has) {
        if (slot.cv.wait_until(lk, deadline) == std::cv_status::timeout && !slot.has) {
          // Retire: leave the idle list unless a task was just handed to us.
          for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (*it == &slot) {
              idle_.erase(it);
              break;
            }
          }
          --threads_;
          return;
        }
      }
      fn = std::move(slot.fn);
      slot.fn = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<Slot*> idle_;
  size_t threads_ = 0;
  std::chrono::milliseconds idle_timeout_{30000};
};

Pool& ThePool() {
  // Never destroyed: detached workers may still run while the process exits.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void Go(std::function<void()> fn) { ThePool().Submit(std::move(fn)); }

void PrintPanicStack() {
  if (!std::current_exception()) return;  // not inside a catch block
  try {
    throw;
  } catch (const std::exception& e) {
    std::printf("%s\n", e.what());
  } catch (...) {
    std::printf("unknown fault\n");
  }
  std::fflush(stdout);
}

void RunGuarded(const std::function<void()>& fn) {
  try {
    if (fn) fn();
  } catch (...) {
    PrintPanicStack();
  }
}

void SetGoIdleTimeout(std::chrono::milliseconds d) { ThePool().SetIdle(d); }

size_t GoWorkerCount() { return ThePool().Count(); }

}  // namespace utils
