// End-to-end sessions between nodes on 127.0.0.1 joined by the real
// handshake: pipe set-up, class-6 round trips, refusal of damaged and
// replayed contents, recovery after a restart, and set-up time-outs.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>
#include <set>
#include <vector>

#include "common/stub_keystore.h"
#include "keystore/crypto/dh/dh.h"
#include "marvok/auth.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/message_center/message_center.h"
#include "marvok/message_center/security_session.h"
#include "utils/go.h"
#include "marvok/message_center/test_util.h"
#include "marvok/nodeStore/bigint.h"
#include "marvok/protos/searchnodeinfo.pb.h"
#include "marvok/test_node.h"

namespace marvok::message_center {
namespace {

using namespace std::chrono_literals;
using nodeStore::Node;
using utils::Bytes;

// Every LiveNode hands this same value to Auth::NewAuth, so the two ends of a test's connection
// share one area.
const Bytes kArea(32, '\x43');

// A key store that knows only the node's X25519 pair.
class DHOnlyKeystore : public test_common::StubKeystore {
 public:
  // Only the KeyPair part of pair_ is filled and the rest keeps its defaults. GetDHKeyPair then
  // returns the pair with a default-built error, which callers read as success.
  explicit DHOnlyKeystore(keystore::crypto::dh::KeyPair kp) { pair_.KeyPair = kp; }
  utils::Result<keystore::DHKeyPair> GetDHKeyPair() const override { return {pair_, {}}; }

 private:
  keystore::DHKeyPair pair_;
};

// A node record together with the whole X25519 pair behind it. The record carries just the public
// half in IdInfo.CPuk, so the pair is kept beside it for LiveNode to build the node's key store
// from.
struct Identity {
  Node node;
  keystore::crypto::dh::KeyPair dh;
};

// Derives every key from one byte, so the same byte gives the same identity again.
// ForgedAnswersAndReplayedOffersRefused relies on this when it rebuilds A's record from 51. Two
// nodes in one test need different bytes, or they would share an Id.
Identity MakeIdentity(uint8_t seedByte) {
  if (sodium_init() < 0) std::abort();
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::fill(std::begin(seed), std::end(seed), seedByte);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  Identity id;
  // The XOR keeps the X25519 seed different from the signing seed for any byte: 11 (0x0b) gives a
  // signing seed of 0x0b bytes and a DH seed of 0x51 bytes.
  id.dh = keystore::crypto::dh::GenerateKeyPair(Bytes(32, static_cast<char>(seedByte ^ 0x5a))).value;
  id.node.IdInfo.EPuk.assign(reinterpret_cast<char*>(pk), sizeof pk);
  // The address is computed from EPuk, so EPuk has to be assigned first.
  id.node.IdInfo.Id = nodeStore::BuildAddr(id.node.IdInfo.EPuk);
  id.node.IdInfo.CPuk = id.dh.PublicKey;
  id.node.IdInfo.SignDHPuk(std::string_view(reinterpret_cast<char*>(sk), sizeof sk));
  return id;
}

// One running node: its node manager, engine, message center and, if asked for, session layer.
// Tests reach into these parts directly to look at pipes or to call a handler without going
// through the network.
struct LiveNode {
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<MessageCenter> mc;
  std::shared_ptr<SecuritySession> sec;
  uint16_t port = 0;

