// The IM node on one node with a bare message center: the start and its
// registrations, the responsible addresses, and every user-level handler
// driven through its own local delivery (a request whose nearest node is this
// one runs its handler inside the sending call).
#include "velqim/imnew/imnew.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "common/null_session.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/nodeStore/addr.h"
#include "marvok/nodeStore/node_manager.h"
#include "velqim/config/config.h"
#include "velqim/imnew/imconfig/imconfig.h"
#include "velqim/test_util.h"

namespace velqim::imnew {
namespace {

namespace cfg = velqim::config;
using testutil::H;
using testutil::Rep;
using utils::Bytes;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("imnew_test_" + std::to_string(getpid()) + "_" + std::to_string(++n));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// A signed record of the given use.
UserMessage Signed(const keystore::crypto::Ed25519KeyPair& kp, AddressNet from, AddressNet to, uint64_t version,
                   std::string content) {
  UserMessage m;
  m.From = std::move(from);
  m.To = std::move(to);
  m.EDPuk = kp.PublicKey;
  m.CurPuk = Rep('c', 32);
  m.Version = version;
  m.Content = std::move(content);
  m.Time = 1700000000;
  m.Sign = testutil::SignWith(kp, m.Proto().value);
  return m;
}

// One node, online through a peer session that drops what it is sent, and
// alone in its node table: every search-super request is its own.
class OneNode : public testing::Test {
 protected:
  void SetUp() override {
    marvok::nodeStore::Node self;
    self.IdInfo.Id = Self;
    nm_ = std::make_shared<marvok::nodeStore::NodeManager>(std::make_shared<marvok::nodeStore::Node>(self));
    nm_->NodeSelf->SetIsSuper(true);
    eng_ = marvok::engine::Engine::NewEngine("imnew_test");
    eng_->sessions().storeSession(Rep('p', 32), std::make_shared<test_common::NullSession>(Rep('p', 32)));
    mc_ = MessageCenter::NewMessageCenter(nm_, eng_, nullptr, nullptr, nullptr);
    IMSettings s;
    s.workDir = dir_.path.string();
    s.requestTimeout = std::chrono::seconds(2);
    node_ = IMNode::New(mc_, s);
    node_->RegisterIM();
    // Count the answers before handing them on to the waiters.
    for (uint64_t n : {cfg::MSGID_imnew_get_userinfo_recv, cfg::MSGID_imnew_get_friend_list_recv,
                       cfg::MSGID_imnew_get_msg_recv, cfg::MSGID_IMNEW_msg_last_recv}) {
      auto inner = mc_->router().GetHandler(n);
      node_->Register_p2p(n, [this, n, inner](const ControllerPtr& c, const Packet& p, const Message& m) {
        {
          std::lock_guard<std::mutex> g(mu_);
          answers_.push_back({n, m.Body->Content});
        }
        inner(c, p, m);
      });
    }
  }

  std::vector<std::pair<uint64_t, Content>> Answers() {
    std::lock_guard<std::mutex> g(mu_);
    return answers_;
  }

  // A request as it arrives from `sender`.
  static Message Arrived(uint64_t msgid, const AddressNet& sender, Content content) {
    Message m;
    m.Head.Sender = sender;
    m.Head.RecvId = Self;
    marvok::message_center::MessageBody b;
    b.MessageId = msgid;
    static int n = 0;
    b.Hash = Rep(static_cast<char>(++n), 32);
    b.Content = std::move(content);
    m.Body = b;
    return m;
  }

  // This node's id is the address of its own key, as a node's is.
  inline static const keystore::crypto::Ed25519KeyPair selfKp_ = testutil::Key(5);
  inline static const AddressNet Self = marvok::nodeStore::BuildAddr(selfKp_.PublicKey);
  const keystore::crypto::Ed25519KeyPair kp_ = testutil::Key(7), other_ = testutil::Key(9);
  // The user of kp_: its records are filed under the address of its key.
  const AddressNet U = marvok::nodeStore::BuildAddr(kp_.PublicKey), F = Rep('f', 32);

