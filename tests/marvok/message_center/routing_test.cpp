// Routing decisions over a small node table: the per-hop decision of super
// and client nodes, the first hop of requests and replies.
#include <gtest/gtest.h>

#include <map>

#include "marvok/message_center/flood/flood.h"
#include "marvok/message_center/message_center.h"
#include "marvok/message_center/test_util.h"

namespace marvok::message_center {
namespace {

using namespace testing;
using utils::Bytes;

// Own super node 0x10; logic nodes 0x30 and 0x80; proxy 0x11 (a client).
const Bytes O = Id32(0x10), L1 = Id32(0x30), L2 = Id32(0x80), P = Id32(0x11);

struct SuperFixture {
  FakeNode n{O, true};
  std::map<Bytes, std::shared_ptr<FakeSession>> s;
  explicit SuperFixture(bool sessions = true) {
    n.AddSuper(L1);
    n.AddSuper(L2);
    n.AddProxy(P);
    if (sessions)
      for (const auto& id : {L1, L2, P}) s[id] = n.Connect(id);
  }
  // Which peer got a packet (empty: none); at most one may.
  Bytes Receiver() {
    Bytes who;
    for (auto& [id, sess] : s)
      if (!sess->sent().empty()) {
        EXPECT_TRUE(who.empty()) << "two peers got the packet";
        who = id;
      }
    return who;
  }
};

MessageHead Head(const Bytes& recv, const Bytes& recvSuper, bool accurate) {
  MessageHead h;
  h.RecvId = recv;
  h.RecvSuperId = recvSuper;
  h.Sender = Id32(0x999);
  h.SenderSuperId = Id32(0x999);
  h.Accurate = accurate;
  return h;
}

TEST(PerHopDecision, SuperNodeTable) {
  const Bytes none;
  struct Case {
    const char* name;
    Bytes recv, recvSuper;
    bool accurate;
    std::optional<Bytes> form;
    bool forwarded;
    Bytes to;  // the peer that gets the packet
  } cases[] = {
      {"for this node", O, O, true, std::nullopt, false, none},
      {"nearer logic node takes it", Id32(0x31), Id32(0x31), false, std::nullopt, true, L1},
      {"previous hop never chosen; nearest is self: deliver", Id32(0x31), Id32(0x31), false, L1, false, none},
      {"previous hop never chosen; exact message dropped", Id32(0x31), Id32(0x31), true, L1, true, none},
      {"own proxy handed over", P, P, true, std::nullopt, true, P},
      {"nearest without being receiver: deliver", Id32(0x12), Id32(0x12), false, std::nullopt, false, none},
      {"nearest without being receiver: exact dropped", Id32(0x12), Id32(0x12), true, std::nullopt, true, none},
      {"behind this super node: its proxy", P, O, true, std::nullopt, true, P},
      {"behind this super node: not a proxy", Id32(0x99), O, true, std::nullopt, true, none},
      {"behind another super node: towards it", Id32(0x99), L2, true, std::nullopt, true, L2},
      {"behind a super node nearest here: deliver", Id32(0x99), Id32(0x13), false, std::nullopt, false, none},
      {"behind a super node nearest here: exact dropped", Id32(0x99), Id32(0x13), true, std::nullopt, true, none},
  };
  for (const auto& c : cases) {
    SuperFixture f;
    MessageHead h = Head(c.recv, c.recvSuper, c.accurate);
    // The receive task's look-ahead agrees with the decision, sending nothing.
    EXPECT_EQ(DeliversHere(h, c.form, *f.n.nm, *f.n.eng), !c.forwarded) << c.name;
    EXPECT_EQ(f.Receiver(), Bytes()) << c.name;
    auto [fw, err] = IsSendToOtherSuperToo(h, "BODY", version_p2p, c.form, *f.n.nm, *f.n.eng, {});
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(fw, c.forwarded) << c.name;
    EXPECT_EQ(f.Receiver(), c.to) << c.name;
    EXPECT_EQ(h.Accurate, c.accurate) << c.name;
    if (!c.to.empty()) {
      auto sent = f.s[c.to]->sent();
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0].msgID, version_p2p) << c.name;
      EXPECT_EQ(sent[0].dataplus, "BODY") << c.name;
    }
  }
}

