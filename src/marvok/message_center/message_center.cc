/*
 * Receives packets from the engine by class, decides for routed ones whether they travel on or end
 * here, and hands delivered messages to the handler registered for the body's number.
 * RegisterMsgVersion connects the center to the engine and must run on an instance owned by a
 * shared_ptr, because its callbacks hold weak references. A separate duplicate filter remembers
 * message hashes, bounded by age, total count and a share per origin. The router, the replaceable
 * hooks and the filter have a lock each, and handlers and hooks are called on copies taken out of
 * those locks.
 */
#include "marvok/message_center/message_center.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "marvok/engine/log.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/protos/message.pb.h"

namespace marvok::message_center {

namespace {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<AddressNet> SessionName(const engine::Packet& p) {
  if (!p.Session) return std::nullopt;
  return p.Session->GetName();
}

// What the receive task reads of a message body to route it, without
// decoding the rest: its number (field 1), its hash (4) and the hash it
// answers (5).
struct BodyKeys {
  uint64_t messageId = 0;
  std::string hash, reply;
};

// Walks the top-level tags and keeps three fields. The bytes 08 07, for example, give tag 8, which
// is field 1 (8 >> 3) with wire type 0 (8 & 7), so messageId becomes 7. A repeated field keeps its
// last value, and a key field with another wire type is skipped.
std::optional<BodyKeys> BodyKeysOf(const utils::Bytes& body) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  BodyKeys k;
  // ReadTag returns 0 at the end of the input and also for an unreadable tag; both end the loop
  // with the keys found so far.
  for (uint32_t tag; (tag = in.ReadTag()) != 0;) {
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    const auto type = WireFormatLite::GetTagWireType(tag);
    if ((field == 4 || field == 5) && type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
      if (!WireFormatLite::ReadBytes(&in, field == 4 ? &k.hash : &k.reply)) return std::nullopt;
    } else if (field == 1 && type == WireFormatLite::WIRETYPE_VARINT) {
      if (!in.ReadVarint64(&k.messageId)) return std::nullopt;
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      return std::nullopt;
    }
  }
  return k;
}

void PrintUnregistered(const char* text, uint64_t number) {
  std::printf("%s %llu\n", text, static_cast<unsigned long long>(number));
  std::fflush(stdout);
}

}  // namespace

// Router ----------------------------------------------------------------------

void Router::Register(uint64_t version, MsgHandler handler) {
  // target finds a QuickHandler only when it is stored directly, so wrapping one in a lambda loses
  // the quick mark. It must be read before handler is moved into the table.
  const bool quick = handler.target<QuickHandler>() != nullptr;
  std::unique_lock lk(lock_);
  // Registering a number again replaces its earlier handler.
  handlers_[version] = Entry{std::move(handler), quick};
}

// Returns a copy, so the handler runs outside lock_ and may itself call Register. An unknown
// number gives an empty function, which callers test before calling.
MsgHandler Router::GetHandler(uint64_t msgid) const {
  std::shared_lock lk(lock_);
  auto it = handlers_.find(msgid);
  return it == handlers_.end() ? MsgHandler() : it->second.handler;
}

bool Router::IsQuick(uint64_t msgid) const {
  std::shared_lock lk(lock_);
  auto it = handlers_.find(msgid);
  return it != handlers_.end() && it->second.quick && it->second.handler;
}

// The center ------------------------------------------------------------------

MessageCenter::MessageCenter(std::shared_ptr<nodeStore::NodeManager> nodeManager,
                             std::shared_ptr<engine::Engine> sessionEngine, std::shared_ptr<const VnodeView> vm,
                             std::shared_ptr<keystore::KeystoreInterface> key, utils::Context::Ptr c,
                             MessageCenterSettings settings)
    : nodeManager_(std::move(nodeManager)),
      sessionEngine_(std::move(sessionEngine)),
      key_(std::move(key)),
      contextRoot_(c ? std::move(c) : utils::Context::WithCancel(nullptr)),
      settings_(std::move(settings)),
      vm_(std::move(vm)) {}

