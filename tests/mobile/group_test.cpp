#include "mobile/group.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/eventually.h"
#include "marvok/nodeStore/addr.h"
#include "mobile/crypt/crypt.h"
#include "mobile/group_fake.h"
#include "mobile/utils/utils.h"
#include "velqim/imnew/bean/group_info.h"

namespace mobile::group_test {
namespace {

using marvok::nodeStore::AddressFromB58String;
using marvok::nodeStore::BuildAddr;
namespace json = utils::json;

GroupSdk::Settings Fast() {
  GroupSdk::Settings s;
  s.emptyPagePause = std::chrono::milliseconds(5);
  s.failedPullPause = std::chrono::milliseconds(200);
  return s;
}

// Polls cond every 5 ms for up to 20 s.
template <class F>
bool Eventually(F cond) {
  return test_common::Eventually(cond, std::chrono::seconds(20), std::chrono::milliseconds(5));
}

GroupInfo NamedGroup(const std::string& name) {
  GroupInfo g;
  g.NickName = name;
  g.Img = g.Announcement = g.Notices = g.QrCode = "aaaaaa";
  return g;
}

TEST(GroupEnvelope, Base64RoundTripAndBadTextsFailWithTheirError) {
  GroupBufMsg m;
  m.set_body("hello");
  m.set_cmd("2");
  auto text = groupBufMsgToBase64(m);
  auto [back, err] = parseContentProto(text);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(back.body(), "hello");
  EXPECT_EQ(back.cmd(), "2");
  for (const char* bad : {"%%%", "AAAA"}) {  // not Base64; Base64 of bytes that do not decode
    auto r = parseContentProto(bad);
    EXPECT_TRUE(r.err) << bad;
  }
}

TEST(GroupEnvelope, InfoMapHasThirteenKeysInAscendingOrderWithHexKeys) {
  GroupInfo g;
  g.GroupId = "gid";
  g.Sender = "s";
  g.Owner = "o";
  g.NickName = "n<";
  g.Edpuk = std::string("\x01\xab", 2);
  g.Sign = std::string("\xff", 1);
  g.Version = 2;
  g.CreateTime = -5;
  auto m = groupInfoToMap(g);
  EXPECT_EQ(m.size(), 13u);
  EXPECT_EQ(json::Marshal(json::Value(m)),
            R"({"announcement":"","createTime":-5,"curPuk":"","edpuk":"01ab","groupId":"gid","img":"",)"
            R"("nickName":"n\u003c","notices":"","owner":"o","qrCode":"","sender":"s","sign":"ff","version":2})");
}

TEST(GroupIds, IdIsTheDoubleHashOfTheRecordAndOneClockByte) {
  FakeNet net;
  FakePeer p(net, 0);
  GroupSdk sdk(p);
  GroupInfo g = NamedGroup("x");
  const auto enc = g.Proto().value;
  ASSERT_FALSE(sdk.generateGroupId(g));
  std::set<AddressNet> candidates;
  for (int b = 0; b < 256; b++) candidates.insert(BuildAddr(enc + std::string(1, static_cast<char>(b))));
  EXPECT_EQ(g.GroupId.size(), 32u);
  EXPECT_TRUE(candidates.count(g.GroupId));
  EXPECT_EQ(candidates.size(), 256u);  // each clock byte gives its own id
}

TEST(GroupSign, SignedRecordVerifiesKeepsItsSignatureAndFailsWhenChanged) {
  FakeNet net;
  FakePeer p(net, 0);
  GroupSdk sdk(p);
  PlainLines lines;
  GroupInfo g = NamedGroup("x");
  g.Edpuk = p.Id().EPuk;
  ASSERT_FALSE(sdk.signGroupInfo(g));
  EXPECT_EQ(g.Sign.size(), 64u);
  EXPECT_TRUE(sdk.veriftyGroupInfoSign(g));
  EXPECT_EQ(g.Sign.size(), 64u);
  GroupInfo changed = g;
  changed.Version = 7;
  EXPECT_FALSE(sdk.veriftyGroupInfoSign(changed));
  GroupInfo noKey = g;
  noKey.Edpuk.clear();
  EXPECT_FALSE(sdk.veriftyGroupInfoSign(noKey));
  GroupInfo noSign = g;
  noSign.Sign.clear();
  EXPECT_FALSE(sdk.veriftyGroupInfoSign(noSign));
}

TEST(GroupTokens, OwnEntryNeedsNoCallNewMemberIsFetchedOnceUnknownMemberFails) {
  FakeNet net;
  FakePeer a(net, 0), b(net, 1);
  GroupSdk sdk(a);
  GroupMember own, other;
  own.MemberId = a.Id().Id;
  other.MemberId = b.Id().Id;
  std::vector<GroupMember> list{own, other};
  ASSERT_FALSE(sdk.makegroupMemberEncryptToken(list));
  EXPECT_EQ(a.userInfoCalls.load(), 1);  // only the other member
  EXPECT_EQ(list[0].MemberEdpuk, a.Id().EPuk);
  EXPECT_EQ(list[1].MemberEdpuk, b.Id().EPuk);
  for (const auto& m : list) {
    EXPECT_EQ(m.EncryptToken.size(), 32u);
    EXPECT_GT(m.CreateTime, 0);
  }
  auto cached = sdk.CachedUser(b.B58());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->CurPk, KeyBytes(b.Id().CPuk));

