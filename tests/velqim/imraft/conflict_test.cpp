// A leader among peers that a script plays: each peer answers every
// request "true", or is a next hop that does not read, whose writes block
// until the test ends. Shown here: heartbeats go out past such a hop (on
// real threads: what is shown is that no thread of the other lanes waits),
// and, on a virtual clock, a leader that meets another (its announcement or
// its heartbeats) goes on sending its own, so a group whose leader was
// stopped and resumed is never left without one.
#include <gtest/gtest.h>

#include <thread>

#include "common/eventually.h"
#include "common/mem_transport.h"
#include "utils/virtual_clock.h"
#include "velqim/config/config.h"
#include "velqim/imnew/imraft/raft.h"

namespace velqim::imnew::imraft {
namespace {

using namespace std::chrono_literals;
using utils::Bytes;
using test_common::MemNet;
namespace mc = marvok::message_center;
namespace cfg = velqim::config;

const AddressNet kSelf(32, '\x50');
const AddressNet kLow(32, '\x20');   // a peer whose id is below this node's
const AddressNet kHigh(32, '\x80');  // and one above
const AddressNet kOther(32, '\x90');
const AddressNet kSilent(32, '\x05');  // first in every cluster list

// The protocol's periods at half scale (heartbeat 3 : request wait 5 :
// time-out 7); this node stands at once and nobody else does.
RaftSettings Settings() {
  RaftSettings s;
  s.probePeriod = 1h;  // one pass, whose probes fail at once
  s.heartBeatTimes = 1500ms;
  s.requestWait = 2500ms;
  s.electionTimeOut = 2500ms;
  s.heartBeatTimeout = 3500ms;
  s.candidatePause = 10ms;
  s.candidatePauseSpread = 1ms;
  s.raftCount = 3;
  s.closeWait = 5s;
  return s;
}

// For the threaded test only.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = 30000ms) {
  return test_common::Eventually(pred, limit, 5ms);
}

// A message from a peer, as its handler receives it.
mc::Message FromPeer(uint64_t msgid, const AddressNet& sender, const GroupRaftNode& identity, char tag) {
  mc::Message m;
  m.Head.Sender = sender;
  m.Head.RecvId = kSelf;
  mc::MessageBody b;
  b.MessageId = msgid;
  b.Hash = Bytes(32, tag);
  b.Content = identity.Proto().value;
  m.Body = b;
  return m;
}

struct Leading {
  std::shared_ptr<utils::SteadyClock> clock;
  std::shared_ptr<MemNet> net;
  std::shared_ptr<RaftCenter> center;
  std::vector<std::shared_ptr<Raft>> states;

  // This node leads each group, whose cluster is itself and the peers; on
  // the given clock (a virtual one: every job on its timers).
  Leading(const std::vector<AddressNet>& groups, std::vector<AddressNet> peers, std::shared_ptr<utils::SteadyClock> c,
          RaftSettings s = Settings()) : clock(c) {
    const bool virt = dynamic_cast<utils::VirtualClock*>(c.get()) != nullptr;
    net = MemNet::New(c);
    net->SetSearches(false);  // probes fail at once
    for (const auto& p : peers) {
      if (p == kSilent)
        net->AddSilentWriter(p);
      net->AddPeer(p, [](const MemNet::Sent&) { return std::optional<Bytes>("true"); });
    }
    s.hooks.onRoundStart = [peers](Raft& rf, uint64_t) {
      rf.AddCurrentNode(kSelf);
      for (const auto& p : peers) rf.AddCurrentNode(p);
    };
    s.clock = c;
    s.workOnTimers = virt;
    center = RaftCenter::New(net->Join(kSelf), static_cast<imdb::IMStore*>(nullptr), s);
    center->RegisterRaftHandler();
    for (const auto& g : groups) states.push_back(center->InitRaftNode(g, g));
  }
  ~Leading() {
    net->Stop();
    center->Close();
  }
  bool AllLead() {
    for (auto& rf : states)
      if (rf->State() != state_leader) return false;
    return true;
  }
  std::vector<utils::SteadyClock::time_point> Times(uint64_t msgid, const AddressNet& to) {
    std::vector<utils::SteadyClock::time_point> out;
    for (const auto& x : net->SentOf(msgid, to)) out.push_back(x.at);
    return out;
  }
};

// Eight groups (twice the workers) whose clusters all hold a hop that does
// not read, listed first: its votes, announcements and heartbeats block on
// their writes, and every group's heartbeats to the reading peer go on.
TEST(RaftSends, HeartbeatsGoOutPastANonReadingHop) {
  std::vector<AddressNet> groups;
  for (int i = 0; i < 8; ++i) groups.push_back(AddressNet(32, static_cast<char>('\xa0' + i)));
  Leading l(groups, {kSilent, kOther}, utils::SteadyClock::Real());
  ASSERT_TRUE(Eventually([&] { return l.AllLead(); })) << "each group elects this node on the reading peer's vote";
  ASSERT_TRUE(Eventually([&] {
    for (const auto& g : groups)
      if (l.net->Count(cfg::MSGID_raft_heart_re, kOther, g) < 3) return false;
    return true;
  })) << "every group's heartbeats reach the reading peer";
  EXPECT_GE(l.net->Blocked(), 1u) << "the silent hop's write still waits";
  // One write at a time to the hop that does not read: the other requests
  // to it wait in its lane (and are dropped once too old), holding nothing.
  EXPECT_EQ(l.net->Blocked(), 1u);
}

// What a leader does when it meets another: it takes the other as its known
// leader (an announcement also resets it) and goes on sending heartbeats,
// whichever id is the greater; its own announcement changes nothing.
TEST(RaftConflicts, ALeaderThatMeetsAnotherKeepsSendingHeartbeats) {
  struct Case {
    const char* name;
    uint64_t msgid;
    AddressNet from;
    int64_t stateAfter;
    AddressNet leaderAfter;
  };
  const Case cases[] = {
      {"another's 903, lower id", cfg::MSGID_raft_cfm_leader, kLow, state_follower, kLow},
      {"another's 903, higher id", cfg::MSGID_raft_cfm_leader, kHigh, state_follower, kHigh},
      {"another's 904, lower id", cfg::MSGID_raft_heart_re, kLow, state_leader, kLow},
      {"another's 904, higher id", cfg::MSGID_raft_heart_re, kHigh, state_leader, kHigh},
      {"its own 903", cfg::MSGID_raft_cfm_leader, kSelf, state_leader, AddressNet()},
  };
  const AddressNet g(32, '\x47');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = utils::VirtualClock::New();
    Leading l({g}, {kLow, kHigh, kOther}, clock);
    auto rf = l.states[0];
    ASSERT_TRUE(clock->RunUntil([&] { return l.AllLead() && l.net->Count(cfg::MSGID_raft_heart_re, kOther) >= 1; }, 60s));
    const AddressNet leaderBefore = rf->CurrentLeader();
    const auto msg = FromPeer(c.msgid, c.from, GroupRaftNode{g, c.from, {}}, '\x61');
    if (c.msgid == cfg::MSGID_raft_cfm_leader)
      l.center->CFM_Leader_H(nullptr, {}, msg);
    else
      l.center->Heart_RE_H(nullptr, {}, msg);
    EXPECT_EQ(rf->State(), c.stateAfter);
    EXPECT_EQ(rf->CurrentLeader(), c.leaderAfter.empty() ? leaderBefore : c.leaderAfter);
    const size_t before = l.net->Count(cfg::MSGID_raft_heart_re, kOther);
    EXPECT_TRUE(clock->RunUntil([&] { return l.net->Count(cfg::MSGID_raft_heart_re, kOther) >= before + 2; }, 60s))
        << "its heartbeats go on";
  }
}

