// What a peer's election and commit messages must prove, driven over real
// sessions between Areas on loopback: a group message handed over (907) or
// committed (906) is taken only when it speaks for a member of a group the
// node holds, a commit run is bounded per origin, a leader is named only by
// itself, ids of another length start nothing, and a serving node answers a
// send (804) without waiting for the commit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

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

Bytes Wire(const bean::UserMessage& m) {
  auto [bs, err] = m.Proto();
  EXPECT_FALSE(err);
  return bs;
}

// Two cluster nodes A and B of group g, holding it, and a third node S
// outside the cluster that speaks as a stranger would.
struct Trio {
  AddressNet g = live::TestGroup();
  std::vector<std::unique_ptr<Node>> nodes;
  Node *a = nullptr, *b = nullptr, *s = nullptr;
  // 905s that reached B, and whether B answers them.
  std::shared_ptr<std::atomic<int>> proposalsAtB = std::make_shared<std::atomic<int>>(0);

  Trio(uint32_t seedFrom, uint16_t port, RaftSettings rs, bool bAnswersProposals) {
    auto seeds = live::SeedsNearCandidates(g, {0, 1}, seedFrom);
    seeds.push_back(live::SeedNearNone(g, seeds, *std::max_element(seeds.begin(), seeds.end()) + 1));
    nodes = live::StartNodes(seeds, port, rs);
    a = nodes[0].get();
    b = nodes[1].get();
    s = nodes[2].get();
    live::HoldGroup(a->im->store(), g);
    live::HoldGroup(b->im->store(), g);
    std::weak_ptr<marvok::Area> w = b->area;
    auto count = proposalsAtB;
    b->area->Register_p2p(cfg::MSGID_raft_recv_msg,
                          [w, count, bAnswersProposals](const std::shared_ptr<marvok::engine::Controller>&,
                                                        const marvok::engine::Packet&, const mc::Message& m) {
                            ++*count;
                            auto area = w.lock();
                            if (area && bAnswersProposals)
                              (void)area->SendP2pReplyMsg(m, cfg::MSGID_raft_recv_msg_recv, Bytes("true"));
                          });
  }

  bool ClusterFound() {
    for (auto* n : {a, b}) {
      auto rf = n->raft->GetRaft(g);
      if (!rf || !rf->HasCurrentNode(a->Id()) || !rf->HasCurrentNode(b->Id()) || rf->RaftCount() != 2) return false;
    }
    return true;
  }
  void Start() {
    ASSERT_FALSE(a->raft->RaftInit(g));
    ASSERT_TRUE(Eventually([&] { return ClusterFound(); }, 30s)) << "the cluster is A and B";
  }
};

size_t CountStored(Node& n, const AddressNet& g, const bean::UserMessage& m) {
  auto got = live::StoredGroupMsgs(n.im->store(), g);
  return static_cast<size_t>(std::count(got.begin(), got.end(), m));
}

