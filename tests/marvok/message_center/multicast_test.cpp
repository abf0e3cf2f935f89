// Multicast by hash: notices, pulls and the message cache, between fake
// sessions for the exact packets and between live nodes on 127.0.0.1 joined by
// the real handshake for the whole flood.
#include "marvok/message_center/multicast.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "marvok/auth.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/message_center/test_util.h"
#include "marvok/nodeStore/bigint.h"
#include "marvok/test_node.h"

namespace marvok::message_center {
namespace {

using namespace std::chrono_literals;
using nodeStore::Node;
using testing::Eventually;
using testing::FakeNode;
using testing::Id32;
using utils::Bytes;

// Gives each call a database of its own: the process id keeps parallel test runs apart, and the
// counter keeps the several stores of one test apart (three live nodes get suffixes such as _0, _1
// and _2). A directory left by an earlier process with the same id is removed first. A failed Open
// is recorded as a test failure, but the store is still returned.
std::shared_ptr<sqlite3_db::Store> OpenStore() {
  static std::atomic<int> n{0};
  auto dir = std::filesystem::path(::testing::TempDir()) /
             ("multicast_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto s = std::make_shared<sqlite3_db::Store>();
  EXPECT_FALSE(s->Open((dir / "sqlite3.db").string()));
  return s;
}

// Waits short enough that a test which needs a request to go unanswered ends in a fraction of a
// second.
MulticastSettings Short() {
  MulticastSettings s;
  s.syncWait = 300ms;
  s.announcerWait = 300ms;
  s.ackWait = 200ms;
  return s;
}

// A notice from peer for hash, as the class-2 packet that peer would send.
engine::Packet Notice(const Bytes& peer, const Bytes& hash, const std::shared_ptr<engine::Session>& s) {
  Message m;
  m.Head.Sender = peer;
  m.Head.SenderSuperId = peer;
  // The announced hash travels as the content. The body's own Hash, filled in by BuildHash,
  // belongs to the notice itself. The counter of 0 makes BuildHash pick one, so two notices for
  // the same content still differ as messages.
  m.Body = NewMessageBody(0, hash, 0, {}, 0);
  // Must come before the body is serialised below, or the packet would go out without time,
  // counter and hash.
  EXPECT_FALSE(m.BuildHash());
  engine::Packet p;
  p.MsgID = version_multicast;
  p.Data = m.Head.Proto();
  p.Dataplus = m.Body->Proto().value;
  p.Session = s;
  return p;
}

// A multicast message as an originator builds and stores it.
struct Stored {
  // hash is the body's own Hash and the key in the message cache; head and body are the serialised
  // bytes, kept exactly as they would be sent.
  Bytes hash, head, body;
};
// No receiver is named, since the message is for everyone. The hash covers head and body together,
// so a change to either byte string would no longer fit it.
Stored Originated(const Bytes& sender, uint64_t msgid, const Bytes& content) {
  Message m;
  m.Head.Sender = sender;
  m.Head.SenderSuperId = sender;
  m.Body = NewMessageBody(msgid, content, 0, {}, 0);
  EXPECT_FALSE(m.BuildHash());
  return {m.Body->Hash, m.Head.Proto(), m.Body->Proto().value};
}

// Pulls and have-it answers to one peer share its session, so the tests filter by packet number
// before counting. The order of sending is kept.
std::vector<testing::Sent> OfNumber(const std::vector<testing::Sent>& all, uint64_t n) {
  std::vector<testing::Sent> out;
  for (const auto& s : all)
    if (s.msgID == n) out.push_back(s);
  return out;
}

// GetHolder picks among the peers not yet marked by SetHolder, latest added first. Here it gives
// 2, then 3 (added after 2 was tried), then falls back to 1, and with all three tried it gives
// nothing.
TEST(MsgHolder, ListsEachPeerOnceAndAsksTheNewestUntriedFirst) {
  MsgHolder h(Id32(9));
  MsgHolderOne a, b, c;
  a.Addr = Id32(1);
  b.Addr = Id32(2);
  c.Addr = Id32(3);
  h.AddHolder(a);
  h.AddHolder(b);
  // The repeat adds no entry and does not make peer 1 the newest either: the next GetHolder still
  // gives peer 2.
  h.AddHolder(a);  // the same peer again
  EXPECT_EQ(h.Holder.size(), 2u);
  EXPECT_EQ(h.GetHolder()->Addr, Id32(2));
  h.SetHolder(b);
  h.AddHolder(c);
  EXPECT_EQ(h.GetHolder()->Addr, Id32(3));
  h.SetHolder(c);
  EXPECT_EQ(h.GetHolder()->Addr, Id32(1));
  h.SetHolder(a);
  EXPECT_FALSE(h.GetHolder());
}

// No Multicast is created here, so nothing takes notices off the channel and it fills up. The
// handler has to return even when the channel is full, otherwise the last call would hang the
// test.
TEST(MulticastQueue, The1001stNoticeIsDroppedWhileTheLoopIsIdle) {
  FakeNode n(Id32(100), true);
  auto peer = n.Connect(Id32(1));
  // Each notice carries a different hash, so the missing one can only be due to the channel's
  // size, not to duplicates being merged.
  for (size_t i = 0; i < msgchannl_size + 1; ++i) n.mc->multicastHandler(nullptr, Notice(Id32(1), Id32(500 + i), peer));
  size_t queued = 0;
  while (auto one = n.mc->msgchannl().TryRecv()) {
    EXPECT_EQ(one->Addr, Id32(1));
    ++queued;
  }
  EXPECT_EQ(queued, msgchannl_size);
  // A notice without a hash is not queued at all.
  engine::Packet empty = Notice(Id32(1), Id32(1), peer);
  Message m;
  m.Body = NewMessageBody(0, std::nullopt, 0, {}, 0);
  ASSERT_FALSE(m.BuildHash());
  empty.Dataplus = m.Body->Proto().value;
  n.mc->multicastHandler(nullptr, empty);
  EXPECT_FALSE(n.mc->msgchannl().TryRecv());
}

// Members are initialised in the order of their declaration, and mc is built from n and store, so
// both must stay above it. Each test gets a new fixture, and with it an empty cache and no
// holders.
struct FakeMulticast : ::testing::Test {
  FakeNode n{Id32(100), true};
  std::shared_ptr<sqlite3_db::Store> store = OpenStore();
  std::shared_ptr<Multicast> mc = Multicast::New(n.mc, store, Short());
  utils::Context::Ptr ctx = utils::Context::WithCancel(utils::Context::Background());
  void SetUp() override { mc->Start(ctx); }
  void TearDown() override {
    mc->Stop();
    ctx->Cancel();
  }
};

TEST_F(FakeMulticast, CachedHashDrawsOneHaveItAnswerAndNoPull) {
  auto peer = n.Connect(Id32(1));
  auto st = Originated(Id32(7), 700, "x");
  ASSERT_FALSE(store->messageCache().Add(st.hash, st.head, st.body));
  n.mc->multicastHandler(nullptr, Notice(Id32(1), st.hash, peer));
  ASSERT_TRUE(Eventually([&] { return !peer->sent().empty(); }));
  // Leaves time for a wrong second packet, such as a pull, to turn up before the packets are
  // counted.
  std::this_thread::sleep_for(50ms);
  auto sent = peer->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msgID, version_neighbor);
  auto body = ParseMessageBody(sent[0].dataplus);
  ASSERT_FALSE(body.err);
  EXPECT_EQ(body.value.MessageId, config::MSGID_multicast_return);
  EXPECT_FALSE(body.value.Content);
  EXPECT_EQ(mc->HoldersCount(), 0u);
}

TEST_F(FakeMulticast, DuplicateNoticesMakeOnePullThenTheHolderIsDroppedUnanswered) {
  auto p1 = n.Connect(Id32(1));
  auto p2 = n.Connect(Id32(2));
  const Bytes hash = Id32(4242);
  n.mc->multicastHandler(nullptr, Notice(Id32(1), hash, p1));
  n.mc->multicastHandler(nullptr, Notice(Id32(1), hash, p1));
  // The second notice must wait until peer 1 has been asked. Were both peers listed before the
  // first pull, the newest would be asked first and the order checked here would turn round.
  ASSERT_TRUE(Eventually([&] { return OfNumber(p1->sent(), version_multicast_sync).size() == 1; }));
  n.mc->multicastHandler(nullptr, Notice(Id32(2), hash, p2));
  // The second announcer is asked after the first request times out.
  ASSERT_TRUE(Eventually([&] { return OfNumber(p2->sent(), version_multicast_sync).size() == 1; }));
  auto req = ParseMessageBody(OfNumber(p2->sent(), version_multicast_sync)[0].dataplus);
  ASSERT_FALSE(req.err);
  EXPECT_EQ(req.value.Content, hash);
  // Nobody answers: the holder goes, nobody gets a have-it answer, and p1 was
  // asked once only.
  ASSERT_TRUE(Eventually([&] { return mc->HoldersCount() == 0; }));
  EXPECT_EQ(OfNumber(p1->sent(), version_multicast_sync).size(), 1u);
  EXPECT_TRUE(OfNumber(p1->sent(), version_neighbor).empty());
  EXPECT_TRUE(OfNumber(p2->sent(), version_neighbor).empty());
  EXPECT_TRUE(store->messageCache().FindByHash(hash).err);
  // A later notice starts over.
  n.mc->multicastHandler(nullptr, Notice(Id32(1), hash, p1));
  // sent() still holds the first pull, so a count of 2 means one new request: the earlier failure
  // does not bar the hash or the peer.
  EXPECT_TRUE(Eventually([&] { return OfNumber(p1->sent(), version_multicast_sync).size() == 2; }));
}

// The answer is well formed and holds a genuine message, but not the one asked for. Neither hash
// may enter the cache, not even the one that fits the content.
TEST_F(FakeMulticast, ContentOfAnotherHashIsRefused) {
  auto p1 = n.Connect(Id32(1));
  auto wanted = Originated(Id32(7), 700, "wanted");
  auto other = Originated(Id32(7), 700, "other");
  n.mc->multicastHandler(nullptr, Notice(Id32(1), wanted.hash, p1));
  ASSERT_TRUE(Eventually([&] { return OfNumber(p1->sent(), version_multicast_sync).size() == 1; }));
  auto req = OfNumber(p1->sent(), version_multicast_sync)[0];
  auto reqBody = ParseMessageBody(req.dataplus).value;
  protos::MessageMulticast mm;
  mm.set_head(other.head);
  mm.set_body(other.body);
  Message r;
  r.Head.Sender = Id32(1);
  // Time, hash and counter are copied from the pull, so the answer belongs to the waiting request
  // and the mismatch lies in the content alone.
  r.Body = NewMessageBody(0, mm.SerializeAsString(), reqBody.CreateTime, reqBody.Hash, reqBody.SendRand);
  engine::Packet p;
  p.MsgID = version_multicast_sync_recv;
  p.Data = r.Head.Proto();
  p.Dataplus = r.Body->Proto().value;
  p.Session = p1;
  n.mc->multicastSyncRecvHandler(nullptr, p);
  ASSERT_TRUE(Eventually([&] { return mc->HoldersCount() == 0; }));
  EXPECT_TRUE(store->messageCache().FindByHash(wanted.hash).err);
  EXPECT_TRUE(store->messageCache().FindByHash(other.hash).err);
}

TEST_F(FakeMulticast, ContentRequestsAreServedFromTheCacheOnly) {
  auto p1 = n.Connect(Id32(1));
  auto st = Originated(Id32(7), 700, "payload");
  ASSERT_FALSE(store->messageCache().Add(st.hash, st.head, st.body));
  // Both requests go over the same session, the unknown hash first, so the single packet counted
  // below must answer the second one.
  for (const Bytes& hash : {Id32(31337), st.hash}) {
    Message q;
    q.Head.Sender = Id32(1);
    q.Head.SenderSuperId = Id32(1);
    q.Body = NewMessageBody(0, hash, 0, {}, 0);
    ASSERT_FALSE(q.BuildHash());
    engine::Packet p{version_multicast_sync, 0, q.Head.Proto(), q.Body->Proto().value, p1};
    n.mc->multicastSyncHandler(nullptr, p);
  }
  auto sent = p1->sent();
  ASSERT_EQ(sent.size(), 1u);  // the unknown hash drew nothing
  EXPECT_EQ(sent[0].msgID, version_multicast_sync_recv);
  auto body = ParseMessageBody(sent[0].dataplus).value;
  protos::MessageMulticast mm;
  ASSERT_TRUE(mm.ParseFromString(body.Content.value_or("")));
  // Head and body must come back byte for byte, because the puller can only check them against the
  // hash in that form.
  EXPECT_EQ(mm.head(), st.head);
  EXPECT_EQ(mm.body(), st.body);
  EXPECT_FALSE(body.ReplyHash.empty());
}

// The lists overlap on purpose: peer 1 is in the first and second, peer 2 in the second and third,
// this node in the first and second, and peer 3 has no session. One notice each for peers 1 and 2
// is all that may leave.
TEST_F(FakeMulticast, BroadcastsAllSendsEachPeerOneNoticeAndNoneToItself) {
  auto x = n.Connect(Id32(1));
  auto y = n.Connect(Id32(2));
  const Bytes self = n.Id();
  auto err = mc->BroadcastsAll(version_multicast, 0, {Id32(1), self}, {Id32(1), Id32(2), self, Id32(3)}, {Id32(2)},
                               Id32(77));
  // x never acknowledges: the white-list wave reports the time-out.
  EXPECT_EQ(err.Text(), config::ERROR_wait_msg_timeout);
  auto xs = x->sent(), ys = y->sent();
  ASSERT_EQ(xs.size(), 1u);
  // Peer 2 is not on the white list, so its notice shows that the time-out of the first wave does
  // not stop the later ones.
  ASSERT_EQ(ys.size(), 1u);
  EXPECT_EQ(xs[0].msgID, version_multicast);
  EXPECT_EQ(ys[0].msgID, version_multicast);
  EXPECT_EQ(ParseMessageBody(ys[0].dataplus).value.Content, Id32(77));
  // Without a white list nothing waits and nothing fails, absent peers included.
  EXPECT_FALSE(mc->BroadcastsAll(version_multicast, 0, {}, {Id32(3)}, {Id32(4)}, Id32(78)));
}

// Live nodes ------------------------------------------------------------------

const Bytes kArea(32, '\x43');

Node MakeIdentity(uint8_t seedByte) { return test_node::MakeTestIdentity(seedByte); }

// A whole node with a real engine, handshake and multicast loop, listening on a loopback port.
struct LiveNode {
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<MessageCenter> mc;
  std::shared_ptr<sqlite3_db::Store> store = OpenStore();
  std::shared_ptr<Multicast> multicast;
  utils::Context::Ptr ctx = utils::Context::WithCancel(utils::Context::Background());
  uint16_t port = 0;

