// The pullers' timing on one virtual clock shared by every node of a test:
// the pause after an empty page, pages taken one after another while there
// are more, failed rounds retried one pause after they started, and a stop
// in the middle of a pause. The clock moves only when the test steps it, and
// each step waits until every node's pullers have run what fell due, so a
// test takes milliseconds of real time whatever the pauses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "marvok/nodeStore/addr.h"
#include "mobile/group.h"
#include "mobile/group_fake.h"
#include "utils/virtual_clock.h"

namespace mobile::group_test {
namespace {

using marvok::nodeStore::AddressFromB58String;
using std::chrono::milliseconds;

class PullerClock : public ::testing::Test {
 protected:
  GroupSdk::Settings OnClock(milliseconds emptyPause) {
    GroupSdk::Settings s;
    s.emptyPagePause = emptyPause;
    s.failedPullPause = milliseconds(1000);
    s.clock = clock;
    return s;
  }

  void SetUp() override {
    auto [id, err] = owner.CreateGroupInfoSync(InfoEnvelope(NamedGroup()));
    ASSERT_FALSE(err) << err.Text();
    gid = id;
    ASSERT_FALSE(owner.UpdateGroupMemberListSync(MembersEnvelope(gid, {a.B58(), b.B58(), c.B58()})));
  }

  static GroupInfo NamedGroup() {
    GroupInfo g;
    g.NickName = "paced group";
    g.Img = g.Announcement = g.Notices = g.QrCode = "aaaaaa";
    return g;
  }

  std::string PullEnvelope() {
    GroupInfo g;
    g.GroupId = gid;
    return InfoEnvelope(g, "2");
  }

  // A group message as the serving nodes keep it.
  void Post(const std::string& text) {
    UserMessage m;
    m.From = a.Id().Id;
    m.To = AddressFromB58String(gid);
    m.Content = Envelope(text, "2");
    m.Time = 1000;
    std::lock_guard<std::mutex> l(net.mu);
    net.msgs[m.To].push_back(m);
  }

  // Moves the shared clock by d, then waits until every node has run the
  // rounds that fell due (the bound is real time, and only a fault meets it).
  void Step(milliseconds d) {
    clock->Advance(d);
    for (auto* s : nodes) ASSERT_TRUE(s->WaitPullersIdle(std::chrono::seconds(10)));
  }
  // Steps of `step` until `total` has passed.
  void Run(milliseconds total, milliseconds step) {
    for (milliseconds t{0}; t < total; t += step) Step(step);
  }

