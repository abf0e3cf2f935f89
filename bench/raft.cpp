// Group-message commit on a 3- and a 5-node cluster of real Areas on
// loopback: time from `SendRaftMessage` to the message stored on every node,
// p50 and p99, against the floor the protocol sets (one hop plus one 100 ms
// acknowledgement poll), the hop measured side by side with plain TCP
// sockets (half a loopback round trip).
//
// Then the five-node cluster with 0, 1 and 2 of its nodes ended (never the
// leader): the same p50/p99 over the live nodes, and the share of samples
// (every 10 ms) in which one leader is followed by every live node.
//
// Run: build/bench/bench_raft   (ports 26700-26899, 29600-29899)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "marvok/engine/log.h"

#define RAFT_LIVE_NO_GTEST
#include "velqim/imraft/live.h"

using namespace velqim::imnew::imraft;
using Clock = std::chrono::steady_clock;

namespace {

// Median one-way time of a 64-byte message over a loopback TCP connection.
double PlainHopSeconds() {
  // The kernel completes connections into the backlog once listen has run, so the connect further
  // down succeeds even if the echo thread has not reached accept yet.
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port; getsockname then writes the chosen one back into a,
  // the address the client connects to.
  a.sin_port = 0;
  bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(ls, 1);
  socklen_t len = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  const int rounds = 2000;
  std::thread echo([&] {
    int c = accept(ls, nullptr, nullptr);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[64];
    for (int i = 0; i < rounds; ++i) {
      size_t got = 0;
      // TCP is a byte stream, so one read may return less than a whole message; the loop gathers
      // all 64 bytes before echoing.
      while (got < sizeof buf) {
        ssize_t r = read(c, buf + got, sizeof buf - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
      }
      if (write(c, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) break;
    }
    close(c);
  });
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Nagle's algorithm is off at both ends, so a small write is not held back waiting for an
  // acknowledgement.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::vector<double> rtt;
  char buf[64] = {};
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (write(s, buf, sizeof buf) != static_cast<ssize_t>(sizeof buf)) break;
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t r = read(s, buf + got, sizeof buf - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    rtt.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  close(s);
  echo.join();
  close(ls);
  std::sort(rtt.begin(), rtt.end());
  // Half the median round trip stands for one hop: 40 us there and back gives 20 us. With no
  // finished round the result is 0.
  return rtt.empty() ? 0 : rtt[rtt.size() / 2] / 2;
}

// Takes the nearest rank on a sorted copy, leaving the caller's order alone. For 40 samples, p =
// 0.5 gives index 19.5 + 0.5 = 20, and p = 0.99 gives 38.61 + 0.5, cut to 39, so p99 is then the
// slowest sample.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void BM_CommitToStoredEverywhere(benchmark::State& state) {
  marvok::engine::Log().SetLevel(0);
  const size_t n = static_cast<size_t>(state.range(0));
  RaftSettings rs = live::FastSettings();
  rs.ackPoll = std::chrono::milliseconds(100);  // the protocol's poll
  const AddressNet g = live::TestGroup();
  std::vector<int> cands;
  for (size_t k = 0; k < n; ++k) cands.push_back(static_cast<int>(k));
  // Both numbers depend on n, so the two cluster sizes do not share them: 3300 and 26700 for three
  // nodes, 3500 and 26900 for five.
  auto nodes = live::StartNodes(live::SeedsNearCandidates(g, cands, 3000 + 100 * static_cast<uint32_t>(n)),
                                static_cast<uint16_t>(26700 + 100 * (n - 3)), rs);
  // Holds only when every node has the group's raft and sees n members in it by both counts, so
  // one node lagging behind keeps the measurement from starting.
  auto clusterFound = [&] {
    for (auto& nd : nodes) {
      auto rf = nd->raft->GetRaft(g);
      if (!rf || rf->CurrentNodes().size() != n || rf->RaftCount() != static_cast<int64_t>(n)) return false;
    }
    return true;
  };
  (void)nodes[0]->raft->RaftInit(g);
  if (!live::Eventually(clusterFound, std::chrono::milliseconds(30000))) {
    state.SkipWithError("cluster not found");
    return;
  }
  const double hop = PlainHopSeconds();
  // The poll dominates this sum: a 20 us hop gives a floor of 100.02 ms.
  const double floor = hop + std::chrono::duration<double>(rs.ackPoll).count();

  std::vector<double> lat;
  int i = 0;
  for (auto _ : state) {
    // The number makes each text different; otherwise the search below could find a message stored
    // by an earlier iteration and stop the clock too soon.
    const auto msg = live::SignedGroupMsg(g, "bench " + std::to_string(i));
    // Senders take turns (0, 1, 2, 0 for three nodes), so the figures do not depend on the role of
    // one fixed node.
    auto& from = *nodes[static_cast<size_t>(i) % n];
    ++i;
    auto t0 = Clock::now();
    (void)from.raft->SendRaftMessage(msg, g, from.raft->GetRaft(g));
    // The result of the send is dropped; what ends the sample is finding the message in every
    // store during a single pass over the nodes.
    bool ok = live::Eventually(
        [&] {
          for (auto& nd : nodes) {
            auto got = live::StoredGroupMsgs(nd->im->store(), g);
            if (std::find(got.begin(), got.end(), msg) == got.end()) return false;
          }
          return true;
        },
        std::chrono::milliseconds(30000), std::chrono::milliseconds(1));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // A timed-out sample is left out of lat, and the loop must be left by hand because
    // SkipWithError does not end it.
    if (!ok) {
      state.SkipWithError("message not stored everywhere");
      break;
    }
    // With UseManualTime this is the time the library reports, so signing the message, done before
    // t0, is not counted.
    state.SetIterationTime(s);
    lat.push_back(s);
  }
  const double p50 = Percentile(lat, 0.5), p99 = Percentile(lat, 0.99);
  state.counters["p50_ms"] = p50 * 1e3;
  state.counters["p99_ms"] = p99 * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["plain_hop_us"] = hop * 1e6;
  // A ratio of 1 means the protocol's floor was reached; a p50 of 150 ms over 100.02 ms gives
  // about 1.5.
  state.counters["p50_over_floor"] = floor > 0 ? p50 / floor : 0;
  state.counters["p99_over_floor"] = floor > 0 ? p99 / floor : 0;
  for (auto& nd : nodes) nd->Down();
}
// The fixed iteration count spares the library its search for one, which would call the function,
// and so start a cluster, several times.
BENCHMARK(BM_CommitToStoredEverywhere)
    ->Arg(3)
    ->Arg(5)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_CommitWithDeadEntries(benchmark::State& state) {
  marvok::engine::Log().SetLevel(0);
  const size_t dead = static_cast<size_t>(state.range(0));
  RaftSettings rs = live::FastSettings();
  const AddressNet g = live::TestGroup();
  auto nodes = live::StartNodes(live::SeedsNearCandidates(g, {0, 1, 2, 3, 4}, 5000 + 100 * static_cast<uint32_t>(dead)),
                                static_cast<uint16_t>(29600 + 100 * dead), rs);
  std::vector<live::Node*> all;
  for (auto& n : nodes) all.push_back(n.get());
  (void)nodes[0]->raft->RaftInit(g);
  int leader = -1;
  // The lambda stores each answer in leader, so the index that satisfied the wait is still there
  // afterwards; a negative value means no leader.
  if (!live::Eventually([&] { return (leader = live::FollowedLeader(all, g)) >= 0; }, std::chrono::milliseconds(60000))) {
    state.SkipWithError("no leader");
    return;
  }
  std::vector<live::Node*> alive;
  size_t ended = 0;
  for (size_t i = 0; i < nodes.size(); ++i) {
    // Ends the first nodes that do not lead: with dead = 2 and leader 0, nodes 1 and 2 go and 0, 3
    // and 4 stay, still a majority of five.
    if (ended < dead && static_cast<int>(i) != leader) {
      nodes[i]->Down();
      ++ended;
    } else {
      alive.push_back(nodes[i].get());
    }
  }
  // These are shared with the sampler thread, hence atomic. The thread also reads alive, which
  // must not change until the join.
  std::atomic<bool> stop{false};
  std::atomic<size_t> samples{0}, followed{0};
  std::thread sampler([&] {
    while (!stop) {
      ++samples;
      if (live::FollowedLeader(alive, g) >= 0) ++followed;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const double hop = PlainHopSeconds();
  // ackPoll stays as FastSettings gives it here, so this floor follows that value.
  const double floor = hop + std::chrono::duration<double>(rs.ackPoll).count();
  std::vector<double> lat;
  int i = 0;
  for (auto _ : state) {
    const auto msg = live::SignedGroupMsg(g, "dead bench " + std::to_string(i));
    auto& from = *alive[static_cast<size_t>(i) % alive.size()];
    ++i;
    auto t0 = Clock::now();
    (void)from.raft->SendRaftMessage(msg, g, from.raft->GetRaft(g));
    bool ok = live::Eventually(
        [&] {
          for (auto* nd : alive) {
            auto got = live::StoredGroupMsgs(nd->im->store(), g);
            if (std::find(got.begin(), got.end(), msg) == got.end()) return false;
          }
          return true;
        },
        std::chrono::milliseconds(30000), std::chrono::milliseconds(1));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ok) {
      state.SkipWithError("message not stored on every live node");
      break;
    }
    state.SetIterationTime(s);
    lat.push_back(s);
  }
  // Every path after the thread starts must come through here: destroying a joinable thread ends
  // the program, and the counts are final only after the join.
  stop = true;
  sampler.join();
  state.counters["p50_ms"] = Percentile(lat, 0.5) * 1e3;
  state.counters["p99_ms"] = Percentile(lat, 0.99) * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["followed_share"] = samples ? static_cast<double>(followed) / static_cast<double>(samples) : 0;
  // This reaches the nodes ended earlier too, so Down has to accept a second call.
  for (auto& nd : nodes) nd->Down();
}
BENCHMARK(BM_CommitWithDeadEntries)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