// Each message a stranger's session hands over as 907 (to A) or commits as
// 906 (to B) that does not speak for a member of a group held there is
// dropped and counted, and no proposal leaves for it; a member's message
// takes the whole road.
TEST(RaftChecks, HandOverAndCommitTakeOnlyAMembersMessage) {
  auto rs = live::FastSettings();
  rs.candidatePause = 1h;  // nobody stands: the test is about the commit
  Trio t(5000, 24100, rs, true);
  t.Start();
  const AddressNet other(32, '\x3c');  // a group with a state on A and B, held by neither
  ASSERT_TRUE(t.a->raft->InitRaftNode(other, other));
  ASSERT_TRUE(t.b->raft->InitRaftNode(other, other));

  auto forgedFrom = live::SignedGroupMsg(t.g, "forged from", 77);
  forgedFrom.From = live::AuthorId();  // signed by a key whose address is not From
  {
    auto [bs, err] = forgedFrom.Proto();
    ASSERT_FALSE(err);
  }
  auto badSign = live::SignedGroupMsg(t.g, "bad sign");
  badSign.Content = "changed after signing";
  const auto stranger = live::SignedGroupMsg(t.g, "not a member", 5);
  const auto notHeld = live::SignedGroupMsg(other, "group not held");
  struct Case {
    const char* name;
    bean::UserMessage msg;
  };
  const Case refused[] = {
      {"From is not its key's address", forgedFrom},
      {"signature does not hold", badSign},
      {"From is not in the member list", stranger},
      {"group not held", notHeld},
  };
  for (uint64_t number : {cfg::MSGID_raft_leader_recv_msg, cfg::MSGID_raft_cfm_msg}) {
    Node& to = number == cfg::MSGID_raft_leader_recv_msg ? *t.a : *t.b;
    for (const auto& c : refused) {
      SCOPED_TRACE(std::string(c.name) + (number == cfg::MSGID_raft_cfm_msg ? " (906)" : " (907)"));
      const uint64_t before = to.raft->Dropped();
      ASSERT_FALSE(t.s->area->SendP2pMsg(number, to.Id(), Wire(c.msg)).err);
      EXPECT_TRUE(Eventually([&] { return to.raft->Dropped() == before + 1; })) << "dropped and counted";
      EXPECT_EQ(CountStored(to, c.msg.To, c.msg), 0u);
    }
  }
  EXPECT_EQ(t.proposalsAtB->load(), 0) << "no proposal left for a refused hand-over";

  // A member's message, from the same stranger's session: a commit on B,
  // and A's proposal to B.
  const auto good906 = live::SignedGroupMsg(t.g, "member, committed");
  ASSERT_FALSE(t.s->area->SendP2pMsg(cfg::MSGID_raft_cfm_msg, t.b->Id(), Wire(good906)).err);
  EXPECT_TRUE(Eventually([&] { return CountStored(*t.b, t.g, good906) == 1; }));
  const auto good907 = live::SignedGroupMsg(t.g, "member, handed over");
  ASSERT_FALSE(t.s->area->SendP2pMsg(cfg::MSGID_raft_leader_recv_msg, t.a->Id(), Wire(good907)).err);
  EXPECT_TRUE(Eventually([&] { return CountStored(*t.b, t.g, good907) == 1 && CountStored(*t.a, t.g, good907) == 1; }));
  EXPECT_EQ(t.proposalsAtB->load(), 1);
}

// Commit runs that wait for an answer that does not come hold their places:
// one origin gets at most its share, and another origin still gets through.
TEST(RaftChecks, CommitRunsAreBoundedPerOrigin) {
  auto rs = live::FastSettings(2.0);  // runs stay open a request wait: 10 s
  rs.candidatePause = 1h;
  rs.maxCommitRunsPerOrigin = 2;
  Trio t(5200, 24200, rs, false);
  t.Start();
  const uint64_t refused0 = t.a->raft->Refused();
  for (int i = 0; i < 3; ++i) {
    const auto m = live::SignedGroupMsg(t.g, "from S " + std::to_string(i));
    ASSERT_FALSE(t.s->area->SendP2pMsg(cfg::MSGID_raft_leader_recv_msg, t.a->Id(), Wire(m)).err);
  }
  ASSERT_TRUE(Eventually([&] { return t.a->raft->CommitRuns() == 2 && t.a->raft->Refused() == refused0 + 1; }))
      << "runs " << t.a->raft->CommitRuns() << ", refused " << t.a->raft->Refused() - refused0;
  const auto fromB = live::SignedGroupMsg(t.g, "from B");
  ASSERT_FALSE(t.b->area->SendP2pMsg(cfg::MSGID_raft_leader_recv_msg, t.a->Id(), Wire(fromB)).err);
  EXPECT_TRUE(Eventually([&] { return t.a->raft->CommitRuns() == 3; })) << "another origin's run is taken";
  EXPECT_EQ(t.a->raft->Refused(), refused0 + 1);
  // Every run ends with its proposals' wait, and the places come back.
  EXPECT_TRUE(Eventually([&] { return t.a->raft->CommitRuns() == 0; }, 40s));
  const auto again = live::SignedGroupMsg(t.g, "from S again");
  ASSERT_FALSE(t.s->area->SendP2pMsg(cfg::MSGID_raft_leader_recv_msg, t.a->Id(), Wire(again)).err);
  EXPECT_TRUE(Eventually([&] { return t.a->raft->CommitRuns() == 1; }));
}

