// The group protocol on a loopback network of five real nodes (Area, IM node
// and election each), built once for the suite. Every test works on a group
// id of its own. Records are signed with the nodes' own keys, as the SDK does.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "common/eventually.h"
#include "keystore/crypto/hash.h"
#include "marvok/nodeStore/quarter.h"
#include "velqim/group/live_net.h"
#include "velqim/group/records.h"
#include "velqim/config/config.h"
#include "velqim/imnew/imconfig/imconfig.h"
#include "velqim/test_util.h"

namespace velqim::imnew::group {
namespace {

using namespace records;
namespace cfg = velqim::config;

class GroupLive : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    live::LiveSettings s;
    s.nodes = 5;
    s.basePort = 27100;
    // Ids that fit in each other's tables, so the five meet as super nodes.
    s.seedBase = live::FullMeshSeedBase(s.nodes, 1000);
    net_ = new live::LiveNet(s);
    meshed_ = net_->Error().empty() && net_->WaitMesh(std::chrono::seconds(60));
  }
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(net_->Error().empty()) << net_->Error();
    ASSERT_TRUE(meshed_) << "the five nodes did not meet";
  }

  static Ed25519KeyPair KeyOf(live::LiveNode& n) { return {n.key->Net().PrivateKey, n.key->Net().PublicKey}; }
  // A fresh group id per call.
  static AddressNet NewGroupId() {
    static std::atomic<int> seq{0};
    return keystore::crypto::Sha256("group-" + std::to_string(++seq) + "-" + std::to_string(getpid()));
  }
  Group& G(size_t k) { return *(*net_)[k].group; }

  static live::LiveNet* net_;
  static bool meshed_;
};

live::LiveNet* GroupLive::net_ = nullptr;
bool GroupLive::meshed_ = false;

TEST_F(GroupLive, CreateOnOneNodeReadFromAnother) {
  const AddressNet gid = NewGroupId();
  const auto owner = KeyOf((*net_)[0]);
  const GroupInfo sent = SignedInfo(owner, gid, "friends");
  auto [got, err] = G(0).CreateGroup(sent);
  ASSERT_FALSE(err);
  EXPECT_EQ(got, sent);
  for (size_t reader = 1; reader < net_->Size(); reader++) {
    auto [read, rerr] = G(reader).GetGroupInfoMsg(gid);
    ASSERT_FALSE(rerr) << reader;
    ASSERT_TRUE(read) << reader;
    EXPECT_EQ(*read, sent) << reader;
  }
}

TEST_F(GroupLive, InfoUpdatesOnlyFromTheOwnersKey) {
  const AddressNet gid = NewGroupId();
  const auto owner = KeyOf((*net_)[0]);
  const auto other = KeyOf((*net_)[1]);
  ASSERT_EQ(G(0).CreateGroup(SignedInfo(owner, gid, "first")).value.GroupId, gid);

  const GroupInfo renamed = SignedInfo(owner, gid, "renamed", 2);
  ASSERT_FALSE(G(0).UpdateGroupInfo(renamed));
  // 8012 has no answer: read until the serving nodes have it.
  auto readName = [&](size_t k) {
    auto [r, e] = G(k).GetGroupInfoMsg(gid);
    return r ? r->NickName : std::string("<none>");
  };
  test_common::Eventually([&] { return readName(3) == "renamed"; }, std::chrono::seconds(20),
                          std::chrono::milliseconds(50));
  EXPECT_EQ(readName(3), "renamed");

  ASSERT_FALSE(G(1).UpdateGroupInfo(SignedInfo(other, gid, "taken over", 3)));
  // A create under the same id from the other key is refused as well, and
  // since it waits for every answer, the refused update has been handled by
  // then on each serving node that the create reached.
  auto [taken, terr] = G(1).CreateGroup(SignedInfo(other, gid, "taken over", 3));
  EXPECT_FALSE(terr);
  EXPECT_EQ(taken, GroupInfo{});
  for (size_t k = 0; k < net_->Size(); k++) EXPECT_EQ(readName(k), "renamed") << k;
}