  // With withSessions false, sec stays null and no security handlers are registered. The node
  // still connects and carries messages, but it leaves who-are-you requests and pipe offers
  // unanswered unless a test registers its own handlers.
  LiveNode(const Identity& identity, bool withSessions, SecuritySessionSettings ss = {}) {
    nm = test_node::NewTestNodeManager(identity.node);
    eng = test_node::NewTestEngine(*nm);
    eng->SetAuth(Auth::NewAuth(kArea, nm, eng, nullptr, nullptr, test_node::ShortAuthSettings()));
    mc = MessageCenter::NewMessageCenter(nm, eng, nullptr, std::make_shared<DHOnlyKeystore>(identity.dh), nullptr);
    mc->RegisterMsgVersion();
    if (withSessions) Restart(ss);
    // Listening starts last, so the handlers registered above are in place before a peer can
    // connect. Join needs the port returned here.
    port = test_node::ListenOnLoopback(*nm, *eng);
  }
  ~LiveNode() {
    // The message center is shut down while the engine it was built on is still up, then the
    // engine itself.
    mc->Destroy();
    eng->Destroy();
  }
  // A fresh session layer: every pipe forgotten, as after a restart.
  void Restart(SecuritySessionSettings ss = {}) {
    // The identity, the engine, its connections and the message center all stay. Only the
    // SecuritySession is new, and registering its handlers puts it in place of the old one for
    // later messages. On a node built without sessions this call gives it its first.
    sec = SecuritySession::New(mc, ss);
    RegisterSecurityHandlers(*mc, sec);
  }
  const Bytes& Id() const { return nm->NodeSelf->IdInfo.Id; }
};

// What one application number received.
struct Inbox {
  std::mutex mu;
  // Kept optional so that a message with no content can be told apart from one whose content is
  // empty.
  std::vector<std::optional<Bytes>> got;
  std::vector<uint64_t> classes;
  void Put(const Message& m) {
    std::lock_guard<std::mutex> lk(mu);
    // Both vectors grow under one lock, so got[i] and classes[i] describe the same message.
    got.push_back(m.Body->Content);
    classes.push_back(m.msgid);
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return got.size();
  }
  // Returns a copy, so the caller holds nothing that a later push_back could move. An index past
  // the end throws std::out_of_range.
  std::optional<Bytes> at(size_t i) {
    std::lock_guard<std::mutex> lk(mu);
    return got.at(i);
  }
};

// Registers for the encrypted class, so the box receives contents the session layer has already
// opened. The handler keeps a reference to box, not a copy.
void Listen(LiveNode& n, uint64_t msgid, Inbox& box) {
  n.mc->Register_p2pHE(msgid, [&box](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                     const Message& m) { box.Put(m); });
}

class Pair : public ::testing::Test {
 protected:
  // Connects x to y and waits until the link can be used from both ends. It returns void because
  // the ASSERT macros require that.
  void Join(LiveNode& x, LiveNode& y) {
    ASSERT_FALSE(x.eng->AddClientConn("127.0.0.1", y.port, false).err);
    // A successful AddClientConn covers only the dialling side. The test must also wait for y to
    // list the session, and for both nodes to count as super, before it sends anything.
    ASSERT_TRUE(testing::Eventually([&] {
      return y.eng->GetSession(x.Id()).second && x.eng->GetSession(y.Id()).second &&
             x.nm->NodeSelf->GetIsSuper() && y.nm->NodeSelf->GetIsSuper();
    }));
  }
};

TEST_F(Pair, SetUpOnceThenEncryptedRoundTrips) {
  LiveNode a(MakeIdentity(11), true), b(MakeIdentity(12), true);
  Join(a, b);
  Inbox box;
  Listen(b, 900, box);

  // No pipe exists yet, so this first send runs the whole set-up before it encrypts: A asks who B
  // is, stores the answer, offers a pipe and then sends.
  auto r = a.mc->SendP2pMsgHE(900, b.Id(), Bytes("hello"));
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(testing::Eventually([&] { return box.size() == 1; }));
  EXPECT_EQ(box.at(0), Bytes("hello"));
  EXPECT_EQ(box.classes[0], version_p2pHE);
  // The wire held the ciphertext, not the text.
  ASSERT_TRUE(r.message && r.message->Body->Content);
  EXPECT_EQ(r.message->Body->Content->find("hello"), std::string::npos);

  auto sendPipe = a.sec->RatchetSession().GetSendRatchet(b.Id());
  auto recvPipe = b.sec->RatchetSession().GetRecvRatchet(a.Id());
  ASSERT_TRUE(sendPipe && recvPipe);
  // Pipes have a direction. A's first send creates a sending pipe at A and the matching receiving
  // pipe at B, and nothing for traffic from B to A.
  EXPECT_FALSE(b.sec->RatchetSession().GetSendRatchet(a.Id()));
  auto learned = a.sec->SecurityStoreGet(b.Id());
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->Id, b.Id());
  EXPECT_EQ(learned->CPuk, b.nm->NodeSelf->IdInfo.CPuk);

  // Later sends use the same pipes (no second offer accepted at B); an absent
  // content arrives as one zero byte, an empty one as empty.
  ASSERT_FALSE(a.mc->SendP2pMsgHE(900, b.Id(), std::nullopt).err);
  ASSERT_FALSE(a.mc->SendP2pMsgHE(900, b.Id(), Bytes()).err);
  ASSERT_TRUE(testing::Eventually([&] { return box.size() == 3; }));
  // The two messages may arrive in either order, so they are compared as a multiset. The "?"
  // stands for an absent content, which would otherwise look the same as an empty one.
  std::multiset<Bytes> rest{box.at(1).value_or("?"), box.at(2).value_or("?")};
  EXPECT_EQ(rest, (std::multiset<Bytes>{Bytes(1, '\0'), Bytes()}));
  // Getting back the same pipes as before shows that they were reused and not replaced by
  // equivalent ones.
  EXPECT_EQ(a.sec->RatchetSession().GetSendRatchet(b.Id()), sendPipe);
  EXPECT_EQ(b.sec->RatchetSession().GetRecvRatchet(a.Id()), recvPipe);

