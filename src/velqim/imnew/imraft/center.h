// A node's election center (`RaftCenter`): the election table
// `group_raft_list` (one `Raft` per group), its settings and clock, the
// network handle, the requests awaiting answers, and the bounds that hold
// whatever peers send: states held, commit runs at once (node-wide and per
// origin), requests pending, probe passes per second. The handlers of
// 901..908 are its methods (handlers.cc).
//
// Threads: the table runs on the node's timer service and a few workers
// (`RaftSettings::workers`), whatever peers send; requests wait for their
// answers without holding a thread, and no worker waits on a write: every
// send goes out on the center's senders, one lane per destination (one
// write at a time each), so a next hop that does not read holds its own
// lanes and nothing else. The table holds at most `maxStates` states (a full
// one ends its idlest), and a state with no cluster activity for a few probe
// periods ends.
//
// Thread safety: every public operation is safe from any thread. No table or
// state lock is held across a send, a handler, a callback or a log call.
//
// Lifetimes: the center keeps its transport (and so the node's Area) alive;
// a `Raft` keeps its center alive only while one of its jobs runs; handlers
// registered in the Area's router hold the center weakly. `Close` ends every
// state, stops the center's threads and waits, bounded, for handlers under
// way; call it before tearing down the Area.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "marvok/message_center/message_center.h"
#include "utils/clock.h"
#include "utils/context.h"
#include "utils/limiter.h"
#include "utils/mutex.h"
#include "utils/result.h"
#include "velqim/imnew/bean/usermessage.h"
#include "velqim/imnew/imraft/records.h"
#include "velqim/imnew/imraft/settings.h"
#include "velqim/imnew/imraft/state.h"
#include "velqim/imnew/imraft/transport.h"

namespace velqim::imnew::imdb {
class IMStore;
}  // namespace velqim::imnew::imdb

namespace velqim::imnew::imraft {

class RaftWorkers;
class RaftSender;

// Where committed messages go: the store, held for the call (null: none).
using StoreRef = std::function<std::shared_ptr<imdb::IMStore>()>;

class RaftCenter : public std::enable_shared_from_this<RaftCenter> {
 public:
  static std::shared_ptr<RaftCenter> New(std::shared_ptr<RaftTransport> net, StoreRef store,
                                         RaftSettings settings = {});
  // store must outlive the center.
  static std::shared_ptr<RaftCenter> New(std::shared_ptr<RaftTransport> net, imdb::IMStore* store,
                                         RaftSettings settings = {});
  ~RaftCenter();
  RaftCenter(const RaftCenter&) = delete;
  RaftCenter& operator=(const RaftCenter&) = delete;

  // Registers the handlers of 901..908 and their replies in the router.
  void RegisterRaftHandler();

  // Sends 901 to the five candidate ids; stops at the first failure.
  utils::Error RaftInit(const AddressNet& groupId);
  // The group's state, created and started when it has none; a full table
  // first ends its idlest state. Null for an id that is not 32 bytes or
  // once the center closed.
  std::shared_ptr<Raft> InitRaftNode(const AddressNet& groupId, const AddressNet& id) EXCLUDES(ulock, listMu_);
  std::shared_ptr<Raft> GetRaft(const AddressNet& groupId) const EXCLUDES(listMu_);
  // Hands the message (907) to every node of the group's cluster list.
  utils::Error SendRaftMessage(const UserMessage& msg, const AddressNet& recvId, const std::shared_ptr<Raft>& rf);

  // Handlers.
  using Ctl = std::shared_ptr<marvok::engine::Controller>;
  using Pkt = marvok::engine::Packet;
  using Msg = marvok::message_center::Message;
  void InitRaft_H(const Ctl& c, const Pkt& p, const Msg& m);
  void GroupLogicHeart_H(const Ctl& c, const Pkt& p, const Msg& m);
  void GroupLogicHeart_recv_H(const Ctl& c, const Pkt& p, const Msg& m);
  void Recv_H(const Ctl& c, const Pkt& p, const Msg& m);
  void GroupVote_H(const Ctl& c, const Pkt& p, const Msg& m);
  void CFM_Leader_H(const Ctl& c, const Pkt& p, const Msg& m);
  void Heart_RE_H(const Ctl& c, const Pkt& p, const Msg& m);
  void Leader_Recv_Msg_H(const Ctl& c, const Pkt& p, const Msg& m);
  void RecvMsg_H(const Ctl& c, const Pkt& p, const Msg& m);
  void Recv_CFM_Msg_H(const Ctl& c, const Pkt& p, const Msg& m);

  // Ends every state, stops the table's threads and waits (bounded by
  // closeWait) for handlers under way. Later creations fail. Safe to call
  // twice.
  void Close();
  bool Closed() const { return closed_.load(); }

  size_t StateCount() const EXCLUDES(listMu_);
  const RaftSettings& Settings() const { return settings_; }
  RaftTransport& Net() const { return *net_; }
  std::shared_ptr<imdb::IMStore> Store() const { return store_ ? store_() : nullptr; }
  const AddressNet& SelfId() const { return selfId_; }
  // Work of the center now under way: handlers, queued or running jobs and
  // requests awaiting an answer (tests and diagnostics).
  int64_t RunningTasks() const;
  // Requests awaiting an answer, and commit runs now waiting.
  size_t PendingAsks() const;
  size_t CommitRuns() const;
  // Messages refused over a bound (907 over the commit bounds, jobs over the
  // queue, requests over the pending bound), and states ended to make room.
  uint64_t Refused() const { return refused_.load(); }
  // Peer messages dropped by their checks: group messages (906, 907) that
  // do not speak for a member of a group held here, and 903s whose leader
  // is not their sender and a cluster entry.
  uint64_t Dropped() const { return dropped_.load(); }
  uint64_t Evicted() const { return evicted_.load(); }

