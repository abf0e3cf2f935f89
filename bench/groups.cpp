// Group messages on loopback networks of 5, 12 and 24 real nodes (Area, IM
// node and election each, one process): the share of sent group messages
// that a member's pull finds, and the time from SendGroupMsg to the page that
// holds the message (p50, p99). Beside it, the same store-and-fetch over a
// plain TCP socket on loopback (one request to store, one to fetch), and the
// ratio of the two p50 times.
//
// Also printed: the share of responsible nodes (of eight groups) that hold the
// groups' election state (`raft_share`), which is what a pull could find if
// messages were kept only by the election's commit.
//
// Run: build/bench/bench_groups   (real time; no assertions)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keystore/crypto/hash.h"
#include "marvok/engine/log.h"
#include "marvok/nodeStore/quarter.h"
#include "velqim/group/live_net.h"
#include "velqim/group/records.h"
#include "velqim/imnew/imraft/raft.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace group = velqim::imnew::group;
using keystore::crypto::Ed25519KeyPair;

constexpr int kMessages = 40;
constexpr auto kFindLimit = 5s;  // a message not on a page by then counts as not found

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- the plain-socket peer: a store-and-fetch server on loopback ----

bool WriteAll(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n) {
    ssize_t k = ::send(fd, c, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ReadAll(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n) {
    ssize_t k = ::recv(fd, c, n, 0);
    if (k <= 0) return false;
    c += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Frames: 1-byte op ('S' store, 'F' fetch), 4-byte length, bytes. The answer
// to S is one byte; to F the stored bytes since the last fetch, framed alike.
std::vector<double> PlainSocketTimes(const std::string& payload, int count) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 4);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  // One serving thread per connection (the sender's and the puller's), over
  // one store.
  std::mutex mu;
  std::vector<std::string> stored;
  size_t served = 0;
  auto serve = [&](int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (;;) {
      char op;
      uint32_t n;
      if (!ReadAll(fd, &op, 1) || !ReadAll(fd, &n, 4)) break;
      std::string body(n, '\0');
      if (n && !ReadAll(fd, body.data(), n)) break;
      if (op == 'S') {
        {
          std::lock_guard<std::mutex> lk(mu);
          stored.push_back(body);
        }
        char ok = 1;
        WriteAll(fd, &ok, 1);
      } else {
        std::string page;
        {
          std::lock_guard<std::mutex> lk(mu);
          for (; served < stored.size(); served++) page += stored[served];
        }
        uint32_t m = static_cast<uint32_t>(page.size());
        WriteAll(fd, &m, 4);
        WriteAll(fd, page.data(), page.size());
      }
    }
    ::close(fd);
  };
  std::vector<std::thread> servers;
  std::thread acceptor([&] {
    for (int conn = 0; conn < 2; conn++) {
      int fd = ::accept(ls, nullptr, nullptr);
      if (fd < 0) return;
      servers.emplace_back(serve, fd);
    }
  });
  auto dial = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  };
  int sender = dial(), puller = dial();
  std::vector<double> times;
  for (int i = 0; i < count; i++) {
    auto t0 = Clock::now();
    uint32_t n = static_cast<uint32_t>(payload.size());
    char op = 'S', ok = 0;
    WriteAll(sender, &op, 1);
    WriteAll(sender, &n, 4);
    WriteAll(sender, payload.data(), n);
    ReadAll(sender, &ok, 1);
    op = 'F';
    uint32_t zero = 0, m = 0;
    WriteAll(puller, &op, 1);
    WriteAll(puller, &zero, 4);
    ReadAll(puller, &m, 4);
    std::string page(m, '\0');
    if (m) ReadAll(puller, page.data(), m);
    times.push_back(Ms(Clock::now() - t0));
  }
  ::close(sender);
  ::close(puller);
  acceptor.join();
  for (auto& t : servers) t.join();
  ::close(ls);
  return times;
}

// ---- the group network ----

