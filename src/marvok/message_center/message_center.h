// The message center of an area: the router of application message numbers,
// the handlers of the ten routing classes on the engine, the per-hop routing
// decision, the send API (one family per routing class, with waiting variants
// tied to their answers by the reply-wait registry), and the 24-hour
// duplicate filter of message hashes.
//
// Routing in short: super nodes (publicly reachable) pass a message on to the
// logic or white-list node nearest by XOR distance to its target; a client
// node routes through its super peer. The hop that finds itself the
// destination delivers to the handler registered for the body's number.
//
// Every operation is safe from any thread. Handlers, sends and hooks are
// never called under one of the center's locks. A local delivery runs the
// handler in the sending task, before the send returns.
#pragma once

#include <chrono>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "keystore/keystore_interface.h"
#include "marvok/config/config.h"
#include "marvok/engine/engine.h"
#include "marvok/message_center/hooks.h"
#include "marvok/message_center/message.h"
#include "marvok/nodeStore/node_manager.h"
#include "utils/chan.h"
#include "utils/context.h"
#include "utils/task.h"

namespace marvok::message_center {

// Routing classes: the packet numbers of application traffic.
inline constexpr uint64_t version_neighbor = 1;
inline constexpr uint64_t version_multicast = 2;
inline constexpr uint64_t version_search_super = 3;
inline constexpr uint64_t version_search_all = 4;
inline constexpr uint64_t version_p2p = 5;
inline constexpr uint64_t version_p2pHE = 6;
inline constexpr uint64_t version_vnode_search = 7;
inline constexpr uint64_t version_vnode_p2pHE = 8;
inline constexpr uint64_t version_multicast_sync = 9;
inline constexpr uint64_t version_multicast_sync_recv = 10;

// A class-6 send on a node whose end-to-end sessions are not installed.
inline constexpr const char* ERROR_no_e2e = "end-to-end sessions not available";

inline constexpr size_t msgchannl_size = 1000;

// A handler that never waits: no dial, no wait for an answer or a peer, no
// lock that others hold across such waits, no send that must wait for its
// write. Registered wrapped in Quick (`Register_p2p(id, Quick(h))`), it runs
// in the receive task of the session its message arrived on, as soon as the
// packet is read (see engine::Engine::RegisterQuickMsg), for a message of
// the neighbour class or a routed one (classes 3 to 5) that this node
// delivers itself; a routed message that goes on to another hop still goes
// through a handler task. Bounded local work (a table update, a store read)
// is fine; its sends never wait (a full send queue fails them at once).
struct QuickHandler {
  MsgHandler fn;
  void operator()(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p, const Message& m) const {
    fn(c, p, m);
  }
};
inline MsgHandler Quick(MsgHandler h) { return QuickHandler{std::move(h)}; }

// Router of application numbers; one number space for every class.
class Router {
 public:
  // A second registration of a number replaces the first. A handler made
  // by Quick is marked quick.
  void Register(uint64_t version, MsgHandler handler);
  // The handler, or an empty function.
  MsgHandler GetHandler(uint64_t msgid) const;
  // Whether msgid's handler is a quick one.
  bool IsQuick(uint64_t msgid) const;