// A 903 names a leader only when it comes from that leader, a cluster
// entry; election messages whose group id is not 32 bytes start nothing.
TEST(RaftChecks, LeaderClaimsAndIdLengths) {
  auto rs = live::FastSettings();
  rs.candidatePause = 1h;  // nobody stands: the known leader is the test's
  Trio t(5400, 24300, rs, true);
  t.Start();
  auto rf = t.a->raft->GetRaft(t.g);
  ASSERT_TRUE(rf);
  auto announce = [&](Node& from, const AddressNet& named) {
    auto [bs, err] = GroupRaftNode{t.g, named, {}}.Proto();
    EXPECT_FALSE(err);
    return from.area->SendP2pMsgWaitRequest(cfg::MSGID_raft_cfm_leader, t.a->Id(), bs, 2s);
  };
  struct Claim {
    const char* name;
    Node* from;
    AddressNet named;
  };
  const Claim claims[] = {
      {"a made-up id", t.s, AddressNet(32, '\x66')},
      {"a cluster entry that did not send it", t.s, t.b->Id()},
      {"its sender, not a cluster entry", t.s, t.s->Id()},
  };
  for (const auto& c : claims) {
    SCOPED_TRACE(c.name);
    const uint64_t before = t.a->raft->Dropped();
    auto r = announce(*c.from, c.named);
    EXPECT_TRUE(r.err) << "not answered";
    EXPECT_EQ(t.a->raft->Dropped(), before + 1);
    EXPECT_TRUE(rf->CurrentLeader().empty());
  }
  auto r = announce(*t.b, t.b->Id());
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.reply, Bytes("true"));
  EXPECT_EQ(rf->CurrentLeader(), t.b->Id()) << "the leader that announced itself";

  // Group ids of 31, 33 and 64 bytes in 901, 908 and a heartbeat's identity
  // make no state; the same with 32 bytes does.
  const size_t states = t.a->raft->StateCount();
  for (size_t len : {size_t(31), size_t(33), size_t(64)}) {
    SCOPED_TRACE(len);
    const Bytes id(len, '\x2d');
    (void)t.s->area->SendSearchSuperMsg(cfg::MSGID_raft_init, t.a->Id(), id);
    (void)t.s->area->SendSearchSuperMsgWaitRequest(cfg::MSGID_raft_group_logic_heart, t.a->Id(), id, 1s);
    auto [hb, herr] = GroupRaftNode{id, t.s->Id(), {}}.Proto();
    ASSERT_FALSE(herr);
    auto hr = t.s->area->SendP2pMsgWaitRequest(cfg::MSGID_raft_heart_re, t.a->Id(), hb, 1s);
    EXPECT_TRUE(hr.err) << "not answered";
    EXPECT_EQ(t.a->raft->StateCount(), states);
  }
  const Bytes id32(32, '\x2d');
  (void)t.s->area->SendSearchSuperMsg(cfg::MSGID_raft_init, t.a->Id(), id32);
  EXPECT_TRUE(Eventually([&] { return t.a->raft->GetRaft(id32) != nullptr; }));
}

// A serving node answers a member's send (804) once it has stored the
// message and handed it to the commit, while the commit still waits for a
// cluster node that does not answer.
TEST(RaftChecks, SendIsAnsweredBeforeTheCommitEnds) {
  auto rs = live::FastSettings(2.0);  // the commit's wait: 10 s
  rs.candidatePause = 1h;
  Trio t(5600, 24400, rs, false);
  t.Start();
  const auto m = live::SignedGroupMsg(t.g, "send");
  const auto t0 = Clock::now();
  // Half the commit's wait: an answer that waited for the commit misses it.
  auto r = t.s->area->SendP2pMsgWaitRequest(cfg::MSGID_IMNEW_send_group_msg, t.a->Id(), Wire(m), rs.requestWait / 2);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.reply, t.g) << "kept";
  EXPECT_EQ(t.a->raft->CommitRuns(), 1u) << "the commit still waits";
  EXPECT_LT(Clock::now() - t0, rs.requestWait);
  EXPECT_EQ(CountStored(*t.a, t.g, m), 1u) << "stored before the answer";
  EXPECT_TRUE(Eventually([&] { return t.proposalsAtB->load() == 1; }));
}

}  // namespace
}  // namespace velqim::imnew::imraft
