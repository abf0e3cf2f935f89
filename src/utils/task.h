// The per-second job scheduler.
//
// A `Task` holds jobs due at given Unix seconds. One background loop sleeps
// until the earliest second that holds jobs, then hands each job of that
// second, in the order it was added, to the scheduler's handler. Jobs of one
// second run one after another on the loop's own task, never in parallel, so a
// slow job delays the later ones. A job for a second already past runs on the
// loop's next pass. A handler may itself call `Add` and `Remove`; an exception
// that escapes a handler is printed and the loop goes on.
//
// `Add`, `Remove` and `Destroy` are safe from any thread. After `Destroy` no
// job starts, and `Add` and `Remove` do nothing.
//
// The package also keeps one process-wide scheduler, `task()`, whose handler
// `taskFunc` dispatches jobs by class name through the registry `taskClass()`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/chan.h"
#include "utils/context.h"
#include "utils/result.h"

namespace utils {

// One job.
struct Tick {
  int64_t tick = 0;  // Unix second it is due at
  std::string class_;
  Bytes params;
};

// The jobs of one second, in the order they were added.
struct Ticks {
  int64_t tick = 0;
  std::vector<Tick> ticks;
};

// Time settings of a scheduler. The defaults are the real clock; tests give a
// fixed or stepped `now` and a short `second`. The scheduler keeps `now` and
// calls it from its loop until the loop ends (`Destroy`): what it captures
// must outlive that.
struct TaskOptions {
  // The current Unix second.
  std::function<int64_t()> now;
  // How long the loop waits for one second of difference between a bucket's
  // second and `now`.
  std::chrono::steady_clock::duration second = std::chrono::seconds(1);
  // The longest single wait: with no bucket at all, or a bucket further away
  // than this (the loop then looks again; it does not run the bucket early).
  std::chrono::steady_clock::duration idle = std::chrono::hours(24);
};

class Task {
 public:
  // The handler type: called with the job's class and params, in the
  // scheduler's loop until the loop ends (`Destroy`), so what it captures must
  // outlive that.
  using f = std::function<void(const std::string& class_, const Bytes& params)>;

  ~Task();  // destroys the scheduler
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Schedules a job for the Unix second `second`.
  void Add(int64_t second, const std::string& class_, const Bytes& params);
  // Removes the first job of that second whose class and params are equal to
  // the given ones; a job that matches nothing changes nothing.
  void Remove(int64_t second, const std::string& class_, const Bytes& params);
  // Ends the loop: no job starts afterwards. Called from another thread it
  // returns once the loop has ended, a job in progress having finished; called
  // from a job it returns at once and the loop ends after that job.
  void Destroy();

  // The number of buckets (seconds that hold jobs, empty ones included).
  size_t Len() const;

  struct Impl;

 private:
  friend std::shared_ptr<Task> NewTask(f handler, TaskOptions opts);
  explicit Task(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Makes a scheduler with the handler and starts its loop in a new task.
std::shared_ptr<Task> NewTask(Task::f handler, TaskOptions opts = {});

// The process-wide scheduler and its class registry ----------------------

// A map from class name to handler, safe from any thread.
class TaskClassMap {
 public:
  void Store(const std::string& class_, Task::f handler);
  std::optional<Task::f> Load(const std::string& class_) const;
  void Delete(const std::string& class_);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Task::f> m_;
};

// The registry of the process-wide scheduler.
TaskClassMap& taskClass();
// The handler of the process-wide scheduler: calls the handler registered
// under the job's class; an unregistered class is ignored.
void taskFunc(const std::string& class_, const Bytes& params);
// The process-wide scheduler, started on first use and never destroyed.
Task& task();

}  // namespace utils
