// An in-process stand-in for the network under the group protocol: nodes with
// ids, each with its own router, IM store and election table. A search-super
// send is delivered at once to the node nearest (XOR) to the address; an
// answer goes into the waiting request's slot. Content that crosses between
// two nodes arrives absent when it is empty, as on the real network. A node
// can be marked down: requests to it then fail as a time-out would. A request
// between two nodes arrives on a session named by the sending node (as over
// a direct connection), or by the relay that `DeliverAs` names; one a node
// sends to itself comes on no session, as on the real network.
//
// Single-threaded use: sends run the receiving handler in the caller's task.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/null_session.h"
#include "marvok/config/config.h"
#include "marvok/nodeStore/addr.h"
#include "utils/ledisdb.h"
#include "velqim/imnew/group/group.h"
#include "velqim/imnew/imdb/imdb.h"

namespace velqim::imnew::group::fake {

namespace mc = marvok::message_center;
using utils::Bytes;

struct FakeElection : Election {
  std::set<Bytes> held;          // groups with an election state here
  std::vector<Bytes> inits;      // RaftInit calls
  std::vector<UserMessage> handed;  // SendRaftMessage calls with a state
  utils::Error RaftInit(const AddressNet& g) override {
    inits.push_back(g);
    return {};
  }
  bool GetRaft(const AddressNet& g) override { return held.count(g) > 0; }
  std::optional<utils::Error> SendRaftMessage(const UserMessage& m, const AddressNet&) override {
    if (!held.count(m.To)) return std::nullopt;
    handed.push_back(m);
    return utils::Error{};
  }
};

class Network;

struct Node;

class NodeNet : public Net {
 public:
  NodeNet(Network* net, Node* self) : net_(net), self_(self) {}
  void Register_search_super(uint64_t msgid, MsgHandler h) override;
  mc::SendResult SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) override;
  mc::WaitResult SendSearchSuperMsgWaitRequest(uint64_t msgid, const AddressNet& recvid, const Content& content,
                                               Timeout timeout) override;
  utils::Error SendP2pReplyMsg(const Message& message, uint64_t msgid, const Content& content) override;

 private:
  Network* net_;
  Node* self_;
};

struct Node {
  AddressNet id;
  bool down = false;        // requests to it are lost (a waiting sender times out)
  bool offline = false;     // its own sends fail with "node offline"
  utils::Error sendError;   // sends to it fail at the first hop with this
  std::map<uint64_t, MsgHandler> router;
  std::vector<uint64_t> order;  // registration order
  std::shared_ptr<imdb::IMStore> store;
  std::shared_ptr<FakeElection> election = std::make_shared<FakeElection>();
  std::shared_ptr<Group> group;
  std::filesystem::path dir;
  std::map<uint64_t, int> received;  // requests handled, by number
};

class Network {
 public:
  ~Network() {
    for (auto& n : nodes_) {
      n->group.reset();
      n->store.reset();
      std::filesystem::remove_all(n->dir);
    }
  }

  // The settings of the nodes added from now on.
  GroupSettings settings;

  Node& Add(const AddressNet& id) {
    static int seq = 0;
    auto n = std::make_unique<Node>();
    n->id = id;
    n->dir = std::filesystem::temp_directory_path() /
             ("group_fake_" + std::to_string(getpid()) + "_" + std::to_string(++seq));
    std::filesystem::remove_all(n->dir);
    utils::ledis::Config base;
    base.purge_interval = std::chrono::milliseconds(0);
    auto [db, err] = utils::CreateLedisDB(n->dir.string(), base);
    if (err) std::abort();
    n->store = std::make_shared<imdb::IMStore>(db);
    GroupSettings gs = settings;
    gs.concurrentSends = false;  // the double delivers in the sender's task only
    n->group = Group::New(std::make_shared<NodeNet>(this, n.get()), n->store, n->election, gs);
    n->group->RegisterGroupHandler();
    nodes_.push_back(std::move(n));
    return *nodes_.back();
  }

  Node* Nearest(const AddressNet& target) {
    Node* best = nullptr;
    for (auto& n : nodes_) {
      if (!best || Closer(n->id, best->id, target)) best = n.get();
    }
    return best;
  }

