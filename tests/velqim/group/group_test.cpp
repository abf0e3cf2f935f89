// The group protocol on an in-process network: three serving nodes sitting
// exactly on a group's responsible addresses and the members' nodes, every
// send delivered at once (fake_net.h). The protocol scripts run in the test's
// own task; no timing is involved.
#include "velqim/imnew/group/group.h"

#include <gtest/gtest.h>

#include <climits>

#include "marvok/config/config.h"
#include "marvok/nodeStore/addr.h"
#include "marvok/nodeStore/quarter.h"
#include "velqim/config/config.h"
#include "velqim/group/fake_net.h"
#include "velqim/group/records.h"
#include "velqim/imnew/imconfig/imconfig.h"
#include "velqim/test_util.h"

namespace velqim::imnew::group {
namespace {

namespace cfg = velqim::config;
using fake::Network;
using fake::Node;
using keystore::crypto::Ed25519KeyPair;
using records::AddrOf;
using records::GroupMsg;
using records::Pull;
using records::SignedInfo;
using records::SignedList;
using testutil::Rep;
using testutil::SignWith;
using utils::Bytes;

class GroupNet : public testing::Test {
 protected:
  void SetUp() override {
    owner_ = testutil::Key(1);
    other_ = testutil::Key(2);
    member_ = testutil::Key(3);
    G_ = Rep(0x5a, 32);
    addrs_ = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(G_);
    for (int i = 1; i <= 3; i++) serving_[i] = &net_.Add(addrs_[i]);
    ownerNode_ = &net_.Add(AddrOf(owner_));
    otherNode_ = &net_.Add(AddrOf(other_));
    memberNode_ = &net_.Add(AddrOf(member_));
  }

  Group& At(Node* n) { return *n->group; }

  void CreateAndList() {
    auto [g, err] = At(ownerNode_).CreateGroup(SignedInfo(owner_, G_, "g"));
    ASSERT_FALSE(err);
    auto [r, lerr] = At(ownerNode_).UpdateGroupMemberList(SignedList(owner_, G_, {AddrOf(owner_), AddrOf(member_)}));
    ASSERT_FALSE(lerr);
    ASSERT_EQ(r.Code, 200);
  }

  Ed25519KeyPair owner_, other_, member_;
  AddressNet G_;
  std::vector<AddressNet> addrs_;
  Network net_;
  Node* serving_[4] = {};
  Node *ownerNode_ = nullptr, *otherNode_ = nullptr, *memberNode_ = nullptr;
};

using Fn = void (*)(const Group::Controller&, const Group::Packet&, const Message&);

TEST_F(GroupNet, RegistersInProtocolOrderWithOneReplyHandlerFor807And8041) {
  const std::vector<uint64_t> want = {801, 8012, 8013, 8011, 802, 8021, 804, 8041, 806, 807,
                                      808, 809, 812, 813, 816, 815, 8151, 1001, 1002, 814};
  EXPECT_EQ(serving_[1]->order, want);
  auto& r = serving_[1]->router;
  ASSERT_NE(r[807].target<Fn>(), nullptr);
  EXPECT_EQ(*r[807].target<Fn>(), *r[8041].target<Fn>());
  EXPECT_EQ(*r[807].target<Fn>(), &GetGroupInfoRecvMsg_H);
}

TEST_F(GroupNet, CreateThenReadFromAnotherNode) {
  const GroupInfo sent = SignedInfo(owner_, G_, "friends");
  auto [got, err] = At(ownerNode_).CreateGroup(sent);
  ASSERT_FALSE(err);
  EXPECT_EQ(got, sent);
  for (int i = 1; i <= 3; i++) {
    EXPECT_EQ(serving_[i]->election->inits, std::vector<Bytes>{G_}) << i;
    EXPECT_EQ(serving_[i]->store->FindGroupInfo_DB(G_).value, sent.Proto().value) << i;
  }
  auto [read, rerr] = At(memberNode_).GetGroupInfoMsg(G_);
  ASSERT_FALSE(rerr);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, sent);
  EXPECT_TRUE(bean::VerifyGroupInfoSign(*read));
}

TEST_F(GroupNet, CreateOutcomesByServingNodes) {
  struct Case {
    const char* name;
    bool down[4];
    bool signedInfo;
    bool wantRecord;
  };
  const Case cases[] = {
      {"all store", {false, false, false, false}, true, true},
      {"only address 2 stores", {false, true, false, true}, true, true},
      {"none answers", {false, true, true, true}, true, false},
      {"unsigned record refused everywhere", {false, false, false, false}, false, false},
  };
  for (const auto& c : cases) {
    Network net;
    Node* s[4] = {};
    for (int i = 1; i <= 3; i++) {
      s[i] = &net.Add(addrs_[i]);
      s[i]->down = c.down[i];
    }
    Node& creator = net.Add(AddrOf(owner_));
    GroupInfo g = SignedInfo(owner_, G_, "n");
    if (!c.signedInfo) g.Sign.clear();
    auto [got, err] = creator.group->CreateGroup(g);
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(got, c.wantRecord ? g : GroupInfo{}) << c.name;
    for (int i = 1; i <= 3; i++) {
      const bool stored = !c.down[i] && c.signedInfo;
      EXPECT_EQ(s[i]->election->inits.size(), stored ? 1u : 0u) << c.name << i;
      EXPECT_EQ(s[i]->store->FindGroupInfo_DB(G_).value.empty(), !stored) << c.name << i;
    }
  }
}

TEST_F(GroupNet, InfoReadStopsAtFirstRecord) {
  ASSERT_FALSE(serving_[2]->store->SaveGroupInfo_DB(SignedInfo(owner_, G_, "two")));
  ASSERT_FALSE(serving_[3]->store->SaveGroupInfo_DB(SignedInfo(owner_, G_, "three")));
  auto [read, err] = At(memberNode_).GetGroupInfoMsg(G_);
  ASSERT_FALSE(err);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->NickName, "two");
  EXPECT_EQ(serving_[1]->received[806], 1);
  EXPECT_EQ(serving_[3]->received[806], 0);
  // Nobody holds another group: no record, no error, after three asks.
  auto [none, nerr] = At(memberNode_).GetGroupInfoMsg(Rep(1, 32));
  EXPECT_FALSE(nerr);
  EXPECT_FALSE(none);
}