  std::shared_ptr<utils::VirtualClock> clock = utils::VirtualClock::New();
  FakeNet net;
  FakePeer a{net, 0}, b{net, 1}, c{net, 2};
  GroupSdk owner{a, OnClock(milliseconds(300))};
  GroupSdk member{b, OnClock(milliseconds(300))};
  GroupSdk slower{c, OnClock(milliseconds(500))};
  std::vector<GroupSdk*> nodes{&owner, &member, &slower};
  std::string gid;
  PlainLines lines;
};

TEST_F(PullerClock, ARoundEachPauseWhileEmptyAndPageAfterPageWhileThereAreMore) {
  ASSERT_TRUE(member.GetGroupMsgSync(PullEnvelope()));
  Step(milliseconds(0));
  EXPECT_EQ(b.pulls.load(), 1);
  Step(milliseconds(299));
  EXPECT_EQ(b.pulls.load(), 1);
  Step(milliseconds(1));
  EXPECT_EQ(b.pulls.load(), 2);

  // Seven messages, pages of three: three pages taken at one instant, each
  // with its receipt, then the empty page and the pause again.
  for (int i = 1; i <= 7; i++) Post("m" + std::to_string(i));
  Step(milliseconds(300));
  EXPECT_EQ(b.pulls.load(), 6);
  EXPECT_EQ(b.receipts.load(), 3);
  EXPECT_EQ(member.PulledCount(gid), 7);
  for (int i = 1; i <= 7; i++) EXPECT_EQ(lines.Matching("num group message [m" + std::to_string(i) + "]").size(), 1u);
  Step(milliseconds(299));
  EXPECT_EQ(b.pulls.load(), 6);
  Step(milliseconds(1));
  EXPECT_EQ(b.pulls.load(), 7);
  ASSERT_TRUE(member.Stop());
}

TEST_F(PullerClock, NodesOnOneClockEachKeepTheirOwnPause) {
  ASSERT_TRUE(member.GetGroupMsgSync(PullEnvelope()));
  ASSERT_TRUE(slower.GetGroupMsgSync(PullEnvelope()));
  Step(milliseconds(0));
  Run(milliseconds(1500), milliseconds(100));
  // Rounds at 0, 300, ..., 1500 and at 0, 500, 1000, 1500.
  EXPECT_EQ(b.pulls.load(), 6);
  EXPECT_EQ(c.pulls.load(), 4);
  Post("late");
  Run(milliseconds(300), milliseconds(100));
  EXPECT_EQ(member.PulledCount(gid), 1);
  EXPECT_EQ(slower.PulledCount(gid), 0);  // its next round is at 2000
  Run(milliseconds(200), milliseconds(100));
  EXPECT_EQ(slower.PulledCount(gid), 1);
}

// A failed round is retried one pause after it started: at once when it
// took longer than that, never sooner when it failed at once.
TEST_F(PullerClock, FailedRoundsAreRetriedAPauseAfterTheyStartedAndReconnectWhenOffline) {
  b.online = false;
  std::atomic<int> takes{0};  // ms the next failing pull takes
  b.pullHook = [&](const UserMessage&) {
    // The round falls due inside the test's step, so this may run before
    // that step has ended (a second advance meanwhile moves nothing): the
    // clock is moved until it has reached the round's end.
    if (int ms = takes.exchange(0))
      for (const auto end = clock->Now() + milliseconds(ms); clock->Now() < end; std::this_thread::yield())
        clock->AdvanceTo(end);
    return utils::Result<UserMessageList>{{}, utils::Error("node offline")};
  };
  ASSERT_TRUE(member.GetGroupMsgSync(PullEnvelope()));
  Step(milliseconds(0));
  EXPECT_EQ(b.pulls.load(), 1);
  Step(milliseconds(999));
  EXPECT_EQ(b.pulls.load(), 1);
  takes = 400;
  Step(milliseconds(1));
  EXPECT_EQ(b.pulls.load(), 2);
  Step(milliseconds(599));  // the round took 400 of its 1000
  EXPECT_EQ(b.pulls.load(), 2);
  takes = 1500;
  Step(milliseconds(1));
  // Longer than the pause: the next round came at once, and failed at once.
  EXPECT_EQ(b.pulls.load(), 4);
  Step(milliseconds(999));
  EXPECT_EQ(b.pulls.load(), 4);
  Step(milliseconds(1));
  EXPECT_EQ(b.pulls.load(), 5);
  EXPECT_GE(b.reconnects.load(), 5);
  EXPECT_EQ(lines.Matching("get offline group msg error node offline").size(), 5u);
  EXPECT_TRUE(member.PulledCount(gid).has_value());
  EXPECT_TRUE(member.Stop());
  EXPECT_FALSE(member.PulledCount(gid));
}

TEST_F(PullerClock, AnUnconfirmedInvitationEndsAfterItsFailedPulls) {
  b.pullHook = [](const UserMessage&) {
    return utils::Result<UserMessageList>{{}, utils::Error("wait message timeout")};
  };
  bool joined = false;
  ASSERT_TRUE(member.AdmitTrial(milliseconds(0)));
  ASSERT_TRUE(member.GetGroupMsgSync(PullEnvelope(), [&](const std::string&) { joined = true; }));
  Step(milliseconds(0));
  Run(milliseconds(3000), milliseconds(1000));
  EXPECT_EQ(b.pulls.load(), 4);
  EXPECT_TRUE(member.PulledCount(gid).has_value());
  Step(milliseconds(1000));  // the fifth failure
  EXPECT_EQ(b.pulls.load(), 5);
  EXPECT_FALSE(member.PulledCount(gid));
  EXPECT_FALSE(joined);
}

// The places of pullers on trial are held by admissions and by the trials
// they start: a start that does not come gives its admission back, which
// wakes an admission waiting for room; one that finds none gives up when
// the pullers' clock reaches its deadline.
TEST_F(PullerClock, TrialPlacesComeBackToAdmissionsWaitingOnTheClock) {
  auto s = OnClock(milliseconds(300));
  s.maxTrials = 2;
  GroupSdk few{c, s};
  ASSERT_TRUE(few.AdmitTrial(milliseconds(0)));
  ASSERT_TRUE(few.AdmitTrial(milliseconds(0)));
  EXPECT_FALSE(few.AdmitTrial(milliseconds(0)));
  const size_t before = clock->Waiters();

  std::atomic<int> got{-1};
  std::thread waiter([&] { got = few.AdmitTrial(std::chrono::hours(1)) ? 1 : 0; });
  ASSERT_TRUE(test_common::Eventually([&] { return clock->Waiters() == before + 1; }, std::chrono::seconds(10)));
  EXPECT_FALSE(few.GetGroupMsgSync("%%", [](const std::string&) {}));  // gives its admission back
  waiter.join();
  EXPECT_EQ(got.load(), 1);

  got = -1;
  std::thread late([&] { got = few.AdmitTrial(milliseconds(500)) ? 1 : 0; });
  ASSERT_TRUE(test_common::Eventually([&] { return clock->Waiters() == before + 1; }, std::chrono::seconds(10)));
  clock->Advance(milliseconds(499));
  EXPECT_EQ(got.load(), -1);  // still waiting
  clock->Advance(milliseconds(1));
  late.join();
  EXPECT_EQ(got.load(), 0);
  EXPECT_TRUE(few.Stop());
}

TEST_F(PullerClock, AStopInTheMiddleOfAPauseEndsThePullerWithoutTheClockMoving) {
  ASSERT_TRUE(member.GetGroupMsgSync(PullEnvelope()));
  Step(milliseconds(0));
  Step(milliseconds(150));
  ASSERT_EQ(b.pulls.load(), 1);
  const auto at = clock->Now();
  EXPECT_TRUE(member.Stop(std::chrono::seconds(10)));
  EXPECT_EQ(clock->Now(), at);
  EXPECT_EQ(member.RunningPullers(), 0u);
  EXPECT_EQ(member.PullTasks(), 0u);
  Step(milliseconds(1000));
  EXPECT_EQ(b.pulls.load(), 1);
}

// On the node's one timer service: a waiting round is a timer there and
// holds no task, and a stop ends the pullers' timers, not the node's others.
TEST_F(PullerClock, OnTheNodesTimerServiceAWaitingRoundHoldsNoTask) {
  std::shared_ptr<utils::TimerService> node = clock->NewTimers("node");
  bool other = false;  // a timer of another unit of the node
  node->After(std::chrono::hours(1), [&] { other = true; });
  GroupSdk::Settings st = OnClock(milliseconds(300));
  st.timers = node;
  GroupSdk shared{b, st};
  nodes = {&shared};
  ASSERT_TRUE(shared.GetGroupMsgSync(PullEnvelope()));
  Step(milliseconds(0));
  EXPECT_EQ(b.pulls.load(), 1);
  EXPECT_EQ(node->Pending(), 2u) << "the next round waits as a timer";
  EXPECT_EQ(shared.PullTasks(), 0u);
  Step(milliseconds(300));
  EXPECT_EQ(b.pulls.load(), 2);
  EXPECT_TRUE(shared.Stop());
  EXPECT_EQ(node->Pending(), 1u);
  clock->Advance(std::chrono::hours(1));
  EXPECT_TRUE(other);
  EXPECT_EQ(b.pulls.load(), 2);
}

}  // namespace
}  // namespace mobile::group_test
