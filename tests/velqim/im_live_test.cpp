// The IM layer on a loopback network of five real areas in one process, each
// node with its own IM store: user info, friend lists, offline messages with
// their signal, fetch, receipt and last version, and the edge cases that only
// show between nodes. Ports 25000-25199.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/loopback_net.h"
#include "common/stub_keystore.h"
#include "keystore/keystore_interface.h"
#include "marvok/area.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/nodeStore/addr.h"
#include "marvok/nodeStore/kademlia.h"
#include "velqim/config/config.h"
#include "velqim/imnew/imconfig/imconfig.h"
#include "velqim/imnew/imnew.h"
#include "velqim/test_util.h"

namespace velqim::imnew {
namespace {

using namespace std::chrono_literals;
namespace cfg = velqim::config;
using testutil::Rep;
using utils::Bytes;

// A key store double: one signing key from a seed byte and one X25519 pair.
class SeedKeystore : public test_common::StubKeystore {
 public:
  explicit SeedKeystore(uint8_t seedByte) {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[32], pk[32], sk[64];
    std::fill(std::begin(seed), std::end(seed), seedByte);
    crypto_sign_seed_keypair(pk, sk, seed);
    net_.PublicKey.assign(reinterpret_cast<char*>(pk), 32);
    net_.PrivateKey.assign(reinterpret_cast<char*>(sk), 64);
    randombytes_buf(dh_.PrivateKey.data(), dh_.PrivateKey.size());
    crypto_scalarmult_base(dh_.PublicKey.data(), dh_.PrivateKey.data());
  }
  utils::Result<keystore::DHKeyPair> GetDHKeyPair() const override { return {keystore::DHKeyPair{1, dh_}, {}}; }
  utils::Result<keystore::NetKey> GetNetAddr(std::string_view) const override { return {net_, {}}; }

 private:
  keystore::NetKey net_;
  keystore::crypto::dh::KeyPair dh_;
};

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

// Polls cond every 20 ms for up to `limit`.
bool Eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 20s) {
  return test_common::Eventually(cond, limit, 20ms);
}

struct Node {
  std::unique_ptr<test_common::LoopbackArea> net;
  std::shared_ptr<marvok::Area> area;
  std::shared_ptr<IMNode> im;
  AddressNet id;
};

class FiveAreas : public testing::Test {
 protected:
  static constexpr int kNodes = 5;

  // Node 0 is the seed of the others.
  void StartNet(uint16_t basePort) {
    std::vector<std::string> seeds;
    for (int i = 0; i < kNodes; i++) {
      Node n;
      n.net = std::make_unique<test_common::LoopbackArea>(
          Rep('a', 32), std::make_shared<SeedKeystore>(0x40 + i), "pwd",
          [](marvok::AreaSettings& s) {
            s.discoverPace = 100ms;
            s.discoverRest = 1s;
            s.reconnectBackoff = {200ms, 500ms};
            s.machineIdWait = 1s;
            s.engine.sendTimeout = 3s;
          },
          "im_live", 16);
      ASSERT_TRUE(n.net->area()) << n.net->Error();
      n.net->Start(seeds, static_cast<uint16_t>(basePort + i));
      if (i == 0) seeds.push_back(n.net->Addr());
      n.area = n.net->area();
      n.id = n.area->GetNetId();
      IMSettings is;
      is.workDir = n.net->Dir();
      is.requestTimeout = 5s;
      n.im = IMNode::New(n.area, is);
      n.im->RegisterIM();
      nodes_.push_back(std::move(n));
    }
    // Every node knows the four others as super nodes: requests then end at
    // the same nearest node wherever they start.
    const auto areas = test_common::AreasOf(nodes_, [](const Node& n) { return n.area.get(); });
    test_common::MeshWait w;
    w.limit = 60s;
    ASSERT_TRUE(test_common::WaitMesh(areas, w)) << "the five areas did not meet:\n"
                                                 << test_common::MeshReport(areas);
  }

  void TearDown() override {
    for (auto& n : nodes_) n.net->Stop();
    nodes_.clear();
  }