TEST_F(GroupNet, OnlyTheGroupsKeyReplacesItsInfo) {
  const GroupInfo first = SignedInfo(owner_, G_, "first");
  ASSERT_EQ(At(ownerNode_).CreateGroup(first).value, first);

  // The owner's update is taken by every serving node.
  const GroupInfo renamed = SignedInfo(owner_, G_, "renamed", 2);
  ASSERT_FALSE(At(ownerNode_).UpdateGroupInfo(renamed));
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->FindGroupInfo_DB(G_).value, renamed.Proto().value);

  struct Case {
    const char* name;
    GroupInfo g;
  };
  GroupInfo forged = renamed;
  forged.NickName = "forged";  // signature no longer covers it
  const Case refused[] = {
      {"another key", SignedInfo(other_, G_, "taken over", 3)},
      {"owner's record altered", forged},
      {"no signature", [&] {
         GroupInfo g = renamed;
         g.Sign.clear();
         return g;
       }()},
  };
  for (const auto& c : refused) {
    ASSERT_FALSE(At(otherNode_).UpdateGroupInfo(c.g)) << c.name;
    // 8012 has no answer; a re-creation under the same id is answered empty.
    auto [got, err] = At(otherNode_).CreateGroup(c.g);
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(got, GroupInfo{}) << c.name;
    for (int i = 1; i <= 3; i++)
      EXPECT_EQ(serving_[i]->store->FindGroupInfo_DB(G_).value, renamed.Proto().value) << c.name << i;
  }
}

TEST_F(GroupNet, DeleteOnlyFromTheStoredOwner) {
  ASSERT_FALSE(serving_[1]->store->SaveGroupInfo_DB(SignedInfo(owner_, G_, "g")));
  auto del = [&](Node* from) { net_.Deliver(from, cfg::MSGID_imnew_del_group, addrs_[1], G_); };
  del(otherNode_);
  EXPECT_FALSE(serving_[1]->store->FindGroupInfo_DB(G_).value.empty());
  del(ownerNode_);
  EXPECT_TRUE(serving_[1]->store->FindGroupInfo_DB(G_).value.empty());
}