void BM_GroupMessages(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  marvok::engine::Log().SetLevel(marvok::engine::LevelError);
  for (auto _ : state) {
    group::live::LiveSettings s;
    s.nodes = nodes;
    s.basePort = static_cast<uint16_t>(nodes == 5 ? 27400 : nodes == 12 ? 27500 : 27650);
    s.seedBase = static_cast<uint32_t>(5000 + 100 * nodes);
    s.probePeriod = 60000ms;  // the running node's period
    s.ackPoll = 100ms;        // the running node's poll
    group::live::LiveNet net(s);
    if (!net.Error().empty() || !net.WaitMesh(120s, 3000ms, /*full=*/false)) {
      state.SkipWithError("network did not settle");
      return;
    }
    auto key = [&](size_t k) { return Ed25519KeyPair{net[k].key->Net().PrivateKey, net[k].key->Net().PublicKey}; };
    const size_t ownerK = 0, memberK = static_cast<size_t>(nodes - 1);
    const auto owner = key(ownerK), member = key(memberK);
    const auto gid = keystore::crypto::Sha256("bench-group-" + std::to_string(nodes));
    auto& og = *net[ownerK].group;
    auto& mg = *net[memberK].group;
    og.CreateGroup(group::records::SignedInfo(owner, gid, "bench"));
    og.UpdateGroupMemberList(group::records::SignedList(owner, gid, {net[ownerK].Id(), net[memberK].Id()}));
    std::this_thread::sleep_for(2s);  // the election's first probe and vote

    // Responsible nodes that hold the group's election state, over this
    // group and a few more made for the count alone.
    int withRaft = 0, responsible = 0;
    std::vector<velqim::imnew::bean::AddressNet> gids = {gid};
    for (int k = 0; k < 7; k++) {
      auto extra = keystore::crypto::Sha256("bench-extra-" + std::to_string(nodes) + "-" + std::to_string(k));
      og.CreateGroup(group::records::SignedInfo(owner, extra, "count"));
      gids.push_back(extra);
    }
    std::this_thread::sleep_for(1s);
    for (const auto& g : gids) {
      const auto q = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(g);
      for (int i = 1; i <= 3; i++) {
        auto& n = net.NearestTo(q[i]);
        responsible++;
        if (velqim::imnew::imraft::RaftOf(*n.im)->GetRaft(g)) withRaft++;
      }
    }

    int found = 0;
    std::vector<double> times;
    for (int i = 0; i < kMessages; i++) {
      // Senders: every node in turn, so that some sends run the serving
      // handler in the sending call and some do not.
      const size_t from = static_cast<size_t>(i) % net.Size();
      const auto fk = key(from);
      const std::string text = "bench message " + std::to_string(i) + " of " + std::to_string(nodes);
      auto t0 = Clock::now();
      net[from].group->SendGroupMsg(group::records::GroupMsg(fk, gid, text));
      bool seen = false;
      while (!seen && Clock::now() - t0 < kFindLimit) {
        auto [page, err] = mg.GetGroupMsg(group::records::Pull(member, gid));
        if (page)
          for (const auto& m : page->List)
            if (m.Content == text) seen = true;
        if (!seen) std::this_thread::sleep_for(5ms);
      }
      if (seen) {
        found++;
        times.push_back(Ms(Clock::now() - t0));
      }
    }
    const auto plain = PlainSocketTimes(std::string(200, 'x'), kMessages);
    const double p50 = Percentile(times, 0.5), p99 = Percentile(times, 0.99);
    const double plain50 = Percentile(plain, 0.5);
    state.counters["found_share"] = static_cast<double>(found) / kMessages;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    state.counters["raft_share"] = static_cast<double>(withRaft) / responsible;
    state.counters["plain_p50_ms"] = plain50;
    state.counters["ratio_p50"] = plain50 > 0 ? p50 / plain50 : 0;
    std::printf("nodes %d: found %d/%d (%.2f), SendGroupMsg->page p50 %.1f ms p99 %.1f ms; "
                "responsible nodes with election state %d/%d; plain socket store+fetch p50 %.3f ms; ratio %.0f\n",
                nodes, found, kMessages, static_cast<double>(found) / kMessages, p50, p99, withRaft, responsible, plain50,
                plain50 > 0 ? p50 / plain50 : 0);
    std::fflush(stdout);
  }
}

BENCHMARK(BM_GroupMessages)->Arg(5)->Arg(12)->Arg(24)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