 private:
  struct Entry {
    MsgHandler handler;
    bool quick = false;
  };
  mutable std::shared_mutex lock_;
  std::unordered_map<uint64_t, Entry> handlers_;
};

struct MessageCenterSettings {
  // Seconds a hash stays in the duplicate filter.
  int64_t msgCacheTimeOver = config::MsgCacheTimeOver;
  // Clock and pacing of the filter's expiry scheduler (tests give a fake
  // clock); its `now` is also the clock of the filter itself.
  utils::TaskOptions taskOptions;
  // Hashes the filter holds at most; the oldest makes room for a new one.
  size_t repeatHashMax = 1000000;
  // Hashes one origin may hold in the filter through CheckRepeatHashFrom;
  // beyond that its messages count as repeats (dropped) until some expire.
  size_t repeatHashPerOrigin = 20000;
};

// Results of the sends.
struct SendResult {
  std::optional<Message> message;  // as built and sent
  utils::Error err;
};
struct P2pSendResult {
  std::optional<Message> message;
  bool sent = false;         // handed on or delivered here
  bool handledHere = false;  // this node was the receiver; its handler ran
  utils::Error err;
};
struct WaitResult {
  std::optional<utils::Bytes> reply;  // the answer's content
  utils::Error err;
};
struct P2pWaitResult {
  std::optional<utils::Bytes> reply;
  bool sent = false;
  bool handledHere = false;
  utils::Error err;
};

// The per-hop decision by node id. dataplus is the body to send on, version
// the packet number, form the previous hop. False: deliver here. The head's
// Accurate is as given on return.
std::pair<bool, utils::Error> IsSendToOtherSuperToo(MessageHead& messageHead, const utils::Bytes& dataplus,
                                                    uint64_t version, const std::optional<AddressNet>& form,
                                                    nodeStore::NodeManager& nodeManager,
                                                    engine::Engine& sessionEngine,
                                                    std::chrono::nanoseconds timeout);

// Sends the peer of session s a small request that it answers at once (an
// online check addressed to it exactly), waiting a moment at most for the
// write and not for the answer: the answer, like any frame, shows the peer
// alive (see engine::Session::NoteRequest).
void ProbePeer(const nodeStore::NodeManager& nodeManager, engine::Session& s);

// Whether the per-hop decision delivers a received message with this head
// here (and only here: not a virtual node's, not one handed on). Reads the
// node and session tables only, sends nothing.
bool DeliversHere(const MessageHead& head, const std::optional<AddressNet>& form,
                  nodeStore::NodeManager& nodeManager, engine::Engine& sessionEngine);

class MessageCenter : public std::enable_shared_from_this<MessageCenter> {
 public:
  // vm and key may be null (no virtual nodes; no key store for end-to-end
  // sessions). c is the area's root context (null: a fresh one).
  static std::shared_ptr<MessageCenter> NewMessageCenter(std::shared_ptr<nodeStore::NodeManager> nodeManager,
                                                         std::shared_ptr<engine::Engine> sessionEngine,
                                                         std::shared_ptr<const VnodeView> vm,
                                                         std::shared_ptr<keystore::KeystoreInterface> key,
                                                         utils::Context::Ptr c,
                                                         MessageCenterSettings settings = {});
  ~MessageCenter();
  MessageCenter(const MessageCenter&) = delete;
  MessageCenter& operator=(const MessageCenter&) = delete;

  // Stops the duplicate filter's expiry scheduler.
  void Destroy();
  // True when the engine holds at least one session.
  bool CheckOnline() const;

  // Layers installed later; may be set while packets arrive.
  void SetVnodeView(std::shared_ptr<const VnodeView> vm);
  void SetE2EHooks(E2EHooks hooks);
  void SetMulticastHooks(MulticastHooks hooks);

  // Puts the ten class handlers on the engine (packet numbers 1 to 10).
  void RegisterMsgVersion();

