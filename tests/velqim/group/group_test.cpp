// The group protocol on an in-process network: three serving nodes sitting
// exactly on a group's responsible addresses and the members' nodes, every
// send delivered at once (fake_net.h). The protocol scripts run in the test's
// own task; no timing is involved.
#include "velqim/imnew/group/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <thread>

#include "common/eventually.h"
#include "marvok/config/config.h"
#include "marvok/nodeStore/addr.h"
#include "marvok/nodeStore/quarter.h"
#include "utils/clock.h"
#include "velqim/config/config.h"
#include "velqim/group/fake_net.h"
#include "velqim/group/one_group.h"
#include "velqim/group/records.h"
#include "velqim/imnew/imconfig/imconfig.h"
#include "velqim/test_util.h"

namespace velqim::imnew::group {
namespace {

namespace cfg = velqim::config;
using namespace fake;
using namespace records;

// The group of OneGroup and a node of another key.
class GroupNet : public fake::OneGroup {
 protected:
  void SetUp() override {
    OneGroup::SetUp();
    otherNode_ = &net_.Add(AddrOf(other_));
  }

  Group& At(Node* n) { return *n->group; }

  void CreateAndList() {
    auto [g, err] = At(ownerNode_).CreateGroup(SignedInfo(owner_, G_, "g"));
    ASSERT_FALSE(err);
    auto [r, lerr] = At(ownerNode_).UpdateGroupMemberList(SignedList(owner_, G_, {AddrOf(owner_), AddrOf(member_)}));
    ASSERT_FALSE(lerr);
    ASSERT_EQ(r.Code, 200);
  }

  Ed25519KeyPair other_ = testutil::Key(2);
  Node* otherNode_ = nullptr;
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
    bool wantErr;  // no address could be asked: the cause, not an empty record
  };
  const Case cases[] = {
      {"all store", {false, false, false, false}, true, true, false},
      {"only address 2 stores", {false, true, false, true}, true, true, false},
      {"none answers", {false, true, true, true}, true, false, true},
      {"unsigned record refused everywhere", {false, false, false, false}, false, false, false},
  };
  for (const auto& c : cases) {
    Network net;
    auto s = ServingOn(net, c.down);
    Node& creator = net.Add(AddrOf(owner_));
    GroupInfo g = SignedInfo(owner_, G_, "n");
    if (!c.signedInfo) g.Sign.clear();
    auto [got, err] = creator.group->CreateGroup(g);
    EXPECT_EQ(err, c.wantErr ? utils::Error(marvok::config::ERROR_wait_msg_timeout) : utils::Error()) << c.name;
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
  auto del = [&](Node* from) { net_.DeliverEndToEnd(from, cfg::MSGID_imnew_del_group, addrs_[1], G_); };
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
  // Addresses 2 and 3 are asked only when address 1 has no such list.
  EXPECT_EQ(serving_[2]->received[808], 1);
  EXPECT_EQ(serving_[3]->received[808], 1);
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
}

TEST_F(GroupNet, MemberListReadGoesOnPastFailedAndEmptyAddresses) {
  GroupMemberList q;
  q.GroupId = G_;
  const GroupMemberList stored = SignedList(owner_, G_, {AddrOf(owner_), AddrOf(member_)});
  struct Case {
    const char* name;
    bool down[4];
    bool empty[4];  // the node holds no list (a fresh node at that address)
    bool wantList;
    bool wantErr;
  };
  const Case cases[] = {
      {"address 1 answers", {}, {}, true, false},
      {"address 1 silent", {false, true, false, false}, {}, true, false},
      {"address 1 holds nothing", {}, {false, true, false, false}, true, false},
      {"only address 3", {false, true, true, false}, {}, true, false},
      {"all silent: the failure", {false, true, true, true}, {}, false, true},
      {"one silent, two hold nothing: still a failure", {false, true, false, false}, {false, false, true, true},
       false, true},
      {"none holds a list: no list, no error", {}, {false, true, true, true}, false, false},
  };
  for (const auto& c : cases) {
    Network net;
    auto s = ServingOn(net, c.down);
    for (int i = 1; i <= 3; i++) {
      if (!c.empty[i]) ASSERT_FALSE(s[i]->store->SaveGroupMemberList_DB(stored).err);
    }
    Node& asker = net.Add(AddrOf(member_));
    auto [l, err] = asker.group->GetGroupMemberListRemote(q);
    EXPECT_EQ(l.has_value(), c.wantList) << c.name;
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << c.name;
    if (l) EXPECT_EQ(l->List.size(), 2u) << c.name;
  }
}

TEST_F(GroupNet, MessagesPulledPageByPageWithReadMarks) {
  CreateAndList();
  for (int k = 1; k <= 150; k++) ASSERT_FALSE(At(memberNode_).SendGroupMsg(GroupMsg(member_, G_, "m" + std::to_string(k))));
  // No serving node holds an election state, and each kept the messages.
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMsgVersion(G_), 150) << i;

