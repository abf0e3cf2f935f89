// An in-memory network for the election's tests and fuzz target: every node
// of a test joins it with its own `RaftTransport`, and messages go from node
// to node on the test's clock (a virtual one: delivered when the clock is
// advanced past their latency, in one order; the real one: on a timer
// thread). A search for an id ends at the nearest online entry, as the
// network's routing does; a request to an entry that is not online fails at
// once ("node offline").
//
// Besides nodes, a test may list peers that it plays: each answers requests
// through a function (or not at all), and `Answer` gives an answer to any
// request by hand. Every request and reply is recorded.
//
// A node can be held (what reaches it waits, in order, until it is
// released, as for a stopped process) and a peer can be a next hop that
// does not read (the write blocks until `Stop`; threaded tests only).
//
// Thread safety: every operation is safe from any thread. Lifetimes: the
// network holds the handlers its nodes register (which hold their centers
// weakly); `Stop` drops what is in flight and ends blocked writes.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "marvok/config/config.h"
#include "marvok/nodeStore/bigint.h"
#include "utils/clock.h"
#include "velqim/config/config.h"
#include "velqim/imnew/imraft/records.h"
#include "velqim/imnew/imraft/transport.h"

namespace test_common {

using velqim::imnew::imraft::AddressNet;
using velqim::imnew::imraft::RaftTransport;

class MemNet : public std::enable_shared_from_this<MemNet> {
 public:
  using Bytes = utils::Bytes;
  using Message = marvok::message_center::Message;
  using time_point = utils::SteadyClock::time_point;

  // A request, a plain send or a reply that went out.
  struct Sent {
    uint64_t msgid = 0;
    AddressNet from, to;
    Bytes hash;
    std::optional<Bytes> content;
    AddressNet group;  // the group its identity or message names (empty: none)
    time_point at;
    bool reply = false;
  };
  // A peer the test plays: the content of its answer to a request (none: it
  // does not answer).
  using Peer = std::function<std::optional<Bytes>(const Sent& request)>;

  static std::shared_ptr<MemNet> New(std::shared_ptr<utils::SteadyClock> clock,
                                     std::chrono::milliseconds latency = std::chrono::milliseconds(1)) {
    auto n = std::shared_ptr<MemNet>(new MemNet(clock, latency));
    n->timers_ = clock->NewTimers("mem-net");
    return n;
  }
  ~MemNet() { Stop(); }

  class Transport;
  // A node's transport (the node is online from now on).
  std::shared_ptr<RaftTransport> Join(const AddressNet& id);
  void AddPeer(const AddressNet& id, Peer answer) {
    std::lock_guard<std::mutex> lk(mu_);
    peers_[id] = std::move(answer);
    offline_.erase(id);
  }
  // A peer whose writes block until Stop (a next hop that does not read).
  void AddSilentWriter(const AddressNet& id) {
    std::lock_guard<std::mutex> lk(mu_);
    silent_.insert(id);
  }
  // Sends to an offline entry fail at once and searches pass it by.
  void SetOnline(const AddressNet& id, bool online) {
    std::lock_guard<std::mutex> lk(mu_);
    if (online)
      offline_.erase(id);
    else
      offline_.insert(id);
  }
  // Searches (901, 908) fail at once, as on a node with no peer.
  void SetSearches(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    searches_ = on;
  }
  // What reaches a held node waits until it is released.
  void Hold(const AddressNet& id, bool held) {
    std::vector<std::function<void()>> flush;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (held) {
        held_.insert(id);
        return;
      }
      held_.erase(id);
      auto it = waiting_.find(id);
      if (it == waiting_.end()) return;
      for (auto& f : it->second) flush.push_back(std::move(f));
      waiting_.erase(it);
    }
    for (auto& f : flush) timers_->At(timers_->Clock().Now(), std::move(f));
  }

