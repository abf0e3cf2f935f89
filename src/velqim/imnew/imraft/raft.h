// Per-group election state and the two-phase commit of group messages.
//
// Every group has a small cluster: the nodes nearest to five candidate ids
// derived from the group id. Each cluster node keeps one `Raft` per group in
// its node's table (`RaftCenter`); the state probes the cluster every minute
// (908), elects a leader with its peers (902 votes, 903 announcement, 904
// heartbeats) and commits the group's messages (907 hand-over, 905 proposal,
// 906 commit; every committing node also stores the message itself).
//
// One `RaftCenter` per node: the election table `group_raft_list`, `ulock`,
// the settings and the network handle. The process keeps one default center
// (`Default`), used by the free functions at the bottom; tests make several.
//
// Threads: the whole table runs on one timer thread and a few workers of its
// center (`RaftSettings::workers`), whatever peers send; requests wait for
// their answers without holding a thread, and no worker waits on a write:
// every send goes out on the center's senders, one lane per destination
// (one write at a time each), so a next hop that does not read holds its own
// lanes and nothing else. The table holds at most
// `maxStates` states (a full one ends its idlest), and a state with no
// cluster activity for a few probe periods ends.
//
// Thread safety: every public operation is safe from any thread. No table or
// state lock is held across a send, a handler, a callback or a log call.
//
// Lifetimes: a `Raft` keeps its center alive only while one of its jobs runs;
// the center keeps its transport (and so the node's Area) alive. Handlers
// registered in the Area's router hold the center weakly. `Close` ends every
// state, stops the center's threads and waits, bounded, for handlers under
// way; call it before tearing down the Area.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "marvok/message_center/hooks.h"
#include "marvok/message_center/message_center.h"
#include "marvok/nodeStore/addr.h"
#include "utils/context.h"
#include "utils/result.h"
#include "velqim/imnew/bean/usermessage.h"

namespace marvok {
class Area;
}  // namespace marvok
namespace velqim::imnew {
class IMNode;
}  // namespace velqim::imnew
namespace velqim::imnew::imdb {
class IMStore;
}  // namespace velqim::imnew::imdb

