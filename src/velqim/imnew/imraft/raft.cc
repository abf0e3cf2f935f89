/*
 * Elects a leader for each group among the nodes that answer at five addresses derived from the
 * group id, and commits a group's messages once enough of them acknowledge. RaftCenter keeps the
 * table of Raft states, handles incoming messages and matches answers to requests by hash. Each
 * Raft runs a chain of probes (LoopMutcase) and one of election passes (doRaft), and a winner adds
 * heartbeatStep. RaftWorkers times and runs these steps, RaftSender writes the requests in one
 * lane per destination. Timers hold weak pointers, so the chains of an ended state run out by
 * themselves.
 */
#include "velqim/imnew/imraft/raft.h"

#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "marvok/area.h"
#include "marvok/config/config.h"
#include "marvok/engine/log.h"
#include "marvok/engine/send_queue.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/nodeStore/bigint.h"
#include "marvok/nodeStore/quarter.h"
#include "utils/go.h"
#include "utils/plainlog.h"
#include "velqim/config/config.h"
#include "velqim/imnew/bean/group_info.h"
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

// Milliseconds of the steady clock, for ages and idleness: a change of the system time does not
// move them.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Milliseconds of the system clock. lastHeartBeartTime is written and compared on this scale, so
// its values must not be mixed with those of SteadyMs.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string B58(const AddressNet& id) { return B58String(id); }

const char* BoolText(bool b) { return b ? kTrue : kFalse; }

AddressNet NetIdOf(const mc::MessageCenter& m) { return m.nodeManager().NodeSelf->IdInfo.Id; }
AddressNet NetIdOf(const marvok::Area& a) { return a.GetNetId(); }


// The send's own error goes first. A message with no body or an empty hash could not be matched to
// its answer later, so it is turned into ERROR_offline and not passed on as a success with an
// empty key.
utils::Result<utils::Bytes> HashOf(const std::optional<mc::Message>& m, const utils::Error& err) {
  if (err) return {{}, err};
  if (!m || !m->Body || m->Body->Hash.empty()) return {{}, utils::Error(marvok::config::ERROR_offline)};
  return {m->Body->Hash, {}};
}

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
  utils::Result<utils::Bytes> SendP2pRequest(uint64_t msgid, const AddressNet& recvid,
                                             const Content& content) override {
    auto r = net_->SendP2pMsg(msgid, recvid, content);
    return HashOf(r.message, r.err);
  }
  utils::Result<utils::Bytes> SendSearchSuperRequest(uint64_t msgid, const AddressNet& recvid,
                                                     const Content& content) override {
    auto r = net_->SendSearchSuperMsg(msgid, recvid, content);
    return HashOf(r.message, r.err);
  }
  utils::Result<utils::Bytes> SendP2pRequestAwaited(uint64_t msgid, const AddressNet& recvid, const Content& content,
                                                    const BeforeSend& before) override {
    return awaited(before, [&] { return net_->SendP2pMsg(msgid, recvid, content); });
  }
  utils::Result<utils::Bytes> SendSearchSuperRequestAwaited(uint64_t msgid, const AddressNet& recvid,
                                                            const Content& content,
                                                            const BeforeSend& before) override {
    return awaited(before, [&] { return net_->SendSearchSuperMsg(msgid, recvid, content); });
  }
  void Register_search_super(uint64_t msgid, mc::MsgHandler h) override {
    net_->Register_search_super(msgid, std::move(h));
  }
  void Register_p2p(uint64_t msgid, mc::MsgHandler h) override { net_->Register_p2p(msgid, std::move(h)); }

 private:
  // Sends a request through send, with its hash handed to before once it is
  // built and ahead of its first write, so that the answer is awaited before
  // it can come back.
  template <class Send>
  static utils::Result<utils::Bytes> awaited(const BeforeSend& before, Send send) {
    // The hook has to exist for as long as send runs, and its callback refers to the caller's
    // before, so neither may be kept past this call. If the hash is never reported through it,
    // sendAsk falls back on the hash returned below.
    mc::OnRequestHash hook([&](const utils::Bytes& h) {
      if (before) before(h);
    });
    auto r = send();
    return HashOf(r.message, r.err);
  }

  std::shared_ptr<Net> net_;
};

// The view points into the message, so it must not outlive it. No body and no content both give
// nullopt, while content of zero length gives an empty view; the callers tell the two apart.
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
  // Only the group and the identity are written. CurrentNetAddr stays on this node, so a parsed
  // record has it empty.
  protos::GroupRaftNode w;
  w.set_group_id(Group_ID);
  w.set_id(ID);
  return protos::Marshal(w);
}

// Absent content gives an error of its own, apart from bytes that do not decode. The lengths of
// the ids are not checked here: the handlers call IdentityOk before they use either.
utils::Result<std::optional<GroupRaftNode>> ParseGroupRaft(std::optional<std::string_view> bs) {
  if (!bs) return {std::nullopt, utils::Error(ERROR_node_info_is_nil)};
  protos::GroupRaftNode w;
  if (auto err = protos::Unmarshal(*bs, &w)) return {std::nullopt, err};
  GroupRaftNode n;
  n.Group_ID = w.group_id();
  n.ID = w.id();
  return {std::move(n), {}};
}

// Spreads a group over five addresses, the id itself and its XOR with each offset, from the id
// alone, so that nodes given the same id get the same list. An id whose first byte is 0x0f gives
// addresses that begin with 0x0f, 0x3c, 0x69, 0x96 and 0xc3.
std::vector<AddressNet> GetCandidateAddrNetByAddrNet(const AddressNet& id) {
  // floor(max / 5) * k for k = 1..4: the bytes 0x33, 0x66, 0x99, 0xcc repeated.
  static const std::vector<utils::Bytes> offsets = marvok::nodeStore::initData(5);
  std::vector<AddressNet> out;
  out.reserve(5);
  out.push_back(id);
  for (const auto& off : offsets) {
    utils::Bytes x = marvok::nodeStore::XorUint(id, off);
    // Brings a shorter result back to the 32 bytes that the id checks in the handlers ask for: 31
    // bytes get one zero in front, which leaves the number they stand for unchanged.
    if (x.size() < 32) x.insert(0, 32 - x.size(), '\0');
    out.push_back(std::move(x));
  }
  return out;
}

