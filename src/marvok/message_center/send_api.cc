// The send API of the message center: heads and bodies per routing class,
// hashing, the first hop, local delivery, and the waits for answers.
#include "marvok/engine/log.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/message_center/message_center.h"

namespace marvok::message_center {

namespace {

// Each public sender returns this as soon as CheckOnline fails, before any hash is built or any
// wait is registered, so an offline call leaves nothing to undo.
utils::Error Offline() { return utils::Error(config::ERROR_offline); }

}  // namespace

// A super node answers with its own id. Any other node answers with the super peer the node
// manager currently holds, and the optional result leaves room for having none.
std::optional<AddressNet> MessageCenter::ownSuperId() const {
  if (nodeManager_->NodeSelf->GetIsSuper()) return ownId();
  return nodeManager_->GetSuperPeerId();
}

// recvSuperId is separate from recvid only for the EX senders; the others pass recvid for both.
// The neighbour and search senders pass accurate as false, the class-5 senders as true.
MessageHead MessageCenter::requestHead(const AddressNet& recvid, const AddressNet& recvSuperId,
                                       bool accurate) const {
  return NewMessageHead(*nodeManager_, nodeManager_->GetSuperPeerId(), recvid, recvSuperId, accurate);
}

// Turns the request's addressing round: its Sender becomes the receiver and its SenderSuperId the
// receiver's super node, so an answer needs no lookup of where the asker sits.
MessageHead MessageCenter::replyHead(const Message& request) const {
  return NewMessageHead(*nodeManager_, nodeManager_->GetSuperPeerId(), request.Head.Sender,
                        request.Head.SenderSuperId, true);
}

namespace {

// Carries the request's CreateTime, Hash and SendRand over into the answer. Hash matters most,
// because it is the value the waiting senders register and wait on. A request without a body gives
// zeros and an empty hash, the same start values a fresh message gets.
MessageBody ReplyBody(const Message& request, uint64_t msgid, const std::optional<utils::Bytes>& content) {
  if (!request.Body) return NewMessageBody(msgid, content, 0, {}, 0);
  return NewMessageBody(msgid, content, request.Body->CreateTime, request.Body->Hash, request.Body->SendRand);
}

// Reads the session from the message that sendRouted hands back, since the caller's own copy was
// moved into that call. Without a message the pointer is empty, and waitFor then has no session to
// judge.
std::weak_ptr<engine::Session> AskedOn(const std::optional<Message>& m) {
  return m ? m->askedOn : std::weak_ptr<engine::Session>();
}

}  // namespace

// Runs the registered handler in the caller's thread, before the send returns. The message is
// taken by value, so clearing msgid and DataPlus does not touch those fields in the caller's
// message. The handler is chosen by Body->MessageId, with 0 standing in when there is no body.
void MessageCenter::magneticSelf(Message m) {
  m.msgid = 0;
  m.DataPlus.reset();
  uint64_t number = m.Body ? m.Body->MessageId : 0;
  if (auto h = router_.GetHandler(number)) {
    // There is no connection behind a local delivery, so a handler reached this way gets a null
    // session and an empty packet and must not rely on either.
    h(nullptr, engine::Packet{}, m);
    return;
  }
  MLOG_I("This broadcast message is not registered: %llu", static_cast<unsigned long long>(number));
}

// The hash must already be registered and the request sent or delivered locally. askedOn is weak,
// so a long wait does not keep a closed session alive; if the session is gone, or none was given,
// a missing answer has no further effect.
WaitResult MessageCenter::waitFor(const utils::Bytes& hash, Timeout timeout,
                                  const std::weak_ptr<engine::Session>& askedOn) {
  auto [reply, err] = flood::WaitResponse(hash, timeout);
  // The answer has been taken: nobody waits on this hash any more, so its
  // slot is released instead of staying for the life of the process.
  if (!err) flood::RemoveRequest(hash);
  // No answer in the whole wait: the session it left on judges whether that
  // wait makes its peer silent (a request wait does; a probe's does not).
  if (err && timeout > Timeout(0))
    if (auto s = askedOn.lock(); s && s->NoteUnanswered(timeout)) ProbePeer(*nodeManager_, *s);
  return {std::move(reply), err};
}

// The common path for every class that is routed rather than sent on a given session.
// Message::Send picks the way and reports whether the message was forwarded; if not, this node is
// the one to handle it. The message is returned to the caller because waiting senders read askedOn
// from it.
MessageCenter::Routed MessageCenter::sendRouted(uint64_t version, Message m, bool wait, Timeout timeout) {
  auto vm = this->vm();
  auto [forwarded, err] =
      m.Send(version, *nodeManager_, *sessionEngine_, vm.get(), wait ? timeout : Timeout(0));
  if (err) {
    // A waiting caller registered this hash before the send. Releasing it here is why those
    // callers can return on r.err without any cleanup of their own.
    if (wait && m.Body && !m.Body->Hash.empty()) flood::RemoveRequest(m.Body->Hash);
    return {std::nullopt, forwarded, err};
  }
  // Passes a copy, because m itself is still moved into the result below.
  if (!forwarded) magneticSelf(m);
  return {std::move(m), forwarded, {}};
}

// Class 1 ---------------------------------------------------------------------

SendResult MessageCenter::SendNeighborMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) {
  if (!CheckOnline()) return {std::nullopt, Offline()};
  Message m = NewMessage(requestHead(recvid, recvid, false), NewMessageBody(msgid, content, 0, {}, 0));
  if (auto err = m.BuildHash()) return {std::nullopt, err};
  // A neighbour message needs an existing session to recvid. It bypasses sendRouted, so nothing is
  // relayed and no local handler runs.
  auto [s, ok] = sessionEngine_->GetSession(recvid);
  if (!ok) {
    MLOG_E("get node conn fail %s", nodeStore::B58String(recvid).c_str());
    // A missing session or a failed send returns the message along with the error, whereas a hash
    // or encoding failure returns the error alone.
    return {std::move(m), utils::Error(config::ERROR_get_node_conn_fail)};
  }
  auto [body, berr] = m.Body->Proto();
  if (berr) return {std::nullopt, berr};
  utils::Bytes head = m.Head.Proto();
  if (auto err = s->Send(version_neighbor, &head, &body, Timeout(0))) {
    MLOG_E("msg send error %s", err.c_str());
    return {std::move(m), err};
  }
  return {std::move(m), {}};
}