  // The node nearest to an address (by XOR distance), as routing finds it.
  int Nearest(const AddressNet& addr) const {
    int best = 0;
    for (int i = 1; i < kNodes; i++)
      if (Xor(nodes_[i].id, addr) < Xor(nodes_[best].id, addr)) best = i;  // compares bytes unsigned
    return best;
  }
  static Bytes Xor(const Bytes& a, const Bytes& b) {
    Bytes out(32, 0);
    for (size_t i = 0; i < 32; i++) out[i] = static_cast<char>(a[i] ^ b[i]);
    return out;
  }
  // The nodes nearest to the three responsible addresses of a user.
  std::array<int, 3> Holders(const AddressNet& user) const {
    auto a = IMNode::ResponsibleAddrs(user);
    return {Nearest(a[0]), Nearest(a[1]), Nearest(a[2])};
  }
  // A user key whose address has holders that satisfy pred: a user's records
  // are filed under the address of the key that signs them.
  keystore::crypto::Ed25519KeyPair UserKeyWhere(const std::function<bool(std::array<int, 3>)>& pred) {
    for (int seed = 1; seed < 256; seed++) {
      auto kp = testutil::Key(static_cast<char>(seed));
      if (pred(Holders(marvok::nodeStore::BuildAddr(kp.PublicKey)))) return kp;
    }
    ADD_FAILURE() << "no such user key";
    return user_;
  }

  // Counts what a node's handler under a number has finished with.
  std::shared_ptr<std::atomic<int>> CountHandled(int node, uint64_t msgid) {
    auto n = std::make_shared<std::atomic<int>>(0);
    auto inner = nodes_[node].area->MessageCenter->router().GetHandler(msgid);
    nodes_[node].im->Register_p2p(msgid, [n, inner](const ControllerPtr& c, const Packet& p, const Message& m) {
      if (inner) inner(c, p, m);
      ++*n;
    });
    return n;
  }

  // Counts what reaches a node under a number, then runs the handler it had.
  std::shared_ptr<std::atomic<int>> Count(int node, uint64_t msgid) {
    auto n = std::make_shared<std::atomic<int>>(0);
    auto inner = nodes_[node].area->MessageCenter->router().GetHandler(msgid);
    nodes_[node].im->Register_p2p(msgid, [n, inner](const ControllerPtr& c, const Packet& p, const Message& m) {
      ++*n;
      if (inner) inner(c, p, m);
    });
    return n;
  }

  std::vector<Node> nodes_;
  const keystore::crypto::Ed25519KeyPair user_ = testutil::Key(7), other_ = testutil::Key(9);
};

TEST_F(FiveAreas, UserInfoAndFriendList) {
  StartNet(25000);
  // The uploader is itself the holder of address 1: that 700 runs inside its
  // own sending call. Three different holders.
  const auto key = UserKeyWhere([](auto h) { return h[0] != h[1] && h[1] != h[2] && h[0] != h[2]; });
  const AddressNet u = marvok::nodeStore::BuildAddr(key.PublicKey);
  auto h = Holders(u);
  const int up = h[0];
  auto info = Signed(key, "", u, 3, "profile of u");
  ASSERT_FALSE(nodes_[up].im->UpdateUserinfo(info));
  EXPECT_EQ(nodes_[up].im->store().FindUserInfo(u).value, info.Proto().value);
  for (int k : h)
    ASSERT_TRUE(Eventually([&] { return nodes_[k].im->store().FindUserInfo(u).value == info.Proto().value; }))
        << "holder " << k;
  // Fetched from a node that holds nothing, and from the holder of address 2
  // (which asks address 1 first).
  int far = 0;
  while (far == h[0] || far == h[1] || far == h[2]) far++;
  for (int from : {far, h[1], up}) {
    auto [got, err] = nodes_[from].im->GetUserInfoRemote(u);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(got) << "from " << from;
    EXPECT_EQ(*got, info);
  }

  // A friend list, sent to the three addresses, served as stored.
  auto friends = Signed(key, "", u, 1, "friends of u");
  for (const auto& a : IMNode::ResponsibleAddrs(u))
    ASSERT_FALSE(nodes_[far].im->Send(cfg::MSGID_imnew_upload_friend_list, a, friends.Proto().value).err);
  for (int k : h)
    ASSERT_TRUE(Eventually([&] { return nodes_[k].im->store().FindUserFriendList(u).value != ""; }));
  for (int i = 0; i < 3; i++) {
    auto r = nodes_[up].im->Request(cfg::MSGID_imnew_get_friend_list, IMNode::ResponsibleAddrs(u)[i], u);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_TRUE(r.reply);
    EXPECT_EQ(*r.reply, friends.Proto().value);
  }
  // Nobody's friend list: answered without content.
  auto r = nodes_[up].im->Request(cfg::MSGID_imnew_get_friend_list, IMNode::ResponsibleAddrs(Rep('z', 32))[0],
                                  Rep('z', 32));
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(IMNode::HasContent(r.reply));
}

TEST_F(FiveAreas, UserInfoEdgeCases) {
  StartNet(25040);
  const auto key = UserKeyWhere([](auto h) { return h[0] != h[1] && h[1] != h[2] && h[0] != h[2]; });
  const AddressNet u = marvok::nodeStore::BuildAddr(key.PublicKey);
  auto h = Holders(u);
  int asker = 0;
  while (asker == h[0] || asker == h[1] || asker == h[2]) asker++;

  // Unknown user: all three asked, no record, no error.
  auto unknown = Count(asker, cfg::MSGID_imnew_get_userinfo_recv);
  auto [none, nerr] = nodes_[asker].im->GetUserInfoRemote(u);
  EXPECT_FALSE(nerr);
  EXPECT_FALSE(none);
  EXPECT_EQ(unknown->load(), 3);

  // A record signed by another key than its EDPuk is stored nowhere.
  auto forged = Signed(key, "", u, 1, "forged");
  forged.EDPuk = other_.PublicKey;
  ASSERT_FALSE(nodes_[asker].im->UpdateUserinfo(forged));
  // An undecodable record at address 1 and a good one at address 2.
  auto good = Signed(key, "", u, 2, "good");
  ASSERT_FALSE(nodes_[h[0]].im->store().Ledis()->Save(imconfig::BuildDBKeyUserinfo(u), "\x0a\x05\x01"));
  ASSERT_FALSE(nodes_[h[1]].im->store().SaveUserInfo(good));
  auto [got, err] = nodes_[asker].im->GetUserInfoRemote(u);
  ASSERT_FALSE(err);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, good);
  EXPECT_EQ(nodes_[h[2]].im->store().FindUserInfo(u).value, "");

