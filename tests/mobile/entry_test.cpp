/*
 * Drives the path from an invitation to a followed group: a delivery item is parsed, a puller
 * starts on trial, and a pull that finds the node in the group gets the id written to group.data,
 * from which a later start resumes its pullers. Pulls run on other threads over a fake network, so
 * the tests poll for results and replace pulls with hooks to make them slow, hanging or failing.
 * The last tests cover the limits on groups and pullers and the reading of start settings.
 */
#include "mobile/groupmsg/entry.h"

#include <gtest/gtest.h>

#include <map>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/eventually.h"
#include "keystore/temp_dir.h"
#include "marvok/nodeStore/addr.h"
#include "mobile/group_fake.h"
#include "mobile/config/config.h"
#include "mobile/sdk/message.h"

namespace mobile::groupmsg {
namespace {

using group_test::FakeNet;
using group_test::FakePeer;
using group_test::PlainLines;
using keystore_test::ReadAll;
using keystore_test::TempDir;
using keystore_test::WriteAll;
using marvok::nodeStore::B58String;
using marvok::nodeStore::BuildAddr;

// Polls every 5 ms for up to 20 seconds; a condition that holds early costs almost no time, and
// the long limit is only reached on failure.
template <class F>
bool Eventually(F cond) {
  return test_common::Eventually(cond, std::chrono::seconds(20), std::chrono::milliseconds(5));
}

// Peer a owns the groups and sends the invitations; b is the invited node, and member acts for it.
class EntryTest : public ::testing::Test {
 protected:
  EntryTest() {
    s.emptyPagePause = std::chrono::milliseconds(5);
    gid1 = B58String(BuildAddr("one"));
    gid2 = B58String(BuildAddr("two"));
    // Both groups list the node, so their pullers keep running.
    GroupSdk owner(a);
    // The owner object ends with the constructor, but the member lists stay in net, where later
    // pulls find them.
    EXPECT_FALSE(owner.UpdateGroupMemberListSync(group_test::MembersEnvelope(gid1, {a.B58(), b.B58()})));
    EXPECT_FALSE(owner.UpdateGroupMemberListSync(group_test::MembersEnvelope(gid2, {a.B58(), b.B58()})));
  }
  // Builds a queue item as a received message would look. The defaults make a valid invitation
  // from a to b; id and from can be replaced to get variants that must be refused. The text has
  // the form sender, colon, group id, and the sender must match From.
  sdk::CHMsg Invitation(const std::string& text, int64_t id = kInviteId, std::string from = "") {
    sdk::P2PMessage m;
    m.Id = id;
    m.Type = 5;
    m.From = from.empty() ? a.B58() : from;
    m.To = b.B58();
    m.Message = text;
    return {config::ChMsgSin, m.Json()};
  }

