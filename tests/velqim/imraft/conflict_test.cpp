// A leader among peers that a script plays: each peer either answers every
// request "true" (from a thread of its own, as a peer's answer arrives) or
// is a next hop that does not read, whose writes block until the test ends.
// Shown here: heartbeats go out past such a hop, and a leader that meets
// another (its announcement or its heartbeats) goes on sending its own, so a
// group whose leader was stopped and resumed is never left without one.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "velqim/config/config.h"
#include "velqim/imnew/imraft/raft.h"

namespace velqim::imnew::imraft {
namespace {

using namespace std::chrono_literals;
using utils::Bytes;
using Clock = std::chrono::steady_clock;
namespace mc = marvok::message_center;
namespace cfg = velqim::config;

const AddressNet kSelf(32, '\x50');
const AddressNet kLow(32, '\x20');   // a peer whose id is below this node's
const AddressNet kHigh(32, '\x80');  // and one above
const AddressNet kOther(32, '\x90');
const AddressNet kSilent(32, '\x05');  // first in every cluster list

class PeersNet : public RaftTransport {
 public:
  struct Sent {
    uint64_t msgid;
    AddressNet to;
    AddressNet group;
    Clock::time_point at;
  };

  PeersNet() {
    answerer_ = std::thread([this] { answerLoop(); });
  }
  ~PeersNet() override { Stop(); }

  void SetCenter(std::weak_ptr<RaftCenter> c) {
    std::lock_guard<std::mutex> lk(mu_);
    center_ = std::move(c);
  }
  // Ends the blocked writes and the answering thread.
  void Stop() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      cv_.notify_all();
    }
    if (answerer_.joinable()) answerer_.join();
  }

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
  utils::Error SendP2pReplyMsg(const mc::Message&, uint64_t, const Content&) override { return {}; }
  utils::Result<Bytes> SendP2pRequest(uint64_t msgid, const AddressNet& to, const Content& content) override {
    auto [n, err] = ParseGroupRaft(content ? std::optional<std::string_view>(*content) : std::nullopt);
    std::unique_lock<std::mutex> lk(mu_);
    Bytes hash(32, '\0');
    const uint64_t k = ++next_;
    for (int i = 0; i < 8; ++i) hash[i] = static_cast<char>(k >> (8 * i));
    sent_.push_back({msgid, to, n ? n->Group_ID : AddressNet(), Clock::now()});
    cv_.notify_all();
    if (to == kSilent) {
      // The hop does not read: the write waits (the engine's write wait is
      // far longer than anything here).
      ++blocked_;
      cv_.wait(lk, [&] { return stopped_; });
      --blocked_;
      return {{}, utils::Error("send timeout error")};
    }
    answers_.push_back(hash);
    cv_.notify_all();
    return {hash, {}};
  }
  utils::Result<Bytes> SendSearchSuperRequest(uint64_t, const AddressNet&, const Content&) override {
    return {{}, Off()};
  }
  void Register_search_super(uint64_t, mc::MsgHandler) override {}
  void Register_p2p(uint64_t, mc::MsgHandler) override {}

  // Requests of a number to one peer (of one group, when given).
  size_t Count(uint64_t msgid, const AddressNet& to, const AddressNet& group = {}) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (auto& s : sent_) n += s.msgid == msgid && s.to == to && (group.empty() || s.group == group);
    return n;
  }
  std::vector<Clock::time_point> Times(uint64_t msgid, const AddressNet& to) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Clock::time_point> out;
    for (auto& s : sent_)
      if (s.msgid == msgid && s.to == to) out.push_back(s.at);
    return out;
  }
  size_t Blocked() {
    std::lock_guard<std::mutex> lk(mu_);
    return blocked_;
  }

 private:
  static utils::Error Off() { return utils::Error(marvok::config::ERROR_offline); }

  void answerLoop() {
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return stopped_ || !answers_.empty(); });
      if (stopped_) return;
      Bytes hash = std::move(answers_.front());
      answers_.pop_front();
      auto c = center_.lock();
      lk.unlock();
      if (c) {
        mc::Message m;
        m.Head.Sender = kOther;
        mc::MessageBody b;
        b.MessageId = cfg::MSGID_raft_vote_recv;
        b.Hash = hash;
        b.Content = Bytes("true");
        m.Body = b;
        c->Recv_H(nullptr, {}, m);
      }
      c.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  std::deque<Bytes> answers_;
  std::weak_ptr<RaftCenter> center_;
  uint64_t next_ = 0;
  size_t blocked_ = 0;
  bool stopped_ = false;
  std::thread answerer_;
};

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

