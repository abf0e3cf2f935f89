// The election's rules on one node whose peers are a script, on a virtual
// clock: every request the node sends is recorded and stays unanswered
// until the test answers it, as a peer's answer would arrive. The test hooks
// let a test act at the exact point of a race; nothing sleeps.
#include <gtest/gtest.h>

#include "common/mem_transport.h"
#include "utils/virtual_clock.h"
#include "velqim/config/config.h"
#include "velqim/imnew/imraft/raft.h"

namespace velqim::imnew::imraft {
namespace {

using namespace std::chrono_literals;
using utils::Bytes;
namespace mc = marvok::message_center;
namespace cfg = velqim::config;

const AddressNet kSelf(32, '\x01');
const AddressNet kGroup(32, '\x47');
const AddressNet kPeerA(32, '\x0a');
const AddressNet kPeerB(32, '\x0b');

// A request from a peer, as its handler receives it.
mc::Message FromPeer(uint64_t msgid, const AddressNet& sender, const Bytes& content, const Bytes& hash) {
  mc::Message m;
  m.Head.Sender = sender;
  m.Head.RecvId = kSelf;
  mc::MessageBody b;
  b.MessageId = msgid;
  b.Hash = hash;
  b.Content = content;
  m.Body = b;
  return m;
}

// One node among two silent peers; probes (908) fail at once, so the
// cluster list is what the test puts there.
struct Script {
  std::shared_ptr<utils::VirtualClock> clock = utils::VirtualClock::New();
  std::shared_ptr<test_common::MemNet> net = test_common::MemNet::New(clock);
  RaftSettings settings;
  std::shared_ptr<RaftCenter> center;

