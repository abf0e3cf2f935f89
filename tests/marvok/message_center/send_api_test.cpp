// The send API and the class handlers on one node whose peers are recording
// sessions: local delivery, the online test, neighbour sends, replies, the
// optional end-to-end and virtual-node layers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "marvok/message_center/flood/flood.h"
#include "marvok/message_center/message_center.h"
#include "common/eventually.h"
#include "marvok/message_center/test_util.h"

namespace marvok::message_center {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using utils::Bytes;

// O is the id each test gives its own node; L1 is the id of the peer most of them connect to it.
const Bytes O = Id32(0x10), L1 = Id32(0x30);

// Records what a handler was called with. The three vectors run in parallel: entry i of each
// belongs to the same call. The returned handler captures this, so a Seen has to stay in place and
// alive for as long as a message can still reach the handler.
struct Seen {
  std::mutex mu;
  std::vector<Message> msgs;
  std::vector<bool> hadController, hadSession;
  MsgHandler Handler() {
    return [this](const std::shared_ptr<engine::Controller>& c, const engine::Packet& p, const Message& m) {
      // One lock covers all three pushes, so the indexes stay matched even if handlers run on
      // several threads.
      std::lock_guard<std::mutex> lk(mu);
      msgs.push_back(m);
      // Only the presence of the controller and session is kept. A locally delivered message has
      // neither, while one from the wire has its session.
      hadController.push_back(c != nullptr);
      hadSession.push_back(p.Session != nullptr);
    };
  }
  // Takes the lock like the handler does. The tests read msgs without it only after the delivering
  // call has returned.
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return msgs.size();
  }
};

// No peer is connected here, which is what makes the node offline. Several calls address O itself,
// so the test also fixes the order of checks: the online test comes before local delivery, and the
// registered handler must not run.
TEST(SendApi, OfflineNodeSendsAndDeliversNothing) {
  FakeNode n(O, true);
  Seen seen;
  n.mc->Register_p2p(805, seen.Handler());
  EXPECT_FALSE(n.mc->CheckOnline());
  const auto offline = utils::Error(config::ERROR_offline);
  EXPECT_EQ(n.mc->SendP2pMsg(805, O, Bytes("x")).err, offline);
  EXPECT_EQ(n.mc->SendP2pMsgWaitRequest(805, O, Bytes("x"), 1s).err, offline);
  EXPECT_EQ(n.mc->SendNeighborMsg(805, L1, std::nullopt).err, offline);
  EXPECT_EQ(n.mc->SendSearchSuperMsg(805, O, std::nullopt).err, offline);
  EXPECT_EQ(n.mc->SendSearchAllMsg(805, O, std::nullopt).err, offline);
  EXPECT_EQ(n.mc->SendP2pMsgEX(805, O, O, std::nullopt).err, offline);
  EXPECT_EQ(n.mc->SendP2pMsgHE(805, O, std::nullopt).err, offline);
  EXPECT_EQ(n.mc->SendVnodeSearchMsg(805, O, O, std::nullopt).err, offline);
  // The two reply calls return a bare error instead of a result struct. An empty request gives no
  // error of its own here, because the offline answer comes first.
  EXPECT_EQ(n.mc->SendP2pReplyMsg(Message{}, 806, std::nullopt), offline);
  EXPECT_EQ(n.mc->SendNeighborReplyMsg(Message{}, 806, std::nullopt, nullptr), offline);
  EXPECT_EQ(seen.Count(), 0u);
}

// The connected L1 only puts the node online. The message itself must stay inside, which the empty
// peer->sent() at the end confirms.
TEST(SendApi, SendToOwnIdRunsHandlerBeforeReturning) {
  FakeNode n(O, true);
  auto peer = n.Connect(L1);
  Seen seen;
  n.mc->Register_search_super(805, seen.Handler());  // any registration kind
  auto r = n.mc->SendP2pMsg(805, O, Bytes("hi"));
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(r.handledHere);
  // Read straight after the send with no waiting, so this holds only if the handler ran inside
  // SendP2pMsg.
  ASSERT_EQ(seen.Count(), 1u);
  const Message& got = seen.msgs[0];
  // Class 0 marks a message that came in no packet. The same number arriving on class 3 is handed
  // over with msgid 3 and DataPlus set.
  EXPECT_EQ(got.msgid, 0u);
  EXPECT_FALSE(got.DataPlus);
  EXPECT_FALSE(seen.hadController[0]);
  EXPECT_FALSE(seen.hadSession[0]);
  EXPECT_EQ(got.Body->Content, Bytes("hi"));
  EXPECT_EQ(got.Body->Hash, r.message->Body->Hash);
  EXPECT_TRUE(got.Head.Accurate);
  EXPECT_TRUE(peer->sent().empty());

  // A number without handler: no error.
  EXPECT_FALSE(n.mc->SendP2pMsg(999, O, std::nullopt).err);
}