// A peer that hands this node a message whose head names this node as its
// sender is forging it: it is never relayed (the next hop would take it as
// coming over this node's own session), though one addressed here is still
// delivered, and this node's own sends go out as before.
TEST(PerHopDecision, RelayOfAMessageClaimingThisNodeAsSenderIsRefused) {
  struct Case {
    const char* name;
    Bytes recv;
    std::optional<Bytes> form;
    bool forwarded;
    Bytes to;
  } cases[] = {
      {"forged, to be relayed: dropped", Id32(0x31), L2, true, Bytes()},
      {"forged, for this node: delivered", O, L2, false, Bytes()},
      {"own send: goes out", Id32(0x31), std::nullopt, true, L1},
  };
  for (const auto& c : cases) {
    SuperFixture f;
    MessageHead h = Head(c.recv, c.recv, false);
    h.Sender = O;
    auto [fw, err] = IsSendToOtherSuperToo(h, "", version_p2p, c.form, *f.n.nm, *f.n.eng, {});
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(fw, c.forwarded) << c.name;
    EXPECT_EQ(f.Receiver(), c.to) << c.name;
  }
  // A client hands nothing forged back to its super node either.
  const Bytes C = Id32(0x20), S = Id32(0x21);
  FakeNode n(C, false);
  auto super = n.Connect(S);
  MessageHead h = Head(Id32(0x77), Id32(0x77), false);
  h.Sender = C;
  EXPECT_TRUE(IsSendToOtherSuperToo(h, "", 5, S, *n.nm, *n.eng, {}).first);
  EXPECT_TRUE(super->sent().empty());
}

// A peer held on a session but not as a logic node (it lost its slot to a
// nearer one, or has no record yet) is still the receiver itself: a message
// for it goes straight to it, never to a logic node that may hold it the same
// way and drop it; back to the hop it came from it never goes.
TEST(PerHopDecision, ReceiverOnASessionTakesItsMessagesDirectly) {
  const Bytes K = Id32(0x31);  // nearest logic node to it: L1
  struct Case {
    const char* name;
    Bytes recv, recvSuper;
    bool accurate;
    std::optional<Bytes> form;
    bool forwarded;
    Bytes to;
  } cases[] = {
      {"exact, held as client", K, K, true, std::nullopt, true, K},
      {"inexact to its own id, held as client", K, K, false, std::nullopt, true, K},
      {"exact behind another super node", K, L2, true, std::nullopt, true, K},
      {"inexact behind another super node: by the super node", K, L2, false, std::nullopt, true, L2},
      {"came from the receiver: not sent back", K, K, true, K, true, L1},
  };
  for (const auto& c : cases) {
    SuperFixture f;
    f.n.nm->AddNodesClient(NodeOf(K));
    f.s[K] = f.n.Connect(K);
    MessageHead h = Head(c.recv, c.recvSuper, c.accurate);
    auto [fw, err] = IsSendToOtherSuperToo(h, "BODY", version_p2p, c.form, *f.n.nm, *f.n.eng, {});
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(fw, c.forwarded) << c.name;
    EXPECT_EQ(f.Receiver(), c.to) << c.name;
  }
  // The first hop of an exact message takes the same session.
  SuperFixture f;
  f.s[K] = f.n.Connect(K);
  Message m = NewMessage(Head(K, K, true), NewMessageBody(805, Bytes("x"), 0, {}, 0));
  EXPECT_EQ(m.sendNormal(5, *f.n.nm, *f.n.eng, {}), std::make_pair(true, utils::Error()));
  EXPECT_EQ(f.Receiver(), K);
}

