// Networks of Areas in one process, on loopback, with shortened periods.
//
// Settle/<n>: n nodes join through one seed; the time until every node has
// reported a stable neighbour set (real time), and the threads and resident
// memory the network added, per node.
// P2pRoundTrip/<n>: a point-to-point request and its answer between two
// nodes of a settled network of n (routed through a third node when the
// sender holds no session with some node), against one round trip over a bare
// loopback TCP connection in the same run; p50 and p99 of each, and their
// ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_keystore.h"
#include "marvok/area.h"
#include "marvok/engine/log.h"
#include "marvok/engine/socket.h"
#include "marvok/message_center/flood/flood.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using utils::Bytes;

constexpr uint64_t kPing = 5001;

long Threads() {
  std::ifstream in("/proc/self/status");
  std::string k;
  while (in >> k)
    if (k == "Threads:") {
      long v = 0;
      in >> v;
      return v;
    }
  return 0;
}

long RssKiB() {
  std::ifstream in("/proc/self/statm");
  long size = 0, rss = 0;
  in >> size >> rss;
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Net {
  std::vector<std::string> dirs;
  std::vector<std::shared_ptr<marvok::Area>> areas;

  explicit Net(int n) {
    marvok::engine::Log().SetLevel(0);
    for (int i = 0; i < n; ++i) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "bench_area.XXXXXX").string();
      dirs.push_back(mkdtemp(tmpl.data()));
      marvok::AreaSettings s;
      s.discoverPace = 20ms;
      s.discoverRest = 5s;
      s.listenHost = "127.0.0.1";
      s.confDir = dirs.back();
      s.addrBook = std::make_shared<marvok::addr_manager::AddrBook>(dirs.back(),
                                                                     [] { return std::vector<std::string>{}; });
      s.msgChannl = std::make_shared<marvok::MessageVOChan>(16);
      s.engine.dialTimeout = 2000ms;
      s.auth.probeDialTimeout = 2s;
      auto [a, err] = marvok::NewArea(test_common::kTestArea,
                                      std::make_shared<test_common::TestKeystore>(1000 + i), test_common::kPwd, s);
      if (err) std::abort();
      a->SetNetTypeToTest();
      std::weak_ptr<marvok::Area> w = a;
      a->Register_p2p(kPing, [w](const std::shared_ptr<marvok::engine::Controller>&, const marvok::engine::Packet&,
                                 const marvok::message_center::Message& m) {
        if (auto x = w.lock()) x->SendP2pReplyMsg(m, kPing + 1, Bytes("pong"));
      });
      a->Register_p2p(kPing + 1, [](const std::shared_ptr<marvok::engine::Controller>&, const marvok::engine::Packet&,
                                    const marvok::message_center::Message& m) {
        if (m.Body) marvok::message_center::flood::ResponseBytes(m.Body->Hash, m.Body->Content);
      });
      if (i > 0) a->SetDiscoverPeer("127.0.0.1:" + std::to_string(areas[0]->GetNodeSelf().TcpPort));
      a->StartUP(i == 0, "127.0.0.1", 0);
      areas.push_back(a);
    }
  }
  ~Net() {
    for (auto& a : areas) a->Destroy();
    areas.clear();
    std::this_thread::sleep_for(200ms);
    for (auto& d : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
  bool Settle(Clock::duration d) {
    const auto end = Clock::now() + d;
    for (auto& a : areas)
      if (!a->WaitAutonomyFinishFor(std::max<Clock::duration>(end - Clock::now(), 1ms))) return false;
    return true;
  }
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

void Settle(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const long t0 = Threads(), m0 = RssKiB();
    const auto start = Clock::now();
    Net net(n);
    const bool ok = net.Settle(300s);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    state.counters["settled"] = ok ? 1 : 0;
    state.counters["threads_per_node"] = static_cast<double>(Threads() - t0) / n;
    state.counters["rss_KiB_per_node"] = static_cast<double>(RssKiB() - m0) / n;
  }
}
BENCHMARK(Settle)->Arg(2)->Arg(8)->Arg(32)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One bare loopback round trip of a small frame, for comparison.
struct RawPair {
  std::shared_ptr<marvok::engine::Conn> client, server;
  std::thread echo;
  RawPair() {
    auto [lis, err] = marvok::engine::ListenTCP4("127.0.0.1", 0);
    if (err) std::abort();
    std::thread acc([&, l = lis] { server = l->Accept().value; });
    client = marvok::engine::DialTimeout("127.0.0.1", lis->Port(), 2000ms).value;
    acc.join();
    lis->Close();
    echo = std::thread([s = server] {
      char b[64];
      while (!s->ReadFull(b, 64))
        if (s->Write(std::string_view(b, 64))) break;
    });
  }
  ~RawPair() {
    client->Close();
    server->Close();
    echo.join();
  }
  void RoundTrip() {
    char b[64] = {};
    client->Write(std::string_view(b, 64));
    client->ReadFull(b, 64);
  }
};

void P2pRoundTrip(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Net net(n);
  if (!net.Settle(300s)) {
    state.SkipWithError("network did not settle");
    return;
  }
  // From the last node to one it holds no session with, when there is one
  // (a routed request), else to the seed.
  auto& from = net.areas[static_cast<size_t>(n - 1)];
  auto to = net.areas[0];
  for (auto& a : net.areas)
    if (a != from && !from->SessionEngine->GetSession(a->GetNetId()).second) to = a;
  state.counters["routed"] = from->SessionEngine->GetSession(to->GetNetId()).second ? 0 : 1;
  RawPair raw;
  std::vector<double> area, tcp;
  for (auto _ : state) {
    auto t = Clock::now();
    auto r = from->SendP2pMsgWaitRequest(kPing, to->GetNetId(), Bytes("ping"), 5s);
    area.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    if (r.err) state.SkipWithError(r.err.c_str());
    t = Clock::now();
    raw.RoundTrip();
    tcp.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  const double a50 = Percentile(area, 0.5), a99 = Percentile(area, 0.99);
  const double t50 = Percentile(tcp, 0.5), t99 = Percentile(tcp, 0.99);
  state.counters["area_p50_us"] = a50;
  state.counters["area_p99_us"] = a99;
  state.counters["tcp_p50_us"] = t50;
  state.counters["tcp_p99_us"] = t99;
  state.counters["ratio_p50"] = t50 > 0 ? a50 / t50 : 0;
  state.counters["ratio_p99"] = t99 > 0 ? a99 / t99 : 0;
}
BENCHMARK(P2pRoundTrip)->Arg(2)->Arg(8)->Arg(32)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