  // The class handlers.
  void NeighborHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p);
  void multicastHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p);
  void searchSuperHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p);
  void searchAllHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p);
  void p2pHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p);
  void p2pHEHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p);
  void vnodeSearchHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p);
  void vnodeP2pHEHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p);
  void multicastSyncHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p);
  void multicastSyncRecvHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p);

  // The per-hop decision of a received message, virtual-node step included.
  std::pair<bool, utils::Error> IsSendOther(Message& m, const std::optional<AddressNet>& form,
                                            std::chrono::nanoseconds timeout);

  // Duplicate filter: true when sendhash was seen within the holding time;
  // on first sight records it and returns false.
  bool CheckRepeatHash(const utils::Bytes& sendhash);
  // The same for a hash that origin (a message's sender, or the peer it came
  // from) chose, counted against that origin's share of the filter.
  bool CheckRepeatHashFrom(const utils::Bytes& origin, const utils::Bytes& sendhash);
  // Removes the hashes whose time is over (params is not used).
  void sendhashTaskFun(const std::string& class_, const utils::Bytes& params);

  // Registration (all into the one router).
  void Register_neighbor(uint64_t msgid, MsgHandler h) { router_.Register(msgid, std::move(h)); }
  void Register_multicast(uint64_t msgid, MsgHandler h) { router_.Register(msgid, std::move(h)); }
  void Register_search_super(uint64_t msgid, MsgHandler h) { router_.Register(msgid, std::move(h)); }
  void Register_search_all(uint64_t msgid, MsgHandler h) { router_.Register(msgid, std::move(h)); }
  void Register_p2p(uint64_t msgid, MsgHandler h) { router_.Register(msgid, std::move(h)); }
  void Register_p2pHE(uint64_t msgid, MsgHandler h) { router_.Register(msgid, std::move(h)); }
  void Register_vnode_search(uint64_t msgid, MsgHandler h) { router_.Register(msgid, std::move(h)); }
  void Register_vnode_p2pHE(uint64_t msgid, MsgHandler h) { router_.Register(msgid, std::move(h)); }

  using Content = std::optional<utils::Bytes>;
  using Timeout = std::chrono::nanoseconds;

  // Class 1: straight to a connected peer, never routed.
  SendResult SendNeighborMsg(uint64_t msgid, const AddressNet& recvid, const Content& content);
  WaitResult SendNeighborMsgWaitRequest(uint64_t msgid, const AddressNet& recvid, const Content& content,
                                        Timeout timeout);
  utils::Error SendNeighborReplyMsg(const Message& message, uint64_t msgid, const Content& content,
                                    const std::shared_ptr<engine::Session>& session);
  // Class 3: to the node nearest to recvid.
  SendResult SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid, const Content& content);
  WaitResult SendSearchSuperMsgWaitRequest(uint64_t msgid, const AddressNet& recvid, const Content& content,
                                           Timeout timeout);
  utils::Error SendSearchSuperReplyMsg(const Message& message, uint64_t msgid, const Content& content) {
    return SendP2pReplyMsg(message, msgid, content);
  }
  // Class 4.
  SendResult SendSearchAllMsg(uint64_t msgid, const AddressNet& recvid, const Content& content);
  utils::Error SendSearchAllReplyMsg(const Message& message, uint64_t msgid, const Content& content) {
    return SendP2pReplyMsg(message, msgid, content);
  }
  // Class 5: to exactly recvid.
  P2pSendResult SendP2pMsg(uint64_t msgid, const AddressNet& recvid, const Content& content);
  P2pWaitResult SendP2pMsgWaitRequest(uint64_t msgid, const AddressNet& recvid, const Content& content,
                                      Timeout timeout);
  SendResult SendP2pMsgEX(uint64_t msgid, const AddressNet& recvid, const AddressNet& recvSuperId,
                          const Content& content);
  WaitResult SendP2pMsgEXWaitRequest(uint64_t msgid, const AddressNet& recvid, const AddressNet& recvSuperId,
                                     const Content& content, Timeout timeout);
  // Answers a received request, class 5, towards its sender.
  utils::Error SendP2pReplyMsg(const Message& message, uint64_t msgid, const Content& content);
  // Class 6: content encrypted end to end.
  P2pSendResult SendP2pMsgHE(uint64_t msgid, const AddressNet& recvid, const Content& content);
  P2pWaitResult SendP2pMsgHEWaitRequest(uint64_t msgid, const AddressNet& recvid, const Content& content,
                                        Timeout timeout);
  utils::Error SendP2pReplyMsgHE(const Message& message, uint64_t msgid, const Content& content) {
    return SendP2pReplyMsg(message, msgid, content);
  }
  // Classes 7 and 8: to virtual nodes.
  SendResult SendVnodeSearchMsg(uint64_t msgid, const AddressNetExtend& sendVnodeid,
                                const AddressNetExtend& recvVnodeid, const Content& content);
  WaitResult SendVnodeSearchMsgWaitRequest(uint64_t msgid, const AddressNetExtend& sendVnodeid,
                                           const AddressNetExtend& recvVnodeid, const Content& content,
                                           Timeout timeout);
  utils::Error SendVnodeSearchReplyMsg(const Message& message, uint64_t msgid, const Content& content,
                                       const std::shared_ptr<engine::Session>& session) {
    return SendVnodeP2pReplyMsgHE(message, msgid, content, session);
  }
  SendResult SendVnodeP2pMsgHE(uint64_t msgid, const AddressNetExtend& sendVnodeid,
                               const AddressNetExtend& recvVnodeid, const Content& content);
  utils::Error SendVnodeP2pReplyMsgHE(const Message& message, uint64_t msgid, const Content& content,
                                      const std::shared_ptr<engine::Session>& session);

  // Calls the handler of the body's number in this task, with no controller
  // and an empty packet.
  void magneticSelf(Message m);

  nodeStore::NodeManager& nodeManager() const { return *nodeManager_; }
  engine::Engine& sessionEngine() const { return *sessionEngine_; }
  std::shared_ptr<const VnodeView> vm() const;
  const std::shared_ptr<keystore::KeystoreInterface>& key() const { return key_; }
  const utils::Context::Ptr& contextRoot() const { return contextRoot_; }
  Router& router() { return router_; }
  // Multicast notices for the multicast receive loop.
  utils::Chan<MsgHolderOne>& msgchannl() { return msgchannl_; }
  // Hashes now held by the duplicate filter, in all and of one origin.
  size_t RepeatHashCount() const;
  size_t RepeatHashCountOf(const utils::Bytes& origin) const;

 private:
  MessageCenter(std::shared_ptr<nodeStore::NodeManager> nodeManager, std::shared_ptr<engine::Engine> sessionEngine,
                std::shared_ptr<const VnodeView> vm, std::shared_ptr<keystore::KeystoreInterface> key,
                utils::Context::Ptr c, MessageCenterSettings settings);

  // Classes 3 to 8 on arrival.
  void routedArrival(uint64_t version, const engine::Packet& p, const std::shared_ptr<engine::Controller>& c);
  // Builds, hashes and sends a routed request; delivers it here when this
  // node is the destination. own: the handler has already run here.
  struct Routed {
    std::optional<Message> message;
    bool forwarded = false;
    utils::Error err;
  };
  Routed sendRouted(uint64_t version, Message m, bool wait, Timeout timeout);
  // askedOn: the session the request left on, if any (see Message::askedOn).
  WaitResult waitFor(const utils::Bytes& hash, Timeout timeout, const std::weak_ptr<engine::Session>& askedOn = {});
  MessageHead requestHead(const AddressNet& recvid, const AddressNet& recvSuperId, bool accurate) const;
  MessageHead replyHead(const Message& request) const;
  std::optional<AddressNet> ownSuperId() const;
  const AddressNet& ownId() const { return nodeManager_->NodeSelf->IdInfo.Id; }
  E2EHooks e2e() const;
  utils::Result<Message> loadRatchetMessage(uint64_t msgid, const AddressNet& recvid, const Content& plain);
  MulticastHooks multicast() const;
  int64_t now() const;

  const std::shared_ptr<nodeStore::NodeManager> nodeManager_;
  const std::shared_ptr<engine::Engine> sessionEngine_;
  const std::shared_ptr<keystore::KeystoreInterface> key_;
  const utils::Context::Ptr contextRoot_;
  const MessageCenterSettings settings_;
  Router router_;
  utils::Chan<MsgHolderOne> msgchannl_{msgchannl_size};

  mutable std::mutex hooksMu_;  // guards the three below
  std::shared_ptr<const VnodeView> vm_;
  E2EHooks e2e_;
  MulticastHooks multicast_;

  bool checkRepeat(const utils::Bytes* origin, const utils::Bytes& sendhash);
  void expireLocked(int64_t now);
  void eraseOldestLocked();

  // One held hash, in the order of first sight (which is also the order of
  // expiry); seq tells it from a later entry of the same hash.
  struct HashEntry {
    int64_t expireAt;
    uint64_t seq;
    utils::Bytes hash;
    utils::Bytes origin;  // empty: not counted against an origin
  };
  std::shared_ptr<utils::Task> msgHashTask_;
  std::atomic<bool> destroyed_{false};  // no hash expires any more
  mutable std::mutex hashMu_;  // guards the five below
  std::unordered_map<utils::Bytes, uint64_t> msgHashMap_;  // hash -> seq of its entry
  std::deque<HashEntry> hashOrder_;
  std::unordered_map<utils::Bytes, size_t> hashOrigins_;
  uint64_t hashSeq_ = 0;
  int64_t lastHashJob_ = 0;  // the second of the latest expiry job
};

}  // namespace marvok::message_center