  // Declaration order matters: the peers need net, and member needs b and s, so those must be
  // built first. Destruction runs in reverse, which ends member before the peer it works on.
  GroupSdk::Settings s;
  FakeNet net;
  FakePeer a{net, 0}, b{net, 1};
  std::unique_ptr<GroupSdk> member = std::make_unique<GroupSdk>(b, s);
  std::string gid1, gid2;
  TempDir dir;
  PlainLines lines;
};

TEST_F(EntryTest, MissingFileIsCreatedEmptyAndStartsNothing) {
  auto f = loadLocalGid(*member, dir.Path("group.data"));
  ASSERT_TRUE(f);
  EXPECT_EQ(ReadAll(dir.Path("group.data")), "");
  EXPECT_EQ(member->RunningPullers(), 0u);
  // Only the file is created, not its directory, so a path without one gives a null result.
  EXPECT_FALSE(loadLocalGid(*member, dir.Path("no/such/dir/group.data")));
}

TEST_F(EntryTest, ListedIdsWithBlanksAndCommasRestartTheirPullers) {
  // Blanks around ids are trimmed and the empty entry after the last comma is dropped, which
  // leaves exactly two ids.
  WriteAll(dir.Path("group.data"), "  " + gid1 + ", " + gid2 + " ,  \n");
  auto f = loadLocalGid(*member, dir.Path("group.data"));
  ASSERT_TRUE(f);
  // PulledCount gives an optional, so this asks whether a puller is known for the group; a count
  // of zero passes too.
  ASSERT_TRUE(Eventually([&] { return member->PulledCount(gid1) && member->PulledCount(gid2); }));
  EXPECT_EQ(member->RunningPullers(), 2u);

  GroupSdk other(a, s);
  // A file of nothing but separators is valid input: it opens normally and holds no ids.
  WriteAll(dir.Path("blank.data"), " , ,,\t, ");
  ASSERT_TRUE(loadLocalGid(other, dir.Path("blank.data")));
  EXPECT_TRUE(other.Stop());
  EXPECT_TRUE(Eventually([&] { return b.CH().size() == 1; }));  // one start notice, for the member only
}

TEST_F(EntryTest, InvitationsFollowTheGroupOnceAndOtherItemsChangeNothing) {
  auto f = loadLocalGid(*member, dir.Path("group.data"));
  ASSERT_TRUE(f);
  const std::string invite = a.B58() + ":" + gid1;
  struct Case {
    sdk::CHMsg item;
    Delivery want;
  };
  // The cases break one condition each: the kind of item, the JSON, the message id, the colon, the
  // sender, and then the form of the group id, which must be a single Base58 text of exactly 32
  // bytes.
  const Case skipped[] = {
      {{config::ChMsgMul, "[]"}, Delivery::kSkipped},
      {{config::ChMsgSin, "not json"}, Delivery::kSkipped},
      {Invitation(invite, 5), Delivery::kSkipped},                       // not an invitation
      {Invitation(a.B58() + gid1), Delivery::kSkipped},                  // no colon
      {Invitation(invite, kInviteId, b.B58()), Delivery::kSkipped},      // in another node's name
      {Invitation(a.B58() + ":" + gid1 + "," + gid2), Delivery::kSkipped},  // not one id
      {Invitation(a.B58() + ":"), Delivery::kSkipped},                   // empty id
      {Invitation(a.B58() + ":x"), Delivery::kSkipped},                  // not Base58 of 32 bytes
      {Invitation(a.B58() + ":" + gid1.substr(0, 30)), Delivery::kSkipped},  // too short
      {Invitation(a.B58() + ":" + B58String(std::string(31, '\x7f'))), Delivery::kSkipped},  // 31 bytes
      {Invitation(a.B58() + ":" + std::string(64 * 1024, 'z')), Delivery::kSkipped},       // 64 KB
  };
  // The failure text is cut to 200 characters because the last case carries 64 KB.
  for (const auto& c : skipped) EXPECT_EQ(HandleDelivery(*member, *f, c.item), c.want) << c.item.Msg.substr(0, 200);
  EXPECT_EQ(member->RunningPullers(), 0u);

  // A new group is written once a pull says the node is in it.
  EXPECT_EQ(HandleDelivery(*member, *f, Invitation(invite)), Delivery::kPending);
  // kPending comes back before any pull has finished; the puller writes the file later, hence the
  // polling. Once the id is there, the same invitation gives kFollowed.
  ASSERT_TRUE(Eventually([&] { return ReadAll(dir.Path("group.data")) == gid1 + ","; }));
  EXPECT_EQ(HandleDelivery(*member, *f, Invitation(invite)), Delivery::kFollowed);
  // Two colons: the id is the text between them.
  EXPECT_EQ(HandleDelivery(*member, *f, Invitation(a.B58() + ":" + gid2 + ":extra")), Delivery::kPending);
  ASSERT_TRUE(Eventually([&] { return ReadAll(dir.Path("group.data")) == gid1 + "," + gid2 + ","; }));
  ASSERT_TRUE(Eventually([&] { return member->RunningPullers() == 2; }));
  // Three accepted deliveries make three notices, the repeated one for gid1 included, though that
  // one adds no second puller.
  ASSERT_TRUE(Eventually([&] { return b.CH().size() == 3; }));  // a notice per start, one puller per group
  ASSERT_TRUE(lines.WaitFor("=========== start pull group msg: " + gid2));
  ASSERT_TRUE(lines.WaitFor("=========== start pull group msg: " + gid1));
  // Matching counts the lines present at that moment, so the waits above must come first.
  EXPECT_EQ(lines.Matching("=========== start pull group msg: " + gid1).size(), 1u);
  // The line appears for each item with the invitation id, accepted or not. Three of the eleven
  // refused items stop earlier (the list, the non-JSON text and id 5), so 8 refused plus 3
  // accepted make 11.
  EXPECT_EQ(lines.Matching("################ join group ################").size(), 11u);
  EXPECT_EQ(ReadAll(dir.Path("group.data")), gid1 + "," + gid2 + ",");
}

TEST_F(EntryTest, ConsumerDrainsTheQueueUntilItCloses) {
  auto f = loadLocalGid(*member, dir.Path("group.data"));
  ASSERT_TRUE(f);
  sdk::DeliveryQueue ch(4);
  std::thread t([&] { EXPECT_TRUE(deliveryConsumer(*member, ch, *f)); });
  // Ten puts into a queue of four can only all succeed if the consumer takes items meanwhile.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(ch.Put(Invitation(a.B58() + ":" + gid1)));
  ASSERT_TRUE(Eventually([&] { return ch.Size() == 0; }));
  // An empty queue doesn't mean the last item has been handled. Closing lets the consumer return
  // true, and the join waits for that.
  ch.Close();
  t.join();
  ASSERT_TRUE(Eventually([&] { return ReadAll(dir.Path("group.data")) == gid1 + ","; }));
  EXPECT_TRUE(member->Stop());
  // Ten invitations to one group leave its id in the file once, and stopping adds nothing.
  EXPECT_EQ(ReadAll(dir.Path("group.data")), gid1 + ",");
}

// A peer's invitations to groups the node is not in, through the consumer:
// the file takes none of them, the pullers they start end after their first
// pull and never more than the trial bound run at once; a real invitation
// sent during and after the flood is followed.
TEST_F(EntryTest, InvitationsToGroupsTheNodeIsNotInFillNeitherFileNorPullers) {
  // The limit has to be set before member is built again, since the constructor is what receives
  // the settings.
  s.maxTrials = 4;
  member = std::make_unique<GroupSdk>(b, s);
  std::atomic<int> inFlight{0}, peak{0};
  b.pullHook = [&](const UserMessage& req) -> utils::Result<UserMessageList> {
    int n = ++inFlight;
    // Raises peak to n without ever lowering it. A failed exchange reloads p: if another thread
    // has stored 3 while this one holds 2, the loop sees 3 and ends.
    for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
    }
    // The short sleep makes pulls overlap, so that peak measures real concurrency.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    UserMessageList page;
    {
      std::lock_guard<std::mutex> l(net.mu);
      // A made-up group has no list here, so InGroup stays false and its puller learns that the
      // node is not a member.
      auto it = net.lists.find(req.To);
      if (it != net.lists.end())
        for (const auto& m : it->second.List) page.InGroup = page.InGroup || m.MemberId == req.From;
    }
    --inFlight;
    return {page, {}};
  };
  auto f = loadLocalGid(*member, dir.Path("group.data"));
  ASSERT_TRUE(f);
  sdk::DeliveryQueue ch(100);
  std::thread t([&] { EXPECT_TRUE(deliveryConsumer(*member, ch, *f)); });
  for (int i = 0; i < 1000; i++) {
    // These ids are well formed, so parsing lets them through and only a pull can tell that the
    // node is not in the group.
    ASSERT_TRUE(ch.Put(Invitation(a.B58() + ":" + B58String(BuildAddr("made up " + std::to_string(i))))));
    if (i == 500) ASSERT_TRUE(ch.Put(Invitation(a.B58() + ":" + gid1)));
    EXPECT_LE(member->RunningPullers(), 5u);  // four on trial, and gid1's
  }
  // Once the trials have ended, at most the puller of gid1 is left.
  ASSERT_TRUE(Eventually([&] { return ch.Size() == 0 && member->RunningPullers() <= 1; }));
  ASSERT_TRUE(ch.Put(Invitation(a.B58() + ":" + gid2)));
  // Each recorded id takes its own length plus a comma. Comparing the size, and searching for each
  // id afterwards, works whichever pull finishes first.
  ASSERT_TRUE(Eventually([&] { return ReadAll(dir.Path("group.data")).size() == 2 * (gid1.size() + 1); }));
  ch.Close();
  t.join();
  EXPECT_LE(peak.load(), 5);
  // Stop must come before the hook is cleared and the body ends: the hook refers to the local
  // counters, while b belongs to the fixture and outlives them.
  EXPECT_TRUE(member->Stop());
  b.pullHook = nullptr;
  const std::string text = ReadAll(dir.Path("group.data"));
  EXPECT_NE(text.find(gid1 + ","), std::string::npos) << text;
  EXPECT_NE(text.find(gid2 + ","), std::string::npos) << text;
  EXPECT_GT(lines.Matching("leave group").size(), 0u);
}

// Trials whose first pulls hang hold every place: the consumer still drains
// its queue at once (pulled messages share it), and the invitations behind
// wait for a place in arrival order rather than being lost.
TEST_F(EntryTest, TrialsThatHangNeverStallTheDeliveryQueue) {
  s.maxTrials = 2;
  member = std::make_unique<GroupSdk>(b, s);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  b.pullHook = [&](const UserMessage& req) -> utils::Result<UserMessageList> {
    {
      std::unique_lock<std::mutex> l(mu);
      // The time limit lets a failing test end instead of hanging. Once release is true it stays
      // so, and later pulls pass straight through.
      cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
    }
    UserMessageList page;
    std::lock_guard<std::mutex> l(net.mu);
    auto it = net.lists.find(req.To);
    if (it != net.lists.end())
      for (const auto& m : it->second.List) page.InGroup = page.InGroup || m.MemberId == req.From;
    return {page, {}};
  };
  auto f = loadLocalGid(*member, dir.Path("group.data"));
  ASSERT_TRUE(f);
  // With room for four and 41 items to come, the puts would soon get stuck if the consumer waited
  // for a free trial place.
  sdk::DeliveryQueue ch(4);
  std::thread t([&] { EXPECT_TRUE(deliveryConsumer(*member, ch, *f)); });
  for (int i = 0; i < 20; i++)
    ASSERT_TRUE(ch.Put(Invitation(a.B58() + ":" + B58String(BuildAddr("hangs " + std::to_string(i))))));
  ASSERT_TRUE(ch.Put(Invitation(a.B58() + ":" + gid1)));
  // These stand for other traffic behind the invitations; the consumer has to get past them while
  // both trials still hang.
  for (int i = 0; i < 20; i++) ASSERT_TRUE(ch.Put(Invitation("not an invitation", 7)));
  EXPECT_TRUE(Eventually([&] { return ch.Size() == 0; }));
  EXPECT_LE(member->RunningPullers(), 2u);
  {
    std::lock_guard<std::mutex> l(mu);
    // Set under mu, so a pull between checking the condition and going to sleep can't miss the
    // wake-up.
    release = true;
    cv.notify_all();
  }
  // The invitation to gid1 is the 21st in line for two places, so it is reached only after earlier
  // trials have ended and given theirs back.
  EXPECT_TRUE(Eventually([&] { return ReadAll(dir.Path("group.data")) == gid1 + ","; }));
  ch.Close();
  t.join();
  EXPECT_TRUE(member->Stop());
  b.pullHook = nullptr;
}

// Pulls that keep failing end an unconfirmed puller after its trial; a
// puller of a listed group keeps running through failures.
TEST_F(EntryTest, AnInvitationWhosePullsFailIsNotRecorded) {
  s.trialFailures = 3;
  s.failedPullPause = std::chrono::milliseconds(1);
  member = std::make_unique<GroupSdk>(b, s);
  b.pullHook = [](const UserMessage&) -> utils::Result<UserMessageList> {
    return {{}, utils::Error("send timeout error")};
  };
  // Being listed before the load is what sets gid1 apart: its puller starts without a trial, while
  // gid2 arrives by invitation and must be confirmed within three failures.
  WriteAll(dir.Path("group.data"), gid1 + ",");
  auto f = loadLocalGid(*member, dir.Path("group.data"));
  ASSERT_TRUE(f);
  ASSERT_TRUE(Eventually([&] { return member->PulledCount(gid1).has_value(); }));
  EXPECT_EQ(HandleDelivery(*member, *f, Invitation(a.B58() + ":" + gid2)), Delivery::kPending);
  ASSERT_TRUE(lines.WaitFor("invitation not confirmed by a pull, puller ends: " + gid2));
  // The puller may still be registered when its line is printed, so its removal is polled for.
  ASSERT_TRUE(Eventually([&] { return !member->PulledCount(gid2); }));
  EXPECT_TRUE(member->PulledCount(gid1).has_value());
  EXPECT_EQ(ReadAll(dir.Path("group.data")), gid1 + ",");
  EXPECT_TRUE(member->Stop());
  b.pullHook = nullptr;
}

// The bounds on followed groups: the file takes no more than
// kMaxFollowedGroups ids, and no more than maxPullers pullers run.
TEST_F(EntryTest, FollowedGroupsAndPullersStayWithinTheirBounds) {
  std::string full;
  for (size_t i = 0; i < kMaxFollowedGroups; i++) full += B58String(BuildAddr("listed " + std::to_string(i))) + ",";
  WriteAll(dir.Path("group.data"), full);
  // Opened directly and not through loadLocalGid, so no pullers start for the many listed ids.
  auto [f, err] = GroupDataFile::Open(dir.Path("group.data"));
  ASSERT_FALSE(err);
  EXPECT_EQ(f->Record(gid1), GroupDataFile::Recorded::kFull);
  // An id already in the file is reported as listed even when the file is full; the limit applies
  // to new ids only.
  EXPECT_EQ(f->Record(B58String(BuildAddr("listed 7"))), GroupDataFile::Recorded::kListed);
  // The full file doesn't change the answer to the delivery: recording is tried only after a pull
  // confirms the group, and the refusal then shows up as a printed line.
  EXPECT_EQ(HandleDelivery(*member, *f, Invitation(a.B58() + ":" + gid1)), Delivery::kPending);
  ASSERT_TRUE(lines.WaitFor("group.data full: invitation not recorded: " + gid1));
  EXPECT_EQ(ReadAll(dir.Path("group.data")), full);

  s.maxPullers = 3;
  GroupSdk few(b, s);
  GroupSdk owner(a);
  std::vector<std::string> gids;
  for (int i = 0; i < 5; i++) {
    gids.push_back(B58String(BuildAddr("bound " + std::to_string(i))));
    // The node really is a member of all five groups, so no puller ends by itself and the limit
    // alone decides that three run.
    ASSERT_FALSE(owner.UpdateGroupMemberListSync(group_test::MembersEnvelope(gids.back(), {a.B58(), b.B58()})));
  }
  std::string joined;
  for (const auto& g : gids) joined += (joined.empty() ? "" : ",") + g;
  getGrouopMsg(few, joined);
  ASSERT_TRUE(lines.WaitFor(ERROR_too_many_pullers));
  ASSERT_TRUE(Eventually([&] { return few.RunningPullers() == 3; }));
  EXPECT_EQ(few.RunningPullers(), 3u);
}

TEST(StartSettings, EnvironmentReplacesTheFixedOnes) {
  // Clears whatever the calling shell has set, so the defaults are what gets read. The release and
  // area name then stay absent, not empty.
  for (const char* n : {EnvRelease, EnvAreaName, EnvP2pPort, EnvWebPort, EnvGroupPort, EnvGroupHost}) unsetenv(n);
  auto [d, err] = StartSettingsFromEnv();
  ASSERT_FALSE(err);
  EXPECT_FALSE(d.release);
  EXPECT_FALSE(d.areaName);
  EXPECT_EQ(d.webPort, "8880");
  EXPECT_EQ(d.p2pPort, "19980");
  EXPECT_EQ(d.groupPort, 30000);
  EXPECT_EQ(d.groupHost, "127.0.0.1");

  setenv(EnvRelease, "test", 1);
  setenv(EnvAreaName, "other", 1);
  setenv(EnvP2pPort, "29001", 1);
  setenv(EnvWebPort, "29002", 1);
  setenv(EnvGroupPort, "29003", 1);
  setenv(EnvGroupHost, "0.0.0.0", 1);
  auto [e, eerr] = StartSettingsFromEnv();
  ASSERT_FALSE(eerr);
  EXPECT_EQ(e.release, "test");
  EXPECT_EQ(e.areaName, "other");
  EXPECT_EQ(e.p2pPort, "29001");
  EXPECT_EQ(e.webPort, "29002");
  EXPECT_EQ(e.groupPort, 29003);
  EXPECT_EQ(e.groupHost, "0.0.0.0");
  // The environment belongs to the whole process; values left behind would reach tests that run
  // later.
  for (const char* n : {EnvRelease, EnvAreaName, EnvP2pPort, EnvWebPort, EnvGroupPort, EnvGroupHost}) unsetenv(n);
}

// Every bad setting or argument stops the start with one line that names it;
// nothing is replaced silently.
TEST(StartSettings, BadSettingsAndArgumentsAreRefusedByName) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string names;  // the setting or argument the error names
  };
  // Ports must be plain decimal numbers from 1 to 65535, so signs, blanks, fractions and trailing
  // letters are refused. A seed needs both a host and a port. The .invalid name is reserved and
  // never resolves.
  const Case cases[] = {
      {{"groupmsg", "--help"}, {}, "seed argument"},
      {{"groupmsg", "127.0.0.1"}, {}, "seed argument"},
      {{"groupmsg", "127.0.0.1:"}, {}, "seed argument"},
      {{"groupmsg", ":19975"}, {}, "seed argument"},
      {{"groupmsg", "127.0.0.1:0"}, {}, "seed argument"},
      {{"groupmsg", "127.0.0.1:70000"}, {}, "seed argument"},
      {{"groupmsg", "127.0.0.1:19975x"}, {}, "seed argument"},
      {{"groupmsg", "host name:19975"}, {}, "seed argument"},
      {{"groupmsg"}, {{EnvP2pPort, "abc"}}, EnvP2pPort},
      {{"groupmsg"}, {{EnvP2pPort, "70000"}}, EnvP2pPort},
      {{"groupmsg"}, {{EnvP2pPort, "0"}}, EnvP2pPort},
      {{"groupmsg"}, {{EnvP2pPort, "-1"}}, EnvP2pPort},
      {{"groupmsg"}, {{EnvP2pPort, " 19980"}}, EnvP2pPort},
      {{"groupmsg"}, {{EnvWebPort, "abc"}}, EnvWebPort},
      {{"groupmsg"}, {{EnvWebPort, "65536"}}, EnvWebPort},
      {{"groupmsg"}, {{EnvWebPort, "+8880"}}, EnvWebPort},
      {{"groupmsg"}, {{EnvGroupPort, "70000"}}, EnvGroupPort},
      {{"groupmsg"}, {{EnvGroupPort, "30000.5"}}, EnvGroupPort},
      {{"groupmsg"}, {{EnvGroupHost, "no-such-host.invalid"}}, EnvGroupHost},
      {{"groupmsg"}, {{EnvGroupHost, "192.0.2.1"}}, EnvGroupHost},  // not an address of this machine
      {{"groupmsg"}, {{EnvGroupHost, "127.0.0.1 "}}, EnvGroupHost},
  };
  for (const auto& c : cases) {
    // The lookup is passed in as a function, so each case supplies its own variables and the real
    // environment stays untouched; nullopt means not set.
    auto env = [&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto [s, err] = StartSettingsFrom(c.args, env);
    ASSERT_TRUE(err) << c.names << " " << (c.args.size() > 1 ? c.args[1] : "");
    // Searching backwards from position 0 can only match at the start, so the error must begin
    // with the name of the setting.
    EXPECT_EQ(err.Text().rfind(c.names, 0), 0u) << err.Text();
    EXPECT_EQ(err.Text().find('\n'), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find("expected"), std::string::npos) << err.Text();
  }
  // Good ones.
  auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto [d, derr] = StartSettingsFrom({"groupmsg"}, none);
  ASSERT_FALSE(derr);
  EXPECT_EQ(d.seed, kBuiltinSeed);
  // Covers both ends of the port range, and an IPv6 address whose brackets keep its colons apart
  // from the one before the port. Arguments after the seed are ignored.
  for (const char* seed : {"127.0.0.1:19975", "seed.example:1", "[::1]:65535"}) {
    auto [g, gerr] = StartSettingsFrom({"groupmsg", seed, "ignored"}, none);
    EXPECT_FALSE(gerr) << seed << " " << gerr.Text();
    EXPECT_EQ(g.seed, seed);
  }
  // The group host must belong to this machine: loopback, the wildcard address and a name that
  // resolves locally all pass.
  for (const char* host : {"127.0.0.1", "0.0.0.0", "localhost"}) {
    auto env = [host](const char* n) -> std::optional<std::string> {
      if (std::string(n) == EnvGroupHost) return std::string(host);
      return std::nullopt;
    };
    auto [g, gerr] = StartSettingsFrom({"groupmsg"}, env);
    EXPECT_FALSE(gerr) << host << " " << gerr.Text();
  }
}

}  // namespace
}  // namespace mobile::groupmsg