  const UserMessage pull = Pull(member_, G_);
  auto [p1, e1] = At(memberNode_).GetGroupMsg(Pull(member_, G_));
  ASSERT_FALSE(e1);
  ASSERT_TRUE(p1);
  ASSERT_EQ(p1->List.size(), 100u);
  EXPECT_TRUE(p1->InGroup);
  EXPECT_EQ(p1->Read, 100);
  EXPECT_EQ(p1->List.front().Content, "m1");
  EXPECT_EQ(p1->List.back().Content, "m100");
  // The receipt went to the node that served the page, in whose numbering
  // its number is, and moved that node's mark alone.
  EXPECT_EQ(serving_[1]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), 101);
  for (int i = 2; i <= 3; i++) {
    EXPECT_EQ(serving_[i]->received[814], 0) << i;
    EXPECT_EQ(serving_[i]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), 0) << i;
  }

  auto [p2, e2] = At(memberNode_).GetGroupMsg(Pull(member_, G_));
  ASSERT_TRUE(p2);
  ASSERT_EQ(p2->List.size(), 50u);
  EXPECT_EQ(p2->List.front().Content, "m101");
  EXPECT_EQ(p2->Read, 150);

  // Address 1 has nothing new: addresses 2 and 3, whose marks are their own,
  // are asked in turn, and address 2 serves its first page.
  auto [p3, e3] = At(memberNode_).GetGroupMsg(Pull(member_, G_));
  ASSERT_TRUE(p3);
  EXPECT_TRUE(p3->InGroup);
  ASSERT_EQ(p3->List.size(), 100u);
  EXPECT_EQ(p3->List.front().Content, "m1");
  EXPECT_EQ(serving_[2]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), 101);
  EXPECT_EQ(serving_[3]->received[812], 0);
  At(memberNode_).GetGroupMsg(Pull(member_, G_));
  At(memberNode_).GetGroupMsg(Pull(member_, G_));
  At(memberNode_).GetGroupMsg(Pull(member_, G_));
  // All three drained: an empty page, in the group, no receipt.
  auto [p4, e4] = At(memberNode_).GetGroupMsg(Pull(member_, G_));
  ASSERT_TRUE(p4);
  EXPECT_TRUE(p4->List.empty());
  EXPECT_TRUE(p4->InGroup);
  EXPECT_EQ(p4->Read, 0);
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), 151) << i;
}

TEST_F(GroupNet, APageIsServedAgainUntilItsReceiptComes) {
  CreateAndList();
  for (int k = 1; k <= 3; k++) ASSERT_FALSE(At(memberNode_).SendGroupMsg(GroupMsg(member_, G_, "m" + std::to_string(k))));
  const UserMessage pull = Pull(member_, G_);
  // The page is served but the puller never acknowledges it (its answer was
  // lost, or the membership check failed for a moment).
  auto [p1, e1] = At(memberNode_).GetGroupMsgPage(Pull(member_, G_));
  ASSERT_FALSE(e1);
  EXPECT_EQ(p1.from, 1);
  EXPECT_EQ(p1.list.Read, 3);
  auto [p2, e2] = At(memberNode_).GetGroupMsgPage(Pull(member_, G_));
  EXPECT_EQ(p2.list.List, p1.list.List);
  // Now acknowledged: the mark moves past it.
  ASSERT_FALSE(At(memberNode_).SetGroupMsgReceipt(pull, p2.list.Read));
  EXPECT_EQ(serving_[1]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), 4);
  // The same receipt again, or one for a page never served, moves nothing.
  ASSERT_FALSE(At(memberNode_).SetGroupMsgReceipt(pull, 3));
  ASSERT_FALSE(At(memberNode_).SetGroupMsgReceipt(pull, 2));
  for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), i == 1 ? 4 : 0);
}

TEST_F(GroupNet, AReceiptInAnotherNodesNumberingSkipsNothing) {
  CreateAndList();
  // Address 1 missed the first two messages (it was down): its numbering is
  // two behind the others'.
  for (int i = 1; i <= 3; i++) {
    std::vector<std::string> texts = {"b1", "b2", "b3"};
    if (i > 1) texts.insert(texts.begin(), {"a1", "a2"});
    for (const auto& t : texts) ASSERT_FALSE(serving_[i]->store->SaveGroupMsg_DB(GroupMsg(member_, G_, t)));
  }
  EXPECT_EQ(serving_[1]->store->getGroupMsgVersion(G_), 3);
  EXPECT_EQ(serving_[2]->store->getGroupMsgVersion(G_), 5);
  const UserMessage pull = Pull(member_, G_);
  // Address 1 serves its page 1..3 (b1..b3) but the member never gets it;
  // address 2 then serves 1..5 and the member reports 5 to all three.
  auto [lost, le] = At(memberNode_).GetGroupMsgPage(Pull(member_, G_));
  ASSERT_EQ(lost.list.Read, 3);
  serving_[1]->down = true;
  auto [page, pe] = At(memberNode_).GetGroupMsgPage(Pull(member_, G_));
  ASSERT_EQ(page.from, 2);
  ASSERT_EQ(page.list.Read, 5);
  serving_[1]->down = false;
  ASSERT_FALSE(At(memberNode_).SetGroupMsgReceipt(pull, 5));
  EXPECT_EQ(serving_[2]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), 6);
  // Address 1 did not take address 2's number (it would have skipped past
  // what it holds), nor address 3 (which served nothing).
  EXPECT_EQ(serving_[1]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), 0);
  EXPECT_EQ(serving_[3]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), 0);
  // Nor does a number that ends no page it served, sent to it as a member
  // that reports to all three addresses would.
  for (int64_t read : {5, 2}) {
    GroupReceiptMsg r;
    r.GroupId = G_;
    r.MemberId = AddrOf(member_);
    r.Read = read;
    net_.Deliver(otherNode_, cfg::MSGID_IMNEW_set_group_msg_receipt, addrs_[1], r.Proto().value);
    EXPECT_EQ(serving_[1]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), 0) << read;
  }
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
    // A page saying "not in the group" has no fields to encode: like a
    // refused pull it arrives without content, which alone says nothing of
    // membership (the puller's own list check does).
    EXPECT_EQ(err, utils::Error(ERROR_no_group_page)) << c.name;
    EXPECT_FALSE(l) << c.name;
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
  // Refused by every serving node: the sender is told.
  ASSERT_EQ(At(memberNode_).SendGroupMsg(bad).Text(), ERROR_group_msg_not_kept);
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
  EXPECT_EQ(At(memberNode_).UpdateGroupInfo(SignedInfo(member_, G_, "x")), utils::Error(marvok::config::ERROR_offline));
  memberNode_->offline = false;

  // A failed send to address 1 or 2 does not keep the message from the
  // others, and is not reported while one serving node kept it. Address 1,
  // which failed in the first round, is not sent to in the second while
  // address 3 keeps the message.
  const int want[3][4] = {{}, {0, 0, 1, 1}, {0, 0, 1, 2}};  // 804s received after each round
  for (int failing = 1; failing <= 2; failing++) {
    serving_[failing]->sendError = utils::Error("send cache full error");
    const std::string text = "y" + std::to_string(failing);
    EXPECT_FALSE(At(memberNode_).SendGroupMsg(GroupMsg(member_, G_, text))) << failing;
    for (int i = 1; i <= 3; i++) EXPECT_EQ(serving_[i]->received[804], want[failing][i]) << failing << i;
    serving_[failing]->sendError = {};
  }
  for (int i = 1; i <= 3; i++) serving_[i]->sendError = utils::Error("send cache full error");
  EXPECT_EQ(At(memberNode_).SendGroupMsg(GroupMsg(member_, G_, "z")), utils::Error("send cache full error"));
  for (int i = 1; i <= 3; i++) serving_[i]->sendError = {};
}

