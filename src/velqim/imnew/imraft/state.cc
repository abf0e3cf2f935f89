/*
 * Runs one group's election and commits as a chain of short steps: each does its work, then sets a
 * timer or leaves a callback that posts the next step to the center's workers. Probe passes fill
 * currentNodes, whose size becomes raftCount, the base of both majorities. Candidate passes go
 * from doRaft through candidateStep and election to voteAnswer and roundCheck, and a winner goes
 * on with heartbeatStep. Votes, state and leader are guarded by lock, the cluster list by
 * nodesMu_. Destroy ends the passes by cancelling contextRoot, which the steps check before they
 * go on.
 */
#include "velqim/imnew/imraft/state.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

#include "marvok/engine/log.h"
#include "marvok/nodeStore/addr.h"
#include "utils/plainlog.h"
#include "velqim/config/config.h"
#include "velqim/imnew/imraft/center.h"

namespace velqim::imnew::imraft {

namespace cfg = velqim::config;
using marvok::nodeStore::B58String;

namespace {

std::string B58(const AddressNet& id) { return B58String(id); }
const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

// The initializers build on each other (me on node, created on clock_, lastActivity on created),
// so the members must be declared in that order. Starting lastActivity at the creation time gives
// a new state its full idle allowance.
Raft::Raft(std::weak_ptr<RaftCenter> center, GroupRaftNode n, std::vector<AddressNet> logic, int64_t timeoutMs,
           int64_t count, utils::Context::Ptr parent, std::shared_ptr<utils::SteadyClock> clock)
    : node(std::move(n)),
      me(node.ID),
      timeout(timeoutMs),
      logicNodes(std::move(logic)),
      clock_(std::move(clock)),
      raftCount(count),
      created(clock_->NowMs()),
      lastActivity(created),
      contextRoot(utils::Context::WithCancel(parent)),
      center_(std::move(center)) {}

// Covers a state that is released without Destroy: contexts derived from contextRoot still end
// with it.
Raft::~Raft() { contextRoot->Cancel(); }

// Null once the center is gone. The state does not keep its center alive, so a caller must hold
// the returned pointer for as long as it uses the center or its settings.
std::shared_ptr<RaftCenter> Raft::center() const { return center_.lock(); }

int64_t Raft::Vote() const {
  utils::MutexLock lk(lock);
  return vote;
}
AddressNet Raft::VotedFor() const {
  utils::MutexLock lk(lock);
  return votedFor;
}
int64_t Raft::State() const {
  utils::MutexLock lk(lock);
  return state;
}
AddressNet Raft::CurrentLeader() const {
  utils::MutexLock lk(lock);
  return currentLeader;
}
uint64_t Raft::Round() const {
  utils::MutexLock lk(lock);
  return round;
}
// Returns a copy, so that callers can send to the entries without holding nodesMu_.
std::vector<AddressNet> Raft::CurrentNodes() const {
  utils::MutexLock lk(nodesMu_);
  std::vector<AddressNet> out;
  out.reserve(currentNodes.size());
  for (const auto& [k, v] : currentNodes) out.push_back(v.id);
  return out;
}
bool Raft::HasCurrentNode(const AddressNet& id) const {
  utils::MutexLock lk(nodesMu_);
  return currentNodes.count(id) > 0;
}
// An id already listed is left as it is. raftCount does not change here; it takes the list's size
// at the end of the next probe pass.
void Raft::AddCurrentNode(const AddressNet& id) {
  utils::MutexLock lk(nodesMu_);
  currentNodes.emplace(id, Entry{id});
}
bool Raft::Destroyed() const { return contextRoot->Done(); }

void Raft::setStatus(int64_t s) {
  utils::MutexLock lk(lock);
  state = s;
}
void Raft::setVoteFor(const AddressNet& id) {
  utils::MutexLock lk(lock);
  votedFor = id;
}
void Raft::setCurrentLeader(const AddressNet& id) {
  utils::MutexLock lk(lock);
  currentLeader = id;
}
void Raft::setVote(int64_t v) {
  utils::MutexLock lk(lock);
  vote = v;
}
void Raft::voteAdd() {
  utils::MutexLock lk(lock);
  ++vote;
}

// Drops the vote and the candidacy or leadership, but keeps currentLeader, so a node that follows
// a leader still cannot stand. Vote answers still on their way turn stale, because the state is no
// longer candidate. The reason is only logged.
void Raft::reDefault(int reason) {
  MLOG_I("iiiiiiiiiiiiiiiiiiiiiiiiii %d", reason);
  utils::MutexLock lk(lock);
  vote = 0;
  votedFor.clear();
  state = state_follower;
}

bool Raft::raft_heart_re(const AddressNet& sender) {
  {
    // Under the lock, so that the heartbeat check never clears a heartbeat
    // that lands while it decides.
    utils::MutexLock lk(lock);
    // The latest sender replaces any earlier leader. While it is set, becomeCandidate fails and
    // grantVote refuses new ids, until heartbeatCheck clears it.
    currentLeader = sender;
    lastHeartBeartTime.store(nowMs());
  }
  noteActivity(true);
  ALOG_INFO("接收到来自领导节点" + B58(sender) + "的心跳检测\n");
  return true;
}

// Any activity puts off the idle end. Strong activity also makes lastStrong non-zero, which takes
// the state out of the probe budget and lets busyness rank it as recent.
void Raft::noteActivity(bool strong) {
  const int64_t now = nowMs();
  lastActivity.store(now);
  if (strong) lastStrong.store(now);
}

std::pair<bool, int64_t> Raft::busyness(int64_t nowMs, int64_t windowMs) const {
  // States with a recent vote, heartbeat or commit are kept before the
  // others, and among them the longest-standing ones (a flood of new
  // clusters displaces its own members first); among the others the idlest
  // goes first.
  const int64_t strong = lastStrong.load();
  // Zero means no strong activity yet. Without that test, a clock still near zero would make an
  // unused state look recent.
  const bool recent = strong != 0 && nowMs - strong < windowMs;
  // Pairs compare from left to right and the smaller one is less busy. Two recent states created
  // at 1000 and 5000 give -1000 and -5000, so the older one ranks higher.
  return {recent, recent ? -created : lastActivity.load()};
}

// Turns a timer that has come due into a job for the workers. The weak pointer keeps a pending
// timer from holding a discarded state alive.
void Raft::runLater(const std::weak_ptr<Raft>& w, void (Raft::*fn)()) {
  auto r = w.lock();
  if (!r || r->Destroyed()) return;
  auto c = r->center();
  if (!c) return;
  // By default the candidate and heartbeat steps run against time-outs of a few seconds, while a
  // probe comes round once a minute and can wait.
  const bool urgent = fn != &Raft::LoopMutcase;
  if (!c->Post(
          [r, fn] {
            // Checked again because the state may have been destroyed while the job was queued;
            // the job's reference keeps the object alive, not active.
            if (!r->Destroyed()) ((*r).*fn)();
          },
          urgent)) {
    // The queue is full: the chain of this state's work goes on shortly.
    std::weak_ptr<Raft> again = r;
    c->At(r->clock_->Now() + std::chrono::milliseconds(50), [again, fn] { runLater(again, fn); });
  }
}

// The delay counts from now, not from when the running step was due. Without a center nothing is
// set and the chain ends.
void Raft::later(std::chrono::milliseconds d, void (Raft::*fn)()) {
  auto c = center();
  if (!c) return;
  std::weak_ptr<Raft> w = weak_from_this();
  c->At(clock_->Now() + d, [w, fn] { runLater(w, fn); });
}

// Probe ----------------------------------------------------------------------

void Raft::LoopMutcase() {
  auto c = center();
  if (!c || Destroyed()) return;
  const auto& s = c->Settings();
  // Set before the early returns below, so that a pass without a token, or one that finds the last
  // still out, skips one period instead of ending the probes.
  later(s.probePeriod, &Raft::LoopMutcase);
  // A state no cluster has yet used probes within the node's probe budget,
  // so that made-up groups cannot turn into a storm of probes.
  if (lastStrong.load() == 0 && !c->takeProbeToken()) {
    // A skipped pass never reaches finishProbe, so the idle limit is checked here as well. With
    // the defaults it is 3 * 60000 = 180000 ms.
    const int64_t idleMs = static_cast<int64_t>(s.idleProbePeriods) * s.probePeriod.count();
    if (nowMs() - lastActivity.load() > idleMs) Destroy();
    return;
  }
  {
    utils::MutexLock lk(lock);
    if (probing) return;  // the last pass is still out
    probing = true;
  }
  // The candidates are asked side by side; an unanswered one does not stop
  // the others.
  struct Pass {
    std::mutex mu;
    size_t remaining;
    std::vector<AddressNet> repliers;
  };
  // Shared by the callbacks of one pass, which may run in different threads; the last one to
  // arrive carries the result on.
  auto pass = std::make_shared<Pass>();
  pass->remaining = logicNodes.size();
  std::weak_ptr<Raft> w = weak_from_this();
  for (const auto& cand : logicNodes) {
    c->Ask(
        cfg::MSGID_raft_group_logic_heart, cand, node.Group_ID,
        [w, pass, cand](std::optional<utils::Bytes> reply, utils::Error err) {
          if (err) MLOG_D("raft probe %s: %s", B58(cand).c_str(), err.c_str());
          bool last;
          std::vector<AddressNet> repliers;
          {
            std::lock_guard<std::mutex> lk(pass->mu);
            // The answer is itself the id of the node that replied, hence the length check.
            // Several candidate ids can lead to the same node, which is collected once.
            if (!err && reply && reply->size() == 32 &&
                std::find(pass->repliers.begin(), pass->repliers.end(), *reply) == pass->repliers.end())
              pass->repliers.push_back(*reply);
            // Failed requests count down too, so dead candidates cannot keep the pass open.
            last = --pass->remaining == 0;
            if (last) repliers = pass->repliers;
          }
          if (!last) return;
          auto self = w.lock();
          if (!self) return;
          auto c = self->center();
          // If the queue refuses the job, the pass is finished right here; otherwise probing would
          // stay true and block every later pass.
          if (!c || !c->Post([self, repliers] { self->finishProbe(repliers); }, false)) self->finishProbe(repliers);
        },
        true);
  }
}

void Raft::finishProbe(const std::vector<AddressNet>& repliers) {
  {
    utils::MutexLock lk(lock);
    // Cleared before any return below, so that the next pass can start whatever this one decides.
    probing = false;
  }
  auto c = center();
  if (!c || Destroyed()) return;
  const auto& s = c->Settings();
  MLOG_I("循环检查逻辑节点数量： %zu", repliers.size());
  if (!repliers.empty()) noteActivity(false);
  bool destroy = false;
  size_t size = 0;
  {
    utils::MutexLock lk(nodesMu_);
    // Taken before the merge: the pass that first brings answers cannot end the state. If this
    // node's network id is still absent after a later pass, the node does not belong to the
    // cluster and the state ends.
    const bool wasFilled = probedOnce_ && !currentNodes.empty();
    for (const auto& r : repliers)
      if (currentNodes.size() < s.maxClusterNodes) currentNodes.emplace(r, Entry{r});
    if (!repliers.empty()) probedOnce_ = true;
    destroy = wasFilled && !currentNodes.empty() && currentNodes.count(node.CurrentNetAddr) == 0;
    size = currentNodes.size();
  }
  // This group's own cluster size; other groups keep theirs.
  raftCount.store(static_cast<int64_t>(size));
  const int64_t idleMs = static_cast<int64_t>(s.idleProbePeriods) * s.probePeriod.count();
  // A pass with answers has just renewed lastActivity, so only a run of silent passes, with no
  // votes, heartbeats or commits between them, gets this far.
  if (!destroy && nowMs() - lastActivity.load() > idleMs) {
    MLOG_I("raft %s: no cluster activity for %d probe periods, state ends", B58(node.Group_ID).c_str(),
           s.idleProbePeriods);
    destroy = true;
  }
  if (destroy) Destroy();
}

void Raft::Destroy() {
  MLOG_I("销毁>> %s", B58(node.Group_ID).c_str());
  // Cancelled first, so that queued steps and due timers stop at their Destroyed check while the
  // rest is taken down.
  contextRoot->Cancel();
  {
    utils::MutexLock lk(lock);
    sendingHeartbeats = false;
  }
  if (auto c = center()) c->Remove(node.Group_ID, this);
}

// Broadcast ------------------------------------------------------------------

void Raft::raft_broadcast(const AddressNet& /*id*/, const std::optional<UserMessage>& msg, uint64_t msgid,
                          const BoolCallback& fn, std::function<void()> done) {
  // done must be called on every path, even when nothing is sent, because commitRun releases its
  // waiter from it. fn runs only for a reply that arrived, not for an error or an absent one.
  auto c = center();
  if (!c || Destroyed()) {
    if (done) done();
    return;
  }
  // A winner's announcement names it by its network id, the id under which
  // the others list it and hear its heartbeats; the other requests carry the
  // state's identity.
  utils::Result<utils::Bytes> content =
      msg ? msg->Proto()
          : (msgid == cfg::MSGID_raft_cfm_leader ? GroupRaftNode{node.Group_ID, node.CurrentNetAddr, {}}.Proto()
                                                 : node.Proto());
  if (content.err) {
    if (done) done();
    return;
  }
  std::vector<AddressNet> entries;
  // This node is left out: its own vote is counted in becomeCandidate, and its copy of a message
  // is stored in commitNow.
  for (auto& e : CurrentNodes())
    if (e != node.CurrentNetAddr) entries.push_back(std::move(e));
  if (entries.empty()) {
    if (done) done();
    return;
  }
  // Every entry is asked at once, each with its own wait: a dead or silent
  // entry costs the broadcast one request wait at most, and the others'
  // answers count as they come.
  struct Run {
    std::mutex mu;
    bool prev = false;  // an empty answer repeats the one before it
    size_t remaining;
    BoolCallback fn;
    std::function<void()> done;
  };
  auto run = std::make_shared<Run>();
  // Set to the full count before the first request leaves; an early answer could otherwise reach
  // zero while others are still being sent.
  run->remaining = entries.size();
  run->fn = fn;
  run->done = std::move(done);
  const bool withMsg = msg.has_value();
  for (const auto& entry : entries) {
    if (withMsg) MLOG_I(" raft 发送消息");
    c->Ask(msgid, entry, content.value, [run, entry, msgid, withMsg](std::optional<utils::Bytes> reply, utils::Error err) {
      if (err) {
        if (withMsg)
          MLOG_I("发送P2P错误消息 %s", err.c_str());
        else
          MLOG_I("发送P2P错误 %s", err.c_str());
      } else if (!reply) {
        if (withMsg)
          MLOG_I("空指针,节点不见了11111111111111 %s %llu", B58(entry).c_str(), static_cast<unsigned long long>(msgid));
        else
          MLOG_I("空指针,节点不见了 addr:%s  type:%llu", B58(entry).c_str(), static_cast<unsigned long long>(msgid));
      } else {
        bool v;
        {
          std::lock_guard<std::mutex> lk(run->mu);
          // Answers "true" and then empty both read as true, while an empty first answer reads as
          // false.
          v = reply->empty() ? run->prev : ParseBoolAnswer(*reply);
          run->prev = v;
        }
        // Called without run->mu, and before the count goes down, so that every fn call has
        // returned by the time done runs. commitRun needs this order to have all acknowledgements
        // counted.
        if (run->fn) run->fn(v);
      }
      bool last;
      {
        std::lock_guard<std::mutex> lk(run->mu);
        last = --run->remaining == 0;
      }
      if (last && run->done) run->done();
    });
  }
}

void Raft::raft_vote(const AddressNet& id, const BoolCallback& fn) {
  raft_broadcast(id, std::nullopt, cfg::MSGID_raft_vote, fn);
}
void Raft::raft_cfm_leader(const AddressNet& id, const BoolCallback& fn) {
  raft_broadcast(id, std::nullopt, cfg::MSGID_raft_cfm_leader, fn);
}
void Raft::raft_heart(const AddressNet& id, const BoolCallback& fn) {
  raft_broadcast(id, std::nullopt, cfg::MSGID_raft_heart_re, fn);
}
// Passes done on, unlike the other wrappers, because commitRun must learn when no further
// acknowledgement can come.
void Raft::raft_recv_msg(const AddressNet& id, const UserMessage& msg, const BoolCallback& fn,
                         std::function<void()> done) {
  raft_broadcast(id, msg, cfg::MSGID_raft_recv_msg, fn, std::move(done));
}
void Raft::raft_cfm_msg(const AddressNet& id, const UserMessage& msg, const BoolCallback& fn) {
  raft_broadcast(id, msg, cfg::MSGID_raft_cfm_msg, fn);
}

// Election -------------------------------------------------------------------

std::chrono::milliseconds Raft::candidatePauseLength() const {
  auto c = center();
  if (!c) return std::chrono::milliseconds(0);
  const auto& s = c->Settings();
  uint64_t seed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count());
  uint64_t head = 0;
  for (size_t i = 0; i < 8 && i < node.CurrentNetAddr.size(); ++i)
    head = head << 8 | static_cast<uint8_t>(node.CurrentNetAddr[i]);
  // The address bytes are mixed into the seed so that nodes reading the same clock value still
  // tend to draw different pauses and do not all stand at once.
  std::mt19937_64 rng(seed + head);
  // At least 1, because the distribution's upper bound must not fall below 0. The defaults give
  // pauses of 3000 to 3999 ms.
  const int64_t spread = std::max<int64_t>(1, s.candidatePauseSpread.count());
  std::uniform_int_distribution<int64_t> d(0, spread - 1);
  return s.candidatePause + std::chrono::milliseconds(d(rng));
}

void Raft::heartbeatCheck() {
  const int64_t last = lastHeartBeartTime.load();
  const int64_t now = nowMs();
  // Zero means that no heartbeat is being timed. With a timeout of 7000, a silence of exactly 7000
  // ms keeps the leader and 7001 ms loses it.
  if (last == 0 || now - last <= timeout) return;
  MLOG_I("%s", utils::plainlog::Join("--------------- ", now, "-", last, "-", timeout).c_str());
  MLOG_I("心跳检测超时，已超过%lld秒\n", static_cast<long long>(timeout / 1000));
  MLOG_I("即将重新开启选举");
  // Runs without the lock, so a heartbeat can land during the hook; the comparison with last below
  // catches that.
  if (auto c = center(); c && c->Settings().hooks.onHeartbeatTimeout) c->Settings().hooks.onHeartbeatTimeout(*this);
  bool cleared = false;
  {
    // Cleared only when no heartbeat has come since it was read.
    utils::MutexLock lk(lock);
    if (lastHeartBeartTime.load() == last) {
      vote = 0;
      votedFor.clear();
      state = state_follower;
      currentLeader.clear();
      // Back to zero, so that the next pass does not report the same silence again.
      lastHeartBeartTime.store(0);
      cleared = true;
    }
  }
  if (cleared)
    MLOG_I("iiiiiiiiiiiiiiiiiiiiiiiiii %d", reDefault_heartbeat);
  else
    MLOG_I("raft %s: a heartbeat came during the check; the leader stays", B58(node.Group_ID).c_str());
}

void Raft::doRaft() {
  auto c = center();
  if (!c || Destroyed()) return;
  {
    // A leader neither checks heartbeats nor stands.
    utils::MutexLock lk(lock);
    if (state == state_leader) {
      // Returning without setting a timer ends the candidate passes until doRaft is called again;
      // chainLive records that.
      chainLive = false;
      return;
    }
    chainLive = true;
  }
  heartbeatCheck();
  // The check comes before the pause, so a leader forgotten now lets this node stand at the end of
  // this same pause.
  later(candidatePauseLength(), &Raft::candidateStep);
}

// Exactly one continuation follows: a candidate's passes go on from its round's deadline, any
// other node's from doRaft. Continuing both would double the chain.
void Raft::candidateStep() {
  if (becomeCandidate()) {
    MLOG_I("成为后选人节点后 向其他节点要选票来进行选举");
    election();
    return;
  }
  doRaft();
}

// The caller holds lock. Frees a vote given to another node that has led to no known leader within
// two election time-outs, 10000 ms by default; otherwise a candidate that died would block this
// node. Its own vote is left to roundCheck.
void Raft::dropStaleVote(int64_t now) {
  if (votedFor.empty() || votedFor == me || !currentLeader.empty() || votedAt == 0) return;
  auto c = center();
  if (!c) return;
  if (now - votedAt <= 2 * c->Settings().electionTimeOut.count()) return;
  MLOG_I("raft %s: the vote for %s won no leader in time; this node is free to vote again",
         B58(node.Group_ID).c_str(), B58(votedFor).c_str());
  votedFor.clear();
  votedAt = 0;
}

// One vote at a time: a repeated request from the id already voted for is granted again with
// *fresh false, while other ids are refused. A candidate has voted for itself and so refuses its
// rivals.
bool Raft::grantVote(const AddressNet& id, bool* fresh) {
  utils::MutexLock lk(lock);
  dropStaleVote(nowMs());
  *fresh = false;
  if (votedFor.empty() && currentLeader.empty()) {
    votedFor = id;
    votedAt = nowMs();
    *fresh = true;
    return true;
  }
  return votedFor == id;
}

bool Raft::becomeCandidate() {
  int64_t v;
  {
    utils::MutexLock lk(lock);
    dropStaleVote(nowMs());
    // Tested and changed under one lock, so that grantVote cannot give the vote away in between.
    if (state != state_follower || !currentLeader.empty() || !votedFor.empty()) return false;
    state = state_candidate;
    votedFor = me;
    currentLeader.clear();
    // The node's own vote counts first. From 0 it becomes 1, and a cluster of 5 needs more than 5
    // / 2 = 2, so two more grants win.
    v = ++vote;
    ++round;
  }
  MLOG_I("本节点已变更为候选人状态");
  MLOG_I("当前得票数：%lld\n", static_cast<long long>(v));
  return true;
}

void Raft::election() {
  auto c = center();
  if (!c) return;
  const auto& s = c->Settings();
  uint64_t r;
  utils::SteadyClock::time_point deadline;
  {
    utils::MutexLock lk(lock);
    r = round;
    // Stored before the requests leave, because an answer may arrive at once in another thread and
    // voteAnswer then moves roundDeadline.
    deadline = roundDeadline = clock_->Now() + s.electionTimeOut;
  }
  MLOG_I("开始进行领导者选举，向其他节点进行广播");
  if (s.hooks.onRoundStart) s.hooks.onRoundStart(*this, r);
  std::weak_ptr<Raft> w = weak_from_this();
  // Each answer is tagged with its round: one that comes after its round
  // ended is not counted in the next.
  raft_vote(me, [w, r](bool v) {
    MLOG_I(" ## raft_vote  %s", BoolText(v));
    if (auto self = w.lock()) self->voteAnswer(r, v);
  });
  // Fires at the first deadline even if answers have moved it since; roundCheck then sets a new
  // timer for the later one.
  c->At(deadline, [w, r] {
    auto self = w.lock();
    if (!self) return;
    auto c = self->center();
    if (!c || !c->Post([self, r] { self->roundCheck(r); })) self->roundCheck(r);
  });
}

// Counts one answer. A refusal also renews the wait and counts as activity, but adds no vote.
void Raft::voteAnswer(uint64_t r, bool granted) {
  auto c = center();
  if (!c) return;
  bool won = false, stale = false;
  int64_t v = 0;
  {
    utils::MutexLock lk(lock);
    if (r != round || state != state_candidate) {
      stale = true;
    } else {
      if (granted) ++vote;
      v = vote;
      // With a 5000 ms wait, answers at 1000 and 4000 ms move the end from 5000 to 6000 and then
      // to 9000.
      roundDeadline = clock_->Now() + c->Settings().electionTimeOut;  // a fresh wait after every answer
      // A round is won at most once: the change to leader makes its remaining answers stale.
      if (VoteWins(vote, raftCount.load()) && currentLeader.empty()) {
        won = true;
        state = state_leader;
        currentLeader = me;
        // Set together with the state, since heartbeatStep returns at once when it is false.
        sendingHeartbeats = true;
      }
    }
  }
  if (stale) {
    MLOG_D("raft %s: vote answer of round %llu after its end, not counted", B58(node.Group_ID).c_str(),
           static_cast<unsigned long long>(r));
    return;
  }
  noteActivity(true);
  if (granted) MLOG_I("获得来自其他节点的投票，当前得票数：%lld\n", static_cast<long long>(v));
  if (!won) return;
  MLOG_I("获得超过网络节点二分之一的得票数,本节点被选举成为了leader");
  MLOG_I("####### me !! %s", B58(me).c_str());
  MLOG_I("向其他节点进行广播...");
  auto self = shared_from_this();
  auto lead = [self] {
    self->raft_cfm_leader(self->me, [](bool v) { MLOG_I("其它节点确认领导人 %s", BoolText(v)); });
    self->heartbeatStep();
  };
  // Run in this thread when the queue is full; a leader that never announced itself would leave
  // the others without heartbeats.
  if (!c->Post(lead)) lead();
}

// Runs when a round's timer fires: a leader's passes stop, a round extended by answers waits on,
// and a lost or reset one returns to doRaft.
void Raft::roundCheck(uint64_t r) {
  auto c = center();
  if (!c || Destroyed()) return;
  utils::SteadyClock::time_point deadline;
  bool lost = false;
  bool waiting = false;
  {
    utils::MutexLock lk(lock);
    if (state == state_leader) {
      chainLive = false;  // won: a leader's passes stop
      return;
    }
    if (r == round && state == state_candidate) {
      deadline = roundDeadline;
      if (clock_->Now() >= deadline) {
        lost = true;
        // Reset under the same lock as the decision, so that an answer arriving just after it
        // finds no candidate and cannot win a round already given up.
        vote = 0;
        votedFor.clear();
        state = state_follower;
      } else {
        waiting = true;
      }
    }
  }
  if (!lost && !waiting) {
    doRaft();  // reset meanwhile (a leader was announced): the passes go on
    return;
  }
  std::weak_ptr<Raft> w = weak_from_this();
  if (waiting) {
    // Only a weak pointer and the round number go into the timer, so a waiting round does not keep
    // a discarded state alive.
    c->At(deadline, [w, r] {
      auto self = w.lock();
      if (!self) return;
      auto c = self->center();
      if (!c || !c->Post([self, r] { self->roundCheck(r); })) self->roundCheck(r);
    });
    return;
  }
  MLOG_I("领导者选举超时，节点变更为追随者状态");
  MLOG_I("iiiiiiiiiiiiiiiiiiiiiiiiii %d", reDefault_lost);
  doRaft();  // the next pass at once
}

void Raft::heartbeatStep() {
  auto c = center();
  if (!c || Destroyed()) return;
  {
    utils::MutexLock lk(lock);
    // Returning without a new timer is how the heartbeats end after stepDown or Destroy.
    if (!sendingHeartbeats) return;
  }
  ALOG_INFO("本节点开始发送心跳检测...\n");
  auto identity = node.Proto();
  if (!identity.err) {
    std::weak_ptr<Raft> w = weak_from_this();
    for (const auto& entry : CurrentNodes()) {
      if (entry == node.CurrentNetAddr) continue;
      {
        // One heartbeat in flight per entry: a silent one never piles up
        // requests, and never delays the others'.
        utils::MutexLock lk(lock);
        if (!heartsInFlight.insert(entry).second) continue;
      }
      c->Ask(cfg::MSGID_raft_heart_re, entry, identity.value,
             [w, entry](std::optional<utils::Bytes> reply, utils::Error err) {
               auto self = w.lock();
               if (!self) return;
               {
                 utils::MutexLock lk(self->lock);
                 // Released before the error is looked at, so a failed request frees its entry
                 // too. With a 5000 ms wait and beats every 3000 ms, a silent entry asked at 0 is
                 // skipped at 3000 and asked again at 6000.
                 self->heartsInFlight.erase(entry);
               }
               if (err) {
                 MLOG_I("发送P2P错误 %s", err.c_str());
                 return;
               }
               self->noteActivity(true);
               ALOG_INFO(std::string("收到回复: ") + BoolText(reply && ParseBoolAnswer(*reply)) + " \n");
             });
    }
  }
  {
    utils::MutexLock lk(lock);
    // The leader stamps its own beat, so once it no longer leads, heartbeatCheck measures silence
    // from its last step.
    lastHeartBeartTime.store(nowMs());
  }
  // The next heartbeat leaves on time whatever the answers do.
  later(c->Settings().heartBeatTimes, &Raft::heartbeatStep);
}

// Stops the heartbeats and tells whether this node was leading. state is left as it was, and a
// step already scheduled returns at its sendingHeartbeats check.
bool Raft::stepDown() {
  bool was;
  {
    utils::MutexLock lk(lock);
    was = state == state_leader || sendingHeartbeats;
    sendingHeartbeats = false;
  }
  return was;
}

// Commit ---------------------------------------------------------------------

bool Raft::raft_leader_recv_msg(const AddressNet& recvId, const UserMessage& msg) {
  // Blocks the caller until the run is decided. True does not mean committed: it is also returned
  // when too few nodes acknowledged or the center is gone.
  auto c = center();
  if (!c) return true;
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Wait>();
  commitRun(recvId, msg, nullptr, [w] {
    std::lock_guard<std::mutex> lk(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(w->mu);
  // The predicate matters because commitRun can decide before it returns: a cluster of 1 has a
  // threshold of 1 / 2 = 0 and commits at once.
  w->cv.wait(lk, [&] { return w->done; });
  return true;
}

// decided is called once the outcome is known, finished only after every proposal request has
// ended, so finished can come up to a request wait later. Either may be null.
void Raft::commitRun(const AddressNet& recvId, const UserMessage& msg, std::function<void()> finished,
                     std::function<void()> decided) {
  auto c = center();
  if (!c) {
    if (decided) decided();
    if (finished) finished();
    return;
  }
  MLOG_I("准备将消息进行广播...");
  // No thread waits for the acknowledgements: each answer that reads as true
  // counts, and the one that reaches the threshold commits. The count cannot
  // grow once every proposal request has ended (one request wait at most),
  // so the run is decided then at the latest.
  struct Run {
    std::mutex mu;
    int64_t acks = 0;
    bool decided = false;
    std::function<void()> decided_;  // called once, when the run is decided
    // Moving the callback out under the mutex makes a second call do nothing. It runs after the
    // mutex is released, so it may take locks of its own.
    void Decided() {
      std::function<void()> f;
      {
        std::lock_guard<std::mutex> lk(mu);
        f = std::move(decided_);
        decided_ = nullptr;
      }
      if (f) f();
    }
  };
  auto run = std::make_shared<Run>();
  run->decided_ = std::move(decided);
  std::weak_ptr<Raft> w = weak_from_this();
  auto decide = [w, run, recvId, msg](bool last) {
    auto self = w.lock();
    if (!self) return;
    bool commit = false;
    int64_t acks;
    {
      std::lock_guard<std::mutex> lk(run->mu);
      // Several answers can pass the threshold together; the flag lets only the first of them
      // commit.
      if (run->decided) return;
      acks = run->acks;
      // The threshold leaves out the proposing node: a cluster of 5 needs 5 / 2 = 2
      // acknowledgements, which with this node makes 3 of 5.
      if (acks >= CommitThreshold(self->raftCount.load())) {
        commit = true;
        run->decided = true;
      } else if (last) {
        run->decided = true;
      } else {
        return;
      }
    }
    if (commit) {
      // Done before the waiter is released, so that by then the commit has been sent and handed to
      // storage.
      self->commitNow(recvId, msg);
      run->Decided();  // the entries still to answer do not hold its waiter
      return;
    }
    MLOG_E("消息未获得半数节点确认，不提交: group %s acks %lld of %lld", B58(self->node.Group_ID).c_str(),
           static_cast<long long>(acks), static_cast<long long>(CommitThreshold(self->raftCount.load())));
  };
  raft_recv_msg(
      recvId, msg,
      [run, decide](bool v) {
        // A refusal settles nothing by itself; a run short of acknowledgements is given up only
        // when the last request ends.
        if (!v) return;
        {
          std::lock_guard<std::mutex> lk(run->mu);
          ++run->acks;
        }
        decide(false);
      },
      [decide, run, finished = std::move(finished)] {
        decide(true);
        // Needed as well as the call in decide, which returns without it when the run fails or the
        // state is gone; a waiter would then hang.
        run->Decided();
        if (finished) finished();
      });
  decide(false);  // a threshold of 0 needs no answer
}

// Reached at most once per run. The commit requests go out without waiting, and their answers are
// only logged.
void Raft::commitNow(const AddressNet& recvId, const UserMessage& msg) {
  auto c = center();
  if (!c) return;
  noteActivity(true);
  MLOG_I(">>>>>>>>>>>全网已超过半数节点接收到消息id");
  MLOG_I("准备将消息提交信息发送至客户端...");
  raft_cfm_msg(recvId, msg, [](bool v) { MLOG_I("消息发送完成!!! %s", BoolText(v)); });
  // The committing node keeps its own copy too.
  c->storeCommitted(msg);
}

}  // namespace velqim::imnew::imraft
