#include "utils/go.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/cpu.h"

namespace utils {

namespace {

// Each idle worker waits on its own slot; a new task goes straight into an
// idle worker's slot, so no task ever waits for a busy one.
//
// A worker that has just finished first stays awake for a short while in a
// spin slot: a task handed to it there needs no lock and no wake-up, which
// under a steady stream of short tasks (one per received packet) is most of
// their cost. Only a few workers spin at once, and only for microseconds.
struct SpinSlot {
  enum : int { kFree, kWaiting, kClaimed, kHanded };
  std::atomic<int> state{kFree};
  std::function<void()> fn;
};

constexpr size_t kMaxSpinners = 4;
// Idle workers kept waiting for the next task; one finishing beyond them
// retires at once, so that a burst does not leave its threads behind.
constexpr size_t kMaxIdle = 4;
constexpr auto kSpinFor = std::chrono::microseconds(50);

size_t SpinnerCount() {
  // On a machine of one or two cores a spinning worker takes the core from
  // the thread that would hand it work.
  unsigned hw = std::thread::hardware_concurrency();
  if (hw <= 2) return 0;
  return std::min<size_t>(kMaxSpinners, hw / 4 == 0 ? 1 : hw / 4);
}

struct Slot {
  std::condition_variable cv;
  std::function<void()> fn;
  bool has = false;
};

class Pool {
 public:
  void Submit(std::function<void()> fn) {
    busy_.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < spinners_; ++i) {
      SpinSlot& sp = spin_[i];
      int expect = SpinSlot::kWaiting;
      if (sp.state.load(std::memory_order_relaxed) == expect &&
          sp.state.compare_exchange_strong(expect, SpinSlot::kClaimed, std::memory_order_acquire)) {
        sp.fn = std::move(fn);
        sp.state.store(SpinSlot::kHanded, std::memory_order_release);
        return;
      }
    }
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
      {
        std::lock_guard<std::mutex> lk(mu_);
        --threads_;
      }
      busy_.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
  }

  size_t Busy() const { return busy_.load(std::memory_order_acquire); }
  // A running task that lives as long as the process leaves the busy count
  // (and joins it again should it end, for the worker to take it off).
  void Uncount() { busy_.fetch_sub(1, std::memory_order_acq_rel); }
  void Recount() { busy_.fetch_add(1, std::memory_order_acq_rel); }

  void SetIdle(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lk(mu_);
    idle_timeout_ = d;
  }

  size_t Count() {
    std::lock_guard<std::mutex> lk(mu_);
    return threads_;
  }

 private:
  // Waits briefly in a free spin slot for the next task; false when no slot
  // was free or none came.
  bool Spin(std::function<void()>& fn) {
    for (size_t i = 0; i < spinners_; ++i) {
      SpinSlot& sp = spin_[i];
      int expect = SpinSlot::kFree;
      if (!sp.state.compare_exchange_strong(expect, SpinSlot::kWaiting, std::memory_order_acq_rel)) continue;
      if (!SpinFor(kSpinFor, [&] { return sp.state.load(std::memory_order_acquire) == SpinSlot::kHanded; })) {
        expect = SpinSlot::kWaiting;
        if (sp.state.compare_exchange_strong(expect, SpinSlot::kFree, std::memory_order_acq_rel)) return false;
        // A submitter claimed the slot just now: its task is on the way.
        while (sp.state.load(std::memory_order_acquire) != SpinSlot::kHanded) CpuRelax();
      }
      fn = std::move(sp.fn);
      sp.fn = nullptr;
      sp.state.store(SpinSlot::kFree, std::memory_order_release);
      return true;
    }
    return false;
  }

  void Worker(std::function<void()> fn) {
    Slot slot;
    for (;;) {
      RunGuarded(fn);
      fn = nullptr;
      busy_.fetch_sub(1, std::memory_order_acq_rel);
      if (Spin(fn)) continue;
      std::unique_lock<std::mutex> lk(mu_);
      if (idle_.size() >= kMaxIdle) {
        --threads_;
        return;
      }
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

  const size_t spinners_ = SpinnerCount();
  SpinSlot spin_[kMaxSpinners];
  std::mutex mu_;
  std::vector<Slot*> idle_;
  size_t threads_ = 0;
  std::atomic<size_t> busy_{0};  // tasks handed in and not yet finished
  std::chrono::milliseconds idle_timeout_{30000};
};

Pool& ThePool() {
  // Never destroyed: detached workers may still run while the process exits.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

void Go(std::function<void()> fn) { ThePool().Submit(std::move(fn)); }

void GoResident(std::function<void()> fn) {
  ThePool().Submit([fn = std::move(fn)] {
    ThePool().Uncount();
    RunGuarded(fn);
    ThePool().Recount();
  });
}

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

size_t GoBusyCount() { return ThePool().Busy(); }

bool WaitGoIdle(std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (ThePool().Busy() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace utils