  std::vector<GroupMember> again{other};
  ASSERT_FALSE(sdk.makegroupMemberEncryptToken(again));
  EXPECT_EQ(a.userInfoCalls.load(), 1);             // from the cache
  EXPECT_NE(again[0].EncryptToken, list[1].EncryptToken);  // time and random bytes

  GroupMember stranger;
  stranger.MemberId = BuildAddr("nobody");
  std::vector<GroupMember> bad{stranger};
  EXPECT_EQ(sdk.makegroupMemberEncryptToken(bad), utils::Error(ERROR_user_info_empty));
}

TEST(GroupTokens, AUserInfoOfAnotherKeyMakesNoToken) {
  // The network hands back, as b's user info, a record carrying c's keys (a
  // serving node that stored a stranger's record for b).
  FakeNet net;
  FakePeer a(net, 0), b(net, 1), c(net, 2);
  {
    std::lock_guard<std::mutex> l(net.mu);
    net.users[b.Id().Id] = net.users[c.Id().Id];
    net.users[b.Id().Id].To = b.Id().Id;
  }
  GroupSdk sdk(a);
  GroupMember own, member;
  own.MemberId = a.Id().Id;
  member.MemberId = b.Id().Id;
  std::vector<GroupMember> list{own, member};
  EXPECT_EQ(sdk.makegroupMemberEncryptToken(list), utils::Error(ERROR_user_info_not_member));
  EXPECT_TRUE(list[1].EncryptToken.empty());
  EXPECT_FALSE(sdk.CachedUser(b.B58()));  // nothing kept: the next update asks again
  // Once the network holds b's own record, the token is made for b's key.
  {
    std::lock_guard<std::mutex> l(net.mu);
    net.users.erase(b.Id().Id);
  }
  FakePeer b2(net, 1);
  ASSERT_FALSE(sdk.makegroupMemberEncryptToken(list));
  EXPECT_EQ(list[1].MemberEdpuk, b.Id().EPuk);
}

// A group made by sdk (its owner): the Base58 id.
std::string MakeGroup(GroupSdk& sdk, const std::string& name) {
  auto [gid, err] = sdk.CreateGroupInfoSync(InfoEnvelope(NamedGroup(name)));
  EXPECT_FALSE(err) << err.Text();
  return gid;
}

TEST(GroupMembership, AnswersByTheLatestListAndFailsWithoutOne) {
  FakeNet net;
  FakePeer a(net, 0), b(net, 1), c(net, 2);
  GroupSdk sa(a, Fast()), sb(b, Fast()), sc(c, Fast());
  // No info of the group: its key is not known, nothing can be checked.
  auto [ok0, err0] = sb.userInGroup(BuildAddr("group"));
  EXPECT_FALSE(ok0);
  EXPECT_EQ(err0, utils::Error(ERROR_group_info_not_checked));
  const std::string b58 = MakeGroup(sa, "group");
  const AddressNet gid = AddressFromB58String(b58);
  auto [ok1, err1] = sb.userInGroup(gid);
  EXPECT_FALSE(ok1);
  EXPECT_EQ(err1, utils::Error(ERROR_groupMemberList_is_empty));

  ASSERT_FALSE(sa.UpdateGroupMemberListSync(MembersEnvelope(b58, {a.B58(), b.B58()})));
  auto [ok2, err2] = sb.userInGroup(gid);
  EXPECT_FALSE(err2) << err2.Text();
  EXPECT_TRUE(ok2);
  auto [ok3, err3] = sc.userInGroup(gid);
  EXPECT_FALSE(err3);
  EXPECT_FALSE(ok3);
}

// What each address gives, as the member's check sees it: the list it
// holds (or a failure), one address after another.
struct Answer {
  bool fails = false;
  std::optional<GroupMemberList> list;
};

class ScriptedLists : public FakePeer {
 public:
  using FakePeer::FakePeer;
  std::vector<Answer> answers;
  utils::Result<std::optional<GroupMemberList>> FindGroupMemberList(const GroupMemberList&,
                                                                      const ListCheck& take) override {
    utils::Error failed;
    for (const auto& a : answers) {
      if (a.fails) {
        failed = utils::Error("wait message timeout");
        continue;
      }
      if (a.list && take(*a.list)) return {a.list, {}};
    }
    return {std::nullopt, failed};
  }
};

// The member-list check as a stranger near one address would meet it: a
// list of its own key, one naming the member with a token for another key,
// one without the member; "no" only when every address that answered says
// so with a list under the group's key.
TEST(GroupMembership, OnlyListsUnderTheGroupsKeyCountAndANoNeedsEveryAnswer) {
  FakeNet net;
  FakePeer owner(net, 0), stranger(net, 2);
  ScriptedLists member(net, 1);
  GroupSdk so(owner, Fast()), ss(stranger, Fast()), sm(member, Fast());
  const std::string b58 = MakeGroup(so, "group");
  const AddressNet gid = AddressFromB58String(b58);
  auto listOf = [&](GroupSdk& by, std::vector<std::string> mems) {
    EXPECT_FALSE(by.UpdateGroupMemberListSync(MembersEnvelope(b58, mems)));
    std::lock_guard<std::mutex> l(net.mu);
    return net.lists.at(gid);
  };
  const GroupMemberList with = listOf(so, {owner.B58(), member.B58()});
  const GroupMemberList without = listOf(so, {owner.B58()});
  const GroupMemberList strangers = listOf(ss, {stranger.B58()});
  GroupMemberList altered = with;
  altered.List.pop_back();  // its signature no longer holds
  // Signed under the group's key, but the member's token is not a whole
  // number of blocks: it never decrypts.
  GroupMemberList badToken = with;
  badToken.List[1].EncryptToken = std::string(31, 'x');
  badToken.Version = 0;
  badToken.Sign.clear();
  badToken.Sign = owner.KStore()->Sign(badToken.Proto().value, kPwd).value.Sign;
  badToken.Version = with.Version;
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    bool in;
    bool checked;  // an answer, not "could not check"
  };
  const Case cases[] = {
      {"in the list", {{false, with}}, true, true},
      {"a stranger's list first, then the group's", {{false, strangers}, {false, with}}, true, true},
      {"a stranger's list alone", {{false, strangers}}, false, false},
      {"an altered list", {{false, altered}}, false, false},
      {"an old list without, a newer with", {{false, without}, {false, with}}, true, true},
      {"every answer says no", {{false, without}, {true, {}}, {false, without}}, false, true},
      {"one says no, one cannot be checked", {{false, without}, {false, strangers}}, false, false},
      {"none answers", {{true, {}}, {true, {}}, {true, {}}}, false, false},
      {"no list held", {{false, {}}}, false, false},
      {"the own token does not decrypt", {{false, badToken}}, false, false},
      {"a token that does not decrypt, then a good list", {{false, badToken}, {false, with}}, true, true},
  };
  for (const auto& c : cases) {
    member.answers = c.answers;
    auto [ok, err] = sm.userInGroup(gid);
    EXPECT_EQ(ok, c.in) << c.name;
    EXPECT_EQ(!err, c.checked) << c.name << ": " << err.Text();
  }
}