// Does the same direct send as SendNeighborMsg, then blocks in waitFor until the answer arrives or
// the timeout ends.
WaitResult MessageCenter::SendNeighborMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                     const Content& content, Timeout timeout) {
  if (!CheckOnline()) return {std::nullopt, Offline()};
  Message m = NewMessage(requestHead(recvid, recvid, false), NewMessageBody(msgid, content, 0, {}, 0));
  if (auto err = m.BuildHash()) return {std::nullopt, err};
  // Copied out because the hash is needed as the key for registering, for cleanup and for the
  // wait.
  const utils::Bytes hash = m.Body->Hash;
  // Registration comes before the send, since a fast peer could otherwise answer before anyone is
  // waiting on the hash.
  flood::RegisterRequest(hash);
  // This path does not go through sendRouted, which would release the slot on error, so each
  // failure after registration has to leave through this helper.
  auto fail = [&](utils::Error err) {
    flood::RemoveRequest(hash);
    return WaitResult{std::nullopt, err};
  };
  auto [s, ok] = sessionEngine_->GetSession(recvid);
  if (!ok) {
    MLOG_E("get node conn fail %s", nodeStore::B58String(recvid).c_str());
    return fail(utils::Error(config::ERROR_get_node_conn_fail));
  }
  auto [body, berr] = m.Body->Proto();
  if (berr) return fail(berr);
  utils::Bytes head = m.Head.Proto();
  if (auto err = s->Send(version_neighbor, &head, &body, timeout)) {
    MLOG_E("msg send error %s", err.c_str());
    return fail(err);
  }
  return waitFor(hash, timeout, s);
}

// Answers on the session the caller supplies instead of looking one up by id.
utils::Error MessageCenter::SendNeighborReplyMsg(const Message& message, uint64_t msgid, const Content& content,
                                                 const std::shared_ptr<engine::Session>& session) {
  if (!CheckOnline()) return Offline();
  Message r = NewMessage(replyHead(message), ReplyBody(message, msgid, content));
  // ReplyBody has already put the request's values into r.Body, so the reply hash is built from
  // what the asker sent and not from new values.
  if (auto err = r.BuildReplyHash(r.Body->CreateTime, r.Body->Hash, r.Body->SendRand)) return err;
  auto [body, berr] = r.Body->Proto();
  if (berr) return berr;
  // Checked only after hashing and encoding, so an error from either of those is reported ahead of
  // a missing session.
  if (!session) return utils::Error(config::ERROR_get_node_conn_fail);
  utils::Bytes head = r.Head.Proto();
  return session->Send(version_neighbor, &head, &body, Timeout(0));
}

