// Strangers against a group on the in-process network (fake_net.h): deletes
// that do not come over the owner's own session, records of other keys for
// the group's id, group messages that speak for members they are not, and
// floods of lists and messages for groups that do not exist. Each script
// shows the refusal and then that the owner's and the members' own message,
// list change and pull still work.
#include <gtest/gtest.h>

#include "velqim/config/config.h"
#include "velqim/group/fake_net.h"
#include "velqim/group/one_group.h"
#include "velqim/group/records.h"
#include "velqim/imnew/group/group.h"
#include "velqim/test_util.h"

namespace velqim::imnew::group {
namespace {

namespace cfg = velqim::config;
using namespace fake;
using namespace records;

// The group of OneGroup, created and listing the owner and the member, and a
// stranger's node.
class Strangers : public fake::OneGroup {
 protected:
  void SetUp() override {
    OneGroup::SetUp();
    strangerNode_ = &net_.Add(AddrOf(stranger_));
    info_ = SignedInfo(owner_, G_, "g");
    ASSERT_EQ(ownerNode_->group->CreateGroup(info_).value, info_);
    ASSERT_EQ(ownerNode_->group->UpdateGroupMemberList(SignedList(owner_, G_, {AddrOf(owner_), AddrOf(member_)}))
                  .value.Code,
              200);
  }

  int64_t Messages(int i) { return serving_[i]->store->getGroupMsgVersion(G_); }
  bool InfoHeld(int i) { return !serving_[i]->store->FindGroupInfo_DB(G_).value.empty(); }
  uint64_t Dropped() {
    uint64_t n = 0;
    for (int i = 1; i <= 3; i++) n += serving_[i]->group->DroppedGroupMsgs();
    return n;
  }

  // The honest group at work: the member's message is kept by every serving
  // node, a list change by the owner takes effect, and the pull serves it.
  void HonestGroupWorks(const std::string& text) {
    int64_t before[4];
    for (int i = 1; i <= 3; i++) before[i] = Messages(i);
    ASSERT_FALSE(memberNode_->group->SendGroupMsg(GroupMsg(member_, G_, text)));
    for (int i = 1; i <= 3; i++) EXPECT_EQ(Messages(i), before[i] + 1) << text << i;
    const int64_t listBefore = serving_[1]->store->getGroupMemberVer(G_);
    auto [r, lerr] = ownerNode_->group->UpdateGroupMemberList(
        SignedList(owner_, G_, {AddrOf(owner_), AddrOf(member_), Rep(static_cast<char>(listBefore + 1), 32)}));
    ASSERT_FALSE(lerr);
    EXPECT_EQ(r.Code, 200) << text;
    EXPECT_EQ(serving_[1]->store->getGroupMemberVer(G_), listBefore + 1) << text;
    ASSERT_FALSE(memberNode_->group->SendGroupMsg(GroupMsg(member_, G_, text + " after the change")));
    auto [page, perr] = memberNode_->group->GetGroupMsg(Pull(member_, G_));
    ASSERT_FALSE(perr);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->InGroup) << text;
    ASSERT_FALSE(page->List.empty()) << text;
    EXPECT_EQ(page->List.back().Content, text + " after the change");
  }

