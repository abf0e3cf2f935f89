// Election messages from a stranger, over its real session: 10,000 made-up
// 901s, 908s and 906s (and a few with 64 KB group ids) reach a three-node
// cluster that serves an honest group. During and after each flood the
// election table stays within its bound, the process within a fixed number
// of threads above rest, nothing forged is stored, and the honest group
// still has a followed leader and commits a message on every node.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "marvok/engine/log.h"
#include "utils/go.h"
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

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (auto* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The highest thread count and table sizes seen while it runs.
class Sampler {
 public:
  explicit Sampler(std::vector<Node*> nodes) : nodes_(std::move(nodes)) {
    t_ = std::thread([this] {
      while (!stop_) {
        const size_t all = ThreadCount(), pool = utils::GoWorkerCount();
        threads_ = std::max(threads_.load(), all);
        pool_ = std::max(pool_.load(), pool);
        own_ = std::max(own_.load(), all > pool ? all - pool : 0);
        for (auto* n : nodes_) states_ = std::max(states_.load(), n->raft->StateCount());
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Sampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  size_t Threads() const { return threads_; }
  size_t States() const { return states_; }
  size_t Pool() const { return pool_; }
  size_t Own() const { return own_; }

 private:
  std::vector<Node*> nodes_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> threads_{0}, states_{0}, pool_{0}, own_{0};
  std::thread t_;
};

Bytes RandomId(std::mt19937_64& rng, size_t n = 32) {
  Bytes b(n, '\0');
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

TEST(RaftHostile, FloodsOfMadeUpElectionMessagesOverASession) {
  constexpr size_t kMaxStates = 200;
  constexpr size_t kFlood = 10000;
  // The two counts are read one after the other, and a pool worker that
  // retires leaves the pool's count a moment before its thread is gone: after
  // a burst, many retire at once (slowest under the sanitizers). Threads per
  // state would be counted in the thousands.
  constexpr size_t kOwnThreadsNoise = 64;
  auto rs = live::FastSettings();
  rs.maxStates = kMaxStates;
  const AddressNet g = live::TestGroup();
  auto seeds = live::SeedsNearCandidates(g, {0, 1, 2}, 4000);
  seeds.push_back(live::SeedNearNone(g, seeds, 4100));
  auto nodes = live::StartNodes(seeds, 29500, rs, {true, true, true, false});
  std::vector<Node*> cluster{nodes[0].get(), nodes[1].get(), nodes[2].get()};
  Node& stranger = *nodes[3];
  for (auto* n : cluster) live::HoldGroup(n->im->store(), g);

  ASSERT_FALSE(nodes[0]->raft->RaftInit(g));
  ASSERT_TRUE(Eventually([&] { return FollowedLeader(cluster, g) >= 0; }, 40s)) << "the honest group elects";

  const int savedLevel = marvok::engine::Log().Level();
  marvok::engine::Log().SetLevel(marvok::engine::LevelError);
  const size_t rest = ThreadCount();
  const size_t restPool = utils::GoWorkerCount();
  const size_t restOwn = rest > restPool ? rest - restPool : 0;

  // A message signed by the stranger's key that names a cluster node as its
  // author: its From is not its key's address.
  auto forged = live::SignedGroupMsg(g, "forged", 77);
  forged.From = cluster[1]->Id();

  std::mt19937_64 rng(99);
  struct Attack {
    const char* name;
    size_t count;
    std::function<utils::Error()> send;
  };
  const Attack attacks[] = {
      {"901 made-up groups", kFlood,
       [&] {
         auto id = RandomId(rng);
         return stranger.area->SendSearchSuperMsg(cfg::MSGID_raft_init, id, id).err;
       }},
      {"908 made-up groups", kFlood,
       [&] {
         auto id = RandomId(rng);
         return stranger.area->SendSearchSuperMsg(cfg::MSGID_raft_group_logic_heart, id, id).err;
       }},
      {"906 forged author", kFlood,
       [&] {
         auto m = forged;
         m.Content = "forged " + std::to_string(rng());
         auto [bs, err] = m.Proto();
         if (err) return err;
         return stranger.area->SendP2pMsg(cfg::MSGID_raft_cfm_msg, cluster[rng() % 3]->Id(), bs).err;
       }},
      {"901/908 with 64 KB group ids", 200,
       [&] {
         auto id = RandomId(rng, 65536);
         const uint64_t n = rng() % 2 ? cfg::MSGID_raft_init : cfg::MSGID_raft_group_logic_heart;
         return stranger.area->SendSearchSuperMsg(n, RandomId(rng), id).err;
       }},
  };
  int round = 0;
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    Sampler sampler(cluster);
    size_t sent = 0;
    for (size_t i = 0; i < a.count; ++i)
      if (!a.send()) ++sent;
    EXPECT_GT(sent, a.count / 2) << "the flood left the stranger";
    // The honest group goes on during the flood's aftermath: a followed
    // leader, and a message committed on every cluster node.
    EXPECT_TRUE(Eventually([&] { return FollowedLeader(cluster, g) >= 0; }, 40s)) << "a followed leader";
    const auto msg = live::SignedGroupMsg(g, "honest " + std::to_string(round++));
    for (auto* n : cluster) {
      if (auto rf = n->raft->GetRaft(g)) {
        EXPECT_FALSE(n->raft->SendRaftMessage(msg, g, rf));
        break;
      }
    }
    for (auto* n : cluster)
      EXPECT_TRUE(Eventually([&] {
        auto got = live::StoredGroupMsgs(n->im->store(), g);
        return std::find(got.begin(), got.end(), msg) != got.end();
      }, 30s)) << "committed on every node";
    sampler.Stop();
    EXPECT_LE(sampler.States(), kMaxStates) << "election states on one node";
    std::printf("%s: threads peak %zu (rest %zu), handler pool peak %zu, others peak %zu; states peak %zu\n", a.name,
                sampler.Threads(), rest, sampler.Pool(), sampler.Own(), sampler.States());
    std::fflush(stdout);
    // The election runs on its fixed threads whatever peers send: besides
    // the elastic pool in which the sessions run their packet handlers
    // (bounded by the engine per session and origin), no thread appears.
    EXPECT_LE(sampler.Own(), restOwn + kOwnThreadsNoise) << "threads besides the handler pool, at rest " << restOwn;
    for (auto* n : cluster) {
      for (const auto& m : live::StoredGroupMsgs(n->im->store(), g))
        EXPECT_NE(m.From, cluster[1]->Id()) << "a forged message was stored";
    }
  }
  marvok::engine::Log().SetLevel(savedLevel);
}

}  // namespace
}  // namespace velqim::imnew::imraft
