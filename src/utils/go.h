// The elastic task pool: `Go(fn)` runs fn in a task of its own.
//
// A task is handed to an idle worker thread or, when none is idle, to a new
// thread; it is never queued behind a busy task, so a task may block waiting
// for another without deadlocking the pool. Workers idle for a while retire.
// Every task runs under the fault guard: an exception that escapes it is
// printed on standard output and the process goes on. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>

namespace utils {

void Go(std::function<void()> fn);

// Go for a task that runs as long as the process (a log writer): it is not
// counted among the tasks WaitGoIdle waits for.
void GoResident(std::function<void()> fn);

// The fault guard. Call it inside a `catch (...)` block: it prints the value
// of the current exception as one line on standard output.
void PrintPanicStack();

// Runs fn under the fault guard in the calling thread.
void RunGuarded(const std::function<void()>& fn);

// Idle time after which a worker thread retires (tests shorten it).
void SetGoIdleTimeout(std::chrono::milliseconds d);

// Threads now owned by the pool (busy and idle); for tests and diagnostics.
size_t GoWorkerCount();

// Tasks handed to the pool that have not finished yet.
size_t GoBusyCount();

// Waits up to d for every task handed to the pool to finish; false if some
// still run then. A program calls it before it exits, so that no task is
// left running while the process tears down.
bool WaitGoIdle(std::chrono::milliseconds d);

}  // namespace utils