  TempDir dir_;
  std::shared_ptr<marvok::nodeStore::NodeManager> nm_;
  std::shared_ptr<marvok::engine::Engine> eng_;
  std::shared_ptr<MessageCenter> mc_;
  std::shared_ptr<IMNode> node_;
  std::mutex mu_;
  std::vector<std::pair<uint64_t, Content>> answers_;
};

TEST(ResponsibleAddrs, QuarterEntriesOneTwoThree) {
  struct Case {
    Bytes id, a1, a2, a3;
  } cases[] = {
      {Bytes(32, 0), H("3f") + Rep('\xff', 31), H("7f") + Rep('\xff', 30) + H("fe"),
       H("bf") + Rep('\xff', 30) + H("fd")},
      {H("c0") + Bytes(31, 0), H("ff") + Rep('\xff', 31), H("bf") + Rep('\xff', 30) + H("fe"),
       H("7f") + Rep('\xff', 30) + H("fd")},
      // An id equal to q1: address 1 is 32 zero bytes, not shortened.
      {H("3f") + Rep('\xff', 31), Bytes(32, 0), H("40") + Bytes(30, 0) + H("01"), H("80") + Bytes(30, 0) + H("02")},
  };
  for (const auto& c : cases) {
    auto a = IMNode::ResponsibleAddrs(c.id);
    EXPECT_EQ(a[0], c.a1);
    EXPECT_EQ(a[1], c.a2);
    EXPECT_EQ(a[2], c.a3);
  }
}

TEST_F(OneNode, RegisterIMResolvesEveryUserNumber) {
  for (uint64_t n : {700, 701, 702, 703, 704, 705, 706, 707, 708, 709, 710, 719, 720})
    EXPECT_TRUE(mc_->router().GetHandler(n)) << n;
  for (uint64_t n : {711, 718}) EXPECT_FALSE(mc_->router().GetHandler(n)) << n;
  // A second start registers nothing again (the counting wrappers stay).
  node_->RegisterIM();
  ASSERT_TRUE(node_->store().FindUserInfo(U).err.ok());
}

TEST_F(OneNode, UserInfoUploadedAndFetched) {
  auto info = Signed(kp_, "", U, 4, "profile");
  ASSERT_FALSE(node_->UpdateUserinfo(info));
  auto [got, err] = node_->GetUserInfoRemote(U);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, info);
  // Address 1 answered; 2 and 3 were not asked.
  EXPECT_EQ(Answers().size(), 1u);
}

TEST_F(OneNode, UnknownUserAsksAllThreeAndGivesNothing) {
  auto [got, err] = node_->GetUserInfoRemote(U);
  EXPECT_FALSE(err);
  EXPECT_FALSE(got);
  auto a = Answers();
  ASSERT_EQ(a.size(), 3u);
  for (const auto& [n, c] : a) EXPECT_FALSE(c) << n;
}

TEST_F(OneNode, UploadsThatDoNotVerifyOrDecodeAreNotStored) {
  auto forged = Signed(kp_, "", U, 1, "profile");
  forged.EDPuk = other_.PublicKey;  // signed by another key than the one it carries
  auto undecodable = H("0a 05 01");  // From runs past the end
  for (uint64_t n : {cfg::MSGID_imnew_upload_userinfo, cfg::MSGID_imnew_upload_friend_list}) {
    node_->mc().router().GetHandler(n)(nullptr, {}, Arrived(n, F, forged.Proto().value));
    node_->mc().router().GetHandler(n)(nullptr, {}, Arrived(n, F, undecodable));
    node_->mc().router().GetHandler(n)(nullptr, {}, Arrived(n, F, std::nullopt));
  }
  EXPECT_EQ(node_->store().FindUserInfo(U).value, "");
  EXPECT_EQ(node_->store().FindUserFriendList(U).value, "");
}

TEST_F(OneNode, UserRecordsOnlyUnderTheAddressOfTheirKey) {
  // A stranger's records for U, each verifying under the stranger's own key.
  auto stranger = Signed(other_, "", U, 9, "stranger's keys");
  auto wrongLength = Signed(kp_, "", U + "x", 1, "long id");
  for (uint64_t n : {cfg::MSGID_imnew_upload_userinfo, cfg::MSGID_imnew_upload_friend_list}) {
    for (const auto& rec : {stranger, wrongLength}) {
      ASSERT_TRUE(rec.Verify_UserMsg());
      node_->mc().router().GetHandler(n)(nullptr, {}, Arrived(n, F, rec.Proto().value));
    }
  }
  EXPECT_EQ(node_->store().FindUserInfo(U).value, "");
  EXPECT_EQ(node_->store().FindUserFriendList(U).value, "");
  EXPECT_EQ(node_->store().FindUserInfo(U + "x").value, "");

  // A serving node that holds such a record anyway (stored before this
  // check, or a node that does not check) is not believed by the asker.
  ASSERT_FALSE(node_->store().SaveUserInfo(stranger));
  auto [none, nerr] = node_->GetUserInfoRemote(U);
  EXPECT_FALSE(nerr);
  EXPECT_FALSE(none);

  // The user's own record replaces it and is what the asker gets.
  auto own = Signed(kp_, "", U, 10, "own keys");
  ASSERT_FALSE(node_->UpdateUserinfo(own));
  auto [got, err] = node_->GetUserInfoRemote(U);
  ASSERT_FALSE(err);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, own);