  // Gives the answer of a peer to one of the requests it got, now.
  void Answer(const Sent& request, const Bytes& content) { deliverReply(request, content); }

  // Requests and sends of one number (to one entry and of one group, when given).
  std::vector<Sent> SentOf(uint64_t msgid, const AddressNet& to = {}, const AddressNet& group = {}) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_)
      if (!s.reply && s.msgid == msgid && (to.empty() || s.to == to) && (group.empty() || s.group == group))
        out.push_back(s);
    return out;
  }
  size_t Count(uint64_t msgid, const AddressNet& to = {}, const AddressNet& group = {}) const {
    return SentOf(msgid, to, group).size();
  }
  // Replies the nodes sent (of one number, when given).
  std::vector<Sent> Replies(uint64_t msgid = 0) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Sent> out;
    for (const auto& s : sent_)
      if (s.reply && (msgid == 0 || s.msgid == msgid)) out.push_back(s);
    return out;
  }
  // Writes now blocked at a silent writer.
  size_t Blocked() const {
    std::lock_guard<std::mutex> lk(mu_);
    return blocked_;
  }

  // Drops what is in flight and ends the blocked writes; later sends fail.
  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      waiting_.clear();
      cv_.notify_all();
    }
    if (timers_) timers_->Stop();
  }

  // The reply number of a request number.
  static uint64_t ReplyOf(uint64_t msgid) {
    namespace cfg = velqim::config;
    switch (msgid) {
      case cfg::MSGID_raft_group_logic_heart: return cfg::MSGID_raft_group_logic_heart_recv;
      case cfg::MSGID_raft_cfm_leader: return cfg::MSGID_raft_cfm_leader_recv;
      case cfg::MSGID_raft_recv_msg: return cfg::MSGID_raft_recv_msg_recv;
      case cfg::MSGID_raft_cfm_msg: return cfg::MSGID_raft_cfm_msg_recv;
      default: return cfg::MSGID_raft_vote_recv;  // 902, and 904 as the node answers it
    }
  }

 private:
  using Handler = marvok::message_center::MsgHandler;
  struct NodeEntry {
    std::map<uint64_t, Handler> p2p, search;
  };

  MemNet(std::shared_ptr<utils::SteadyClock> clock, std::chrono::milliseconds latency)
      : clock_(std::move(clock)), latency_(latency) {}

  static utils::Error Off() { return utils::Error(marvok::config::ERROR_offline); }

  static AddressNet GroupOf(uint64_t msgid, const std::optional<Bytes>& content) {
    namespace cfg = velqim::config;
    if (!content) return {};
    if (msgid == cfg::MSGID_raft_group_logic_heart || msgid == cfg::MSGID_raft_init) return *content;
    auto [n, err] = velqim::imnew::imraft::ParseGroupRaft(std::string_view(*content));
    return !err && n ? n->Group_ID : AddressNet();
  }

  Bytes nextHash() {
    Bytes h(32, '\x6d');
    const uint64_t k = ++hashes_;
    for (int i = 0; i < 8; ++i) h[i] = static_cast<char>(k >> (8 * i));
    return h;
  }

  static Message MakeMessage(const AddressNet& from, const AddressNet& to, uint64_t msgid, const Bytes& hash,
                             const std::optional<Bytes>& content) {
    Message m;
    m.Head.Sender = from;
    m.Head.RecvId = to;
    marvok::message_center::MessageBody b;
    b.MessageId = msgid;
    b.Hash = hash;
    b.Content = content;
    m.Body = b;
    return m;
  }

  // The online entry nearest to target (a node or a peer; empty: none).
  AddressNet nearestLocked(const AddressNet& target) const {
    AddressNet best;
    auto consider = [&](const AddressNet& id) {
      if (offline_.count(id)) return;
      if (best.empty() || marvok::nodeStore::CompareDistance(id, best, target) < 0) best = id;
    };
    for (const auto& [id, n] : nodes_) consider(id);
    for (const auto& [id, p] : peers_) consider(id);
    return best;
  }

  // Delivers to a node's handler after the latency (or once it is released).
  void deliverLater(const AddressNet& to, bool search, const Message& m) {
    std::weak_ptr<MemNet> w = weak_from_this();
    auto f = [w, to, search, m] {
      auto self = w.lock();
      if (!self) return;
      {
        std::lock_guard<std::mutex> lk(self->mu_);
        if (self->held_.count(to)) {
          self->waiting_[to].push_back([w, to, search, m] {
            if (auto s = w.lock()) s->deliverNow(to, search, m);
          });
          return;
        }
      }
      self->deliverNow(to, search, m);
    };
    timers_->At(timers_->Clock().Now() + latency_, std::move(f));
  }

  void deliverNow(const AddressNet& to, bool search, const Message& m) {
    Handler h;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_ || offline_.count(to)) return;
      auto it = nodes_.find(to);
      if (it == nodes_.end()) return;
      // A reply goes to either table (the answer to a search is registered
      // among the searches).
      auto& table = search ? it->second.search : it->second.p2p;
      auto& other = search ? it->second.p2p : it->second.search;
      auto hit = table.find(m.Body->MessageId);
      if (hit != table.end()) {
        h = hit->second;
      } else {
        auto alt = other.find(m.Body->MessageId);
        if (alt == other.end()) return;
        h = alt->second;
      }
    }
    h(nullptr, {}, m);
  }

  // A peer's (or the test's) answer to a request, to the requester now.
  void deliverReply(const Sent& request, const Bytes& content) {
    const uint64_t number = ReplyOf(request.msgid);
    record(Sent{number, request.to, request.from, request.hash, content, request.group, clock_->Now(), true});
    deliverNow(request.from, false, MakeMessage(request.to, request.from, number, request.hash, content));
  }

  void record(Sent s) {
    std::lock_guard<std::mutex> lk(mu_);
    sent_.push_back(std::move(s));
  }

  // A request or send from a node; the hash it went under.
  utils::Result<Bytes> send(const AddressNet& from, uint64_t msgid, const AddressNet& recvid,
                            const std::optional<Bytes>& content, bool search,
                            const RaftTransport::BeforeSend& before) {
    Peer peer;
    AddressNet to;
    bool silent = false;
    Bytes hash;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_ || (search && !searches_)) return {{}, Off()};
      to = search ? nearestLocked(recvid) : recvid;
      if (to.empty() || offline_.count(to) || (!nodes_.count(to) && !peers_.count(to))) return {{}, Off()};
      hash = nextHash();
    }
    if (before) before(hash);
    Sent s{msgid, from, to, hash, content, GroupOf(msgid, content), clock_->Now(), false};
    record(s);
    {
      std::unique_lock<std::mutex> lk(mu_);
      silent = silent_.count(to) > 0;
      if (silent) {
        ++blocked_;
        cv_.wait(lk, [&] { return stopped_; });
        --blocked_;
        return {{}, utils::Error("send timeout error")};
      }
      auto p = peers_.find(to);
      if (p != peers_.end()) peer = p->second;
    }
    if (peer) {
      std::weak_ptr<MemNet> w = weak_from_this();
      timers_->At(timers_->Clock().Now() + latency_, [w, peer, s] {
        auto self = w.lock();
        if (!self) return;
        if (auto answer = peer(s)) self->deliverReply(s, *answer);
      });
    } else {
      Message m = MakeMessage(from, search ? recvid : to, msgid, hash, content);
      deliverLater(to, search, m);
    }
    return {hash, {}};
  }

  utils::Error reply(const AddressNet& from, const Message& request, uint64_t msgid,
                     const std::optional<Bytes>& content) {
    if (!request.Head.Sender || !request.Body) return Off();
    const AddressNet to = *request.Head.Sender;
    bool node;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_ || offline_.count(to)) return Off();
      node = nodes_.count(to) > 0;
    }
    // A reply to a peer the test plays is only recorded.
    record(Sent{msgid, from, to, request.Body->Hash, content, {}, clock_->Now(), true});
    if (node) deliverLater(to, false, MakeMessage(from, to, msgid, request.Body->Hash, content));
    return {};
  }

  void registerHandler(const AddressNet& id, bool search, uint64_t msgid, Handler h) {
    std::lock_guard<std::mutex> lk(mu_);
    (search ? nodes_[id].search : nodes_[id].p2p)[msgid] = std::move(h);
  }

  const std::shared_ptr<utils::SteadyClock> clock_;
  const std::chrono::milliseconds latency_;
  std::shared_ptr<utils::TimerService> timers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<AddressNet, NodeEntry> nodes_;
  std::map<AddressNet, Peer> peers_;
  std::set<AddressNet> offline_, held_, silent_;
  std::map<AddressNet, std::vector<std::function<void()>>> waiting_;
  std::vector<Sent> sent_;
  uint64_t hashes_ = 0;
  size_t blocked_ = 0;
  bool searches_ = true;
  bool stopped_ = false;
};