  // An answer that arrives after its request gave up: the holder of address
  // 3 answers a 701 only after 1.5 s, the asker waits 1 s.
  std::atomic<int> late{0};
  std::weak_ptr<IMNode> holder = nodes_[h[2]].im;
  nodes_[h[2]].im->Register_search_super(cfg::MSGID_imnew_get_userinfo,
                                         [holder, &late](const ControllerPtr&, const Packet&, const Message& m) {
                                           std::this_thread::sleep_for(1500ms);
                                           if (auto n = holder.lock())
                                             n->Reply(m, cfg::MSGID_imnew_get_userinfo_recv, Bytes("late answer"));
                                           ++late;
                                         });
  IMSettings quick;
  quick.requestTimeout = 1s;
  auto impatient = IMNode::New(nodes_[asker].area, quick);  // shares the asker's area
  auto answers = Count(asker, cfg::MSGID_imnew_get_userinfo_recv);
  auto r = impatient->Request(cfg::MSGID_imnew_get_userinfo, IMNode::ResponsibleAddrs(u)[2], u);
  EXPECT_EQ(r.err.Text(), "wait message timeout");
  ASSERT_TRUE(Eventually([&] { return answers->load() == 1; }));
  // It went nowhere: the next request gets its own answer.
  auto again = nodes_[asker].im->Request(cfg::MSGID_imnew_get_userinfo, IMNode::ResponsibleAddrs(u)[1], u);
  ASSERT_FALSE(again.err);
  ASSERT_TRUE(again.reply);
  EXPECT_EQ(*again.reply, good.Proto().value);
  ASSERT_TRUE(Eventually([&] { return late.load() == 1; }));
}