  // The other direction sets up its own pair of pipes; the waiting variant
  // gets the class-5 answer.
  Inbox atA;
  MessageCenter* bmc = b.mc.get();
  a.mc->Register_p2pHE(901, [&atA, bmc](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                        const Message& m) { atA.Put(m); (void)bmc; });
  // Completes B's wait below. The reply comes in as number 902 in the clear class, and this
  // handler passes its content to flood under the hash the waiting call is listening on.
  b.mc->Register_p2p(902, [](const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message& m) {
    flood::ResponseBytes(m.Body->Hash, m.Body->Content);
  });
  // A raw pointer is captured because the message center holds this handler; a shared_ptr to it in
  // there would form a cycle and keep it alive for good.
  MessageCenter* amc = a.mc.get();
  a.mc->Register_p2pHE(903, [amc](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                  const Message& m) {
    EXPECT_FALSE(amc->SendP2pReplyMsgHE(m, 902, "re:" + m.Body->Content.value_or("")));
  });
  // B asks under 903 through a pipe it sets up now, A's handler answers "re:" plus the text under
  // 902, and the call returns that answer or gives up after 5 seconds.
  auto w = b.mc->SendP2pMsgHEWaitRequest(903, a.Id(), Bytes("ask"), 5s);
  ASSERT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.reply, Bytes("re:ask"));
  EXPECT_TRUE(b.sec->RatchetSession().GetSendRatchet(a.Id()));
  EXPECT_TRUE(a.sec->RatchetSession().GetRecvRatchet(b.Id()));
}

TEST_F(Pair, ContentLayoutAndDamagedOrReplayedContentRefused) {
  LiveNode a(MakeIdentity(21), true), b(MakeIdentity(22), true);
  Join(a, b);
  Inbox box;
  Listen(b, 910, box);

  std::vector<Message> built;
  for (Bytes text : {Bytes("one"), Bytes("two"), Bytes(), Bytes(300, 'x')}) {
    // Builds and encrypts a message without sending it. The test can then damage, reorder and
    // repeat the four contents at will, while A's ratchet has moved on by four messages.
    auto m = a.sec->sendP2pMsgHELoadRatchet(910, b.Id(), text);
    ASSERT_FALSE(m.err) << m.err.Text();
    const Bytes& c = *m.value.Body->Content;
    auto he = UnpackHEContent(c);
    ASSERT_TRUE(he);
    EXPECT_EQ(he->Header.size(), 88u);
    EXPECT_EQ(he->Ciphertext.size(), text.size() + 48);
    // The content is an 8-byte header length, the 88-byte header, an 8-byte ciphertext length and
    // the ciphertext, which is 48 bytes longer than the text. "one" gives 16 + 88 + 51 = 155
    // bytes, and the empty text still gives 152.
    EXPECT_EQ(c.size(), 16 + 88 + text.size() + 48);
    // Offset 96 is the first byte of the ciphertext length. Lengths are little-endian, so it holds
    // the low byte: 51 for "one", and 348 & 0xff = 92 for the 300-byte text.
    EXPECT_EQ(static_cast<uint8_t>(c[8 + 88]), (text.size() + 48) & 0xff);
    EXPECT_EQ(m.value.Head.RecvId, b.Id());
    EXPECT_EQ(m.value.Head.Sender, a.Id());
    EXPECT_TRUE(m.value.Head.Accurate);
    EXPECT_EQ(m.value.Body->Hash.size(), 32u);
    built.push_back(m.value);
  }

  // Hands the message straight to B's session layer in the calling thread, so the checks that
  // follow look at the box at once without polling.
  auto deliver = [&](Message m) {
    m.msgid = version_p2pHE;
    b.sec->Deliver(nullptr, engine::Packet{}, m);
  };
  auto with = [](Message m, Bytes content) {
    m.Body->Content = std::move(content);
    return m;
  };
  const Bytes good = *built[0].Body->Content;
  Bytes flippedCipher = good;
  flippedCipher.back() ^= 1;
  Bytes flippedHeader = good;
  // Skips the 8-byte length and changes byte 20 of the header itself, so both lengths still fit
  // and the refusal has to come from the header's contents.
  flippedHeader[8 + 20] ^= 1;
  Bytes hugeH = good;
  // Sets the top byte of the little-endian header length, making it far larger than any buffer. A
  // bounds check that added to it carelessly could wrap around.
  hugeH[7] = '\x7f';
  Bytes hTooLong = good;
  // One byte too long: of 155 bytes, 16 go to the two lengths, leaving room for a header of at
  // most 139, and this claims 140. The value fits in one byte, so the next byte is zeroed to make
  // the length exactly that.
  hTooLong[0] = static_cast<char>(good.size() - 15);
  hTooLong[1] = 0;
  // The last three cases are too short: 15 bytes cannot hold both lengths, an empty content holds
  // neither, and dropping the final byte leaves 50 bytes where the ciphertext length says 51.
  for (const Bytes& bad : {flippedCipher, flippedHeader, hugeH, hTooLong, good.substr(0, 15), Bytes(),
                           good.substr(0, good.size() - 1)})
    deliver(with(built[0], bad));
  EXPECT_EQ(box.size(), 0u);

  // The refused ones left the receiving ratchet as it was: the genuine
  // content still opens, once; a replay of it is refused.
  deliver(built[0]);
  ASSERT_EQ(box.size(), 1u);
  EXPECT_EQ(box.at(0), Bytes("one"));
  deliver(built[0]);
  EXPECT_EQ(box.size(), 1u);

  // Out of order is fine (skipped keys), each once.
  deliver(built[3]);
  deliver(built[1]);
  deliver(built[2]);
  deliver(built[1]);
  ASSERT_EQ(box.size(), 4u);
  EXPECT_EQ(box.at(1), Bytes(300, 'x'));
  EXPECT_EQ(box.at(2), Bytes("two"));
  EXPECT_EQ(box.at(3), Bytes());

  // A content claimed by another sender is not read with A's pipe.
  Message spoof = built[0];
  spoof.Head.Sender = Bytes(32, '\x01');
  deliver(spoof);
  EXPECT_EQ(box.size(), 4u);
}