  Ed25519KeyPair stranger_ = testutil::Key(5);
  GroupInfo info_;
  Node* strangerNode_ = nullptr;
};

TEST_F(Strangers, DeleteOnlyEndToEndFromTheOwner) {
  struct Case {
    const char* name;
    Node* from;
    bool claimOwner;  // the head names the owner as its sender
    Node* relay;      // the session the packet arrives on, if not the sender's
    uint64_t cls;     // routing class
  };
  const uint64_t kSearchSuper = 3, kP2p = 5;
  const Case refused[] = {
      {"stranger claiming to be the owner", strangerNode_, true, nullptr, kSearchSuper},
      {"stranger as itself", strangerNode_, false, nullptr, kSearchSuper},
      {"stranger as itself, end to end", strangerNode_, false, nullptr, marvok::message_center::version_p2pHE},
      {"relayed by a member, claiming the owner", strangerNode_, true, memberNode_, kSearchSuper},
      {"the owner's over its own session, in the clear", ownerNode_, true, nullptr, kSearchSuper},
      {"the owner's point to point, in the clear", ownerNode_, true, nullptr, kP2p},
      {"on no session (multicast or local)", strangerNode_, true, serving_[1], 0},
  };
  for (const auto& c : refused) {
    for (int i = 1; i <= 3; i++) {
      Node* relay = c.relay == serving_[1] ? serving_[i] : c.relay;
      net_.DeliverAs(c.from, c.claimOwner ? AddrOf(owner_) : c.from->id, relay, cfg::MSGID_imnew_del_group,
                     addrs_[i], G_, c.cls);
      EXPECT_TRUE(InfoHeld(i)) << c.name << i;
    }
  }
  HonestGroupWorks("after refused deletes");

  // The owner's, end to end: deleted, and the id is not taken up again by
  // anyone, the owner's old records replayed included.
  for (int i = 1; i <= 3; i++) net_.DeliverEndToEnd(ownerNode_, cfg::MSGID_imnew_del_group, addrs_[i], G_);
  for (int i = 1; i <= 3; i++) EXPECT_FALSE(InfoHeld(i)) << i;
  GroupInfo takeover = SignedInfo(stranger_, G_, "mine");
  EXPECT_EQ(strangerNode_->group->CreateGroup(takeover).value, GroupInfo{});
  EXPECT_EQ(strangerNode_->group->CreateGroup(info_).value, GroupInfo{});
  ASSERT_FALSE(strangerNode_->group->UpdateGroupInfo(SignedInfo(stranger_, G_, "mine", 5)));
  ASSERT_FALSE(strangerNode_->group->UpdateGroupInfo(SignedInfo(owner_, G_, "replayed", 5)));
  EXPECT_EQ(strangerNode_->group->UpdateGroupMemberList(SignedList(stranger_, G_, {AddrOf(stranger_)})).value.Code,
            ERROR_GROUP_UNKNOWN);
  const uint64_t dropped = Dropped();
  ASSERT_EQ(strangerNode_->group->SendGroupMsg(GroupMsg(stranger_, G_, "mine now")).Text(), ERROR_group_msg_not_kept);
  ASSERT_EQ(memberNode_->group->SendGroupMsg(GroupMsg(member_, G_, "deleted group")).Text(), ERROR_group_msg_not_kept);
  EXPECT_EQ(Dropped(), dropped + 6);
  for (int i = 1; i <= 3; i++) {
    EXPECT_FALSE(InfoHeld(i)) << i;
    EXPECT_EQ(serving_[i]->election->inits.size(), 1u) << i;  // only the real creation
  }
}

TEST_F(Strangers, LostInfoIsNotTakenByAnotherKey) {
  // A serving node that lost the info (not deleted by the owner) still holds
  // the group's lists, which name the group's key.
  ASSERT_FALSE(serving_[1]->store->DelGroup_DB(G_));
  auto d = net_.Deliver(strangerNode_, cfg::MSGID_imnew_create_group_info, addrs_[1],
                        SignedInfo(stranger_, G_, "mine").Proto().value);
  EXPECT_FALSE(InfoHeld(1));
  // The group's own key restores it.
  net_.Deliver(ownerNode_, cfg::MSGID_imnew_create_group_info, addrs_[1], info_.Proto().value);
  EXPECT_EQ(serving_[1]->store->FindGroupInfo_DB(G_).value, info_.Proto().value);
  HonestGroupWorks("after the restore");
}

TEST_F(Strangers, InfoOnlyFromTheKeyOfItsOwnerAndNeverOlder) {
  GroupInfo namesOther = SignedInfo(stranger_, Rep(0x61, 32), "owner is not the signer");
  namesOther.Owner = AddrOf(owner_);
  namesOther.Sign = testutil::SignWith(stranger_, [&] {
    GroupInfo u = namesOther;
    u.Sign.clear();
    return u.Proto().value;
  }());
  GroupInfo shortId = SignedInfo(stranger_, Rep(0x62, 31), "short id");
  for (const auto& g : {namesOther, shortId}) {
    ASSERT_TRUE(bean::VerifyGroupInfoSign(g));
    EXPECT_EQ(strangerNode_->group->CreateGroup(g).value, GroupInfo{});
  }
  // The owner's update, then its older record sent again by a stranger.
  const GroupInfo v2 = SignedInfo(owner_, G_, "v2", 2);
  ASSERT_FALSE(ownerNode_->group->UpdateGroupInfo(v2));
  ASSERT_FALSE(strangerNode_->group->UpdateGroupInfo(info_));
  EXPECT_EQ(strangerNode_->group->CreateGroup(info_).value, GroupInfo{});
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->FindGroupInfo_DB(G_).value, v2.Proto().value) << i;
  // An update of a group nobody created creates nothing.
  ASSERT_FALSE(strangerNode_->group->UpdateGroupInfo(SignedInfo(stranger_, Rep(0x63, 32), "new", 2)));
  for (int i = 1; i <= 3; i++) EXPECT_TRUE(serving_[i]->store->FindGroupInfo_DB(Rep(0x63, 32)).value.empty());
  HonestGroupWorks("after refused records");
}