template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = 30000ms) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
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
  std::shared_ptr<PeersNet> net;
  std::shared_ptr<RaftCenter> center;
  std::vector<std::shared_ptr<Raft>> states;

  // This node leads each group, whose cluster is itself and the peers.
  Leading(const std::vector<AddressNet>& groups, std::vector<AddressNet> peers, RaftSettings s = Settings()) {
    net = std::make_shared<PeersNet>();
    s.hooks.onRoundStart = [peers](Raft& rf, uint64_t) {
      rf.AddCurrentNode(kSelf);
      for (const auto& p : peers) rf.AddCurrentNode(p);
    };
    center = RaftCenter::New(net, static_cast<imdb::IMStore*>(nullptr), s);
    net->SetCenter(center);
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
};

// Eight groups (twice the workers) whose clusters all hold a hop that does
// not read, listed first: its votes, announcements and heartbeats block on
// their writes, and every group's heartbeats to the reading peer go on.
TEST(RaftSends, HeartbeatsGoOutPastANonReadingHop) {
  std::vector<AddressNet> groups;
  for (int i = 0; i < 8; ++i) groups.push_back(AddressNet(32, static_cast<char>('\xa0' + i)));
  Leading l(groups, {kSilent, kOther});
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
    Leading l({g}, {kLow, kHigh, kOther});
    auto rf = l.states[0];
    ASSERT_TRUE(Eventually([&] { return l.AllLead() && l.net->Count(cfg::MSGID_raft_heart_re, kOther) >= 1; }));
    const AddressNet leaderBefore = rf->CurrentLeader();
    const auto msg = FromPeer(c.msgid, c.from, GroupRaftNode{g, c.from, {}}, '\x61');
    if (c.msgid == cfg::MSGID_raft_cfm_leader)
      l.center->CFM_Leader_H(nullptr, {}, msg);
    else
      l.center->Heart_RE_H(nullptr, {}, msg);
    EXPECT_EQ(rf->State(), c.stateAfter);
    EXPECT_EQ(rf->CurrentLeader(), c.leaderAfter.empty() ? leaderBefore : c.leaderAfter);
    const size_t before = l.net->Count(cfg::MSGID_raft_heart_re, kOther);
    EXPECT_TRUE(Eventually([&] { return l.net->Count(cfg::MSGID_raft_heart_re, kOther) >= before + 2; }))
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
  Leading resumed({g}, {kHigh, kOther});  // this node was the leader; kHigh is the new one
  Leading fresh({g}, {kLow, kOther});     // this node is the new leader; kLow is the resumed one
  ASSERT_TRUE(Eventually([&] { return resumed.AllLead() && fresh.AllLead(); }));
  const auto t0 = Clock::now();
  resumed.center->CFM_Leader_H(nullptr, {}, FromPeer(cfg::MSGID_raft_cfm_leader, kHigh, GroupRaftNode{g, kHigh, {}}, 1));
  int tag = 2;
  while (Clock::now() - t0 < 4 * s.heartBeatTimes) {
    resumed.center->Heart_RE_H(nullptr, {}, FromPeer(cfg::MSGID_raft_heart_re, kHigh, GroupRaftNode{g, kHigh, {}},
                                                     static_cast<char>(tag++)));
    fresh.center->Heart_RE_H(nullptr, {}, FromPeer(cfg::MSGID_raft_heart_re, kLow, GroupRaftNode{g, kLow, {}},
                                                   static_cast<char>(tag++)));
    std::this_thread::sleep_for(s.heartBeatTimes / 3);
  }
  const auto t1 = Clock::now();
  for (auto* l : {&resumed, &fresh}) {
    ASSERT_TRUE(Eventually([&] {
      auto ts = l->net->Times(cfg::MSGID_raft_heart_re, kOther);
      return !ts.empty() && ts.back() >= t1;
    })) << "heartbeats still go out";
    auto ts = l->net->Times(cfg::MSGID_raft_heart_re, kOther);
    Clock::time_point prev = t0;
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
  Leading l({g}, {kOther});
  auto rf = l.states[0];
  ASSERT_TRUE(Eventually([&] { return l.AllLead() && l.net->Count(cfg::MSGID_raft_heart_re, kOther) >= 2; }));
  rf->Destroy();
  const size_t at = l.net->Count(cfg::MSGID_raft_heart_re, kOther);
  std::this_thread::sleep_for(3 * s.heartBeatTimes);
  EXPECT_LE(l.net->Count(cfg::MSGID_raft_heart_re, kOther), at + 1) << "at most one already under way";
  EXPECT_FALSE(l.center->GetRaft(g));
}

}  // namespace
}  // namespace velqim::imnew::imraft