TEST_F(GroupLive, MemberListsInVersions) {
  const AddressNet gid = NewGroupId();
  auto& ownerNode = (*net_)[2];
  const auto owner = KeyOf(ownerNode);
  ASSERT_EQ(G(2).CreateGroup(SignedInfo(owner, gid, "g")).value.GroupId, gid);
  const auto v1 = SignedList(owner, gid, {ownerNode.Id()});
  const auto v2 = SignedList(owner, gid, {ownerNode.Id(), (*net_)[4].Id()});
  auto [r1, e1] = G(2).UpdateGroupMemberList(v1);
  ASSERT_FALSE(e1);
  EXPECT_EQ(r1.Code, 200);
  auto [r2, e2] = G(2).UpdateGroupMemberList(v2);
  ASSERT_FALSE(e2);
  EXPECT_EQ(r2.Code, 200);

  // The list is read from address 1's node, which stores one version per
  // upload even when several responsible addresses end at it (the same
  // signed list arriving again adds no version).
  GroupMemberList q;
  q.GroupId = gid;
  auto [latest, lerr] = G(4).GetGroupMemberListRemote(q);
  ASSERT_FALSE(lerr);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Version, 2);
  EXPECT_EQ(latest->List, v2.List);
  EXPECT_TRUE(bean::VerifyGroupMemberListSign(*latest));
  q.Version = 1;
  auto [older, oerr] = G(4).GetGroupMemberListRemote(q);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->List, v1.List);

  std::vector<AddressNet> many;
  for (int k = 0; k < 101; k++) many.push_back(keystore::crypto::Sha256("m" + std::to_string(k)));
  auto [big, berr] = G(2).UpdateGroupMemberList(SignedList(owner, gid, many));
  EXPECT_FALSE(berr);
  EXPECT_EQ(big.Code, imconfig::ERROR_GROUP_MAX_LEN);
  EXPECT_EQ(big.Msg, imconfig::ERROR_GROUP_MAX_LEN_Msg);
  auto [foreign, ferr] = G(3).UpdateGroupMemberList(SignedList(KeyOf((*net_)[3]), gid, {(*net_)[3].Id()}));
  EXPECT_FALSE(ferr);
  EXPECT_EQ(foreign.Code, ERROR_GROUP_NOT_OWNER);
  q.Version = 0;
  auto [still, serr] = G(4).GetGroupMemberListRemote(q);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->Version, 2);
}

