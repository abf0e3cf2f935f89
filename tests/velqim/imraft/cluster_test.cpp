// Election and commit on real Areas over loopback, with shortened periods.
// Each test picks a group id whose five candidate ids fall on the nodes it
// wants in the cluster, so the scripts read as: who holds a state, who
// leads, who stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "velqim/config/config.h"
#include "velqim/imraft/live.h"

namespace velqim::imnew::imraft {
namespace {

using namespace std::chrono_literals;
using live::Eventually;
using live::FollowedLeader;
using live::Node;
using utils::Bytes;
namespace cfg = velqim::config;

std::vector<AddressNet> Ids(const std::vector<std::unique_ptr<Node>>& nodes) {
  std::vector<AddressNet> ids;
  for (auto& n : nodes) ids.push_back(n->Id());
  return ids;
}

// True when every listed node holds a state whose cluster list is exactly
// the listed nodes and whose cluster size is their number.
bool ClusterFound(const std::vector<Node*>& nodes, const AddressNet& g) {
  std::set<AddressNet> want;
  for (auto* n : nodes) want.insert(n->Id());
  for (auto* n : nodes) {
    auto rf = n->raft->GetRaft(g);
    if (!rf) return false;
    auto got = rf->CurrentNodes();
    if (std::set<AddressNet>(got.begin(), got.end()) != want) return false;
    if (rf->RaftCount() != static_cast<int64_t>(want.size())) return false;
  }
  return true;
}

std::vector<Node*> Ptrs(const std::vector<std::unique_ptr<Node>>& nodes) {
  std::vector<Node*> out;
  for (auto& n : nodes) out.push_back(n.get());
  return out;
}

bool StoredOnceAndVerified(Node& n, const AddressNet& g, const bean::UserMessage& m) {
  auto got = live::StoredGroupMsgs(n.im->store(), g);
  return got.size() == 1 && got[0] == m && got[0].Verify_UserMsg();
}

// The whole protocol on n nodes: probe, election, commit, re-election.
void RunCluster(size_t n, uint16_t port) {
  // Node k is the one nearest to candidate k.
  const AddressNet g = live::TestGroup();
  std::vector<int> cands;
  for (size_t k = 0; k < n; ++k) cands.push_back(static_cast<int>(k));
  auto nodes = live::StartNodes(live::SeedsNearCandidates(g, cands, 100 * n), port);
  auto all = Ptrs(nodes);
  for (auto* node : all) live::HoldGroup(node->im->store(), g);

  ASSERT_FALSE(nodes[0]->raft->RaftInit(g)) << "901 to the candidates";
  ASSERT_TRUE(Eventually([&] { return ClusterFound(all, g); }, 30s)) << "every probe finds the cluster";

  int leader = -1;
  ASSERT_TRUE(Eventually([&] { return (leader = FollowedLeader(all, g)) >= 0; }, 40s)) << "one leader, followed";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(FollowedLeader(all, g), leader) << "the leader stays";

  // A message handed over on a follower ends on every node once, still signed.
  const size_t from = (leader + 1) % n;
  const auto msg = live::SignedGroupMsg(g, "hello " + std::to_string(n));
  ASSERT_FALSE(nodes[from]->raft->SendRaftMessage(msg, g, nodes[from]->raft->GetRaft(g)));
  for (auto* node : all)
    EXPECT_TRUE(Eventually([&] { return StoredOnceAndVerified(*node, g, msg); }, 30s)) << "stored on every node";
  std::this_thread::sleep_for(1s);
  for (auto* node : all) EXPECT_TRUE(StoredOnceAndVerified(*node, g, msg)) << "once each";

  // The leader goes; the others notice its silence and elect one of them.
  const AddressNet oldLeader = nodes[leader]->Id();
  nodes[leader]->Down();
  std::vector<Node*> rest;
  for (auto& p : nodes)
    if (!p->down) rest.push_back(p.get());
  int next = -1;
  ASSERT_TRUE(Eventually([&] { return (next = FollowedLeader(rest, g)) >= 0; }, 90s)) << "a new leader";
  EXPECT_NE(rest[next]->Id(), oldLeader);
}

TEST(RaftCluster, ThreeAreasProbeElectCommitAndReelect) { RunCluster(3, 26000); }

TEST(RaftCluster, FiveAreasProbeElectCommitAndReelect) { RunCluster(5, 26100); }

// A cluster of one node (the only answer its probe ever gets is its own:
// the other node runs no election layer): the threshold is 0, the commit
// reaches nobody, and the node keeps the message itself.
TEST(RaftEdge, SingleNodeClusterStoresTheMessage) {
  const AddressNet g = live::TestGroup();
  const auto seeds = live::SeedsNearCandidates(g, {0, 1}, 500);
  auto nodes = live::StartNodes(seeds, 26200, live::FastSettings(), {true, false});
  live::HoldGroup(nodes[0]->im->store(), g);
  ASSERT_FALSE(nodes[0]->raft->RaftInit(g));
  ASSERT_TRUE(Eventually([&] { return ClusterFound({nodes[0].get()}, g); }));

  const auto msg = live::SignedGroupMsg(g, "alone");
  ASSERT_FALSE(nodes[0]->raft->SendRaftMessage(msg, g, nodes[0]->raft->GetRaft(g)));
  EXPECT_TRUE(StoredOnceAndVerified(*nodes[0], g, msg));  // the commit ran inside the hand-over
}

// A node with no peer: no probe is answered, the cluster list stays empty
// (its size 0), the hand-over sends nothing and reports no error.
TEST(RaftEdge, EmptyClusterListSendsNothing) {
  live::Node alone(600, 26300, {}, live::FastSettings());
  const AddressNet g(32, '\x07');
  EXPECT_EQ(alone.raft->RaftInit(g).Text(), marvok::config::ERROR_offline);
  auto rf = alone.raft->InitRaftNode(g, g);
  ASSERT_TRUE(rf);
  ASSERT_TRUE(Eventually([&] { return rf->RaftCount() == 0; }));
  EXPECT_TRUE(rf->CurrentNodes().empty());
  EXPECT_FALSE(alone.raft->SendRaftMessage(live::SignedGroupMsg(g, "x"), g, rf));
  EXPECT_TRUE(live::StoredGroupMsgs(alone.im->store(), g).empty());
  // A second creation of the same group changes nothing.
  EXPECT_EQ(alone.raft->InitRaftNode(g, Bytes(32, '\x08')), rf);
  EXPECT_EQ(alone.raft->StateCount(), 1u);
}

// 906 is answered "true" whatever it carries; only a decodable message whose
// signature verifies is stored.
TEST(RaftEdge, CommitAnsweredTrueStoresOnlyVerifiedMessages) {
  auto nodes = live::StartNodes({700, 701}, 26400);
  auto& a = *nodes[0];
  auto& b = *nodes[1];
  const AddressNet g(32, '\x09');
  live::HoldGroup(b.im->store(), g);
  auto forged = live::SignedGroupMsg(g, "forged");
  forged.Content = "changed after signing";
  auto [forgedBytes, ferr] = forged.Proto();
  ASSERT_FALSE(ferr);
  const auto good = live::SignedGroupMsg(g, "good");
  auto [goodBytes, gerr] = good.Proto();
  ASSERT_FALSE(gerr);

  struct Case {
    const char* name;
    std::optional<Bytes> content;
  };
  const Case cases[] = {
      {"undecodable", Bytes("\x0a\x05\x01", 3)},
      {"absent", std::nullopt},
      {"signature fails", forgedBytes},
      {"good", goodBytes},
  };
  for (const auto& c : cases) {
    auto r = a.area->SendP2pMsgWaitRequest(cfg::MSGID_raft_cfm_msg, b.Id(), c.content, 5s);
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
    EXPECT_EQ(r.reply, Bytes("true")) << c.name;
  }
  ASSERT_TRUE(Eventually([&] { return StoredOnceAndVerified(b, g, good); }));
  ASSERT_TRUE(Eventually([&] { return b.raft->RunningTasks() == 0; }));
  EXPECT_TRUE(StoredOnceAndVerified(b, g, good)) << "nothing but the good message";
}

// Three-node cluster in which the other two nodes' answers to 905 are
// replaced: the commit happens when at least one of them answers "true"
// (threshold 1), whatever stands before it in the broadcast; otherwise the
// wait ends with the broadcast and nothing is stored anywhere.
TEST(RaftEdge, ProposalAnswersDecideTheCommit) {
  const AddressNet g = live::TestGroup();
  auto nodes = live::StartNodes(live::SeedsNearCandidates(g, {0, 1, 2}, 800), 26500);
  auto all = Ptrs(nodes);
  for (auto* node : all) live::HoldGroup(node->im->store(), g);
  ASSERT_FALSE(nodes[0]->raft->RaftInit(g));
  ASSERT_TRUE(Eventually([&] { return ClusterFound(all, g); }, 30s));
  auto rf = nodes[0]->raft->GetRaft(g);

  // The two others in the order the broadcast meets them.
  std::vector<Node*> order;
  for (const auto& id : rf->CurrentNodes())
    for (auto* n : all)
      if (n->Id() == id && n != nodes[0].get()) order.push_back(n);
  ASSERT_EQ(order.size(), 2u);

  enum Answer { kTrue, kFalse, kSilent };
  auto answer = [](Node* n, Answer a) {
    std::weak_ptr<marvok::Area> w = n->area;
    n->area->Register_p2p(cfg::MSGID_raft_recv_msg,
                          [w, a](const std::shared_ptr<marvok::engine::Controller>&, const marvok::engine::Packet&,
                                 const marvok::message_center::Message& m) {
                            auto area = w.lock();
                            if (!area || a == kSilent) return;
                            (void)area->SendP2pReplyMsg(m, cfg::MSGID_raft_recv_msg_recv,
                                                        Bytes(a == kTrue ? "true" : "false"));
                          });
  };
  struct Case {
    const char* name;
    Answer first, second;
    bool committed;
  };
  const Case cases[] = {
      {"false, false", kFalse, kFalse, false},
      {"silent, silent: the wait ends", kSilent, kSilent, false},
      {"false, true", kFalse, kTrue, true},
      {"silent, true: the broadcast goes past the silent node", kSilent, kTrue, true},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(order[0], c.first);
    answer(order[1], c.second);
    const auto msg = live::SignedGroupMsg(g, "case " + std::to_string(k++));
    EXPECT_TRUE(rf->raft_leader_recv_msg(g, msg));  // returns once the wait has ended
    for (auto* n : all) {
      if (c.committed) {
        EXPECT_TRUE(Eventually([&] {
          auto got = live::StoredGroupMsgs(n->im->store(), g);
          return std::count(got.begin(), got.end(), msg) == 1;
        }));
      } else {
        auto got = live::StoredGroupMsgs(n->im->store(), g);
        EXPECT_EQ(std::count(got.begin(), got.end(), msg), 0);
      }
    }
  }
}

// A state on a node that no candidate id leads to: its probe is answered
// only by the others, so it ends at the pass after its cluster list filled,
// and all three of its tasks end with it.
TEST(RaftEdge, StateOutsideTheClusterEnds) {
  const AddressNet g = live::TestGroup();
  auto seeds = live::SeedsNearCandidates(g, {0, 1}, 900);
  seeds.push_back(live::SeedNearNone(g, seeds, 900));
  auto nodes = live::StartNodes(seeds, 26600);
  // The cluster first settles on the two nodes the candidates lead to.
  ASSERT_FALSE(nodes[0]->raft->RaftInit(g));
  ASSERT_TRUE(Eventually([&] { return ClusterFound({nodes[0].get(), nodes[1].get()}, g); }, 30s));
  auto rf = nodes[2]->raft->InitRaftNode(g, g);
  ASSERT_TRUE(rf);
  ASSERT_TRUE(Eventually([&] { return !nodes[2]->raft->GetRaft(g); }, 30s));
  EXPECT_TRUE(rf->Destroyed());
  EXPECT_FALSE(rf->HasCurrentNode(nodes[2]->Id()));
  EXPECT_TRUE(rf->HasCurrentNode(nodes[0]->Id()));
  EXPECT_TRUE(Eventually([&] { return nodes[2]->raft->RunningTasks() == 0; }, 30s));
}

}  // namespace
}  // namespace velqim::imnew::imraft

