// The reply-wait registry: one process-wide table of waiter slots keyed by a
// tag (normally a request's hash). A task registers the tag before its request
// leaves, then waits; the handler of the answer hands the content over under
// the same tag, which wakes the waiter. Each slot holds at most one value: the
// first answer is kept, later ones are dropped until it has been taken.
//
// Every function is safe from any thread; a hand-over never blocks.
#pragma once

#include <any>
#include <chrono>
#include <optional>
#include <string>

#include "utils/result.h"

namespace marvok::message_center::flood {

// The registry's nominal default wait in seconds; callers pass their own.
inline constexpr int waitRequstTime = 30;

// Registers a slot for tag; an existing one is kept.
void RegisterRequest(const std::string& tag);
// Drops tag's slot (a waiter that no longer needs it); a wait under way on it
// ends with the time-out error.
void RemoveRequest(const std::string& tag);
// Hands a byte string (possibly absent) to the waiter of tag, if any.
void ResponseBytes(const std::string& tag, const std::optional<utils::Bytes>& bs);
// Hands any value to the waiter of tag, if any.
void ResponseItr(const std::string& tag, std::any itr);
// Waits up to timeout for tag's value: ERROR_wait_msg_timeout when none came
// or the tag is not registered (then at once). On a time-out the tag is
// removed; after a value the tag stays registered with an empty slot.
utils::Result<std::optional<utils::Bytes>> WaitResponse(const std::string& tag,
                                                        std::chrono::nanoseconds timeout);
utils::Result<std::any> WaitResponseItr(const std::string& tag, std::chrono::nanoseconds timeout);

// Whether tag is registered (for tests and diagnostics).
bool IsRegistered(const std::string& tag);

}  // namespace marvok::message_center::flood
