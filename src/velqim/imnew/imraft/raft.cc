#include "velqim/imnew/imraft/raft.h"

#include <random>
#include <set>
#include <thread>

#include "marvok/area.h"
#include "marvok/config/config.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/nodeStore/bigint.h"
#include "marvok/nodeStore/quarter.h"
#include "utils/go.h"
#include "utils/plainlog.h"
#include "velqim/config/config.h"
#include "velqim/imnew/imdb/imdb.h"
#include "velqim/imnew/imnew.h"
#include "velqim/imnew/protos/group_raft.pb.h"
#include "velqim/imnew/protos/wire.h"

namespace velqim::imnew::imraft {

namespace cfg = velqim::config;
namespace mc = marvok::message_center;
using marvok::nodeStore::B58String;
using Clock = std::chrono::steady_clock;

namespace {

const char* kTrue = "true";
const char* kFalse = "false";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string B58(const AddressNet& id) { return B58String(id); }

const char* BoolText(bool b) { return b ? kTrue : kFalse; }

// A ticker in the manner of a one-slot tick channel: a tick that falls while
// nobody waits is kept, further ones are dropped.
class Ticker {
 public:
  explicit Ticker(std::chrono::milliseconds period) { Reset(period); }
  void Reset(std::chrono::milliseconds period) {
    period_ = std::max(period, std::chrono::milliseconds(1));
    next_ = Clock::now() + period_;
  }
  // False when the context ended first.
  bool Wait(const utils::Context::Ptr& ctx) {
    auto now = Clock::now();
    if (next_ <= now) {
      while (next_ <= now) next_ += period_;
      return !ctx->Done();
    }
    if (ctx->WaitFor(next_ - now)) return false;
    next_ += period_;
    return true;
  }

 private:
  std::chrono::milliseconds period_{1};
  Clock::time_point next_;
};

AddressNet NetIdOf(const mc::MessageCenter& m) { return m.nodeManager().NodeSelf->IdInfo.Id; }
AddressNet NetIdOf(const marvok::Area& a) { return a.GetNetId(); }

// The election's sends over a message center or an Area: both offer the same
// calls, so one forwarder serves them.
template <class Net>
class NetTransport : public RaftTransport {
 public:
  explicit NetTransport(std::shared_ptr<Net> n) : net_(std::move(n)) {}
  AddressNet GetNetId() const override { return NetIdOf(*net_); }
  utils::Error SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) override {
    return net_->SendSearchSuperMsg(msgid, recvid, content).err;
  }
  mc::WaitResult SendSearchSuperMsgWaitRequest(uint64_t msgid, const AddressNet& recvid, const Content& content,
                                               std::chrono::nanoseconds timeout) override {
    return net_->SendSearchSuperMsgWaitRequest(msgid, recvid, content, timeout);
  }
  utils::Error SendP2pMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) override {
    return net_->SendP2pMsg(msgid, recvid, content).err;
  }
  mc::P2pWaitResult SendP2pMsgWaitRequest(uint64_t msgid, const AddressNet& recvid, const Content& content,
                                          std::chrono::nanoseconds timeout) override {
    return net_->SendP2pMsgWaitRequest(msgid, recvid, content, timeout);
  }
  utils::Error SendP2pReplyMsg(const mc::Message& request, uint64_t msgid, const Content& content) override {
    return net_->SendP2pReplyMsg(request, msgid, content);
  }
  void Register_search_super(uint64_t msgid, mc::MsgHandler h) override {
    net_->Register_search_super(msgid, std::move(h));
  }
  void Register_p2p(uint64_t msgid, mc::MsgHandler h) override { net_->Register_p2p(msgid, std::move(h)); }

 private:
  std::shared_ptr<Net> net_;
};

std::optional<std::string_view> ContentOf(const mc::Message& m) {
  if (!m.Body || !m.Body->Content) return std::nullopt;
  return std::string_view(*m.Body->Content);
}

}  // namespace

std::shared_ptr<RaftTransport> AreaTransport(std::shared_ptr<marvok::Area> area) {
  return std::make_shared<NetTransport<marvok::Area>>(std::move(area));
}

std::shared_ptr<RaftTransport> MessageCenterTransport(std::shared_ptr<mc::MessageCenter> m) {
  return std::make_shared<NetTransport<mc::MessageCenter>>(std::move(m));
}

// Records --------------------------------------------------------------------

utils::Result<utils::Bytes> GroupRaftNode::Proto() const {
  protos::GroupRaftNode w;
  w.set_group_id(Group_ID);
  w.set_id(ID);
  return protos::Marshal(w);
}