TEST(GroupOps, CreateThenGetShowsTheCheckedSignatureAndTheDerivedId) {
  FakeNet net;
  FakePeer a(net, 0);
  GroupSdk sdk(a);
  auto [gid, err] = sdk.CreateGroupInfoSync(InfoEnvelope(NamedGroup("friends")));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(AddressFromB58String(gid).size(), 32u);

  GroupInfo q;
  q.GroupId = gid;
  auto [m, gerr] = sdk.GetGroupInfoSync(InfoEnvelope(q));
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(m["groupId"], json::Value(gid));
  EXPECT_EQ(m["owner"], json::Value(a.B58()));
  EXPECT_EQ(m["nickName"], json::Value("friends"));
  EXPECT_EQ(m["version"], json::Value(int64_t{1}));
  std::lock_guard<std::mutex> l(net.mu);
  const auto& stored = net.infos.begin()->second;
  EXPECT_EQ(m["sign"], json::Value(sdkutil::HextoString(stored.Sign)));
  EXPECT_EQ(stored.Sign.size(), 64u);
}

TEST(GroupOps, FailuresCarryTheirTexts) {
  FakeNet net;
  FakePeer a(net, 0);
  GroupSdk sdk(a);
  net.storeGroups = false;  // the serving nodes echo an empty record
  EXPECT_EQ(sdk.CreateGroupInfoSync(InfoEnvelope(NamedGroup("x"))).err, utils::Error(ERROR_failed_verifty_sign));
  EXPECT_EQ(sdk.GetGroupInfoSync("").err, utils::Error(ERROR_params_error));
  GroupInfo q;
  q.GroupId = B58String(BuildAddr("none"));
  EXPECT_EQ(sdk.GetGroupInfoSync(InfoEnvelope(q)).err, utils::Error(ERROR_get_groupinfo_empty));
  EXPECT_EQ(sdk.GetGroupMemberListRemoteSync(q.GroupId).err, utils::Error(ERROR_get_group_member_list_empty));
  EXPECT_TRUE(sdk.CreateGroupInfoSync("not base64!").err);
}