// The whole exchange stays in one node: the 805 handler replies to the sender, which is O, so 806
// is delivered locally too, and its handler wakes the waiter. Since local handlers run inside the
// send, the answer may come before the wait begins, so the request has to be registered before it
// is sent.
TEST(SendApi, WaitRequestToOwnIdGetsItsLocalAnswer) {
  FakeNode n(O, true);
  auto peer = n.Connect(L1);
  MessageCenter* mc = n.mc.get();  // the router holds the handler: no owning capture
  mc->Register_p2p(805, [mc](const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message& m) {
    EXPECT_FALSE(mc->SendP2pReplyMsg(m, 806, Bytes("pong")));
  });
  mc->Register_p2p(806, [](const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message& m) {
    // A reply keeps the hash of its request, so this body's Hash is the key the waiter is
    // registered under.
    flood::ResponseBytes(m.Body->Hash, m.Body->Content);
  });
  auto r = mc->SendP2pMsgWaitRequest(805, O, Bytes("ping"), 2s);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.reply, Bytes("pong"));
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(r.handledHere);
  EXPECT_TRUE(peer->sent().empty());
}

TEST(SendApi, NeighbourSends) {
  FakeNode n(O, true);
  auto peer = n.Connect(L1);
  // No session exists for this id. A neighbour send needs a direct connection, so it fails instead
  // of going by way of L1.
  auto miss = n.mc->SendNeighborMsg(113, Id32(0x77), std::nullopt);
  EXPECT_EQ(miss.err.Text(), config::ERROR_get_node_conn_fail);
  ASSERT_TRUE(miss.message);  // the built message comes back with the error
  EXPECT_EQ(miss.message->Body->MessageId, 113u);

  auto ok = n.mc->SendNeighborMsg(113, L1, Bytes("c"));
  ASSERT_FALSE(ok.err);
  ASSERT_EQ(peer->sent().size(), 1u);
  EXPECT_EQ(peer->sent()[0].msgID, version_neighbor);
  auto body = ParseMessageBody(peer->sent()[0].dataplus).value;
  // The hash on the wire is the one returned to the caller, so a caller can match a later reply
  // against ok.message.
  EXPECT_EQ(body.Hash, ok.message->Body->Hash);

  peer->FailWith("send cache full error");
  EXPECT_EQ(n.mc->SendNeighborMsg(113, L1, std::nullopt).err.Text(), "send cache full error");

  // A failed waiting send leaves no waiter behind.
  auto w = n.mc->SendNeighborMsgWaitRequest(113, L1, std::nullopt, 1s);
  // The send error comes back as it is, not as a timeout after the full second.
  EXPECT_EQ(w.err.Text(), "send cache full error");
  auto hash = ParseMessageBody(peer->sent().back().dataplus).value.Hash;
  EXPECT_FALSE(flood::IsRegistered(hash));
}