TEST_F(GroupNet, MemberListsInVersions) {
  ASSERT_EQ(At(ownerNode_).CreateGroup(SignedInfo(owner_, G_, "g")).value.GroupId, G_);
  const auto v1 = SignedList(owner_, G_, {AddrOf(owner_)});
  const auto v2 = SignedList(owner_, G_, {AddrOf(owner_), AddrOf(member_)});
  ASSERT_EQ(At(ownerNode_).UpdateGroupMemberList(v1).value.Code, 200);
  ASSERT_EQ(At(ownerNode_).UpdateGroupMemberList(v2).value.Code, 200);

  auto ask = [&](int64_t version) {
    GroupMemberList q;
    q.GroupId = G_;
    q.Version = version;
    return At(memberNode_).GetGroupMemberListRemote(q);
  };
  auto [latest, err] = ask(0);
  ASSERT_FALSE(err);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Version, 2);
  EXPECT_EQ(latest->List, v2.List);
  EXPECT_TRUE(bean::VerifyGroupMemberListSign(*latest));
  auto [older, oerr] = ask(1);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->List, v1.List);
  auto [none, nerr] = ask(7);
  EXPECT_FALSE(nerr);
  EXPECT_FALSE(none);
  // Only address 1 is ever asked.
  EXPECT_EQ(serving_[2]->received[808], 0);
}

TEST_F(GroupNet, MemberListRefusals) {
  ASSERT_EQ(At(ownerNode_).CreateGroup(SignedInfo(owner_, G_, "g")).value.GroupId, G_);
  std::vector<AddressNet> many;
  for (int k = 0; k < 101; k++) many.push_back(Rep(static_cast<char>(k), 32));
  GroupMemberList altered = SignedList(owner_, G_, {AddrOf(owner_)});
  altered.List[0].MemberId = AddrOf(other_);
  struct Case {
    const char* name;
    GroupMemberList l;
    int32_t code;
    std::string msg;
  };
  const Case cases[] = {
      {"101 members", SignedList(owner_, G_, many), imconfig::ERROR_GROUP_MAX_LEN, imconfig::ERROR_GROUP_MAX_LEN_Msg},
      {"altered after signing", altered, ERROR_GROUP_SIGN, ERROR_GROUP_SIGN_Msg},
      {"another key", SignedList(other_, G_, {AddrOf(other_)}), ERROR_GROUP_NOT_OWNER, ERROR_GROUP_NOT_OWNER_Msg},
  };
  for (const auto& c : cases) {
    auto [r, err] = At(otherNode_).UpdateGroupMemberList(c.l);
    EXPECT_FALSE(err) << c.name;
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_EQ(r.Msg, c.msg) << c.name;
    for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMemberVer(G_), 0) << c.name << i;
  }
  // A group whose info no serving node holds: a list signed by its own key
  // is still refused everywhere.
  const AddressNet g2 = Rep(0x5b, 32);
  auto [r2, e2] = At(otherNode_).UpdateGroupMemberList(SignedList(other_, g2, {AddrOf(other_)}));
  EXPECT_FALSE(e2);
  EXPECT_EQ(r2.Code, ERROR_GROUP_UNKNOWN);
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMemberVer(g2), 0) << i;
}

TEST_F(GroupNet, MemberListClientEdges) {
  // No members: nothing is sent.
  GroupMemberList empty = SignedList(owner_, G_, {});
  auto [r, err] = At(ownerNode_).UpdateGroupMemberList(empty);
  EXPECT_EQ(err, utils::Error(ERROR_failed_length));
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(serving_[1]->received[802], 0);
  // All three time out: code 0, empty text, no error.
  for (int i = 1; i <= 3; i++) serving_[i]->down = true;
  auto [r2, err2] = At(ownerNode_).UpdateGroupMemberList(SignedList(owner_, G_, {AddrOf(owner_)}));
  EXPECT_FALSE(err2);
  EXPECT_EQ(r2, ResultMsg{});
  // The read asks address 1 alone and reports its time-out.
  serving_[2]->down = serving_[3]->down = false;
  GroupMemberList q;
  q.GroupId = G_;
  auto [l, lerr] = At(memberNode_).GetGroupMemberListRemote(q);
  EXPECT_EQ(lerr, utils::Error(marvok::config::ERROR_wait_msg_timeout));
  EXPECT_FALSE(l);
  EXPECT_EQ(serving_[2]->received[808], 0);
}