TEST(GroupOps, MemberListIsSignedReadBackAndInvitesOnlyCachedOthers) {
  FakeNet net;
  FakePeer a(net, 0), b(net, 1), c(net, 2);
  GroupSdk sdk(a);
  PlainLines lines;
  const std::string gid = B58String(BuildAddr("group"));
  // The own id listed again gets a second entry and no invitation.
  ASSERT_FALSE(sdk.UpdateGroupMemberListSync(MembersEnvelope(gid, {a.B58(), b.B58(), c.B58(), a.B58()})));
  auto [ids, err] = sdk.GetGroupMemberListRemoteSync(gid);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ids, (std::vector<std::string>{a.B58(), b.B58(), c.B58(), a.B58()}));
  auto sends = a.Sends();
  ASSERT_EQ(sends.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    const FakePeer& to = i == 0 ? b : c;
    EXPECT_EQ(sends[i].id, 9876);
    EXPECT_EQ(sends[i].to, to.B58());
    EXPECT_EQ(sends[i].topuk, sdkutil::HextoString(KeyBytes(to.Id().CPuk)));
    EXPECT_EQ(sends[i].content, a.B58() + ":" + gid);
  }
  EXPECT_EQ(lines.Matching("join group msg send true").size(), 2u);

  // A list whose signature does not hold is refused when read back.
  {
    std::lock_guard<std::mutex> l(net.mu);
    net.lists.begin()->second.List.pop_back();
  }
  EXPECT_EQ(sdk.GetGroupMemberListRemoteSync(gid).err, utils::Error(ERROR_member_list_sign_error));
  {
    std::lock_guard<std::mutex> l(net.mu);
    net.lists.begin()->second.Sign.clear();
  }
  EXPECT_EQ(sdk.GetGroupMemberListRemoteSync(gid).err, utils::Error(ERROR_member_list_edpuk_or_sign_empty));
}

