// First hops of a message built here (Send, sendNormal, Reply), the forward of
// a virtual-node addressed message, and the per-hop decision by node id.
#include "marvok/config/config.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/message_center/hooks.h"
#include "marvok/message_center/message.h"
#include "marvok/message_center/message_center.h"
#include "marvok/nodeStore/node_manager.h"

namespace marvok::message_center {

namespace {

using Forwarded = std::pair<bool, utils::Error>;

std::shared_ptr<engine::Session> SessionOf(engine::Engine& e, const std::optional<AddressNet>& name) {
  if (!name) return nullptr;
  auto [s, ok] = e.GetSession(*name);
  return ok ? s : nullptr;
}

utils::Error SendOn(engine::Session& s, uint64_t version, const utils::Bytes& head, const utils::Bytes& body,
                    std::chrono::nanoseconds timeout) {
  return s.Send(version, &head, &body, timeout);
}

// Sends a message that s's peer is expected to act on (marked): s is noted
// as asked before the message leaves, so that an answer, however quick, ends
// the quiet spell, and a quiet peer is probed once the message is out (see
// engine::Session::NoteRequest). So a relay learns of a stuck next hop, and
// routes round it, as the message's own node does.
utils::Error SendMarked(const nodeStore::NodeManager& nm, engine::Session& s, bool marked, uint64_t version,
                        const utils::Bytes& head, const utils::Bytes& body, std::chrono::nanoseconds timeout) {
  const bool probe = marked && s.NoteRequest();
  auto err = SendOn(s, version, head, body, timeout);
  if (probe && !err) ProbePeer(nm, s);
  return err;
}

bool IsProxy(const nodeStore::NodeManager& nm, const std::optional<AddressNet>& id) {
  return id && nm.GetProxyNode(*id).second;
}

// True when this super node holds a session with the receiver itself and the
// message may go straight to it: an exact message (or one whose target is the
// receiver's own id) is then handed over on that session, whatever class the
// receiver's record has in the node table. A peer that lost its slot to a
// nearer one keeps its session while either side needs it, yet is no logic
// node: routing by logic nodes alone would send its messages to nodes that
// hold it the same way and drop them there. Never back to the hop it came
// from.
bool DirectToReceiver(engine::Engine& e, const MessageHead& h, const AddressNet& own,
                      const std::optional<AddressNet>& form) {
  if (!h.RecvId || *h.RecvId == own || (form && *form == *h.RecvId)) return false;
  if (!h.Accurate && h.RecvId != h.RecvSuperId) return false;
  return SessionOf(e, h.RecvId) != nullptr;
}

// Whether the session named id has gone silent (see Session::Silent).
bool SilentPeer(engine::Engine& e, const AddressNet& id) {
  auto s = SessionOf(e, id);
  return s && s->Silent();
}

// True when a is nearer to target than b by XOR distance.
bool Nearer(const AddressNet& a, const AddressNet& b, const AddressNet& target) {
  for (size_t i = 0; i < target.size(); ++i) {
    uint8_t da = uint8_t(a[i]) ^ uint8_t(target[i]), db = uint8_t(b[i]) ^ uint8_t(target[i]);
    if (da != db) return da < db;
  }
  return false;
}

// The node table's nearest super node to target, except that a silent
// session is passed over for the next nearest live one while the message is
// not addressed to that very peer: a stuck relay costs a route one request
// wait, once, and is used again as soon as it sends anything.
//
// At the first hop of this node's own message (firstHop) the way round goes
// to another live peer even when this node is nearer: the table here may not
// hold the node nearest the target (it reached it through the stuck one),
// and a peer's table may; ending here would answer for a target this node
// does not hold. Each later hop takes the nearest live one, itself included,
// so a message still ends.
std::optional<AddressNet> NearestLive(nodeStore::NodeManager& nm, engine::Engine& e, const AddressNet& target,
                                      const std::optional<AddressNet>& form, bool includeSelf,
                                      const std::optional<AddressNet>& recvId, bool firstHop = false) {
  auto first = nm.FindNearInSuper(target, form, includeSelf);
  const AddressNet& own = nm.NodeSelf->IdInfo.Id;
  if (!first || *first == own || (recvId && *first == *recvId) || !SilentPeer(e, *first)) return first;
  std::optional<AddressNet> best;
  auto consider = [&](const AddressNet& id) {
    if (id.size() != target.size()) return;
    if (form && id == *form) return;
    if (best && !Nearer(id, *best, target)) return;
    best = id;
  };
  if (includeSelf && !firstHop) consider(own);
  for (const auto& id : nm.GetLogicNodes()) {
    if (id == own || SilentPeer(e, id)) continue;
    consider(id);
  }
  // A super node that lost its slot here to a nearer one keeps its session
  // and may be the nearest live node of all: with the table's nearest
  // stuck, it is the way round it (routed through the table alone, a
  // message would go to a farther node, or end here, that holds nothing
  // for the target).
  for (const auto& s : e.GetAllSession()) {
    if (!s || s->Silent()) continue;
    const std::string id = s->GetName();
    if (id == own) continue;
    auto rec = nm.FindNode(id);
    if (!rec || !rec->GetIsSuper()) continue;
    consider(id);
  }
  if (!best && includeSelf && firstHop) best = own;
  // Only silent ones: the nearest stays (it may answer again).
  return best ? best : first;
}

}  // namespace

void ProbePeer(const nodeStore::NodeManager& nm, engine::Session& s) {
  const AddressNet peer = s.GetName();
  const AddressNet& own = nm.NodeSelf->IdInfo.Id;
  if (peer.empty() || peer == own) return;
  Message m = NewMessage(NewMessageHead(nm, nm.GetSuperPeerId(), peer, peer, true),
                         NewMessageBody(config::MSGID_checkNodeOnline, std::nullopt, 0, {}, 0));
  if (m.BuildHash()) return;
  auto [body, err] = m.Body->Proto();
  if (err) return;
  // Waits a moment at most (a zero time-out would wait the whole send
  // time-out): a peer whose connection does not take a small frame at once
  // is backed up, and not heard from either way.
  constexpr auto kProbeSendWait = std::chrono::milliseconds(1);
  (void)SendOn(s, version_search_super, m.Head.Proto(), body, kProbeSendWait);
}

Forwarded Message::Send(uint64_t version, nodeStore::NodeManager& nodeManager, engine::Engine& sessionEngine,
                        const VnodeView* vm, std::chrono::nanoseconds timeout) {
  if (Head.VnodeAddressed()) {
    Head.Sender = nodeManager.NodeSelf->IdInfo.Id;
    if (vm && vm->FindInVnodeSelf(*Head.RecvVnode)) return {false, {}};
    AddressNetExtend target = vm ? vm->FindNearVnode(*Head.RecvVnode, std::nullopt, !Head.Accurate) : "";
    if (target.empty()) {
      MLOG_I("没有可用的邻居节点");
      return {true, utils::Error(config::ERROR_no_neighbor)};
    }
    if (vm->FindInVnodeSelf(target)) return {false, {}};
    auto info = vm->FindVnodeinfo(target);
    if (!info) {
      MLOG_I("没有可用的邻居节点:%s %s", nodeStore::B58String(vm->GetVnodeDiscover()).c_str(),
             nodeStore::B58String(target).c_str());
      return {false, utils::Error(config::ERROR_no_neighbor)};
    }
    Head.RecvId = info->Nid;
    Head.RecvSuperId = info->Nid;
  }
  return sendNormal(version, nodeManager, sessionEngine, timeout);
}

Forwarded Message::sendNormal(uint64_t version, nodeStore::NodeManager& nodeManager,
                              engine::Engine& sessionEngine, std::chrono::nanoseconds timeout) {
  if (auto err = BuildHash()) return {true, err};
  auto encoded = Body->Proto();
  if (encoded.err) return {true, encoded.err};
  const utils::Bytes& body = encoded.value;
  const AddressNet& own = nodeManager.NodeSelf->IdInfo.Id;

  auto sendTo = [&](const std::optional<AddressNet>& name) -> Forwarded {
    auto s = SessionOf(sessionEngine, name);
    if (!s) return {true, utils::Error(config::ERROR_get_node_conn_fail)};
    // A request whose answer is awaited marks its first hop as asked.
    const bool awaited = flood::IsRegistered(Body->Hash);
    if (awaited) askedOn = s;
    return {true, SendMarked(nodeManager, *s, awaited, version, Head.Proto(), body, timeout)};
  };

  if (nodeManager.NodeSelf->GetIsSuper()) {
    if (Head.RecvId == own) return {false, {}};
    // A proxy that has lost its session is reported like any missing
    // session, not as a message sent.
    if (IsProxy(nodeManager, Head.RecvId) || DirectToReceiver(sessionEngine, Head, own, std::nullopt))
      return sendTo(Head.RecvId);
    auto target = NearestLive(nodeManager, sessionEngine, Head.RecvSuperId.value_or(AddressNet()), std::nullopt,
                              !Head.Accurate, Head.RecvId, true);
    if (!target) {
      MLOG_I("没有可用的邻居节点");
      return {true, utils::Error(config::ERROR_no_neighbor)};
    }
    if (*target == own) return {false, {}};
    return sendTo(target);
  }
  auto super = nodeManager.GetSuperPeerId();
  if (!super) return {true, utils::Error(config::ERROR_no_super)};
  return sendTo(super);
}

utils::Error Message::forward(MessageCenter& messageCenter, std::chrono::nanoseconds timeout) {
  auto s = SessionOf(messageCenter.sessionEngine(), Head.RecvId);
  if (!s) return utils::Error(config::ERROR_get_node_conn_fail);
  MLOG_I("forward打印Accurate:%s", Head.Accurate ? "true" : "false");
  return SendOn(*s, msgid, Head.Proto(), DataPlus.value_or(utils::Bytes()), timeout);
}

Forwarded Message::Reply(uint64_t version, nodeStore::NodeManager& nodeManager, engine::Engine& sessionEngine) {
  if (!Body) return {true, utils::Error(ERROR_no_body)};
  if (auto err = BuildReplyHash(Body->CreateTime, Body->Hash, Body->SendRand)) return {true, err};
  auto [body, berr] = Body->Proto();
  if (berr) return {true, berr};
  if (nodeManager.NodeSelf->GetIsSuper())
    return IsSendToOtherSuperToo(Head, body, version, std::nullopt, nodeManager, sessionEngine,
                                 std::chrono::nanoseconds(0));
  // A client hands its reply to its super peer; a missing super peer, a
  // missing session or a failed send is reported to the caller.
  auto super = nodeManager.GetSuperPeerId();
  if (!super) return {true, utils::Error(config::ERROR_no_super)};
  auto s = SessionOf(sessionEngine, super);
  if (!s) return {true, utils::Error(config::ERROR_get_node_conn_fail)};
  return {true, SendOn(*s, version, Head.Proto(), body, std::chrono::nanoseconds(0))};
}

namespace {

// Where the per-hop decision sends a received message: deliver it here, drop
// it, hand it to the named node, or (a client) hand it to the super peer and
// deliver it here as well. head.Accurate is as the decision takes it (true
// for a message addressed to a virtual node).
struct Hop {
  enum Kind { deliver, drop, to, superPeer } kind;
  std::optional<AddressNet> name;
};

Hop DecideHop(const MessageHead& head, const std::optional<AddressNet>& form, nodeStore::NodeManager& nodeManager,
              engine::Engine& sessionEngine) {
  const AddressNet& own = nodeManager.NodeSelf->IdInfo.Id;
  if (nodeManager.NodeSelf->GetIsSuper()) {
    const AddressNet superTarget = head.RecvSuperId.value_or(AddressNet());
    if (DirectToReceiver(sessionEngine, head, own, form)) return {Hop::to, head.RecvId};
    if (head.RecvId == head.RecvSuperId) {
      if (head.RecvId == own) return {Hop::deliver, {}};
      auto target = NearestLive(nodeManager, sessionEngine, superTarget, form, true, head.RecvId);
      if (target && *target != own) return {Hop::to, target};
      if (IsProxy(nodeManager, head.RecvId)) return {Hop::to, head.RecvId};
      if (!head.Accurate) return {Hop::deliver, {}};
      return {Hop::drop, {}};
    }
    if (head.RecvSuperId == own) {
      if (IsProxy(nodeManager, head.RecvId)) return {Hop::to, head.RecvId};
      return {Hop::drop, {}};
    }
    auto target = NearestLive(nodeManager, sessionEngine, superTarget, form, true, head.RecvId);
    if (!target || *target == own) return {head.Accurate ? Hop::drop : Hop::deliver, {}};
    return {Hop::to, target};
  }
  if (head.RecvId == own || head.Accurate) return {Hop::deliver, {}};
  return {Hop::superPeer, {}};
}

}  // namespace

bool DeliversHere(const MessageHead& head, const std::optional<AddressNet>& form,
                  nodeStore::NodeManager& nodeManager, engine::Engine& sessionEngine) {
  if (head.VnodeAddressed()) return false;
  return DecideHop(head, form, nodeManager, sessionEngine).kind == Hop::deliver;
}

Forwarded IsSendToOtherSuperToo(MessageHead& head, const utils::Bytes& dataplus, uint64_t version,
                                const std::optional<AddressNet>& form, nodeStore::NodeManager& nodeManager,
                                engine::Engine& sessionEngine, std::chrono::nanoseconds timeout) {
  const bool saved = head.Accurate;
  if (head.VnodeAddressed()) head.Accurate = true;
  struct Restore {
    MessageHead& h;
    bool v;
    ~Restore() { h.Accurate = v; }
  } restore{head, saved};

  const Forwarded deliver{false, {}};
  const Forwarded drop{true, {}};
  const AddressNet& own = nodeManager.NodeSelf->IdInfo.Id;
  // A message that another peer hands on while its head names this node as
  // the sender is forged: relaying it would let the next hop take it as
  // coming over this node's own session.
  const bool claimsOwn = form && *form != own && head.Sender == own;
  auto refuseClaimed = [&]() -> bool {
    if (!claimsOwn) return false;
    MLOG_W_LIMITED("refused to relay a message from %s that names this node as its sender",
           nodeStore::B58String(*form).c_str());
    return true;
  };
  // The head as it travels on: with its own Accurate, not the forced one.
  auto onward = [&] {
    const bool forced = head.Accurate;
    head.Accurate = saved;
    utils::Bytes bs = head.Proto();
    head.Accurate = forced;
    return bs;
  };

  // A message that came from another hop is relayed and marks the next one
  // (see SendMarked); this node's own replies do not: nothing answers them,
  // and a probe's answer marking the prober would probe it back.
  const bool relayed = form.has_value();
  const Hop hop = DecideHop(head, form, nodeManager, sessionEngine);
  switch (hop.kind) {
    case Hop::deliver:
      return deliver;
    case Hop::drop:
      return drop;
    case Hop::to: {
      // Sends to the named node; drops when there is no session of that name.
      if (refuseClaimed()) return drop;
      auto s = SessionOf(sessionEngine, hop.name);
      if (!s) return drop;
      return {true, SendMarked(nodeManager, *s, relayed, version, onward(), dataplus, timeout)};
    }
    case Hop::superPeer:
      break;
  }
  if (refuseClaimed()) return drop;
  auto super = nodeManager.GetSuperPeerId();
  auto s = SessionOf(sessionEngine, super);
  if (!s) return drop;
  if (auto err = SendMarked(nodeManager, *s, relayed, version, onward(), dataplus, timeout)) {
    MLOG_I("send error:%s", err.c_str());
    return {false, err};
  }
  MLOG_I("send success");
  return deliver;
}

}  // namespace marvok::message_center