  // Ids of the wrong length are answered without content and never looked up.
  for (uint64_t n : {cfg::MSGID_imnew_get_userinfo, cfg::MSGID_imnew_get_friend_list}) {
    auto r = node_->Request(n, IMNode::ResponsibleAddrs(U)[0], Bytes(65536, 'z'));
    ASSERT_FALSE(r.err) << n;
    EXPECT_FALSE(r.reply) << n;
  }
}

TEST_F(OneNode, FriendListStoredAndServedAsStored) {
  auto list = Signed(kp_, "", U, 2, "friends");
  node_->Send(cfg::MSGID_imnew_upload_friend_list, IMNode::ResponsibleAddrs(U)[0], list.Proto().value);
  auto r = node_->Request(cfg::MSGID_imnew_get_friend_list, IMNode::ResponsibleAddrs(U)[0], U);
  ASSERT_FALSE(r.err) << r.err.Text();
  ASSERT_TRUE(r.reply);
  EXPECT_EQ(*r.reply, list.Proto().value);
}

TEST_F(OneNode, RequestsWithoutContentGetNoAnswer) {
  for (uint64_t n : {cfg::MSGID_imnew_get_userinfo, cfg::MSGID_imnew_get_friend_list,
                     cfg::MSGID_imnew_get_msg_receipt}) {
    mc_->router().GetHandler(n)(nullptr, {}, Arrived(n, Self, std::nullopt));
    mc_->router().GetHandler(n)(nullptr, {}, Arrived(n, Self, Bytes()));
  }
  EXPECT_TRUE(Answers().empty());
}

TEST_F(OneNode, OfflineMessageKeptOnlyFromTheHolderOfItsKey) {
  // Signed by U's key: kept only when the node that sent it is U; From is
  // the sending node whatever it names.
  auto msg = Signed(kp_, F, Self, 5, "hello");
  auto arrive = [&](const AddressNet& sender, const UserMessage& m) {
    mc_->router().GetHandler(cfg::MSGID_imnew_send_msg)(nullptr, {},
                                                        Arrived(cfg::MSGID_imnew_send_msg, sender, m.Proto().value));
  };
  // A stranger files U's record as its own, or replaces U's message of the
  // same version with one of its own key, or invents one as U: all dropped.
  const AddressNet stranger = marvok::nodeStore::BuildAddr(other_.PublicKey);
  arrive(stranger, msg);
  arrive(Rep('r', 32), msg);
  arrive(U, Signed(other_, U, Self, 5, "forged"));
  EXPECT_FALSE(node_->store().GetMsgLastDB(stranger, Self).value);
  EXPECT_FALSE(node_->store().GetMsgLastDB(Rep('r', 32), Self).value);
  EXPECT_FALSE(node_->store().GetMsgLastDB(U, Self).value);
  EXPECT_EQ(node_->store().Ledis()->GetDB()->ZCard(imconfig::BuildDBKeyUserMsgList(Self)).value, 0);

  // U's own: kept under U.
  arrive(U, msg);
  auto last = node_->store().GetMsgLastDB(U, Self);
  ASSERT_TRUE(last.value);
  EXPECT_EQ(last.value->Version, 5u);
  EXPECT_FALSE(node_->store().GetMsgLastDB(F, Self).value);
  arrive(U, Signed(other_, U, Self, 5, "forged"));
  auto [list, err] = node_->store().GetUserMessage(Self);
  ASSERT_TRUE(list && list->List.size() == 1);
  EXPECT_EQ(list->List[0].From, U);
  EXPECT_EQ(list->List[0].Content, "hello");
}