TEST(GroupOps, RefusedMemberListFailsWithTheAnswersTextAndInvitesNobody) {
  FakeNet net;
  net.memberLimit = 2;
  FakePeer a(net, 0), b(net, 1), c(net, 2);
  GroupSdk sdk(a);
  const std::string gid = B58String(BuildAddr("group"));
  EXPECT_EQ(sdk.UpdateGroupMemberListSync(MembersEnvelope(gid, {a.B58(), b.B58(), c.B58()})),
            utils::Error("成员最大数量超出限制(100)"));
  EXPECT_TRUE(a.Sends().empty());
  EXPECT_EQ(sdk.UpdateGroupMemberListSync(Envelope("", "2")), utils::Error("failed length"));
}

TEST(GroupOps, SendSignsTheEnvelopeTextAsContentEvenForABadGroupId) {
  FakeNet net;
  FakePeer a(net, 0);
  GroupSdk sdk(a);
  const std::string env = Envelope("hi", "2");
  const AddressNet gid = BuildAddr("group");
  EXPECT_FALSE(sdk.SendGroupMsgSync(env, B58String(gid)));
  EXPECT_FALSE(sdk.SendGroupMsgSync(env, "0OIl"));  // not Base58: empty To, still sent
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(net.mu);
    return net.msgs[gid].size() == 1 && net.msgs[""].size() == 1;
  }));
  std::lock_guard<std::mutex> l(net.mu);
  const auto& m = net.msgs[gid][0];
  EXPECT_EQ(m.Content, env);
  EXPECT_EQ(m.From, a.Id().Id);
  EXPECT_TRUE(m.Verify_UserMsg());
}

TEST(GroupOps, SendReportsWhenNoServingNodeGotTheMessage) {
  FakeNet net;
  FakePeer a(net, 0);
  GroupSdk sdk(a);
  a.sendFails = true;
  EXPECT_EQ(sdk.SendGroupMsgSync(Envelope("hi", "2"), B58String(BuildAddr("group"))), utils::Error("node offline"));
  std::lock_guard<std::mutex> l(net.mu);
  EXPECT_TRUE(net.msgs.empty());
}

// ---- pullers ----

class Pullers : public ::testing::Test {
 protected:
  void SetUp() override {
    gid = MakeGroup(owner, "pulled group");
    ASSERT_FALSE(owner.UpdateGroupMemberListSync(MembersEnvelope(gid, {a.B58(), b.B58()})));
  }
  std::string PullEnvelope(const std::string& ids) {
    GroupInfo g;
    g.GroupId = ids;
    return InfoEnvelope(g, "2");
  }
  // Sends run in tasks of their own and may overtake each other: wait for
  // each to be stored.
  void Send(const std::string& text) {
    size_t before = Stored();
    ASSERT_FALSE(owner.SendGroupMsgSync(Envelope(text, "2"), gid));
    ASSERT_TRUE(Eventually([&] { return Stored() == before + 1; }));
  }
  size_t Stored() {
    std::lock_guard<std::mutex> l(net.mu);
    return net.msgs[AddressFromB58String(gid)].size();
  }

  FakeNet net;
  FakePeer a{net, 0}, b{net, 1}, c{net, 2};
  GroupSdk owner{a, Fast()};
  GroupSdk member{b, Fast()};
  GroupSdk outsider{c, Fast()};
  std::string gid;
  PlainLines lines;
};

TEST_F(Pullers, MemberCountsAcrossPagesOutsiderLeaves) {
  for (int i = 1; i <= 4; i++) Send("m" + std::to_string(i));
  ASSERT_TRUE(member.GetGroupMsgSync(PullEnvelope(gid)));
  ASSERT_TRUE(outsider.GetGroupMsgSync(PullEnvelope(gid)));
  ASSERT_TRUE(Eventually([&] { return member.PulledCount(gid) == 4; }));
  // A message is counted just before its line is printed.
  ASSERT_TRUE(lines.WaitFor("num group message [m4]"));
  ASSERT_TRUE(lines.WaitFor("leave group " + gid));
  // Messages arrive in order; the count runs on over the second page (size 3).
  for (int i = 1; i <= 4; i++) {
    auto want = "recive " + std::to_string(i) + " num group message [m" + std::to_string(i) + "]";
    EXPECT_EQ(lines.Matching(want).size(), 1u) << want;  // the outsider shows none
  }
  EXPECT_FALSE(outsider.PulledCount(gid));
  EXPECT_EQ(lines.Matching("=========== start pull group msg: " + gid + " ===========").size(), 2u);

  // The start notice: one per call, of type 1, naming the group-pull type.
  auto ch = b.CH();
  ASSERT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch[0].first, 1);
  EXPECT_NE(ch[0].second.find(R"({"id":0,"type":17,"from":")" + b.B58() + R"(","to":")" + b.B58() +
                              R"(","reach":"true","edpuk":")"),
            std::string::npos);
  EXPECT_NE(ch[0].second.find(R"(","sign":"","message":")" + PullEnvelope(gid) + R"(","time":)"),
            std::string::npos);
  EXPECT_NE(ch[0].second.find(R"(,"protobuf":true})"), std::string::npos);
}