class MemNet::Transport final : public RaftTransport {
 public:
  Transport(std::shared_ptr<MemNet> net, AddressNet id) : net_(std::move(net)), id_(std::move(id)) {}
  AddressNet GetNetId() const override { return id_; }
  utils::Error SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) override {
    return net_->send(id_, msgid, recvid, content, true, nullptr).err;
  }
  marvok::message_center::WaitResult SendSearchSuperMsgWaitRequest(uint64_t, const AddressNet&, const Content&,
                                                                   std::chrono::nanoseconds) override {
    return {std::nullopt, Off()};
  }
  utils::Error SendP2pMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) override {
    return net_->send(id_, msgid, recvid, content, false, nullptr).err;
  }
  marvok::message_center::P2pWaitResult SendP2pMsgWaitRequest(uint64_t, const AddressNet&, const Content&,
                                                              std::chrono::nanoseconds) override {
    return {std::nullopt, false, false, Off()};
  }
  utils::Error SendP2pReplyMsg(const Message& request, uint64_t msgid, const Content& content) override {
    return net_->reply(id_, request, msgid, content);
  }
  utils::Result<Bytes> SendP2pRequest(uint64_t msgid, const AddressNet& recvid, const Content& content) override {
    return net_->send(id_, msgid, recvid, content, false, nullptr);
  }
  utils::Result<Bytes> SendSearchSuperRequest(uint64_t msgid, const AddressNet& recvid,
                                              const Content& content) override {
    return net_->send(id_, msgid, recvid, content, true, nullptr);
  }
  utils::Result<Bytes> SendP2pRequestAwaited(uint64_t msgid, const AddressNet& recvid, const Content& content,
                                             const BeforeSend& before) override {
    return net_->send(id_, msgid, recvid, content, false, before);
  }
  utils::Result<Bytes> SendSearchSuperRequestAwaited(uint64_t msgid, const AddressNet& recvid,
                                                     const Content& content, const BeforeSend& before) override {
    return net_->send(id_, msgid, recvid, content, true, before);
  }
  void Register_search_super(uint64_t msgid, marvok::message_center::MsgHandler h) override {
    net_->registerHandler(id_, true, msgid, std::move(h));
  }
  void Register_p2p(uint64_t msgid, marvok::message_center::MsgHandler h) override {
    net_->registerHandler(id_, false, msgid, std::move(h));
  }

 private:
  const std::shared_ptr<MemNet> net_;
  const AddressNet id_;
};

inline std::shared_ptr<RaftTransport> MemNet::Join(const AddressNet& id) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    nodes_[id];
    offline_.erase(id);
  }
  return std::make_shared<Transport>(shared_from_this(), id);
}

}  // namespace test_common
