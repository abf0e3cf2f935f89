// The election's executors on a virtual clock, with no thread: jobs run on
// the timer service urgent ones first within their bound, and the senders
// keep each destination's order and drop a send that waited longer than its
// age. A center given the node's timer service sets its timers there and
// ends only its own.
#include <gtest/gtest.h>

#include "common/mem_transport.h"
#include "utils/timer_scope.h"
#include "utils/virtual_clock.h"
#include "velqim/imnew/imraft/raft.h"
#include "velqim/imnew/imraft/lanes.h"
#include "velqim/imnew/imraft/workers.h"

namespace velqim::imnew::imraft {
namespace {

using namespace std::chrono_literals;

TEST(ElectionWorkers, OnTimersUrgentJobsFirstWithinTheBound) {
  auto clock = utils::VirtualClock::New();
  auto w = std::make_shared<RaftWorkers>(clock->NewTimers("w"), 3, nullptr);
  w->Start(0);
  std::vector<std::string> ran;
  EXPECT_TRUE(w->Post([&] { ran.push_back("probe"); }, false));
  EXPECT_TRUE(w->Post([&] { ran.push_back("vote"); }, true));
  EXPECT_TRUE(w->Post([&] { ran.push_back("heartbeat"); }, true));
  EXPECT_FALSE(w->Post([&] { ran.push_back("over"); }, true)) << "over the queue's bound";
  EXPECT_EQ(w->Busy(), 3u);
  EXPECT_TRUE(ran.empty()) << "nothing runs until the clock does";
  clock->RunDue();
  EXPECT_EQ(ran, (std::vector<std::string>{"vote", "heartbeat", "probe"}));
  EXPECT_EQ(w->Busy(), 0u);
  w->Stop();
  EXPECT_FALSE(w->Post([] {}, true));
}

TEST(ElectionLanes, OnTimersEachDestinationInOrderAndOldSendsDropped) {
  auto clock = utils::VirtualClock::New();
  auto timers = clock->NewTimers("s");
  auto s = std::make_shared<RaftSender>(0, 2, 100ms, timers);
  std::vector<std::string> ran;
  auto job = [&](std::string name) {
    return RaftSender::Job([&ran, name](bool live) { ran.push_back(name + (live ? "" : " (dropped)")); });
  };
  EXPECT_TRUE(s->Post("a", job("a1")));
  EXPECT_TRUE(s->Post("b", job("b1")));
  EXPECT_TRUE(s->Post("a", job("a2")));
  EXPECT_FALSE(s->Post("a", job("a3"))) << "over the lane's bound";
  EXPECT_EQ(s->Busy(), 3u);
  clock->RunDue();
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "a2"}));
  // A send that waits past its age (its node stopped) is dropped unsent.
  ran.clear();
  clock->Hold(*timers, true);
  EXPECT_TRUE(s->Post("a", job("late")));
  clock->Advance(200ms);
  clock->Hold(*timers, false);
  clock->RunDue();
  EXPECT_EQ(ran, (std::vector<std::string>{"late (dropped)"}));
  EXPECT_EQ(s->Busy(), 0u);
  s->Stop();
}

TEST(ElectionTimers, OnTheNodesServiceAndClosedWithoutIt) {
  auto clock = utils::VirtualClock::New();
  auto net = test_common::MemNet::New(clock);
  std::shared_ptr<utils::TimerService> node = clock->NewTimers("node");
  bool other = false;  // a timer of another unit of the node
  node->After(1h, [&] { other = true; });
  RaftSettings rs;
  rs.timers = node;
  rs.workOnTimers = true;
  const AddressNet self(32, '\x11'), group(32, '\x22');
  auto c = RaftCenter::New(net->Join(self), static_cast<imdb::IMStore*>(nullptr), rs);
  EXPECT_EQ(&c->Clock(), clock.get()) << "the service's clock";
  auto* scope = dynamic_cast<utils::TimerScope*>(&c->Timers());
  ASSERT_NE(scope, nullptr);
  EXPECT_EQ(&scope->Base(), node.get());
  ASSERT_TRUE(c->InitRaftNode(group, self));
  const size_t own = c->Timers().Pending();
  EXPECT_GT(own, 0u);
  EXPECT_EQ(node->Pending(), own + 1);
  c->Close();
  EXPECT_EQ(c->Timers().Pending(), 0u);
  EXPECT_EQ(node->Pending(), 1u) << "the other unit's timer stays";
  clock->Advance(1h);
  EXPECT_TRUE(other);
  net->Stop();
}

}  // namespace
}  // namespace velqim::imnew::imraft