TEST_F(Pullers, ListedTwiceStartsOnePullerTwoIdsStartTwo) {
  const std::string other = MakeGroup(owner, "other group");
  ASSERT_FALSE(owner.UpdateGroupMemberListSync(MembersEnvelope(other, {a.B58(), b.B58()})));
  ASSERT_TRUE(member.GetGroupMsgSync(PullEnvelope(gid + "," + gid)));
  ASSERT_TRUE(member.GetGroupMsgSync(PullEnvelope(gid)));  // already runs: only a notice
  ASSERT_TRUE(member.GetGroupMsgSync(PullEnvelope(other)));
  ASSERT_TRUE(Eventually([&] { return member.RunningPullers() == 2; }));
  EXPECT_EQ(b.CH().size(), 3u);
  Send("once");
  ASSERT_TRUE(Eventually([&] { return member.PulledCount(gid) == 1; }));
  ASSERT_TRUE(lines.WaitFor("=========== start pull group msg: " + other));
  EXPECT_EQ(lines.Matching("=========== start pull group msg:").size(), 2u);
  EXPECT_FALSE(member.GetGroupMsgSync("%%"));
}

TEST_F(Pullers, FailedMembershipCheckSkipsThePageAndBadContentIsNotCounted) {
  // A page of a group whose list does not name this node: "token verify falid".
  b.pullHook = [&](const UserMessage& req) {
    UserMessageList page;
    page.InGroup = true;
    UserMessage m;
    m.Content = Envelope("never", "2");
    page.List = {m};
    return utils::Result<UserMessageList>{page, {}};
  };
  const std::string stranger = MakeGroup(owner, "stranger group");
  ASSERT_FALSE(owner.UpdateGroupMemberListSync(MembersEnvelope(stranger, {a.B58()})));
  ASSERT_TRUE(member.GetGroupMsgSync(PullEnvelope(stranger)));
  ASSERT_TRUE(lines.WaitFor("token verify falid"));
  EXPECT_EQ(member.PulledCount(stranger), 0);
  ASSERT_TRUE(member.Stop());

  // In the group, a message whose content is no envelope is skipped.
  GroupSdk again(b, Fast());
  std::atomic<int> served{0};
  b.pullHook = [&](const UserMessage&) {
    UserMessageList page;
    page.InGroup = true;
    if (served++ == 0) {
      UserMessage bad, good;
      bad.Content = "%%%";
      good.Content = Envelope("good", "2");
      page.List = {bad, good};
    }
    return utils::Result<UserMessageList>{page, {}};
  };
  ASSERT_TRUE(again.GetGroupMsgSync(PullEnvelope(gid)));
  ASSERT_TRUE(lines.WaitFor("recive 1 num group message [good]"));
  EXPECT_EQ(again.PulledCount(gid), 1);
}

TEST_F(Pullers, APageIsKeptWhileTheMembershipCheckFailsForAMoment) {
  for (int i = 1; i <= 2; i++) Send("m" + std::to_string(i));
  std::atomic<int> failing{3};  // the first three checks cannot be made
  b.memberListHook = [&](const GroupMemberList& q) -> utils::Result<std::optional<GroupMemberList>> {
    if (failing.load() > 0) {
      failing--;
      return {std::nullopt, utils::Error("wait message timeout")};
    }
    std::lock_guard<std::mutex> l(net.mu);
    return {net.lists.at(q.GroupId), {}};
  };
  ASSERT_TRUE(member.GetGroupMsgSync(PullEnvelope(gid)));
  ASSERT_TRUE(Eventually([&] { return member.PulledCount(gid) == 2; }));
  ASSERT_TRUE(lines.WaitFor("num group message [m2]"));  // counted just before it is printed
  // No receipt while the check failed: the same page came again, and was
  // shown once when the check could be made.
  EXPECT_EQ(lines.Matching("user in group wait message timeout").size(), 3u);
  EXPECT_EQ(lines.Matching("num group message [m1]").size(), 1u);
  EXPECT_EQ(lines.Matching("num group message [m2]").size(), 1u);
  EXPECT_EQ(failing.load(), 0);
  ASSERT_TRUE(member.Stop());
}