TEST(PerHopDecision, MissingSessionsDropSilently) {
  SuperFixture f(false);
  for (const auto& [recv, super] : {std::pair{Id32(0x31), Id32(0x31)}, {P, P}, {P, O}}) {
    MessageHead h = Head(recv, super, true);
    auto [fw, err] = IsSendToOtherSuperToo(h, "", version_p2p, std::nullopt, *f.n.nm, *f.n.eng, {});
    EXPECT_TRUE(fw);
    EXPECT_FALSE(err);
  }
}

TEST(PerHopDecision, VnodeAddressedHeadIsDecidedExactButForwardedAsSent) {
  SuperFixture f;
  MessageHead h = Head(Id32(0x31), Id32(0x31), false);
  h.SenderVnode = Id32(0x5);
  h.RecvVnode = Id32(0x6);
  auto [fw, err] = IsSendToOtherSuperToo(h, "", version_vnode_search, std::nullopt, *f.n.nm, *f.n.eng, {});
  ASSERT_TRUE(fw);
  ASSERT_EQ(f.s[L1]->sent().size(), 1u);
  auto [sentHead, perr] = ParserMessageProto(f.s[L1]->sent()[0].data, "", 7);
  ASSERT_FALSE(perr);
  EXPECT_FALSE(sentHead.Head.Accurate);
  EXPECT_FALSE(h.Accurate);

  // Decided as exact: a super node nearest to the target drops it.
  MessageHead d = Head(Id32(0x12), Id32(0x12), false);
  d.SenderVnode = Id32(0x5);
  d.RecvVnode = Id32(0x6);
  EXPECT_TRUE(IsSendToOtherSuperToo(d, "", 7, std::nullopt, *f.n.nm, *f.n.eng, {}).first);
}

TEST(PerHopDecision, ClientNode) {
  const Bytes C = Id32(0x20), S = Id32(0x21);
  FakeNode n(C, false);
  auto super = n.Connect(S);

  MessageHead own = Head(C, C, false);
  EXPECT_EQ(IsSendToOtherSuperToo(own, "", 3, std::nullopt, *n.nm, *n.eng, {}).first, false);
  MessageHead exact = Head(Id32(0x77), Id32(0x77), true);
  EXPECT_EQ(IsSendToOtherSuperToo(exact, "", 5, std::nullopt, *n.nm, *n.eng, {}).first, false);
  EXPECT_TRUE(super->sent().empty());

  // Without a super peer an inexact message for another id is dropped.
  MessageHead other = Head(Id32(0x77), Id32(0x77), false);
  EXPECT_EQ(IsSendToOtherSuperToo(other, "", 3, std::nullopt, *n.nm, *n.eng, {}).first, true);

  // With one it goes to the super peer and is delivered here too.
  n.nm->SetSuperPeerId(S);
  auto r = IsSendToOtherSuperToo(other, "B", 3, std::nullopt, *n.nm, *n.eng, {});
  EXPECT_FALSE(r.first);
  EXPECT_FALSE(r.second);
  ASSERT_EQ(super->sent().size(), 1u);
  EXPECT_EQ(super->sent()[0].msgID, 3u);

  // A failed send is an error: not delivered.
  super->FailWith("send timeout error");
  r = IsSendToOtherSuperToo(other, "B", 3, std::nullopt, *n.nm, *n.eng, {});
  EXPECT_FALSE(r.first);
  EXPECT_EQ(r.second.Text(), "send timeout error");
}

Message Built(const Bytes& recv, bool accurate) {
  MessageHead h = Head(recv, recv, accurate);
  return NewMessage(h, NewMessageBody(805, Bytes("x"), 0, {}, 0));
}