TEST_F(FiveAreas, OfflineMessageSignalFetchReceiptLastVersion) {
  StartNet(25080);
  // Receiver: node r, whose id is the user; sender: node s, not a holder.
  const int rcv = 4;
  const AddressNet to = nodes_[rcv].id;
  auto h = Holders(to);
  int snd = 0;
  while (snd == rcv || snd == h[0] || snd == h[1] || snd == h[2]) {
    snd++;
    if (snd == kNodes) {
      snd = (rcv + 1) % kNodes;
      break;
    }
  }
  auto signals = Count(rcv, cfg::MSGID_imnew_msg_semaphore);
  std::vector<std::shared_ptr<std::atomic<int>>> taken;
  for (int k : h) taken.push_back(CountHandled(k, cfg::MSGID_imnew_send_msg));
  // The sending node's own key (the node's id is the address of its key).
  const auto sndKey = testutil::Key(static_cast<char>(0x40 + snd));
  ASSERT_EQ(marvok::nodeStore::BuildAddr(sndKey.PublicKey), nodes_[snd].id);

  // Signed by a key that is not the sending node's: kept nowhere.
  ASSERT_FALSE(nodes_[snd].im->SendMessage(Signed(user_, nodes_[snd].id, to, 5, "forged")));
  // From names a third party: the copies are kept under the sending node.
  const AddressNet third = Rep('3', 32);
  for (uint64_t v : {3, 12, 9}) ASSERT_FALSE(nodes_[snd].im->SendMessage(Signed(sndKey, third, to, v, "hi")));
  ASSERT_TRUE(Eventually([&] { return signals->load() == 4; }));
  // Each holder has handled all four (a holder may be reached twice when it
  // holds two addresses).
  for (auto& t : taken) ASSERT_TRUE(Eventually([&] { return t->load() >= 4; }));
  for (int k : h)
    ASSERT_TRUE(Eventually([&] {
      auto last = nodes_[k].im->store().GetMsgLastDB(nodes_[snd].id, to).value;
      if (!last || last->Version != 12) return false;
      for (uint64_t v : {3, 9, 12})
        if (nodes_[k].im->store().Ledis()->Find(imconfig::BuildDBKeyUserMsgMember(nodes_[snd].id, to, v)).value.empty())
          return false;
      return true;
    })) << "holder " << k << " snd " << snd << " h " << h[0] << h[1] << h[2];
  for (int k : h) EXPECT_FALSE(nodes_[k].im->store().GetMsgLastDB(third, to).value);

  // The receiver fetches its unread copies from address 1.
  auto addr1 = IMNode::ResponsibleAddrs(to)[0];
  auto r = nodes_[rcv].im->Request(cfg::MSGID_imnew_get_msg, addr1, std::nullopt);
  ASSERT_FALSE(r.err) << r.err.Text();
  auto list = bean::ParseUserMessageList(r.reply).value;
  ASSERT_TRUE(list);
  ASSERT_EQ(list->List.size(), 3u);
  for (const auto& m : list->List) {
    EXPECT_EQ(m.From, nodes_[snd].id);
    EXPECT_EQ(m.To, to);
    EXPECT_EQ(m.Content, "hi");
  }
  EXPECT_EQ(list->List[0].Version, 3u);
  EXPECT_EQ(list->List[2].Version, 12u);

  // 719: the highest version of the pair; a pair without messages gets one
  // answer without content.
  UserMessage q;
  q.From = nodes_[snd].id;
  q.To = to;
  auto lastAnswers = Count(rcv, cfg::MSGID_IMNEW_msg_last_recv);
  auto lr = nodes_[rcv].im->Request(cfg::MSGID_IMNEW_msg_last, addr1, q.Proto().value);
  ASSERT_FALSE(lr.err) << lr.err.Text();
  auto last = bean::ParseUserMessage(lr.reply).value;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Version, 12u);
  q.From = third;
  lr = nodes_[rcv].im->Request(cfg::MSGID_IMNEW_msg_last, addr1, q.Proto().value);
  EXPECT_FALSE(lr.err);
  EXPECT_FALSE(IMNode::HasContent(lr.reply));
  EXPECT_EQ(lastAnswers->load(), 2);

  // The receipt up to 9 is stored; the next fetch serves 12 at once.
  UserMessageList receipt;
  UserMessage e;
  e.From = nodes_[snd].id;
  e.To = to;
  e.Version = 9;
  receipt.List.push_back(e);
  ASSERT_FALSE(nodes_[rcv].im->Send(cfg::MSGID_imnew_get_msg_receipt, addr1, receipt.Proto().value).err);
  ASSERT_TRUE(Eventually([&] { return nodes_[h[0]].im->store().unReadNum(nodes_[snd].id, to) == 9; }));
  r = nodes_[rcv].im->Request(cfg::MSGID_imnew_get_msg, addr1, std::nullopt);
  ASSERT_FALSE(r.err);
  list = bean::ParseUserMessageList(r.reply).value;
  ASSERT_TRUE(list);
  ASSERT_EQ(list->List.size(), 1u);
  EXPECT_EQ(list->List[0].Version, 12u);

  // A stranger's receipt far above the conversation marks no more than its
  // last stored message read, and one for a conversation that holds nothing
  // stores nothing: the sender's next message is still kept and served.
  int stranger = 0;
  while (stranger == rcv || stranger == snd) stranger++;
  auto receipts = CountHandled(h[0], cfg::MSGID_imnew_get_msg_receipt);
  UserMessageList forged;
  UserMessage high = e;
  high.Version = uint64_t(1) << 62;
  forged.List.push_back(high);
  UserMessage none = e;
  none.From = Rep('n', 32);
  none.Version = 7;
  forged.List.push_back(none);
  ASSERT_FALSE(nodes_[stranger].im->Send(cfg::MSGID_imnew_get_msg_receipt, addr1, forged.Proto().value).err);
  ASSERT_TRUE(Eventually([&] { return receipts->load() == 1; }));
  EXPECT_EQ(nodes_[h[0]].im->store().unReadNum(nodes_[snd].id, to), 12u);
  EXPECT_EQ(nodes_[h[0]].im->store().unReadNum(none.From, to), 0u);
  EXPECT_TRUE(nodes_[h[0]].im->store().Ledis()->Find(imconfig::BuildDBKeyUserMsgReceipt(none.From, to)).value.empty());
  ASSERT_FALSE(nodes_[snd].im->SendMessage(Signed(sndKey, nodes_[snd].id, to, 13, "after")));
  ASSERT_TRUE(Eventually([&] {
    auto last = nodes_[h[0]].im->store().GetMsgLastDB(nodes_[snd].id, to).value;
    return last && last->Version == 13;
  }));
  r = nodes_[rcv].im->Request(cfg::MSGID_imnew_get_msg, addr1, std::nullopt);
  ASSERT_FALSE(r.err);
  list = bean::ParseUserMessageList(r.reply).value;
  ASSERT_TRUE(list);
  ASSERT_EQ(list->List.size(), 1u);
  EXPECT_EQ(list->List[0].Content, "after");
}