  explicit LiveNode(const Node& identity) {
    nm = test_node::NewTestNodeManager(identity);
    eng = test_node::NewTestEngine(*nm);
    eng->SetAuth(Auth::NewAuth(kArea, nm, eng, nullptr, nullptr, test_node::ShortAuthSettings()));
    mc = MessageCenter::NewMessageCenter(nm, eng, nullptr, nullptr, ctx);
    mc->RegisterMsgVersion();
    multicast = Multicast::New(mc, store, Short());
    multicast->Start(ctx);
    // Listening starts last, when authentication, message handlers and the multicast loop are in
    // place, so an incoming connection never meets a half-built node.
    port = test_node::ListenOnLoopback(*nm, *eng);
  }
  // Takes the node down from the top: the multicast loop first, while the message center and
  // engine it sends through still exist, and the engine last.
  ~LiveNode() {
    multicast->Stop();
    ctx->Cancel();
    mc->Destroy();
    eng->Destroy();
  }
  const Bytes& Id() const { return nm->NodeSelf->IdInfo.Id; }
};

TEST(LoopbackMulticast, ANoticeFloodsThroughASuperNodeAndEveryNodeCachesAndDeliversOnce) {
  LiveNode a(MakeIdentity(51)), b(MakeIdentity(52)), c(MakeIdentity(53));
  ASSERT_FALSE(a.eng->AddClientConn("127.0.0.1", b.port, false).err);
  ASSERT_FALSE(b.eng->AddClientConn("127.0.0.1", c.port, false).err);
  // Sessions alone are not enough: the flood picks its targets from the node tables, so A must
  // know a logic node and B both of its neighbours before anything is sent.
  ASSERT_TRUE(Eventually([&] {
    return b.eng->GetSession(a.Id()).second && c.eng->GetSession(b.Id()).second &&
           b.nm->NodeSelf->GetIsSuper() && !a.nm->GetLogicNodes().empty() && b.nm->GetLogicNodes().size() >= 2;
  }, 5000ms));
  // Without a direct session, C can get the message only through B.
  ASSERT_FALSE(a.eng->GetSession(c.Id()).second);

  // Handlers run on the nodes' threads while the test thread polls, so the fields are read and
  // written under mu.
  struct Seen {
    std::mutex mu;
    int count = 0;
    Message m;
    bool hadController = false, hadSession = false;
  };
  Seen atA, atB, atC;
  auto handler = [](Seen& s) {
    return [&s](const std::shared_ptr<engine::Controller>& ctl, const engine::Packet& p, const Message& m) {
      std::lock_guard lk(s.mu);
      ++s.count;
      s.m = m;
      s.hadController = ctl != nullptr;
      s.hadSession = p.Session != nullptr;
    };
  };
  a.mc->Register_multicast(700, handler(atA));
  b.mc->Register_multicast(700, handler(atB));
  c.mc->Register_multicast(700, handler(atC));

  ASSERT_FALSE(a.multicast->SendMulticastMsg(700, Bytes("to everyone")));
  auto countOf = [](Seen& s) {
    std::lock_guard lk(s.mu);
    return s.count;
  };
  ASSERT_TRUE(Eventually([&] { return countOf(atB) == 1 && countOf(atC) == 1; }, 8000ms));
  // Late announcements (B back to A, C back to B) draw only have-it answers.
  std::this_thread::sleep_for(300ms);
  // The originator stores its own message but does not deliver it to its own handler.
  EXPECT_EQ(countOf(atA), 0);
  EXPECT_EQ(countOf(atB), 1);
  EXPECT_EQ(countOf(atC), 1);
  {
    std::lock_guard lk(atC.mu);
    // C's handler gets the message from the pulled content, not from a routed packet: packet
    // number 0, no controller and no session. The sender is still A, though B handed the content
    // over.
    EXPECT_EQ(atC.m.msgid, 0u);
    EXPECT_FALSE(atC.hadController);
    EXPECT_FALSE(atC.hadSession);
    EXPECT_EQ(atC.m.Head.Sender, a.Id());
    EXPECT_FALSE(atC.m.Head.RecvId);
    ASSERT_TRUE(atC.m.Body);
    EXPECT_EQ(atC.m.Body->Content, Bytes("to everyone"));
  }
  Bytes hash;
  {
    std::lock_guard lk(atB.mu);
    hash = atB.m.Body->Hash;
  }
  auto rowA = a.store->messageCache().FindByHash(hash);
  auto rowB = b.store->messageCache().FindByHash(hash);
  auto rowC = c.store->messageCache().FindByHash(hash);
  ASSERT_FALSE(rowA.err);
  ASSERT_FALSE(rowB.err);
  ASSERT_FALSE(rowC.err);
  // Relays keep the originator's bytes unchanged, so the same hash fits at every hop.
  EXPECT_EQ(rowB.value.Head, rowA.value.Head);
  EXPECT_EQ(rowB.value.Body, rowA.value.Body);
  EXPECT_EQ(rowC.value.Body, rowA.value.Body);
  // Polled, since a holder may be dropped slightly after the message has been delivered.
  EXPECT_TRUE(Eventually([&] {
    return a.multicast->HoldersCount() + b.multicast->HoldersCount() + c.multicast->HoldersCount() == 0;
  }));

  // A pull by hash: known content comes back whole, an unknown hash times out.
  auto got = c.multicast->SyncMulticastMsg(b.Id(), hash);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value.body(), rowA.value.Body);
  EXPECT_EQ(c.multicast->SyncMulticastMsg(b.Id(), Id32(999)).err.Text(), config::ERROR_wait_msg_timeout);
  // C has no session with A, so this pull fails for want of a connection, although A does hold the
  // content.
  EXPECT_EQ(c.multicast->SyncMulticastMsg(a.Id(), hash).err.Text(), config::ERROR_get_node_conn_fail);

  // An acknowledged notice to a connected peer gets its have-it answer.
  EXPECT_FALSE(c.multicast->BroadcastsAll(version_multicast, 0, {b.Id()}, {}, {}, hash));
}

}  // namespace
}  // namespace marvok::message_center
