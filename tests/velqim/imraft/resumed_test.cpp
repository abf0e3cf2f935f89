// A leader that stops as a stopped process does (its timers and jobs held,
// what reaches it left waiting) while the other two nodes of its cluster
// elect a new leader, then resumes: from then on no node of the group goes
// a time-out without a heartbeat. On one virtual clock, at the protocol's
// own periods.
#include <gtest/gtest.h>

#include "velqim/imraft/scenario.h"

namespace velqim::imnew::imraft {
namespace {

using namespace std::chrono_literals;
using scenario::Cluster;
using scenario::Node;

TEST(RaftResumed, AStoppedLeaderThatResumesLeavesNoNodeWithoutALeader) {
  std::vector<std::pair<AddressNet, utils::SteadyClock::time_point>> timeouts;  // node, when
  utils::VirtualClock* clock = nullptr;
  RaftSettings rs;  // the protocol's periods
  rs.hooks.onHeartbeatTimeout = [&](Raft& rf) { timeouts.emplace_back(rf.node.CurrentNetAddr, clock->Now()); };
  Cluster c(live::TestGroup(), 3, rs);
  clock = &c.Clock();
  const AddressNet& g = c.Group();
  ASSERT_FALSE(c[0].raft->RaftInit(g));
  auto all = c.Alive();
  int leader = -1;
  ASSERT_TRUE(c.Clock().RunUntil([&] { return (leader = c.FollowedLeader(all)) >= 0; }, 10min)) << c.Describe(all);
  Node& old = *all[leader];

  // The leader stops; the other two elect one of them.
  c.Stop(old, true);
  std::vector<Node*> others;
  for (auto* n : all)
    if (n != &old) others.push_back(n);
  ASSERT_TRUE(c.Clock().RunUntil([&] { return c.FollowedLeader(others) >= 0; }, 10min))
      << "a new leader\n"
      << c.Describe(others);

  // It resumes and meets the new leader; over four time-outs every node
  // keeps hearing heartbeats.
  const auto resumed = c.Clock().Now();
  c.Stop(old, false);
  c.Clock().Advance(4 * rs.heartBeatTimeout);
  for (const auto& [node, at] : timeouts)
    EXPECT_LT(at, resumed) << "a node went a time-out without a heartbeat after the resume: "
                           << marvok::nodeStore::B58String(node) << "\n"
                           << c.Describe(all);
  for (auto* n : all) {
    auto rf = n->raft->GetRaft(g);
    ASSERT_TRUE(rf);
    EXPECT_FALSE(rf->CurrentLeader().empty()) << "a known leader";
  }
}

}  // namespace
}  // namespace velqim::imnew::imraft