TEST(AreaIM, SendMessageOfflineSendsNothing) {
  test_common::TempDir dir("im_live_off");
  auto [area, err] = marvok::NewArea(Rep('a', 32), std::make_shared<SeedKeystore>(0x60), "pwd",
                                     test_common::LoopbackSettings(dir.Path(), 16));
  ASSERT_FALSE(err);
  IMSettings is;
  is.workDir = dir.Path();
  auto im = IMNode::New(area, is);
  im->RegisterIM();
  std::atomic<int> signals{0};
  im->Register_p2p(cfg::MSGID_imnew_msg_semaphore,
                   [&](const ControllerPtr&, const Packet&, const Message&) { ++signals; });
  // Addressed to this node itself: a 710 would run here at once.
  EXPECT_EQ(im->SendMessage(Signed(testutil::Key(7), area->GetNetId(), area->GetNetId(), 1, "hi")).Text(),
            "node offline");
  EXPECT_EQ(signals.load(), 0);
  auto [got, gerr] = im->GetUserInfoRemote(area->GetNetId());
  EXPECT_FALSE(gerr);
  EXPECT_FALSE(got);
  area->Destroy();
  im.reset();
}

// The process default: its area becomes the settings' `Area`, its store is
// the process store in "imdb" of the working folder, and a second start does
// nothing. Run in a child process, since the process store opens once.
TEST(ProcessDefault, RegisterIMMakesTheOneDefaultNode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto dir = std::filesystem::temp_directory_path() / ("im_default_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        marvok::AreaSettings s;
        s.confDir = dir.string();
        s.addrBook = std::make_shared<marvok::addr_manager::AddrBook>(dir.string(),
                                                                      [] { return std::vector<std::string>{}; });
        s.msgChannl = std::make_shared<marvok::MessageVOChan>(16);
        auto a = marvok::NewArea(Rep('a', 32), std::make_shared<SeedKeystore>(0x70), "pwd", s).value;
        auto b = marvok::NewArea(Rep('a', 32), std::make_shared<SeedKeystore>(0x71), "pwd", s).value;
        bool ok = !Default() && !imconfig::Area();
        RegisterIM(a);
        auto node = Default();
        ok = ok && node && node->area() == a && imconfig::Area() == a;
        ok = ok && &node->store() == &imdb::Default() && std::filesystem::is_directory(dir / "imdb");
        ok = ok && node->store().SaveUserInfo(Signed(testutil::Key(7), "", Rep('u', 32), 1, "p")).ok();
        ok = ok && a->MessageCenter->router().GetHandler(cfg::MSGID_imnew_upload_userinfo) != nullptr;
        RegisterIM(b);
        ok = ok && Default() == node && imconfig::Area() == a &&
             !b->MessageCenter->router().GetHandler(cfg::MSGID_imnew_upload_userinfo);
        a->Destroy();
        b->Destroy();
        std::filesystem::current_path("/");
        std::filesystem::remove_all(dir);
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velqim::imnew