std::shared_ptr<MessageCenter> MessageCenter::NewMessageCenter(std::shared_ptr<nodeStore::NodeManager> nodeManager,
                                                               std::shared_ptr<engine::Engine> sessionEngine,
                                                               std::shared_ptr<const VnodeView> vm,
                                                               std::shared_ptr<keystore::KeystoreInterface> key,
                                                               utils::Context::Ptr c,
                                                               MessageCenterSettings settings) {
  std::shared_ptr<MessageCenter> mc(new MessageCenter(std::move(nodeManager), std::move(sessionEngine),
                                                      std::move(vm), std::move(key), std::move(c),
                                                      std::move(settings)));
  // The center owns the task, so a strong reference in the callback would form a cycle and keep
  // both alive. The callback is set after construction because it needs the finished shared_ptr.
  std::weak_ptr<MessageCenter> weak = mc;
  mc->msgHashTask_ = utils::NewTask(
      [weak](const std::string& class_, const utils::Bytes& params) {
        if (auto self = weak.lock()) self->sendhashTaskFun(class_, params);
      },
      mc->settings_.taskOptions);
  // The multicast receive loop belongs to the multicast layer, which consumes
  // msgchannl once it is installed.
  return mc;
}

MessageCenter::~MessageCenter() { Destroy(); }

// After this, expireLocked removes nothing more. The destructor calls it again even after an
// explicit call.
void MessageCenter::Destroy() {
  destroyed_ = true;
  if (msgHashTask_) msgHashTask_->Destroy();
}

// Online means that the engine lists at least one session name.
bool MessageCenter::CheckOnline() const { return !sessionEngine_->sessions().getAllSessionName().empty(); }

void MessageCenter::SetVnodeView(std::shared_ptr<const VnodeView> vm) {
  std::lock_guard<std::mutex> lk(hooksMu_);
  vm_ = std::move(vm);
}
void MessageCenter::SetE2EHooks(E2EHooks hooks) {
  std::lock_guard<std::mutex> lk(hooksMu_);
  e2e_ = std::move(hooks);
}
void MessageCenter::SetMulticastHooks(MulticastHooks hooks) {
  std::lock_guard<std::mutex> lk(hooksMu_);
  multicast_ = std::move(hooks);
}
// The returned shared_ptr keeps the old view alive for its caller while SetVnodeView installs
// another.
std::shared_ptr<const VnodeView> MessageCenter::vm() const {
  std::lock_guard<std::mutex> lk(hooksMu_);
  return vm_;
}
// Copied out so that the hooks are called without hooksMu_ held, and a hook may then replace the
// hooks.
E2EHooks MessageCenter::e2e() const {
  std::lock_guard<std::mutex> lk(hooksMu_);
  return e2e_;
}
MulticastHooks MessageCenter::multicast() const {
  std::lock_guard<std::mutex> lk(hooksMu_);
  return multicast_;
}

// Uses the clock given to the expiry task when there is one, so recorded expiry times and the
// task's schedule follow the same time.
int64_t MessageCenter::now() const { return settings_.taskOptions.now ? settings_.taskOptions.now() : UnixNow(); }