TEST_F(Pair, RestartedReceiverAnswersPipeErrorAndSenderSetsUpAgain) {
  LiveNode a(MakeIdentity(31), true), b(MakeIdentity(32), true);
  Join(a, b);
  Inbox box;
  Listen(b, 920, box);
  ASSERT_FALSE(a.mc->SendP2pMsgHE(920, b.Id(), Bytes("before")).err);
  ASSERT_TRUE(testing::Eventually([&] { return box.size() == 1; }));

  b.Restart();
  // The send succeeds because A still has its old pipe and does not wait for B to read the
  // message. B's new session layer has no matching receiving pipe and cannot open it.
  ASSERT_FALSE(a.mc->SendP2pMsgHE(920, b.Id(), Bytes("lost")).err);
  // B sets up its own pipe towards A to carry the 134; A drops its pipe.
  ASSERT_TRUE(testing::Eventually([&] { return !a.sec->RatchetSession().GetSendRatchet(b.Id()); }));
  EXPECT_TRUE(b.sec->RatchetSession().GetSendRatchet(a.Id()));
  EXPECT_TRUE(a.sec->RatchetSession().GetRecvRatchet(b.Id()));
  // The message that met the restarted receiver is not sent again by the session layer; only the
  // next send sets up a new pipe.
  EXPECT_EQ(box.size(), 1u);

  ASSERT_FALSE(a.mc->SendP2pMsgHE(920, b.Id(), Bytes("after")).err);
  ASSERT_TRUE(testing::Eventually([&] { return box.size() == 2; }));
  EXPECT_EQ(box.at(1), Bytes("after"));
}