utils::Result<std::optional<GroupRaftNode>> ParseGroupRaft(std::optional<std::string_view> bs) {
  if (!bs) return {std::nullopt, utils::Error(ERROR_node_info_is_nil)};
  protos::GroupRaftNode w;
  if (auto err = protos::Unmarshal(*bs, &w)) return {std::nullopt, err};
  GroupRaftNode n;
  n.Group_ID = w.group_id();
  n.ID = w.id();
  return {std::move(n), {}};
}

std::vector<AddressNet> GetCandidateAddrNetByAddrNet(const AddressNet& id) {
  // floor(max / 5) * k for k = 1..4: the bytes 0x33, 0x66, 0x99, 0xcc repeated.
  static const std::vector<utils::Bytes> offsets = marvok::nodeStore::initData(5);
  std::vector<AddressNet> out;
  out.reserve(5);
  out.push_back(id);
  for (const auto& off : offsets) {
    utils::Bytes x = marvok::nodeStore::XorUint(id, off);
    if (x.size() < 32) x.insert(0, 32 - x.size(), '\0');
    out.push_back(std::move(x));
  }
  return out;
}

bool ParseBoolAnswer(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Raft -----------------------------------------------------------------------

Raft::Raft(std::weak_ptr<RaftCenter> center, GroupRaftNode n, std::vector<AddressNet> logic, int64_t timeoutMs,
           int64_t count, utils::Context::Ptr parent)
    : node(std::move(n)),
      me(node.ID),
      timeout(timeoutMs),
      logicNodes(std::move(logic)),
      raftCount(count),
      contextRoot(utils::Context::WithCancel(parent)),
      center_(std::move(center)) {}

Raft::~Raft() { contextRoot->Cancel(); }

std::shared_ptr<RaftCenter> Raft::center() const { return center_.lock(); }

int64_t Raft::Vote() const {
  std::lock_guard<std::mutex> lk(lock);
  return vote;
}
AddressNet Raft::VotedFor() const {
  std::lock_guard<std::mutex> lk(lock);
  return votedFor;
}
int64_t Raft::State() const {
  std::lock_guard<std::mutex> lk(lock);
  return state;
}
AddressNet Raft::CurrentLeader() const {
  std::lock_guard<std::mutex> lk(lock);
  return currentLeader;
}
std::vector<AddressNet> Raft::CurrentNodes() const {
  std::lock_guard<std::mutex> lk(nodesMu_);
  std::vector<AddressNet> out;
  out.reserve(currentNodes.size());
  for (const auto& [k, v] : currentNodes) out.push_back(v);
  return out;
}
bool Raft::HasCurrentNode(const AddressNet& id) const {
  std::lock_guard<std::mutex> lk(nodesMu_);
  return currentNodes.count(id) > 0;
}
void Raft::AddCurrentNode(const AddressNet& id) {
  std::lock_guard<std::mutex> lk(nodesMu_);
  currentNodes.emplace(id, id);
}
bool Raft::Destroyed() const { return contextRoot->Done(); }

void Raft::setStatus(int64_t s) {
  std::lock_guard<std::mutex> lk(lock);
  state = s;
}
void Raft::setVoteFor(const AddressNet& id) {
  std::lock_guard<std::mutex> lk(lock);
  votedFor = id;
}
void Raft::setCurrentLeader(const AddressNet& id) {
  std::lock_guard<std::mutex> lk(lock);
  currentLeader = id;
}
void Raft::setVote(int64_t v) {
  std::lock_guard<std::mutex> lk(lock);
  vote = v;
}
void Raft::voteAdd() {
  std::lock_guard<std::mutex> lk(lock);
  ++vote;
}

void Raft::reDefault(int reason) {
  MLOG_I("iiiiiiiiiiiiiiiiiiiiiiiiii %d", reason);
  std::lock_guard<std::mutex> lk(lock);
  vote = 0;
  votedFor.clear();
  state = state_follower;
}

bool Raft::raft_heart_re(const AddressNet& sender) {
  setCurrentLeader(sender);
  lastHeartBeartTime.store(NowMs());
  ALOG_INFO("接收到来自领导节点" + B58(sender) + "的心跳检测\n");
  return true;
}

// Probe ----------------------------------------------------------------------

void Raft::LoopMutcase() {
  auto c = center();
  if (!c) return;
  const auto& s = c->Settings();
  Ticker ticker(s.probePeriod);
  std::set<AddressNet> repliers;  // lives as long as the task
  while (true) {
    for (const auto& cand : logicNodes) {
      if (contextRoot->Done()) break;
      auto r = c->Net().SendSearchSuperMsgWaitRequest(cfg::MSGID_raft_group_logic_heart, cand, node.Group_ID,
                                                      s.requestWait);
      if (r.err) {
        MLOG_D("raft probe %s: %s", B58(cand).c_str(), r.err.c_str());
        break;
      }
      if (r.reply && !r.reply->empty()) repliers.insert(*r.reply);
    }
    if (contextRoot->Done()) return;  // destroyed during the pass
    MLOG_I("循环检查逻辑节点数量： %zu", repliers.size());
    bool destroy = false;
    size_t size = 0;
    {
      std::lock_guard<std::mutex> lk(nodesMu_);
      if (currentNodes.empty()) {
        for (const auto& r : repliers) currentNodes.emplace(r, r);
      } else {
        for (const auto& r : repliers) currentNodes.emplace(r, r);
        destroy = currentNodes.count(node.CurrentNetAddr) == 0;
      }
      size = currentNodes.size();
    }
    // This group's own cluster size; other groups keep theirs.
    raftCount.store(static_cast<int64_t>(size));
    if (destroy) Destroy();
    if (!ticker.Wait(contextRoot)) return;
  }
}

void Raft::Destroy() {
  MLOG_I("销毁>> %s", B58(node.Group_ID).c_str());
  contextRoot->Cancel();
  auto c = center();
  auto wait = c ? c->Settings().heartBeatTimes + c->Settings().requestWait : std::chrono::milliseconds(0);
  // The heartbeat task takes the order, or has ended with the cancellation.
  heartBeat.Send(false, Clock::now() + wait);
  if (c) c->Remove(node.Group_ID, this);
}

// Broadcast ------------------------------------------------------------------

void Raft::raft_broadcast(const AddressNet& /*id*/, const std::optional<UserMessage>& msg, uint64_t msgid,
                          const BoolCallback& fn) {
  auto c = center();
  if (!c) return;
  bool prev = false;
  for (const auto& entry : CurrentNodes()) {
    if (contextRoot->Done()) return;
    utils::Result<utils::Bytes> content = msg ? msg->Proto() : node.Proto();
    if (content.err) return;
    if (entry == node.CurrentNetAddr) continue;
    if (msg) MLOG_I(" raft 发送消息");
    auto r = c->Net().SendP2pMsgWaitRequest(msgid, entry, content.value, c->Settings().requestWait);
    if (r.err) {
      // A dead cluster node is skipped; the others still get theirs.
      if (msg)
        MLOG_I("发送P2P错误消息 %s", r.err.c_str());
      else
        MLOG_I("发送P2P错误 %s", r.err.c_str());
      continue;
    }
    if (!r.reply) {
      if (msg)
        MLOG_I("空指针,节点不见了11111111111111 %s %llu", B58(entry).c_str(), static_cast<unsigned long long>(msgid));
      else
        MLOG_I("空指针,节点不见了 addr:%s  type:%llu", B58(entry).c_str(), static_cast<unsigned long long>(msgid));
      continue;
    }
    bool v = r.reply->empty() ? prev : ParseBoolAnswer(*r.reply);
    prev = v;
    if (fn) fn(v);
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
void Raft::raft_recv_msg(const AddressNet& id, const UserMessage& msg, const BoolCallback& fn) {
  raft_broadcast(id, msg, cfg::MSGID_raft_recv_msg, fn);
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
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  uint64_t head = 0;
  for (size_t i = 0; i < 8 && i < node.CurrentNetAddr.size(); ++i)
    head = head << 8 | static_cast<uint8_t>(node.CurrentNetAddr[i]);
  std::mt19937_64 rng(seed + head);
  const int64_t spread = std::max<int64_t>(1, s.candidatePauseSpread.count());
  std::uniform_int_distribution<int64_t> d(0, spread - 1);
  return s.candidatePause + std::chrono::milliseconds(d(rng));
}

bool Raft::becomeCandidate() {
  if (contextRoot->WaitFor(candidatePauseLength())) return false;
  int64_t v;
  {
    std::lock_guard<std::mutex> lk(lock);
    if (state != state_follower || !currentLeader.empty() || !votedFor.empty()) return false;
    state = state_candidate;
    votedFor = me;
    currentLeader.clear();
    v = ++vote;
  }
  MLOG_I("本节点已变更为候选人状态");
  MLOG_I("当前得票数：%lld\n", static_cast<long long>(v));
  return true;
}

bool Raft::election() {
  auto c = center();
  if (!c) return false;
  const auto s = c->Settings();
  MLOG_I("开始进行领导者选举，向其他节点进行广播");
  auto self = shared_from_this();
  c->Spawn([self, s] {
    self->raft_vote(self->me, [self, s](bool v) {
      MLOG_I(" ## raft_vote  %s", BoolText(v));
      // An answer nobody takes within one election period is dropped.
      self->voteCh.Send(v, Clock::now() + s.electionTimeOut, self->contextRoot);
    });
  });
  while (true) {
    auto ans = voteCh.Recv(Clock::now() + s.electionTimeOut, contextRoot);
    if (!ans) {
      if (contextRoot->Done()) return false;
      MLOG_I("领导者选举超时，节点变更为追随者状态");
      reDefault(reDefault_lost);
      return false;
    }
    if (*ans) {
      int64_t v;
      {
        std::lock_guard<std::mutex> lk(lock);
        v = ++vote;
      }
      MLOG_I("获得来自其他节点的投票，当前得票数：%lld\n", static_cast<long long>(v));
    }
    bool won = false;
    {
      std::lock_guard<std::mutex> lk(lock);
      if (VoteWins(vote, raftCount.load()) && currentLeader.empty()) {
        won = true;
        state = state_leader;
        currentLeader = me;
      }
    }
    if (!won) continue;
    MLOG_I("获得超过网络节点二分之一的得票数,本节点被选举成为了leader");
    MLOG_I("####### me !! %s", B58(me).c_str());
    MLOG_I("向其他节点进行广播...");
    c->Spawn([self] {
      self->raft_cfm_leader(self->me, [](bool v) { MLOG_I("其它节点确认领导人 %s", BoolText(v)); });
    });
    heartBeat.Send(true, Clock::now() + s.heartBeatTimes + s.requestWait, contextRoot);
    return true;
  }
}

void Raft::doRaft() {
  auto c = center();
  if (!c) return;
  const auto s = c->Settings();
  Ticker ticker(std::chrono::milliseconds(1));
  while (!contextRoot->Done()) {
    const int64_t last = lastHeartBeartTime.load();
    const int64_t now = NowMs();
    if (last != 0 && now - last > timeout) {
      MLOG_I("%s", utils::plainlog::Join("--------------- ", now, "-", last, "-", timeout).c_str());
      MLOG_I("心跳检测超时，已超过%lld秒\n", static_cast<long long>(timeout / 1000));
      MLOG_I("即将重新开启选举");
      reDefault(reDefault_heartbeat);
      setCurrentLeader(AddressNet());
      lastHeartBeartTime.store(0);
    }
    if (becomeCandidate()) {
      MLOG_I("成为后选人节点后 向其他节点要选票来进行选举");
      ticker.Reset(s.candidateTicker);
      if (election()) return;  // a leader no longer stands or checks heartbeats
      continue;
    }
    if (!ticker.Wait(contextRoot)) return;
  }
}

void Raft::heartbeat() {
  auto c = center();
  if (!c) {
    heartBeat.Close();
    return;
  }
  const auto s = c->Settings();
  MLOG_I(">>>>>>>>>>>>>>>>>>>>>>>>>>>>开始 heartbeat %s %s ", B58(node.Group_ID).c_str(), B58(node.ID).c_str());
  bool sending = false;
  while (!contextRoot->Done()) {
    if (!sending) {
      auto order = heartBeat.Recv(Clock::now() + s.heartBeatTimes, contextRoot);
      if (order) sending = *order;
      continue;
    }
    ALOG_INFO("本节点开始发送心跳检测...\n");
    raft_heart(me, [](bool v) { ALOG_INFO(std::string("收到回复: ") + BoolText(v) + " \n"); });
    lastHeartBeartTime.store(NowMs());
    if (contextRoot->WaitFor(s.heartBeatTimes)) break;
    if (auto order = heartBeat.TryRecv()) sending = *order;
  }
  // Take a stop order still on its way, then refuse later ones.
  heartBeat.TryRecv();
  heartBeat.Close();
}

// Commit ---------------------------------------------------------------------

bool Raft::raft_leader_recv_msg(const AddressNet& recvId, const UserMessage& msg) {
  auto c = center();
  if (!c) return true;
  MLOG_I("准备将消息进行广播...");
  struct Run {
    std::atomic<int64_t> acks{0};
    std::atomic<bool> done{false};
  };
  auto run = std::make_shared<Run>();
  auto self = shared_from_this();
  c->Spawn([self, run, recvId, msg] {
    self->raft_recv_msg(recvId, msg, [run](bool v) {
      if (v) run->acks.fetch_add(1);
    });
    run->done.store(true);
  });
  bool reached = false;
  while (true) {
    const bool ended = run->done.load();
    if (run->acks.load() >= CommitThreshold(raftCount.load())) {
      reached = true;
      break;
    }
    // The count cannot grow once the proposal broadcast has ended.
    if (ended || contextRoot->Done() || c->Closed()) break;
    std::this_thread::sleep_for(c->Settings().ackPoll);
  }
  if (!reached) {
    MLOG_E("消息未获得半数节点确认，不提交: group %s acks %lld of %lld", B58(node.Group_ID).c_str(),
           static_cast<long long>(run->acks.load()), static_cast<long long>(CommitThreshold(raftCount.load())));
    return true;
  }
  MLOG_I(">>>>>>>>>>>全网已超过半数节点接收到消息id");
  MLOG_I("准备将消息提交信息发送至客户端...");
  c->Spawn([self, recvId, msg] {
    self->raft_cfm_msg(recvId, msg, [](bool v) { MLOG_I("消息发送完成!!! %s", BoolText(v)); });
  });
  // The committing node keeps its own copy too.
  c->storeCommitted(msg);
  return true;
}

// RaftCenter -----------------------------------------------------------------

RaftCenter::RaftCenter(std::shared_ptr<RaftTransport> net, StoreRef store, RaftSettings settings)
    : net_(std::move(net)),
      store_(store),
      settings_(settings),
      selfId_(net_->GetNetId()),
      root_(utils::Context::WithCancel(nullptr)) {}

std::shared_ptr<RaftCenter> RaftCenter::New(std::shared_ptr<RaftTransport> net, StoreRef store,
                                             RaftSettings settings) {
  return std::shared_ptr<RaftCenter>(new RaftCenter(std::move(net), std::move(store), settings));
}

std::shared_ptr<RaftCenter> RaftCenter::New(std::shared_ptr<RaftTransport> net, imdb::IMStore* store,
                                             RaftSettings settings) {
  StoreRef ref;
  if (store) ref = [store] { return std::shared_ptr<imdb::IMStore>(std::shared_ptr<void>(), store); };
  return New(std::move(net), std::move(ref), settings);
}

RaftCenter::~RaftCenter() { root_->Cancel(); }

void RaftCenter::Spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lk(tasksMu_);
    ++tasks_;
  }
  auto self = shared_from_this();
  utils::Go([self, fn = std::move(fn)] {
    struct Done {
      RaftCenter* c;
      ~Done() {
        std::lock_guard<std::mutex> lk(c->tasksMu_);
        if (--c->tasks_ == 0) c->tasksCv_.notify_all();
      }
    } done{self.get()};
    fn();
  });
}

int64_t RaftCenter::RunningTasks() const {
  std::lock_guard<std::mutex> lk(tasksMu_);
  return tasks_;
}

size_t RaftCenter::StateCount() const {
  std::lock_guard<std::mutex> lk(listMu_);
  return group_raft_list.size();
}

void RaftCenter::Close() {
  closed_.store(true);
  root_->Cancel();
  std::unordered_map<std::string, std::shared_ptr<Raft>> all;
  {
    std::lock_guard<std::mutex> lk(listMu_);
    all.swap(group_raft_list);
  }
  all.clear();
  std::unique_lock<std::mutex> lk(tasksMu_);
  tasksCv_.wait_for(lk, settings_.closeWait, [&] { return tasks_ == 0; });
}

void RaftCenter::Remove(const AddressNet& groupId, const Raft* rf) {
  std::shared_ptr<Raft> gone;  // released outside the lock
  std::lock_guard<std::mutex> lk(listMu_);
  auto it = group_raft_list.find(groupId);
  if (it != group_raft_list.end() && it->second.get() == rf) {
    gone = std::move(it->second);
    group_raft_list.erase(it);
  }
}

std::shared_ptr<Raft> RaftCenter::GetRaft(const AddressNet& groupId) const {
  std::lock_guard<std::mutex> lk(listMu_);
  auto it = group_raft_list.find(groupId);
  return it == group_raft_list.end() ? nullptr : it->second;
}

std::shared_ptr<Raft> RaftCenter::NewRaft(const AddressNet& groupId, const AddressNet& id) {
  MLOG_I(" NewRaft>> %s", B58(groupId).c_str());
  GroupRaftNode n{groupId, id, selfId_};
  auto rf = std::make_shared<Raft>(weak_from_this(), std::move(n), GetCandidateAddrNetByAddrNet(groupId),
                                   settings_.heartBeatTimeout.count(), settings_.raftCount, root_);
  Spawn([rf] { rf->LoopMutcase(); });
  return rf;
}

std::shared_ptr<Raft> RaftCenter::InitRaftNode(const AddressNet& groupId, const AddressNet& id) {
  std::lock_guard<std::mutex> ul(ulock);
  if (auto rf = GetRaft(groupId)) return rf;
  if (closed_.load()) return nullptr;
  if (StateCount() >= settings_.maxStates) {
    MLOG_W("raft state table full (%zu), group %s refused", settings_.maxStates, B58(groupId).c_str());
    return nullptr;
  }
  auto rf = NewRaft(groupId, id);
  MLOG_I("创建 raft 组群 %s %s ", B58(groupId).c_str(), B58(rf->node.ID).c_str());
  {
    std::lock_guard<std::mutex> lk(listMu_);
    group_raft_list[groupId] = rf;
  }
  auto back = GetRaft(groupId);
  if (back) MLOG_I("获取 raft 组群 %s %s ", B58(groupId).c_str(), B58(back->node.ID).c_str());
  Spawn([rf] { rf->heartbeat(); });
  Spawn([rf] { rf->doRaft(); });
  return rf;
}

utils::Error RaftCenter::RaftInit(const AddressNet& groupId) {
  for (const auto& cand : GetCandidateAddrNetByAddrNet(groupId)) {
    if (auto err = net_->SendSearchSuperMsg(cfg::MSGID_raft_init, cand, groupId)) {
      MLOG_E("raft init errr %s", B58(groupId).c_str());
      return err;
    }
  }
  return {};
}

utils::Error RaftCenter::SendRaftMessage(const UserMessage& msg, const AddressNet& /*recvId*/,
                                         const std::shared_ptr<Raft>& rf) {
  MLOG_I(" raft发送消息 ");
  auto [bs, err] = msg.Proto();
  if (err) {
    MLOG_E("解析群消息失败:%s", err.c_str());
    return err;
  }
  if (!rf) return {};
  for (const auto& entry : rf->CurrentNodes()) {
    if (auto serr = net_->SendP2pMsg(cfg::MSGID_raft_leader_recv_msg, entry, bs))
      MLOG_E("发送群消息失败:%s | %s", serr.c_str(), B58(entry).c_str());
  }
  return {};
}

void RaftCenter::storeCommitted(const UserMessage& msg) {
  if (!msg.Verify_UserMsg()) {
    MLOG_I("签名验证失败");
    return;
  }
  if (auto st = Store()) (void)st->SaveGroupMsg_DB(msg);
}

// Handlers -------------------------------------------------------------------

mc::MsgHandler RaftCenter::bind(void (RaftCenter::*h)(const Ctl&, const Pkt&, const Msg&)) {
  std::weak_ptr<RaftCenter> weak = weak_from_this();
  return [weak, h](const Ctl& c, const Pkt& p, const Msg& m) {
    auto self = weak.lock();
    if (!self || self->Closed() || !m.Body) return;
    {
      std::lock_guard<std::mutex> lk(self->tasksMu_);
      ++self->tasks_;
    }
    struct Done {
      RaftCenter* c;
      ~Done() {
        std::lock_guard<std::mutex> lk(c->tasksMu_);
        if (--c->tasks_ == 0) c->tasksCv_.notify_all();
      }
    } done{self.get()};
    ((*self).*h)(c, p, m);
  };
}

void RaftCenter::RegisterRaftHandler() {
  net_->Register_search_super(cfg::MSGID_raft_init, bind(&RaftCenter::InitRaft_H));
  net_->Register_search_super(cfg::MSGID_raft_group_logic_heart, bind(&RaftCenter::GroupLogicHeart_H));
  net_->Register_search_super(cfg::MSGID_raft_group_logic_heart_recv, bind(&RaftCenter::GroupLogicHeart_recv_H));
  net_->Register_p2p(cfg::MSGID_raft_vote, bind(&RaftCenter::GroupVote_H));
  net_->Register_p2p(cfg::MSGID_raft_vote_recv, bind(&RaftCenter::Recv_H));
  net_->Register_p2p(cfg::MSGID_raft_cfm_leader, bind(&RaftCenter::CFM_Leader_H));
  net_->Register_p2p(cfg::MSGID_raft_cfm_leader_recv, bind(&RaftCenter::Recv_H));
  net_->Register_p2p(cfg::MSGID_raft_leader_recv_msg, bind(&RaftCenter::Leader_Recv_Msg_H));
  net_->Register_p2p(cfg::MSGID_raft_heart_re, bind(&RaftCenter::Heart_RE_H));
  net_->Register_p2p(cfg::MSGID_raft_heart_re_recv, bind(&RaftCenter::Recv_H));
  net_->Register_p2p(cfg::MSGID_raft_recv_msg, bind(&RaftCenter::RecvMsg_H));
  net_->Register_p2p(cfg::MSGID_raft_recv_msg_recv, bind(&RaftCenter::Recv_H));
  net_->Register_p2p(cfg::MSGID_raft_cfm_msg, bind(&RaftCenter::Recv_CFM_Msg_H));
  net_->Register_p2p(cfg::MSGID_raft_cfm_msg_recv, bind(&RaftCenter::Recv_H));
}

void RaftCenter::InitRaft_H(const Ctl&, const Pkt&, const Msg& m) {
  auto content = ContentOf(m);
  if (!content || content->empty()) return;  // names no group
  InitRaftNode(AddressNet(*content), m.Head.RecvId.value_or(AddressNet()));
}

void RaftCenter::GroupLogicHeart_H(const Ctl&, const Pkt&, const Msg& m) {
  auto content = ContentOf(m);
  if (!content || content->empty()) return;
  // A node that holds no state (its table is full) does not claim a place
  // in the cluster.
  if (!InitRaftNode(AddressNet(*content), m.Head.RecvId.value_or(AddressNet()))) return;
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_group_logic_heart_recv, utils::Bytes());
}