TEST_F(GroupNet, PullsGoOnPastFailedAndSilentAddresses) {
  CreateAndList();
  ASSERT_FALSE(At(memberNode_).SendGroupMsg(GroupMsg(member_, G_, "hello")));
  struct Case {
    const char* name;
    bool down[4];
    bool noList[4];  // a node at that address holds no member list: no content
    int wantFrom;
  };
  const Case cases[] = {
      {"address 1 silent", {false, true, false, false}, {}, 2},
      {"address 1 without the group", {}, {false, true, false, false}, 2},
      {"only address 3", {false, true, true, false}, {}, 3},
  };
  for (const auto& c : cases) {
    Network net;
    auto s = ServingOn(net, c.down);
    for (int i = 1; i <= 3; i++) {
      if (c.noList[i]) continue;
      ASSERT_FALSE(s[i]->store->SaveGroupMemberList_DB(SignedList(owner_, G_, {AddrOf(member_)})).err);
      ASSERT_FALSE(s[i]->store->SaveGroupMsg_DB(GroupMsg(member_, G_, "hello")));
    }
    Node& m = net.Add(AddrOf(member_));
    auto [p, err] = m.group->GetGroupMsgPage(Pull(member_, G_));
    ASSERT_FALSE(err) << c.name;
    EXPECT_EQ(p.from, c.wantFrom) << c.name;
    ASSERT_EQ(p.list.List.size(), 1u) << c.name;
    // A silent address is passed over for a while: the next pull does not
    // wait on it again.
    const int before = s[1]->received[812];
    m.group->GetGroupMsgPage(Pull(member_, G_));
    EXPECT_EQ(s[1]->received[812], before + (c.down[1] ? 0 : 1)) << c.name;
  }
  // Every address silent: the failure, so that the caller tries again.
  for (int i = 1; i <= 3; i++) serving_[i]->down = true;
  auto [none, nerr] = At(memberNode_).GetGroupMsgPage(Pull(member_, G_));
  EXPECT_EQ(nerr, utils::Error(marvok::config::ERROR_wait_msg_timeout));
  // The only address holding the group is silent, the two others (fresh
  // nodes) hold nothing: never "not in the group", whose puller would leave,
  // also while the silent one cools down.
  Network net;
  auto s = ServingOn(net);
  ASSERT_FALSE(s[1]->store->SaveGroupMemberList_DB(SignedList(owner_, G_, {AddrOf(member_)})).err);
  s[1]->down = true;
  Node& m = net.Add(AddrOf(member_));
  for (int k = 0; k < 2; k++) {
    auto [p, err] = m.group->GetGroupMsgPage(Pull(member_, G_));
    EXPECT_EQ(err, utils::Error(marvok::config::ERROR_wait_msg_timeout)) << k;
  }
  EXPECT_EQ(s[1]->received[812], 2);
}

TEST_F(GroupNet, AnAddressThatKeepsServingTheSamePageIsPassedOver) {
  CreateAndList();
  ASSERT_FALSE(At(memberNode_).SendGroupMsg(GroupMsg(member_, G_, "hello")));
  ASSERT_FALSE(serving_[2]->store->SaveGroupMsg_DB(GroupMsg(member_, G_, "only at two")));
  serving_[1]->router.erase(cfg::MSGID_IMNEW_set_group_msg_receipt);  // its mark never moves
  const UserMessage pull = Pull(member_, G_);
  std::vector<int> from;
  for (int k = 0; k < 5; k++) {
    auto [p, err] = At(memberNode_).GetGroupMsgPage(Pull(member_, G_));
    ASSERT_FALSE(err);
    from.push_back(p.from);
    At(memberNode_).SetGroupMsgReceipt(pull, p.list.Read);
  }
  // Four times the same page from address 1, then address 2 is asked.
  EXPECT_EQ(from, (std::vector<int>{1, 1, 1, 1, 2}));
}