namespace velqim::imnew::imraft {

using bean::UserMessage;
using marvok::nodeStore::AddressNet;

inline constexpr const char* ERROR_node_info_is_nil = " NodeInfo is nil";

// The largest 256-bit number, base of the candidate ids.
inline constexpr const char* Str_maxNumber = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// Election states.
inline constexpr int64_t state_follower = 0;
inline constexpr int64_t state_candidate = 1;
inline constexpr int64_t state_leader = 2;

// Reasons of `reDefault`.
inline constexpr int reDefault_lost = 1;
inline constexpr int reDefault_leader = 2;
inline constexpr int reDefault_heartbeat = 3;

class Raft;

// Test hooks: points inside the election where a test can act without
// sleeping. Each runs in the election's own thread, with no lock held.
struct RaftHooks {
  // An election round has started (its number, counted per state from 1)
  // and its vote requests are about to leave.
  std::function<void(Raft&, uint64_t round)> onRoundStart;
  // The heartbeat check found the last heartbeat too old and is about to
  // forget the leader.
  std::function<void(Raft&)> onHeartbeatTimeout;
  // Runs in a worker of the node (its network id) before each job, with no
  // lock held: a test may hold the workers there, as a stopped process
  // holds them.
  std::function<void(const AddressNet& node)> beforeJob;
};

// The election and commit periods. Defaults are the protocol's; tests
// shorten them, keeping heartBeatTimes : requestWait : heartBeatTimeout at
// 3 : 5 : 7.
struct RaftSettings {
  std::chrono::milliseconds probePeriod{60000};        // cluster probe (`LoopMutcase`)
  std::chrono::milliseconds electionTimeOut{5000};     // longest wait for the next vote answer
  std::chrono::milliseconds heartBeatTimeout{7000};    // silence after which a leader is forgotten
  std::chrono::milliseconds heartBeatTimes{3000};      // leader's pause between heartbeats
  std::chrono::milliseconds candidatePause{3000};      // least pause before standing
  std::chrono::milliseconds candidatePauseSpread{1000};  // plus uniform [0, spread)
  std::chrono::milliseconds candidateTicker{3000};     // election task's pace after its first candidacy
  std::chrono::milliseconds requestWait{5000};         // each 902..908 request
  std::chrono::milliseconds ackPoll{100};              // commit's acknowledgement poll
  int64_t raftCount = 5;                               // cluster size of a state before its first probe
  size_t maxStates = 1000;                             // election states a node holds at most
  std::chrono::milliseconds closeWait{30000};          // bound of `Close`'s wait for tasks
  // Entries a cluster list holds at most (every node that ever answered a
  // probe stays listed).
  size_t maxClusterNodes = 16;
  // A state that sees no cluster activity (an answered probe, a vote, a
  // heartbeat, a commit) for this many probe periods ends.
  int idleProbePeriods = 3;
  // Threads that serve every state's timers and sends (besides one timer
  // thread), and the jobs they may have queued.
  size_t workers = 4;
  size_t maxQueuedJobs = 8192;
  // Requests awaiting an answer, node-wide; over it a request is not sent
  // (it counts as failed).
  size_t maxPendingAsks = 16384;
  // Threads that write the center's sends (made as needed, at most one per
  // destination at a time), and the sends one destination may have queued;
  // a send still queued after a request wait is dropped unsent.
  size_t sendThreads = 16;
  size_t maxQueuedPerDestination = 256;
  // Commit runs (907) at once, node-wide and per origin (the message's
  // sender); over either a 907 is refused with a warning.
  size_t maxCommitRuns = 256;
  size_t maxCommitRunsPerOrigin = 64;
  // Probe passes per second, node-wide, of states that no cluster has used
  // yet (no vote, heartbeat or commit); over it such a pass waits for the
  // next period.
  double probeBudgetPerSecond = 50;
  RaftHooks hooks;
};

// What the election layer uses of the node's Area. The Area adapter is the
// one the program uses; tests may give a double.
class RaftTransport {
 public:
  using Content = std::optional<utils::Bytes>;
  virtual ~RaftTransport() = default;
  virtual AddressNet GetNetId() const = 0;
  virtual utils::Error SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) = 0;
  virtual marvok::message_center::WaitResult SendSearchSuperMsgWaitRequest(uint64_t msgid,
                                                                           const AddressNet& recvid,
                                                                           const Content& content,
                                                                           std::chrono::nanoseconds timeout) = 0;
  virtual utils::Error SendP2pMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) = 0;
  virtual marvok::message_center::P2pWaitResult SendP2pMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                                      const Content& content,
                                                                      std::chrono::nanoseconds timeout) = 0;
  virtual utils::Error SendP2pReplyMsg(const marvok::message_center::Message& request, uint64_t msgid,
                                       const Content& content) = 0;
  // Sends a request without waiting; the result is its hash, under which
  // its answer comes back (to `Recv_H` or `GroupLogicHeart_recv_H`). The
  // answer may arrive before the call returns (a request to this node).
  virtual utils::Result<utils::Bytes> SendP2pRequest(uint64_t msgid, const AddressNet& recvid,
                                                     const Content& content) = 0;
  virtual utils::Result<utils::Bytes> SendSearchSuperRequest(uint64_t msgid, const AddressNet& recvid,
                                                             const Content& content) = 0;
  // The same, calling before (when given) with the request's hash before
  // the request leaves, so that its answer is awaited before it can come.
  // A transport that cannot tell the hash first sends as above and never
  // calls before (the answer is then matched as it comes).
  using BeforeSend = std::function<void(const utils::Bytes& hash)>;
  virtual utils::Result<utils::Bytes> SendP2pRequestAwaited(uint64_t msgid, const AddressNet& recvid,
                                                            const Content& content, const BeforeSend& before) {
    (void)before;
    return SendP2pRequest(msgid, recvid, content);
  }
  virtual utils::Result<utils::Bytes> SendSearchSuperRequestAwaited(uint64_t msgid, const AddressNet& recvid,
                                                                    const Content& content,
                                                                    const BeforeSend& before) {
    (void)before;
    return SendSearchSuperRequest(msgid, recvid, content);
  }
  virtual void Register_search_super(uint64_t msgid, marvok::message_center::MsgHandler h) = 0;
  virtual void Register_p2p(uint64_t msgid, marvok::message_center::MsgHandler h) = 0;
};

// The transport of a node's Area, and one over a bare message center (the
// Area forwards to it unchanged).
std::shared_ptr<RaftTransport> AreaTransport(std::shared_ptr<marvok::Area> area);
std::shared_ptr<RaftTransport> MessageCenterTransport(std::shared_ptr<marvok::message_center::MessageCenter> mc);

// Where committed messages go: the store, held for the call (null: none).
using StoreRef = std::function<std::shared_ptr<imdb::IMStore>()>;

// A node's identity in one group's election.
struct GroupRaftNode {
  AddressNet Group_ID;
  AddressNet ID;              // the id under which this node holds the state
  AddressNet CurrentNetAddr;  // this node's own network id; never on the wire