void RaftCenter::GroupLogicHeart_recv_H(const Ctl&, const Pkt&, const Msg& m) {
  // The answer is who answered, not what it carries.
  mc::flood::ResponseBytes(m.Body->Hash, m.Head.Sender);
}

void RaftCenter::Recv_H(const Ctl&, const Pkt&, const Msg& m) {
  mc::flood::ResponseBytes(m.Body->Hash, m.Body->Content);
}

void RaftCenter::GroupVote_H(const Ctl&, const Pkt&, const Msg& m) {
  MLOG_I("开始投票");
  auto [n, err] = ParseGroupRaft(ContentOf(m));
  if (err) {
    MLOG_I("群raft 信息解析失败 :%s", err.c_str());
    return;
  }
  auto rf = GetRaft(n->Group_ID);
  if (!rf) return;
  bool granted = false;
  size_t votedLen, leaderLen;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lk(rf->lock);
    votedLen = rf->votedFor.size();
    leaderLen = rf->currentLeader.size();
    if (rf->votedFor.empty() && rf->currentLeader.empty()) {
      rf->votedFor = n->ID;
      granted = fresh = true;
    } else {
      granted = rf->votedFor == n->ID;
    }
  }
  MLOG_I("######## node %zu %zu", votedLen, leaderLen);
  if (fresh)
    MLOG_I("投票成功，已投 %s 节点", B58(n->ID).c_str());
  else if (granted)
    MLOG_I("投票成功，已投 %s 节点！", B58(n->ID).c_str());
  MLOG_I("投票结果 %s", BoolText(granted));
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_vote_recv, utils::Bytes(BoolText(granted)));
}