TEST_F(Pullers, AMessageOfferedAgainIsShownOnceAlsoAfterARestart) {
  keystore_test::TempDir dir;
  GroupSdk::Settings st = Fast();
  st.shownDir = dir.Path();
  for (int i = 1; i <= 3; i++) Send("m" + std::to_string(i));
  std::vector<UserMessage> all;
  {
    std::lock_guard<std::mutex> l(net.mu);
    all = net.msgs[AddressFromB58String(gid)];
  }
  // Each pull is answered by another serving node with its own numbering:
  // overlapping pages, then nothing new.
  std::atomic<int> served{0};
  b.pullHook = [&](const UserMessage&) {
    UserMessageList page;
    page.InGroup = true;
    const int n = served++;
    if (n == 0) page.List = {all[0], all[1]};
    if (n == 1) page.List = {all[1], all[0], all[2]};
    if (n == 2) page.List = {all[2]};
    if (!page.List.empty()) page.Read = 7;
    return utils::Result<UserMessageList>{page, {}};
  };
  {
    GroupSdk first(b, st);
    ASSERT_TRUE(first.GetGroupMsgSync(PullEnvelope(gid)));
    ASSERT_TRUE(Eventually([&] { return served.load() > 4; }));
    EXPECT_EQ(first.PulledCount(gid), 3);
    ASSERT_TRUE(first.Stop());
  }
  for (int i = 1; i <= 3; i++) EXPECT_EQ(lines.Matching("num group message [m" + std::to_string(i) + "]").size(), 1u);
  // A new start (the node restarted) is offered the same three again.
  served = 0;
  GroupSdk second(b, st);
  ASSERT_TRUE(second.GetGroupMsgSync(PullEnvelope(gid)));
  ASSERT_TRUE(Eventually([&] { return served.load() > 4; }));
  EXPECT_EQ(second.PulledCount(gid), 0);
  for (int i = 1; i <= 3; i++) EXPECT_EQ(lines.Matching("num group message [m" + std::to_string(i) + "]").size(), 1u);
  // Every page handled was acknowledged.
  EXPECT_GE(b.receipts.load(), 6);
}

TEST_F(Pullers, ServingNodesDownOrEmptyForAWhileNeverEndThePuller) {
  for (int i = 1; i <= 3; i++) Send("m" + std::to_string(i));
  // No page anywhere (empty or starting nodes), then time-outs, then the
  // nodes are back: every message is shown once, and the puller stays.
  std::atomic<int> calls{0};
  std::set<std::string> signs;
  std::mutex mu;
  b.pullHook = [&](const UserMessage& req) -> utils::Result<UserMessageList> {
    {
      std::lock_guard<std::mutex> l(mu);
      signs.insert(req.Sign);
    }
    const int n = calls++;
    if (n < 4) return {{}, utils::Error(ERROR_no_group_page)};
    if (n < 8) return {{}, utils::Error("wait message timeout")};
    return b.Page(req);
  };
  ASSERT_TRUE(member.GetGroupMsgSync(PullEnvelope(gid)));
  ASSERT_TRUE(Eventually([&] { return member.PulledCount(gid) == 3; }));
  Send("m4");
  ASSERT_TRUE(Eventually([&] { return member.PulledCount(gid) == 4; }));
  ASSERT_TRUE(lines.WaitFor("num group message [m4]"));  // counted just before it is printed
  EXPECT_TRUE(lines.Matching("leave group").empty());
  for (int i = 1; i <= 4; i++) EXPECT_EQ(lines.Matching("num group message [m" + std::to_string(i) + "]").size(), 1u);
  EXPECT_GE(lines.Matching("get offline group msg error " + std::string(ERROR_no_group_page)).size(), 4u);
  ASSERT_TRUE(member.Stop());
  // Every round signed its own request.
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(signs.size(), static_cast<size_t>(calls.load()));
}