// The center holds the engine strongly, so the callbacks given to the engine capture only weak
// pointers; once the center is gone they do nothing or give a default answer.
void MessageCenter::RegisterMsgVersion() {
  std::weak_ptr<MessageCenter> weak = weak_from_this();
  using H = void (MessageCenter::*)(const std::shared_ptr<engine::Controller>&, const engine::Packet&);
  const std::pair<uint64_t, H> table[] = {
      {version_neighbor, &MessageCenter::NeighborHandler},
      {version_multicast, &MessageCenter::multicastHandler},
      {version_search_super, &MessageCenter::searchSuperHandler},
      {version_search_all, &MessageCenter::searchAllHandler},
      {version_p2p, &MessageCenter::p2pHandler},
      {version_p2pHE, &MessageCenter::p2pHEHandler},
      {version_vnode_search, &MessageCenter::vnodeSearchHandler},
      {version_vnode_p2pHE, &MessageCenter::vnodeP2pHEHandler},
      {version_multicast_sync, &MessageCenter::multicastSyncHandler},
      {version_multicast_sync_recv, &MessageCenter::multicastSyncRecvHandler},
  };
  // Answers that a task of this node waits for are handled as they are
  // read: the waiting tasks may hold every handler task of the node. So are
  // the messages of quick handlers (see Quick) that this node delivers.
  sessionEngine_->SetInlineOf([weak](const engine::Packet& p) {
    // This test relies on the numbering of the classes: what lies outside the range from
    // version_neighbor to version_multicast_sync_recv is not handled inline.
    if (p.MsgID < version_neighbor || p.MsgID > version_multicast_sync_recv || p.MsgID == version_multicast ||
        p.MsgID == version_multicast_sync)
      return false;
    auto keys = BodyKeysOf(p.Dataplus);
    if (!keys) return false;
    // A reply carries both its own hash and the request's, and the request's must be registered in
    // flood. A plain request has no reply hash and fails the first test.
    if (!keys->reply.empty() && !keys->hash.empty() && flood::IsRegistered(keys->hash)) return true;
    // The quick path is limited to these four classes. A version_p2pHE message, for one, goes to
    // the end-to-end hook and not to the router.
    if (p.MsgID != version_neighbor && p.MsgID != version_search_super && p.MsgID != version_search_all &&
        p.MsgID != version_p2p)
      return false;
    auto self = weak.lock();
    if (!self || !self->router_.IsQuick(keys->messageId)) return false;
    // Neighbour messages are not routed further, so no delivery check is needed.
    if (p.MsgID == version_neighbor) return true;
    // Only the head matters for DeliversHere, so empty bytes are passed to avoid copying the body.
    auto [m, err] = ParserMessageProto(p.Data, utils::Bytes(), p.MsgID);
    return !err && DeliversHere(m.Head, SessionName(p), *self->nodeManager_, *self->sessionEngine_);
  });
  // The peers the node keeps whatever the bound on sessions: its logic and
  // white-listed nodes and those that would take a logic slot.
  std::weak_ptr<nodeStore::NodeManager> nmWeak = nodeManager_;
  sessionEngine_->SetKeptPeer([nmWeak](const std::string& name) {
    auto nm = nmWeak.lock();
    // With the node manager gone there is nothing to judge by, and the peer is kept.
    if (!nm) return true;
    return nm->FindNodeInLogic(name) != nullptr || nm->FindWhiteList(name) || nm->CheckNeedNode(name);
  });
  for (const auto& [number, fn] : table) {
    // The member pointer is copied into the callback because table is a local array that is gone
    // when packets arrive.
    sessionEngine_->RegisterMsg(number, [weak, fn = fn](const std::shared_ptr<engine::Controller>& c,
                                                        const engine::Packet& p) {
      if (auto self = weak.lock()) ((*self).*fn)(c, p);
    });
  }
}

// Class handlers --------------------------------------------------------------

void MessageCenter::NeighborHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p) {
  auto [m, err] = ParserMessageProto(p.Data, p.Dataplus, p.MsgID);
  if (err) return;
  // The router's key lies in the body, so the body must be decoded before the lookup; a bad one
  // drops the message.
  if (m.ParserContentProto()) return;
  // A neighbour message names its sender, and the session proves who that
  // is: a head claiming another sender is refused.
  if (p.Session && m.Head.Sender != p.Session->GetName()) return;
  if (auto h = router_.GetHandler(m.Body->MessageId)) {
    h(c, p, m);
    return;
  }
  PrintUnregistered("This neighbor message is not registered:", m.Body->MessageId);
}