// A request that waits its whole wait unanswered marks the session it left
// on (its first hop, or the neighbour itself) as unanswered; an answered one
// does not.
TEST(SendApi, AnUnansweredRequestMarksTheSessionItLeftOn) {
  FakeNode n(O, true);
  n.AddSuper(L1);
  auto peer = n.Connect(L1);
  const Bytes far = Id32(0xf0);  // nearest L1
  auto w = n.mc->SendSearchSuperMsgWaitRequest(812, far, Bytes("q"), 100ms);
  EXPECT_EQ(w.err.Text(), config::ERROR_wait_msg_timeout);
  // asked counts the request when it is put to the session, and unanswered counts it once the wait
  // has run out. The neighbour request that follows raises unanswered from 1 to 2.
  EXPECT_EQ(peer->asked.load(), 1);
  EXPECT_EQ(peer->unanswered.load(), 1);
  auto nb = n.mc->SendNeighborMsgWaitRequest(113, L1, std::nullopt, 100ms);
  EXPECT_EQ(nb.err.Text(), config::ERROR_wait_msg_timeout);
  EXPECT_EQ(peer->unanswered.load(), 2);

  // The waiting send below blocks this thread, so the answer has to come from another one. Two
  // requests are already recorded, so a count of 3 means the new one has left and back() is the
  // one to answer.
  std::thread answer([&] {
    ASSERT_TRUE(test_common::Eventually([&] { return peer->sent().size() == 3; }, 5s));
    flood::ResponseBytes(ParseMessageBody(peer->sent().back().dataplus).value.Hash, Bytes("a"));
  });
  auto ok = n.mc->SendSearchSuperMsgWaitRequest(812, far, Bytes("q"), 5s);
  // Joined before any check, so the thread has finished with peer, and no early return can destroy
  // it while it is still joinable.
  answer.join();
  EXPECT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(peer->unanswered.load(), 2);

  // A session that wants its peer probed once the wait ran out gets the
  // probe: a live peer whose onward route failed answers it.
  peer->probeWanted = true;
  const size_t before = peer->sent().size();
  auto late = n.mc->SendNeighborMsgWaitRequest(113, L1, std::nullopt, 100ms);
  EXPECT_EQ(late.err.Text(), config::ERROR_wait_msg_timeout);
  auto sent = peer->sent();
  // The request itself and then the probe: with three sends recorded before, five now, the probe
  // last.
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_TRUE(IsProbeOf(sent.back(), L1));
}

TEST(SendApi, RepliesCarryTheRequestHash) {
  FakeNode n(O, true);
  n.AddSuper(L1);
  auto peer = n.Connect(L1);
  Message req;
  req.Head.Sender = L1;
  req.Head.SenderSuperId = L1;
  // Hash, time and random number are fixed values that are easy to recognise, so the checks below
  // can tell fields copied from the request from fields made fresh for the reply.
  req.Body = NewMessageBody(805, std::nullopt, 1234, Bytes(32, 'q'), 77);

  // The end-to-end reply travels as plain class 5.
  ASSERT_FALSE(n.mc->SendP2pReplyMsgHE(req, 806, Bytes("plain")));
  ASSERT_EQ(peer->sent().size(), 1u);
  EXPECT_EQ(peer->sent()[0].msgID, version_p2p);
  auto body = ParseMessageBody(peer->sent()[0].dataplus).value;
  EXPECT_EQ(body.Hash, Bytes(32, 'q'));
  EXPECT_EQ(body.CreateTime, 1234u);
  EXPECT_EQ(body.SendRand, 77u);
  // The content is readable as sent, although the call is the HE variant and no end-to-end layer
  // is installed.
  EXPECT_EQ(body.Content, Bytes("plain"));
  // The reply has a hash of its own in ReplyHash, since Hash is taken up by that of the request.
  EXPECT_EQ(body.ReplyHash.size(), 32u);
  auto [head, err] = ParserMessageProto(peer->sent()[0].data, "", 5);
  // The requester becomes the receiver and this node the sender.
  EXPECT_EQ(head.Head.RecvId, L1);
  EXPECT_EQ(head.Head.Sender, O);
  EXPECT_TRUE(head.Head.Accurate);

  // A virtual-node search is answered as class 8 on its own session.
  ASSERT_FALSE(n.mc->SendVnodeSearchReplyMsg(req, 603, std::nullopt, peer));
  ASSERT_EQ(peer->sent().size(), 2u);
  EXPECT_EQ(peer->sent()[1].msgID, version_vnode_p2pHE);

  ASSERT_FALSE(n.mc->SendNeighborReplyMsg(req, 114, std::nullopt, peer));
  ASSERT_EQ(peer->sent().size(), 3u);
  EXPECT_EQ(peer->sent()[2].msgID, version_neighbor);
}