TEST_F(OneNode, LastVersionIsTheHighestAndAnsweredOnce) {
  // Self sends to U: the 706 copies are stored under Self.
  for (uint64_t v : {3, 12, 9}) ASSERT_FALSE(node_->SendMessage(Signed(selfKp_, Self, U, v, "m")));
  UserMessage q;
  q.From = Self;
  q.To = U;
  auto addr = IMNode::ResponsibleAddrs(U)[0];
  auto r = node_->Request(cfg::MSGID_IMNEW_msg_last, addr, q.Proto().value);
  ASSERT_FALSE(r.err) << r.err.Text();
  auto [rec, perr] = bean::ParseUserMessage(std::string_view(*r.reply));
  ASSERT_FALSE(perr);
  UserMessage want;
  want.Version = 12;
  EXPECT_EQ(*rec, want);

  answers_.clear();
  q.From = F;  // no messages from F
  r = node_->Request(cfg::MSGID_IMNEW_msg_last, addr, q.Proto().value);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(IMNode::HasContent(r.reply));
  auto a = Answers();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].first, cfg::MSGID_IMNEW_msg_last_recv);

  // An undecodable 719 is dropped without answer.
  answers_.clear();
  mc_->router().GetHandler(cfg::MSGID_IMNEW_msg_last)(nullptr, {},
                                                      Arrived(cfg::MSGID_IMNEW_msg_last, Self, H("08")));
  EXPECT_TRUE(Answers().empty());
}

TEST_F(OneNode, UnreadFetchAndReceipt) {
  for (uint64_t v : {1, 2, 3}) ASSERT_FALSE(node_->SendMessage(Signed(selfKp_, Self, Self, v, "m")));
  auto addr = IMNode::ResponsibleAddrs(Self)[0];
  auto r = node_->Request(cfg::MSGID_imnew_get_msg, addr, std::nullopt);
  ASSERT_FALSE(r.err) << r.err.Text();
  auto [list, err] = bean::ParseUserMessageList(std::string_view(*r.reply));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->List.size(), 3u);

  UserMessageList receipt;
  UserMessage e;
  e.From = Self;
  e.To = Self;
  e.Version = 2;
  receipt.List.push_back(e);
  // An entry naming a 64 KiB id is left out; the others are kept.
  UserMessage huge = e;
  huge.From = Bytes(65536, 'x');
  receipt.List.push_back(huge);
  node_->Send(cfg::MSGID_imnew_get_msg_receipt, addr, receipt.Proto().value);
  EXPECT_EQ(node_->store().unReadNum(Self, Self), 2u);
  EXPECT_TRUE(node_->store().Ledis()->Find(imconfig::BuildDBKeyUserMsgReceipt(huge.From, Self)).value.empty());
  r = node_->Request(cfg::MSGID_imnew_get_msg, addr, std::nullopt);
  auto again = bean::ParseUserMessageList(std::string_view(*r.reply)).value;
  ASSERT_TRUE(again);
  ASSERT_EQ(again->List.size(), 1u);
  EXPECT_EQ(again->List[0].Version, 3u);
}