void MessageCenter::multicastHandler(const std::shared_ptr<engine::Controller>&, const engine::Packet& p) {
  auto [m, err] = ParserMessageProto(p.Data, p.Dataplus, p.MsgID);
  if (err) {
    MLOG_W_LIMITED("Parsing of this broadcast header failed");
    return;
  }
  if (auto berr = m.ParserContentProto()) {
    MLOG_I("Content parsing of this broadcast message failed %s", berr.c_str());
    return;
  }
  if (!m.Body->Content) return;  // a notice names a hash
  MsgHolderOne one;
  one.MsgHash = *m.Body->Content;
  // A packet without a session gives an empty address.
  one.Addr = SessionName(p).value_or(AddressNet());
  one.Session = p.Session;
  // Moved last, because MsgHash above is read from the body of m.
  one.message = std::move(m);
  // TrySend does not wait for room: when the channel is full, the notice is dropped and logged,
  // and the receiving side is not held up.
  if (!msgchannl_.TrySend(std::move(one))) MLOG_E_LIMITED("msgchannl is full");
}

void MessageCenter::searchSuperHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p) {
  routedArrival(version_search_super, p, c);
}
void MessageCenter::searchAllHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p) {
  routedArrival(version_search_all, p, c);
}
void MessageCenter::p2pHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p) {
  routedArrival(version_p2p, p, c);
}
void MessageCenter::p2pHEHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p) {
  routedArrival(version_p2pHE, p, c);
}
void MessageCenter::vnodeSearchHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p) {
  routedArrival(version_vnode_search, p, c);
}
void MessageCenter::vnodeP2pHEHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p) {
  routedArrival(version_vnode_p2pHE, p, c);
}

// Shared path of the six routed classes. Routing comes before body decoding, so a relay sends the
// body bytes on without reading them, and a malformed body is noticed only where the message is
// delivered.
void MessageCenter::routedArrival(uint64_t version, const engine::Packet& p,
                                  const std::shared_ptr<engine::Controller>& c) {
  auto [m, err] = ParserMessageProto(p.Data, p.Dataplus, p.MsgID);
  if (err) return;
  auto [forwarded, rerr] = IsSendOther(m, SessionName(p), std::chrono::nanoseconds(0));
  if (rerr) {
    MLOG_I("IsSendOther error:%s", rerr.c_str());
    return;
  }
  // True also for messages that IsSendOther dropped, so those do not reach a handler either.
  if (forwarded) return;
  if (m.ParserContentProto()) return;
  if (version == version_p2pHE) {
    // Only the delivering node decrypts; without end-to-end sessions
    // installed the message cannot be read and is dropped.
    auto hooks = e2e();
    if (hooks.deliver) hooks.deliver(c, p, m);
    return;
  }
  if (auto h = router_.GetHandler(m.Body->MessageId)) {
    h(c, p, m);
    return;
  }
  // Without a handler the message ends here. Search classes print to stdout, version_vnode_p2pHE
  // writes to the log, and version_p2p stays silent.
  switch (version) {
    case version_search_super:
      PrintUnregistered("This searchsuper message is not registered:", m.Body->MessageId);
      break;
    case version_search_all:
    case version_vnode_search:
      PrintUnregistered("This searchAll message is not registered:", m.Body->MessageId);
      break;
    case version_vnode_p2pHE:
      MLOG_I("This searchAll message is not registered:%llu",
             static_cast<unsigned long long>(m.Body->MessageId));
      break;
    default:
      break;
  }
}

void MessageCenter::multicastSyncHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p) {
  // The packet goes to the hook undecoded; until a hook is installed, requests are ignored.
  auto hooks = multicast();
  if (hooks.syncRequest) hooks.syncRequest(c, p);
}

