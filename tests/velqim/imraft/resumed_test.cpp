// A leader that stops as a stopped process does (its election work and its
// election handlers held, what reaches it left waiting) while the other two
// nodes of its cluster elect a new leader, then resumes: from then on no node
// of the group goes a time-out without a heartbeat.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "velqim/config/config.h"
#include "velqim/imraft/live.h"

namespace velqim::imnew::imraft {
namespace {

using namespace std::chrono_literals;
using live::Eventually;
using live::Node;
using utils::Bytes;
using Clock = std::chrono::steady_clock;
namespace cfg = velqim::config;
namespace mc = marvok::message_center;

// The node held stopped, if any: its workers and its election handlers wait.
struct Stop {
  std::mutex mu;
  std::condition_variable cv;
  AddressNet stopped;
  void Hold(const AddressNet& node) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return stopped != node; });
  }
  void Set(const AddressNet& node) {
    std::lock_guard<std::mutex> lk(mu);
    stopped = node;
    cv.notify_all();
  }
};

TEST(RaftResumed, AStoppedLeaderThatResumesLeavesNoNodeWithoutALeader) {
  auto stop = std::make_shared<Stop>();
  std::mutex tmu;
  std::vector<std::pair<AddressNet, Clock::time_point>> timeouts;  // node, when
  // Half the protocol's periods: a loaded machine has room within them.
  auto rs = live::FastSettings(0.5);
  rs.hooks.beforeJob = [stop](const AddressNet& node) { stop->Hold(node); };
  rs.hooks.onHeartbeatTimeout = [&](Raft& rf) {
    std::lock_guard<std::mutex> lk(tmu);
    timeouts.emplace_back(rf.node.CurrentNetAddr, Clock::now());
  };
  const AddressNet g = live::TestGroup();
  auto nodes = live::StartNodes(live::SeedsNearCandidates(g, {0, 1, 2}, 7000), 24500, rs);
  std::vector<Node*> all;
  for (auto& n : nodes) all.push_back(n.get());
  // What reaches a stopped node waits until it resumes.
  const uint64_t held[] = {cfg::MSGID_raft_vote,       cfg::MSGID_raft_cfm_leader, cfg::MSGID_raft_heart_re,
                           cfg::MSGID_raft_vote_recv,  cfg::MSGID_raft_cfm_leader_recv,
                           cfg::MSGID_raft_group_logic_heart, cfg::MSGID_raft_group_logic_heart_recv};
  for (auto* n : all) {
    std::weak_ptr<RaftCenter> w = n->raft;
    const AddressNet id = n->Id();
    for (uint64_t number : held) {
      n->area->Register_p2p(number, [w, id, stop, number](const std::shared_ptr<marvok::engine::Controller>& c,
                                                          const marvok::engine::Packet& p, const mc::Message& m) {
        stop->Hold(id);
        auto center = w.lock();
        if (!center) return;
        switch (number) {
          case cfg::MSGID_raft_vote: return center->GroupVote_H(c, p, m);
          case cfg::MSGID_raft_cfm_leader: return center->CFM_Leader_H(c, p, m);
          case cfg::MSGID_raft_heart_re: return center->Heart_RE_H(c, p, m);
          case cfg::MSGID_raft_group_logic_heart: return center->GroupLogicHeart_H(c, p, m);
          case cfg::MSGID_raft_group_logic_heart_recv: return center->GroupLogicHeart_recv_H(c, p, m);
          default: return center->Recv_H(c, p, m);
        }
      });
    }
  }
  ASSERT_FALSE(nodes[0]->raft->RaftInit(g));
  int leader = -1;
  ASSERT_TRUE(Eventually([&] { return (leader = live::FollowedLeader(all, g)) >= 0; }, 60s)) << "one leader";
  Node& old = *all[leader];

  // The leader stops; the other two elect one of them.
  stop->Set(old.Id());
  std::vector<Node*> others;
  for (auto* n : all)
    if (n != &old) others.push_back(n);
  ASSERT_TRUE(Eventually([&] { return live::FollowedLeader(others, g) >= 0; }, 60s)) << "a new leader";

  // It resumes and meets the new leader; over four time-outs every node
  // keeps hearing heartbeats.
  const auto resumed = Clock::now();
  stop->Set({});
  std::this_thread::sleep_for(4 * rs.heartBeatTimeout);
  {
    std::lock_guard<std::mutex> lk(tmu);
    for (const auto& [node, at] : timeouts)
      EXPECT_LT(at, resumed) << "a node went a time-out without a heartbeat after the resume: "
                             << marvok::nodeStore::B58String(node);
  }
  for (auto* n : all) {
    auto rf = n->raft->GetRaft(g);
    ASSERT_TRUE(rf);
    EXPECT_FALSE(rf->CurrentLeader().empty()) << "a known leader";
  }
}

}  // namespace
}  // namespace velqim::imnew::imraft
