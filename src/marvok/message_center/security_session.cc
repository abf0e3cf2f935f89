/*
 * Gives each pair of peers one-way encrypted pipes: the sending side makes a pipe on first use and
 * the receiving side keeps the matching ratchet. A send asks the peer for its identity, derives
 * three shared secrets, offers the public halves, and encrypts once the peer has answered. The
 * peer derives the same secrets from the offer and stores its receiving pipe before it answers, so
 * the first encrypted message finds it ready. Received content is decrypted and passed to the
 * handler of its number; when no receiving pipe exists, an error message makes the sender drop its
 * pipe and set up anew on its next send.
 */
#include "marvok/message_center/security_session.h"

#include "keystore/crypto/rand.h"
#include "marvok/config/config.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/protos/node.pb.h"
#include "marvok/protos/searchnodeinfo.pb.h"
#include "utils/go.h"

#include <algorithm>
#include <atomic>
#include <functional>

namespace marvok::message_center {

namespace dh = keystore::crypto::dh;

// Records -----------------------------------------------------------------------

utils::Result<utils::Bytes> SearchNodeInfo::Proto() const {
  // An absent id stays unset here and the parser reads an empty field as absent, so absence
  // survives the round trip; an id that is present but empty comes back absent.
  protos::SearchNodeInfo p;
  if (Id) p.set_id(*Id);
  if (SuperId) p.set_superid(*SuperId);
  p.set_cpuk(CPuk.ToBytes());
  utils::Bytes out;
  if (!p.SerializeToString(&out)) return {{}, utils::Error(ERROR_proto_marshal)};
  return {std::move(out), {}};
}

utils::Result<SearchNodeInfo> ParserSearchNodeInfo(const utils::Bytes& bs) {
  protos::SearchNodeInfo p;
  if (!p.ParseFromString(bs)) return {{}, utils::Error(ERROR_proto_unmarshal)};
  SearchNodeInfo out;
  if (!p.id().empty()) out.Id = p.id();
  if (!p.superid().empty()) out.SuperId = p.superid();
  out.CPuk = Key::FromBytes(p.cpuk());
  return {std::move(out), {}};
}

utils::Result<utils::Bytes> ShareKey::Proto() const {
  protos::ShareKey p;
  nodeStore::IdInfoToProto(Idinfo, p.mutable_idinfo());
  p.mutable_idinfo()->set_cpuk(Idinfo.CPuk.ToBytes());
  p.set_a_dh_puk(A_DH_PUK.ToBytes());
  p.set_b_dh_puk(B_DH_PUK.ToBytes());
  utils::Bytes out;
  if (!p.SerializeToString(&out)) return {{}, utils::Error(ERROR_proto_marshal)};
  return {std::move(out), {}};
}

utils::Result<ShareKey> ParseShareKey(const utils::Bytes& bs) {
  protos::ShareKey p;
  if (!p.ParseFromString(bs)) return {{}, utils::Error(ERROR_proto_unmarshal)};
  // CreatePipe checks the sender against this identity and derives a secret from its key, so an
  // offer without one is of no use.
  if (!p.has_idinfo()) return {{}, utils::Error(ERROR_sharekey_no_idinfo)};
  ShareKey out;
  out.Idinfo = nodeStore::IdInfoFromProto(p.idinfo());
  out.A_DH_PUK = Key::FromBytes(p.a_dh_puk());
  out.B_DH_PUK = Key::FromBytes(p.b_dh_puk());
  return {std::move(out), {}};
}

// Pipes -------------------------------------------------------------------------

size_t SessionManager::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return nodeStore_.size();
}

// The caller holds mu_ and uses the returned reference only under it, since a later call may evict
// the record.
Session& SessionManager::recordLocked(const AddressNet& id) {
  auto it = nodeStore_.find(id);
  if (it == nodeStore_.end()) {
    // A new peer in a full table displaces the least recently used one, with both its pipes. With
    // maxPeers_ 2 and peers last used at ticks 5 and 7, adding a third erases the one at 5.
    if (nodeStore_.size() >= maxPeers_) {
      auto oldest = nodeStore_.begin();
      for (auto j = nodeStore_.begin(); j != nodeStore_.end(); ++j)
        if (j->second.lastUse < oldest->second.lastUse) oldest = j;
      nodeStore_.erase(oldest);
    }
    it = nodeStore_.emplace(id, Session{}).first;
    it->second.Id = id;
  }
  it->second.lastUse = ++tick_;
  return it->second;
}