void MessageCenter::multicastSyncRecvHandler(const std::shared_ptr<engine::Controller>&, const engine::Packet& p) {
  auto peer = SessionName(p);
  // The white list decides only what is logged here; answers from other peers are processed as
  // well. The test of peer comes first, so the name is read only when there is a session.
  bool wl = peer && nodeManager_->FindWhiteList(*peer);
  if (wl) MLOG_I("recv multicast message content from:%s", nodeStore::B58String(*peer).c_str());
  auto [m, err] = ParserMessageProto(p.Data, p.Dataplus, p.MsgID);
  // The body is decoded only if the head was good, and one check then covers both errors.
  if (!err) err = m.ParserContentProto();
  if (err) {
    if (wl) MLOG_I("recv multicast message content error from:%s %s", nodeStore::B58String(*peer).c_str(), err.c_str());
    return;
  }
  // The answer is matched by the request's hash. Content may be unset, since empty content is
  // decoded that way.
  flood::ResponseBytes(m.Body->Hash, m.Body->Content);
}

// Per-hop decision with the virtual-node step ---------------------------------

std::pair<bool, utils::Error> MessageCenter::IsSendOther(Message& m, const std::optional<AddressNet>& form,
                                                         std::chrono::nanoseconds timeout) {
  // The node-level decision comes first. Only a message it neither sent on nor failed continues to
  // the virtual-node step below.
  auto r = IsSendToOtherSuperToo(m.Head, m.DataPlus.value_or(utils::Bytes()), m.msgid, form, *nodeManager_,
                                 *sessionEngine_, timeout);
  if (r.second || r.first) return r;
  // A drop is reported as handled without an error, so the caller stops quietly and does not
  // deliver.
  const std::pair<bool, utils::Error> deliver{false, {}}, drop{true, {}};
  if (!m.Head.VnodeAddressed()) return deliver;
  // One snapshot of the view serves the whole decision, even if SetVnodeView runs meanwhile.
  auto vm = this->vm();
  // A node that holds no virtual nodes of its own takes no part in this routing and drops the
  // message.
  if (!vm || vm->GetVnodeSelf().empty()) return drop;
  if (vm->FindInVnodeSelf(*m.Head.RecvVnode)) return deliver;
  auto target = vm->FindNearVnode(*m.Head.RecvVnode, std::nullopt, !m.Head.Accurate);
  if (target.empty()) return drop;
  // The nearest virtual node can be one of this node's own although RecvVnode itself is not held
  // here; the message is then delivered here.
  if (vm->FindInVnodeSelf(target)) {
    auto self = vm->FindInVnodeinfoSelf(target);
    MLOG_I("消息属于自己节点:%s %llu", self ? nodeStore::B58String(self->Nid).c_str() : "",
           static_cast<unsigned long long>(self ? self->Index : 0));
    return deliver;
  }
  auto info = vm->FindVnodeinfo(target);
  if (!info) return drop;
  // Forward picks the session named by RecvId, so the head is pointed at the node that hosts the
  // target. RecvVnode stays unchanged, and the next node can repeat the decision for the same
  // destination.
  m.Head.RecvId = info->Nid;
  m.Head.RecvSuperId = info->Nid;
  // A message with received bytes is passed on as it came, while one built here has none and takes
  // the sending function. Both return true, so even a failed send is not delivered here.
  if (m.DataPlus) return {true, m.forward(*this, timeout)};
  auto res = SendVnodeP2pMsgHE(m.Body ? m.Body->MessageId : 0, m.Head.SenderVnode.value_or(""),
                               *m.Head.RecvVnode, std::nullopt);
  return {true, res.err};
}

// Duplicate filter ------------------------------------------------------------

bool MessageCenter::CheckRepeatHash(const utils::Bytes& sendhash) { return checkRepeat(nullptr, sendhash); }

bool MessageCenter::CheckRepeatHashFrom(const utils::Bytes& origin, const utils::Bytes& sendhash) {
  return checkRepeat(&origin, sendhash);
}