TEST_F(GroupNet, ReceiptsOnlyEndPagesTheNodeServed) {
  CreateAndList();
  for (int k = 1; k <= 60; k++) ASSERT_FALSE(At(memberNode_).SendGroupMsg(GroupMsg(member_, G_, "m" + std::to_string(k))));
  auto receipt = [&](int64_t read) {
    GroupReceiptMsg r;
    r.GroupId = G_;
    r.MemberId = AddrOf(member_);
    r.Read = read;
    net_.Deliver(otherNode_, cfg::MSGID_IMNEW_set_group_msg_receipt, addrs_[1], r.Proto().value);
    return serving_[1]->store->getGroupMsgMemberVer(G_, AddrOf(member_));
  };
  // Nothing served yet: no number moves the mark (a stranger's receipt
  // included).
  EXPECT_EQ(receipt(57), 0);
  EXPECT_EQ(receipt(0), 0);
  auto [p, e] = At(memberNode_).GetGroupMsgPage(Pull(member_, G_));
  ASSERT_EQ(p.list.Read, 60);
  EXPECT_EQ(receipt(57), 0);
  EXPECT_EQ(receipt(INT64_MAX), 0);
  EXPECT_EQ(receipt(60), 61);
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

// A network whose group-message sends hang until the test lets them go, as
// sends to a cluster with a dead node do, and then are kept.
struct HangingNet : Net {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::atomic<int> sends{0};
  void Register_search_super(uint64_t, MsgHandler) override {}
  marvok::message_center::SendResult SendSearchSuperMsg(uint64_t, const AddressNet&, const Content&) override {
    return {marvok::message_center::Message{}, {}};
  }
  marvok::message_center::WaitResult SendSearchSuperMsgWaitRequest(uint64_t, const AddressNet& g, const Content&,
                                                                   Timeout) override {
    ++sends;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return go; });
    return {g, {}};  // kept
  }
  utils::Error SendP2pReplyMsg(const Message&, uint64_t, const Content&) override { return {}; }
  void Go() {
    std::lock_guard<std::mutex> lk(mu);
    go = true;
    cv.notify_all();
  }
};

// The sends that go on after a message was answered count too: a client
// that sends faster than they end waits, then is refused, and is never
// given more threads.
TEST(GroupSends, SendsStillRunningCountAgainstTheBound) {
  auto net = std::make_shared<HangingNet>();
  GroupSettings gs;
  gs.maxSendTasks = 6;
  gs.sendRoomWait = std::chrono::milliseconds(50);
  auto g = Group::New(net, nullptr, std::make_shared<FakeElection>(), gs);
  const auto member = testutil::Key('m');
  const AddressNet gid(32, 'g');
  auto waitUntil = [](const std::function<bool()>& pred) {
    for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pred();
  };
  std::vector<std::thread> senders;
  for (int k = 0; k < 2; ++k)
    senders.emplace_back([&, k] { EXPECT_FALSE(g->SendGroupMsg(GroupMsg(member, gid, "m" + std::to_string(k)))); });
  ASSERT_TRUE(waitUntil([&] { return net->sends.load() == 6; }));
  EXPECT_EQ(g->SendGroupMsg(GroupMsg(member, gid, "over")).Text(), ERROR_too_many_sends);
  net->Go();
  for (auto& t : senders) t.join();
  ASSERT_TRUE(waitUntil([&] { return !g->SendGroupMsg(GroupMsg(member, gid, "after")); }));
}


// A silent serving node (it keeps the session and answers nothing) costs a
// group one ask while it cools down, whatever reads and sends follow.
TEST_F(GroupNet, ASilentAddressIsAskedOnceByEveryReadAndSendOfTheGroup) {
  CreateAndList();
  serving_[1]->down = true;
  GroupMemberList q;
  q.GroupId = G_;
  auto [l, lerr] = At(memberNode_).GetGroupMemberListRemote(q);
  ASSERT_FALSE(lerr);
  ASSERT_TRUE(l);
  EXPECT_EQ(serving_[1]->received[808], 1);
  // Everything after that goes to addresses 2 and 3 first.
  auto [info, ierr] = At(memberNode_).GetGroupInfoMsg(G_);
  ASSERT_TRUE(info);
  for (int k = 1; k <= 5; k++) ASSERT_FALSE(At(memberNode_).SendGroupMsg(GroupMsg(member_, G_, "m" + std::to_string(k))));
  for (int k = 0; k < 3; k++) {
    auto [p, err] = At(memberNode_).GetGroupMsg(Pull(member_, G_));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->InGroup);
  }
  for (uint64_t n : {806, 804, 812, 814}) EXPECT_EQ(serving_[1]->received[n], 0) << n;
  EXPECT_EQ(serving_[2]->store->getGroupMsgVersion(G_), 5);
  EXPECT_EQ(serving_[2]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), 6);
  // A member-list read that only address 1 could answer still asks it.
  for (int i = 2; i <= 3; i++) serving_[i]->down = true;
  auto [none, nerr] = At(memberNode_).GetGroupMemberListRemote(q);
  EXPECT_FALSE(none);
  EXPECT_EQ(nerr, utils::Error(marvok::config::ERROR_wait_msg_timeout));
  EXPECT_EQ(serving_[1]->received[808], 2);
}

TEST(GroupAddresses, AFailedAddressIsAskedInItsPlaceAgainOnceItsCoolDownEnded) {
  Network net;
  net.settings.failedAddressCooldown = std::chrono::milliseconds(1);
  const AddressNet g = testutil::Rep(0x5a, 32);
  const auto addrs = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(g);
  Node* s[4] = {};
  for (int i = 1; i <= 3; i++) s[i] = &net.Add(addrs[i]);
  const auto owner = testutil::Key(1);
  ASSERT_FALSE(s[1]->store->SaveGroupInfo_DB(SignedInfo(owner, g, "one")));
  ASSERT_FALSE(s[2]->store->SaveGroupInfo_DB(SignedInfo(owner, g, "two")));
  Node& asker = net.Add(AddrOf(owner));
  s[1]->down = true;
  EXPECT_EQ(asker.group->GetGroupInfoMsg(g).value->NickName, "two");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the cool-down
  s[1]->down = false;
  EXPECT_EQ(asker.group->GetGroupInfoMsg(g).value->NickName, "one");
  EXPECT_EQ(s[1]->received[806], 2);
}