// Classes 3 and 4 -------------------------------------------------------------

SendResult MessageCenter::SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) {
  if (!CheckOnline()) return {std::nullopt, Offline()};
  // recvid also fills the super id field and accurate is false: the search starts from an id
  // alone, with no known super node for it.
  Message m = NewMessage(requestHead(recvid, recvid, false), NewMessageBody(msgid, content, 0, {}, 0));
  if (auto err = m.BuildHash()) return {std::nullopt, err};
  auto r = sendRouted(version_search_super, std::move(m), false, Timeout(0));
  return {std::move(r.message), r.err};
}

// Registers the hash, routes the message and waits. If Send reports that it was not forwarded, the
// local handler runs inside sendRouted, so an answer may already be there when waitFor starts.
WaitResult MessageCenter::SendSearchSuperMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                        const Content& content, Timeout timeout) {
  if (!CheckOnline()) return {std::nullopt, Offline()};
  Message m = NewMessage(requestHead(recvid, recvid, false), NewMessageBody(msgid, content, 0, {}, 0));
  if (auto err = m.BuildHash()) return {std::nullopt, err};
  const utils::Bytes hash = m.Body->Hash;
  flood::RegisterRequest(hash);
  auto r = sendRouted(version_search_super, std::move(m), true, timeout);
  if (r.err) return {std::nullopt, r.err};
  return waitFor(hash, timeout, AskedOn(r.message));
}

SendResult MessageCenter::SendSearchAllMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) {
  if (!CheckOnline()) return {std::nullopt, Offline()};
  // Differs from the super search only in the version given to sendRouted, which selects the
  // routing class.
  Message m = NewMessage(requestHead(recvid, recvid, false), NewMessageBody(msgid, content, 0, {}, 0));
  if (auto err = m.BuildHash()) return {std::nullopt, err};
  auto r = sendRouted(version_search_all, std::move(m), false, Timeout(0));
  return {std::move(r.message), r.err};
}

// Class 5 ---------------------------------------------------------------------

P2pSendResult MessageCenter::SendP2pMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) {
  if (!CheckOnline()) return {std::nullopt, false, false, Offline()};
  Message m = NewMessage(requestHead(recvid, recvid, true), NewMessageBody(msgid, content, 0, {}, 0));
  if (auto err = m.BuildHash()) return {std::nullopt, false, false, err};
  // A message to this node skips routing and goes straight to its handler. The two flags returned
  // are then both true: sent, and handled here.
  if (recvid == ownId()) {
    magneticSelf(m);
    return {std::move(m), true, true, {}};
  }
  auto r = sendRouted(version_p2p, std::move(m), false, Timeout(0));
  // On failure the first flag is false, while the second still reflects what Send reported about
  // forwarding.
  if (r.err) return {std::nullopt, false, !r.forwarded, r.err};
  return {std::move(r.message), true, !r.forwarded, {}};
}

// Returns the answer together with two flags: whether the request went out, and whether this node
// handled it. A timeout still reports the request as sent, with the error coming from the wait.
P2pWaitResult MessageCenter::SendP2pMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                   const Content& content, Timeout timeout) {
  if (!CheckOnline()) return {std::nullopt, false, false, Offline()};
  Message m = NewMessage(requestHead(recvid, recvid, true), NewMessageBody(msgid, content, 0, {}, 0));
  if (auto err = m.BuildHash()) return {std::nullopt, false, false, err};
  const utils::Bytes hash = m.Body->Hash;
  flood::RegisterRequest(hash);
  // These defaults describe delivery to this node: handled here, with no session asked. An
  // unanswered local request therefore never counts against a peer.
  bool handledHere = true;
  std::weak_ptr<engine::Session> askedOn;
  if (recvid == ownId()) {
    magneticSelf(std::move(m));
  } else {
    auto r = sendRouted(version_p2p, std::move(m), true, timeout);
    if (r.err) return {std::nullopt, false, !r.forwarded, r.err};
    handledHere = !r.forwarded;
    askedOn = AskedOn(r.message);
  }
  auto w = waitFor(hash, timeout, askedOn);
  return {std::move(w.reply), true, handledHere, w.err};
}