// A leader that was stopped while the others elected a new one meets, once
// resumed, the new leader's announcement and heartbeats; the new leader
// meets its heartbeats. Neither stops: the peers hear a heartbeat at least
// once per time-out throughout.
TEST(RaftConflicts, AResumedLeaderAndTheNewOneLeaveNoGap) {
  const AddressNet g(32, '\x48');
  const auto s = Settings();
  auto clock = utils::VirtualClock::New();
  Leading resumed({g}, {kHigh, kOther}, clock);  // this node was the leader; kHigh is the new one
  Leading fresh({g}, {kLow, kOther}, clock);     // this node is the new leader; kLow is the resumed one
  ASSERT_TRUE(clock->RunUntil([&] { return resumed.AllLead() && fresh.AllLead(); }, 60s));
  const auto t0 = clock->Now();
  resumed.center->CFM_Leader_H(nullptr, {}, FromPeer(cfg::MSGID_raft_cfm_leader, kHigh, GroupRaftNode{g, kHigh, {}}, 1));
  int tag = 2;
  while (clock->Now() - t0 < 4 * s.heartBeatTimes) {
    resumed.center->Heart_RE_H(nullptr, {}, FromPeer(cfg::MSGID_raft_heart_re, kHigh, GroupRaftNode{g, kHigh, {}},
                                                     static_cast<char>(tag++)));
    fresh.center->Heart_RE_H(nullptr, {}, FromPeer(cfg::MSGID_raft_heart_re, kLow, GroupRaftNode{g, kLow, {}},
                                                   static_cast<char>(tag++)));
    clock->Advance(s.heartBeatTimes / 3);
  }
  const auto t1 = clock->Now();
  for (auto* l : {&resumed, &fresh}) {
    ASSERT_TRUE(clock->RunUntil([&] {
      auto ts = l->Times(cfg::MSGID_raft_heart_re, kOther);
      return !ts.empty() && ts.back() >= t1;
    }, 60s)) << "heartbeats still go out";
    auto ts = l->Times(cfg::MSGID_raft_heart_re, kOther);
    utils::SteadyClock::time_point prev = t0;
    for (auto t : ts) {
      if (t < t0) continue;
      EXPECT_LT(t - prev, s.heartBeatTimeout) << "a gap of more than a time-out";
      prev = t;
    }
  }
  EXPECT_EQ(fresh.states[0]->State(), state_leader);
}

// The end of a leader's state ends its heartbeats.
TEST(RaftConflicts, DestroyStopsTheHeartbeats) {
  const AddressNet g(32, '\x49');
  const auto s = Settings();
  auto clock = utils::VirtualClock::New();
  Leading l({g}, {kOther}, clock);
  auto rf = l.states[0];
  ASSERT_TRUE(clock->RunUntil([&] { return l.AllLead() && l.net->Count(cfg::MSGID_raft_heart_re, kOther) >= 2; }, 60s));
  rf->Destroy();
  const size_t at = l.net->Count(cfg::MSGID_raft_heart_re, kOther);
  clock->Advance(3 * s.heartBeatTimes);
  EXPECT_LE(l.net->Count(cfg::MSGID_raft_heart_re, kOther), at + 1) << "at most one already under way";
  EXPECT_FALSE(l.center->GetRaft(g));
}

}  // namespace
}  // namespace velqim::imnew::imraft