TEST(SendApi, EncryptedClassNeedsItsLayerAndKeepsContentRules) {
  FakeNode n(O, true);
  n.Connect(L1);
  // The missing layer is reported even for a message to the node's own id, which would need no
  // encryption on the wire.
  EXPECT_EQ(n.mc->SendP2pMsgHE(805, O, std::nullopt).err.Text(), ERROR_no_e2e);

  std::vector<std::optional<Bytes>> handedToLayer;
  E2EHooks hooks;
  // Stands in for encryption: it notes the content it was given and returns a message whose body
  // is the fixed text CIPHER. If that text reached the local handler, the content checks below
  // would fail. It writes to handedToLayer by reference, so that vector must outlive the hooks'
  // use.
  hooks.loadRatchet = [&](uint64_t msgid, const AddressNet& recvid, const std::optional<Bytes>& content) {
    handedToLayer.push_back(content);
    Message m = NewMessage(NewMessageHead(*n.nm, std::nullopt, recvid, recvid, true),
                           NewMessageBody(msgid, Bytes("CIPHER"), 0, {}, 0));
    auto err = m.BuildHash();
    return utils::Result<Message>{m, err};
  };
  n.mc->SetE2EHooks(hooks);
  Seen seen;
  n.mc->Register_p2pHE(805, seen.Handler());
  ASSERT_FALSE(n.mc->SendP2pMsgHE(805, O, std::nullopt).err);
  // Present but empty, as opposed to std::nullopt above. The two must stay distinguishable for the
  // receiver.
  ASSERT_FALSE(n.mc->SendP2pMsgHE(805, O, Bytes()).err);
  ASSERT_EQ(seen.Count(), 2u);
  EXPECT_EQ(seen.msgs[0].Body->Content, Bytes(1, '\0'));  // absent: one zero byte
  EXPECT_EQ(seen.msgs[1].Body->Content, Bytes());          // empty stays empty
  // The zero byte is put in before the layer is called, so sender-side encryption and local
  // delivery see the same content.
  EXPECT_EQ(handedToLayer[0], Bytes(1, '\0'));
}

// Own virtual node 0x500; a known one, 0x600, hosted by L1.
struct FakeVnodes : VnodeView {
  bool FindInVnodeSelf(const AddressNetExtend& id) const override { return id == Id32(0x500); }
  std::optional<VnodeLocation> FindInVnodeinfoSelf(const AddressNetExtend& id) const override {
    if (!FindInVnodeSelf(id)) return std::nullopt;
    return VnodeLocation{O, 0, id};
  }
  // Answers only for an exact match. An empty id means that no nearer virtual node is known.
  AddressNetExtend FindNearVnode(const AddressNetExtend& id, const std::optional<AddressNetExtend>&,
                                 bool) const override {
    return id == Id32(0x600) ? Id32(0x600) : AddressNetExtend();
  }
  std::optional<VnodeLocation> FindVnodeinfo(const AddressNetExtend& vid) const override {
    if (vid == Id32(0x600)) return VnodeLocation{L1, 1, vid};
    return std::nullopt;
  }
  AddressNetExtend GetVnodeDiscover() const override { return Id32(0x500); }
  std::vector<VnodeLocation> GetVnodeSelf() const override { return {{O, 0, Id32(0x500)}}; }
};