  // Wire form: Group_ID and ID.
  utils::Result<utils::Bytes> Proto() const;
};

// Absent content: ERROR_node_info_is_nil. Bytes that do not decode: the
// decoder's error.
utils::Result<std::optional<GroupRaftNode>> ParseGroupRaft(std::optional<std::string_view> bs);

// The five candidate ids of a group: the id, then the id XOR k * floor(max/5)
// for k = 1..4, each left-padded to 32 bytes.
std::vector<AddressNet> GetCandidateAddrNetByAddrNet(const AddressNet& id);

// "1", "t", "T", "TRUE", "true", "True" are true; anything else false.
bool ParseBoolAnswer(std::string_view s);

// Whether a vote of `vote` wins with a cluster of `raftCount` (more than
// the whole-number half), and the acknowledgements a commit needs.
inline bool VoteWins(int64_t vote, int64_t raftCount) { return vote > raftCount / 2; }
inline int64_t CommitThreshold(int64_t raftCount) { return raftCount / 2; }

// A hand-over between two tasks with no buffer: the sender returns once the
// receiver has taken the value. Both sides are bounded by a deadline or a
// context; after Close every send fails at once.
template <class T>
class Handoff {
 public:
  using Clock = std::chrono::steady_clock;

  // True when a receiver took the value before the deadline.
  bool Send(T v, Clock::time_point deadline, const utils::Context::Ptr& ctx = nullptr);
  // A value from a waiting sender, without waiting.
  std::optional<T> TryRecv();
  // Waits for a sender until the deadline or the context's end.
  std::optional<T> Recv(Clock::time_point deadline, const utils::Context::Ptr& ctx = nullptr);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  uint64_t put_ = 0, taken_ = 0;
  bool closed_ = false;
};

template <class T>
bool Handoff<T>::Send(T v, Clock::time_point deadline, const utils::Context::Ptr& ctx) {
  uint64_t cb = ctx ? ctx->OnCancel([this] {
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
  })
                    : 0;
  bool ok = false;
  {
    std::unique_lock<std::mutex> lk(mu_);
    auto gone = [&] { return closed_ || (ctx && ctx->Done()); };
    // One value in flight at a time.
    cv_.wait_until(lk, deadline, [&] { return gone() || !slot_.has_value(); });
    if (!gone() && !slot_.has_value()) {
      slot_.emplace(std::move(v));
      const uint64_t mine = ++put_;
      cv_.notify_all();
      cv_.wait_until(lk, deadline, [&] { return taken_ >= mine || gone(); });
      if (taken_ >= mine) {
        ok = true;
      } else {
        slot_.reset();  // withdrawn: nobody took it in time
        taken_ = mine;
        cv_.notify_all();
      }
    }
  }
  if (ctx) ctx->RemoveOnCancel(cb);
  return ok;
}

template <class T>
std::optional<T> Handoff<T>::TryRecv() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!slot_) return std::nullopt;
  std::optional<T> out = std::move(slot_);
  slot_.reset();
  taken_ = put_;
  cv_.notify_all();
  return out;
}

template <class T>
std::optional<T> Handoff<T>::Recv(Clock::time_point deadline, const utils::Context::Ptr& ctx) {
  uint64_t cb = ctx ? ctx->OnCancel([this] {
    std::lock_guard<std::mutex> lk(mu_);
    cv_.notify_all();
  })
                    : 0;
  std::optional<T> out;
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return slot_.has_value() || closed_ || (ctx && ctx->Done()); });
    if (slot_ && !(ctx && ctx->Done())) {
      out = std::move(slot_);
      slot_.reset();
      taken_ = put_;
      cv_.notify_all();
    }
  }
  if (ctx) ctx->RemoveOnCancel(cb);
  return out;
}

template <class T>
void Handoff<T>::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

class RaftCenter;
class RaftWorkers;
class RaftSender;

// One group's election state on one node. Its work runs on its center's
// timer thread and workers (no thread of its own): the probe, the election
// passes and, on a leader, the heartbeats are timers; every request goes out
// without a waiting thread and its answer (or its time-out) calls back.
class Raft : public std::enable_shared_from_this<Raft> {
 public:
  using BoolCallback = std::function<void(bool)>;

  // Fields, in the protocol's order (the locked ones through accessors).
  const GroupRaftNode node;
  const AddressNet me;
  const int64_t timeout;  // milliseconds without a heartbeat before a new election
  const std::vector<AddressNet> logicNodes;