  // Delivers a request; the reply slot of its hash is filled by the handler.
  mc::SendResult Deliver(Node* from, uint64_t msgid, const AddressNet& recvid, const Net::Content& content) {
    return DeliverAs(from, from->id, nullptr, msgid, recvid, content);
  }

  // As Deliver, end to end (class 6): the sender is the key's holder.
  mc::SendResult DeliverEndToEnd(Node* from, uint64_t msgid, const AddressNet& recvid, const Net::Content& content) {
    return DeliverAs(from, from->id, nullptr, msgid, recvid, content, mc::version_p2pHE);
  }

  // As Deliver, with the head naming `sender` (a claim), the packet
  // arriving on the session of `relay` when one is named, in routing class
  // `cls` (0: as delivered within a node).
  mc::SendResult DeliverAs(Node* from, const AddressNet& sender, Node* relay, uint64_t msgid,
                           const AddressNet& recvid, const Net::Content& content, uint64_t cls = 0) {
    if (from->offline) return {std::nullopt, utils::Error(marvok::config::ERROR_offline)};
    Node* to = Nearest(recvid);
    if (!to) return {std::nullopt, utils::Error(marvok::config::ERROR_offline)};
    if (to->sendError) return {std::nullopt, to->sendError};
    mc::Message m;
    m.msgid = cls;
    m.Head.RecvId = recvid;
    m.Head.RecvSuperId = recvid;
    m.Head.Sender = sender;
    m.Head.SenderSuperId = sender;
    mc::MessageBody b;
    b.MessageId = msgid;
    b.Hash = "h" + std::to_string(++hashSeq_);
    b.Content = (to != from && content && content->empty()) ? std::nullopt : content;
    m.Body = b;
    senders_[b.Hash] = from;
    to->received[msgid]++;
    if (to->down) return {m, {}};  // lost on the way: no handler, no answer
    marvok::engine::Packet p;
    Node* hop = relay ? relay : from;
    if (hop != to) p.Session = std::make_shared<test_common::NullSession>(hop->id);
    auto it = to->router.find(msgid);
    if (it != to->router.end()) it->second(nullptr, p, m);
    return {m, {}};
  }

  void Answer(Node* from, const Message& req, const Net::Content& content) {
    Node* asker = senders_[req.Body->Hash];
    replies_[req.Body->Hash] = (asker != from && content && content->empty()) ? std::nullopt : content;
  }

  std::optional<std::optional<Bytes>> TakeReply(const Bytes& hash) {
    auto it = replies_.find(hash);
    if (it == replies_.end()) return std::nullopt;
    auto v = it->second;
    replies_.erase(it);
    return v;
  }

 private:
  static bool Closer(const AddressNet& a, const AddressNet& b, const AddressNet& t) {
    for (size_t i = 0; i < t.size(); i++) {
      unsigned char da = static_cast<unsigned char>((i < a.size() ? a[i] : 0) ^ t[i]);
      unsigned char db = static_cast<unsigned char>((i < b.size() ? b[i] : 0) ^ t[i]);
      if (da != db) return da < db;
    }
    return false;
  }

  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<Bytes, Node*> senders_;
  std::map<Bytes, std::optional<Bytes>> replies_;
  uint64_t hashSeq_ = 0;
};

inline void NodeNet::Register_search_super(uint64_t msgid, MsgHandler h) {
  self_->router[msgid] = std::move(h);
  self_->order.push_back(msgid);
}

inline mc::SendResult NodeNet::SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) {
  return net_->Deliver(self_, msgid, recvid, content);
}

inline mc::WaitResult NodeNet::SendSearchSuperMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                             const Content& content, Timeout) {
  auto r = net_->Deliver(self_, msgid, recvid, content);
  if (r.err) return {std::nullopt, r.err};
  auto reply = net_->TakeReply(r.message->Body->Hash);
  if (!reply) return {std::nullopt, utils::Error(marvok::config::ERROR_wait_msg_timeout)};
  return {*reply, {}};
}

inline utils::Error NodeNet::SendP2pReplyMsg(const Message& message, uint64_t, const Content& content) {
  net_->Answer(self_, message, content);
  return {};
}

}  // namespace velqim::imnew::group::fake