// Receipts at the serving node: only for the end of a page served lately to
// that member, and never backwards.
TEST_F(GroupNet, ReceiptsMoveMarksOnlyForwardAndOnlyWhileFresh) {
  CreateAndList();
  for (int k = 1; k <= 3; k++) ASSERT_FALSE(At(memberNode_).SendGroupMsg(GroupMsg(member_, G_, "m" + std::to_string(k))));
  auto receipt = [&](int64_t read) {
    GroupReceiptMsg r;
    r.GroupId = G_;
    r.MemberId = AddrOf(member_);
    r.Read = read;
    net_.Deliver(memberNode_, cfg::MSGID_IMNEW_set_group_msg_receipt, addrs_[1], r.Proto().value);
    return serving_[1]->store->getGroupMsgMemberVer(G_, AddrOf(member_));
  };
  auto [p, e] = At(memberNode_).GetGroupMsgPage(Pull(member_, G_));
  ASSERT_EQ(p.list.Read, 3);
  // Meanwhile the mark went further (a later page's receipt): the late
  // receipt of this page does not take it back.
  serving_[1]->store->AddGroupMsgMemberVer(G_, AddrOf(member_), 7);
  EXPECT_EQ(receipt(3), 8);

  // A receipt that comes after its window is stale: the page comes again.
  Network net;
  net.settings.receiptWindow = std::chrono::milliseconds(1);
  auto s = ServingOn(net);
  for (int i = 1; i <= 3; i++) {
    ASSERT_FALSE(s[i]->store->SaveGroupMemberList_DB(SignedList(owner_, G_, {AddrOf(member_)})).err);
    ASSERT_FALSE(s[i]->store->SaveGroupMsg_DB(GroupMsg(member_, G_, "hello")));
  }
  Node& m = net.Add(AddrOf(member_));
  auto [p1, e1] = m.group->GetGroupMsgPage(Pull(member_, G_));
  ASSERT_EQ(p1.from, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // past the window
  ASSERT_FALSE(m.group->SetGroupMsgReceipt(Pull(member_, G_), p1.list.Read));
  EXPECT_EQ(s[1]->store->getGroupMsgMemberVer(G_, AddrOf(member_)), 0);
  auto [p2, e2] = m.group->GetGroupMsgPage(Pull(member_, G_));
  EXPECT_EQ(p2.list.List, p1.list.List);
}

// The window is counted from the serving of the page and outlasts a
// membership check of several request waits.
TEST(GroupReceipts, AReceiptAfterALongMembershipCheckIsActedOn) {
  GroupSettings d;
  Network net;
  net.settings.waitTimeout = std::chrono::milliseconds(10);
  // The default proportion of window to wait, at the test's scale.
  net.settings.receiptWindow = net.settings.waitTimeout * (d.receiptWindow / d.waitTimeout);
  const AddressNet g = testutil::Rep(0x5a, 32);
  const auto addrs = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(g);
  const auto owner = testutil::Key(1), member = testutil::Key(3);
  Node* s[4] = {};
  for (int i = 1; i <= 3; i++) {
    s[i] = &net.Add(addrs[i]);
    ASSERT_FALSE(s[i]->store->SaveGroupMemberList_DB(SignedList(owner, g, {AddrOf(member)})).err);
    ASSERT_FALSE(s[i]->store->SaveGroupMsg_DB(GroupMsg(member, g, "hello")));
  }
  Node& m = net.Add(AddrOf(member));
  auto [p, e] = m.group->GetGroupMsgPage(Pull(member, g));
  ASSERT_EQ(p.list.Read, 1);
  // Three full waits of the member-list read, and some more.
  std::this_thread::sleep_for(4 * net.settings.waitTimeout);
  ASSERT_FALSE(m.group->SetGroupMsgReceipt(Pull(member, g), p.list.Read));
  EXPECT_EQ(s[p.from]->store->getGroupMsgMemberVer(g, AddrOf(member)), 2);
}

// Pulls are taken only near their time and once per signature and address;
// the member's own fresh pulls are served as before.
TEST_F(GroupNet, StaleAndReplayedPullsAreRefused) {
  auto clock = std::make_shared<utils::ManualClock>();
  Network net;
  net.settings.clock = clock;
  auto s = ServingOn(net);
  for (int i = 1; i <= 3; i++) {
    ASSERT_FALSE(s[i]->store->SaveGroupMemberList_DB(SignedList(owner_, G_, {AddrOf(member_)})).err);
    ASSERT_FALSE(s[i]->store->SaveGroupMsg_DB(GroupMsg(member_, G_, "hello")));
  }
  Node& m = net.Add(AddrOf(member_));
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
  auto ask = [&](const UserMessage& req) {
    auto r = net.Deliver(&m, cfg::MSGID_IMNEW_get_group_msg, addrs_[1], req.Proto().value);
    auto reply = net.TakeReply(r.message->Body->Hash);
    return reply && *reply && !(*reply)->empty();
  };
  const int64_t window = net.settings.pullFreshness.count();
  struct Case {
    const char* name;
    int64_t offset;
    bool served;
  };
  const Case cases[] = {
      {"now", 0, true},
      {"just inside the window, behind", -(window - 1), true},
      {"just inside the window, ahead", window - 1, true},
      {"too old", -(window + 1), false},
      {"too far ahead", window + 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(Pull(member_, G_, now + c.offset)), c.served) << c.name;
  // The same signed pull again at the same address: refused; at another
  // address (one node may sit nearest to two) it is served.
  const UserMessage once = Pull(member_, G_, now);
  EXPECT_TRUE(ask(once));
  EXPECT_FALSE(ask(once));
  auto r = net.Deliver(&m, cfg::MSGID_IMNEW_get_group_msg, addrs_[2], once.Proto().value);
  auto other = net.TakeReply(r.message->Body->Hash);
  EXPECT_TRUE(other && *other);
  // Once its time has left the window, it is refused by that alone.
  clock->Advance(std::chrono::seconds(window + 5));
  EXPECT_FALSE(ask(Pull(member_, G_, now)));
  // The member's puller signs each round afresh: its pull is served.
  auto [page, err] = m.group->GetGroupMsgPage(Pull(member_, G_, now + window + 5));
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(page.list.List.size(), 1u);
}

// A network whose sends each address answers in its own way: at once with
// a failure, after the test lets it go, or never (a time-out after the
// wait), counting what each address received. An address that answers
// gives its entry of replies ("kept" when it has none).
struct ScriptNet : Net {
  // SilentOnce: silent to the first request, then Keeps.
  enum Mode { Fails, Held, Silent, Keeps, SilentOnce };
  std::mutex mu;
  std::condition_variable cv;
  std::map<AddressNet, Mode> modes;
  std::map<AddressNet, Bytes> replies;
  std::map<AddressNet, int> received;
  bool release = false;
  Bytes ReplyOf(const AddressNet& a) {
    auto it = replies.find(a);
    return it == replies.end() ? Bytes("kept") : it->second;
  }
  void Register_search_super(uint64_t, MsgHandler) override {}
  marvok::message_center::SendResult SendSearchSuperMsg(uint64_t, const AddressNet&, const Content&) override {
    return {marvok::message_center::Message{}, {}};
  }
  marvok::message_center::WaitResult SendSearchSuperMsgWaitRequest(uint64_t, const AddressNet& a, const Content&,
                                                                   Timeout t) override {
    std::unique_lock<std::mutex> lk(mu);
    received[a]++;
    cv.notify_all();
    if (modes[a] == SilentOnce) {
      if (received[a] > 1) return {ReplyOf(a), {}};
      cv.wait_for(lk, t, [] { return false; });
      return {std::nullopt, utils::Error(marvok::config::ERROR_wait_msg_timeout)};
    }
    switch (modes[a]) {
      case Fails:
        return {std::nullopt, utils::Error("send cache full error")};
      case Keeps:
        return {ReplyOf(a), {}};
      case Held:
        if (cv.wait_for(lk, std::chrono::seconds(20), [&] { return release; })) return {ReplyOf(a), {}};
        return {std::nullopt, utils::Error(marvok::config::ERROR_wait_msg_timeout)};
      case Silent:
      case SilentOnce:
        cv.wait_for(lk, t, [] { return false; });
        return {std::nullopt, utils::Error(marvok::config::ERROR_wait_msg_timeout)};
    }
    return {};
  }
  utils::Error SendP2pReplyMsg(const Message&, uint64_t, const Content&) override { return {}; }
  void Release() {
    std::lock_guard<std::mutex> lk(mu);
    release = true;
    cv.notify_all();
  }
  int Received(const AddressNet& a) {
    std::lock_guard<std::mutex> lk(mu);
    return received[a];
  }
  // Waits (10 s at most) until a has received n, and gives what it has.
  int WaitReceived(const AddressNet& a, int n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return received[a] >= n; });
    return received[a];
  }
};

