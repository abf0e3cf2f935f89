/*
 * Spreads multicast messages by announcing their hashes and letting each receiver fetch the
 * content once. Notices come from the message center's channel into a single loop, which answers
 * those already in the message store and gathers the others by hash, with one fetcher task per
 * hash. A fetcher asks the announcers one after another, stores the message, acknowledges its
 * announcers, re-announces it when this node is a super node and then calls the registered
 * handler. Sending stores the message first and then announces its hash, because peers come back
 * for the content through the sync handler. Where both are held, the table lock is taken before a
 * holder's own lock.
 */
#include "marvok/message_center/multicast.h"

#include <functional>
#include <unordered_set>

#include "marvok/engine/log.h"
#include "marvok/message_center/flood/flood.h"
#include "utils/go.h"
#include "utils/utils.h"

namespace marvok::message_center {

namespace {

using Clock = std::chrono::steady_clock;

std::string B58(const AddressNet& id) { return nodeStore::B58String(id); }

// Concatenation of the logic and the client nodes: the peers a super node
// announces to.
std::vector<AddressNet> SuperTargets(const nodeStore::NodeManager& nm) {
  auto out = nm.GetLogicNodes();
  auto clients = nm.GetNodesClient();
  // An id that is both a logic and a client node appears twice here; BroadcastsAll drops the
  // second one.
  out.insert(out.end(), clients.begin(), clients.end());
  return out;
}

}  // namespace

// MsgHolder -------------------------------------------------------------------

void MsgHolder::AddHolder(const MsgHolderOne& one) {
  std::unique_lock lk(Lock);
  // A repeated announcement from an address already held changes nothing: an announcer that was
  // tried stays tried, and its first message and session are kept.
  for (const auto& h : Holder)
    if (h.Addr == one.Addr) return;
  Holder.push_back(one);
  // Holder and HolderTag share their indexes, so both grow under the same lock. False means not
  // yet asked.
  HolderTag.push_back(false);
}

std::optional<MsgHolderOne> MsgHolder::GetHolder() const {
  std::shared_lock lk(Lock);
  // Scans from the back, so the newest untried announcer comes first. With A, B and C held and C
  // tagged, the result is B; with all three tagged it is nullopt.
  for (size_t i = Holder.size(); i-- > 0;)
    if (!HolderTag[i]) return Holder[i];
  return std::nullopt;
}

// Marks the announcer as tried by its address. The entry itself stays in Holder, since the have-it
// answers at the end of a fetch go to every announcer.
void MsgHolder::SetHolder(const MsgHolderOne& one) {
  std::unique_lock lk(Lock);
  for (size_t i = 0; i < Holder.size(); ++i)
    if (Holder[i].Addr == one.Addr) {
      HolderTag[i] = true;
      return;
    }
}

// Multicast -------------------------------------------------------------------

Multicast::Multicast(std::shared_ptr<MessageCenter> mc, std::shared_ptr<sqlite3_db::Store> store,
                     MulticastSettings s)
    : mc_(std::move(mc)), store_(std::move(store)), settings_(s) {}

Multicast::~Multicast() = default;

std::shared_ptr<Multicast> Multicast::New(std::shared_ptr<MessageCenter> mc, std::shared_ptr<sqlite3_db::Store> store,
                                          MulticastSettings settings) {
  // A setting of 0 or less becomes 1, as a notice can only leave with a send slot.
  if (settings.sendSlots < 1) settings.sendSlots = 1;
  std::shared_ptr<Multicast> m(new Multicast(mc, std::move(store), settings));
  // The center keeps the hook and this object keeps the center, so a shared pointer in the hook
  // would make a cycle that never frees either. Once the object is gone, the hook does nothing.
  std::weak_ptr<Multicast> weak = m;
  MulticastHooks hooks;
  hooks.syncRequest = [weak](const std::shared_ptr<engine::Controller>& c, const engine::Packet& p) {
    if (auto self = weak.lock()) self->multicastSyncHandler(c, p);
  };
  mc->SetMulticastHooks(std::move(hooks));
  // A have-it answer acknowledges the notice whose hash it carries; the
  // neighbour class has already checked that it came from its sender.
  mc->Register_neighbor(config::MSGID_multicast_return,
                        Quick([](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                 const Message& msg) {
                          // Needs no Multicast object, since the waiting requests are kept by
                          // flood under their hash. This is what ends the WaitResponse in
                          // broadcastsOne.
                          if (msg.Body) flood::ResponseBytes(msg.Body->Hash, msg.Body->Content);
                        }));
  return m;
}

// Starts the receive loop; a call while it runs does nothing. The object must be owned by a
// shared_ptr, as New arranges, because the loop's task holds one and so keeps the object alive
// until the loop ends.
void Multicast::Start(const utils::Context::Ptr& ctx) {
  utils::Context::Ptr loopCtx;
  {
    std::lock_guard lk(runMu_);
    if (running_) return;
    running_ = true;
    loopCtx_ = utils::Context::WithCancel(ctx ? ctx : utils::Context::Background());
    loopCtx = loopCtx_;
  }
  auto self = shared_from_this();
  try {
    go([self, loopCtx] {
      // The loop ends only with its context; whatever happens, the flag
      // follows it.
      struct Ended {
        Multicast* m;
        ~Ended() {
          std::lock_guard lk(m->runMu_);
          m->running_ = false;
          m->runCv_.notify_all();
        }
      } ended{self.get()};
      self->loop(loopCtx);
    });
  } catch (...) {
    MLOG_E("could not start the multicast receive loop");
    std::lock_guard lk(runMu_);
    // No loop exists to clear the flag here. Left true, it would block every later Start and make
    // Stop wait its full ten seconds.
    running_ = false;
    runCv_.notify_all();
  }
}

// Starts every task of this class, through the startTask setting when one is given. It may throw
// when a task can't be started, so each caller catches this and undoes what it had reserved.
void Multicast::go(std::function<void()> fn) const {
  if (settings_.startTask)
    settings_.startTask(std::move(fn));
  else
    utils::Go(std::move(fn));
}

bool Multicast::Running() const {
  std::lock_guard lk(runMu_);
  return running_;
}

// Cancels the loop and waits at most ten seconds for it, so the loop may still be running on
// return. The wait releases runMu_, which the loop's end needs to clear running_. The same context
// also ends fetchers that are waiting for a new announcer.
void Multicast::Stop() {
  std::unique_lock lk(runMu_);
  if (loopCtx_) loopCtx_->Cancel();
  runCv_.wait_for(lk, std::chrono::seconds(10), [&] { return !running_; });
}

size_t Multicast::HoldersCount() const {
  std::shared_lock lk(msgHolderLock);
  return msgHolder.size();
}

size_t Multicast::AnswerTasks() const { return answers_->InUse(); }

// Takes notices one at a time. Fetches and have-it answers go to tasks of their own, so a slow
// peer doesn't hold up the next notice, and a fault in one notice is logged without ending the
// loop.
void Multicast::loop(utils::Context::Ptr ctx) {
  while (!ctx->Done()) {
    auto one = mc_->msgchannl().Recv(std::nullopt, ctx);
    if (!one) continue;  // cancelled (checked above) or closed
    try {
      handleOne(std::move(*one));
    } catch (const std::exception& e) {
      MLOG_E_LIMITED("multicast notice: %s", e.what());
    } catch (...) {
      MLOG_E_LIMITED("multicast notice: fault");
    }
  }
}

void Multicast::answerAsync(const MsgHolderOne& one) {
  // The bound is asked for without waiting, as this runs in the receive loop. The place is counted
  // under the announcer's address and travels with the task until its send is over.
  auto place = utils::Limiter::TryAcquireShared(answers_, one.Addr);
  if (!place) {
    MLOG_W("have-it answers to %s over their bound, answer dropped", B58(one.Addr).c_str());
    return;
  }
  try {
    auto self = shared_from_this();
    go([self, one, place] {
      self->mc_->SendNeighborReplyMsg(one.message, config::MSGID_multicast_return, std::nullopt, one.Session);
      place.Release();
    });
  } catch (...) {
    MLOG_E("could not start a have-it answer task");
  }
}

void Multicast::dropHolderLocked(const std::shared_ptr<MsgHolder>& h) {
  auto it = msgHolder.find(h->MsgHash);
  // The same hash may have been entered again with a new holder since. Only the very holder passed
  // in is removed, so a late caller can't take away another fetcher's entry or lower the peer's
  // count twice.
  if (it == msgHolder.end() || it->second != h) return;
  msgHolder.erase(it);
  // The count belongs to the peer that made the entry, not to those that joined it later. A count
  // of zero is erased so that the table keeps only peers with open fetches.
  auto p = holdersByPeer_.find(h->Creator);
  if (p != holdersByPeer_.end() && --p->second == 0) holdersByPeer_.erase(p);
}

// Decides what one notice leads to: an answer when the message is stored, a new fetcher when its
// hash is unknown, or one more announcer for the fetch under way.
void Multicast::handleOne(MsgHolderOne one) {
  if (!store_->messageCache().FindByHash(one.MsgHash).err) {
    answerAsync(one);
    return;
  }
  std::shared_ptr<MsgHolder> h;
  bool start = false;
  {
    // The table lock is held through the append and the test so that a
    // fetcher that is giving up (which removes under it) cannot lose this
    // announcement.
    std::unique_lock lk(msgHolderLock);
    auto it = msgHolder.find(one.MsgHash);
    if (it == msgHolder.end()) {
      auto& byPeer = holdersByPeer_[one.Addr];
      // Both bounds apply to new hashes only. If maxHoldersPerPeer were 2, a third new hash from
      // one peer would be dropped, while its notice of a hash already in the table would still be
      // added.
      if (msgHolder.size() >= settings_.maxHolders || byPeer >= settings_.maxHoldersPerPeer) {
        // The lookup above created a zero count for a peer without entries, which must not stay
        // behind when its notice is refused.
        if (byPeer == 0) holdersByPeer_.erase(one.Addr);
        lk.unlock();
        MLOG_W("multicast fetches over their bound, notice from %s dropped", B58(one.Addr).c_str());
        return;
      }
      ++byPeer;
      h = std::make_shared<MsgHolder>(one.MsgHash);
      h->Creator = one.Addr;
      msgHolder.emplace(one.MsgHash, h);
    } else {
      h = it->second;
    }
    // AddHolder takes the holder's lock itself, so it has to run before that lock is taken on the
    // next line.
    h->AddHolder(one);
    std::unique_lock hl(h->Lock);
    start = !h->IsRun && !h->IsFinish;
    // Set while both locks are held, so that a second notice of this hash sees a running fetcher
    // and doesn't start another.
    if (start) h->IsRun = true;
  }
  if (start) {
    auto self = shared_from_this();
    try {
      go([self, h] { self->GetMulticastMsg(h); });
    } catch (...) {
      MLOG_E("could not start a multicast fetcher");
      std::unique_lock lk(msgHolderLock);
      {
        std::unique_lock hl(h->Lock);
        h->IsRun = false;
      }
      // Without this, later notices of the hash would join an entry that nobody fetches, and the
      // peer's share would stay used up. Once it is removed, the next notice starts afresh.
      dropHolderLocked(h);
    }
  } else {
    // Wakes a fetcher that has run out of announcers and is waiting for another.
    h->RunSignal.TrySend(1);
  }
}

// Asks untried announcers, newest first, until one delivers. With A, B and C announced in that
// order, C is asked first, then B after a failure, then A. When none is left it waits up to
// announcerWait for a new one and gives up if none comes or the context ends.
void Multicast::GetMulticastMsg(const std::shared_ptr<MsgHolder>& h) {
  utils::Context::Ptr ctx;
  {
    std::lock_guard lk(runMu_);
    ctx = loopCtx_;
  }
  std::optional<Message> got;
  while (!got) {
    auto one = h->GetHolder();
    if (!one || one->Addr.empty()) {
      if (ctx && ctx->Done()) break;
      if (!h->RunSignal.Recv(Clock::now() + settings_.announcerWait, ctx)) break;
      continue;
    }
    // Tagged before the request, so that every failure below can simply continue with the next
    // announcer instead of asking this one again.
    h->SetHolder(*one);
    auto [mm, err] = SyncMulticastMsg(one->Addr, h->MsgHash);
    if (err) {
      MLOG_I("%s", err.c_str());
      continue;
    }
    auto [m, perr] = ParserMessageProto(mm.head(), mm.body(), 0);
    if (!perr) perr = m.ParserContentProto();
    if (perr) {
      MLOG_E_LIMITED("proto unmarshal error %s", perr.c_str());
      continue;
    }
    // A peer could answer with another message: only the content of the
    // announced hash is taken.
    if (m.Body->Hash != h->MsgHash) {
      MLOG_E_LIMITED("proto unmarshal error %s", ERROR_multicast_hash_mismatch);
      continue;
    }
    // Stored before the hash leaves the table, so a notice that arrives after the removal finds
    // the message in the store and is answered rather than fetched again.
    if (auto aerr = store_->messageCache().Add(m.Body->Hash, mm.head(), mm.body())) {
      MLOG_E_LIMITED("%s", aerr.c_str());
      continue;
    }
    got = std::move(m);
  }
  {
    // Taking the table lock here matches handleOne: a notice is either added before this point or
    // finds no entry and makes its own. After the removal, no announcer joins this holder any
    // more.
    std::unique_lock lk(msgHolderLock);
    {
      std::unique_lock hl(h->Lock);
      h->IsRun = false;
      if (got) h->IsFinish = true;
    }
    dropHolderLocked(h);
  }
  if (!got) return;

  std::vector<MsgHolderOne> announcers;
  {
    std::shared_lock hl(h->Lock);
    // Copied so that the sends below run without the holder's lock. It includes announcers that
    // were never asked or that failed, since each may be waiting for an acknowledgement.
    announcers = h->Holder;
  }
  for (const auto& a : announcers)
    mc_->SendNeighborReplyMsg(a.message, config::MSGID_multicast_return, std::nullopt, a.Session);

  // Only super nodes pass the notice on. This runs in a task of its own because BroadcastsAll
  // waits for its notices, which would delay the handler below.
  if (mc_->nodeManager().NodeSelf->GetIsSuper()) {
    auto self = shared_from_this();
    utils::Bytes hash = h->MsgHash;
    try {
      go([self, hash] { self->reannounce(hash); });
    } catch (...) {
      MLOG_E("could not start the re-announcement");
    }
  }

  if (auto handler = mc_->router().GetHandler(got->Body->MessageId)) {
    // The handler gets no controller and an empty packet, so it must work from the message alone.
    handler(nullptr, engine::Packet{}, *got);
  } else {
    MLOG_I("This broadcast message is not registered:%llu", static_cast<unsigned long long>(got->Body->MessageId));
  }
}

void Multicast::reannounce(const utils::Bytes& hash) {
  auto& nm = mc_->nodeManager();
  // The first list is empty, so none of these notices waits for an acknowledgement.
  BroadcastsAll(version_multicast, 0, {}, SuperTargets(nm), nm.GetProxyAll(), hash);
}

// Sending -------------------------------------------------------------------

utils::Error Multicast::SendMulticastMsg(uint64_t msgid, const std::optional<utils::Bytes>& content) {
  auto& nm = mc_->nodeManager();
  Message m = NewMessage(NewMessageHead(nm, nm.GetSuperPeerId(), std::nullopt, std::nullopt, false),
                         NewMessageBody(msgid, content, 0, {}, 0));
  if (auto err = m.BuildHash()) return err;
  auto [body, berr] = m.Body->Proto();
  if (berr) return berr;
  utils::Bytes head = m.Head.Proto();
  if (auto err = store_->messageCache().Add(m.Body->Hash, head, body)) {
    MLOG_E("%s", err.c_str());
    return {};
  }
  return BroadcastsAll(version_multicast, 0, {}, SuperTargets(nm), nm.GetProxyAll(), m.Body->Hash);
}

// Announces the hash in three waves: the first list with acknowledgement, then super nodes, then
// proxies. Each wave ends before the next begins. One failed notice doesn't stop the others; the
// returned error only tells that some notice failed, not which.
utils::Error Multicast::BroadcastsAll(uint64_t msgid, uint64_t p2pMsgid, const std::vector<AddressNet>& whiltlistNodes,
                                      const std::vector<AddressNet>& superNodes,
                                      const std::vector<AddressNet>& proxyNodes, const utils::Bytes& hash) {
  struct Wave {
    std::mutex mu;
    std::condition_variable cv;
    int pending = 0;
    utils::Error err;
  };
  auto wave = std::make_shared<Wave>();
  std::unordered_set<AddressNet> served;
  const AddressNet& self = mc_->nodeManager().NodeSelf->IdInfo.Id;
  auto selfPtr = shared_from_this();
  const auto slotWait = mc_->sessionEngine().settings().sendTimeout + settings_.ackWait;

  auto run = [&](const std::vector<AddressNet>& ids, bool ack, uint64_t number) {
    for (const auto& id : ids) {
      // The set spans all three waves. An id in both the first and the second list gets one
      // notice, in the acknowledged wave, and isn't tried again later even if that one failed.
      if (id == self || !served.insert(id).second) continue;
      // Every slot holder ends within its send wait and ackWait, so a wait
      // longer than that sees a place come back unless a notice overran its
      // own bounds; the notice is then counted as failed, not waited for.
      utils::Limiter::SharedGuard slot(sendSlots_->Acquire(std::chrono::steady_clock::now() + slotWait), sendSlots_);
      if (!slot) {
        MLOG_W_LIMITED("multicast notices in flight over their bound, none sent to %s", B58(id).c_str());
        if (ack) {
          std::lock_guard lk(wave->mu);
          wave->err = utils::Error(config::ERROR_wait_msg_timeout);
        }
        continue;
      }
      {
        std::lock_guard lk(wave->mu);
        // Counted before the task starts, so the wait at the end of the wave covers it. A failed
        // start gives the count back through finish.
        ++wave->pending;
      }
      // Gives the slot back and reports the notice done, on every path.
      auto finish = [slot, wave](bool ok) {
        slot.Release();
        std::lock_guard lk(wave->mu);
        if (!ok) wave->err = utils::Error(config::ERROR_wait_msg_timeout);
        if (--wave->pending == 0) wave->cv.notify_all();
      };
      try {
        go([selfPtr, finish, id, ack, number, p2pMsgid, hash] {
          bool ok = false;
          try {
            ok = selfPtr->broadcastsOne(number, p2pMsgid, id, hash, ack);
          } catch (...) {
          }
          finish(ok);
        });
      } catch (...) {
        MLOG_E("could not start a notice task");
        finish(!ack);
      }
    }
    std::unique_lock lk(wave->mu);
    wave->cv.wait(lk, [&] { return wave->pending == 0; });
  };
  run(whiltlistNodes, true, msgid);
  run(superNodes, false, version_multicast);
  run(proxyNodes, false, version_multicast);
  std::lock_guard lk(wave->mu);
  return wave->err;
}

// Sends one notice whose content is the announced hash. Without ack, its failures are logged at
// most and still return true, so an unreachable peer doesn't fail the broadcast; with ack, true
// means that the peer's answer came within ackWait.
bool Multicast::broadcastsOne(uint64_t msgid, uint64_t p2pMsgid, const AddressNet& id, const utils::Bytes& hash,
                              bool ack) {
  auto& nm = mc_->nodeManager();
  Message m = NewMessage(NewMessageHead(nm, nm.GetSuperPeerId(), std::nullopt, std::nullopt, false),
                         NewMessageBody(p2pMsgid, hash, 0, {}, 0));
  if (m.BuildHash()) return !ack;
  auto [session, found] = mc_->sessionEngine().GetSession(id);
  if (!found || !session) {
    if (ack)
      MLOG_W("get node conn fail :%s", B58(id).c_str());
    else
      MLOG_W("get node conn fail %s", B58(id).c_str());
    return !ack;
  }
  auto [body, berr] = m.Body->Proto();
  if (berr) {
    if (!ack) MLOG_W("message body proto error:%s", berr.c_str());
    return !ack;
  }
  utils::Bytes head = m.Head.Proto();
  if (!ack) {
    session->Send(version_multicast, &head, &body, std::chrono::nanoseconds(0));
    return true;
  }
  // Registered before the send, since the answer may arrive before Send returns. The key is the
  // notice's own hash, not the announced one, which keeps apart the notices of one message to
  // several peers.
  flood::RegisterRequest(m.Body->Hash);
  if (session->Send(msgid, &head, &body, std::chrono::nanoseconds(0))) {
    flood::RemoveRequest(m.Body->Hash);
    return false;
  }
  auto [reply, werr] = flood::WaitResponse(m.Body->Hash, settings_.ackWait);
  flood::RemoveRequest(m.Body->Hash);
  return !werr;
}

// Asks one connected peer for the stored head and body of a hash and waits up to syncWait. It
// doesn't dial: without a session it fails at once, and the fetcher goes on to the next announcer.
utils::Result<protos::MessageMulticast> Multicast::SyncMulticastMsg(const AddressNet& id, const utils::Bytes& hash) {
  auto [session, found] = mc_->sessionEngine().GetSession(id);
  if (!found || !session) {
    MLOG_E("get node conn fail %s", B58(id).c_str());
    return {{}, utils::Error(config::ERROR_get_node_conn_fail)};
  }
  auto& nm = mc_->nodeManager();
  Message m = NewMessage(NewMessageHead(nm, nm.GetSuperPeerId(), std::nullopt, std::nullopt, false),
                         NewMessageBody(0, hash, 0, {}, 0));
  if (auto err = m.BuildHash()) return {{}, err};
  auto [body, berr] = m.Body->Proto();
  if (berr) return {{}, berr};
  utils::Bytes head = m.Head.Proto();
  const utils::Bytes tag = m.Body->Hash;
  flood::RegisterRequest(tag);
  if (auto err = session->Send(version_multicast_sync, &head, &body, std::chrono::nanoseconds(0))) {
    flood::RemoveRequest(tag);
    MLOG_E("msg send error to:%s %s", B58(id).c_str(), err.c_str());
    return {{}, err};
  }
  auto [reply, werr] = flood::WaitResponse(tag, settings_.syncWait);
  // The entry is removed on every path after registration, whether an answer came or not.
  flood::RemoveRequest(tag);
  if (werr) return {{}, werr};
  if (!reply || reply->empty()) return {{}, utils::Error(ERROR_multicast_no_content)};
  protos::MessageMulticast mm;
  if (!mm.ParseFromString(*reply)) {
    MLOG_E_LIMITED("proto unmarshal error %s", ERROR_proto_unmarshal);
    return {{}, utils::Error(ERROR_proto_unmarshal)};
  }
  return {std::move(mm), {}};
}

// Serves a peer's request for a stored message. A failure sends nothing back, so the asker finds
// out only when its syncWait runs out. The white-list test affects logging alone, not whether the
// request is served.
void Multicast::multicastSyncHandler(const std::shared_ptr<engine::Controller>&, const engine::Packet& p) {
  std::optional<AddressNet> peer;
  if (p.Session) peer = p.Session->GetName();
  const bool wl = peer && mc_->nodeManager().FindWhiteList(*peer);
  const std::string peerText = peer ? B58(*peer) : std::string();
  auto [m, err] = ParserMessageProto(p.Data, p.Dataplus, p.MsgID);
  if (!err) err = m.ParserContentProto();
  if (err) {
    if (wl) MLOG_I("get multicast message error from:%s %s", peerText.c_str(), err.c_str());
    return;
  }
  if (!m.Body->Content) return;
  const utils::Bytes& hash = *m.Body->Content;
  const std::string hashHex = utils::Hex(hash);
  auto [row, ferr] = store_->messageCache().FindByHash(hash);
  if (ferr) {
    if (wl) MLOG_I("get multicast message error from:%s %s %s", peerText.c_str(), hashHex.c_str(), ferr.c_str());
    MLOG_E_LIMITED("get multicast message :%s error:%s", hashHex.c_str(), ferr.c_str());
    return;
  }
  protos::MessageMulticast mm;
  mm.set_head(row.Head);
  mm.set_body(row.Body);
  std::string content;
  if (!mm.SerializeToString(&content)) {
    if (wl) MLOG_I("get multicast message error from:%s %s %s", peerText.c_str(), hashHex.c_str(), ERROR_proto_marshal);
    MLOG_E("%s", ERROR_proto_marshal);
    return;
  }
  auto& nm = mc_->nodeManager();
  // The reply repeats the request's creation time, hash and random value. The asker waits under
  // that request hash, so a fresh one would match no waiting fetch.
  Message r = NewMessage(NewMessageHead(nm, nm.GetSuperPeerId(), m.Head.Sender, m.Head.SenderSuperId, true),
                         NewMessageBody(0, content, m.Body->CreateTime, m.Body->Hash, m.Body->SendRand));
  if (auto rerr = r.BuildReplyHash(r.Body->CreateTime, r.Body->Hash, r.Body->SendRand)) {
    MLOG_E("%s", rerr.c_str());
    return;
  }
  auto [body, berr] = r.Body->Proto();
  if (berr) {
    MLOG_E("%s", berr.c_str());
    return;
  }
  if (!p.Session) return;
  utils::Bytes head = r.Head.Proto();
  // Goes back on the session the request came in on, so no lookup or routing is needed.
  if (auto serr = p.Session->Send(version_multicast_sync_recv, &head, &body, std::chrono::nanoseconds(0))) {
    if (wl)
      MLOG_I("get multicast message success error from:%s %s %s", peerText.c_str(), hashHex.c_str(), serr.c_str());
  }
}

}  // namespace marvok::message_center