// An exact match on six spellings. Everything else reads as false, an empty string and odd
// capitals such as "tRUE" included; raft_broadcast deals with empty answers before it calls this.
bool ParseBoolAnswer(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

// Workers ----------------------------------------------------------------------

// The table's threads: one timer thread that runs quick jobs at their time,
// and a fixed set of workers that run queued jobs (sends, probe passes,
// election passes). The queue is bounded.
class RaftWorkers : public std::enable_shared_from_this<RaftWorkers> {
 public:
  // A bound of 0 is raised to 1, since with 0 Post would refuse every job.
  RaftWorkers(size_t maxQueued, std::function<void()> beforeJob)
      : maxQueued_(std::max<size_t>(1, maxQueued)), beforeJob_(std::move(beforeJob)) {}

  // Each thread holds a strong reference to the pool, so the pool is not freed before Stop has
  // ended the loops. shared_from_this needs an owning shared_ptr, which is why the threads are not
  // started in the constructor.
  void Start(size_t workers) {
    auto self = shared_from_this();
    threads_.emplace_back([self] { self->timerLoop(); });
    for (size_t i = 0; i < std::max<size_t>(1, workers); ++i) threads_.emplace_back([self] { self->workLoop(); });
  }

  // Urgent jobs (heartbeats, votes) go before the others (probes).
  bool Post(std::function<void()> fn, bool urgent) {
    std::lock_guard<std::mutex> lk(mu_);
    // Both queues count against one bound: with maxQueued_ at 4, three probes and one vote leave
    // no room for a further job of either kind. On false the job will not run, and the caller has
    // to retry or do the work itself.
    if (stop_ || jobs_.size() + urgent_.size() >= maxQueued_) return false;
    (urgent ? urgent_ : jobs_).push_back(std::move(fn));
    cv_.notify_one();
    return true;
  }

  // Timers are not counted against maxQueued_. After Stop the function is dropped without being
  // called, so nothing that must happen may depend on a timer alone.
  void At(Clock::time_point t, std::function<void()> fn) {
    std::lock_guard<std::mutex> lk(tmu_);
    if (stop_) return;
    heap_.push_back(Timer{t, seq_++, std::move(fn)});
    std::push_heap(heap_.begin(), heap_.end(), Later);
    // Sent whatever the new timer's place in the heap: timerLoop may be waiting for a later time
    // and has to read the front again.
    tcv_.notify_one();
  }

  // Counts waiting and running jobs but not timers, so a pool whose next steps are still to come
  // can report 0.
  size_t Busy() const {
    std::lock_guard<std::mutex> lk(mu_);
    return jobs_.size() + urgent_.size() + running_;
  }

  // Stops and joins the threads (a thread stopping its own pool leaves
  // itself detached; it ends after its current job).
  void Stop() {
    // Declared outside the locked block, so the jobs and timers are destroyed after both mutexes
    // are released and the threads are joined. Destroying one may free the last reference to an
    // object whose own cleanup needs these locks.
    std::deque<std::function<void()>> jobs, urgent;
    std::vector<Timer> timers;
    {
      // The workers read stop_ under mu_ and the timer thread reads it under tmu_. Changing it
      // with both held means that no loop can test it, miss the change and then wait without being
      // woken.
      std::lock_guard<std::mutex> lk(mu_), tk(tmu_);
      if (stop_) return;
      stop_ = true;
      jobs.swap(jobs_);
      urgent.swap(urgent_);
      timers.swap(heap_);
      cv_.notify_all();
      tcv_.notify_all();
    }
    for (auto& t : threads_) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else if (t.joinable())
        t.join();
    }
  }

 private:
  struct Timer {
    Clock::time_point t;
    uint64_t seq;
    std::function<void()> fn;
  };
  // The standard heap functions keep the greatest element in front, so ordering by "later" puts
  // the earliest timer there. Of two timers for the same time, the one with the lower seq, set
  // first, runs first.
  static bool Later(const Timer& a, const Timer& b) { return a.t != b.t ? a.t > b.t : a.seq > b.seq; }

  // One thread runs the timers one after another, so a slow function delays all that follow. For
  // this reason the steps set by later are only handed to the workers here, through runLater.
  void timerLoop() {
    std::unique_lock<std::mutex> lk(tmu_);
    while (!stop_) {
      if (heap_.empty()) {
        tcv_.wait(lk);
        continue;
      }
      // A copy: the heap may grow, and move its elements, while this waits.
      const Clock::time_point next = heap_.front().t;
      if (Clock::now() < next) {
        tcv_.wait_until(lk, next);
        continue;
      }
      std::pop_heap(heap_.begin(), heap_.end(), Later);
      auto fn = std::move(heap_.back().fn);
      heap_.pop_back();
      // The function runs unlocked because it may set a further timer: runLater does so through
      // At, which takes tmu_, when the job queue is full.
      lk.unlock();
      utils::RunGuarded(fn);
      fn = nullptr;
      lk.lock();
    }
  }

  void workLoop() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      if (jobs_.empty() && urgent_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // A strict preference: a probe is taken only when no urgent job is queued at this moment.
      auto& q = urgent_.empty() ? jobs_ : urgent_;
      auto fn = std::move(q.front());
      q.pop_front();
      // Raised in the same locked section as the pop, so Busy cannot miss a job between the queue
      // and its run.
      ++running_;
      lk.unlock();
      if (beforeJob_) utils::RunGuarded(beforeJob_);
      utils::RunGuarded(fn);
      // Frees what the job captured before mu_ is taken again, as that may end a state or even the
      // center, whose cleanup calls back into this pool.
      fn = nullptr;
      lk.lock();
      --running_;
    }
  }

  const size_t maxQueued_;
  const std::function<void()> beforeJob_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_, urgent_;
  size_t running_ = 0;
  std::mutex tmu_;
  std::condition_variable tcv_;
  std::vector<Timer> heap_;
  uint64_t seq_ = 0;
  bool stop_ = false;  // under both mutexes
  std::vector<std::thread> threads_;
};

// The center's senders: one lane per destination, each writing one send at a
// time in the order given, on threads made as needed up to a bound. A
// destination whose next hop does not read holds its lane's thread for the
// write wait; the other lanes go on. A send that waited in its lane longer
// than a request wait is dropped unsent (its job is told so).
class RaftSender : public std::enable_shared_from_this<RaftSender> {
 public:
  // live false: the send is dropped unsent (too old, or the senders stop).
  using Job = std::function<void(bool live)>;

  // Both bounds are at least 1: with no thread, or with lanes that hold nothing, no send could
  // leave.
  RaftSender(size_t maxThreads, size_t maxPerLane, std::chrono::milliseconds maxAge)
      : maxThreads_(std::max<size_t>(1, maxThreads)), maxPerLane_(std::max<size_t>(1, maxPerLane)), maxAge_(maxAge) {}

  // False (job left to the caller) when the lane is full or the senders stopped.
  bool Post(const std::string& lane, Job&& job) {
    std::lock_guard<std::mutex> lk(mu_);
    if (stop_) return false;
    auto& l = lanes_[lane];
    if (l.q.size() >= maxPerLane_) return false;
    l.q.push_back(Item{std::move(job), Clock::now()});
    // ready_ holds a lane's name at most once. The first send to an idle lane puts it there; later
    // ones find either a longer queue or a busy lane, and loop puts the name back itself after a
    // write.
    if (!l.busy && l.q.size() == 1) ready_.push_back(lane);
    // Threads are made only when ready lanes outnumber the idle threads: with two lanes ready, one
    // thread idle and room under maxThreads_, a new one starts. At the bound the lane waits until
    // a thread is done with its write.
    if (ready_.size() > idle_ && threads_.size() < maxThreads_) {
      auto self = shared_from_this();
      threads_.emplace_back([self] { self->loop(); });
    } else {
      cv_.notify_one();
    }
    return true;
  }

  // Sends queued or being written.
  size_t Busy() const {
    // A lane with two sends queued and one being written counts as 3. The busy flag stands for the
    // send already taken out of the queue.
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& [k, l] : lanes_) n += l.q.size() + (l.busy ? 1 : 0);
    return n;
  }

  // Drops what is queued (each job told so) and joins the threads; a write
  // under way ends within the engine's write wait.
  void Stop() {
    std::vector<Item> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stop_) return;
      stop_ = true;
      for (auto& [k, l] : lanes_)
        for (auto& it : l.q) dropped.push_back(std::move(it));
      lanes_.clear();
      ready_.clear();
      threads.swap(threads_);
      cv_.notify_all();
    }
    // Each queued job hears of its end, so an Ask waiting behind it is answered and not left open.
    // The jobs run after mu_ is released, as they may call back into the senders.
    for (auto& it : dropped) utils::RunGuarded([&] { it.job(false); });
    dropped.clear();
    for (auto& t : threads) {
      // A job can bring about Stop on one of these threads, and a thread cannot join itself.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else if (t.joinable())
        t.join();
    }
  }

 private:
  struct Item {
    Job job;
    Clock::time_point posted;
  };
  struct Lane {
    std::deque<Item> q;
    bool busy = false;  // a thread writes its front send
  };

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
      if (ready_.empty()) {
        ++idle_;
        cv_.wait(lk);
        --idle_;
        continue;
      }
      const std::string name = std::move(ready_.front());
      ready_.pop_front();
      auto it = lanes_.find(name);
      if (it == lanes_.end() || it->second.q.empty()) continue;
      Item item = std::move(it->second.q.front());
      it->second.q.pop_front();
      // Marked before the lock is released: Post then leaves the lane off ready_, so no second
      // thread writes to this destination and the order of its sends holds.
      it->second.busy = true;
      lk.unlock();
      // Measured when the write is about to start. A send that waited exactly maxAge_ still goes
      // out; after a longer wait the job gets false and reports it.
      const bool live = Clock::now() - item.posted <= maxAge_;
      utils::RunGuarded([&] { item.job(live); });
      item.job = nullptr;
      lk.lock();
      auto back = lanes_.find(name);
      if (back == lanes_.end()) continue;  // stopped meanwhile
      back->second.busy = false;
      // An empty lane is erased, so lanes_ holds only destinations with work. One with sends left
      // goes to the back of ready_, which gives the other lanes their turn before its next send.
      if (back->second.q.empty())
        lanes_.erase(back);
      else
        ready_.push_back(name);
    }
  }

  const size_t maxThreads_, maxPerLane_;
  const std::chrono::milliseconds maxAge_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Lane> lanes_;
  std::deque<std::string> ready_;  // lanes with a send and no write under way
  size_t idle_ = 0;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// Raft -----------------------------------------------------------------------

Raft::Raft(std::weak_ptr<RaftCenter> center, GroupRaftNode n, std::vector<AddressNet> logic, int64_t timeoutMs,
           int64_t count, utils::Context::Ptr parent)
    : node(std::move(n)),
      me(node.ID),
      timeout(timeoutMs),
      logicNodes(std::move(logic)),
      raftCount(count),
      created(SteadyMs()),
      lastActivity(created),
      contextRoot(utils::Context::WithCancel(parent)),
      center_(std::move(center)) {}