TEST_F(Strangers, GroupMessagesSpeakOnlyForMembers) {
  serving_[2]->election->held.insert(G_);
  UserMessage asMember = GroupMsg(stranger_, G_, "I am the member");
  asMember.From = AddrOf(member_);
  asMember.Sign = testutil::SignWith(stranger_, [&] {
    UserMessage u = asMember;
    u.Sign.clear();
    return u.Proto().value;
  }());
  UserMessage badSign = GroupMsg(member_, G_, "x");
  badSign.Content = "altered";
  UserMessage longTo = GroupMsg(member_, G_ + "!", "long group id");
  struct Case {
    const char* name;
    UserMessage m;
  };
  const Case cases[] = {
      {"From names a member, signed by the stranger's key", asMember},
      {"the stranger as itself, not a member", GroupMsg(stranger_, G_, "let me in")},
      {"signature does not verify", badSign},
      {"a group id that is not 32 bytes", longTo},
      {"a made-up group", GroupMsg(stranger_, Rep(0x70, 32), "nobody's")},
  };
  for (const auto& c : cases) {
    const uint64_t before = Dropped();
    for (int i = 1; i <= 3; i++)
      net_.Deliver(strangerNode_, cfg::MSGID_IMNEW_send_group_msg, addrs_[i], c.m.Proto().value);
    EXPECT_EQ(Dropped(), before + 3) << c.name;
    for (int i = 1; i <= 3; i++) EXPECT_EQ(Messages(i), 0) << c.name << i;
    EXPECT_TRUE(serving_[2]->election->handed.empty()) << c.name;
  }
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMsgVersion(Rep(0x70, 32)), 0) << i;
  HonestGroupWorks("the member's own");
  ASSERT_EQ(serving_[2]->election->handed.size(), 2u);
  EXPECT_EQ(serving_[2]->election->handed[0].From, AddrOf(member_));

  // A member taken off the latest list is refused from then on.
  ASSERT_EQ(ownerNode_->group->UpdateGroupMemberList(SignedList(owner_, G_, {AddrOf(owner_)})).value.Code, 200);
  const uint64_t before = Dropped();
  // Refused by every serving node: the sender is told.
  ASSERT_EQ(memberNode_->group->SendGroupMsg(GroupMsg(member_, G_, "still here?")).Text(), ERROR_group_msg_not_kept);
  EXPECT_EQ(Dropped(), before + 3);
}