void RaftCenter::CFM_Leader_H(const Ctl&, const Pkt&, const Msg& m) {
  auto [n, err] = ParseGroupRaft(ContentOf(m));
  if (err) {
    MLOG_I("群raft 信息解析失败 :%s", err.c_str());
    return;
  }
  auto rf = GetRaft(n->Group_ID);
  if (!rf) return;
  rf->setCurrentLeader(n->ID);
  MLOG_I("已发现网络中的领导节点!!!!，%s %s", B58(n->ID).c_str(), "成为了领导者!");
  rf->reDefault(reDefault_leader);
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_cfm_leader_recv, utils::Bytes(kTrue));
}

void RaftCenter::Heart_RE_H(const Ctl&, const Pkt&, const Msg& m) {
  auto [n, err] = ParseGroupRaft(ContentOf(m));
  if (err) {
    MLOG_I("群raft 信息解析失败 :%s", err.c_str());
    return;
  }
  const AddressNet sender = m.Head.Sender.value_or(AddressNet());
  auto rf = GetRaft(n->Group_ID);
  if (!rf) rf = InitRaftNode(n->Group_ID, sender);
  if (!rf) return;
  rf->raft_heart_re(sender);
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_vote_recv, utils::Bytes(kTrue));
}

void RaftCenter::Leader_Recv_Msg_H(const Ctl&, const Pkt&, const Msg& m) {
  MLOG_I(">> 领导人收到追随者转发的消息 111 ");
  auto [msg, err] = bean::ParseUserMessage(ContentOf(m));
  if (err) {
    MLOG_I("领导收到追随者转发的到消息失败 :%s", err.c_str());
    return;
  }
  auto rf = GetRaft(msg->To);
  if (!rf) return;
  rf->raft_leader_recv_msg(m.Head.RecvId.value_or(AddressNet()), *msg);
}