TEST(SendApi, VirtualNodeSends) {
  FakeNode n(O, true);
  n.AddSuper(L1);
  auto peer = n.Connect(L1);
  Seen seen;
  n.mc->Register_vnode_search(601, seen.Handler());

  // Without virtual nodes there is no way to a virtual node.
  EXPECT_EQ(n.mc->SendVnodeSearchMsg(601, Id32(0x1), Id32(0x500), std::nullopt).err.Text(),
            config::ERROR_no_neighbor);

  // The same call to 0x500 failed just before with L1 connected, so it is the view that makes the
  // virtual node reachable.
  n.mc->SetVnodeView(std::make_shared<FakeVnodes>());
  ASSERT_FALSE(n.mc->SendVnodeSearchMsg(601, Id32(0x1), Id32(0x500), std::nullopt).err);
  ASSERT_EQ(seen.Count(), 1u);
  EXPECT_TRUE(seen.msgs[0].Body->Hash.empty());  // delivered here before any hash
  EXPECT_EQ(seen.msgs[0].Head.Sender, O);

  // The waiting variant hashes first; nobody answers here.
  auto w = n.mc->SendVnodeSearchMsgWaitRequest(601, Id32(0x1), Id32(0x500), std::nullopt, 100ms);
  // The handler does run, as the next check shows, but it sends no reply, so the wait still ends
  // in a timeout.
  EXPECT_EQ(w.err.Text(), config::ERROR_wait_msg_timeout);
  ASSERT_EQ(seen.Count(), 2u);
  // The waiter is found by this hash, so it has to exist before delivery. The plain send above has
  // no waiter and leaves it empty.
  EXPECT_EQ(seen.msgs[1].Body->Hash.size(), 32u);

  // A known remote virtual node: resolved to its host and sent as class 8.
  ASSERT_FALSE(n.mc->SendVnodeP2pMsgHE(602, Id32(0x1), Id32(0x600), std::nullopt).err);
  ASSERT_EQ(peer->sent().size(), 1u);
  EXPECT_EQ(peer->sent()[0].msgID, version_vnode_p2pHE);
  auto [m, err] = ParserMessageProto(peer->sent()[0].data, "", 8);
  // L1 comes from FindVnodeinfo: the head is addressed to the hosting node, while RecvVnode keeps
  // the virtual node that was asked for.
  EXPECT_EQ(m.Head.RecvId, L1);
  EXPECT_EQ(m.Head.RecvVnode, Id32(0x600));
  EXPECT_TRUE(m.Head.Accurate);
}

// Class handlers fed with packets directly.
engine::Packet PacketOf(uint64_t version, const Message& m, std::shared_ptr<engine::Session> s) {
  // Splits the message the way it travels: the head in Data, the body in Dataplus. The version is
  // passed separately, so a test can put one message on whichever class it needs.
  engine::Packet p;
  p.MsgID = version;
  p.Data = m.Head.Proto();
  p.Dataplus = m.Body->Proto().value;
  p.Session = std::move(s);
  return p;
}

Message From(const Bytes& sender, const Bytes& recv, uint64_t number, bool accurate) {
  MessageHead h;
  h.Sender = sender;
  h.SenderSuperId = sender;
  h.RecvId = recv;
  h.RecvSuperId = recv;
  h.Accurate = accurate;
  Message m = NewMessage(h, NewMessageBody(number, Bytes("c"), 0, {}, 0));
  // The hash is built once head and body are complete. The multicast test uses it as the key of a
  // waiting request.
  EXPECT_FALSE(m.BuildHash());
  return m;
}

TEST(ClassHandlers, DispatchOutputsAndSenderCheck) {
  FakeNode n(O, true);
  auto peer = n.Connect(L1);
  Seen seen;
  n.mc->Register_p2p(805, seen.Handler());

  // A p2p-registered number arriving on class 3 is dispatched.
  n.mc->searchSuperHandler(nullptr, PacketOf(3, From(L1, O, 805, false), peer));
  ASSERT_EQ(seen.Count(), 1u);
  EXPECT_EQ(seen.msgs[0].msgid, 3u);
  EXPECT_TRUE(seen.msgs[0].DataPlus);
  // A later registration replaces the handler.
  Seen later;
  // Registered as a search kind, yet it takes over p2p arrivals of 805 as well: handlers are
  // looked up by number alone, not by the kind they were registered with.
  n.mc->Register_search_super(805, later.Handler());
  n.mc->p2pHandler(nullptr, PacketOf(5, From(L1, O, 805, true), peer));
  EXPECT_EQ(seen.Count(), 1u);
  EXPECT_EQ(later.Count(), 1u);

  ::testing::internal::CaptureStdout();
  n.mc->NeighborHandler(nullptr, PacketOf(1, From(L1, O, 805 + 1000, false), peer));
  n.mc->p2pHandler(nullptr, PacketOf(5, From(L1, O, 4242, true), peer));  // class 5: silent
  n.mc->searchSuperHandler(nullptr, PacketOf(3, From(L1, O, 4243, false), peer));
  // Compares the entire captured output, so the absence of 4242 is what proves that class 5 stays
  // silent.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "This neighbor message is not registered: 1805\nThis searchsuper message is not registered: 4243\n");

  // A neighbour message must name the peer of its session as sender.
  n.mc->NeighborHandler(nullptr, PacketOf(1, From(Id32(0x66), O, 805, false), peer));
  // The sender 0x66 is not L1, the peer of the session, so the count stays at 1 although 805 has a
  // handler.
  EXPECT_EQ(later.Count(), 1u);
  n.mc->NeighborHandler(nullptr, PacketOf(1, From(L1, Id32(0x99), 805, false), peer));
  EXPECT_EQ(later.Count(), 2u);  // whatever its RecvId

  // Garbage is dropped quietly.
  engine::Packet junk;
  // These two bytes are meant not to parse as a head, and no session is set, so a handler has to
  // give up before it looks at the peer.
  junk.MsgID = 5;
  junk.Data = "\xff\xff";
  n.mc->p2pHandler(nullptr, junk);
  n.mc->NeighborHandler(nullptr, junk);
  EXPECT_EQ(later.Count(), 2u);
}