// Several first sends to one peer at the same moment: one set-up runs, the
// others wait for it and use its pipe, so every message arrives. B holds its
// who-are-you answer until every sender's request could have come in (or a
// second has passed), so that all sends are under way before any pipe exists.
TEST_F(Pair, ConcurrentFirstSendsShareOneSetUp) {
  constexpr int kSenders = 6;
  LiveNode a(MakeIdentity(36), true), b(MakeIdentity(37), true);
  Join(a, b);
  Inbox box;
  Listen(b, 925, box);
  std::mutex gateMu;
  std::condition_variable gateCv;
  // Guarded by gateMu. The offer count below is changed outside that lock, hence the atomic.
  int asked = 0;
  std::atomic<int> offers{0};
  auto bsec = b.sec;
  // Takes the place of the handler Restart registered, then passes the request on to the real
  // SearchAddress, so the set-up still completes.
  b.mc->Register_p2p(config::MSGID_SearchAddr, [&, bsec](const std::shared_ptr<engine::Controller>& c,
                                                         const engine::Packet& p, const Message& m) {
    {
      std::unique_lock<std::mutex> lk(gateMu);
      ++asked;
      gateCv.notify_all();
      // When the senders share one set-up, asked stays at 1 and the wait lasts its full second,
      // which gives the other five time to join. If each ran its own, asked would climb towards 6
      // and the check for exactly one request would fail.
      gateCv.wait_for(lk, 1s, [&] { return asked >= kSenders; });
    }
    bsec->SearchAddress(c, p, m);
  });
  b.mc->Register_p2p(config::MSGID_security_create_pipe,
                     [&offers, bsec](const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                                     const Message& m) {
                       ++offers;
                       bsec->CreatePipe(c, p, m);
                     });

  std::vector<utils::Error> errs(kSenders);
  std::vector<std::thread> senders;
  // Each thread writes only its own element of errs, and the results are read after the joins, so
  // no lock is needed.
  for (int i = 0; i < kSenders; ++i)
    senders.emplace_back([&, i] { errs[i] = a.mc->SendP2pMsgHE(925, b.Id(), Bytes("m") + std::to_string(i)).err; });
  for (auto& t : senders) t.join();
  for (int i = 0; i < kSenders; ++i) EXPECT_FALSE(errs[i]) << i << ": " << errs[i].Text();

  EXPECT_TRUE(testing::Eventually([&] { return box.size() == kSenders; }, 10s)) << box.size();
  std::set<Bytes> got;
  // Arrival order is not fixed, so the texts are compared as sets. With exactly six messages
  // received, six different texts also mean that none came twice.
  for (size_t i = 0; i < box.size(); ++i) got.insert(box.at(i).value_or("?"));
  std::set<Bytes> want;
  for (int i = 0; i < kSenders; ++i) want.insert(Bytes("m") + std::to_string(i));
  EXPECT_EQ(got, want);
  {
    std::lock_guard<std::mutex> lk(gateMu);
    EXPECT_EQ(asked, 1);
  }
  EXPECT_EQ(offers.load(), 1);
  EXPECT_TRUE(a.sec->RatchetSession().GetSendRatchet(b.Id()));
  EXPECT_TRUE(b.sec->RatchetSession().GetRecvRatchet(a.Id()));
  EXPECT_EQ(a.sec->SetUpsUnderWay(), 0u);
}

// Set-ups under way are held per peer and bounded in number: a set-up
// towards one more peer than the bound is refused, and the records go once
// no set-up runs.
TEST_F(Pair, SetUpsUnderWayAreBoundedAndForgotten) {
  SecuritySessionSettings one;
  // Long enough for the first set-up to be still holding the only slot when the second send is
  // tried.
  one.setupWait = 2500ms;
  one.maxSetUps = 1;
  LiveNode a(MakeIdentity(38), true, one), b(MakeIdentity(39), false);
  Join(a, b);
  // B has no session layer: A's set-up towards it waits out its answer.
  std::thread slow([&] {
    EXPECT_EQ(a.mc->SendP2pMsgHE(926, b.Id(), Bytes("x")).err.Text(), config::ERROR_wait_msg_timeout);
  });
  // EXPECT is used because a fatal ASSERT would return from the test with slow still joinable, and
  // destroying such a thread calls std::terminate.
  EXPECT_TRUE(testing::Eventually([&] { return a.sec->SetUpsUnderWay() == 1; }));  // slow is joined below
  // A different peer is needed here, since a second send to B would join the set-up already
  // running instead of asking for another slot.
  EXPECT_EQ(a.mc->SendP2pMsgHE(926, testing::Id32(4242), Bytes("y")).err.Text(), ERROR_too_many_setups);
  slow.join();
  EXPECT_EQ(a.sec->SetUpsUnderWay(), 0u);
}