TEST_F(Pullers, NoPageAnywhereIsALeaveOnlyWhenTheGroupsListSaysSo) {
  auto none = [](const UserMessage&) {
    return utils::Result<UserMessageList>{{}, utils::Error(ERROR_no_group_page)};
  };
  c.pullHook = none;
  ASSERT_TRUE(outsider.GetGroupMsgSync(PullEnvelope(gid)));
  ASSERT_TRUE(lines.WaitFor("leave group " + gid));
  EXPECT_FALSE(outsider.PulledCount(gid));
  // The member's list cannot be read for now: it keeps following.
  b.pullHook = none;
  b.memberListHook = [](const GroupMemberList&) -> utils::Result<std::optional<GroupMemberList>> {
    return {std::nullopt, utils::Error("wait message timeout")};
  };
  ASSERT_TRUE(member.GetGroupMsgSync(PullEnvelope(gid)));
  ASSERT_TRUE(Eventually([&] { return b.pulls.load() >= 3 && b.memberListQueries.load() >= 3; }));
  EXPECT_TRUE(member.PulledCount(gid).has_value());
  EXPECT_EQ(lines.Matching("leave group").size(), 1u);
  ASSERT_TRUE(member.Stop());
}

TEST_F(Pullers, APageWhoseTokenNeverDecryptsIsGivenUpAfterAFewRounds) {
  for (int i = 1; i <= 2; i++) Send("m" + std::to_string(i));
  GroupMemberList bad;
  {
    std::lock_guard<std::mutex> l(net.mu);
    bad = net.lists.at(AddressFromB58String(gid));
  }
  for (auto& m : bad.List)
    if (m.MemberId == b.Id().Id) m.EncryptToken = std::string(31, 'x');
  const int64_t version = bad.Version;
  bad.Version = 0;
  bad.Sign.clear();
  bad.Sign = a.KStore()->Sign(bad.Proto().value, kPwd).value.Sign;
  bad.Version = version;
  b.memberListHook = [&](const GroupMemberList&) -> utils::Result<std::optional<GroupMemberList>> {
    return {bad, {}};
  };
  GroupSdk::Settings st = Fast();
  st.tokenTries = 3;
  GroupSdk m(b, st);
  ASSERT_TRUE(m.GetGroupMsgSync(PullEnvelope(gid)));
  ASSERT_TRUE(lines.WaitFor("token verify falid"));
  // The page came again while its check could not be made, then was given
  // up with its receipt: the puller goes on to the next pages.
  EXPECT_EQ(lines.Matching("user in group").size(), 2u);
  ASSERT_TRUE(Eventually([&] { return b.receipts.load() >= 1; }));
  EXPECT_EQ(m.PulledCount(gid), 0);
  ASSERT_TRUE(m.Stop());
}

// Pullers wait without a thread each: a thousand followed groups are pulled
// by a few workers.
TEST_F(Pullers, AThousandGroupsArePulledByAFewWorkers) {
  std::atomic<int> pulls{0};
  b.pullHook = [&](const UserMessage&) {
    pulls++;
    UserMessageList page;
    page.InGroup = true;
    return utils::Result<UserMessageList>{page, {}};
  };
  GroupSdk::Settings st = Fast();
  st.pullWorkers = 4;
  GroupSdk many(b, st);
  std::string ids;
  for (int k = 0; k < 1000; k++) ids += (k ? "," : "") + B58String(BuildAddr("group " + std::to_string(k)));
  ASSERT_TRUE(many.GetGroupMsgSync(PullEnvelope(ids)));
  EXPECT_EQ(many.RunningPullers(), 1000u);
  size_t most = 0;
  ASSERT_TRUE(Eventually([&] {
    most = std::max(most, many.PullTasks());
    return pulls.load() >= 3000;
  }));
  EXPECT_LE(most, 4u);
  EXPECT_EQ(many.RunningPullers(), 1000u);
  ASSERT_TRUE(many.Stop());
  EXPECT_EQ(many.RunningPullers(), 0u);
}

}  // namespace
}  // namespace mobile::group_test