namespace velqim::imnew::imraft {
namespace {

// One node in two groups of different cluster sizes: each group keeps its
// own size through every probe pass of the other, and each commits by its
// own threshold. Group g's cluster is the three nodes; nodes 1 and 2 do not
// answer probes for group h, so h's cluster is node 0 alone.
TEST(RaftEdge, ClusterSizeIsEachGroupsOwn) {
  const AddressNet g = live::TestGroup();
  auto nodes = live::StartNodes(live::SeedsNearCandidates(g, {0, 1, 2}, 950), 26950);
  std::vector<AddressNet> ids = Ids(nodes);
  AddressNet h;
  std::mt19937_64 rng(4242);
  for (int i = 0; i < 100000 && h.empty(); ++i) {
    Bytes x(32, '\0');
    for (auto& c : x) c = static_cast<char>(rng());
    if (live::Nearest(ids, GetCandidateAddrNetByAddrNet(x)[0]) == 0) h = x;
  }
  ASSERT_FALSE(h.empty());
  for (auto& node : nodes) live::HoldGroup(node->im->store(), g);
  live::HoldGroup(nodes[0]->im->store(), h);
  for (int k = 1; k <= 2; ++k) {
    std::weak_ptr<RaftCenter> w = nodes[k]->raft;
    nodes[k]->area->Register_search_super(
        cfg::MSGID_raft_group_logic_heart,
        [w, h](const std::shared_ptr<marvok::engine::Controller>& c, const marvok::engine::Packet& p,
               const marvok::message_center::Message& m) {
          auto center = w.lock();
          if (!center || (m.Body && m.Body->Content == h)) return;
          center->GroupLogicHeart_H(c, p, m);
        });
  }

  ASSERT_FALSE(nodes[0]->raft->RaftInit(g));
  ASSERT_TRUE(Eventually([&] { return ClusterFound(Ptrs(nodes), g); }, 30s));
  ASSERT_TRUE(nodes[0]->raft->InitRaftNode(h, h));
  ASSERT_TRUE(Eventually([&] { return ClusterFound({nodes[0].get()}, h); }, 30s));
  // Several probe passes of both groups later, each still has its own size.
  std::this_thread::sleep_for(2 * live::FastSettings().probePeriod + 500ms);
  EXPECT_EQ(nodes[0]->raft->GetRaft(g)->RaftCount(), 3);
  EXPECT_EQ(nodes[0]->raft->GetRaft(h)->RaftCount(), 1);

  // h commits at once on its one node; g needs an acknowledgement and ends
  // on all three.
  const auto mh = live::SignedGroupMsg(h, "to h");
  ASSERT_FALSE(nodes[0]->raft->SendRaftMessage(mh, h, nodes[0]->raft->GetRaft(h)));
  EXPECT_TRUE(StoredOnceAndVerified(*nodes[0], h, mh));
  const auto mg = live::SignedGroupMsg(g, "to g");
  ASSERT_FALSE(nodes[0]->raft->SendRaftMessage(mg, g, nodes[0]->raft->GetRaft(g)));
  for (int k = 0; k < 3; ++k)
    EXPECT_TRUE(Eventually([&] { return StoredOnceAndVerified(*nodes[k], g, mg); }, 20s));
}

}  // namespace
}  // namespace velqim::imnew::imraft