TEST_F(Pair, PeerWithoutSessionsTimesOutAndNothingIsStored) {
  SecuritySessionSettings quick;
  // Shortens the wait for an answer that will not come; the 5-second limit below is loose enough
  // for a slow machine.
  quick.setupWait = 300ms;
  LiveNode a(MakeIdentity(41), true, quick), b(MakeIdentity(42), false);
  Join(a, b);
  auto t0 = std::chrono::steady_clock::now();
  auto r = a.mc->SendP2pMsgHE(930, b.Id(), Bytes("x"));
  EXPECT_EQ(r.err.Text(), config::ERROR_wait_msg_timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // A set-up that fails leaves neither a half-made pipe nor a record of the peer, so the next send
  // starts from the beginning.
  EXPECT_FALSE(a.sec->RatchetSession().GetSendRatchet(b.Id()));
  EXPECT_FALSE(a.sec->SecurityStoreGet(b.Id()));
}

TEST_F(Pair, ForgedAnswersAndReplayedOffersRefused) {
  SecuritySessionSettings quick;
  quick.setupWait = 300ms;
  // B starts without a session layer so that the test can supply the who-are-you answers itself.
  LiveNode a(MakeIdentity(51), true, quick), b(MakeIdentity(52), false);
  Join(a, b);
  // B answers who-are-you with the record of another node: A keeps waiting.
  Identity other = MakeIdentity(53);
  MessageCenter* bmc = b.mc.get();
  b.mc->Register_p2p(config::MSGID_SearchAddr, [bmc, other](const std::shared_ptr<engine::Controller>&,
                                                            const engine::Packet&, const Message& m) {
    bmc->SendP2pReplyMsg(m, config::MSGID_SearchAddr_recv, other.node.IdInfo.Proto().value);
  });
  EXPECT_EQ(a.mc->SendP2pMsgHE(940, b.Id(), Bytes("x")).err.Text(), config::ERROR_wait_msg_timeout);
  // Its own record with a broken signature: the same.
  b.mc->Register_p2p(config::MSGID_SearchAddr, [bmc](const std::shared_ptr<engine::Controller>&,
                                                     const engine::Packet&, const Message& m) {
    // A copy, so that breaking the signature leaves B's own record whole for the genuine set-up
    // later in this test.
    auto info = bmc->nodeManager().NodeSelf->IdInfo;
    info.Sign[0] ^= 1;
    bmc->SendP2pReplyMsg(m, config::MSGID_SearchAddr_recv, info.Proto().value);
  });
  EXPECT_EQ(a.mc->SendP2pMsgHE(940, b.Id(), Bytes("x")).err.Text(), config::ERROR_wait_msg_timeout);
  EXPECT_FALSE(a.sec->SecurityStoreGet(b.Id()));

  // A pipe offer replayed under a new hash does not reset the pipe; a 134
  // in the clear class does not drop one.
  b.Restart();
  ASSERT_FALSE(a.mc->SendP2pMsgHE(940, b.Id(), Bytes("x")).err);
  auto pipe = b.sec->RatchetSession().GetRecvRatchet(a.Id());
  ASSERT_TRUE(pipe);
  // The same seed byte as A, hence A's own validly signed record. The offers below therefore pass
  // as coming from A.
  Identity ia = MakeIdentity(51);
  ShareKey offer;
  offer.Idinfo = ia.node.IdInfo;
  offer.A_DH_PUK = Key::FromBytes(Bytes(32, '\x09'));
  offer.B_DH_PUK = Key::FromBytes(Bytes(32, '\x0a'));
  // Builds a message from A to B with the given number and content, and marks it with the class it
  // is to be treated as having arrived in.
  auto mkMsg = [&](uint64_t msgid, const Bytes& content, uint64_t cls) {
    Message m = NewMessage(NewMessageHead(*a.nm, a.Id(), b.Id(), b.Id(), true),
                           NewMessageBody(msgid, content, 0, {}, 0));
    EXPECT_FALSE(m.BuildHash());
    m.msgid = cls;
    return m;
  };
  // A new offer with a valid record replaces the receiving pipe, so fresh differs from pipe. The
  // same offer given again must then leave fresh in place.
  b.sec->CreatePipe(nullptr, {}, mkMsg(config::MSGID_security_create_pipe, offer.Proto().value, version_p2p));
  auto fresh = b.sec->RatchetSession().GetRecvRatchet(a.Id());
  EXPECT_NE(fresh, pipe);
  b.sec->CreatePipe(nullptr, {}, mkMsg(config::MSGID_security_create_pipe, offer.Proto().value, version_p2p));
  EXPECT_EQ(b.sec->RatchetSession().GetRecvRatchet(a.Id()), fresh);
  // Another node's record under A's name is refused.
  offer.Idinfo = other.node.IdInfo;
  // A key not offered before, so the refusal must come from the record not matching the sender and
  // not from the offer having been seen already.
  offer.A_DH_PUK = Key::FromBytes(Bytes(32, '\x0b'));
  b.sec->CreatePipe(nullptr, {}, mkMsg(config::MSGID_security_create_pipe, offer.Proto().value, version_p2p));
  EXPECT_EQ(b.sec->RatchetSession().GetRecvRatchet(a.Id()), fresh);

  a.sec->Pipe_error(nullptr, {}, mkMsg(config::MSGID_security_pipe_error, Bytes(1, '\0'), version_p2p));
  EXPECT_TRUE(a.sec->RatchetSession().GetSendRatchet(b.Id()));
}

// An answer 131 is taken only with the record of the node that sent it; an
// attacker holding valid keys of its own cannot answer for another node.
TEST_F(Pair, AnIdentityAnswerIsTakenOnlyFromItsOwnNode) {
  LiveNode a(MakeIdentity(61), true), b(MakeIdentity(62), false);
  Identity mallory = MakeIdentity(63);
  auto brokenB = b.nm->NodeSelf->IdInfo;
  brokenB.Sign[0] ^= 1;
  struct Case {
    const char* what;
    nodeStore::IdInfo record;
    bool taken;
  };
  const Case cases[] = {
      {"the sender's own record", b.nm->NodeSelf->IdInfo, true},
      {"another node's valid record", mallory.node.IdInfo, false},
      {"the sender's record, signature broken", brokenB, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own hash (7000, 7001, 7002), so an answer to one cannot satisfy the wait
    // of another.
    const Bytes hash = testing::Id32(7000 + n++);
    Message m = NewMessage(NewMessageHead(*b.nm, b.Id(), a.Id(), a.Id(), true),
                           NewMessageBody(config::MSGID_SearchAddr_recv, c.record.Proto().value, 0, hash, 0));
    m.Head.Sender = b.Id();
    ASSERT_FALSE(m.BuildReplyHash(0, hash, 0));
    m.msgid = version_p2p;
    // The answer is delivered before WaitResponse is called, so the hash has to be registered
    // first for the answer to be kept.
    flood::RegisterRequest(hash);
    a.sec->SearchAddress_recv(nullptr, {}, m);
    // A refused answer is seen only by the wait running out, so those cases get 100 ms, while an
    // accepted one is allowed up to 2 seconds.
    auto [got, err] = flood::WaitResponse(hash, c.taken ? 2s : 100ms);
    EXPECT_EQ(!err, c.taken);
    if (c.taken) {
      ASSERT_TRUE(got);
      // What the waiting side receives is a SearchNodeInfo with the id and DH key, not the full
      // identity record that came in.
      auto sni = ParserSearchNodeInfo(*got);
      ASSERT_FALSE(sni.err);
      EXPECT_EQ(sni.value.Id, b.Id());
      EXPECT_EQ(sni.value.CPuk, b.nm->NodeSelf->IdInfo.CPuk);
    }
  }
}

// Class-6 messages from 300 made-up senders, several from each: one 134
// answer per sender at a time and few at once; the threads stay bounded and
// an honest peer's class-6 message still arrives.
TEST_F(Pair, MadeUpSendersCannotTakeTheNodesTasks) {
  SecuritySessionSettings bounded;
  bounded.setupWait = 1500ms;
  bounded.maxPipeErrorTasks = 8;
  LiveNode a(MakeIdentity(71), true, bounded), b(MakeIdentity(72), true);
  Join(a, b);
  Inbox box;
  Listen(a, 950, box);
  const size_t threadsBefore = utils::GoWorkerCount();
  size_t peak = 0;
  dr::MessageHE he;
  // The sizes make a well-formed content, 16 + 88 + 64 = 168 bytes, so it unpacks properly and is
  // refused only later, for want of a pipe from its sender.
  he.Header = Bytes(88, '\x11');
  he.Ciphertext = Bytes(64, '\x22');
  const Bytes junk = PackHEContent(he);
  for (int i = 0; i < 300; ++i)
    for (int copy = 0; copy < 3; ++copy) {
      Message m = NewMessage(NewMessageHead(*b.nm, b.Id(), a.Id(), a.Id(), true),
                             NewMessageBody(950, junk, 0, {}, 0));
      // Overwrites the sender after the head is built. The loops give 900 messages from 300 ids,
      // three in a row from each, which tries both the limit per sender and the overall one.
      m.Head.Sender = testing::Id32(90000 + i);
      m.msgid = version_p2pHE;
      a.sec->Deliver(nullptr, {}, m);
      peak = std::max(peak, a.sec->PipeErrorTasks());
    }
  EXPECT_LE(peak, 8u);
  // Allows the 8 answering tasks plus 16 workers for whatever else the two nodes are doing; one
  // thread per made-up sender would go far beyond that.
  EXPECT_LE(utils::GoWorkerCount(), threadsBefore + 8 + 16);
  ASSERT_FALSE(b.mc->SendP2pMsgHE(950, a.Id(), Bytes("honest")).err);
  ASSERT_TRUE(testing::Eventually([&] { return box.size() == 1; }));
  EXPECT_EQ(box.at(0), Bytes("honest"));
  EXPECT_TRUE(testing::Eventually([&] { return a.sec->PipeErrorTasks() == 0; }, 10s));
}

// Valid identities of their own, each offering a pipe: the stores stay
// within their bound.
TEST_F(Pair, ManyIdentitiesOfferingPipesStayWithinTheStoreBound) {
  SecuritySessionSettings small;
  small.maxPeers = 4;
  small.seenOffersPerPeer = 2;
  // One node is enough, because the offers are passed straight to CreatePipe and no connection is
  // used.
  LiveNode b(MakeIdentity(81), true, small);
  for (uint8_t seed = 100; seed < 120; ++seed) {
    Identity x = MakeIdentity(seed);
    for (int k = 0; k < 3; ++k) {
      ShareKey offer;
      offer.Idinfo = x.node.IdInfo;
      // The three offers of one identity differ in both keys, so none counts as a repeat: seed 100
      // gives A_DH_PUK bytes of 100, 101 and 102 with B_DH_PUK bytes of 1, 2 and 3.
      offer.A_DH_PUK = Key::FromBytes(Bytes(32, static_cast<char>(seed + k)));
      offer.B_DH_PUK = Key::FromBytes(Bytes(32, static_cast<char>(k + 1)));
      Message m = NewMessage(NewMessageHead(*b.nm, x.node.IdInfo.Id, b.Id(), b.Id(), true),
                             NewMessageBody(config::MSGID_security_create_pipe, offer.Proto().value, 0, {}, 0));
      m.Head.Sender = x.node.IdInfo.Id;
      ASSERT_FALSE(m.BuildHash());
      m.msgid = version_p2p;
      b.sec->CreatePipe(nullptr, {}, m);
    }
    // The newest identity must have its pipe even when the store is full, so room is made by
    // dropping an older peer and not by turning the newcomer away.
    ASSERT_TRUE(b.sec->RatchetSession().GetRecvRatchet(x.node.IdInfo.Id)) << int(seed);
  }
  // Twenty identities made offers and exactly maxPeers of them are still held.
  EXPECT_EQ(b.sec->RatchetSession().Size(), 4u);
  EXPECT_LE(b.sec->SeenOffersSize(), 4u);
}

TEST(SecurityRecords, RoundTripsPaddingAndRefusals) {
  SearchNodeInfo sni{Bytes(32, 'i'), std::nullopt, Key::FromBytes(Bytes(32, 'k'))};
  auto back = ParserSearchNodeInfo(sni.Proto().value);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value.Id, sni.Id);
  EXPECT_FALSE(back.value.SuperId);
  EXPECT_EQ(back.value.CPuk, sni.CPuk);

  protos::SearchNodeInfo shortKey;
  // A key of three bytes is accepted and filled out to full length, giving the same Key as
  // FromBytes does for "abc". The id was not set and stays absent instead of becoming an empty
  // string.
  shortKey.set_cpuk("abc");
  auto padded = ParserSearchNodeInfo(shortKey.SerializeAsString());
  ASSERT_FALSE(padded.err);
  EXPECT_FALSE(padded.value.Id);
  EXPECT_EQ(padded.value.CPuk, Key::FromBytes("abc"));
  // All three bytes have the varint continuation bit set, so the first field tag never ends and
  // protobuf refuses the input.
  EXPECT_TRUE(ParserSearchNodeInfo(Bytes("\xff\xff\xff", 3)).err);

  Identity id = MakeIdentity(61);
  ShareKey sk{id.node.IdInfo, Key::FromBytes(Bytes(32, '1')), Key::FromBytes(Bytes(32, '2'))};
  auto sk2 = ParseShareKey(sk.Proto().value);
  ASSERT_FALSE(sk2.err);
  EXPECT_EQ(sk2.value.Idinfo, sk.Idinfo);
  EXPECT_EQ(sk2.value.A_DH_PUK, sk.A_DH_PUK);
  EXPECT_EQ(sk2.value.B_DH_PUK, sk.B_DH_PUK);
  protos::ShareKey noId;
  noId.set_a_dh_puk(Bytes(32, '1'));
  EXPECT_EQ(ParseShareKey(noId.SerializeAsString()).err.Text(), ERROR_sharekey_no_idinfo);

  SessionManager sm;
  sm.RemoveSendPipe(Bytes(32, 'z'));  // no session: nothing happens
  EXPECT_FALSE(sm.GetSendRatchet(Bytes(32, 'z')));
  DHOnlyKeystore ks(id.dh);
  const Key k1 = Key::FromBytes(Bytes(32, 'a')), k2 = Key::FromBytes(Bytes(32, 'b')), k3 = Key::FromBytes(Bytes(32, 'c'));
  ASSERT_FALSE(sm.AddSendPipe(Bytes(32, 'p'), k1, k2, k3, ks));
  ASSERT_FALSE(sm.AddRecvPipe(Bytes(32, 'p'), k1, k2, k3, id.dh.PublicKey));
  // The two directions of one peer are dropped separately. The restart case depends on this: A
  // gives up its sending pipe but keeps the receiving pipe that brought B's error message.
  sm.RemoveSendPipe(Bytes(32, 'p'));
  EXPECT_FALSE(sm.GetSendRatchet(Bytes(32, 'p')));
  EXPECT_TRUE(sm.GetRecvRatchet(Bytes(32, 'p')));
}

}  // namespace
}  // namespace marvok::message_center