TEST_F(GroupNet, MessagesPulledPageByPageWithReadMarks) {
  CreateAndList();
  for (int k = 1; k <= 150; k++) ASSERT_FALSE(At(memberNode_).SendGroupMsg(GroupMsg(member_, G_, "m" + std::to_string(k))));
  // No serving node holds an election state, and each kept the messages.
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMsgVersion(G_), 150) << i;

  const UserMessage pull = Pull(member_, G_);
  auto [p1, e1] = At(memberNode_).GetGroupMsg(pull);
  ASSERT_FALSE(e1);
  ASSERT_TRUE(p1);
  ASSERT_EQ(p1->List.size(), 100u);
  EXPECT_TRUE(p1->InGroup);
  EXPECT_EQ(p1->Read, 100);
  EXPECT_EQ(p1->List.front().Content, "m1");
  EXPECT_EQ(p1->List.back().Content, "m100");
  // The read mark reached every serving node.
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), 101) << i;

  auto [p2, e2] = At(memberNode_).GetGroupMsg(pull);
  ASSERT_TRUE(p2);
  ASSERT_EQ(p2->List.size(), 50u);
  EXPECT_EQ(p2->List.front().Content, "m101");
  EXPECT_EQ(p2->Read, 150);

  auto [p3, e3] = At(memberNode_).GetGroupMsg(pull);
  ASSERT_TRUE(p3);
  EXPECT_TRUE(p3->List.empty());
  EXPECT_TRUE(p3->InGroup);
  EXPECT_EQ(p3->Read, 0);
  EXPECT_EQ(serving_[2]->received[812], 0);  // address 1 answered every time
}

TEST_F(GroupNet, PullsThatGetNothing) {
  CreateAndList();
  ASSERT_FALSE(At(memberNode_).SendGroupMsg(GroupMsg(member_, G_, "hello")));
  UserMessage wireSigned = Pull(member_, G_);
  wireSigned.Sign.clear();
  wireSigned.Sign = SignWith(member_, wireSigned.Proto().value);
  UserMessage otherKey = Pull(member_, G_);
  otherKey.Sign.clear();
  otherKey.Sign = SignWith(other_, otherKey.Json());
  UserMessage borrowedFrom = Pull(other_, G_);  // signed by other_, asking as the member
  borrowedFrom.From = AddrOf(member_);
  borrowedFrom.Sign.clear();
  borrowedFrom.Sign = SignWith(other_, borrowedFrom.Json());
  struct Case {
    const char* name;
    UserMessage req;
  };
  const Case cases[] = {
      {"non-member", Pull(other_, G_)},
      {"signed over the wire form", wireSigned},
      {"wrong key", otherKey},
      {"From is not the key's address", borrowedFrom},
  };
  for (const auto& c : cases) {
    auto [l, err] = At(otherNode_).GetGroupMsg(c.req);
    EXPECT_FALSE(err) << c.name;
    ASSERT_TRUE(l) << c.name;
    EXPECT_TRUE(l->List.empty()) << c.name;
    EXPECT_FALSE(l->InGroup) << c.name;
    EXPECT_EQ(l->Read, 0) << c.name;
  }
  // The member's mark was never moved: its own pull still finds the message.
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), 0);
  auto [mine, err] = At(memberNode_).GetGroupMsg(Pull(member_, G_));
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->List.size(), 1u);
  EXPECT_EQ(mine->List[0].Content, "hello");
}

TEST_F(GroupNet, GroupMessageAcceptance) {
  CreateAndList();
  serving_[2]->election->held.insert(G_);
  UserMessage bad = GroupMsg(member_, G_, "bad");
  bad.Content = "altered";
  ASSERT_FALSE(At(memberNode_).SendGroupMsg(bad));
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMsgVersion(G_), 0);
  EXPECT_TRUE(serving_[2]->election->handed.empty());

  const UserMessage good = GroupMsg(member_, G_, "good");
  ASSERT_FALSE(At(memberNode_).SendGroupMsg(good));
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMsgVersion(G_), 1) << i;
  ASSERT_EQ(serving_[2]->election->handed.size(), 1u);
  EXPECT_EQ(serving_[2]->election->handed[0], good);
  // The same message again (as a commit would bring it) is kept once.
  ASSERT_FALSE(At(memberNode_).SendGroupMsg(good));
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMsgVersion(G_), 1) << i;
}