  int64_t Vote() const;
  AddressNet VotedFor() const;
  int64_t State() const;
  AddressNet CurrentLeader() const;
  int64_t LastHeartBeartTime() const { return lastHeartBeartTime.load(); }
  // The current election round (0 before the first candidacy).
  uint64_t Round() const;
  // This group's cluster size for majorities (5 until the first probe pass).
  int64_t RaftCount() const { return raftCount.load(); }
  // The cluster list: the nodes that answered this state's probes.
  std::vector<AddressNet> CurrentNodes() const;
  bool HasCurrentNode(const AddressNet& id) const;
  // Adds to the cluster list (tests and the probe).
  void AddCurrentNode(const AddressNet& id);
  // True once `Destroy` (or the center's Close) ended the state.
  bool Destroyed() const;
  // The node's center (null once it is gone).
  std::shared_ptr<RaftCenter> Center() const { return center(); }

  // Setters under `lock`.
  void setStatus(int64_t s);
  void setVoteFor(const AddressNet& id);
  void setCurrentLeader(const AddressNet& id);
  void setVote(int64_t v);
  void voteAdd();
  void reDefault(int reason);
  bool raft_heart_re(const AddressNet& sender);
  // A vote answer of the given round: counted only while that round runs.
  void voteAnswer(uint64_t round, bool granted);

  // One pass of the election task: the heartbeat check, then, after the
  // candidate pause, a candidacy when free.
  void doRaft();
  bool becomeCandidate();
  // Starts a round: votes for itself and asks the cluster.
  void election();
  // One probe pass.
  void LoopMutcase();
  void Destroy();

  // The cluster broadcast: to every cluster node but this one, side by side,
  // each request with its own wait; fn gets each answer as it arrives, done
  // (if given) runs once every request has been answered or has failed.
  void raft_broadcast(const AddressNet& id, const std::optional<UserMessage>& msg, uint64_t msgid,
                      const BoolCallback& fn, std::function<void()> done = nullptr);
  void raft_vote(const AddressNet& id, const BoolCallback& fn);
  void raft_cfm_leader(const AddressNet& id, const BoolCallback& fn);
  void raft_heart(const AddressNet& id, const BoolCallback& fn);
  void raft_recv_msg(const AddressNet& id, const UserMessage& msg, const BoolCallback& fn,
                     std::function<void()> done = nullptr);
  void raft_cfm_msg(const AddressNet& id, const UserMessage& msg, const BoolCallback& fn);

  // The commit run of one message; returns true in every case, once the
  // proposal is acknowledged or every proposal request has ended.
  bool raft_leader_recv_msg(const AddressNet& recvId, const UserMessage& msg);
  // The same without waiting: the proposal goes out, the commit follows
  // the answer that reaches the threshold; decided (if given) runs once the
  // run commits or cannot, and finished (if given) once every proposal
  // request has been answered or has failed.
  void commitRun(const AddressNet& recvId, const UserMessage& msg, std::function<void()> finished,
                 std::function<void()> decided = nullptr);

  Raft(std::weak_ptr<RaftCenter> center, GroupRaftNode node, std::vector<AddressNet> logicNodes,
       int64_t timeoutMs, int64_t raftCount, utils::Context::Ptr parent);
  ~Raft();

 private:
  friend class RaftCenter;

  std::shared_ptr<RaftCenter> center() const;
  std::chrono::milliseconds candidatePauseLength() const;
  void heartbeatCheck();
  void heartbeatStep();
  void candidateStep();
  // Runs fn on a worker after d (while the state lives).
  void later(std::chrono::milliseconds d, void (Raft::*fn)());
  static void runLater(const std::weak_ptr<Raft>& w, void (Raft::*fn)());
  // Stops the heartbeats (the state ends). True when it was sending them.
  bool stepDown();
  void commitNow(const AddressNet& recvId, const UserMessage& msg);
  void roundCheck(uint64_t round);
  void finishProbe(const std::vector<AddressNet>& repliers);
  // Cluster activity: strong (a vote, a heartbeat, a commit) or a probe answer.
  void noteActivity(bool strong);
  // Eviction order: lower is idler.
  std::pair<bool, int64_t> busyness(int64_t nowMs, int64_t windowMs) const;

  mutable std::mutex lock;
  int64_t vote = 0;
  AddressNet votedFor;
  int64_t state = state_follower;
  AddressNet currentLeader;
  uint64_t round = 0;
  std::chrono::steady_clock::time_point roundDeadline;
  bool sendingHeartbeats = false;
  std::set<AddressNet> heartsInFlight;  // one 904 in flight per entry
  bool probing = false;
  bool chainLive = true;  // the chain of election passes runs (not on a leader)
  std::atomic<int64_t> lastHeartBeartTime{0};
  std::atomic<int64_t> raftCount;
  const int64_t created;               // ms (steady)
  std::atomic<int64_t> lastActivity;   // ms (steady), creation counts
  std::atomic<int64_t> lastStrong{0};  // ms (steady), 0: never