TEST(ClassHandlers, EncryptedArrivalGoesToItsLayerOnly) {
  FakeNode n(O, true);
  auto peer = n.Connect(L1);
  Seen seen;
  n.mc->Register_p2pHE(805, seen.Handler());
  n.mc->p2pHEHandler(nullptr, PacketOf(6, From(L1, O, 805, true), peer));
  EXPECT_EQ(seen.Count(), 0u);  // no layer: dropped, never handed over as plaintext
  std::atomic<int> delivered{0};
  E2EHooks hooks;
  hooks.deliver = [&](const std::shared_ptr<engine::Controller>&, const engine::Packet&, Message& m) {
    EXPECT_EQ(m.Body->MessageId, 805u);
    ++delivered;
  };
  n.mc->SetE2EHooks(hooks);
  n.mc->p2pHEHandler(nullptr, PacketOf(6, From(L1, O, 805, true), peer));
  EXPECT_EQ(delivered.load(), 1);
  // The registered handler is not called next to the hook. This hook does not pass the message on,
  // so seen stays at zero.
  EXPECT_EQ(seen.Count(), 0u);
}

TEST(ClassHandlers, MulticastNoticesAndContentReplies) {
  FakeNode n(O, true);
  auto peer = n.Connect(L1);
  Message notice = From(L1, O, 0, false);
  notice.Body->Content = Bytes(32, 'H');
  // Five notices more than the queue holds, with nobody reading. The handler must drop the surplus
  // instead of blocking, or this single thread would hang here.
  for (size_t i = 0; i < msgchannl_size + 5; ++i) n.mc->multicastHandler(nullptr, PacketOf(2, notice, peer));
  EXPECT_EQ(n.mc->msgchannl().Size(), msgchannl_size);  // the rest were dropped
  auto one = n.mc->msgchannl().TryRecv();
  ASSERT_TRUE(one);
  // The notice's content is the hash being announced. It is queued with the sender and the session
  // it came in on.
  EXPECT_EQ(one->MsgHash, Bytes(32, 'H'));
  EXPECT_EQ(one->Addr, L1);
  EXPECT_EQ(one->Session, peer);

  // A content reply wakes the request waiting under the body's hash.
  Message reply = From(L1, O, 0, true);
  reply.Body->Content = Bytes("CONTENT");
  // Registered before the reply is handed in, so the content is kept and the wait below finds it
  // already there.
  flood::RegisterRequest(reply.Body->Hash);
  n.mc->multicastSyncRecvHandler(nullptr, PacketOf(10, reply, peer));
  auto w = flood::WaitResponse(reply.Body->Hash, 1s);
  EXPECT_EQ(w.value, Bytes("CONTENT"));
  // The registry is reached through free functions, not through the node, so an entry left behind
  // would outlast this test.
  flood::RemoveRequest(reply.Body->Hash);

  // A content request without the multicast layer is ignored.
  n.mc->multicastSyncHandler(nullptr, PacketOf(9, notice, peer));
  EXPECT_TRUE(peer->sent().empty());
}

}  // namespace
}  // namespace marvok::message_center
