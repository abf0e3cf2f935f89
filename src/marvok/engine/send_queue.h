// The send queue of one session: senders frame a packet, queue it and wait,
// with a time-out, until the session's single send task has written it.
//
// Many senders may call `AddAndWaitTimeout` at once; one send task drains the
// queue (`Take`) and reports each write (`Done`). Frames are written in the
// order in which they were queued. A frame whose sender gave up before the send
// task took it leaves the queue with its sender, so a peer that stops reading
// holds at most the queue's bounds: `capacity` frames and `maxBytes` bytes
// (queued plus being written). One frame larger than `maxBytes` is admitted
// when nothing else is queued or being written. All operations are safe from
// any thread.
//
// A session's sender writes its own frame (`SendDirect`) when no write is
// under way: first what waits in the queue, then its frame. What the
// connection does not take at once is handed to the send task, and the
// sender waits as a queued one does. So at most one writer (a sender or the
// send task, `TakeWrite`/`DoneWrite`) writes at a time, and frames go out in
// the order in which they were queued. A sender that has written its own
// frame writes what was queued meanwhile in the same turn, a few batches, so
// that under many senders the writing passes from sender to sender and
// frames seldom wait for the send task to be woken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/chan.h"
#include "utils/context.h"
#include "utils/result.h"
#include "utils/wake_flag.h"

namespace marvok::engine {

inline constexpr size_t SendQueueCacheNum = 10000;
// Bytes one session may hold in its send queue (frames may be up to 1 GiB).
inline constexpr size_t SendQueueCacheBytes = size_t(64) << 20;
inline constexpr std::chrono::nanoseconds SendTimeOut = std::chrono::seconds(10);
// One write takes up to this many queued frames, or bytes.
inline constexpr size_t SendBatchFrames = 64;
inline constexpr size_t SendBatchBytes = 1024 * 1024;

inline constexpr const char* ERROR_send_cache_full = "send cache full error";
inline constexpr const char* ERROR_send_timeout = "send timeout error";

struct SendPacket {
  uint64_t ID = 0;
  std::chrono::steady_clock::time_point timeout;  // not used
  // What the stream still owes of the frame. A batch that the send task
  // takes holds only such frames.
  std::shared_ptr<const utils::Bytes> bs;

 private:
  friend class SendQueue;
  // A waiting sender lends its own buffers instead (bs is empty): they live
  // until it returns. A writer that takes a lent frame holds it until it
  // has written it or copied what is left, and a sender that gives up does
  // not leave while its frame is held.
  std::vector<std::string_view> lent;
  bool held = false;
  size_t size = 0;  // bytes still owed
  // The sender's slot, guarded by the queue's lock until done is set.
  bool queued = false;   // still in the queue
  bool waiting = false;  // the sender still waits for the result
  // The write's one result, fixed before done is set; the sender reads it
  // without the lock once it sees done.
  utils::Error result;
  utils::WakeFlag done;
  // Senders of the same write for this one to wake once it is awake: the
  // writer wakes one, and each woken sender two more, so that the writer is
  // not held by many wake-ups and the last sender wakes soon all the same.
  std::shared_ptr<SendPacket> next[2];
  std::list<std::shared_ptr<SendPacket>>::iterator pos;
};

class SendQueue {
 public:
  using Batch = std::vector<std::shared_ptr<SendPacket>>;

  // defaultTimeout is the wait of a zero time-out (SendTimeOut normally).
  explicit SendQueue(std::chrono::nanoseconds defaultTimeout = SendTimeOut, size_t capacity = SendQueueCacheNum,
                     size_t maxBytes = SendQueueCacheBytes);

  // Queues the frame and waits for its write: no error once written,
  // ERROR_send_cache_full at once when the queue is full, ERROR_send_timeout
  // when not written in time (a frame not yet taken by the send task leaves
  // the queue), the stop error once the queue is stopped. A zero timeout waits
  // the default.
  utils::Error AddAndWaitTimeout(std::shared_ptr<const utils::Bytes> bs, std::chrono::nanoseconds timeout);

  // The sender's side of a session: when no write is under way the caller
  // writes, with tryWrite, the frames that wait in the queue and then its
  // frame (pieces, frameBytes in all). tryWrite must not wait and returns the
  // bytes it wrote, or an error (then *writeErr holds it and the sender gets
  // ERROR_send_timeout). What tryWrite leaves is copied and handed to the
  // send task. A write under way: the frame is queued as AddAndWaitTimeout
  // does, lent while its sender waits for it, else copied. Errors and waits as
  // AddAndWaitTimeout. *writeErr is also set when a write of frames queued
  // behind the caller's failed; the caller's own frame was written then.
  // With wait false the sender does not wait for a write that the
  // connection does not take at once: the frame (or its rest) is queued for
  // the send task within the queue's bounds and the call returns no error
  // (ERROR_send_cache_full at once when over them); nobody learns its
  // write's result.
  //
  // A waiting sender whose frame the connection took only in part writes the
  // rest itself with writeRest (when given), which waits for the
  // connection until the deadline and returns the bytes it wrote: that
  // spares a hand-off to the send task and back for every large frame. Past
  // a few milliseconds it leaves its handler place (LongWait); what is left
  // at its deadline goes to the send task as above.
  using TryWrite = utils::Result<size_t> (*)(void* ctx, const std::vector<std::string_view>& pieces);
  using WriteRest = utils::Result<size_t> (*)(void* ctx, const std::vector<std::string_view>& pieces,
                                              std::chrono::steady_clock::time_point deadline);
  utils::Error SendDirect(const std::vector<std::string_view>& pieces, size_t frameBytes,
                          std::chrono::nanoseconds timeout, TryWrite tryWrite, void* writeCtx,
                          utils::Error* writeErr, bool wait = true, WriteRest writeRest = nullptr);