// The ratchet is built before the lock is taken, so a failure leaves an existing pipe as it was.
// This side starts from its own key pair, while AddRecvPipe starts from the other side's public
// key; the three secrets must be equal on both sides and given in the same order.
utils::Error SessionManager::AddSendPipe(const AddressNet& id, const Key& sk, const Key& sharedHka,
                                         const Key& sharedNhkb, const keystore::KeystoreInterface& key) {
  auto kp = key.GetDHKeyPair();
  if (kp.err) return kp.err;
  auto s = dr::NewHE(sk, sharedHka, sharedNhkb, kp.value.KeyPair);
  if (s.err) return s.err;
  std::lock_guard<std::mutex> lk(mu_);
  Session& rec = recordLocked(id);
  rec.sendPipe = SessionKey{sk, sharedHka, sharedNhkb, std::move(s.value)};
  return {};
}

utils::Error SessionManager::AddRecvPipe(const AddressNet& id, const Key& sk, const Key& sharedHka,
                                         const Key& sharedNhkb, const Key& puk) {
  auto s = dr::NewHEWithRemoteKey(sk, sharedHka, sharedNhkb, puk);
  if (s.err) return s.err;
  std::lock_guard<std::mutex> lk(mu_);
  Session& rec = recordLocked(id);
  rec.recvPipe = SessionKey{sk, sharedHka, sharedNhkb, std::move(s.value)};
  return {};
}

// Clears the sending half alone: the record and its receiving pipe stay, because the two
// directions are set up independently. An unknown peer is ignored.
void SessionManager::RemoveSendPipe(const AddressNet& id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = nodeStore_.find(id);
  if (it != nodeStore_.end()) it->second.sendPipe.reset();
}

// The shared pointer keeps the ratchet alive for a caller that is still encrypting when the pipe
// is replaced, removed or evicted. A successful lookup counts as use, so traffic in either
// direction protects the whole record from eviction.
std::shared_ptr<dr::SessionHE> SessionManager::GetSendRatchet(const AddressNet& id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = nodeStore_.find(id);
  if (it == nodeStore_.end() || !it->second.sendPipe) return nullptr;
  it->second.lastUse = ++tick_;
  return it->second.sendPipe->sessionHE;
}

std::shared_ptr<dr::SessionHE> SessionManager::GetRecvRatchet(const AddressNet& id) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = nodeStore_.find(id);
  if (it == nodeStore_.end() || !it->second.recvPipe) return nullptr;
  it->second.lastUse = ++tick_;
  return it->second.recvPipe->sessionHE;
}

// Class-6 content ---------------------------------------------------------------

