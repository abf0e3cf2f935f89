// The elastic task pool: `Go(fn)` runs fn in a task of its own.
//
// A task is handed to an idle worker thread or, when none is idle, to a new
// thread; it is never queued behind a busy task, so a task may block waiting
// for another without deadlocking the pool. Workers idle for a while retire.
// Every task runs under the fault guard: an exception that escapes it is
// printed on standard output and the process goes on. Safe from any thread.
//
// Go itself bounds nothing: whoever calls it owns the bound. It is for a
// task that must never wait behind another, which is:
//   - a loop that lives as long as its owner (the engine's listeners and
//     room loop, each session's receive and writer tasks, the Area's four
//     loops and its reconnect task, the virtual-node search loops, the
//     per-second scheduler, the log writer through GoResident), one per
//     owner, bounded by what bounds the owners (sessions by the engine);
//   - the engine's handler places (src/marvok/engine/dispatch.*), which the
//     dispatcher bounds itself: a handler that waits for an answer must not
//     hold up the one that would carry it;
//   - a handshake or a send that is already counted against a bound of its
//     caller (the engine's handshake places, the multicast and group send
//     places), where a queue would only add a second, hidden wait.
// Work that waits and may queue (the HTTP routes that call the node, and
// any new such work) runs on a utils::BoundedPool instead; "at most N at
// once" is a utils::Limiter.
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