TEST(FirstHop, SendNormalOnSuperNode) {
  {
    SuperFixture f;
    Message m = Built(O, true);
    auto [fw, err] = m.sendNormal(5, *f.n.nm, *f.n.eng, {});
    EXPECT_FALSE(fw);
    EXPECT_FALSE(err);
    EXPECT_EQ(f.Receiver(), Bytes());
    EXPECT_EQ(m.Body->Hash.size(), 32u);
  }
  {
    SuperFixture f;
    Message m = Built(P, true);
    EXPECT_EQ(m.sendNormal(5, *f.n.nm, *f.n.eng, {}), std::make_pair(true, utils::Error()));
    EXPECT_EQ(f.Receiver(), P);
  }
  {
    // Exact messages never stop at the own node: the nearest other one.
    SuperFixture f;
    Message m = Built(Id32(0x12), true);
    EXPECT_TRUE(m.sendNormal(5, *f.n.nm, *f.n.eng, {}).first);
    EXPECT_EQ(f.Receiver(), L1);
  }
  {
    SuperFixture f(false);
    Message m = Built(P, true);
    // A proxy whose session is gone is reported, not passed off as sent.
    EXPECT_EQ(m.sendNormal(5, *f.n.nm, *f.n.eng, {}).second.Text(), config::ERROR_get_node_conn_fail);
    Message t = Built(Id32(0x31), false);
    EXPECT_EQ(t.sendNormal(5, *f.n.nm, *f.n.eng, {}).second.Text(), config::ERROR_get_node_conn_fail);
  }
  {
    // Alone: exact fails with no neighbour, inexact is for this node.
    FakeNode alone(O, true);
    Message exact = Built(Id32(0x12), true);
    EXPECT_EQ(exact.sendNormal(5, *alone.nm, *alone.eng, {}),
              std::make_pair(true, utils::Error(config::ERROR_no_neighbor)));
    Message loose = Built(Id32(0x12), false);
    EXPECT_EQ(loose.sendNormal(5, *alone.nm, *alone.eng, {}), std::make_pair(false, utils::Error()));
  }
}

TEST(FirstHop, ClientNodeRoutesThroughItsSuperPeer) {
  const Bytes C = Id32(0x20), S = Id32(0x21);
  FakeNode n(C, false);
  Message m = Built(C, true);
  EXPECT_EQ(m.sendNormal(5, *n.nm, *n.eng, {}).second.Text(), config::ERROR_no_super);
  n.nm->SetSuperPeerId(S);
  Message m2 = Built(C, true);
  EXPECT_EQ(m2.sendNormal(5, *n.nm, *n.eng, {}).second.Text(), config::ERROR_get_node_conn_fail);
  auto s = n.Connect(S);
  Message m3 = Built(C, true);  // even for its own id
  EXPECT_EQ(m3.sendNormal(5, *n.nm, *n.eng, {}), std::make_pair(true, utils::Error()));
  ASSERT_EQ(s->sent().size(), 1u);
  auto [got, err] = ParserMessageProto(s->sent()[0].data, s->sent()[0].dataplus, 5);
  ASSERT_FALSE(err);
  ASSERT_FALSE(got.ParserContentProto());
  EXPECT_EQ(got.Body->Hash, m3.Body->Hash);
}

TEST(FirstHop, ReplyFromClientReportsFailures) {
  const Bytes C = Id32(0x20), S = Id32(0x21);
  FakeNode n(C, false);
  Message r = Built(Id32(0x55), true);
  r.Body->Hash = Bytes(32, 'h');
  r.Body->CreateTime = 10;
  r.Body->SendRand = 3;
  EXPECT_EQ(r.Reply(5, *n.nm, *n.eng).second.Text(), config::ERROR_no_super);
  EXPECT_EQ(r.Body->ReplyHash.size(), 32u);
  n.nm->SetSuperPeerId(S);
  auto s = n.Connect(S);
  EXPECT_EQ(r.Reply(5, *n.nm, *n.eng), std::make_pair(true, utils::Error()));
  ASSERT_EQ(s->sent().size(), 1u);
  auto body = ParseMessageBody(s->sent()[0].dataplus);
  EXPECT_EQ(body.value.Hash, Bytes(32, 'h'));
  EXPECT_EQ(body.value.CreateTime, 10u);
  EXPECT_EQ(body.value.SendRand, 3u);
  EXPECT_NE(body.value.RecvRand, 0u);
}