// Ends the context even when the state goes without Destroy, as it does when Close clears the
// table.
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
uint64_t Raft::Round() const {
  std::lock_guard<std::mutex> lk(lock);
  return round;
}
// Returns a copy, so that callers can loop over it and send without holding nodesMu_; an entry
// added meanwhile is not in it.
std::vector<AddressNet> Raft::CurrentNodes() const {
  std::lock_guard<std::mutex> lk(nodesMu_);
  std::vector<AddressNet> out;
  out.reserve(currentNodes.size());
  for (const auto& [k, v] : currentNodes) out.push_back(v.id);
  return out;
}
bool Raft::HasCurrentNode(const AddressNet& id) const {
  std::lock_guard<std::mutex> lk(nodesMu_);
  return currentNodes.count(id) > 0;
}
// An id already listed is left as it is. maxClusterNodes is not applied here, only in finishProbe.
void Raft::AddCurrentNode(const AddressNet& id) {
  std::lock_guard<std::mutex> lk(nodesMu_);
  currentNodes.emplace(id, Entry{id});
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

// Back to a follower that has neither given nor counted a vote. currentLeader and
// lastHeartBeartTime stay as they are: CFM_Leader_H names the leader just before this call, and
// clearing it here would let the state stand for election against it.
void Raft::reDefault(int reason) {
  MLOG_I("iiiiiiiiiiiiiiiiiiiiiiiiii %d", reason);
  std::lock_guard<std::mutex> lk(lock);
  vote = 0;
  votedFor.clear();
  state = state_follower;
}

bool Raft::raft_heart_re(const AddressNet& sender) {
  {
    // Under the lock, so that the heartbeat check never clears a heartbeat
    // that lands while it decides.
    std::lock_guard<std::mutex> lk(lock);
    currentLeader = sender;
    lastHeartBeartTime.store(NowMs());
  }
  noteActivity(true);
  ALOG_INFO("接收到来自领导节点" + B58(sender) + "的心跳检测\n");
  return true;
}

// lastActivity moves on every call and decides when a state has idled out. lastStrong moves only
// for votes, leader announcements, heartbeats and commits; while it is 0 the state's probes come
// out of the node's budget.
void Raft::noteActivity(bool strong) {
  const int64_t now = SteadyMs();
  lastActivity.store(now);
  if (strong) lastStrong.store(now);
}

// Gives a key by which InitRaftNode ends the smallest first. A state without recent strong
// activity, (false, 5000), sorts below a recent one, (true, -900). Of two recent ones created at
// 900 and 200 the keys are -900 and -200, so the newer goes first.
std::pair<bool, int64_t> Raft::busyness(int64_t nowMs, int64_t windowMs) const {
  // States with a recent vote, heartbeat or commit are kept before the
  // others, and among them the longest-standing ones (a flood of new
  // clusters displaces its own members first); among the others the idlest
  // goes first.
  const int64_t strong = lastStrong.load();
  const bool recent = strong != 0 && nowMs - strong < windowMs;
  return {recent, recent ? -created : lastActivity.load()};
}

// The timer side holds only a weak pointer, so a waiting step does not keep a state alive; the
// queued job holds a strong one until it has run. Every step except the probe is posted as urgent.
void Raft::runLater(const std::weak_ptr<Raft>& w, void (Raft::*fn)()) {
  auto r = w.lock();
  if (!r || r->Destroyed()) return;
  auto c = r->center();
  if (!c) return;
  const bool urgent = fn != &Raft::LoopMutcase;
  if (!c->Post(
          [r, fn] {
            // Asked again, because the state may have been ended while the job was queued.
            if (!r->Destroyed()) ((*r).*fn)();
          },
          urgent)) {
    // The queue is full: the chain of this state's work goes on shortly.
    std::weak_ptr<Raft> again = r;
    // Tried again from the timer and not given up: a chain has just this one step pending, and
    // losing it would end the state's probes, elections or heartbeats. Once the center is closed
    // the timer is refused too, and the chain ends.
    c->At(Clock::now() + std::chrono::milliseconds(50), [again, fn] { runLater(again, fn); });
  }
}

void Raft::later(std::chrono::milliseconds d, void (Raft::*fn)()) {
  auto c = center();
  if (!c) return;
  std::weak_ptr<Raft> w = weak_from_this();
  c->At(Clock::now() + d, [w, fn] { runLater(w, fn); });
}

// Probe ----------------------------------------------------------------------

void Raft::LoopMutcase() {
  auto c = center();
  if (!c || Destroyed()) return;
  const auto& s = c->Settings();
  // The next pass is set before anything else, so the early returns below for a spent budget or an
  // unfinished pass do not break the chain. If this pass ends the state, runLater finds it
  // destroyed and stops.
  later(s.probePeriod, &Raft::LoopMutcase);
  // A state no cluster has yet used probes within the node's probe budget,
  // so that made-up groups cannot turn into a storm of probes.
  if (lastStrong.load() == 0 && !c->takeProbeToken()) {
    const int64_t idleMs = static_cast<int64_t>(s.idleProbePeriods) * s.probePeriod.count();
    if (SteadyMs() - lastActivity.load() > idleMs) Destroy();
    return;
  }
  {
    std::lock_guard<std::mutex> lk(lock);
    if (probing) return;  // the last pass is still out
    probing = true;
  }
  // The candidates are asked side by side; an unanswered one does not stop
  // the others.
  struct Pass {
    // Shared by the callbacks of one pass, which may run on different threads; the one that brings
    // remaining to 0 hands the list on.
    std::mutex mu;
    size_t remaining;
    std::vector<AddressNet> repliers;
  };
  auto pass = std::make_shared<Pass>();
  // Set before the first Ask, since a refused request calls back before Ask returns and would
  // otherwise count down from an unset number.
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
            // The reply is the id of the node that answered, as GroupLogicHeart_recv_H passes it.
            // A node that answers for two of the addresses is listed once, and a reply of another
            // length is ignored.
            if (!err && reply && reply->size() == 32 &&
                std::find(pass->repliers.begin(), pass->repliers.end(), *reply) == pass->repliers.end())
              pass->repliers.push_back(*reply);
            last = --pass->remaining == 0;
            if (last) repliers = pass->repliers;
          }
          if (!last) return;
          auto self = w.lock();
          if (!self) return;
          auto c = self->center();
          // When the job cannot be queued the pass is finished on this thread: without finishProbe
          // the probing flag would stay set and every later pass would return early.
          if (!c || !c->Post([self, repliers] { self->finishProbe(repliers); }, false)) self->finishProbe(repliers);
        },
        true);
  }
}

void Raft::finishProbe(const std::vector<AddressNet>& repliers) {
  {
    std::lock_guard<std::mutex> lk(lock);
    probing = false;
  }
  auto c = center();
  if (!c || Destroyed()) return;
  const auto& s = c->Settings();
  MLOG_I("循环检查逻辑节点数量： %zu", repliers.size());
  // Answered probes keep a state from idling out, but count as weak: they neither lift it above
  // others in busyness nor free it from the probe budget.
  if (!repliers.empty()) noteActivity(false);
  bool destroy = false;
  size_t size = 0;
  {
    std::lock_guard<std::mutex> lk(nodesMu_);
    // The first filled pass never ends the state, even when this node is not among those that
    // answered. From the next pass on, a filled list without this node's own address means the
    // cluster is made of others, and the state ends.
    const bool wasFilled = probedOnce_ && !currentNodes.empty();
    for (const auto& r : repliers)
      if (currentNodes.size() < s.maxClusterNodes) currentNodes.emplace(r, Entry{r});
    if (!repliers.empty()) probedOnce_ = true;
    destroy = wasFilled && !currentNodes.empty() && currentNodes.count(node.CurrentNetAddr) == 0;
    size = currentNodes.size();
  }
  // This group's own cluster size; other groups keep theirs.
  raftCount.store(static_cast<int64_t>(size));
  // Idleness is checked after the activity of this pass was noted, so one answer among the five is
  // enough to keep the state for another full span.
  const int64_t idleMs = static_cast<int64_t>(s.idleProbePeriods) * s.probePeriod.count();
  if (!destroy && SteadyMs() - lastActivity.load() > idleMs) {
    MLOG_I("raft %s: no cluster activity for %d probe periods, state ends", B58(node.Group_ID).c_str(),
           s.idleProbePeriods);
    destroy = true;
  }
  if (destroy) Destroy();
}

// The context is cancelled first, so steps already queued or timed find the state destroyed and
// stop. Remove then takes it out of the table, which may drop the table's reference, so a caller
// must hold one of its own through this call.
void Raft::Destroy() {
  MLOG_I("销毁>> %s", B58(node.Group_ID).c_str());
  contextRoot->Cancel();
  {
    std::lock_guard<std::mutex> lk(lock);
    sendingHeartbeats = false;
  }
  if (auto c = center()) c->Remove(node.Group_ID, this);
}

// Broadcast ------------------------------------------------------------------

