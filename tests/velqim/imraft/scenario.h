// Election scenarios on one virtual clock: the nodes of a group's cluster,
// each with its own election center and store, joined by the in-memory
// network (tests/common/mem_transport.h). Every timer, job, send and
// delivery of every node runs in the test's thread when it advances the
// clock, in one order; nothing sleeps, and the protocol's own periods cost
// nothing.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/mem_transport.h"
#include "utils/ledisdb.h"
#include "utils/virtual_clock.h"
#include "velqim/imnew/imdb/imdb.h"
#include "velqim/imnew/imraft/raft.h"
#include "velqim/imraft/live.h"

namespace velqim::imnew::imraft::scenario {

struct Node {
  AddressNet id;
  std::filesystem::path dir;
  std::shared_ptr<imdb::IMStore> store;
  std::shared_ptr<RaftCenter> raft;
  bool down = false;
};

class Cluster {
 public:
  // One node nearest to each of the group's first n candidate ids, all
  // holding the group; settings: the protocol's periods by default.
  Cluster(const AddressNet& group, size_t n, RaftSettings rs = {}) : group_(group) {
    clock_ = utils::VirtualClock::New();
    net_ = test_common::MemNet::New(clock_);
    rs.clock = clock_;
    rs.workOnTimers = true;
    const auto cands = GetCandidateAddrNetByAddrNet(group);
    static int seq = 0;
    for (size_t k = 0; k < n; ++k) {
      auto node = std::make_unique<Node>();
      node->id = cands[k];
      node->id[31] = static_cast<char>(node->id[31] ^ 1);  // nearest to candidate k
      node->dir = std::filesystem::temp_directory_path() /
                  ("raft_scenario_" + std::to_string(getpid()) + "_" + std::to_string(++seq));
      std::filesystem::remove_all(node->dir);
      utils::ledis::Config base;
      base.purge_interval = std::chrono::milliseconds(0);
      auto [db, err] = utils::CreateLedisDB(node->dir.string(), base);
      if (err) std::abort();
      node->store = std::make_shared<imdb::IMStore>(db);
      live::HoldGroup(*node->store, group);
      node->raft = RaftCenter::New(net_->Join(node->id), node->store.get(), rs);
      node->raft->RegisterRaftHandler();
      nodes_.push_back(std::move(node));
    }
  }
  ~Cluster() {
    for (auto& n : nodes_) Down(*n);
    net_->Stop();
    for (auto& n : nodes_) {
      n->store.reset();
      std::error_code ec;
      std::filesystem::remove_all(n->dir, ec);
    }
  }

  utils::VirtualClock& Clock() { return *clock_; }
  test_common::MemNet& Net() { return *net_; }
  const AddressNet& Group() const { return group_; }
  Node& operator[](size_t i) { return *nodes_[i]; }
  size_t size() const { return nodes_.size(); }
  std::vector<Node*> Alive() {
    std::vector<Node*> out;
    for (auto& n : nodes_)
      if (!n->down) out.push_back(n.get());
    return out;
  }

  // The node ends: unreachable, its center closed.
  void Down(Node& n) {
    if (n.down) return;
    n.down = true;
    net_->SetOnline(n.id, false);
    n.raft->Close();
  }
  // The node stops as a stopped process does (its timers and what reaches
  // it wait), or resumes.
  void Stop(Node& n, bool stopped) {
    net_->Hold(n.id, stopped);
    clock_->Hold(n.raft->Timers(), stopped);
  }

  // The index (in nodes) of the one node that leads and whom every other
  // listed node follows; -1 when there is none.
  int FollowedLeader(const std::vector<Node*>& nodes) const {
    return live::FollowedLeaderBy(nodes, group_, [](const Node& n) { return n.id; });
  }

  // Each node's state and the leader it follows, for a failure's message.
  std::string Describe(const std::vector<Node*>& nodes) const {
    std::ostringstream o;
    for (auto* n : nodes) {
      o << "  " << marvok::nodeStore::B58String(n->id) << ": ";
      auto rf = n->raft->GetRaft(group_);
      if (!rf) {
        o << "no state\n";
        continue;
      }
      static const char* names[] = {"follower", "candidate", "leader"};
      const int64_t st = rf->State();
      o << (st >= 0 && st <= 2 ? names[st] : "?") << ", round " << rf->Round() << ", leader "
        << (rf->CurrentLeader().empty() ? std::string("none") : marvok::nodeStore::B58String(rf->CurrentLeader()))
        << ", cluster " << rf->CurrentNodes().size() << "\n";
    }
    return o.str();
  }

 private:
  AddressNet group_;
  std::shared_ptr<utils::VirtualClock> clock_;
  std::shared_ptr<test_common::MemNet> net_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// A commit run of msg on node n, to its end: whether it was decided, and the
// (virtual) time it took.
inline std::pair<bool, utils::SteadyClock::duration> CommitRound(Cluster& c, Node& n, const bean::UserMessage& msg,
                                                                 std::chrono::milliseconds limit) {
  auto rf = n.raft->GetRaft(c.Group());
  if (!rf) return {false, {}};
  auto decided = std::make_shared<bool>(false);
  const auto t0 = c.Clock().Now();
  rf->commitRun(c.Group(), msg, nullptr, [decided] { *decided = true; });
  const bool ok = c.Clock().RunUntil([&] { return *decided; }, limit);
  return {ok, c.Clock().Now() - t0};
}

}  // namespace velqim::imnew::imraft::scenario