namespace {

// Lowest byte first: 300 is 0x012C and is written as 2C 01 followed by six zero bytes.
void PutU64LE(utils::Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The caller makes sure that eight bytes follow at. The step through uint8_t matters where char is
// signed: a byte of 0x80 or more would otherwise extend its sign over the higher bytes.
uint64_t GetU64LE(const utils::Bytes& in, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  return v;
}

// Mirrored arguments give the same secret: one side's private key with the other's public key
// equals the reverse. Both ends of a set-up rely on this.
Key Agree(const Key& own, const Key& peer) { return dh::KeyExchange(dh::NewDHPair(own, peer)); }

// Whose share of the duplicate filter a set-up message uses: its sender, or
// the peer it came from.
utils::Bytes OriginOf(const engine::Packet& p, const Message& m) {
  if (m.Head.Sender && !m.Head.Sender->empty()) return *m.Head.Sender;
  if (p.Session) return p.Session->GetName();
  // Messages with neither a sender nor a session share one place in the filter.
  return "?";
}

}  // namespace

// Layout: header length (8 bytes), header, ciphertext length (8 bytes), ciphertext. A 40-byte
// header and a 100-byte ciphertext give 156 bytes.
utils::Bytes PackHEContent(const dr::MessageHE& m) {
  utils::Bytes out;
  out.reserve(16 + m.Header.size() + m.Ciphertext.size());
  PutU64LE(out, m.Header.size());
  out += m.Header;
  PutU64LE(out, m.Ciphertext.size());
  out += m.Ciphertext;
  return out;
}

std::optional<dr::MessageHE> UnpackHEContent(const utils::Bytes& content) {
  if (content.size() < 16) return std::nullopt;
  const uint64_t h = GetU64LE(content, 0);
  // Compared by subtraction, which cannot wrap after the size test above; h + 16 could wrap for a
  // huge h and pass. With 156 bytes, h may be at most 140; for h = 40 the header starts at 8 and
  // the ciphertext at 56, running to the end of the content.
  if (h > content.size() - 16) return std::nullopt;
  dr::MessageHE m;
  m.Header = content.substr(8, h);
  m.Ciphertext = content.substr(16 + h);
  return m;
}

// The layer -----------------------------------------------------------------------

std::shared_ptr<SecuritySession> SecuritySession::New(const std::shared_ptr<MessageCenter>& mc,
                                                      SecuritySessionSettings settings) {
  return std::shared_ptr<SecuritySession>(new SecuritySession(mc, settings));
}

std::optional<SearchNodeInfo> SecuritySession::SecurityStoreGet(const AddressNet& id) const {
  std::lock_guard<std::mutex> lk(storeMu_);
  auto it = securityStore_.find(id);
  if (it == securityStore_.end()) return std::nullopt;
  return it->second;
}

// Returns a hashed message ready to send, but does not send it. Without a pipe the call blocks for
// the set-up: possibly a wait for another sender's turn, then two requests of up to setupWait
// each. A set-up that fails stores no pipe, so the next call starts again.
utils::Result<Message> SecuritySession::sendP2pMsgHELoadRatchet(uint64_t msgid, const AddressNet& recvid,
                                                                const std::optional<utils::Bytes>& content) {
  auto mc = mc_.lock();
  if (!mc) return {{}, utils::Error(ERROR_center_gone)};
  // Missing content travels as a single zero byte, and that byte is what the receiver's handler
  // gets; content that is present but empty stays empty.
  const utils::Bytes plain = content ? *content : utils::Bytes(1, '\0');
  auto& nm = mc->nodeManager();
  const AddressNet own = nm.NodeSelf->IdInfo.Id;
  const std::optional<AddressNet> ownSuper =
      nm.NodeSelf->GetIsSuper() ? std::optional<AddressNet>(own) : nm.GetSuperPeerId();

  if (recvid == own) {
    // Delivered here by the caller, in clear: no pipe to oneself.
    Message m = NewMessage(NewMessageHead(nm, ownSuper, recvid, recvid, true),
                           NewMessageBody(msgid, plain, 0, {}, 0));
    if (auto err = m.BuildHash()) return {{}, err};
    return {std::move(m), {}};
  }

  // Both halves are needed: the ratchet encrypts and the stored record gives the super node to
  // address. They live in separate tables that evict on their own, so one can be there without the
  // other, and then the whole set-up runs again.
  auto havePipe = [&] { return ratchetSession_.GetSendRatchet(recvid) && SecurityStoreGet(recvid); };
  if (!havePipe()) {
    // One set-up per peer at a time: two would leave the peer holding the
    // receiving pipe of one and this node the sending pipe of the other.
    if (auto err = takeSetUpTurn(recvid)) return {{}, err};
    // Gives the turn back on every way out, failures included; otherwise other senders to this
    // peer would wait until they time out.
    struct Turn {
      SecuritySession* s;
      const AddressNet& id;
      ~Turn() { s->giveSetUpTurn(id); }
    } turn{this, recvid};
    // Asked again because the sender that held the turn before may have made the pipe while this
    // one waited.
    if (!havePipe()) {
      const auto& key = mc->key();
      if (!key) return {{}, utils::Error(ERROR_no_keystore)};
      // Who are you.
      auto who = mc->SendP2pMsgWaitRequest(config::MSGID_SearchAddr, recvid, std::nullopt, settings_.setupWait);
      if (who.err) {
        MLOG_I("获取对方身份公钥失败:%s", who.err.c_str());
        return {{}, who.err};
      }
      if (!who.reply) return {{}, utils::Error(ERROR_search_addr_reply)};
      auto sni = ParserSearchNodeInfo(*who.reply);
      if (sni.err) return {{}, sni.err};
      // The super node id is required as well: the offer and the later encrypted messages are
      // addressed through it.
      if (!sni.value.Id || *sni.value.Id != recvid || !sni.value.SuperId)
        return {{}, utils::Error(ERROR_search_addr_reply)};

      auto r1 = keystore::crypto::Rand32Byte();
      if (r1.err) return {{}, r1.err};
      auto ka = dh::GenerateKeyPair(r1.value);
      if (ka.err) return {{}, ka.err};
      auto r2 = keystore::crypto::Rand32Byte();
      if (r2.err) return {{}, r2.err};
      auto kb = dh::GenerateKeyPair(r2.value);
      if (kb.err) return {{}, kb.err};
      auto ownPair = key->GetDHKeyPair();
      if (ownPair.err) return {{}, ownPair.err};
      // The first two secrets come from key pairs made for this set-up, so each pipe gets its own;
      // the third joins the long-term keys of both nodes and ties the pipe to their identities.
      // CreatePipe repeats the three agreements with its private key and the public halves in the
      // offer.
      const Key sharedHka = Agree(ka.value.PrivateKey, sni.value.CPuk);
      const Key sharedNhkb = Agree(kb.value.PrivateKey, sni.value.CPuk);
      const Key sk = Agree(ownPair.value.KeyPair.PrivateKey, sni.value.CPuk);

      ShareKey offer{nm.NodeSelf->IdInfo, ka.value.PublicKey, kb.value.PublicKey};
      auto bs = offer.Proto();
      if (bs.err) return {{}, bs.err};
      auto made = mc->SendP2pMsgEXWaitRequest(config::MSGID_security_create_pipe, *sni.value.Id,
                                              *sni.value.SuperId, bs.value, settings_.setupWait);
      if (made.err) return {{}, made.err};
      if (!made.reply) return {{}, utils::Error(ERROR_create_pipe_reply)};
      // The answer is the peer's identity: it must be the peer asked, with
      // the key the secrets were made for.
      auto peer = nodeStore::ParseIdInfo(*made.reply);
      if (peer.err || peer.value.Id != recvid || peer.value.CPuk != sni.value.CPuk)
        return {{}, utils::Error(ERROR_create_pipe_reply)};

      if (auto err = ratchetSession_.AddSendPipe(recvid, sk, sharedHka, sharedNhkb, *key)) return {{}, err};
      std::lock_guard<std::mutex> lk(storeMu_);
      // A new entry in a full table displaces whichever one the map lists first, not the oldest.
      // Taking a limit of 0 as 1 also means that begin() is used only on a table with an entry.
      if (!securityStore_.count(recvid) && securityStore_.size() >= std::max<size_t>(settings_.maxPeers, 1))
        securityStore_.erase(securityStore_.begin());
      securityStore_[recvid] = sni.value;
    }
  }

  // Read afresh, since a pipe error or an eviction may have removed either half in the meantime.
  // The call then fails instead of starting a second set-up.
  auto sni = SecurityStoreGet(recvid);
  auto ratchet = ratchetSession_.GetSendRatchet(recvid);
  if (!sni || !ratchet) return {{}, utils::Error(ERROR_no_send_ratchet)};
  dr::MessageHE he = ratchet->RatchetEncrypt(plain, {});
  Message m = NewMessage(NewMessageHead(nm, ownSuper, recvid, sni->SuperId, true),
                         NewMessageBody(msgid, PackHEContent(he), 0, {}, 0));
  if (auto err = m.BuildHash()) return {{}, err};
  return {std::move(m), {}};
}

// Set-ups per peer --------------------------------------------------------------

utils::Error SecuritySession::takeSetUpTurn(const AddressNet& id) {
  // On success the caller holds the turn for id and must give it back with giveSetUpTurn; on an
  // error it holds nothing and must not.
  std::unique_lock<std::mutex> lk(setUpMu_);
  auto it = setUps_.find(id);
  if (it == setUps_.end()) {
    // The bound counts peers with a set-up under way, not senders: one more sender to a listed
    // peer waits below even when the table is full.
    if (setUps_.size() >= std::max<size_t>(settings_.maxSetUps, 1)) {
      static std::atomic<uint64_t> refused{0};
      if (refused++ % 1000 == 0)
        MLOG_W_LIMITED("too many pipe set-ups under way, none started towards %s", nodeStore::B58String(id).c_str());
      return utils::Error(ERROR_too_many_setups);
    }
    setUps_.emplace(id, SetUp{true, 0});
    return {};
  }
  // Another sender sets up this pipe: wait for its end (its two requests
  // wait at most setupWait each), then go on with what it made.
  it->second.waiters++;
  // A setupWait of 10 s gives 21 s. That covers one set-up, so a sender behind several failing
  // ones can time out.
  const auto deadline = std::chrono::steady_clock::now() + 2 * settings_.setupWait + std::chrono::seconds(1);
  const bool free = setUpCv_.wait_until(lk, deadline, [&] { return !setUps_.at(id).running; });
  SetUp& turn = setUps_.at(id);  // kept while it has waiters
  turn.waiters--;
  // On a time-out the other set-up is still running, and giveSetUpTurn removes the entry when it
  // ends.
  if (!free) return utils::Error(config::ERROR_wait_msg_timeout);
  // Taken under the lock, so one woken waiter gets the turn and the others see it running and wait
  // on.
  turn.running = true;
  return {};
}

void SecuritySession::giveSetUpTurn(const AddressNet& id) {
  {
    std::lock_guard<std::mutex> lk(setUpMu_);
    auto it = setUps_.find(id);
    if (it != setUps_.end()) {
      it->second.running = false;
      // An entry with waiters must stay, because their at(id) would throw if it were gone.
      if (it->second.waiters == 0) setUps_.erase(it);
    }
  }
  // One condition variable serves all peers, so waking a single waiter could pick one for another
  // peer and leave the right one asleep.
  setUpCv_.notify_all();
}

void SecuritySession::SearchAddress(const std::shared_ptr<engine::Controller>&, const engine::Packet& p,
                                    const Message& m) {
  auto mc = mc_.lock();
  if (!mc || !m.Body) return;
  if (mc->CheckRepeatHashFrom(OriginOf(p, m), m.Body->Hash)) return;
  auto bs = mc->nodeManager().NodeSelf->IdInfo.Proto();
  if (bs.err) return;
  if (auto err = mc->SendP2pReplyMsg(m, config::MSGID_SearchAddr_recv, bs.value))
    MLOG_D("SearchAddress reply:%s", err.c_str());
}

// Runs on the asking node and wakes the request that waits in the set-up. An identity that fails
// its check or differs from the sender gets no response, so that request ends by its time-out.
void SecuritySession::SearchAddress_recv(const std::shared_ptr<engine::Controller>&, const engine::Packet& p,
                                         const Message& m) {
  auto mc = mc_.lock();
  if (!mc || !m.Body) return;
  // Repeats are judged by the reply's own hash; Hash is the request's and serves below to find the
  // waiting caller.
  if (mc->CheckRepeatHashFrom(OriginOf(p, m), m.Body->ReplyHash)) return;
  if (!m.Body->Content || !m.Head.Sender) return;
  auto info = nodeStore::ParseIdInfo(*m.Body->Content);
  if (info.err || !nodeStore::CheckIdInfo(info.value) || info.value.Id != *m.Head.Sender) return;
  SearchNodeInfo sni{m.Head.Sender, m.Head.SenderSuperId, info.value.CPuk};
  auto bs = sni.Proto();
  if (bs.err) return;
  flood::ResponseBytes(m.Body->Hash, bs.value);
}

void SecuritySession::CreatePipe(const std::shared_ptr<engine::Controller>&, const engine::Packet& p,
                                 const Message& m) {
  auto mc = mc_.lock();
  if (!mc || !m.Body || !m.Body->Content || !m.Head.Sender) return;
  if (mc->CheckRepeatHashFrom(OriginOf(p, m), m.Body->Hash)) return;
  const auto& key = mc->key();
  if (!key) return;
  auto offer = ParseShareKey(*m.Body->Content);
  if (offer.err) return;
  const auto& sk = offer.value;
  // The pipe is filed under the sender but made with the key in the offer, so the two must belong
  // to the same node.
  if (!nodeStore::CheckIdInfo(sk.Idinfo) || sk.Idinfo.Id != *m.Head.Sender) return;
  // The two public keys made for the set-up name the offer, so a copy is recognised even when it
  // comes in a message with another hash.
  const utils::Bytes offerId = sk.A_DH_PUK.ToBytes() + sk.B_DH_PUK.ToBytes();
  auto own = key->GetDHKeyPair();
  if (own.err) return;
  const Key& prk = own.value.KeyPair.PrivateKey;
  {
    // The replay test, the new pipe and the record of the offer are one
    // step: offers handled at the same moment are taken one after the other,
    // and a copy of one is never taken twice.
    std::lock_guard<std::mutex> offerLk(offerMu_);
    {
      std::lock_guard<std::mutex> lk(storeMu_);
      auto it = seenOffers_.find(*m.Head.Sender);
      if (it != seenOffers_.end() && std::find(it->second.begin(), it->second.end(), offerId) != it->second.end())
        return;
    }
    // Replaces an earlier receiving pipe of this sender. An offer that fails here is not recorded
    // and may be taken later. storeMu_ is free during the call; offerMu_ keeps other offers out.
    if (auto err = ratchetSession_.AddRecvPipe(*m.Head.Sender, Agree(prk, sk.Idinfo.CPuk), Agree(prk, sk.A_DH_PUK),
                                               Agree(prk, sk.B_DH_PUK), sk.Idinfo.CPuk))
      return;
    std::lock_guard<std::mutex> lk(storeMu_);
    auto it = seenOffers_.find(*m.Head.Sender);
    if (it == seenOffers_.end()) {
      if (seenOffers_.size() >= std::max<size_t>(settings_.maxPeers, 1)) seenOffers_.erase(seenOffers_.begin());
      it = seenOffers_.emplace(*m.Head.Sender, std::deque<utils::Bytes>()).first;
    }
    // Newest at the back: with seenOffersPerPeer 2, offers a, b, c leave b and c.
    it->second.push_back(offerId);
    while (it->second.size() > std::max<size_t>(settings_.seenOffersPerPeer, 1)) it->second.pop_front();
  }
  // Answered after the pipe is stored, since the peer may encrypt as soon as it has the reply, and
  // outside offerMu_, so that a slow send does not hold up other offers.
  auto bs = mc->nodeManager().NodeSelf->IdInfo.Proto();
  if (bs.err) return;
  if (auto err = mc->SendP2pReplyMsg(m, config::MSGID_security_create_pipe_recv, bs.value))
    MLOG_D("CreatePipe reply:%s", err.c_str());
}

void SecuritySession::CreatePipe_recv(const std::shared_ptr<engine::Controller>&, const engine::Packet& p,
                                      const Message& m) {
  auto mc = mc_.lock();
  if (!mc || !m.Body) return;
  if (mc->CheckRepeatHashFrom(OriginOf(p, m), m.Body->ReplyHash)) return;
  // Handed on unchecked: the waiting set-up compares the id and key with those it asked for, which
  // are not known here.
  flood::ResponseBytes(m.Body->Hash, m.Body->Content);
}

void SecuritySession::Pipe_error(const std::shared_ptr<engine::Controller>&, const engine::Packet& p,
                                 const Message& m) {
  auto mc = mc_.lock();
  if (!mc || !m.Body || !m.Head.Sender) return;
  // Only a 134 that came through the peer's pipe proves it is the peer's:
  // the same number in the clear class would let anyone drop our pipes.
  if (m.msgid != version_p2pHE) return;
  if (mc->CheckRepeatHashFrom(OriginOf(p, m), m.Body->Hash)) return;
  // The stored node record stays, but a send needs both halves, so the next one to this peer makes
  // a new pipe.
  ratchetSession_.RemoveSendPipe(*m.Head.Sender);
}

// Decrypts in place: the handler sees the same message with its content replaced by the plain
// text. Content that cannot be split or decrypted is dropped without an answer; only a missing
// receiving pipe is reported to the sender.
void SecuritySession::Deliver(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p, Message& m) {
  auto mc = mc_.lock();
  if (!mc || !m.Body || !m.Head.Sender) return;
  // Split straight from the content (no copy of the whole of it first).
  auto he = m.Body->Content ? UnpackHEContent(*m.Body->Content) : UnpackHEContent(utils::Bytes());
  if (!he) return;
  const AddressNet sender = *m.Head.Sender;
  auto ratchet = ratchetSession_.GetRecvRatchet(sender);
  if (!ratchet) {
    answerNoPipe(sender);
    return;
  }
  auto plain = ratchet->RatchetDecrypt(*he, {});
  if (plain.err) return;
  m.Body->Content = std::move(plain.value);
  if (auto h = mc->router().GetHandler(m.Body->MessageId)) h(c, p, m);
}

void SecuritySession::answerNoPipe(const AddressNet& sender) {
  auto place = utils::Limiter::TryAcquireShared(pipeErrors_, sender);
  if (!place) {
    // No place means either that a task for this sender is already running or that the total bound
    // is reached; only the second case is logged.
    if (pipeErrors_->InUse(sender) != 0) return;  // one under way answers this too
    static std::atomic<uint64_t> dropped{0};
    if (dropped++ % 1000 == 0)
      MLOG_W_LIMITED("too many pipe set-ups under way, class-6 message from %s dropped",
             nodeStore::B58String(sender).c_str());
    return;
  }
  // The task holds the layer weakly, so one that has yet to run does not keep it alive; if the
  // layer is gone, the task just gives its place back.
  std::weak_ptr<SecuritySession> self = weak_from_this();
  try {
    utils::Go([self, sender, place] {
      struct Release {
        const utils::Limiter::SharedGuard& p;
        ~Release() { p.Release(); }
      } r{place};
      if (auto s = self.lock())
        if (auto center = s->mc_.lock()) center->SendP2pMsgHE(config::MSGID_security_pipe_error, sender, std::nullopt);
    });
  } catch (...) {
    // The task did not start, so its own release will not run and the place is given back here.
    place.Release();
    MLOG_E("could not start a pipe error task");
  }
}

size_t SecuritySession::SecurityStoreSize() const {
  std::lock_guard<std::mutex> lk(storeMu_);
  return securityStore_.size();
}

size_t SecuritySession::SeenOffersSize() const {
  std::lock_guard<std::mutex> lk(storeMu_);
  return seenOffers_.size();
}

size_t SecuritySession::SetUpsUnderWay() const {
  std::lock_guard<std::mutex> lk(setUpMu_);
  return setUps_.size();
}

size_t SecuritySession::PipeErrorTasks() const { return pipeErrors_->InUse(); }

// The handlers and hooks share ownership of the layer, while the layer holds the center weakly, so
// the center can keep it alive without an ownership cycle.
void RegisterSecurityHandlers(MessageCenter& mc, const std::shared_ptr<SecuritySession>& s) {
  using std::placeholders::_1;
  using std::placeholders::_2;
  using std::placeholders::_3;
  mc.Register_p2p(config::MSGID_SearchAddr, std::bind(&SecuritySession::SearchAddress, s, _1, _2, _3));
  mc.Register_p2p(config::MSGID_SearchAddr_recv, std::bind(&SecuritySession::SearchAddress_recv, s, _1, _2, _3));
  mc.Register_p2p(config::MSGID_security_create_pipe, std::bind(&SecuritySession::CreatePipe, s, _1, _2, _3));
  mc.Register_p2p(config::MSGID_security_create_pipe_recv,
                  std::bind(&SecuritySession::CreatePipe_recv, s, _1, _2, _3));
  // Registered in the encrypted class, unlike the four set-up messages, which must pass before a
  // pipe exists.
  mc.Register_p2pHE(config::MSGID_security_pipe_error, std::bind(&SecuritySession::Pipe_error, s, _1, _2, _3));
  E2EHooks hooks;
  hooks.loadRatchet = [s](uint64_t msgid, const AddressNet& recvid, const std::optional<utils::Bytes>& content) {
    return s->sendP2pMsgHELoadRatchet(msgid, recvid, content);
  };
  hooks.deliver = [s](const std::shared_ptr<engine::Controller>& c, const engine::Packet& p, Message& m) {
    s->Deliver(c, p, m);
  };
  mc.SetE2EHooks(std::move(hooks));
}

}  // namespace marvok::message_center