  Script() {
    settings.probePeriod = 1h;  // one pass, whose probes fail at once
    settings.requestWait = 1h;  // a request is answered by the test or not at all
    settings.electionTimeOut = 200ms;
    settings.heartBeatTimeout = 100ms;
    settings.candidatePause = 10ms;
    settings.candidatePauseSpread = 1ms;
    settings.raftCount = 3;  // a candidate needs its own vote and one more
    settings.closeWait = 5s;
    settings.clock = clock;
    settings.workOnTimers = true;
    net->SetSearches(false);
    net->AddPeer(kPeerA, [](const test_common::MemNet::Sent&) { return std::nullopt; });
    net->AddPeer(kPeerB, [](const test_common::MemNet::Sent&) { return std::nullopt; });
  }
  void Start() {
    center = RaftCenter::New(net->Join(kSelf), static_cast<imdb::IMStore*>(nullptr), settings);
    center->RegisterRaftHandler();
  }
  ~Script() {
    if (center) center->Close();
    net->Stop();
  }
};

// A vote answer of round 1 that arrives once round 2 has started is not
// counted there: with it the node would lead on one real vote out of three.
// The round-2 answer that follows is counted and wins.
TEST(ElectionRounds, LateVoteOfThePreviousRoundIsNotCounted) {
  Script sc;
  int64_t voteAfterLate = -1, stateAfterLate = -1;
  uint64_t lateRound = 0;
  sc.settings.electionTimeOut = 2s;  // round 2 outlasts the test's answer
  sc.settings.hooks.onRoundStart = [&](Raft& rf, uint64_t round) {
    if (round == 1) {
      rf.AddCurrentNode(kSelf);
      rf.AddCurrentNode(kPeerA);
      rf.AddCurrentNode(kPeerB);
      return;
    }
    if (round != 2) return;
    // Round 1's request to A, still open, is answered now.
    auto votes = sc.net->SentOf(cfg::MSGID_raft_vote);
    ASSERT_EQ(votes.size(), 2u) << "round 1 asked A and B";
    sc.net->Answer(votes[0], Bytes("true"));
    voteAfterLate = rf.Vote();
    stateAfterLate = rf.State();
    lateRound = rf.Round();
  };
  sc.Start();
  auto rf = sc.center->InitRaftNode(kGroup, kGroup);
  ASSERT_TRUE(rf);
  ASSERT_TRUE(sc.clock->RunUntil([&] { return lateRound != 0; }, 60s)) << "round 2 started";
  EXPECT_EQ(lateRound, 2u);
  EXPECT_EQ(voteAfterLate, 1) << "only its own vote";
  EXPECT_EQ(stateAfterLate, state_candidate);

  // Round 2's own answer counts.
  ASSERT_TRUE(sc.clock->RunUntil([&] { return sc.net->Count(cfg::MSGID_raft_vote) >= 4; }, 60s));
  auto votes = sc.net->SentOf(cfg::MSGID_raft_vote);
  ASSERT_EQ(rf->Round(), 2u);
  sc.net->Answer(votes[2], Bytes("true"));
  EXPECT_EQ(rf->State(), state_leader);
  EXPECT_EQ(rf->CurrentLeader(), rf->me);
}

// A heartbeat that lands while the time-out check decides keeps the leader:
// the check that follows still finds it (it would find no heartbeat at all
// had the first check wiped the one that landed).
TEST(ElectionHeartbeat, HeartbeatDuringTheTimeoutCheckIsKept) {
  Script sc;
  const AddressNet leader(32, '\x4c');
  int checks = 0;
  AddressNet leaderAtSecond;
  sc.settings.hooks.onHeartbeatTimeout = [&](Raft& rf) {
    if (++checks == 1) {
      rf.raft_heart_re(leader);  // lands inside the check
    } else if (checks == 2) {
      leaderAtSecond = rf.CurrentLeader();
    }
  };
  sc.Start();
  auto rf = sc.center->InitRaftNode(kGroup, kGroup);
  ASSERT_TRUE(rf);
  rf->raft_heart_re(leader);
  ASSERT_TRUE(sc.clock->RunUntil([&] { return checks >= 2; }, 60s))
      << "the heartbeat that landed during the first check was wiped";
  EXPECT_EQ(leaderAtSecond, leader);
}

// A vote request of candidate to the script's node; the node's answer.
Bytes AskVote(Script& sc, const AddressNet& candidate) {
  GroupRaftNode n{kGroup, candidate, {}};
  auto [bs, err] = n.Proto();
  EXPECT_FALSE(err);
  const Bytes hash(32, static_cast<char>(candidate[0]));
  sc.center->GroupVote_H(nullptr, {}, FromPeer(cfg::MSGID_raft_vote, candidate, bs, hash));
  auto replies = sc.net->Replies(cfg::MSGID_raft_vote_recv);
  EXPECT_FALSE(replies.empty());
  return replies.empty() ? Bytes() : replies.back().content.value_or(Bytes());
}

// A node that has voted grants the same candidate again and refuses every
// other until it is reset; a leader it knows refuses all.
TEST(ElectionVotes, OneVotePerNodeUntilReset) {
  Script sc;
  sc.settings.candidatePause = 1h;  // this node never stands
  sc.Start();
  auto rf = sc.center->InitRaftNode(kGroup, kGroup);
  ASSERT_TRUE(rf);
  auto ask = [&](const AddressNet& candidate) { return AskVote(sc, candidate); };
  struct Step {
    const AddressNet* candidate;
    const char* answer;
  };
  const Step steps[] = {{&kPeerA, "true"}, {&kPeerB, "false"}, {&kPeerA, "true"}, {&kPeerB, "false"}};
  for (const auto& st : steps) EXPECT_EQ(ask(*st.candidate), st.answer);
  rf->reDefault(reDefault_lost);
  rf->setCurrentLeader(kPeerA);
  EXPECT_EQ(ask(kPeerB), "false") << "a known leader";
}

// A vote for a candidate that no leader followed (it lost, hung or died)
// lapses after two election time-outs: kept for good, it would leave the
// node unable to vote or stand, and a cluster whose votes went to a hung
// candidate without a leader for as long as it hangs.
TEST(ElectionVotes, AVoteThatWonNoLeaderLapsesAfterTwoElectionTimeOuts) {
  Script sc;
  sc.settings.candidatePause = 1h;  // this node never stands
  sc.Start();
  auto rf = sc.center->InitRaftNode(kGroup, kGroup);
  ASSERT_TRUE(rf);
  EXPECT_EQ(AskVote(sc, kPeerA), "true");
  sc.clock->Advance(2 * sc.settings.electionTimeOut);
  EXPECT_EQ(AskVote(sc, kPeerB), "false") << "the vote still holds at two time-outs";
  sc.clock->Advance(1ms);
  EXPECT_EQ(AskVote(sc, kPeerB), "true") << "the vote for A lapsed";
  EXPECT_EQ(AskVote(sc, kPeerA), "false") << "the new vote holds";
  // A known leader keeps the vote that chose it.
  rf->setCurrentLeader(kPeerB);
  sc.clock->Advance(10 * sc.settings.electionTimeOut);
  EXPECT_EQ(AskVote(sc, kPeerA), "false");
}

}  // namespace
}  // namespace velqim::imnew::imraft