  // The send task of a session: as Take, but waits while a sender writes and
  // takes first what a sender's write left. The turn ends with DoneWrite.
  // With an idle time it also returns empty once nothing came for that long,
  // and the task counts as ended (see SetStarter).
  Batch TakeWrite(size_t maxFrames, size_t maxBytes, const utils::Context::Ptr& ctx,
                  std::optional<std::chrono::nanoseconds> idle = std::nullopt);

  // A send task on demand: start is called (outside the lock) whenever
  // frames wait for the send task and none runs; the task it starts runs
  // TakeWrite with an idle time until it returns empty. So a session whose
  // connection takes every frame at once from its sender holds no send task.
  // Kick starts one when frames already wait. Restart (a new connection)
  // counts the task of the old one as ended.
  void SetStarter(std::function<void()> start);
  void Kick();
  void DoneWrite(const Batch& batch, const utils::Error& err);

  // The send task's side: waits until a frame is queued (or the deadline,
  // or ctx is cancelled, or the queue is stopped; then the batch is empty) and
  // takes it with whatever else is queued, up to maxFrames frames and, beyond
  // the first, maxBytes bytes. Their bytes count against the bound until Done.
  Batch Take(size_t maxFrames, size_t maxBytes, const utils::Context::Ptr& ctx = nullptr,
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // The write of a taken batch has ended with err: each waiting sender gets it.
  void Done(const Batch& batch, const utils::Error& err);

  // Hands the write's result to the frame's sender, when it still waits.
  void SetResult(uint64_t id, utils::Error err);

  // Fails every queued frame and every later send at once with err, until
  // Restart (the session has ended).
  void Stop(const utils::Error& err);
  void Restart();

  // The id of the last queued frame (the first frame has id 1).
  uint64_t CursorID() const;
  // Frames whose senders still wait.
  size_t Waiting() const;
  // Frames queued and not yet taken.
  size_t Size() const;
  // Bytes held: queued frames and frames being written.
  size_t Bytes() const;
  size_t MaxBytes() const { return max_bytes_; }

 private:
  void unqueueLocked(SendPacket& sp);
  utils::Error admitLocked(size_t size);
  utils::Error queueAndWait(uint64_t id, const std::shared_ptr<SendPacket>& sp, size_t size,
                            std::chrono::nanoseconds timeout, bool wait = true);
  Batch takeLocked(size_t maxFrames, size_t maxBytes);
  // Gives the held frames of batch bytes of their own (outside the lock);
  // then nobody holds them.
  void ownHeld(const Batch& batch);
  static void appendViews(const SendPacket& sp, std::vector<std::string_view>& out);
  // Gives each waiting sender of batch its result; releaseLocked then tells
  // them, once per lock hold, and wakeFirst, after the lock, wakes them.
  void finishLocked(const Batch& batch, const utils::Error& err, std::vector<std::shared_ptr<SendPacket>>& wake);
  // Tells the send task that it may have work.
  void wakeTask();
  // Under mu_: whether the caller is to start a send task (on demand, none
  // runs); then it counts as running.
  bool claimTaskLocked();
  // After the lock: starts the claimed task, else wakes the running one.
  void wakeOrStart(bool start);
  static void releaseLocked(std::vector<std::shared_ptr<SendPacket>>& wake);
  static void wakeFirst(const std::vector<std::shared_ptr<SendPacket>>& wake);
  utils::Error waitFor(const std::shared_ptr<SendPacket>& sp, std::chrono::nanoseconds timeout, bool spin);
  bool writeQueued(Batch batch, uint64_t gen, TryWrite tryWrite, void* writeCtx, utils::Error* writeErr,
                   bool keepTurn);
  uint64_t nextID();
  std::chrono::nanoseconds effective(std::chrono::nanoseconds timeout) const;

  const std::chrono::nanoseconds default_timeout_;
  const size_t capacity_;
  const size_t max_bytes_;
  std::atomic<uint64_t> cursorID_{0};

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable not_empty_;
  std::condition_variable released_;  // a writer let go of lent frames
  std::atomic<uint64_t> events_{0};  // counts wakeTask calls
  std::list<std::shared_ptr<SendPacket>> queue_;
  size_t queued_bytes_ = 0;
  size_t inflight_bytes_ = 0;
  std::optional<utils::Error> stopped_;
  bool writing_ = false;  // a sender or the send task holds the write turn
  Batch handoff_;         // what a sender's write left for the send task
  uint64_t gen_ = 0;      // counts Stop and Restart: a new connection
  std::function<void()> starter_;
  bool taskRunning_ = false;  // a send task started on demand runs
  std::unordered_map<uint64_t, std::shared_ptr<SendPacket>> packetMap_;
};

}  // namespace marvok::engine