TEST_F(Strangers, ListsForMadeUpGroupsAndCopiesOfOldListsStoreNothing) {
  for (int k = 0; k < 3000; k++) {
    Bytes g = Rep(0, 28) + std::string(reinterpret_cast<const char*>(&k), 4);
    auto [r, err] = strangerNode_->group->UpdateGroupMemberList(SignedList(stranger_, g, {AddrOf(stranger_)}));
    ASSERT_FALSE(err);
    ASSERT_EQ(r.Code, ERROR_GROUP_UNKNOWN) << k;
    if (k % 500 == 0)
      for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMemberVer(g), 0) << k << i;
  }
  struct Case {
    const char* name;
    GroupMemberList l;
    int32_t code;
  };
  GroupMemberList strayEntry = SignedList(owner_, G_, {AddrOf(owner_)});
  strayEntry.List[0].GroupId = Rep(0x71, 32);
  strayEntry.Sign = testutil::SignWith(owner_, [&] {
    GroupMemberList u = strayEntry;
    u.Sign.clear();
    return u.Proto().value;
  }());
  const Case cases[] = {
      {"the stranger's key for the real group", SignedList(stranger_, G_, {AddrOf(stranger_)}), ERROR_GROUP_NOT_OWNER},
      {"a member id that is not 32 bytes", SignedList(owner_, G_, {AddrOf(owner_), Rep(1, 33)}), ERROR_GROUP_BAD_ID},
      {"an entry of another group", strayEntry, ERROR_GROUP_BAD_ID},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strangerNode_->group->UpdateGroupMemberList(c.l).value.Code, c.code) << c.name;
    EXPECT_EQ(serving_[1]->store->getGroupMemberVer(G_), 1) << c.name;
  }

  // The owner's first list sent again by anyone after a change: no new
  // version, and the membership is not rolled back.
  const GroupMemberList first = SignedList(owner_, G_, {AddrOf(owner_), AddrOf(member_)});
  const GroupMemberList second = SignedList(owner_, G_, {AddrOf(owner_)});
  ASSERT_EQ(ownerNode_->group->UpdateGroupMemberList(second).value.Code, 200);
  for (int n = 0; n < 5; n++) EXPECT_EQ(strangerNode_->group->UpdateGroupMemberList(first).value.Code, 200);
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMemberVer(G_), 2) << i;
  const uint64_t before = Dropped();
  // Refused by every serving node: the sender is told.
  ASSERT_EQ(memberNode_->group->SendGroupMsg(GroupMsg(member_, G_, "rolled back?")).Text(), ERROR_group_msg_not_kept);
  EXPECT_EQ(Dropped(), before + 3);
}

TEST_F(Strangers, AStoreThatFailsIsNotReportedAsSuccess) {
  // A serving node whose store is closed: every list is answered with an
  // error code, never 200.
  Network net;
  auto s = ServingOn(net);
  Node& owner = net.Add(AddrOf(owner_));
  ASSERT_EQ(owner.group->CreateGroup(info_).value, info_);
  s[2]->group = Group::New(std::make_shared<fake::NodeNet>(&net, s[2]), std::make_shared<imdb::IMStore>(nullptr),
                           s[2]->election);
  s[2]->group->RegisterGroupHandler();
  std::vector<int32_t> codes;
  for (int i = 1; i <= 3; i++) {
    auto d = net.Deliver(&owner, cfg::MSGID_imnew_upload_group_member, addrs_[i],
                         SignedList(owner_, G_, {AddrOf(owner_)}).Proto().value);
    auto reply = net.TakeReply(d.message->Body->Hash);
    ASSERT_TRUE(reply && *reply) << i;
    codes.push_back(bean::ParseReusltMsg(**reply).value->Code);
  }
  EXPECT_EQ(codes[0], 200);
  EXPECT_NE(codes[1], 200);
  EXPECT_EQ(codes[2], 200);
}

TEST_F(Strangers, LongIdsAreRefusedBeforeTheyAreUsedOrLogged) {
  // 64 KiB ids: each request is refused at once (encoding such an id in
  // Base58 for the log once took seconds).
  const Bytes huge(65536, '\x7f');
  const uint64_t numbers[] = {cfg::MSGID_imnew_get_group_info, cfg::MSGID_imnew_del_group, cfg::MSGID_imnew_get_raft,
                              cfg::MSGID_IMNEW_get_group_list};
  for (uint64_t n : numbers) {
    auto d = net_.Deliver(strangerNode_, n, addrs_[1], huge);
    auto reply = net_.TakeReply(d.message->Body->Hash);
    if (reply) EXPECT_FALSE(*reply) << n;
  }
  GroupMemberList q;
  q.GroupId = huge;
  auto d = net_.Deliver(strangerNode_, cfg::MSGID_imnew_get_group_member, addrs_[1], q.Proto().value);
  auto reply = net_.TakeReply(d.message->Body->Hash);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(*reply);
  HonestGroupWorks("after long ids");
}

}  // namespace
}  // namespace velqim::imnew::group