TEST_F(GroupLive, MessagesPulledPageByPageAndForgedPullsGetNothing) {
  const AddressNet gid = NewGroupId();
  auto& ownerNode = (*net_)[0];
  auto& memberNode = (*net_)[3];
  const auto owner = KeyOf(ownerNode);
  const auto member = KeyOf(memberNode);
  ASSERT_EQ(G(0).CreateGroup(SignedInfo(owner, gid, "chat")).value.GroupId, gid);
  ASSERT_EQ(G(0).UpdateGroupMemberList(SignedList(owner, gid, {ownerNode.Id(), memberNode.Id()})).value.Code, 200);

  constexpr int kCount = 120;
  for (int k = 1; k <= kCount; k++)
    ASSERT_FALSE(G(0).SendGroupMsg(GroupMsg(owner, gid, "text " + std::to_string(k)))) << k;

  // Non-member and forged pulls: nothing, and the member's mark stays.
  UserMessage otherKey = Pull(member, gid);
  otherKey.Sign.clear();
  otherKey.Sign = testutil::SignWith(KeyOf((*net_)[1]), otherKey.Json());
  UserMessage wireSigned = Pull(member, gid);
  wireSigned.Sign.clear();
  wireSigned.Sign = testutil::SignWith(member, wireSigned.Proto().value);
  const UserMessage stale = Pull(member, gid, 1700000000);
  struct Case {
    const char* name;
    size_t from;
    UserMessage req;
  };
  const Case refused[] = {
      {"non-member", 1, Pull(KeyOf((*net_)[1]), gid)},
      {"wrong key", 1, otherKey},
      {"signed over the wire form", 3, wireSigned},
      {"an old time", 3, stale},
  };
  // A page saying "not in the group" encodes to nothing: every case is
  // answered without content, and no page is returned.
  for (const auto& c : refused) {
    auto [l, err] = G(c.from).GetGroupMsg(c.req);
    EXPECT_EQ(err.Text(), ERROR_no_group_page) << c.name;
    EXPECT_FALSE(l) << c.name;
  }

  // The member's pulls: page by page, each moving the read mark. Messages
  // are stored as they arrive; wait until the first serving node has all.
  // Messages are stored as they arrive: wait until address 1's node, which
  // serves the pulls, holds them all (each once).
  auto& first = net_->NearestTo(marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(gid)[1]);
  test_common::Eventually([&] { return first.im->store().getGroupMsgVersion(gid) >= kCount; },
                          std::chrono::seconds(30), std::chrono::milliseconds(50));
  ASSERT_EQ(first.im->store().getGroupMsgVersion(gid), kCount);

  auto [p1, e1] = G(3).GetGroupMsg(Pull(member, gid));
  ASSERT_FALSE(e1) << e1.Text();
  ASSERT_TRUE(p1);
  EXPECT_TRUE(p1->InGroup);
  ASSERT_EQ(p1->List.size(), 100u);
  EXPECT_EQ(p1->Read, 100);
  // The receipt travels apart from the pull, and the next pull may pass it
  // on the way: that pull gets the same page again. Wait, bounded, for the
  // page after it.
  std::optional<UserMessageList> p2;
  for (int tries = 0; tries < 200 && !p2; tries++) {
    auto [l, e2] = G(3).GetGroupMsg(Pull(member, gid));
    ASSERT_FALSE(e2) << e2.Text();
    ASSERT_TRUE(l);
    if (l->Read != p1->Read)
      p2 = std::move(l);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(p2) << "the page after the first never came";
  ASSERT_EQ(p2->List.size(), static_cast<size_t>(kCount - 100));
  EXPECT_EQ(p2->Read, kCount);
  // Handlers run side by side, so the serving node numbers the messages in
  // arrival order; the two pages hold each message once.
  std::set<std::string> texts;
  for (const auto* p : {&*p1, &*p2})
    for (const auto& m : p->List) texts.insert(m.Content);
  EXPECT_EQ(texts.size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(texts.count("text 1") && texts.count("text " + std::to_string(kCount)));
  // Address 1 drained: the other two, whose numbering and marks are their
  // own, serve their copies in turn, until every address is drained.
  for (int pulls = 0;; pulls++) {
    ASSERT_LT(pulls, 10);
    auto [p3, e3] = G(3).GetGroupMsg(Pull(member, gid));
    ASSERT_FALSE(e3) << e3.Text();
    ASSERT_TRUE(p3);
    EXPECT_TRUE(p3->InGroup);
    if (p3->List.empty()) {
      EXPECT_EQ(p3->Read, 0);
      break;
    }
    for (const auto& m : p3->List) EXPECT_TRUE(texts.count(m.Content)) << m.Content;
  }
  // Every message is a signed group message of the owner.
  for (const auto& m : p1->List) EXPECT_TRUE(m.Verify_UserMsg());
}

// Waits, bounded, until pred holds.
template <class P>
bool Eventually(P pred) {
  return test_common::Eventually(pred, std::chrono::seconds(30), std::chrono::milliseconds(20));
}

TEST_F(GroupLive, StrangersCannotDeletePostAsMembersOrFillTheStore) {
  const AddressNet gid = NewGroupId();
  auto& ownerNode = (*net_)[0];
  auto& strangerNode = (*net_)[1];
  auto& memberNode = (*net_)[3];
  const auto owner = KeyOf(ownerNode), stranger = KeyOf(strangerNode), member = KeyOf(memberNode);
  ASSERT_EQ(G(0).CreateGroup(SignedInfo(owner, gid, "chat")).value.GroupId, gid);
  ASSERT_EQ(G(0).UpdateGroupMemberList(SignedList(owner, gid, {ownerNode.Id(), memberNode.Id()})).value.Code, 200);
  const auto addrs = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(gid);
  std::vector<live::LiveNode*> serving;
  for (int i = 1; i <= 3; i++) serving.push_back(&net_->NearestTo(addrs[i]));
  auto dropped = [&] {
    uint64_t n = 0;
    for (size_t k = 0; k < net_->Size(); k++) n += (*net_)[k].group->DroppedGroupMsgs();
    return n;
  };
  auto infoHeld = [&](live::LiveNode* n) { return !n->im->store().FindGroupInfo_DB(gid).value.empty(); };

  // The stranger's delete over its own sessions: the info stays.
  for (int i = 1; i <= 3; i++) ASSERT_FALSE(strangerNode.im->Send(cfg::MSGID_imnew_del_group, addrs[i], gid).err);
  // Posts as the member under the stranger's key, as itself, and into 300
  // made-up groups: each refused at every node it reaches.
  UserMessage asMember = GroupMsg(stranger, gid, "I am the member");
  asMember.From = memberNode.Id();
  asMember.Sign.clear();
  asMember.Sign = testutil::SignWith(stranger, asMember.Proto().value);
  const uint64_t before = dropped();
  // Refused by every serving node: the sender is told.
  ASSERT_EQ(G(1).SendGroupMsg(asMember).Text(), ERROR_group_msg_not_kept);
  // Refused by every serving node: the sender is told.
  ASSERT_EQ(G(1).SendGroupMsg(GroupMsg(stranger, gid, "let me in")).Text(), ERROR_group_msg_not_kept);
  std::vector<AddressNet> madeUp;
  for (int k = 0; k < 300; k++) {
    madeUp.push_back(NewGroupId());
    ASSERT_EQ(G(1).SendGroupMsg(GroupMsg(stranger, madeUp.back(), "x")).Text(), ERROR_group_msg_not_kept) << k;
  }
  EXPECT_TRUE(Eventually([&] { return dropped() >= before + 302 * 3; })) << dropped() - before;
  // The honest member's message arrives while (and after) the stranger's
  // went nowhere.
  ASSERT_FALSE(G(3).SendGroupMsg(GroupMsg(member, gid, "hello")));
  auto& first = *serving[0];
  ASSERT_TRUE(Eventually([&] { return first.im->store().getGroupMsgVersion(gid) >= 1; }));
  auto [page, perr] = G(3).GetGroupMsg(Pull(member, gid));
  ASSERT_FALSE(perr) << perr.Text();
  ASSERT_TRUE(page);
  ASSERT_EQ(page->List.size(), 1u);
  EXPECT_EQ(page->List[0].Content, "hello");
  EXPECT_EQ(page->List[0].From, memberNode.Id());
  for (auto* n : serving) {
    EXPECT_TRUE(infoHeld(n));
    for (const auto& g : madeUp) ASSERT_EQ(n->im->store().getGroupMsgVersion(g), 0);
  }

  // Deletes each serving node has handled, counted after its handler ran.
  std::map<live::LiveNode*, std::shared_ptr<std::atomic<int>>> deletes;
  for (auto* n : serving) {
    if (deletes.count(n)) continue;
    auto count = std::make_shared<std::atomic<int>>(0);
    auto inner = n->area->MessageCenter->router().GetHandler(cfg::MSGID_imnew_del_group);
    n->area->Register_search_super(cfg::MSGID_imnew_del_group,
                                   [count, inner](const std::shared_ptr<marvok::engine::Controller>& c,
                                                  const marvok::engine::Packet& p,
                                                  const marvok::message_center::Message& m) {
                                     inner(c, p, m);
                                     ++*count;
                                   });
    deletes[n] = count;
  }
  // The owner's delete in the clear over its own sessions, and the
  // stranger's end to end: the info stays.
  std::map<live::LiveNode*, int> want;
  for (int i = 1; i <= 3; i++) {
    ASSERT_FALSE(ownerNode.im->Send(cfg::MSGID_imnew_del_group, addrs[i], gid).err);
    want[serving[i - 1]]++;
  }
  for (auto& [n, count] : deletes) {
    if (n == &strangerNode) continue;
    ASSERT_FALSE(strangerNode.area->SendP2pMsgHE(cfg::MSGID_imnew_del_group, n->Id(), gid).err);
    want[n]++;
  }
  for (auto& [n, count] : deletes) {
    if (n == &ownerNode || n == &strangerNode) continue;
    ASSERT_TRUE(Eventually([&, n = n, count = count] { return count->load() >= want[n]; })) << count->load();
    EXPECT_TRUE(infoHeld(n));
  }
  // The owner's end to end to each serving node: gone on every one but its
  // own (a message it delivers to itself comes in no class).
  for (auto& [n, count] : deletes) {
    if (n != &ownerNode) {
      ASSERT_FALSE(ownerNode.area->SendP2pMsgHE(cfg::MSGID_imnew_del_group, n->Id(), gid).err);
    }
  }
  for (auto* n : serving) {
    if (n == &ownerNode) continue;
    EXPECT_TRUE(Eventually([&] { return !infoHeld(n); }));
  }
}

}  // namespace
}  // namespace velqim::imnew::group
