// The node's handler workers: runs the handlers of received packets on a
// bounded number of tasks, whatever the peers send.
//
// Each session (a lane) queues its packets' handler jobs in arrival order.
// At most `running` jobs run at once in all, and at most `perLane` of one
// lane; a finished job's task goes on with the next lane that waits (round
// robin over the lanes), so no thread is started while others are waiting.
// Large jobs (a handler's work grows with its packet) also share a budget of
// bytes, so that a flood of large packets cannot multiply its memory by the
// number of tasks. A lane's queue holds at most `laneFrames` jobs and
// `laneBytes` bytes; past
// that the receive task that submits waits, which stops reading that peer
// only (its TCP window then fills), never drops an honest packet.
//
// A handler may block waiting for an answer: answers that someone waits for
// are therefore run in the receive task itself, not queued (see
// Engine::SetInlineOf), so waiting handlers cannot hold up their own answers.
//
// A handler that waits long (a dial, a lock wait, a send to a hop that does
// not read, a wait for an answer) says so with a `LongWait` just before it
// blocks: its task then gives its handler place back, so the quick handlers
// go on, and counts against the wait places instead (`waiting` in all,
// `waitingPerLane` of one session) until its handler ends. Only when those
// are taken does a waiting task keep its handler place.
//
// Packets that arrive while a lane's handlers run wait for the next of its
// running tasks rather than waking a task each: a new task is started for a
// lane only when none of its tasks runs, when its queue is long, or when its
// first packet has waited a few milliseconds (a handler that blocks without
// saying so); a watch task, which runs only while lanes wait so, sees to the
// last case.
//
// A task whose lane has nothing more for it stays with the lane for a short
// while (`lingerFor`) as its resident instead of going back to the pool:
// it spins briefly, then sleeps on a wait of its own, and the lane's next
// job is handed straight to it. A resident holds no handler place while it
// waits, only its thread; at most `residents` wait at once. Release ends
// their waits at once (the engine's Destroy).
//
// A receive task may run the handler of a packet it has read itself
// (`TakeHere`, `RunTaken`) when none of the session's jobs is queued or
// running and a place is free: a request then meets its handler with no
// wake-up of another thread, which on a busy or virtual machine costs about
// as much as the whole round trip. The place is counted as any task's.
// Should the handler turn out long (it declares a `LongWait`, or it still
// runs after a few milliseconds, which the watch task sees), the reading is
// handed to a new task at once and the thread goes on as a handler task;
// otherwise it reads on once the handler has run. So the session's reading
// waits a few milliseconds at most, and only for its own handler.
//
// Every operation is safe from any thread. A job holds whatever it needs (its
// packet holds its session); running tasks hold the scheduler.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace marvok::engine {

struct DispatchLimits {
  size_t running = 32;
  size_t perLane = 8;
  size_t laneFrames = 1024;
  size_t laneBytes = size_t(8) << 20;
  // Bytes of the large jobs (of at least bigJob bytes) running at once; one
  // larger than this runs alone among them. Small jobs are not counted.
  size_t runningBytes = size_t(4) << 20;
  size_t bigJob = size_t(64) << 10;
  // Handler tasks that left their place to wait long, in all and of one lane.
  size_t waiting = 256;
  size_t waitingPerLane = 16;
  // Idle tasks kept by their lanes for the lanes' next jobs, and how long
  // one stays.
  size_t residents = 4;
  std::chrono::milliseconds lingerFor{5};
};

// Declares that the calling handler task is about to wait long (see above).
// Outside a handler task, or when the task has left already, it does
// nothing; it costs a lock only the first time.
class LongWait {
 public:
  LongWait();
  LongWait(const LongWait&) = delete;
  LongWait& operator=(const LongWait&) = delete;
};

// Marks the calling receive task, for the scope's life, as running a quick
// handler (see Engine::RegisterQuickMsg): its sends do not wait, and a
// LongWait inside it is reported as a fault of the handler's registration
// (it cannot leave a place it does not hold).
class QuickScope {
 public:
  QuickScope();
  ~QuickScope();
  QuickScope(const QuickScope&) = delete;
  QuickScope& operator=(const QuickScope&) = delete;
  // Whether the calling task runs a quick handler now.
  static bool Active();
};

class HandlerScheduler : public std::enable_shared_from_this<HandlerScheduler> {
 public:
  static std::shared_ptr<HandlerScheduler> New(DispatchLimits limits) {
    return std::shared_ptr<HandlerScheduler>(new HandlerScheduler(limits));
  }

  // Queues job (of size bytes) on lane and starts it when a task is free.
  // While the lane's queue is full, waits; gives up, dropping the job, when
  // stop() turns true (asked every 50 ms). Returns whether it was queued.
  bool Submit(const void* lane, std::function<void()> job, size_t bytes, const std::function<bool()>& stop);

  // One job of a batch handed over at once.
  struct Item {
    std::function<void()> fn;
    size_t bytes = 0;
  };
  // Queues the items on lane in their order under one lock (waiting, as
  // Submit does, while the lane's queue is full) and then starts what can
  // start. Returns how many were queued: all, or fewer when stop() turned
  // true (the rest are dropped). Leaves items empty.
  size_t SubmitAll(const void* lane, std::vector<Item>& items, const std::function<bool()>& stop);