TEST_F(GroupNet, SendFailures) {
  CreateAndList();
  memberNode_->offline = true;
  EXPECT_EQ(At(memberNode_).SendGroupMsg(GroupMsg(member_, G_, "x")), utils::Error(marvok::config::ERROR_offline));
  auto [l, err] = At(memberNode_).GetGroupMsg(Pull(member_, G_));
  EXPECT_EQ(err, utils::Error(marvok::config::ERROR_offline));
  EXPECT_FALSE(l);
  memberNode_->offline = false;

  // A failed send to address 2: address 1 has the message, address 3 not.
  serving_[2]->sendError = utils::Error("send cache full error");
  EXPECT_EQ(At(memberNode_).SendGroupMsg(GroupMsg(member_, G_, "y")), utils::Error("send cache full error"));
  EXPECT_EQ(serving_[1]->store->getGroupMsgVersion(G_), 1);
  EXPECT_EQ(serving_[3]->store->getGroupMsgVersion(G_), 0);
  serving_[2]->sendError = {};

  // A pull whose address 1 does not answer: the time-out, nobody else asked.
  serving_[1]->down = true;
  auto [l2, err2] = At(memberNode_).GetGroupMsg(Pull(member_, G_));
  EXPECT_EQ(err2, utils::Error(marvok::config::ERROR_wait_msg_timeout));
  EXPECT_FALSE(l2);
  EXPECT_EQ(serving_[2]->received[812], 0);
  EXPECT_EQ(serving_[2]->received[814], 0);
}

TEST_F(GroupNet, ReadReceipts) {
  struct Case {
    int64_t read;
    int64_t wantMark;
  };
  const Case cases[] = {{57, 58}, {0, 1}, {INT64_MAX, 58}};
  int64_t last = 0;
  for (const auto& c : cases) {
    GroupReceiptMsg r;
    r.GroupId = G_;
    r.MemberId = AddrOf(member_);
    r.Read = c.read;
    net_.Deliver(otherNode_, cfg::MSGID_IMNEW_set_group_msg_receipt, addrs_[1], r.Proto().value);
    const int64_t mark = serving_[1]->store->getGroupMsgMemberVer(G_, AddrOf(member_));
    if (c.read == INT64_MAX) {
      EXPECT_EQ(mark, last);  // dropped
    } else {
      EXPECT_EQ(mark, c.wantMark);
    }
    last = mark;
  }
}

TEST_F(GroupNet, RaftProbeAndGroupLists) {
  serving_[1]->election->held.insert(G_);
  auto probe = [&](int i) {
    auto r = net_.Deliver(memberNode_, cfg::MSGID_imnew_get_raft, addrs_[i], G_);
    return net_.TakeReply(r.message->Body->Hash);
  };
  auto held = probe(1);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, std::optional<Bytes>(kRaftHeld));
  auto none = probe(2);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Group lists: kept when the record's signature verifies.
  UserMessage list;
  list.To = AddrOf(member_);
  list.EDPuk = member_.PublicKey;
  list.Content = "groups";
  list.Sign = SignWith(member_, list.Proto().value);
  UserMessage bad = list;
  bad.Content = "other";
  net_.Deliver(memberNode_, cfg::MSGID_IMNEW_update_group_list, addrs_[1], bad.Proto().value);
  EXPECT_TRUE(serving_[1]->store->FindGroupList(AddrOf(member_)).value.empty());
  net_.Deliver(memberNode_, cfg::MSGID_IMNEW_update_group_list, addrs_[1], list.Proto().value);
  auto r = net_.Deliver(memberNode_, cfg::MSGID_IMNEW_get_group_list, addrs_[1], AddrOf(member_));
  auto got = net_.TakeReply(r.message->Body->Hash);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, list.Proto().value);
}

TEST_F(GroupNet, RequestsWithoutContentAreDropped) {
  const uint64_t numbers[] = {801, 802, 804, 806, 808, 812, 814, 815, 816, 1001, 8012, 8013};
  for (uint64_t n : numbers) {
    auto r = net_.Deliver(memberNode_, n, addrs_[1], Bytes());
    EXPECT_FALSE(net_.TakeReply(r.message->Body->Hash)) << n;
  }
}

}  // namespace
}  // namespace velqim::imnew::group
