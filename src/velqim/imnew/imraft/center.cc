/*
 * Keeps one node's election states by group, carries their requests and messages to peers, and
 * checks group messages before a commit. New builds the center and starts its workers;
 * InitRaftNode then fills the table, ending an idle state when it is full. A request goes from Ask
 * through its destination's lane to sendAsk, which registers it by hash, and leaves through
 * answer, expire, a failed send or Close, whichever takes the entry first. SendRaftMessage hands a
 * message to the group's nodes and, when this node is one of them, also passes it through
 * groupMsgOk and startCommit. Separate mutexes guard the table, the pending requests, the probe
 * budget and the handler count.
 */
#include "velqim/imnew/imraft/center.h"

#include <algorithm>

#include "marvok/config/config.h"
#include "marvok/engine/log.h"
#include "marvok/engine/send_queue.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/nodeStore/addr.h"
#include "marvok/nodeStore/quarter.h"
#include "utils/timer_scope.h"
#include "velqim/config/config.h"
#include "velqim/imnew/bean/group_info.h"
#include "velqim/imnew/imdb/imdb.h"
#include "velqim/imnew/imraft/lanes.h"
#include "velqim/imnew/imraft/workers.h"

namespace velqim::imnew::imraft {

namespace cfg = velqim::config;
namespace mc = marvok::message_center;
using marvok::nodeStore::B58String;

namespace {

std::string B58(const AddressNet& id) { return B58String(id); }

// Timers given in the settings win over a given clock; with neither, a timer service is made on
// the real steady clock.
std::shared_ptr<utils::TimerService> TimersOf(const RaftSettings& s) {
  if (s.timers) return s.timers;
  return (s.clock ? s.clock : utils::SteadyClock::Real())->NewTimers("election");
}

}  // namespace

// Members are initialised in the order the class declares them, and later ones read earlier ones:
// selfId_ needs net_, clock_ needs timers_, and workers_ and sender_ need settings_ and timers_.
// The parameters net and settings are moved from at once, so the later initialisers must use the
// members. Reordering the fields in the class would break this.
RaftCenter::RaftCenter(std::shared_ptr<RaftTransport> net, StoreRef store, RaftSettings settings)
    : net_(std::move(net)),
      store_(store),
      settings_(std::move(settings)),
      selfId_(net_->GetNetId()),
      timers_(utils::TimerScope::New(TimersOf(settings_))),
      clock_(timers_->SharedClock()),
      root_(utils::Context::WithCancel(nullptr)),
      workers_(std::make_shared<RaftWorkers>(
          timers_, settings_.maxQueuedJobs,
          settings_.hooks.beforeJob ? std::function<void()>([h = settings_.hooks.beforeJob, id = selfId_] { h(id); })
                                    : nullptr)),
      sender_(std::make_shared<RaftSender>(settings_.workOnTimers ? 0 : std::max<size_t>(1, settings_.sendThreads),
                                           settings_.maxQueuedPerDestination, settings_.requestWait, timers_)),
      probeTokens_(settings_.probeBudgetPerSecond),
      probeRefill_(clock_->Now()) {}

std::shared_ptr<RaftCenter> RaftCenter::New(std::shared_ptr<RaftTransport> net, StoreRef store,
                                             RaftSettings settings) {
  // The constructor is private, so make_shared cannot reach it. Threads start only once a
  // shared_ptr owns the center, because weak_from_this gives an empty pointer before that.
  auto c = std::shared_ptr<RaftCenter>(new RaftCenter(std::move(net), std::move(store), std::move(settings)));
  c->workers_->Start(c->settings_.workOnTimers ? 0 : std::max<size_t>(1, c->settings_.workers));
  return c;
}

std::shared_ptr<RaftCenter> RaftCenter::New(std::shared_ptr<RaftTransport> net, imdb::IMStore* store,
                                             RaftSettings settings) {
  StoreRef ref;
  // The pointer is built with an empty owner, so it points at the store without keeping it alive
  // or deleting it. A null store leaves ref empty, and Store() then returns null.
  if (store) ref = [store] { return std::shared_ptr<imdb::IMStore>(std::shared_ptr<void>(), store); };
  return New(std::move(net), std::move(ref), std::move(settings));
}

// After a Close these three calls run a second time, so Cancel and both Stops must bear being
// repeated.
RaftCenter::~RaftCenter() {
  root_->Cancel();
  workers_->Stop();
  sender_->Stop();
}

// A closed center returns false without counting a refusal; only a job the workers turn down is
// counted.
bool RaftCenter::Post(std::function<void()> fn, bool urgent) {
  if (closed_.load()) return false;
  if (workers_->Post(std::move(fn), urgent)) return true;
  refusedOne("job");
  return false;
}

void RaftCenter::At(utils::SteadyClock::time_point t, std::function<void()> fn) { workers_->At(t, std::move(fn)); }

// A token bucket whose capacity is one second's budget. With a rate of 10, 2 tokens left and half
// a second gone, it holds min(10, 2 + 5) = 7 and this call leaves 6. A rate below 1 caps the
// bucket under one token, so no probe passes.
bool RaftCenter::takeProbeToken() {
  utils::MutexLock lk(probeMu_);
  const double rate = settings_.probeBudgetPerSecond;
  const auto now = clock_->Now();
  probeTokens_ = std::min(rate, probeTokens_ + rate * std::chrono::duration<double>(now - probeRefill_).count());
  // The refill time moves on a refusal too; otherwise the next call would credit the same elapsed
  // time again. Fractions of a token are kept, so frequent calls lose nothing.
  probeRefill_ = now;
  if (probeTokens_ < 1) return false;
  probeTokens_ -= 1;
  return true;
}

void RaftCenter::refusedOne(const char* what) {
  const uint64_t n = refused_.fetch_add(1) + 1;
  // Warns at refusals 1, 1001, 2001 and so on, so a flood of refusals does not become a flood of
  // log lines.
  if (n % 1000 == 1)
    MLOG_W_LIMITED("election: %s refused over its bound (%llu refused so far)", what, static_cast<unsigned long long>(n));
}

void RaftCenter::Ask(uint64_t msgid, const AddressNet& to, const utils::Bytes& content, AnswerFn fn,
                     bool searchSuper) {
  if (closed_.load()) return fn(std::nullopt, utils::Error(marvok::config::ERROR_offline));
  {
    utils::MutexLock lk(askMu_);
    if (asks_.size() >= settings_.maxPendingAsks) {
      refusedOne("request");
      return fn(std::nullopt, utils::Error(marvok::config::ERROR_wait_msg_timeout));
    }
  }
  // The request waits at most one request wait in all, its lane's queue and
  // its write included: fn runs once, with the answer or at the deadline.
  const auto deadline = clock_->Now() + settings_.requestWait;
  // Shared by the deadline timer, the lane's job and the pending entry, any of which may finish
  // the request. The first to flip done runs fn, and the rest do nothing.
  struct Once {
    std::atomic<bool> done{false};
    AnswerFn fn;
  };
  auto once = std::make_shared<Once>();
  once->fn = std::move(fn);
  AnswerFn call = [once](std::optional<utils::Bytes> reply, utils::Error err) {
    if (!once->done.exchange(true)) {
      // Moved out so that what fn captured is freed after the call, although the timer may hold
      // Once until the deadline.
      auto f = std::move(once->fn);
      f(std::move(reply), std::move(err));
    }
  };
  // Set before the job is queued, so a request stuck behind others in its lane still ends on time.
  At(deadline, [call] { call(std::nullopt, utils::Error(marvok::config::ERROR_wait_msg_timeout)); });
  std::weak_ptr<RaftCenter> w = weak_from_this();
  RaftSender::Job job = [w, msgid, to, content, once, call, searchSuper, deadline](bool live) {
    if (once->done.load()) return;  // its time is over: not sent
    auto c = w.lock();
    // A job called with live false must not send; it only reports. The error tells a center that
    // is gone or closed (offline) from a lane that gave the job up (time-out).
    if (!c || !live || c->Closed()) {
      const bool off = !c || c->Closed();
      return call(std::nullopt,
                  utils::Error(off ? marvok::config::ERROR_offline : marvok::config::ERROR_wait_msg_timeout));
    }
    c->sendAsk(msgid, to, content, call, searchSuper, deadline);
  };
  if (!sender_->Post(to, std::move(job))) {
    refusedOne("request");
    call(std::nullopt, utils::Error(marvok::config::ERROR_wait_msg_timeout));
  }
}

void RaftCenter::sendAsk(uint64_t msgid, const AddressNet& to, const utils::Bytes& content, AnswerFn fn,
                         bool searchSuper, utils::SteadyClock::time_point deadline) {
  // The answer is awaited (registered) before the request leaves.
  utils::Bytes hash;
  bool registered = false;
  // Captures this call's locals by reference, so the transport may use it only until the send
  // returns.
  auto before = [&](const utils::Bytes& h) {
    hash = h;
    registered = true;
    utils::MutexLock lk(askMu_);
    asks_[h] = Pending{fn};
    // Marks the answer as awaited, so that it is handled as it is read.
    mc::flood::RegisterRequest(h);
  };
  auto sent = searchSuper ? net_->SendSearchSuperRequestAwaited(msgid, to, content, before)
                          : net_->SendP2pRequestAwaited(msgid, to, content, before);
  // A registered request may already have been finished by an answer, its expiry or Close. Only
  // the one who finds the entry still in asks_ takes its callback, so f stays empty otherwise.
  if (sent.err) {
    if (registered) {
      AnswerFn f;
      {
        utils::MutexLock lk(askMu_);
        auto it = asks_.find(hash);
        if (it != asks_.end()) {
          f = std::move(it->second.fn);
          asks_.erase(it);
          mc::flood::RemoveRequest(hash);
        }
      }
      if (f) f(std::nullopt, sent.err);
    } else {
      fn(std::nullopt, sent.err);
    }
    return;
  }
  if (!registered) {
    // A transport that gave the hash only once sent: the answer may already
    // have come.
    hash = sent.value;
    // The outer optional says whether an early answer was found, the inner one whether that answer
    // had content.
    std::optional<std::optional<utils::Bytes>> early;
    {
      // Looking in early_ and registering in asks_ happen under one lock. An answer therefore
      // either comes first and is found here, or comes later and finds the entry; split in two,
      // one could slip between.
      utils::MutexLock lk(askMu_);
      auto it = early_.find(hash);
      if (it != early_.end()) {
        early = std::move(it->second);
        early_.erase(it);
      } else {
        asks_[hash] = Pending{std::move(fn)};
        mc::flood::RegisterRequest(hash);
      }
    }
    if (early) return fn(std::move(*early), {});
  }
  std::weak_ptr<RaftCenter> w = weak_from_this();
  // The timer in Ask reports the time-out; this one clears the entry from asks_ and from the flood
  // registry. A write may end after the deadline, and the entry then expires at once.
  At(std::max(deadline, clock_->Now()), [w, hash] {
    if (auto c = w.lock()) c->expire(hash);
  });
}

// The caller is never told of a failure: a full lane, a job given up and a failed send end in the
// log alone.
void RaftCenter::SendLater(uint64_t msgid, const AddressNet& to, const utils::Bytes& content) {
  std::weak_ptr<RaftCenter> w = weak_from_this();
  RaftSender::Job job = [w, msgid, to, content](bool live) {
    auto c = w.lock();
    if (!c) return;
    if (!live) {
      MLOG_E("发送群消息失败:%s | %s", marvok::engine::ERROR_send_timeout, B58(to).c_str());
      return;
    }
    if (auto err = c->net_->SendP2pMsg(msgid, to, content)) MLOG_E("发送群消息失败:%s | %s", err.c_str(), B58(to).c_str());
  };
  if (!sender_->Post(to, std::move(job))) {
    refusedOne("send");
    MLOG_E("发送群消息失败:%s | %s", marvok::engine::ERROR_send_cache_full, B58(to).c_str());
  }
}

// Removes the waiting entry under the lock, so a repeated answer finds none and cannot run the
// callback twice. An answer with no entry goes on to the flood registry, even when it is also kept
// in early_.
void RaftCenter::answer(const utils::Bytes& hash, const std::optional<utils::Bytes>& content) {
  AnswerFn fn;
  {
    utils::MutexLock lk(askMu_);
    auto it = asks_.find(hash);
    if (it != asks_.end()) {
      fn = std::move(it->second.fn);
      asks_.erase(it);
      mc::flood::RemoveRequest(hash);
    } else if (!early_.count(hash)) {
      // An answer to a request of this node that has not been registered
      // yet (it was answered before its send returned), or to someone else's
      // request: kept a moment, small and bounded.
      constexpr size_t kEarly = 256, kEarlyBytes = 64;
      std::optional<utils::Bytes> kept = content;
      // Content over 64 bytes is kept as "?", so a late registration learns that an answer came
      // but not what it said. The 32-byte sender ids and the "true" or "false" replies used here
      // fit whole.
      if (kept && kept->size() > kEarlyBytes) kept = utils::Bytes("?");
      early_.emplace(hash, std::move(kept));
      earlyOrder_.push_back(hash);
      // Oldest go first. A hash claimed by sendAsk leaves early_ but stays in this queue, so an
      // erase may find nothing; early_ never holds more entries than the queue.
      while (earlyOrder_.size() > kEarly) {
        early_.erase(earlyOrder_.front());
        earlyOrder_.pop_front();
      }
    }
  }
  if (fn)
    fn(content, {});
  else
    mc::flood::ResponseBytes(hash, content);
}

// A missing entry means the request already ended, and the timer has nothing to do. The callback
// runs after the lock is released, so it may start another request.
void RaftCenter::expire(const utils::Bytes& hash) {
  AnswerFn fn;
  {
    utils::MutexLock lk(askMu_);
    auto it = asks_.find(hash);
    if (it == asks_.end()) return;
    fn = std::move(it->second.fn);
    asks_.erase(it);
    mc::flood::RemoveRequest(hash);
  }
  fn(std::nullopt, utils::Error(marvok::config::ERROR_wait_msg_timeout));
}

size_t RaftCenter::PendingAsks() const {
  utils::MutexLock lk(askMu_);
  return asks_.size();
}

size_t RaftCenter::CommitRuns() const { return commitRuns_->InUse(); }

int64_t RaftCenter::RunningTasks() const {
  // The parts are read one after another, not as one snapshot. PendingAsks takes and releases
  // askMu_ before tasksMu_ is locked, so the two are not nested.
  int64_t n = static_cast<int64_t>(workers_->Busy() + sender_->Busy() + PendingAsks());
  utils::MutexLock lk(tasksMu_);
  return n + tasks_;
}

size_t RaftCenter::StateCount() const {
  utils::MutexLock lk(listMu_);
  return group_raft_list.size();
}

void RaftCenter::Close() {
  // Only the first caller does the work; a later one returns at once, without waiting for the
  // first to finish.
  if (closed_.exchange(true)) return;
  root_->Cancel();
  std::unordered_map<std::string, std::shared_ptr<Raft>> all;
  {
    utils::MutexLock lk(listMu_);
    all.swap(group_raft_list);
  }
  for (auto& [k, rf] : all) rf->stepDown();
  all.clear();
  workers_->Stop();
  sender_->Stop();
  std::unordered_map<std::string, Pending> asks;
  {
    // Emptied after the senders stop, because their jobs are what fill asks_; an entry added after
    // the swap would miss the offline answer below.
    utils::MutexLock lk(askMu_);
    asks.swap(asks_);
    early_.clear();
    earlyOrder_.clear();
  }
  for (auto& [h, p] : asks) {
    mc::flood::RemoveRequest(h);
    p.fn(std::nullopt, utils::Error(marvok::config::ERROR_offline));
  }
  asks.clear();
  utils::MutexLock lk(tasksMu_);
  // Waits for the handlers counted by bind, at most closeWait. A handler that called Close would
  // count itself and wait out the whole bound.
  clock_->WaitFor(tasksCv_, lk.Native(), settings_.closeWait, [&] {
    tasksMu_.AssertHeld();
    return tasks_ == 0;
  });
}

void RaftCenter::Remove(const AddressNet& groupId, const Raft* rf) {
  // Locals are destroyed in reverse order, so being declared before lk makes the state's
  // destructor run after the unlock.
  std::shared_ptr<Raft> gone;  // released outside the lock
  utils::MutexLock lk(listMu_);
  auto it = group_raft_list.find(groupId);
  // The pointer is compared as well as the group, so an ended state cannot remove a newer one
  // created for the same group.
  if (it != group_raft_list.end() && it->second.get() == rf) {
    gone = std::move(it->second);
    group_raft_list.erase(it);
  }
}

std::shared_ptr<Raft> RaftCenter::GetRaft(const AddressNet& groupId) const {
  utils::MutexLock lk(listMu_);
  auto it = group_raft_list.find(groupId);
  // The caller shares ownership, so the state stays valid after it leaves the table, but it may by
  // then have been ended.
  return it == group_raft_list.end() ? nullptr : it->second;
}

std::shared_ptr<Raft> RaftCenter::NewRaft(const AddressNet& groupId, const AddressNet& id) {
  GroupRaftNode n{groupId, id, selfId_};
  return std::make_shared<Raft>(weak_from_this(), std::move(n), GetCandidateAddrNetByAddrNet(groupId),
                                settings_.heartBeatTimeout.count(), settings_.raftCount, root_, clock_);
}

std::shared_ptr<Raft> RaftCenter::InitRaftNode(const AddressNet& groupId, const AddressNet& id) {
  if (groupId.size() != 32 || id.size() != 32) return nullptr;
  std::shared_ptr<Raft> rf, victim;
  size_t held = 0;
  {
    utils::MutexLock ul(ulock);
    // Looked up under ulock, so two callers racing on one group get the same state. An existing
    // state is returned as it is, and the id passed in is then ignored.
    if (auto got = GetRaft(groupId)) return got;
    if (closed_.load() || settings_.maxStates == 0) return nullptr;
    rf = NewRaft(groupId, id);
    utils::MutexLock lk(listMu_);
    if (group_raft_list.size() >= settings_.maxStates) {
      // A full table makes room: the state with no recent vote, heartbeat or
      // commit goes first, and among those the one idle longest.
      const int64_t now = clock_->NowMs();
      const int64_t window = static_cast<int64_t>(settings_.idleProbePeriods) * settings_.probePeriod.count();
      auto idlest = group_raft_list.end();
      // Pairs compare the flag first, then the number, and the lowest is ended: of {false, 900},
      // {true, 100} and {false, 400} the third goes.
      std::pair<bool, int64_t> least{true, INT64_MAX};
      for (auto it = group_raft_list.begin(); it != group_raft_list.end(); ++it) {
        auto b = it->second->busyness(now, window);
        if (b < least) {
          least = b;
          idlest = it;
        }
      }
      if (idlest != group_raft_list.end()) {
        // Moved out before the erase, so the state lives on until it is logged and destroyed
        // below, with both locks released.
        victim = std::move(idlest->second);
        group_raft_list.erase(idlest);
      }
    }
    group_raft_list[groupId] = rf;
    held = group_raft_list.size();
  }
  // Logged and started outside the table's locks.
  if (victim) {
    const uint64_t n = evicted_.fetch_add(1) + 1;
    if (n % 1000 == 1)
      MLOG_W_LIMITED("election table full (%zu states): idlest state %s ended to make room (%llu so far)", held,
             B58(victim->node.Group_ID).c_str(), static_cast<unsigned long long>(n));
    victim->Destroy();
  }
  MLOG_I(" NewRaft>> %s", B58(groupId).c_str());
  MLOG_I("创建 raft 组群 %s %s ", B58(groupId).c_str(), B58(rf->node.ID).c_str());
  if (auto back = GetRaft(groupId)) MLOG_I("获取 raft 组群 %s %s ", B58(groupId).c_str(), B58(back->node.ID).c_str());
  MLOG_I(">>>>>>>>>>>>>>>>>>>>>>>>>>>>开始 heartbeat %s %s ", B58(groupId).c_str(), B58(rf->node.ID).c_str());
  // The two starting jobs are handed a weak pointer, so waiting in the queue does not by itself
  // keep an ended state alive.
  std::weak_ptr<Raft> w = rf;
  Raft::runLater(w, &Raft::LoopMutcase);
  Raft::runLater(w, &Raft::doRaft);
  return rf;
}

utils::Error RaftCenter::RaftInit(const AddressNet& groupId) {
  for (const auto& cand : GetCandidateAddrNetByAddrNet(groupId)) {
    // Earlier sends are not undone: when the third candidate fails, the first two have been sent
    // 901 and the rest are skipped.
    if (auto err = net_->SendSearchSuperMsg(cfg::MSGID_raft_init, cand, groupId)) {
      MLOG_E("raft init errr %s", B58(groupId).c_str());
      return err;
    }
  }
  return {};
}

utils::Error RaftCenter::SendRaftMessage(const UserMessage& msg, const AddressNet& recvId,
                                         const std::shared_ptr<Raft>& rf) {
  MLOG_I(" raft发送消息 ");
  auto [bs, err] = msg.Proto();
  if (err) {
    MLOG_E_LIMITED("解析群消息失败:%s", err.c_str());
    return err;
  }
  // With no state there is no cluster list to send to, and the caller still gets success.
  if (!rf) return {};
  // Handed over without waiting: the other nodes' 907s leave on their lanes,
  // and this node's own commit runs beside them; neither the writes nor the
  // commit's answers hold the caller.
  bool self = false;
  for (const auto& entry : rf->CurrentNodes()) {
    if (entry == selfId_)
      self = true;
    else
      SendLater(cfg::MSGID_raft_leader_recv_msg, entry, bs);
  }
  if (self) {
    MLOG_I(">> 领导人收到追随者转发的消息 111 ");
    // This node's own copy passes the same check as a 907 from a peer and counts against the
    // commit bound under its own id. A failed check or a full bound does not reach the caller, who
    // gets success either way.
    if (groupMsgOk(msg, "907")) startCommit(rf, selfId_, recvId, msg);
  }
  return {};
}

void RaftCenter::droppedOne(const char* why) {
  // What peers send decides how often this happens: one warning a second at
  // most, with the count so far.
  const uint64_t n = dropped_.fetch_add(1) + 1;
  const int64_t now = clock_->NowMs();
  int64_t last = lastDropLog_.load();
  // With the last warning at 5000 ms, a drop at 5999 is only counted and one at 6000 is logged. Of
  // several threads that read the same old time, the exchange lets one log.
  if (now - last >= 1000 && lastDropLog_.compare_exchange_strong(last, now))
    MLOG_W_LIMITED("election: %s, dropped (%llu dropped so far)", why, static_cast<unsigned long long>(n));
}

// Checks run in order and stop at the first failure, with the size and signature checks ahead of
// the store reads. An empty why at the end means the message passed.
bool RaftCenter::groupMsgOk(const UserMessage& msg, const char* what) {
  std::string why;
  if (msg.To.size() != 32 || msg.From.size() != 32) {
    why = std::string(what) + ": group message whose group or sender is not an id";
  } else if (!msg.Verify_UserMsg()) {
    why = std::string(what) + ": 签名验证失败";
  } else if (!marvok::nodeStore::CheckPukAddr(msg.EDPuk, msg.From)) {
    // The signature speaks for `From` only when `From` is its key's address.
    why = std::string(what) + ": group message whose From is not its key's address";
  } else if (auto st = Store(); !st) {
    why = std::string(what) + ": group message with no store here";
  } else {
    // st was declared in the condition above and is still in scope, so the store is held across
    // both reads.
    auto [info, ierr] = st->FindGroupInfo_DB(msg.To);
    bean::GroupMemberList q;
    q.GroupId = msg.To;
    auto [list, lerr] = st->FindGroupMemberList_DB(q);
    if (ierr || lerr || info.empty() || list.empty()) {
      why = std::string(what) + ": group message for a group not held here";
    } else {
      auto [l, perr] = bean::ParseGroupMemberList(list);
      // Stays false when the list does not parse, so an unreadable member list drops the message.
      bool member = false;
      if (!perr && l)
        for (const auto& e : l->List) member = member || e.MemberId == msg.From;
      if (!member) why = std::string(what) + ": group message whose From is not in the latest member list held";
    }
  }
  if (why.empty()) return true;
  droppedOne((why + " (group " + B58(msg.To) + ")").c_str());
  return false;
}

void RaftCenter::storeCommitted(const UserMessage& msg) {
  // With no store nothing is saved, and the result of the save is not passed on.
  if (auto st = Store()) (void)st->SaveGroupMsg_DB(msg);
}

void RaftCenter::startCommit(const std::shared_ptr<Raft>& rf, const std::string& origin, const AddressNet& recvId,
                             const UserMessage& msg) {
  // A commit run lasts up to one request wait: runs are bounded node-wide
  // and per origin, each holding its place until its proposals have ended.
  auto place = utils::Limiter::TryAcquireShared(commitRuns_, origin);
  if (!place) {
    refusedOne("group message commit (907)");
    return;
  }
  // The end callback carries the place, so it is given back when the run ends and not when this
  // method returns.
  rf->commitRun(recvId, msg, [place] { place.Release(); });
}
}  // namespace velqim::imnew::imraft