  // A job taken by the receive task to run itself (see above).
  class Taken;
  // When lane has nothing queued or running and no resident that is awake
  // (spinning) for it, a place is free and the job fits the byte budget:
  // takes item for the caller into out and returns true; else false, item
  // untouched. handReading, kept only when the job is taken, starts a new
  // task that reads on for the caller (false when none could be started);
  // it is called at most once, from whichever thread sees the job turn long.
  bool TakeHere(const void* lane, Item& item, Taken& out, const std::function<bool()>& handReading);
  // Runs the taken job on the calling thread. Returns false once it has run
  // while the caller still holds the reading; true when the reading was
  // handed on meanwhile: the thread has then gone on as a handler task with
  // the jobs that waited, and returns when there are none.
  bool RunTaken(Taken t);

  // Ends the waits of the resident tasks now, and keeps none from then on.
  void Release();

  // Jobs running now on handler places, in all and of one lane; jobs that
  // left their place to wait long; jobs queued on a lane.
  size_t Running() const;
  size_t Waiting() const;
  size_t RunningOf(const void* lane) const;
  size_t QueuedOf(const void* lane) const;
  // Tasks waiting now as their lanes' residents.
  size_t Residents() const;
  const DispatchLimits& limits() const { return limits_; }

 private:
  explicit HandlerScheduler(DispatchLimits limits) : limits_(limits) {}
  friend class LongWait;
  // A job that a receive task runs itself, while it holds the reading.
  struct Inline {
    enum : int { kRunning, kHanding, kHanded, kEnded };
    std::atomic<int> state{kRunning};
    std::function<bool()> handReading;
    std::chrono::steady_clock::time_point since;
  };
  // Hands the job's reading on, once.
  static void handOn(Inline& in);
  // The job that the calling task runs now.
  struct Current {
    HandlerScheduler* sched = nullptr;
    const void* lane = nullptr;
    bool left = false;
    Inline* in = nullptr;  // set while a receive task runs the job itself
  };
  static thread_local Current* current_;
  // Moves the calling task's job from a handler place to a wait place, when
  // one is free, and lets the next job start on the freed place.
  void leave(Current& cur);

  struct Job {
    std::function<void()> fn;
    size_t bytes = 0;
    std::chrono::steady_clock::time_point at;  // when it was queued
  };
  struct Start {
    const void* lane = nullptr;
    Job job;
  };

 public:
  class Taken {
    friend class HandlerScheduler;
    Start s;
    std::shared_ptr<Inline> in;
  };

 private:
  // A task waiting for its lane's next job (see above). Touched under mu_
  // only, but for `handed`, which the resident watches before it sleeps,
  // and its cv, which a hand-over notifies after the lock is released.
  struct Resident {
    std::condition_variable cv;
    Start next;
    bool has = false;     // next holds a job, already counted as running
    bool parked = false;  // sleeping on cv (a hand-over must wake it)
    bool released = false;
    std::atomic<bool> handed{false};
  };
  struct Lane {
    std::deque<Job> queued;
    size_t bytes = 0;
    size_t running = 0;
    size_t waiting = 0;  // jobs of the lane that left their place
    bool ready = false;  // listed in ready_
    std::shared_ptr<Resident> resident;
  };

  // Under mu_: lists lane as waiting for a task when it may run one more.
  void markReady(const void* lane, Lane& l);
  // Under mu_: takes the next job of the first ready lane whose job fits
  // the byte budget, if a task is free. For a new task (fresh) only a lane
  // that is worth one (see worthATask) is taken.
  bool takeNext(Start& out, bool fresh = false);
  // Under mu_: takes lane's first job for a task (counted as running).
  void takeFrom(const void* lane, Lane& l, Start& out);
  // Under mu_: hands lane's next job to its resident, when it has one and
  // no task of the lane runs and a place is free; adds the resident to
  // wake, to be notified once mu_ is released.
  void handToResident(const void* lane, Lane& l, std::vector<std::shared_ptr<Resident>>& wake);
  // Waits as lane's resident for its next job; false when none came.
  bool stayWith(const void* lane, Start& next);
  // Under mu_: whether a lane's queue calls for a task of its own rather
  // than waiting for the next free one of its running tasks: none runs,
  // its queue is long, or its first job has waited too long (a running
  // handler blocks).
  bool worthATask(const Lane& l, std::chrono::steady_clock::time_point now) const;
  // Under mu_: starts the task that gives waiting lanes a task once their
  // first job has waited too long, and hands on the reading of a receive
  // task's job that runs long, unless it runs.
  void ensureWatch();
  void watch();
  bool fits(const Job& j) const;
  // Runs s's job on the calling task (in: that of a receive task that runs
  // it itself) and gives its place back; then takes, under one lock, the
  // next job for this task into next (false when none) and into more those
  // that the freed place lets start on tasks of their own.
  bool runOne(Start& s, Inline* in, Start& next, std::vector<Start>& more);
  // Under mu_: gives back the place of the calling task's finished job.
  void endJob(const Start& s, const Current& cur);
  // Under mu_: drops lane's entry once it is idle and empty.
  void dropIfIdle(const void* lane);
  void startTask(Start s);
  void work(Start s);

  const DispatchLimits limits_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable room_;  // a lane's queue got shorter
  std::unordered_map<const void*, Lane> lanes_;
  std::deque<const void*> ready_;  // lanes with queued jobs below perLane
  size_t running_ = 0;
  size_t waiting_ = 0;
  size_t runningBytes_ = 0;  // of the large jobs running
  bool watching_ = false;    // the watch task runs
  size_t residents_ = 0;     // lanes' residents waiting now
  std::vector<std::shared_ptr<Inline>> inline_;  // jobs receive tasks run themselves
  bool released_ = false;    // Release was called
};

}  // namespace marvok::engine
