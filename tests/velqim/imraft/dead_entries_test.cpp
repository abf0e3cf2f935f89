// Five cluster nodes on one virtual clock, at the protocol's own periods;
// then `dead` of them (never the leader nor the node that commits) end.
// Every live node keeps following the live leader over ten time-outs, and a
// commit round returns within one request wait of a round made before the
// nodes ended. A lost sample prints each live node's state and leader.
#include <gtest/gtest.h>

#include <algorithm>

#include "velqim/imraft/scenario.h"

namespace velqim::imnew::imraft {
namespace {

using namespace std::chrono_literals;
using scenario::Cluster;
using scenario::Node;

void RunDeadEntries(size_t dead) {
  const RaftSettings rs;  // the protocol's periods
  Cluster c(live::TestGroup(), 5, rs);
  const AddressNet& g = c.Group();
  ASSERT_FALSE(c[0].raft->RaftInit(g));
  auto all = c.Alive();
  int leader = -1;
  ASSERT_TRUE(c.Clock().RunUntil([&] { return (leader = c.FollowedLeader(all)) >= 0; }, 10min))
      << "one leader, followed\n"
      << c.Describe(all);

  const size_t from = (static_cast<size_t>(leader) + 1) % c.size();
  const auto before = scenario::CommitRound(c, c[from], live::SignedGroupMsg(g, "before"), 2 * rs.requestWait);
  ASSERT_TRUE(before.first) << "the commit before is decided";

  size_t ended = 0;
  for (size_t i = 0; i < c.size() && ended < dead; ++i) {
    if (static_cast<int>(i) == leader || i == from) continue;
    c.Down(c[i]);
    ++ended;
  }
  ASSERT_EQ(ended, dead);
  const auto alive = c.Alive();
  const AddressNet leaderId = c[static_cast<size_t>(leader)].id;

  // Sampled every 10 ms over ten time-outs: the one leader, followed by
  // every live node. The first lost samples say what each node held.
  const auto t0 = c.Clock().Now();
  const auto end = t0 + 10 * rs.heartBeatTimeout;
  size_t samples = 0, lost = 0;
  std::string firstLost;
  while (c.Clock().Now() < end) {
    c.Clock().Advance(10ms);
    const int l = c.FollowedLeader(alive);
    ++samples;
    if (l >= 0 && alive[l]->id == leaderId) continue;
    if (++lost <= 3)
      firstLost += "at +" +
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.Clock().Now() - t0).count()) +
                   " ms:\n" + c.Describe(alive);
  }
  EXPECT_EQ(lost, 0u) << "of " << samples << " samples, the live leader not followed by every live node; first:\n"
                      << firstLost;

  const auto msg = live::SignedGroupMsg(g, "after");
  const auto after = scenario::CommitRound(c, c[from], msg, 2 * rs.requestWait);
  ASSERT_TRUE(after.first) << "the commit after is decided";
  EXPECT_LT(after.second, before.second + rs.requestWait)
      << "before " << std::chrono::duration_cast<std::chrono::milliseconds>(before.second).count() << " ms, after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(after.second).count() << " ms";
  // The commit reaches every live node that the committing node lists.
  auto listed = c[from].raft->GetRaft(g)->CurrentNodes();
  for (auto* n : alive) {
    if (std::find(listed.begin(), listed.end(), n->id) == listed.end()) continue;
    EXPECT_TRUE(c.Clock().RunUntil(
        [&] {
          auto got = live::StoredGroupMsgs(*n->store, g);
          return std::count(got.begin(), got.end(), msg) == 1;
        },
        rs.requestWait))
        << "the commit after reaches every live node it lists";
  }
}

TEST(RaftDeadEntries, OneOfFiveDeadLeaderStaysFollowed) { RunDeadEntries(1); }

TEST(RaftDeadEntries, TwoOfFiveDeadLeaderStaysFollowed) { RunDeadEntries(2); }

}  // namespace
}  // namespace velqim::imnew::imraft
