// One group's election state on one node (`Raft`): the probe of its
// cluster (908), the election with its peers (902 votes, 903 announcement,
// 904 heartbeats) and the commit of the group's messages (905 proposal, 906
// commit). It has no thread of its own: its passes and heartbeats are timers
// of its center, its requests go out through the center without a waiting
// thread, and each answer (or its time-out) calls back.
//
// Thread safety: every public operation is safe from any thread; no lock of
// the state is held across a send, a callback or a log call.
//
// Lifetimes: a state is held by its center's table and by its jobs while
// they run; it holds its center weakly (`Center()` is null once the center
// is gone).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utils/clock.h"
#include "utils/context.h"
#include "utils/mutex.h"
#include "velqim/imnew/bean/usermessage.h"
#include "velqim/imnew/imraft/records.h"

namespace velqim::imnew::imraft {

using bean::UserMessage;

class RaftCenter;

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
  // Milliseconds on the center's steady clock (0: none since the last reset).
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
  // Gives a vote to candidate id when this node is free to (no leader known,
  // no vote given, or a vote for another candidate that won nothing within
  // the vote's life); true also for a repeated request of the candidate voted
  // for. Takes the lock.
  bool grantVote(const AddressNet& id, bool* fresh);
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
  // It waits in the calling thread: never call it from the election's own
  // threads, nor, on a virtual clock, from the thread that advances it.
  bool raft_leader_recv_msg(const AddressNet& recvId, const UserMessage& msg);
  // The same without waiting: the proposal goes out, the commit follows
  // the answer that reaches the threshold; decided (if given) runs once the
  // run commits or cannot, and finished (if given) once every proposal
  // request has been answered or has failed.
  void commitRun(const AddressNet& recvId, const UserMessage& msg, std::function<void()> finished,
                 std::function<void()> decided = nullptr);

  // clock: the center's (steady time of every period).
  Raft(std::weak_ptr<RaftCenter> center, GroupRaftNode node, std::vector<AddressNet> logicNodes,
       int64_t timeoutMs, int64_t raftCount, utils::Context::Ptr parent, std::shared_ptr<utils::SteadyClock> clock);
  ~Raft();

 private:
  friend class RaftCenter;

  std::shared_ptr<RaftCenter> center() const;
  int64_t nowMs() const { return clock_->NowMs(); }
  std::chrono::milliseconds candidatePauseLength() const;
  void heartbeatCheck();
  // Forgets a vote given to another candidate that no leader followed within
  // the vote's life (two election time-outs): that candidate lost, hung or
  // died, and a vote kept for it would keep this node from voting or standing
  // for good.
  void dropStaleVote(int64_t nowMs) REQUIRES(lock);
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

  const std::shared_ptr<utils::SteadyClock> clock_;

  mutable utils::Mutex lock;
  int64_t vote GUARDED_BY(lock) = 0;
  AddressNet votedFor GUARDED_BY(lock);
  int64_t votedAt GUARDED_BY(lock) = 0;  // ms (the clock's) of a vote for another candidate
  int64_t state GUARDED_BY(lock) = state_follower;
  AddressNet currentLeader GUARDED_BY(lock);
  uint64_t round GUARDED_BY(lock) = 0;
  utils::SteadyClock::time_point roundDeadline GUARDED_BY(lock);
  bool sendingHeartbeats GUARDED_BY(lock) = false;
  std::set<AddressNet> heartsInFlight GUARDED_BY(lock);  // one 904 in flight per entry
  bool probing GUARDED_BY(lock) = false;
  bool chainLive GUARDED_BY(lock) = true;  // the chain of election passes runs (not on a leader)
  std::atomic<int64_t> lastHeartBeartTime{0};
  std::atomic<int64_t> raftCount;
  const int64_t created;               // ms (the clock's)
  std::atomic<int64_t> lastActivity;   // ms (the clock's), creation counts
  std::atomic<int64_t> lastStrong{0};  // ms (the clock's), 0: never

  struct Entry {
    AddressNet id;
  };
  mutable utils::Mutex nodesMu_;
  std::map<std::string, Entry> currentNodes GUARDED_BY(nodesMu_);
  bool probedOnce_ GUARDED_BY(nodesMu_) = false;

  utils::Context::Ptr contextRoot;

  std::weak_ptr<RaftCenter> center_;
};

}  // namespace velqim::imnew::imraft