// A relay whose peer has gone silent (asked, nothing heard for a request
// wait) is passed over for the next nearest live one, in the per-hop
// decision and at the first hop, unless the message is for that very peer;
// once it sends again it is chosen as before.
TEST(SilentRelays, PassedOverUntilTheyAnswerAgain) {
  const Bytes far = Id32(0xf0);  // nearest L2 (0x80), then L1 (0x30), then this node
  {
    SuperFixture f;
    f.s[L2]->silent = true;
    MessageHead h = Head(far, far, false);
    EXPECT_TRUE(IsSendToOtherSuperToo(h, "BODY", version_p2p, std::nullopt, *f.n.nm, *f.n.eng, {}).first);
    EXPECT_EQ(f.Receiver(), L1);
  }
  {
    SuperFixture f;
    f.s[L2]->silent = true;
    f.s[L1]->silent = true;
    // Only silent relays nearer than this node: the search ends here.
    MessageHead h = Head(far, far, false);
    EXPECT_FALSE(IsSendToOtherSuperToo(h, "BODY", version_p2p, std::nullopt, *f.n.nm, *f.n.eng, {}).first);
    EXPECT_EQ(f.Receiver(), Bytes());
  }
  {
    // Nearer this node than the live logic node: a relay ends the search
    // here, its own message goes round through that node, whose table may
    // hold the target's nearest; with no live peer at all it ends here too.
    const Bytes near = Id32(0x90);  // nearest L2, then this node, then L1
    SuperFixture f;
    f.s[L2]->silent = true;
    MessageHead h = Head(near, near, false);
    EXPECT_FALSE(IsSendToOtherSuperToo(h, "BODY", version_p2p, std::nullopt, *f.n.nm, *f.n.eng, {}).first);
    Message m = Built(near, false);
    EXPECT_TRUE(m.sendNormal(5, *f.n.nm, *f.n.eng, {}).first);
    EXPECT_EQ(f.Receiver(), L1);
    f.s[L1]->silent = true;
    Message alone = Built(near, false);
    EXPECT_FALSE(alone.sendNormal(5, *f.n.nm, *f.n.eng, {}).first);
  }
  for (const bool silent : {false, true}) {
    // A super peer that holds no slot here but keeps its session, nearer
    // the target than every live logic node: the way round the silent one
    // (the table's nearest while that one is live).
    SuperFixture f;
    const Bytes D = Id32(0xe0);
    auto rec = NodeOf(D);
    rec.SetIsSuper(true);
    f.n.nm->AddNodesClient(rec);
    f.s[D] = f.n.Connect(D);
    f.s[L2]->silent = silent;
    MessageHead h = Head(far, far, false);
    EXPECT_TRUE(IsSendToOtherSuperToo(h, "BODY", version_p2p, std::nullopt, *f.n.nm, *f.n.eng, {}).first);
    EXPECT_EQ(f.Receiver(), silent ? D : L2);
  }
  {
    SuperFixture f;
    f.s[L2]->silent = true;
    MessageHead h = Head(L2, L2, true);  // for the silent peer itself
    EXPECT_TRUE(IsSendToOtherSuperToo(h, "BODY", version_p2p, std::nullopt, *f.n.nm, *f.n.eng, {}).first);
    EXPECT_EQ(f.Receiver(), L2);
  }
  {
    SuperFixture f;
    f.s[L2]->silent = true;
    Message m = Built(far, true);
    EXPECT_TRUE(m.sendNormal(5, *f.n.nm, *f.n.eng, {}).first);
    EXPECT_EQ(f.Receiver(), L1);
    f.s[L2]->silent = false;
    Message again = Built(far, true);
    EXPECT_TRUE(again.sendNormal(5, *f.n.nm, *f.n.eng, {}).first);
    EXPECT_EQ(f.s[L2]->sent().size(), 1u);
  }
}