TEST(GroupSends, AnsweredOnlyOnceAServingNodeKeptTheMessage) {
  const AddressNet gid(32, 'g');
  const auto addrs = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(gid);
  const auto member = testutil::Key('m');
  // Address 1 fails at once, address 2 keeps the message only later,
  // address 3 never answers: the sender hears of the keep, not the failure.
  auto net = std::make_shared<ScriptNet>();
  net->modes = {{addrs[1], ScriptNet::Fails}, {addrs[2], ScriptNet::Held}, {addrs[3], ScriptNet::Silent}};
  GroupSettings gs;
  gs.waitTimeout = std::chrono::milliseconds(200);
  auto g = Group::New(net, nullptr, std::make_shared<FakeElection>(), gs);
  std::atomic<bool> answered{false};
  utils::Error got("none yet");
  std::thread sender([&] {
    got = g->SendGroupMsg(GroupMsg(member, gid, "m"));
    answered = true;
  });
  // Well past the failure at address 1 (and the silent wait of address 3).
  std::this_thread::sleep_for(3 * gs.waitTimeout);
  EXPECT_FALSE(answered.load());
  net->Release();
  sender.join();
  EXPECT_FALSE(got) << got.Text();

  // Every address fails or stays silent: the failure, after one wait.
  auto none = std::make_shared<ScriptNet>();
  none->modes = {{addrs[1], ScriptNet::Fails}, {addrs[2], ScriptNet::Silent}, {addrs[3], ScriptNet::Silent}};
  auto g2 = Group::New(none, nullptr, std::make_shared<FakeElection>(), gs);
  EXPECT_TRUE(g2->SendGroupMsg(GroupMsg(member, gid, "m")));
}