  struct Entry {
    AddressNet id;
  };
  mutable std::mutex nodesMu_;
  std::map<std::string, Entry> currentNodes;
  bool probedOnce_ = false;

  utils::Context::Ptr contextRoot;

  std::weak_ptr<RaftCenter> center_;
};

// A node's election table, settings and network handle.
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
  std::shared_ptr<Raft> InitRaftNode(const AddressNet& groupId, const AddressNet& id);
  std::shared_ptr<Raft> GetRaft(const AddressNet& groupId) const;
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

  size_t StateCount() const;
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
  // Runs fn on the timer thread at t (quick work only).
  void At(std::chrono::steady_clock::time_point t, std::function<void()> fn);
  // Sends a message that expects no answer, on the destination's lane.
  void SendLater(uint64_t msgid, const AddressNet& to, const utils::Bytes& content);

 private:
  friend class Raft;
  RaftCenter(std::shared_ptr<RaftTransport> net, StoreRef store, RaftSettings settings);

  std::shared_ptr<Raft> NewRaft(const AddressNet& groupId, const AddressNet& id);
  // Removes the group's entry when it is rf.
  void Remove(const AddressNet& groupId, const Raft* rf);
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
               std::chrono::steady_clock::time_point deadline);
  void droppedOne(const char* why);
  // An answer under hash: to its waiting request, else to the process-wide
  // reply registry (and kept a moment for a request not yet registered).
  void answer(const utils::Bytes& hash, const std::optional<utils::Bytes>& content);
  void expire(const utils::Bytes& hash);
  bool takeCommitSlot(const std::string& origin);
  bool takeProbeToken();
  void giveCommitSlot(const std::string& origin);
  void refusedOne(const char* what);
  marvok::message_center::MsgHandler bind(void (RaftCenter::*h)(const Ctl&, const Pkt&, const Msg&));

  const std::shared_ptr<RaftTransport> net_;
  const StoreRef store_;
  const RaftSettings settings_;
  const AddressNet selfId_;
  const utils::Context::Ptr root_;
  const std::shared_ptr<RaftWorkers> workers_;
  const std::shared_ptr<RaftSender> sender_;

  std::mutex ulock;  // serialises InitRaftNode
  mutable std::mutex listMu_;
  std::unordered_map<std::string, std::shared_ptr<Raft>> group_raft_list;

  struct Pending {
    AnswerFn fn;
  };
  mutable std::mutex askMu_;
  std::unordered_map<std::string, Pending> asks_;
  std::unordered_map<std::string, std::optional<utils::Bytes>> early_;
  std::deque<std::string> earlyOrder_;

  std::mutex probeMu_;
  double probeTokens_;
  std::chrono::steady_clock::time_point probeRefill_ = std::chrono::steady_clock::now();

  mutable std::mutex commitMu_;
  size_t commitRuns_ = 0;
  std::unordered_map<std::string, size_t> commitByOrigin_;

  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> refused_{0}, evicted_{0}, dropped_{0};
  std::atomic<int64_t> lastDropLog_{INT64_MIN / 2};  // ms (steady) of the last drop warning
  mutable std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int64_t tasks_ = 0;
};

// The election center of an IM node, made on first use over the node's
// Area (or bare message center) and store; kept as long as the node.
std::shared_ptr<RaftCenter> RaftOf(IMNode& im);
// Settings of the node's center; they take effect when given before its
// first use (before `RegisterIM`).
void SetRaftSettings(IMNode& im, RaftSettings settings);
// Registers the node's election handlers (called by `RegisterIM`).
void RegisterRaftHandler(const std::shared_ptr<IMNode>& im);

// The process default center: the one given to SetDefault, else the
// center of the process default IM node (null before `RegisterIM`).
std::shared_ptr<RaftCenter> Default();
void SetDefault(std::shared_ptr<RaftCenter> c);

// The protocol's operations on the default center.
utils::Error RaftInit(const AddressNet& groupId);
std::shared_ptr<Raft> GetRaft(const AddressNet& groupId);
utils::Error SendRaftMessage(const UserMessage& msg, const AddressNet& recvId, const std::shared_ptr<Raft>& rf);

}  // namespace velqim::imnew::imraft