// A request whose answer is awaited (registered from the hook, before it
// leaves) marks its first hop as asked; a message nobody waits for does not.
TEST(SilentRelays, AnAwaitedRequestMarksItsFirstHopAsAsked) {
  SuperFixture f;
  Bytes hooked;
  Message m = Built(Id32(0xf0), true);
  {
    OnRequestHash hook([&](const Bytes& h) {
      hooked = h;
      flood::RegisterRequest(h);
    });
    EXPECT_TRUE(m.sendNormal(5, *f.n.nm, *f.n.eng, {}).first);
  }
  EXPECT_EQ(hooked, m.Body->Hash);
  EXPECT_EQ(f.s[L2]->asked.load(), 1);
  flood::RemoveRequest(hooked);
  Message plain = Built(Id32(0xf0), true);
  EXPECT_TRUE(plain.sendNormal(5, *f.n.nm, *f.n.eng, {}).first);
  EXPECT_EQ(f.s[L2]->asked.load(), 1);
}

// Every message handed on to a peer, a relayed one as much as an awaited
// request of this node's own, marks that peer's session as asked; when the
// session says the quiet peer is due a probe, a probe addressed to that peer
// exactly follows the message on the same session. Messages of this node's
// own that nobody waits for mark nothing.
TEST(SilentRelays, HandedOnMessagesMarkTheNextHopAndProbeAQuietOne) {
  const Bytes far = Id32(0xf0);  // nearest L2
  for (const bool due : {false, true}) {
    SuperFixture f;
    f.s[L2]->probeWanted = due;
    MessageHead h = Head(far, far, false);
    EXPECT_TRUE(IsSendToOtherSuperToo(h, "BODY", version_p2p, L1, *f.n.nm, *f.n.eng, {}).first);
    auto sent = f.s[L2]->sent();
    EXPECT_EQ(f.s[L2]->asked.load(), 1);
    ASSERT_EQ(sent.size(), due ? 2u : 1u) << due;
    EXPECT_EQ(sent[0].dataplus, "BODY");
    if (due) EXPECT_TRUE(IsProbeOf(sent[1], L2));
    EXPECT_EQ(f.s[L1]->sent().size(), 0u);

    // This node's own reply (no previous hop) marks nothing.
    MessageHead own = Head(far, far, false);
    EXPECT_TRUE(IsSendToOtherSuperToo(own, "REPLY", version_p2p, std::nullopt, *f.n.nm, *f.n.eng, {}).first);
    EXPECT_EQ(f.s[L2]->asked.load(), 1);
    sent = f.s[L2]->sent();
    EXPECT_EQ(sent.back().dataplus, "REPLY");

    Message plain = Built(far, false);
    EXPECT_TRUE(plain.sendNormal(5, *f.n.nm, *f.n.eng, {}).first);
    EXPECT_EQ(f.s[L2]->asked.load(), 1);
    EXPECT_EQ(f.s[L2]->sent().size(), sent.size() + 1);

    Message awaited = Built(far, false);
    {
      OnRequestHash hook([](const Bytes& hash) { flood::RegisterRequest(hash); });
      EXPECT_TRUE(awaited.sendNormal(5, *f.n.nm, *f.n.eng, {}).first);
    }
    flood::RemoveRequest(awaited.Body->Hash);
    EXPECT_EQ(f.s[L2]->asked.load(), 2);
    auto after = f.s[L2]->sent();
    ASSERT_EQ(after.size(), sent.size() + (due ? 3u : 2u));
    if (due) EXPECT_TRUE(IsProbeOf(after.back(), L2));
  }
  {
    // The session is marked before the message leaves (a quick answer ends
    // the spell); a send that failed is not followed by a probe.
    SuperFixture f;
    f.s[L2]->probeWanted = true;
    f.s[L2]->FailWith("send cache full error");
    MessageHead h = Head(far, far, false);
    EXPECT_TRUE(IsSendToOtherSuperToo(h, "BODY", version_p2p, L1, *f.n.nm, *f.n.eng, {}).second);
    EXPECT_EQ(f.s[L2]->asked.load(), 1);
    EXPECT_EQ(f.s[L2]->sent().size(), 1u);
  }
}