void Raft::raft_broadcast(const AddressNet& /*id*/, const std::optional<UserMessage>& msg, uint64_t msgid,
                          const BoolCallback& fn, std::function<void()> done) {
  // done is called once on every path: at once when there is nothing to send or nobody to ask,
  // else after the last request has ended. commitRun relies on it to release its waiter and its
  // slot. On the early paths fn is not called at all.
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
  // Fixed before the loop, because a refused request runs its callback inside Ask, before the next
  // entry is asked.
  run->remaining = entries.size();
  run->fn = fn;
  run->done = std::move(done);
  const bool withMsg = msg.has_value();
  for (const auto& entry : entries) {
    if (withMsg) MLOG_I(" raft 发送消息");
    c->Ask(msgid, entry, content.value, [run, entry, msgid, withMsg](std::optional<utils::Bytes> reply, utils::Error err) {
      // An error or an answer without content is logged and does not reach fn, so silence counts
      // neither as a yes nor as a no; it only brings the broadcast closer to its end.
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
          // Answers read in the order they come: true, empty, false gives true, true, false, and
          // an empty first answer gives false.
          v = reply->empty() ? run->prev : ParseBoolAnswer(*reply);
          run->prev = v;
        }
        // Called outside run->mu, and for different entries perhaps on several threads at once, so
        // fn has to do its own locking, as voteAnswer and the acknowledgement count in commitRun
        // do.
        if (run->fn) run->fn(v);
      }
      bool last;
      {
        std::lock_guard<std::mutex> lk(run->mu);
        // Lowered only after fn has returned, so by the time done runs every answer has been
        // counted.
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
// Passes done on, because commitRun has to know when its proposals are over; the other wrappers
// leave it out.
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
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  uint64_t head = 0;
  // Packs up to eight leading address bytes into a number, 0x01 and 0x02 giving 0x0102 after two
  // steps. Added to the clock it gives nodes that start at the same moment different seeds, so
  // their pauses tend to differ and fewer of them stand at once.
  for (size_t i = 0; i < 8 && i < node.CurrentNetAddr.size(); ++i)
    head = head << 8 | static_cast<uint8_t>(node.CurrentNetAddr[i]);
  std::mt19937_64 rng(seed + head);
  // A spread of 150 adds 0 to 149 ms to candidatePause. A spread of 0 or less is raised to 1,
  // whose only value is 0, because the distribution needs a range that is not empty.
  const int64_t spread = std::max<int64_t>(1, s.candidatePauseSpread.count());
  std::uniform_int_distribution<int64_t> d(0, spread - 1);
  return s.candidatePause + std::chrono::milliseconds(d(rng));
}

// Works from a single reading of the last heartbeat's time, where 0 means that none is being
// watched. With last at 1000 and a timeout of 500, the check at 1500 returns and the one at 1501
// goes on to the reset.
void Raft::heartbeatCheck() {
  const int64_t last = lastHeartBeartTime.load();
  const int64_t now = NowMs();
  if (last == 0 || now - last <= timeout) return;
  MLOG_I("%s", utils::plainlog::Join("--------------- ", now, "-", last, "-", timeout).c_str());
  MLOG_I("心跳检测超时，已超过%lld秒\n", static_cast<long long>(timeout / 1000));
  MLOG_I("即将重新开启选举");
  if (auto c = center(); c && c->Settings().hooks.onHeartbeatTimeout) c->Settings().hooks.onHeartbeatTimeout(*this);
  bool cleared = false;
  {
    // Cleared only when no heartbeat has come since it was read.
    std::lock_guard<std::mutex> lk(lock);
    if (lastHeartBeartTime.load() == last) {
      vote = 0;
      votedFor.clear();
      state = state_follower;
      // Unlike reDefault, this forgets the leader as well: becomeCandidate refuses while one is
      // named, so otherwise no new election could start. With the time back at 0, the next pass
      // does not report the same timeout again.
      currentLeader.clear();
      lastHeartBeartTime.store(0);
      cleared = true;
    }
  }
  if (cleared)
    MLOG_I("iiiiiiiiiiiiiiiiiiiiiiiiii %d", reDefault_heartbeat);
  else
    MLOG_I("raft %s: a heartbeat came during the check; the leader stays", B58(node.Group_ID).c_str());
}

// One pass: check the heartbeat, pause for a random time, then candidateStep. A state that may not
// stand comes back here from candidateStep, so a follower repeats this while it has a leader;
// after an election roundCheck decides whether the passes go on. One of the two follows, which
// keeps a single chain per state.
void Raft::doRaft() {
  auto c = center();
  if (!c || Destroyed()) return;
  {
    // A leader neither checks heartbeats nor stands.
    std::lock_guard<std::mutex> lk(lock);
    if (state == state_leader) {
      // chainLive records whether the passes go on: it is cleared here and in roundCheck, where a
      // leader's chain ends, and set when the next step is about to be timed.
      chainLive = false;
      return;
    }
    chainLive = true;
  }
  heartbeatCheck();
  later(candidatePauseLength(), &Raft::candidateStep);
}

void Raft::candidateStep() {
  if (becomeCandidate()) {
    MLOG_I("成为后选人节点后 向其他节点要选票来进行选举");
    election();
    return;
  }
  doRaft();
}

// The test and the change share one locked section, so a vote given by GroupVote_H or a leader
// named meanwhile either comes before and stops the candidacy, or comes after and finds votedFor
// taken. The state's own vote is counted here, and the new round number makes answers to earlier
// rounds stale.
bool Raft::becomeCandidate() {
  int64_t v;
  {
    std::lock_guard<std::mutex> lk(lock);
    if (state != state_follower || !currentLeader.empty() || !votedFor.empty()) return false;
    state = state_candidate;
    votedFor = me;
    currentLeader.clear();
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
  Clock::time_point deadline;
  {
    std::lock_guard<std::mutex> lk(lock);
    r = round;
    // voteAnswer may move roundDeadline later on, but the timer set below keeps this first value.
    // roundCheck therefore reads roundDeadline again when it runs, and sets another timer if the
    // time has moved.
    deadline = roundDeadline = Clock::now() + s.electionTimeOut;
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
  c->At(deadline, [w, r] {
    auto self = w.lock();
    if (!self) return;
    auto c = self->center();
    // Run on this thread when the job cannot be queued. Nothing else follows up a lost round, so
    // without this check the election passes would end.
    if (!c || !c->Post([self, r] { self->roundCheck(r); })) self->roundCheck(r);
  });
}

void Raft::voteAnswer(uint64_t r, bool granted) {
  auto c = center();
  if (!c) return;
  bool won = false, stale = false;
  int64_t v = 0;
  {
    std::lock_guard<std::mutex> lk(lock);
    // An answer tagged 3 that comes while round is 4 is left out, and so is one that comes after
    // the candidate has won or been reset. It neither adds a vote nor prolongs the wait.
    if (r != round || state != state_candidate) {
      stale = true;
    } else {
      if (granted) ++vote;
      v = vote;
      roundDeadline = Clock::now() + c->Settings().electionTimeOut;  // a fresh wait after every answer
      // raftCount is the cluster size that finishProbe stored last, so the majority follows the
      // list as it grows. currentLeader can be filled during a round, as a heartbeat records its
      // sender without changing state; then the votes no longer make this node the leader.
      if (VoteWins(vote, raftCount.load()) && currentLeader.empty()) {
        won = true;
        state = state_leader;
        currentLeader = me;
        // Set together with the leader state: heartbeatStep returns at once while this flag is
        // down, so the first beat posted below depends on it.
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
  // The announcement goes out ahead of the first heartbeat. The strong pointer keeps the state
  // until this job has run.
  auto lead = [self] {
    self->raft_cfm_leader(self->me, [](bool v) { MLOG_I("其它节点确认领导人 %s", BoolText(v)); });
    self->heartbeatStep();
  };
  // A refused job is run here and not dropped, since a leader that sends no heartbeats would be
  // timed out by its followers.
  if (!c->Post(lead)) lead();
}

// Runs at a round's deadline and finds a win, a loss, a moved deadline or a round that ended
// otherwise. Say a round starts at 0 with a wait of 1000: an answer at 400 moves the deadline to
// 1400, so the check at 1000 sets a timer for 1400, and only there does the round count as lost.
void Raft::roundCheck(uint64_t r) {
  auto c = center();
  if (!c || Destroyed()) return;
  Clock::time_point deadline;
  bool lost = false;
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lk(lock);
    if (state == state_leader) {
      chainLive = false;  // won: a leader's passes stop
      return;
    }
    if (r == round && state == state_candidate) {
      deadline = roundDeadline;
      if (Clock::now() >= deadline) {
        lost = true;
        // The candidate's own vote is taken back as well; with votedFor still set, neither another
        // candidate could get this node's vote nor could this node stand again.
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
    std::lock_guard<std::mutex> lk(lock);
    // The flag decides here, not state. Destroy and stepDown clear it, and as no further beat is
    // timed after this return, the chain ends.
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
        std::lock_guard<std::mutex> lk(lock);
        if (!heartsInFlight.insert(entry).second) continue;
      }
      // The callback frees the entry's place in heartsInFlight on an answer, an error or the
      // deadline. The lock is released before this call, because a refused request runs the
      // callback at once and the callback takes the same lock.
      c->Ask(cfg::MSGID_raft_heart_re, entry, identity.value,
             [w, entry](std::optional<utils::Bytes> reply, utils::Error err) {
               auto self = w.lock();
               if (!self) return;
               {
                 std::lock_guard<std::mutex> lk(self->lock);
                 self->heartsInFlight.erase(entry);
               }
               if (err) {
                 MLOG_I("发送P2P错误 %s", err.c_str());
                 return;
               }
               // An answer counts as activity whatever it says; its value is only logged.
               self->noteActivity(true);
               ALOG_INFO(std::string("收到回复: ") + BoolText(reply && ParseBoolAnswer(*reply)) + " \n");
             });
    }
  }
  {
    std::lock_guard<std::mutex> lk(lock);
    // The sender's own beat is recorded like one it heard. Should its state turn follower while it
    // goes on sending, heartbeatCheck measures from here.
    lastHeartBeartTime.store(NowMs());
  }
  // The next heartbeat leaves on time whatever the answers do.
  later(c->Settings().heartBeatTimes, &Raft::heartbeatStep);
}

// Ends the heartbeats but leaves state and currentLeader alone. The result says whether the state
// was leading or still sending before the call.
bool Raft::stepDown() {
  bool was;
  {
    std::lock_guard<std::mutex> lk(lock);
    was = state == state_leader || sendingHeartbeats;
    sendingHeartbeats = false;
  }
  return was;
}

// Commit ---------------------------------------------------------------------

bool Raft::raft_leader_recv_msg(const AddressNet& recvId, const UserMessage& msg) {
  // Holds the caller until the commit is made or the last proposal has ended. The wait has no
  // limit of its own: it ends through the answers and through the request deadlines, which run on
  // the timer thread, so that thread must not make this call.
  auto c = center();
  if (!c) return true;
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the callback, which may still be using it after the waiter has woken and returned.
  auto w = std::make_shared<Wait>();
  commitRun(recvId, msg, nullptr, [w] {
    std::lock_guard<std::mutex> lk(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(w->mu);
  w->cv.wait(lk, [&] { return w->done; });
  return true;
}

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
    // Says that the outcome is fixed, whether committed or given up; from then on further
    // acknowledgements change nothing.
    bool decided = false;
    std::function<void()> decided_;  // called once, when the run is decided
    void Decided() {
      std::function<void()> f;
      {
        std::lock_guard<std::mutex> lk(mu);
        // Taken out under the lock, so of two calls only one gets the function, and called after
        // it, so the waiter's code never runs under mu. The explicit null is needed because a
        // moved-from std::function may still hold something.
        f = std::move(decided_);
        decided_ = nullptr;
      }
      if (f) f();
    }
  };
  auto run = std::make_shared<Run>();
  run->decided_ = std::move(decided);
  std::weak_ptr<Raft> w = weak_from_this();
  // Called after each acknowledgement with last false and once at the end with last true. With a
  // threshold of 3, the first two calls return, the third commits, and the fourth finds the run
  // decided.
  auto decide = [w, run, recvId, msg](bool last) {
    auto self = w.lock();
    // When the state is gone nothing is committed. The end of the broadcast still calls Decided,
    // so a waiter is released all the same.
    if (!self) return;
    bool commit = false;
    int64_t acks;
    {
      std::lock_guard<std::mutex> lk(run->mu);
      if (run->decided) return;
      acks = run->acks;
      // Worked out anew on each call, since a probe pass can change raftCount while the proposals
      // are out.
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
        if (!v) return;
        {
          std::lock_guard<std::mutex> lk(run->mu);
          ++run->acks;
        }
        // Outside the block above, because decide locks run->mu itself.
        decide(false);
      },
      [decide, run, finished = std::move(finished)] {
        // The order matters: the last count is judged first, then a waiter is released if no
        // commit did so before, and finished comes last. The commit slot is thus held until every
        // proposal has ended, even when the threshold was reached early.
        decide(true);
        run->Decided();
        if (finished) finished();
      });
  decide(false);  // a threshold of 0 needs no answer
}

void Raft::commitNow(const AddressNet& recvId, const UserMessage& msg) {
  auto c = center();
  if (!c) return;
  noteActivity(true);
  MLOG_I(">>>>>>>>>>>全网已超过半数节点接收到消息id");
  MLOG_I("准备将消息提交信息发送至客户端...");
  // The answers to this broadcast are only logged, and the store below does not wait for them.
  // decide marks the run before it calls this function, so a run commits once at most.
  raft_cfm_msg(recvId, msg, [](bool v) { MLOG_I("消息发送完成!!! %s", BoolText(v)); });
  // The committing node keeps its own copy too.
  c->storeCommitted(msg);
}

// RaftCenter -----------------------------------------------------------------

RaftCenter::RaftCenter(std::shared_ptr<RaftTransport> net, StoreRef store, RaftSettings settings)
    : net_(std::move(net)),
      store_(store),
      settings_(std::move(settings)),
      selfId_(net_->GetNetId()),
      root_(utils::Context::WithCancel(nullptr)),
      workers_(std::make_shared<RaftWorkers>(
          settings_.maxQueuedJobs,
          settings_.hooks.beforeJob ? std::function<void()>([h = settings_.hooks.beforeJob, id = selfId_] { h(id); })
                                    : nullptr)),
      sender_(std::make_shared<RaftSender>(settings_.sendThreads, settings_.maxQueuedPerDestination,
                                           settings_.requestWait)),
      probeTokens_(settings_.probeBudgetPerSecond) {}

// The workers start once the object is owned and fully built. The protocol's handlers are not
// registered here; that takes a call of RegisterRaftHandler.
std::shared_ptr<RaftCenter> RaftCenter::New(std::shared_ptr<RaftTransport> net, StoreRef store,
                                             RaftSettings settings) {
  auto c = std::shared_ptr<RaftCenter>(new RaftCenter(std::move(net), std::move(store), std::move(settings)));
  c->workers_->Start(c->settings_.workers);
  return c;
}

// The pointer made here has no owner behind it, so the caller must keep the store alive for as
// long as the center may use it. A null store leaves the reference empty.
std::shared_ptr<RaftCenter> RaftCenter::New(std::shared_ptr<RaftTransport> net, imdb::IMStore* store,
                                             RaftSettings settings) {
  StoreRef ref;
  if (store) ref = [store] { return std::shared_ptr<imdb::IMStore>(std::shared_ptr<void>(), store); };
  return New(std::move(net), std::move(ref), std::move(settings));
}

// Stops the threads also when Close was not called; after a Close both calls return at once. The
// last reference can be dropped on one of these threads, which is the case the detach in each Stop
// is for.
RaftCenter::~RaftCenter() {
  root_->Cancel();
  workers_->Stop();
  sender_->Stop();
}

// False means that fn will not run. A closed center refuses without counting it, while a full
// queue goes into the count of refusals.
bool RaftCenter::Post(std::function<void()> fn, bool urgent) {
  if (closed_.load()) return false;
  if (workers_->Post(std::move(fn), urgent)) return true;
  refusedOne("job");
  return false;
}

void RaftCenter::At(Clock::time_point t, std::function<void()> fn) { workers_->At(t, std::move(fn)); }

// A bucket that fills with time and holds at most one second's worth. At a rate of 2, an empty
// bucket has 0.5 after 0.25 s and refuses, and 1 after another 0.25 s and lets one pass go. The
// fraction is kept on a refusal. The rate has to be at least 1 for a whole token to gather.
bool RaftCenter::takeProbeToken() {
  std::lock_guard<std::mutex> lk(probeMu_);
  const double rate = settings_.probeBudgetPerSecond;
  const auto now = Clock::now();
  probeTokens_ = std::min(rate, probeTokens_ + rate * std::chrono::duration<double>(now - probeRefill_).count());
  probeRefill_ = now;
  if (probeTokens_ < 1) return false;
  probeTokens_ -= 1;
  return true;
}

void RaftCenter::refusedOne(const char* what) {
  // Of a long run of refusals the 1st, the 1001st and the 2001st are logged, each with the total.
  const uint64_t n = refused_.fetch_add(1) + 1;
  if (n % 1000 == 1)
    MLOG_W_LIMITED("election: %s refused over its bound (%llu refused so far)", what, static_cast<unsigned long long>(n));
}

// Sends a request and calls fn once, with the answer's content or with an error. fn may run before
// this returns, when the request is refused, so callers set up what it uses beforehand and release
// the locks it takes.
void RaftCenter::Ask(uint64_t msgid, const AddressNet& to, const utils::Bytes& content, AnswerFn fn,
                     bool searchSuper) {
  if (closed_.load()) return fn(std::nullopt, utils::Error(marvok::config::ERROR_offline));
  {
    std::lock_guard<std::mutex> lk(askMu_);
    if (asks_.size() >= settings_.maxPendingAsks) {
      refusedOne("request");
      return fn(std::nullopt, utils::Error(marvok::config::ERROR_wait_msg_timeout));
    }
  }
  // The request waits at most one request wait in all, its lane's queue and
  // its write included: fn runs once, with the answer or at the deadline.
  const auto deadline = Clock::now() + settings_.requestWait;
  // The answer, the deadline's timer and a failed send may all try to finish the request, from
  // different threads. The exchange lets the first through, and the others do nothing.
  struct Once {
    std::atomic<bool> done{false};
    AnswerFn fn;
  };
  auto once = std::make_shared<Once>();
  once->fn = std::move(fn);
  AnswerFn call = [once](std::optional<utils::Bytes> reply, utils::Error err) {
    if (!once->done.exchange(true)) {
      auto f = std::move(once->fn);
      f(std::move(reply), std::move(err));
    }
  };
  // Set before the send is queued, so time spent waiting in the lane counts too. After an answer
  // this timer still fires and finds done set.
  At(deadline, [call] { call(std::nullopt, utils::Error(marvok::config::ERROR_wait_msg_timeout)); });
  std::weak_ptr<RaftCenter> w = weak_from_this();
  RaftSender::Job job = [w, msgid, to, content, once, call, searchSuper, deadline](bool live) {
    if (once->done.load()) return;  // its time is over: not sent
    auto c = w.lock();
    // Two reasons for not sending are told apart: a center that is gone or closed gives
    // ERROR_offline, a send that grew too old in its lane gives the timeout. Close sets its flag
    // before it stops the senders, so the jobs dropped there report offline.
    if (!c || !live || c->Closed()) {
      const bool off = !c || c->Closed();
      return call(std::nullopt,
                  utils::Error(off ? marvok::config::ERROR_offline : marvok::config::ERROR_wait_msg_timeout));
    }
    c->sendAsk(msgid, to, content, call, searchSuper, deadline);
  };
  if (!sender_->Post(to, std::move(job))) {
    refusedOne("request");
    // Goes through call and not fn, which was moved into once above; the deadline's timer then has
    // nothing left to do.
    call(std::nullopt, utils::Error(marvok::config::ERROR_wait_msg_timeout));
  }
}

// Runs on a lane's thread, so a write that blocks holds up only this destination. The hash is
// registered either through before, ahead of the write, or after the send when the transport did
// not call it.
void RaftCenter::sendAsk(uint64_t msgid, const AddressNet& to, const utils::Bytes& content, AnswerFn fn,
                         bool searchSuper, Clock::time_point deadline) {
  // The answer is awaited (registered) before the request leaves.
  utils::Bytes hash;
  bool registered = false;
  auto before = [&](const utils::Bytes& h) {
    hash = h;
    registered = true;
    std::lock_guard<std::mutex> lk(askMu_);
    // A copy of fn is stored, because the original is still needed below when the send fails or
    // the hash was not reported in time.
    asks_[h] = Pending{fn};
    // Marks the answer as awaited, so that it is handled as it is read.
    mc::flood::RegisterRequest(h);
  };
  auto sent = searchSuper ? net_->SendSearchSuperRequestAwaited(msgid, to, content, before)
                          : net_->SendP2pRequestAwaited(msgid, to, content, before);
  if (sent.err) {
    if (registered) {
      AnswerFn f;
      {
        std::lock_guard<std::mutex> lk(askMu_);
        auto it = asks_.find(hash);
        // The entry may be gone already, taken by answer or by Close; whoever erases it calls its
        // fn, so nothing is reported twice from here.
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
    // Two levels: the outer says whether an answer had already come, the inner is that answer's
    // content, which may itself be absent.
    std::optional<std::optional<utils::Bytes>> early;
    {
      // The look into early_ and the entry in asks_ share one locked section, as does the matching
      // work in answer. An answer therefore finds the request or leaves its content to be found;
      // it cannot fall between the two.
      std::lock_guard<std::mutex> lk(askMu_);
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
  // Clears the entry from asks_ at the deadline, so unanswered requests do not fill the table up
  // to maxPendingAsks. A write that lasted past the deadline gives a time of now, due at once.
  At(std::max(deadline, Clock::now()), [w, hash] {
    if (auto c = w.lock()) c->expire(hash);
  });
}

// Sends without waiting for an answer; failures are only logged. It shares the lanes of Ask, so
// messages of both kinds to one destination leave in the order they were handed over.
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

void RaftCenter::answer(const utils::Bytes& hash, const std::optional<utils::Bytes>& content) {
  AnswerFn fn;
  {
    std::lock_guard<std::mutex> lk(askMu_);
    auto it = asks_.find(hash);
    if (it != asks_.end()) {
      // Whoever erases the entry, be it answer, expire, a failed send or Close, takes fn with it.
      // This and the matching RemoveRequest keep the two tables in step.
      fn = std::move(it->second.fn);
      asks_.erase(it);
      mc::flood::RemoveRequest(hash);
    } else if (!early_.count(hash)) {
      // An answer to a request of this node that has not been registered
      // yet (it was answered before its send returned), or to someone else's
      // request: kept a moment, small and bounded.
      constexpr size_t kEarly = 256, kEarlyBytes = 64;
      std::optional<utils::Bytes> kept = content;
      // Longer content is kept as "?", which is neither a 32-byte id nor a spelling of true, so a
      // probe ignores it and a vote reads it as a no.
      if (kept && kept->size() > kEarlyBytes) kept = utils::Bytes("?");
      early_.emplace(hash, std::move(kept));
      earlyOrder_.push_back(hash);
      // The oldest goes first: the 257th hash pushes out the first. A hash whose content sendAsk
      // has already taken is still in this order, and erasing it changes nothing.
      while (earlyOrder_.size() > kEarly) {
        early_.erase(earlyOrder_.front());
        earlyOrder_.pop_front();
      }
    }
  }
  // Runs after askMu_ is released, because fn may ask again: a winning vote can lead straight to
  // the leader's announcement, which goes through Ask.
  if (fn)
    fn(content, {});
  else
    mc::flood::ResponseBytes(hash, content);
}

// No entry means that the request was answered or failed before its deadline, and there is nothing
// to do.
void RaftCenter::expire(const utils::Bytes& hash) {
  AnswerFn fn;
  {
    std::lock_guard<std::mutex> lk(askMu_);
    auto it = asks_.find(hash);
    if (it == asks_.end()) return;
    fn = std::move(it->second.fn);
    asks_.erase(it);
    mc::flood::RemoveRequest(hash);
  }
  fn(std::nullopt, utils::Error(marvok::config::ERROR_wait_msg_timeout));
}

// Both bounds must have room. With 8 runs for the node and 2 per origin, a third run from one
// origin is refused even when the node has only those two.
bool RaftCenter::takeCommitSlot(const std::string& origin) {
  std::lock_guard<std::mutex> lk(commitMu_);
  auto& mine = commitByOrigin_[origin];
  if (commitRuns_ >= settings_.maxCommitRuns || mine >= settings_.maxCommitRunsPerOrigin) {
    // The lookup above made an entry for an origin not seen before. It is taken out again, so
    // refused origins do not make the map grow.
    if (mine == 0) commitByOrigin_.erase(origin);
    return false;
  }
  ++commitRuns_;
  ++mine;
  return true;
}

// Called once for each successful takeCommitSlot, with the same origin. An origin without runs
// leaves the map.
void RaftCenter::giveCommitSlot(const std::string& origin) {
  std::lock_guard<std::mutex> lk(commitMu_);
  --commitRuns_;
  auto it = commitByOrigin_.find(origin);
  if (it != commitByOrigin_.end() && --it->second == 0) commitByOrigin_.erase(it);
}

size_t RaftCenter::PendingAsks() const {
  std::lock_guard<std::mutex> lk(askMu_);
  return asks_.size();
}

size_t RaftCenter::CommitRuns() const {
  std::lock_guard<std::mutex> lk(commitMu_);
  return commitRuns_;
}

int64_t RaftCenter::RunningTasks() const {
  // A figure for whether work is left, not an exact count: the parts are read under different
  // locks, and a request being written counts both as a busy lane and, once registered, as a
  // pending ask.
  int64_t n = static_cast<int64_t>(workers_->Busy() + sender_->Busy() + PendingAsks());
  std::lock_guard<std::mutex> lk(tasksMu_);
  return n + tasks_;
}

size_t RaftCenter::StateCount() const {
  std::lock_guard<std::mutex> lk(listMu_);
  return group_raft_list.size();
}

void RaftCenter::Close() {
  // The flag goes up first, so Post, Ask and new handler calls turn away while the rest is taken
  // down. A second call returns at once, without waiting for the first.
  if (closed_.exchange(true)) return;
  root_->Cancel();
  std::unordered_map<std::string, std::shared_ptr<Raft>> all;
  {
    std::lock_guard<std::mutex> lk(listMu_);
    // Swapped out so that the states are stepped down and released without listMu_ held, which
    // Remove would need.
    all.swap(group_raft_list);
  }
  for (auto& [k, rf] : all) rf->stepDown();
  all.clear();
  // Both pools end before the pending requests are collected, so no lane thread can register
  // another one behind this point.
  workers_->Stop();
  sender_->Stop();
  std::unordered_map<std::string, Pending> asks;
  {
    std::lock_guard<std::mutex> lk(askMu_);
    asks.swap(asks_);
    early_.clear();
    earlyOrder_.clear();
  }
  for (auto& [h, p] : asks) {
    // Requests still open are told ERROR_offline, outside askMu_. One whose deadline was reported
    // before finds its Once used up and ignores this.
    mc::flood::RemoveRequest(h);
    p.fn(std::nullopt, utils::Error(marvok::config::ERROR_offline));
  }
  asks.clear();
  std::unique_lock<std::mutex> lk(tasksMu_);
  // Waits for handlers already running, for closeWait at most, so one may still be at work when
  // this returns. Called from a handler it would wait the full time, since that handler itself is
  // counted in tasks_.
  tasksCv_.wait_for(lk, settings_.closeWait, [&] { return tasks_ == 0; });
}

void RaftCenter::Remove(const AddressNet& groupId, const Raft* rf) {
  std::shared_ptr<Raft> gone;  // released outside the lock
  std::lock_guard<std::mutex> lk(listMu_);
  auto it = group_raft_list.find(groupId);
  // Compared by pointer: a state that was pushed out of the table calls this too, and a newer
  // state for the same group must stay.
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
  // The state's identity id and this node's own address selfId_ are kept apart: votes carry the
  // first, while the cluster list is searched for the second. With root_ as parent, Close ends the
  // contexts of all states in one step.
  GroupRaftNode n{groupId, id, selfId_};
  return std::make_shared<Raft>(weak_from_this(), std::move(n), GetCandidateAddrNetByAddrNet(groupId),
                                settings_.heartBeatTimeout.count(), settings_.raftCount, root_);
}

// Returns the state held for the group, in which case id is not used, or makes one and starts its
// chains. Null means ids of a wrong length, a closed center or a table that may hold no states.
std::shared_ptr<Raft> RaftCenter::InitRaftNode(const AddressNet& groupId, const AddressNet& id) {
  if (groupId.size() != 32 || id.size() != 32) return nullptr;
  std::shared_ptr<Raft> rf, victim;
  size_t held = 0;
  {
    // Held over both the search and the insertion, so two calls for one group cannot each make a
    // state. ulock comes before listMu_; GetRaft takes and releases listMu_ by itself, so it has
    // to be called before the lock further down.
    std::lock_guard<std::mutex> ul(ulock);
    if (auto got = GetRaft(groupId)) return got;
    if (closed_.load() || settings_.maxStates == 0) return nullptr;
    rf = NewRaft(groupId, id);
    std::lock_guard<std::mutex> lk(listMu_);
    if (group_raft_list.size() >= settings_.maxStates) {
      // A full table makes room: the state with no recent vote, heartbeat or
      // commit goes first, and among those the one idle longest.
      const int64_t now = SteadyMs();
      const int64_t window = static_cast<int64_t>(settings_.idleProbePeriods) * settings_.probePeriod.count();
      auto idlest = group_raft_list.end();
      // A start value above the key of any state, so the first one looked at is always taken and
      // each smaller key replaces it.
      std::pair<bool, int64_t> least{true, INT64_MAX};
      for (auto it = group_raft_list.begin(); it != group_raft_list.end(); ++it) {
        auto b = it->second->busyness(now, window);
        if (b < least) {
          least = b;
          idlest = it;
        }
      }
      if (idlest != group_raft_list.end()) {
        // Only taken out here and ended further down: Destroy calls Remove, which needs listMu_
        // again.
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
  std::weak_ptr<Raft> w = rf;
  // Both chains start through the job queue, so the caller, often a message handler, does not run
  // a probe or an election itself.
  Raft::runLater(w, &Raft::LoopMutcase);
  Raft::runLater(w, &Raft::doRaft);
  return rf;
}

// Sends the group id to each of its five addresses, where InitRaft_H makes the state. It stops at
// the first send that fails, so on an error some of the addresses may have been reached already.
utils::Error RaftCenter::RaftInit(const AddressNet& groupId) {
  for (const auto& cand : GetCandidateAddrNetByAddrNet(groupId)) {
    if (auto err = net_->SendSearchSuperMsg(cfg::MSGID_raft_init, cand, groupId)) {
      MLOG_E("raft init errr %s", B58(groupId).c_str());
      return err;
    }
  }
  return {};
}

// The error returned is about encoding the message only; sends that fail later are logged. Without
// a state there is no list of nodes to send to, and the call ends without an error.
utils::Error RaftCenter::SendRaftMessage(const UserMessage& msg, const AddressNet& recvId,
                                         const std::shared_ptr<Raft>& rf) {
  MLOG_I(" raft发送消息 ");
  auto [bs, err] = msg.Proto();
  if (err) {
    MLOG_E_LIMITED("解析群消息失败:%s", err.c_str());
    return err;
  }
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
    // This node's own copy takes the same checks as one from a peer, and its run counts against
    // the limit per origin under selfId_.
    if (groupMsgOk(msg, "907")) startCommit(rf, selfId_, recvId, msg);
  }
  return {};
}

void RaftCenter::droppedOne(const char* why) {
  // What peers send decides how often this happens: one warning a second at
  // most, with the count so far.
  const uint64_t n = dropped_.fetch_add(1) + 1;
  const int64_t now = SteadyMs();
  int64_t last = lastDropLog_.load();
  // Of several threads that see the second has passed, the one whose exchange succeeds writes the
  // line; the others only add to the count.
  if (now - last >= 1000 && lastDropLog_.compare_exchange_strong(last, now))
    MLOG_W_LIMITED("election: %s, dropped (%llu dropped so far)", why, static_cast<unsigned long long>(n));
}

// The checks go from cheap to costly: lengths, signature, the key's address, then the store. The
// group's records are thus read only for messages whose signature holds. The first check that
// fails gives the reason for the log.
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
    auto [info, ierr] = st->FindGroupInfo_DB(msg.To);
    bean::GroupMemberList q;
    q.GroupId = msg.To;
    auto [list, lerr] = st->FindGroupMemberList_DB(q);
    // Both the group's information and its member list must be held here; a failed lookup and an
    // empty result are treated alike.
    if (ierr || lerr || info.empty() || list.empty()) {
      why = std::string(what) + ": group message for a group not held here";
    } else {
      auto [l, perr] = bean::ParseGroupMemberList(list);
      // Stays false when the list does not parse, so an unreadable list lets no sender through.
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
  if (auto st = Store()) (void)st->SaveGroupMsg_DB(msg);
}

void RaftCenter::startCommit(const std::shared_ptr<Raft>& rf, const std::string& origin, const AddressNet& recvId,
                             const UserMessage& msg) {
  // A commit run lasts up to one request wait: runs are bounded node-wide
  // and per origin, each holding its place until its proposals have ended.
  if (!takeCommitSlot(origin)) {
    refusedOne("group message commit (907)");
    return;
  }
  std::weak_ptr<RaftCenter> w = weak_from_this();
  // The slot goes back when the last proposal has ended, not at the commit. commitRun also calls
  // this on its early return, so a slot taken above is given back on that path too.
  rf->commitRun(recvId, msg, [w, origin] {
    if (auto c = w.lock()) c->giveCommitSlot(origin);
  });
}

// Handlers -------------------------------------------------------------------

namespace {

// A group id, as a peer gives it: 32 bytes, else it is not used (nor logged).
bool GroupIdOk(std::optional<std::string_view> id, const char* what) {
  if (id && id->size() == 32) return true;
  MLOG_D("%s with a group id of %zu bytes dropped", what, id ? id->size() : size_t(0));
  return false;
}

bool IdentityOk(const GroupRaftNode& n, const char* what) {
  if (n.Group_ID.size() == 32 && n.ID.size() == 32) return true;
  MLOG_D("%s with an identity of %zu/%zu bytes dropped", what, n.Group_ID.size(), n.ID.size());
  return false;
}

}  // namespace

// Wraps a member function as a handler that does not keep the center alive between messages and
// turns them away once it is closed. Messages without a body stop here, so the handlers may read
// m.Body without asking.
mc::MsgHandler RaftCenter::bind(void (RaftCenter::*h)(const Ctl&, const Pkt&, const Msg&)) {
  std::weak_ptr<RaftCenter> weak = weak_from_this();
  return [weak, h](const Ctl& c, const Pkt& p, const Msg& m) {
    auto self = weak.lock();
    if (!self || self->Closed() || !m.Body) return;
    {
      std::lock_guard<std::mutex> lk(self->tasksMu_);
      ++self->tasks_;
    }
    // Counting down in a destructor covers every way out of the handler, so Close is not left
    // waiting. done is declared after self and destroyed before it, so its plain pointer stays
    // valid.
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

// The handlers wrapped in Quick do not touch the store. Leader_Recv_Msg_H and Recv_CFM_Msg_H check
// signatures and use the store, and are registered without it.
void RaftCenter::RegisterRaftHandler() {
  net_->Register_search_super(cfg::MSGID_raft_init, mc::Quick(bind(&RaftCenter::InitRaft_H)));
  net_->Register_search_super(cfg::MSGID_raft_group_logic_heart, mc::Quick(bind(&RaftCenter::GroupLogicHeart_H)));
  net_->Register_search_super(cfg::MSGID_raft_group_logic_heart_recv,
                              mc::Quick(bind(&RaftCenter::GroupLogicHeart_recv_H)));
  net_->Register_p2p(cfg::MSGID_raft_vote, mc::Quick(bind(&RaftCenter::GroupVote_H)));
  net_->Register_p2p(cfg::MSGID_raft_vote_recv, mc::Quick(bind(&RaftCenter::Recv_H)));
  net_->Register_p2p(cfg::MSGID_raft_cfm_leader, mc::Quick(bind(&RaftCenter::CFM_Leader_H)));
  net_->Register_p2p(cfg::MSGID_raft_cfm_leader_recv, mc::Quick(bind(&RaftCenter::Recv_H)));
  net_->Register_p2p(cfg::MSGID_raft_leader_recv_msg, bind(&RaftCenter::Leader_Recv_Msg_H));
  net_->Register_p2p(cfg::MSGID_raft_heart_re, mc::Quick(bind(&RaftCenter::Heart_RE_H)));
  net_->Register_p2p(cfg::MSGID_raft_heart_re_recv, mc::Quick(bind(&RaftCenter::Recv_H)));
  net_->Register_p2p(cfg::MSGID_raft_recv_msg, mc::Quick(bind(&RaftCenter::RecvMsg_H)));
  net_->Register_p2p(cfg::MSGID_raft_recv_msg_recv, mc::Quick(bind(&RaftCenter::Recv_H)));
  net_->Register_p2p(cfg::MSGID_raft_cfm_msg, bind(&RaftCenter::Recv_CFM_Msg_H));
  net_->Register_p2p(cfg::MSGID_raft_cfm_msg_recv, mc::Quick(bind(&RaftCenter::Recv_H)));
}

void RaftCenter::InitRaft_H(const Ctl&, const Pkt&, const Msg& m) {
  auto content = ContentOf(m);
  if (!GroupIdOk(content, "901")) return;
  // The address the message was sent to becomes the new state's identity, so a message without a
  // full one cannot be used.
  if (!m.Head.RecvId || m.Head.RecvId->size() != 32) return;
  InitRaftNode(AddressNet(*content), *m.Head.RecvId);
}

// A probe also makes the state when this node does not hold it yet. The reply is empty, because
// the asking side reads only who sent it.
void RaftCenter::GroupLogicHeart_H(const Ctl&, const Pkt&, const Msg& m) {
  auto content = ContentOf(m);
  if (!GroupIdOk(content, "908")) return;
  if (!m.Head.RecvId || m.Head.RecvId->size() != 32) return;
  // A full table makes room, so this node always holds the state it claims.
  if (!InitRaftNode(AddressNet(*content), *m.Head.RecvId)) return;
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_group_logic_heart_recv, utils::Bytes());
}

void RaftCenter::GroupLogicHeart_recv_H(const Ctl&, const Pkt&, const Msg& m) {
  // The answer is who answered, not what it carries.
  answer(m.Body->Hash, m.Head.Sender);
}

// One handler serves all these answers, since they are matched by hash and not by message id. The
// heartbeat's reply, which goes out under MSGID_raft_vote_recv, finds its request in the same way.
void RaftCenter::Recv_H(const Ctl&, const Pkt&, const Msg& m) { answer(m.Body->Hash, m.Body->Content); }

void RaftCenter::GroupVote_H(const Ctl&, const Pkt&, const Msg& m) {
  MLOG_I("开始投票");
  auto [n, err] = ParseGroupRaft(ContentOf(m));
  if (err) {
    MLOG_I("群raft 信息解析失败 :%s", err.c_str());
    return;
  }
  if (!IdentityOk(*n, "902")) return;
  auto rf = GetRaft(n->Group_ID);
  if (!rf) return;
  bool granted = false;
  size_t votedLen, leaderLen;
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lk(rf->lock);
    votedLen = rf->votedFor.size();
    leaderLen = rf->currentLeader.size();
    // A state votes for one candidate until it is reset. If A asks first it gets true, B then gets
    // false, and A asking again gets true. With a leader known and no vote given, the answer is
    // false. A candidate has voted for itself and so refuses the others.
    if (rf->votedFor.empty() && rf->currentLeader.empty()) {
      rf->votedFor = n->ID;
      granted = fresh = true;
    } else {
      granted = rf->votedFor == n->ID;
    }
  }
  // A refused request counts as well, as it shows a cluster at work on this group.
  rf->noteActivity(true);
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
  if (!IdentityOk(*n, "903")) return;
  auto rf = GetRaft(n->Group_ID);
  if (!rf) return;
  if (n->ID == selfId_) {
    // This node's own announcement: it changes nothing here.
    (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_cfm_leader_recv, utils::Bytes(kTrue));
    return;
  }
  // A leader is named only by itself: the id is the sender's and one of the
  // group's cluster entries.
  if (!m.Head.Sender || *m.Head.Sender != n->ID || !rf->HasCurrentNode(n->ID)) {
    droppedOne(("903 naming " + B58(n->ID) + ", not its sender and a cluster entry").c_str());
    return;
  }
  // Every receiver takes the announced leader and resets; a leader that
  // hears of another turns follower but goes on sending heartbeats, so the
  // group is never without one.
  rf->setCurrentLeader(n->ID);
  MLOG_I("已发现网络中的领导节点!!!!，%s %s", B58(n->ID).c_str(), "成为了领导者!");
  rf->reDefault(reDefault_leader);
  rf->noteActivity(true);
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_cfm_leader_recv, utils::Bytes(kTrue));
}

void RaftCenter::Heart_RE_H(const Ctl&, const Pkt&, const Msg& m) {
  auto [n, err] = ParseGroupRaft(ContentOf(m));
  if (err) {
    MLOG_I("群raft 信息解析失败 :%s", err.c_str());
    return;
  }
  if (!IdentityOk(*n, "904")) return;
  if (!m.Head.Sender || m.Head.Sender->size() != 32) return;
  const AddressNet& sender = *m.Head.Sender;
  auto rf = GetRaft(n->Group_ID);
  // A heartbeat for a group not held here makes the state. If none can be made no reply goes out,
  // and the sender's request runs into its deadline.
  if (!rf) rf = InitRaftNode(n->Group_ID, sender);
  if (!rf) return;
  // Leader and heartbeat time recorded, whatever this node's own state: a
  // leader that hears another's heartbeat goes on leading (and sending its
  // own), so two leaders that meet never leave the group without one.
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
  if (!GroupIdOk(msg->To, "907")) return;
  // Looked up before the message is checked, so messages for groups without a state here cost no
  // signature check and no read of the store.
  auto rf = GetRaft(msg->To);
  if (!rf) return;
  // Checked before any proposal goes out, as a message from a member is.
  if (!groupMsgOk(*msg, "907")) return;
  // Runs are counted by the node that sent the message, not by its author. Messages without a
  // sender all count under the same empty origin.
  startCommit(rf, m.Head.Sender.value_or(AddressNet()), m.Head.RecvId.value_or(AddressNet()), *msg);
}

// Acknowledges without reading or keeping the message. The commit that follows carries it in full
// again, and Recv_CFM_Msg_H does the checks and the saving.
void RaftCenter::RecvMsg_H(const Ctl&, const Pkt&, const Msg& m) {
  MLOG_I("已回复接收到消息，待领导者确认后打印");
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_recv_msg_recv, utils::Bytes(kTrue));
}

void RaftCenter::Recv_CFM_Msg_H(const Ctl&, const Pkt&, const Msg& m) {
  MLOG_I(" ++++ 确认接收到消息，开始保存信息 +++ ");
  // Answered first; the store then runs in this handler's own task (bounded
  // by the session's handler tasks), never in a task of its own.
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_cfm_msg_recv, utils::Bytes(kTrue));
  // The reply above says that the commit arrived, not that it was kept: parsing and the checks
  // come after it and may still drop the message.
  auto [msg, err] = bean::ParseUserMessage(ContentOf(m));
  if (err) {
    MLOG_I("Error parsing message");
    return;
  }
  if (!GroupIdOk(msg->To, "906")) return;
  if (!groupMsgOk(*msg, "906")) return;
  storeCommitted(*msg);
  // Saving does not depend on a state being held. Where there is one, the commit marks it as in
  // use, which keeps it longer when the table is full.
  if (auto rf = GetRaft(msg->To)) {
    rf->noteActivity(true);
    MLOG_I("rf 不为空");
  } else {
    MLOG_I("rf 为空");
  }
}

// IM node ----------------------------------------------------------------------

namespace {

// The election center's slot in the IM node's per-node state.
struct RaftSlot {
  // A node with an Area sends through it, any other through its bare message center. The choice is
  // made once, when the slot is made.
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
    // Weak, because the node's state owns the center; a strong pointer would tie the two together
    // and neither would be freed.
    std::weak_ptr<IMNode> w = slot->node;
    StoreRef store = [w]() -> std::shared_ptr<imdb::IMStore> {
      auto n = w.lock();
      if (!n) return nullptr;
      // Shares ownership of the node while pointing at its store, so the store cannot go away in
      // the middle of a caller's work.
      return std::shared_ptr<imdb::IMStore>(n, &n->store());
    };
    // The settings are copied in here, so a later SetRaftSettings does not reach a center already
    // made. The slot's lock is held throughout, so two first calls get the same center.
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
  // The lock on the default is released by now, so making a node's center does not hold up other
  // callers of Default or SetDefault.
  auto im = imnew::Default();
  return im ? RaftOf(*im) : nullptr;
}

// Giving null puts the default IM node's center back in place as the default.
void SetDefault(std::shared_ptr<RaftCenter> c) {
  std::lock_guard<std::mutex> lk(g_defaultMu);
  g_default = std::move(c);
}

utils::Error RaftInit(const AddressNet& groupId) {
  auto c = Default();
  if (!c) return utils::Error(marvok::config::ERROR_offline);
  return c->RaftInit(groupId);
}

// Null stands for both cases, no default center and no state for the group.
std::shared_ptr<Raft> GetRaft(const AddressNet& groupId) {
  auto c = Default();
  return c ? c->GetRaft(groupId) : nullptr;
}

utils::Error SendRaftMessage(const UserMessage& msg, const AddressNet& recvId, const std::shared_ptr<Raft>& rf) {
  // A state's own center goes before the default one, so the message leaves from the node that
  // holds the state. With neither at hand nothing is sent and no error is returned.
  auto c = rf ? rf->Center() : Default();
  if (!c) return {};
  return c->SendRaftMessage(msg, recvId, rf);
}

}  // namespace velqim::imnew::imraft