  using AnswerFn = std::function<void(std::optional<utils::Bytes> reply, utils::Error err)>;
  // Sends a request and calls fn once: with the answer, or with the error
  // when the send failed or no answer came within the request wait.
  void Ask(uint64_t msgid, const AddressNet& to, const utils::Bytes& content, AnswerFn fn, bool searchSuper = false);
  // Runs fn on one of the table's workers, urgent jobs first; false (fn
  // dropped) when the queue is full or the center closed.
  bool Post(std::function<void()> fn, bool urgent = true);
  // Runs fn on the timer service at t (quick work only).
  void At(utils::SteadyClock::time_point t, std::function<void()> fn);
  // The clock of every period and time-out.
  utils::SteadyClock& Clock() const { return *clock_; }
  // The center's timers on the node's timer service (and, with
  // `workOnTimers`, its jobs and sends): a test on a virtual clock holds it
  // (the service beneath) to stop the node as a stopped process stops.
  utils::TimerService& Timers() const { return *timers_; }
  // Sends a message that expects no answer, on the destination's lane.
  void SendLater(uint64_t msgid, const AddressNet& to, const utils::Bytes& content);

 private:
  friend class Raft;
  RaftCenter(std::shared_ptr<RaftTransport> net, StoreRef store, RaftSettings settings);

  std::shared_ptr<Raft> NewRaft(const AddressNet& groupId, const AddressNet& id);
  // Removes the group's entry when it is rf.
  void Remove(const AddressNet& groupId, const Raft* rf) EXCLUDES(listMu_);
  // Whether a group message (906, 907) speaks for a member of a group this
  // node holds: its signature holds, `From` is its key's address and is in
  // the latest member list held. Otherwise it is dropped with a warning and
  // counted.
  bool groupMsgOk(const UserMessage& msg, const char* what);
  // Stores a committed message.
  void storeCommitted(const UserMessage& msg);
  // A commit run of msg on rf within the commit bounds (origin: who asked).
  void startCommit(const std::shared_ptr<Raft>& rf, const std::string& origin, const AddressNet& recvId,
                   const UserMessage& msg);
  void sendAsk(uint64_t msgid, const AddressNet& to, const utils::Bytes& content, AnswerFn fn, bool searchSuper,
               utils::SteadyClock::time_point deadline);
  void droppedOne(const char* why);
  // An answer under hash: to its waiting request, else to the process-wide
  // reply registry (and kept a moment for a request not yet registered).
  void answer(const utils::Bytes& hash, const std::optional<utils::Bytes>& content);
  void expire(const utils::Bytes& hash);
  bool takeProbeToken() EXCLUDES(probeMu_);
  void refusedOne(const char* what);
  marvok::message_center::MsgHandler bind(void (RaftCenter::*h)(const Ctl&, const Pkt&, const Msg&));

  const std::shared_ptr<RaftTransport> net_;
  const StoreRef store_;
  const RaftSettings settings_;
  const AddressNet selfId_;
  // The center's scope on the node's timer service (held by workers_ and
  // sender_ too), and its clock.
  const std::shared_ptr<utils::TimerService> timers_;
  const std::shared_ptr<utils::SteadyClock> clock_;
  const utils::Context::Ptr root_;
  const std::shared_ptr<RaftWorkers> workers_;
  const std::shared_ptr<RaftSender> sender_;

  utils::Mutex ulock;  // serialises InitRaftNode
  mutable utils::Mutex listMu_ ACQUIRED_AFTER(ulock);
  std::unordered_map<std::string, std::shared_ptr<Raft>> group_raft_list GUARDED_BY(listMu_);

  struct Pending {
    AnswerFn fn;
  };
  mutable utils::Mutex askMu_;
  std::unordered_map<std::string, Pending> asks_ GUARDED_BY(askMu_);
  std::unordered_map<std::string, std::optional<utils::Bytes>> early_ GUARDED_BY(askMu_);
  std::deque<std::string> earlyOrder_ GUARDED_BY(askMu_);

  utils::Mutex probeMu_;
  double probeTokens_ GUARDED_BY(probeMu_);
  utils::SteadyClock::time_point probeRefill_ GUARDED_BY(probeMu_);

  // Commit runs (907): maxCommitRuns in all, maxCommitRunsPerOrigin for one
  // origin; shared with the runs' end callbacks, which give places back.
  const std::shared_ptr<utils::Limiter> commitRuns_ = std::make_shared<utils::Limiter>(
      "commit runs", settings_.maxCommitRuns, settings_.maxCommitRunsPerOrigin);

  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> refused_{0}, evicted_{0}, dropped_{0};
  std::atomic<int64_t> lastDropLog_{INT64_MIN / 2};  // ms (the clock's) of the last drop warning
  mutable utils::Mutex tasksMu_;
  std::condition_variable tasksCv_;
  int64_t tasks_ GUARDED_BY(tasksMu_) = 0;
};

}  // namespace velqim::imnew::imraft