// Which received packets the receive task hands to their handler at once:
// those of a handler registered as quick, of the neighbour class or routed
// and delivered here, and awaited answers; the rest go to a handler task.
TEST(QuickRoutes, OnlyQuickHandlersOfMessagesDeliveredHereRunInTheReceiveTask) {
  constexpr uint64_t kQuick = 7001, kSlow = 7002;
  SuperFixture f;
  f.n.mc->RegisterMsgVersion();
  auto noop = [](const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message&) {};
  f.n.mc->Register_p2p(kQuick, Quick(noop));
  f.n.mc->Register_p2p(kSlow, noop);
  auto inl = f.n.eng->inlineOf();
  ASSERT_TRUE(inl);
  auto packet = [&](uint64_t version, uint64_t id, const MessageHead& h, Bytes answers = {}) {
    MessageBody b = NewMessageBody(id, Bytes("x"), 1, {}, 1);
    b.Hash = answers.empty() ? "H-" + std::to_string(id) + "-" + std::to_string(version) : answers;
    if (!answers.empty()) b.ReplyHash = "reply-hash";
    engine::Packet p;
    p.MsgID = version;
    p.Data = h.Proto();
    p.Dataplus = b.Proto().value;
    p.Session = f.s[L2];
    return p;
  };
  const MessageHead here = Head(O, O, true), onward = Head(Id32(0x31), Id32(0x31), false),
                    nearestHere = Head(Id32(0x12), Id32(0x12), false);
  MessageHead vnode = here;
  vnode.RecvVnode = Bytes("v");
  vnode.SenderVnode = Bytes("w");
  struct Case {
    const char* name;
    uint64_t version, id;
    MessageHead head;
    bool quick;
  } cases[] = {
      {"neighbour, quick", version_neighbor, kQuick, here, true},
      {"neighbour, not quick", version_neighbor, kSlow, here, false},
      {"unregistered number", version_p2p, 9999, here, false},
      {"p2p for this node, quick", version_p2p, kQuick, here, true},
      {"p2p for this node, not quick", version_p2p, kSlow, here, false},
      {"search for an id nearest here, quick", version_search_super, kQuick, nearestHere, true},
      {"search all for an id nearest here, quick", version_search_all, kQuick, nearestHere, true},
      {"handed on to a nearer node, quick", version_p2p, kQuick, onward, false},
      {"end to end, quick", version_p2pHE, kQuick, here, false},
      {"virtual-node class, quick", version_vnode_search, kQuick, here, false},
      {"addressed to a virtual node, quick", version_p2p, kQuick, vnode, false},
      {"multicast, quick", version_multicast, kQuick, here, false},
  };
  for (const auto& c : cases) EXPECT_EQ((*inl)(packet(c.version, c.id, c.head)), c.quick) << c.name;
  EXPECT_EQ(f.Receiver(), Bytes()) << "the look-ahead sends nothing";

  // An awaited answer is handled at once whatever its handler and route.
  const Bytes asked = "asked-hash";
  flood::RegisterRequest(asked);
  EXPECT_TRUE((*inl)(packet(version_p2p, kSlow, onward, asked)));
  flood::RemoveRequest(asked);
  EXPECT_FALSE((*inl)(packet(version_p2p, kSlow, onward, asked)));

  // A later plain registration takes the mark away; a client node runs a
  // quick handler only for a message that names it.
  f.n.mc->Register_p2p(kQuick, noop);
  EXPECT_FALSE((*inl)(packet(version_p2p, kQuick, here)));
  FakeNode client(Id32(0x20), false);
  client.mc->RegisterMsgVersion();
  client.mc->Register_p2p(kQuick, Quick(noop));
  auto cinl = client.eng->inlineOf();
  auto cp = [&](const MessageHead& h) {
    auto p = packet(version_p2p, kQuick, h);
    p.Session = nullptr;
    return p;
  };
  EXPECT_TRUE((*cinl)(cp(Head(Id32(0x20), Id32(0x21), false))));
  EXPECT_FALSE((*cinl)(cp(Head(Id32(0x77), Id32(0x77), false))));
}

}  // namespace
}  // namespace marvok::message_center