// True tells the caller to drop the message. With msgCacheTimeOver at 60, a hash first seen at
// second 1000 is a repeat through 1059 and counts as new from 1060, unless the size limit evicted
// it sooner.
bool MessageCenter::checkRepeat(const utils::Bytes* origin, const utils::Bytes& sendhash) {
  int64_t expireAt = 0;
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lk(hashMu_);
    // Read under the lock, so that entries stay in the order of expiry.
    const int64_t t = now();
    expireAt = t + settings_.msgCacheTimeOver;
    // Due entries go before the lookup, so an expired hash counts as new even if the scheduled job
    // has not run yet.
    expireLocked(t);
    if (msgHashMap_.count(sendhash)) return true;
    if (origin) {
      auto it = hashOrigins_.find(*origin);
      // Tested before the eviction below, so an origin at its limit cannot push out the hashes of
      // others. With a share of 2, a third live hash is refused and not recorded until one of the
      // first two leaves.
      if (it != hashOrigins_.end() && it->second >= settings_.repeatHashPerOrigin) {
        // The counter is shared by all origins: the refusals numbered 1, 1001, 2001 and so on try
        // to log.
        static std::atomic<uint64_t> refused{0};
        if (refused++ % 1000 == 0)
          MLOG_W_LIMITED("repeat filter share of %s is full, message dropped", nodeStore::B58String(*origin).c_str());
        return true;
      }
    }
    // Makes room before inserting: with a maximum of 3 and three entries, the oldest leaves and
    // the count returns to 3. A maximum of 0 acts as 1.
    while (!hashOrder_.empty() && msgHashMap_.size() >= std::max<size_t>(settings_.repeatHashMax, 1))
      eraseOldestLocked();
    // The number ties the map entry to its place in hashOrder_, so eraseOldestLocked removes only
    // the entry it belongs to.
    uint64_t seq = ++hashSeq_;
    msgHashMap_.emplace(sendhash, seq);
    hashOrder_.push_back(HashEntry{expireAt, seq, sendhash, origin ? *origin : utils::Bytes()});
    if (origin) ++hashOrigins_[*origin];
    // One expiry job per second of expiry, not one per hash.
    if (expireAt != lastHashJob_) {
      // Three new hashes in second 1000 with a cache time of 60 share one job at 1060.
      lastHashJob_ = expireAt;
      schedule = true;
    }
  }
  // Called after hashMu_ is released, because the job's callback takes that same lock.
  if (schedule) msgHashTask_->Add(expireAt, "", utils::Bytes());
  return false;
}

// Needs hashMu_ held and a nonempty queue. The map, the queue and the origin counts must change
// together, or the limits would be computed from wrong numbers.
void MessageCenter::eraseOldestLocked() {
  HashEntry& e = hashOrder_.front();
  auto it = msgHashMap_.find(e.hash);
  if (it != msgHashMap_.end() && it->second == e.seq) msgHashMap_.erase(it);
  if (!e.origin.empty()) {
    auto o = hashOrigins_.find(e.origin);
    // A count that reaches zero is removed, so the table does not grow with origins that have no
    // live hashes.
    if (o != hashOrigins_.end() && --o->second == 0) hashOrigins_.erase(o);
  }
  // Done last, because e refers to the front element.
  hashOrder_.pop_front();
}

void MessageCenter::expireLocked(int64_t t) {
  // The loop below stops at the first entry not yet due, which is enough only because the queue is
  // in order of expiry.
  if (destroyed_.load()) return;
  while (!hashOrder_.empty() && hashOrder_.front().expireAt <= t) eraseOldestLocked();
}

// The job's arguments are unused: one run clears whatever is due by now, and a run that finds
// nothing due changes nothing.
void MessageCenter::sendhashTaskFun(const std::string&, const utils::Bytes&) {
  std::lock_guard<std::mutex> lk(hashMu_);
  expireLocked(now());
}

// May include hashes that are due but not yet removed, since reading does not expire them.
size_t MessageCenter::RepeatHashCount() const {
  std::lock_guard<std::mutex> lk(hashMu_);
  return msgHashMap_.size();
}

size_t MessageCenter::RepeatHashCountOf(const utils::Bytes& origin) const {
  std::lock_guard<std::mutex> lk(hashMu_);
  auto it = hashOrigins_.find(origin);
  return it == hashOrigins_.end() ? 0 : it->second;
}

}  // namespace marvok::message_center