// No address answers the first time (every route ran through one stuck
// node): the message goes out once more before the send fails, and is
// kept then.
TEST(GroupSends, AMessageNoAddressAnsweredGoesOutOnceMore) {
  const AddressNet gid(32, 'g');
  const auto addrs = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(gid);
  const auto member = testutil::Key('m');
  auto net = std::make_shared<ScriptNet>();
  net->modes = {{addrs[1], ScriptNet::SilentOnce}, {addrs[2], ScriptNet::SilentOnce},
                {addrs[3], ScriptNet::SilentOnce}};
  GroupSettings gs;
  gs.waitTimeout = std::chrono::milliseconds(200);
  gs.probeWait = std::chrono::milliseconds(50);
  auto g = Group::New(net, nullptr, std::make_shared<FakeElection>(), gs);
  auto err = g->SendGroupMsg(GroupMsg(member, gid, "m"));
  EXPECT_FALSE(err) << err.Text();
  for (int i = 1; i <= 3; i++) EXPECT_EQ(net->WaitReceived(addrs[i], 2), 2) << i;
}

TEST(GroupSends, ASilentAddressIsSkippedWhileAnotherKeepsTheMessage) {
  const AddressNet gid(32, 'g');
  const auto addrs = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(gid);
  const auto member = testutil::Key('m');
  auto net = std::make_shared<ScriptNet>();
  net->modes = {{addrs[1], ScriptNet::Silent}, {addrs[2], ScriptNet::Keeps}, {addrs[3], ScriptNet::Keeps}};
  GroupSettings gs;
  gs.waitTimeout = std::chrono::seconds(2);
  gs.probeWait = std::chrono::milliseconds(50);
  gs.maxSendTasks = 3;  // one message's sends
  gs.sendRoomWait = std::chrono::seconds(10);
  auto g = Group::New(net, nullptr, std::make_shared<FakeElection>(), gs);
  ASSERT_FALSE(g->SendGroupMsg(GroupMsg(member, gid, "first")));
  // Its send to the silent address is still waiting, and has not been
  // answered for longer than a live node needs.
  std::this_thread::sleep_for(2 * gs.probeWait);
  for (int k = 0; k < 20; k++) ASSERT_FALSE(g->SendGroupMsg(GroupMsg(member, gid, "m" + std::to_string(k)))) << k;
  // Only the first message went to the silent address; the others fitted
  // beside the one place its send holds.
  // (A send goes on in its task once another address kept the message.)
  EXPECT_EQ(net->WaitReceived(addrs[2], 21), 21);
  EXPECT_EQ(net->Received(addrs[1]), 1);
}

// A page of one message, in the group and with its read mark.
Bytes PageOf(const Ed25519KeyPair& member, const AddressNet& gid, const std::string& text, int64_t read) {
  UserMessageList l;
  l.InGroup = true;
  if (!text.empty()) l.List.push_back(GroupMsg(member, gid, text));
  l.Read = text.empty() ? 0 : read;
  return l.Proto().value;
}

// Reads beside a stuck address: the next address is asked once the first
// has not answered within the probe wait, so that a read is held the probe
// wait, not a request wait; an address in good standing that is slow is
// still waited for when the others had nothing (it may hold what they lack).
TEST(GroupReads, AStuckAddressHoldsAReadOnlyTheProbeWait) {
  const AddressNet gid(32, 'g');
  const auto addrs = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(gid);
  const auto member = testutil::Key('m');
  const AddressNet from = AddrOf(member);
  GroupSettings gs;
  gs.waitTimeout = std::chrono::seconds(3);
  gs.probeWait = std::chrono::milliseconds(50);
  using Clock = std::chrono::steady_clock;
  auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const double wait = seconds(gs.waitTimeout);

  // Address 1 silent, address 2 has a page: it comes well within one wait,
  // and the same again once address 1 is known to be silent.
  {
    auto net = std::make_shared<ScriptNet>();
    net->modes = {{addrs[1], ScriptNet::Silent}, {addrs[2], ScriptNet::Keeps}, {addrs[3], ScriptNet::Keeps}};
    net->replies = {{addrs[2], PageOf(member, gid, "two", 7)}, {addrs[3], PageOf(member, gid, "three", 9)}};
    auto g = Group::New(net, nullptr, std::make_shared<FakeElection>(), gs);
    for (int round = 0; round < 2; round++) {
      const auto t0 = Clock::now();
      auto [page, err] = g->GetGroupMsgPage(Pull(member, gid, 1));
      const double took = seconds(Clock::now() - t0);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(page.from, 2) << round;
      ASSERT_EQ(page.list.List.size(), 1u);
      EXPECT_LT(took, wait / 2) << round;
    }
    EXPECT_EQ(net->Received(addrs[1]), 1);  // asked once: then it is passed over
  }

  // The own address answers at once with nothing new; address 2 (in good
  // standing) answers late with a page: the pull waits for it.
  {
    auto net = std::make_shared<ScriptNet>();
    net->modes = {{addrs[1], ScriptNet::Keeps}, {addrs[2], ScriptNet::Held}, {addrs[3], ScriptNet::Keeps}};
    net->replies = {{addrs[1], PageOf(member, gid, "", 0)},
                    {addrs[2], PageOf(member, gid, "missed", 4)},
                    {addrs[3], PageOf(member, gid, "", 0)}};
    auto g = Group::New(net, nullptr, std::make_shared<FakeElection>(), gs);
    std::thread later([&] {
      net->WaitReceived(addrs[2], 1);
      std::this_thread::sleep_for(10 * gs.probeWait);
      net->Release();
    });
    auto [page, err] = g->GetGroupMsgPage(Pull(member, gid, 1));
    later.join();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(page.from, 2);
    ASSERT_EQ(page.list.List.size(), 1u);
  }

  // The member-list read beside a silent address 1.
  {
    auto net = std::make_shared<ScriptNet>();
    GroupMemberList l;
    l.GroupId = gid;
    bean::GroupMember e;
    e.GroupId = gid;
    e.MemberId = from;
    l.List.push_back(e);
    net->modes = {{addrs[1], ScriptNet::Silent}, {addrs[2], ScriptNet::Keeps}, {addrs[3], ScriptNet::Keeps}};
    net->replies = {{addrs[2], l.Proto().value}, {addrs[3], l.Proto().value}};
    auto g = Group::New(net, nullptr, std::make_shared<FakeElection>(), gs);
    GroupMemberList q;
    q.GroupId = gid;
    const auto t0 = Clock::now();
    auto [got, err] = g->GetGroupMemberListRemote(q);
    EXPECT_LT(seconds(Clock::now() - t0), wait / 2);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->List.size(), 1u);
  }
}