void RaftCenter::RecvMsg_H(const Ctl&, const Pkt&, const Msg& m) {
  MLOG_I("已回复接收到消息，待领导者确认后打印");
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_recv_msg_recv, utils::Bytes(kTrue));
}

void RaftCenter::Recv_CFM_Msg_H(const Ctl&, const Pkt&, const Msg& m) {
  MLOG_I(" ++++ 确认接收到消息，开始保存信息 +++ ");
  std::optional<utils::Bytes> content;
  if (m.Body->Content) content = *m.Body->Content;
  auto self = shared_from_this();
  Spawn([self, content] {
    auto [msg, err] = bean::ParseUserMessage(content ? std::optional<std::string_view>(*content) : std::nullopt);
    if (err) {
      MLOG_I("Error parsing message");
      return;
    }
    if (!msg->Verify_UserMsg()) {
      MLOG_I("签名验证失败");
      return;
    }
    if (auto st = self->Store()) (void)st->SaveGroupMsg_DB(*msg);
    if (self->GetRaft(msg->To))
      MLOG_I("rf 不为空");
    else
      MLOG_I("rf 为空");
  });
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_cfm_msg_recv, utils::Bytes(kTrue));
}

// IM node ----------------------------------------------------------------------

namespace {

// The election center's slot in the IM node's per-node state.
struct RaftSlot {
  explicit RaftSlot(IMNode& n) : node(n.weak_from_this()) {
    if (n.area())
      net = AreaTransport(n.area());
    else
      net = MessageCenterTransport(n.mc().shared_from_this());
  }
  std::weak_ptr<IMNode> node;
  std::shared_ptr<RaftTransport> net;
  std::mutex mu;
  RaftSettings settings;
  std::shared_ptr<RaftCenter> center;
};

}  // namespace

