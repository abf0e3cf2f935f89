// The election's rules on one node whose network is a script: every request
// it sends is recorded and stays unanswered until the test answers it
// through the reply handler, as a peer's answer would arrive. The test hooks
// let a test act at the exact point of a race instead of sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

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

// Records requests; probes (908) fail at once, so the cluster list is what
// the test puts there. Replies the node sends are recorded too.
class ScriptNet : public RaftTransport {
 public:
  struct Sent {
    uint64_t msgid;
    AddressNet to;
    Bytes hash;
  };
  AddressNet GetNetId() const override { return kSelf; }
  utils::Error SendSearchSuperMsg(uint64_t, const AddressNet&, const Content&) override { return Off(); }
  mc::WaitResult SendSearchSuperMsgWaitRequest(uint64_t, const AddressNet&, const Content&,
                                               std::chrono::nanoseconds) override {
    return {std::nullopt, Off()};
  }
  utils::Error SendP2pMsg(uint64_t, const AddressNet&, const Content&) override { return Off(); }
  mc::P2pWaitResult SendP2pMsgWaitRequest(uint64_t, const AddressNet&, const Content&,
                                          std::chrono::nanoseconds) override {
    return {std::nullopt, false, false, Off()};
  }
  utils::Error SendP2pReplyMsg(const mc::Message& request, uint64_t msgid, const Content& content) override {
    std::lock_guard<std::mutex> lk(mu);
    replies.push_back({request.Body ? request.Body->Hash : Bytes(), msgid, content.value_or(Bytes())});
    return {};
  }
  utils::Result<Bytes> SendP2pRequest(uint64_t msgid, const AddressNet& to, const Content&) override {
    std::lock_guard<std::mutex> lk(mu);
    Bytes hash(32, '\0');
    const uint64_t n = ++next;
    for (int i = 0; i < 8; ++i) hash[i] = static_cast<char>(n >> (8 * i));
    sent.push_back({msgid, to, hash});
    cv.notify_all();
    return {hash, {}};
  }
  utils::Result<Bytes> SendSearchSuperRequest(uint64_t, const AddressNet&, const Content&) override {
    return {{}, Off()};
  }
  void Register_search_super(uint64_t, mc::MsgHandler) override {}
  void Register_p2p(uint64_t, mc::MsgHandler) override {}

  // The requests of one number sent so far.
  std::vector<Sent> SentOf(uint64_t msgid) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<Sent> out;
    for (auto& s : sent)
      if (s.msgid == msgid) out.push_back(s);
    return out;
  }

  struct Reply {
    Bytes hash;
    uint64_t msgid;
    Bytes content;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Sent> sent;
  std::vector<Reply> replies;
  uint64_t next = 0;

 private:
  static utils::Error Off() { return utils::Error(marvok::config::ERROR_offline); }
};

// A peer's answer to one of the node's requests, through the reply handler.
void AnswerRequest(RaftCenter& c, const Bytes& hash, const Bytes& content) {
  mc::Message m;
  m.Head.Sender = kPeerA;
  mc::MessageBody b;
  b.MessageId = cfg::MSGID_raft_vote_recv;
  b.Hash = hash;
  b.Content = content;
  m.Body = b;
  c.Recv_H(nullptr, {}, m);
}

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

RaftSettings ScriptSettings() {
  RaftSettings s;
  s.probePeriod = 1h;  // one pass, whose probes fail at once
  s.requestWait = 1h;  // a request is answered by the test or not at all
  s.electionTimeOut = 200ms;
  s.heartBeatTimeout = 100ms;
  s.candidatePause = 10ms;
  s.candidatePauseSpread = 1ms;
  s.raftCount = 3;  // a candidate needs its own vote and one more
  s.closeWait = 5s;
  return s;
}