// Address 1's ask fails after its wait (its route ran through a stuck
// node); address 3's ask left later and went the same way, so it is never
// answered: it is sent once more at that failure, when the routes have
// passed the stuck node over, and its page comes from that second ask.
TEST(GroupReads, AnAskOutWhenAnotherFailsIsSentOnceMore) {
  const AddressNet gid(32, 'g');
  const auto addrs = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(gid);
  const auto member = testutil::Key('m');
  GroupSettings gs;
  // Address 3 is asked two probe waits in, and has been out for two more
  // when address 1's wait ends: well past the probe wait either side.
  gs.waitTimeout = std::chrono::seconds(4);
  gs.probeWait = std::chrono::seconds(1);
  auto net = std::make_shared<ScriptNet>();
  net->modes = {{addrs[1], ScriptNet::Silent}, {addrs[2], ScriptNet::Keeps}, {addrs[3], ScriptNet::SilentOnce}};
  net->replies = {{addrs[2], PageOf(member, gid, "", 0)}, {addrs[3], PageOf(member, gid, "three", 9)}};
  auto g = Group::New(net, nullptr, std::make_shared<FakeElection>(), gs);
  const auto t0 = std::chrono::steady_clock::now();
  auto [page, err] = g->GetGroupMsgPage(Pull(member, gid, 1));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(page.from, 3);
  ASSERT_EQ(page.list.List.size(), 1u);
  // Address 1's wait ends at four seconds; address 3's first ask would end
  // at six.
  EXPECT_LT(took, gs.waitTimeout + gs.probeWait);
  EXPECT_EQ(net->Received(addrs[3]), 2);
  EXPECT_EQ(net->Received(addrs[1]), 1);
}

// An address that failed once (a route through a stuck node, a node cut off
// for a moment) is asked last for its cool-down, and passed over while
// another address answers; it is still sent the same request in the
// background, and once it answers it is asked in its place again, long
// before the cool-down ends: its pages are not missed for the cool-down,
// nor is its store left without the messages sent meanwhile.
TEST(GroupReads, AnAddressThatFailedOnceIsProbedAndTakenBackOnceItAnswers) {
  const AddressNet gid(32, 'g');
  const auto addrs = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(gid);
  const auto member = testutil::Key('m');
  GroupSettings gs;
  gs.waitTimeout = std::chrono::seconds(2);
  gs.probeWait = std::chrono::milliseconds(50);
  gs.failedAddressCooldown = std::chrono::seconds(60);
  auto setMode = [](ScriptNet& n, const AddressNet& a, ScriptNet::Mode m) {
    std::lock_guard<std::mutex> lk(n.mu);
    n.modes[a] = m;
  };
  // Bounded well inside the cool-down.
  auto within = [](std::chrono::seconds d, const std::function<bool()>& f) {
    return test_common::Eventually(f, d, std::chrono::milliseconds(20));
  };

  {
    auto net = std::make_shared<ScriptNet>();
    net->modes = {{addrs[1], ScriptNet::Keeps}, {addrs[2], ScriptNet::Fails}, {addrs[3], ScriptNet::Keeps}};
    net->replies = {{addrs[1], PageOf(member, gid, "", 0)},
                    {addrs[2], PageOf(member, gid, "only-two", 5)},
                    {addrs[3], PageOf(member, gid, "", 0)}};
    auto g = Group::New(net, nullptr, std::make_shared<FakeElection>(), gs);
    auto [first, ferr] = g->GetGroupMsgPage(Pull(member, gid, 1));
    ASSERT_FALSE(ferr) << ferr.Text();
    EXPECT_TRUE(first.list.InGroup);
    EXPECT_TRUE(first.list.List.empty());
    setMode(*net, addrs[2], ScriptNet::Keeps);  // it answers again
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] {
      auto [page, err] = g->GetGroupMsgPage(Pull(member, gid, 1));
      return !err && page.from == 2 && page.list.List.size() == 1;
    }));
  }

  {
    auto net = std::make_shared<ScriptNet>();
    net->modes = {{addrs[1], ScriptNet::Keeps}, {addrs[2], ScriptNet::Keeps}, {addrs[3], ScriptNet::Fails}};
    auto g = Group::New(net, nullptr, std::make_shared<FakeElection>(), gs);
    ASSERT_FALSE(g->SendGroupMsg(GroupMsg(member, gid, "m1")));
    EXPECT_EQ(net->WaitReceived(addrs[3], 1), 1);
    setMode(*net, addrs[3], ScriptNet::Keeps);
    // Each message is kept by the others; the cooling address gets them in
    // the background, and then in its place.
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] {
      EXPECT_FALSE(g->SendGroupMsg(GroupMsg(member, gid, "m")));
      return net->Received(addrs[3]) >= 3;
    }));
  }
}

}  // namespace
}  // namespace velqim::imnew::group