TEST_F(OneNode, AnswerAfterTheRequestGaveUpIsDropped) {
  // A 701 handler that answers only after the requester stopped waiting.
  std::vector<Message> held;
  std::mutex mu;
  mc_->Register_search_super(cfg::MSGID_imnew_get_userinfo,
                             [&](const ControllerPtr&, const Packet&, const Message& m) {
                               std::lock_guard<std::mutex> g(mu);
                               held.push_back(m);
                             });
  auto r = node_->Request(cfg::MSGID_imnew_get_userinfo, IMNode::ResponsibleAddrs(U)[0], U);
  EXPECT_EQ(r.err.Text(), "wait message timeout");
  ASSERT_EQ(held.size(), 1u);
  const std::string tag = held[0].Body->Hash;
  EXPECT_FALSE(marvok::message_center::flood::IsRegistered(tag));
  ASSERT_FALSE(node_->Reply(held[0], cfg::MSGID_imnew_get_userinfo_recv, Bytes("late")));
  EXPECT_FALSE(marvok::message_center::flood::IsRegistered(tag));
  EXPECT_EQ(Answers().size(), 1u);  // it arrived, and went nowhere
}

// A peer session that counts what it is sent and can refuse it.
class CountingSession : public test_common::NullSession {
 public:
  CountingSession(std::string name, bool fail) : NullSession(std::move(name)), fail_(fail) {}
  utils::Error Send(uint64_t, const utils::Bytes*, const utils::Bytes*, std::chrono::nanoseconds) override {
    ++sent;
    return fail_ ? utils::Error("send refused") : utils::Error();
  }
  std::atomic<int> sent{0};

 private:
  bool fail_;
};

// A super node whose three peers sit exactly on the responsible addresses of
// a user; the peer at address `failing` (1-based, 0: none) refuses sends.
struct ThreePeers {
  std::shared_ptr<marvok::nodeStore::NodeManager> nm;
  std::shared_ptr<marvok::engine::Engine> eng;
  std::shared_ptr<MessageCenter> mc;
  std::shared_ptr<IMNode> node;
  std::vector<std::shared_ptr<CountingSession>> peers;

  ThreePeers(const AddressNet& user, int failing) {
    marvok::nodeStore::Node self;
    self.IdInfo.Id = Rep('s', 32);
    nm = std::make_shared<marvok::nodeStore::NodeManager>(std::make_shared<marvok::nodeStore::Node>(self));
    nm->NodeSelf->SetIsSuper(true);
    eng = marvok::engine::Engine::NewEngine("imnew_three");
    auto addrs = IMNode::ResponsibleAddrs(user);
    for (int j = 0; j < 3; j++) {
      marvok::nodeStore::Node n;
      n.IdInfo.Id = addrs[j];
      n.SetIsSuper(true);
      nm->AddNode(n);
      peers.push_back(std::make_shared<CountingSession>(addrs[j], failing == j + 1));
      eng->sessions().storeSession(addrs[j], peers.back());
    }
    mc = MessageCenter::NewMessageCenter(nm, eng, nullptr, nullptr, nullptr);
    node = IMNode::New(mc);
  }
  std::vector<int> Sent() const {
    std::vector<int> out;
    for (const auto& p : peers) out.push_back(p->sent.load());
    return out;
  }
};

TEST(IMNodeSends, UpdateUserinfoReportsOnlyAddressThree) {
  const AddressNet user = Rep('u', 32);
  struct Case {
    int failing;
    bool err;
  } cases[] = {{0, false}, {1, false}, {2, false}, {3, true}};
  for (const auto& c : cases) {
    ThreePeers w(user, c.failing);
    auto err = w.node->UpdateUserinfo(Signed(testutil::Key(7), "", user, 1, "p"));
    EXPECT_EQ(bool(err), c.err) << c.failing;
    if (c.err) EXPECT_EQ(err.Text(), "send refused");
    EXPECT_EQ(w.Sent(), (std::vector<int>{1, 1, 1})) << c.failing;
  }
}