std::shared_ptr<RaftCenter> RaftOf(IMNode& im) {
  auto slot = im.State<RaftSlot>();
  std::lock_guard<std::mutex> lk(slot->mu);
  if (!slot->center) {
    std::weak_ptr<IMNode> w = slot->node;
    StoreRef store = [w]() -> std::shared_ptr<imdb::IMStore> {
      auto n = w.lock();
      if (!n) return nullptr;
      return std::shared_ptr<imdb::IMStore>(n, &n->store());
    };
    slot->center = RaftCenter::New(slot->net, std::move(store), slot->settings);
  }
  return slot->center;
}

void SetRaftSettings(IMNode& im, RaftSettings settings) {
  auto slot = im.State<RaftSlot>();
  std::lock_guard<std::mutex> lk(slot->mu);
  slot->settings = settings;
}

void RegisterRaftHandler(const std::shared_ptr<IMNode>& im) {
  if (!im) return;
  RaftOf(*im)->RegisterRaftHandler();
}

// Process default ------------------------------------------------------------

namespace {
std::mutex g_defaultMu;
std::shared_ptr<RaftCenter> g_default;
}  // namespace

std::shared_ptr<RaftCenter> Default() {
  {
    std::lock_guard<std::mutex> lk(g_defaultMu);
    if (g_default) return g_default;
  }
  auto im = imnew::Default();
  return im ? RaftOf(*im) : nullptr;
}

void SetDefault(std::shared_ptr<RaftCenter> c) {
  std::lock_guard<std::mutex> lk(g_defaultMu);
  g_default = std::move(c);
}

utils::Error RaftInit(const AddressNet& groupId) {
  auto c = Default();
  if (!c) return utils::Error(marvok::config::ERROR_offline);
  return c->RaftInit(groupId);
}

std::shared_ptr<Raft> GetRaft(const AddressNet& groupId) {
  auto c = Default();
  return c ? c->GetRaft(groupId) : nullptr;
}

utils::Error SendRaftMessage(const UserMessage& msg, const AddressNet& recvId, const std::shared_ptr<Raft>& rf) {
  auto c = rf ? rf->Center() : Default();
  if (!c) return {};
  return c->SendRaftMessage(msg, recvId, rf);
}

}  // namespace velqim::imnew::imraft