// For callers that already know the receiver's super node: the head carries recvSuperId instead of
// repeating recvid. There is no shortcut for this node's own id; local delivery happens only if
// Send reports that the message was not forwarded.
SendResult MessageCenter::SendP2pMsgEX(uint64_t msgid, const AddressNet& recvid, const AddressNet& recvSuperId,
                                       const Content& content) {
  if (!CheckOnline()) return {std::nullopt, Offline()};
  Message m = NewMessage(requestHead(recvid, recvSuperId, true), NewMessageBody(msgid, content, 0, {}, 0));
  if (auto err = m.BuildHash()) return {std::nullopt, err};
  auto r = sendRouted(version_p2p, std::move(m), false, Timeout(0));
  return {std::move(r.message), r.err};
}

WaitResult MessageCenter::SendP2pMsgEXWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                  const AddressNet& recvSuperId, const Content& content,
                                                  Timeout timeout) {
  if (!CheckOnline()) return {std::nullopt, Offline()};
  Message m = NewMessage(requestHead(recvid, recvSuperId, true), NewMessageBody(msgid, content, 0, {}, 0));
  if (auto err = m.BuildHash()) return {std::nullopt, err};
  // Taken before the message is moved into sendRouted, after which m can no longer be read.
  const utils::Bytes hash = m.Body->Hash;
  flood::RegisterRequest(hash);
  auto r = sendRouted(version_p2p, std::move(m), true, timeout);
  if (r.err) return {std::nullopt, r.err};
  return waitFor(hash, timeout, AskedOn(r.message));
}

// Message::Reply does the routing here, so no session is needed. If it reports that the reply was
// not forwarded, the reply is handed to this node's own handler.
utils::Error MessageCenter::SendP2pReplyMsg(const Message& message, uint64_t msgid, const Content& content) {
  if (!CheckOnline()) return Offline();
  Message r = NewMessage(replyHead(message), ReplyBody(message, msgid, content));
  auto [forwarded, err] = r.Reply(version_p2p, *nodeManager_, *sessionEngine_);
  if (err) return err;
  if (!forwarded) magneticSelf(std::move(r));
  return {};
}

// Class 6 ---------------------------------------------------------------------

// The encrypted message of a class-6 send, made by the end-to-end layer.
utils::Result<Message> MessageCenter::loadRatchetMessage(uint64_t msgid, const AddressNet& recvid,
                                                         const Content& plain) {
  // Without the end-to-end hook the send is refused; it does not fall back to sending the plain
  // content. A result without a body is refused too, because the callers write to and hash m.Body
  // without checking it.
  auto hooks = e2e();
  if (!hooks.loadRatchet) return {{}, utils::Error(ERROR_no_e2e)};
  auto r = hooks.loadRatchet(msgid, recvid, plain);
  if (r.err) return {{}, r.err};
  if (!r.value.Body) return {{}, utils::Error(ERROR_no_body)};
  return r;
}

P2pSendResult MessageCenter::SendP2pMsgHE(uint64_t msgid, const AddressNet& recvid, const Content& content) {
  if (!CheckOnline()) return {std::nullopt, false, false, Offline()};
  // Unset content becomes a single zero byte, so the ratchet is given something to encrypt.
  // Content that is set but empty is passed on as it is.
  const Content plain = content ? content : Content(utils::Bytes(1, '\0'));
  auto [m, err] = loadRatchetMessage(msgid, recvid, plain);
  if (err) return {std::nullopt, false, false, err};
  if (recvid == ownId()) {
    Message local = m;
    // The local handler expects readable content, so the encrypted Content is replaced by the
    // plain one before delivery.
    local.Body->Content = plain;
    magneticSelf(std::move(local));
    return {std::move(m), true, true, {}};
  }
  auto r = sendRouted(version_p2pHE, std::move(m), false, Timeout(0));
  if (r.err) return {std::nullopt, false, !r.forwarded, r.err};
  return {std::move(r.message), true, !r.forwarded, {}};
}