TEST(IMNodeSends, SendMessageStopsAtTheFirstFailure) {
  const AddressNet user = Rep('u', 32);
  struct Case {
    int failing;
    std::vector<int> sent;  // 706 attempts per address
  } cases[] = {{1, {1, 0, 0}}, {2, {1, 1, 0}}, {3, {1, 1, 1}}};
  for (const auto& c : cases) {
    ThreePeers w(user, c.failing);
    auto err = w.node->SendMessage(Signed(testutil::Key(7), Rep('s', 32), user, 1, "hi"));
    EXPECT_EQ(err.Text(), "send refused") << c.failing;
    // No 710 follows a failed 706.
    EXPECT_EQ(w.Sent(), c.sent) << c.failing;
  }
  // All three taken: the 710 goes on to the receiver's way as a fourth packet.
  ThreePeers w(user, 0);
  ASSERT_FALSE(w.node->SendMessage(Signed(testutil::Key(7), Rep('s', 32), user, 1, "hi")));
  auto sent = w.Sent();
  EXPECT_EQ(sent[0] + sent[1] + sent[2], 4);
}

// Per-node state of a layer above: one object per type and node, made from
// the node when it can be.
struct LayerState {
  explicit LayerState(IMNode& n) : self(n.GetNetId()) {}
  AddressNet self;
  int uses = 0;
};
struct PlainState {
  int uses = 0;
};

TEST_F(OneNode, StateIsOnePerTypeAndNode) {
  auto a = node_->State<LayerState>();
  a->uses++;
  EXPECT_EQ(node_->State<LayerState>(), a);
  EXPECT_EQ(node_->State<LayerState>()->uses, 1);
  EXPECT_EQ(a->self, Self);
  EXPECT_EQ(node_->State<PlainState>()->uses, 0);
  auto other = IMNode::New(mc_);
  EXPECT_NE(other->State<LayerState>(), a);
}

TEST_F(OneNode, HandlersOfANodeThatIsGoneDropTheMessage) {
  struct Layer {
    int calls = 0;
    void On(const ControllerPtr&, const Packet&, const Message&) { calls++; }
  };
  auto layer = std::make_shared<Layer>();
  auto h = IMNode::Bind(layer, &Layer::On);
  h(nullptr, {}, Arrived(1, Self, std::nullopt));
  EXPECT_EQ(layer->calls, 1);
  layer.reset();
  h(nullptr, {}, Arrived(1, Self, std::nullopt));  // no object, no call

  // The node's own registrations hold it weakly as well.
  auto upload = mc_->router().GetHandler(cfg::MSGID_imnew_upload_userinfo);
  node_.reset();
  upload(nullptr, {}, Arrived(cfg::MSGID_imnew_upload_userinfo, F, Signed(kp_, "", U, 1, "p").Proto().value));
}

TEST(IMNodeStore, AStoreThatFailsToOpenStopsNoRegistration) {
  TempDir dir;
  // The store folder's place is taken by a file.
  std::ofstream(dir.path / "imdb") << "x";
  marvok::nodeStore::Node self;
  self.IdInfo.Id = Rep('s', 32);
  auto nm = std::make_shared<marvok::nodeStore::NodeManager>(std::make_shared<marvok::nodeStore::Node>(self));
  auto mc = MessageCenter::NewMessageCenter(nm, marvok::engine::Engine::NewEngine("imnew_closed"), nullptr, nullptr,
                                            nullptr);
  IMSettings s;
  s.workDir = dir.path.string();
  auto node = IMNode::New(mc, s);
  node->RegisterIM();
  EXPECT_TRUE(mc->router().GetHandler(cfg::MSGID_imnew_upload_userinfo));
  EXPECT_EQ(node->store().FindUserInfo(Rep('u', 32)).err.Text(), "ledis db not open");
  // Without any session the client operations fail offline.
  EXPECT_EQ(node->SendMessage(UserMessage{}).Text(), "node offline");
  EXPECT_EQ(node->UpdateUserinfo(UserMessage{}).Text(), "node offline");
}

}  // namespace
}  // namespace velqim::imnew