// A vote answer of round 1 that arrives once round 2 has started is not
// counted there: with it the node would lead on one real vote out of three.
// The round-2 answer that follows is counted and wins.
TEST(ElectionRounds, LateVoteOfThePreviousRoundIsNotCounted) {
  auto net = std::make_shared<ScriptNet>();
  std::mutex mu;
  std::condition_variable cv;
  int64_t voteAfterLate = -1, stateAfterLate = -1;
  uint64_t lateRound = 0;
  std::weak_ptr<RaftCenter> wc;
  auto s = ScriptSettings();
  s.electionTimeOut = 2s;  // round 2 outlasts the test's answer
  s.hooks.onRoundStart = [&](Raft& rf, uint64_t round) {
    if (round == 1) {
      rf.AddCurrentNode(kSelf);
      rf.AddCurrentNode(kPeerA);
      rf.AddCurrentNode(kPeerB);
      return;
    }
    if (round != 2) return;
    // Round 1's request to A, still open, is answered now.
    auto c = wc.lock();
    auto votes = net->SentOf(cfg::MSGID_raft_vote);
    ASSERT_EQ(votes.size(), 2u) << "round 1 asked A and B";
    AnswerRequest(*c, votes[0].hash, Bytes("true"));
    std::lock_guard<std::mutex> lk(mu);
    voteAfterLate = rf.Vote();
    stateAfterLate = rf.State();
    lateRound = rf.Round();
    cv.notify_all();
  };
  auto c = RaftCenter::New(net, static_cast<imdb::IMStore*>(nullptr), s);
  wc = c;
  auto rf = c->InitRaftNode(kGroup, kGroup);
  ASSERT_TRUE(rf);
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return lateRound != 0; })) << "round 2 started";
  }
  EXPECT_EQ(lateRound, 2u);
  EXPECT_EQ(voteAfterLate, 1) << "only its own vote";
  EXPECT_EQ(stateAfterLate, state_candidate);

  // Round 2's own answer counts.
  std::vector<ScriptNet::Sent> round2;
  {
    std::unique_lock<std::mutex> lk(net->mu);
    ASSERT_TRUE(net->cv.wait_for(lk, 20s, [&] {
      size_t n = 0;
      for (auto& x : net->sent) n += x.msgid == cfg::MSGID_raft_vote;
      return n >= 4;
    }));
    for (auto& x : net->sent)
      if (x.msgid == cfg::MSGID_raft_vote) round2.push_back(x);
  }
  ASSERT_EQ(rf->Round(), 2u);
  AnswerRequest(*c, round2[2].hash, Bytes("true"));
  EXPECT_EQ(rf->State(), state_leader);
  EXPECT_EQ(rf->CurrentLeader(), rf->me);
  c->Close();
}

// A heartbeat that lands while the time-out check decides keeps the leader:
// the check that follows still finds it (it would find no heartbeat at all
// had the first check wiped the one that landed).
TEST(ElectionHeartbeat, HeartbeatDuringTheTimeoutCheckIsKept) {
  auto net = std::make_shared<ScriptNet>();
  const AddressNet leader(32, '\x4c');
  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  AddressNet leaderAtSecond;
  auto s = ScriptSettings();
  s.hooks.onHeartbeatTimeout = [&](Raft& rf) {
    std::lock_guard<std::mutex> lk(mu);
    if (++checks == 1) {
      rf.raft_heart_re(leader);  // lands inside the check
    } else if (checks == 2) {
      leaderAtSecond = rf.CurrentLeader();
    }
    cv.notify_all();
  };
  auto c = RaftCenter::New(net, static_cast<imdb::IMStore*>(nullptr), s);
  auto rf = c->InitRaftNode(kGroup, kGroup);
  ASSERT_TRUE(rf);
  rf->raft_heart_re(leader);
  {
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return checks >= 2; }))
        << "the heartbeat that landed during the first check was wiped";
  }
  EXPECT_EQ(leaderAtSecond, leader);
  c->Close();
}

// A node that has voted grants the same candidate again and refuses every
// other until it is reset; a leader it knows refuses all.
TEST(ElectionVotes, OneVotePerNodeUntilReset) {
  auto net = std::make_shared<ScriptNet>();
  auto s = ScriptSettings();
  s.candidatePause = 1h;  // this node never stands
  auto c = RaftCenter::New(net, static_cast<imdb::IMStore*>(nullptr), s);
  auto rf = c->InitRaftNode(kGroup, kGroup);
  ASSERT_TRUE(rf);
  auto ask = [&](const AddressNet& candidate) {
    GroupRaftNode n{kGroup, candidate, {}};
    auto [bs, err] = n.Proto();
    EXPECT_FALSE(err);
    const Bytes hash(32, static_cast<char>(candidate[0]));
    c->GroupVote_H(nullptr, {}, FromPeer(cfg::MSGID_raft_vote, candidate, bs, hash));
    std::lock_guard<std::mutex> lk(net->mu);
    EXPECT_FALSE(net->replies.empty());
    return net->replies.back().content;
  };
  struct Step {
    const AddressNet* candidate;
    const char* answer;
  };
  const Step steps[] = {{&kPeerA, "true"}, {&kPeerB, "false"}, {&kPeerA, "true"}, {&kPeerB, "false"}};
  for (const auto& st : steps) EXPECT_EQ(ask(*st.candidate), st.answer);
  rf->reDefault(reDefault_lost);
  rf->setCurrentLeader(kPeerA);
  EXPECT_EQ(ask(kPeerB), "false") << "a known leader";
  c->Close();
}

}  // namespace
}  // namespace velqim::imnew::imraft