P2pWaitResult MessageCenter::SendP2pMsgHEWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                     const Content& content, Timeout timeout) {
  if (!CheckOnline()) return {std::nullopt, false, false, Offline()};
  const Content plain = content ? content : Content(utils::Bytes(1, '\0'));
  auto [m, err] = loadRatchetMessage(msgid, recvid, plain);
  if (err) return {std::nullopt, false, false, err};
  // Hashed after encryption, so the key waited on belongs to the encrypted body. For this node's
  // own id Content is swapped for the plain one later, but Body->Hash keeps the registered value,
  // which a reply copies.
  if (auto herr = m.BuildHash()) return {std::nullopt, false, false, herr};
  const utils::Bytes hash = m.Body->Hash;
  flood::RegisterRequest(hash);
  bool handledHere = true;
  std::weak_ptr<engine::Session> askedOn;
  if (recvid == ownId()) {
    m.Body->Content = plain;
    magneticSelf(std::move(m));
  } else {
    auto r = sendRouted(version_p2pHE, std::move(m), true, timeout);
    if (r.err) return {std::nullopt, false, !r.forwarded, r.err};
    handledHere = !r.forwarded;
    askedOn = AskedOn(r.message);
  }
  auto w = waitFor(hash, timeout, askedOn);
  return {std::move(w.reply), true, handledHere, w.err};
}

// Classes 7 and 8 -------------------------------------------------------------

SendResult MessageCenter::SendVnodeSearchMsg(uint64_t msgid, const AddressNetExtend& sendVnodeid,
                                             const AddressNetExtend& recvVnodeid, const Content& content) {
  if (!CheckOnline()) return {std::nullopt, Offline()};
  // Virtual node messages are addressed by the sending and receiving vnode ids, with ownId as the
  // real sender, so no super node id goes into the head.
  Message m = NewMessage(NewMessageHeadVnode(ownId(), sendVnodeid, recvVnodeid, false),
                         NewMessageBody(msgid, content, 0, {}, 0));
  auto r = sendRouted(version_vnode_search, std::move(m), false, Timeout(0));
  return {std::move(r.message), r.err};
}

// Follows the same order as the other waiting senders: build the hash, register it, route, then
// wait. The hash has to exist before routing because it is the key for the wait.
WaitResult MessageCenter::SendVnodeSearchMsgWaitRequest(uint64_t msgid, const AddressNetExtend& sendVnodeid,
                                                        const AddressNetExtend& recvVnodeid,
                                                        const Content& content, Timeout timeout) {
  if (!CheckOnline()) return {std::nullopt, Offline()};
  Message m = NewMessage(NewMessageHeadVnode(ownId(), sendVnodeid, recvVnodeid, false),
                         NewMessageBody(msgid, content, 0, {}, 0));
  if (auto err = m.BuildHash()) return {std::nullopt, err};
  const utils::Bytes hash = m.Body->Hash;
  flood::RegisterRequest(hash);
  auto r = sendRouted(version_vnode_search, std::move(m), true, timeout);
  if (r.err) return {std::nullopt, r.err};
  return waitFor(hash, timeout, AskedOn(r.message));
}

SendResult MessageCenter::SendVnodeP2pMsgHE(uint64_t msgid, const AddressNetExtend& sendVnodeid,
                                            const AddressNetExtend& recvVnodeid, const Content& content) {
  if (!CheckOnline()) return {std::nullopt, Offline()};
  // Sets the last head argument to true, where the vnode search passes false: this message is
  // meant for one particular vnode.
  Message m = NewMessage(NewMessageHeadVnode(ownId(), sendVnodeid, recvVnodeid, true),
                         NewMessageBody(msgid, content, 0, {}, 0));
  auto r = sendRouted(version_vnode_p2pHE, std::move(m), false, Timeout(0));
  return {std::move(r.message), r.err};
}

// Goes out on the session the caller passes in, like the neighbour reply, unless the asker is this
// node itself.
utils::Error MessageCenter::SendVnodeP2pReplyMsgHE(const Message& message, uint64_t msgid, const Content& content,
                                                   const std::shared_ptr<engine::Session>& session) {
  if (!CheckOnline()) return Offline();
  Message r = NewMessage(replyHead(message), ReplyBody(message, msgid, content));
  if (auto err = r.BuildReplyHash(r.Body->CreateTime, r.Body->Hash, r.Body->SendRand)) return err;
  auto [body, berr] = r.Body->Proto();
  if (berr) return berr;
  // This test must come before the session check. A request delivered by magneticSelf reaches its
  // handler with a null session, so a reply to it would otherwise fail as having no connection.
  if (r.Head.RecvId == ownId()) {
    magneticSelf(std::move(r));
    return {};
  }
  if (!session) return utils::Error(config::ERROR_get_node_conn_fail);
  utils::Bytes head = r.Head.Proto();
  return session->Send(version_vnode_p2pHE, &head, &body, Timeout(0));
}

}  // namespace marvok::message_center
