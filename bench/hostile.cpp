// A node under attack by one peer, in four scenarios at growing size:
//
// Stalled/<n>:    n forwards of 256 KiB frames, from 8 tasks, towards a
//                 session whose peer never reads.
// MadeUp/<n>:     n class-6 messages whose heads name n made-up senders.
// Notices/<n>:    n multicast notices of made-up hashes from a peer that
//                 never answers a content request.
// CachedStall/<n>: n notices of a cached hash from a peer that never reads
//                 the have-it answers.
//
// The node is an engine with its message center, end-to-end sessions and
// multicast; the peers are socket pairs, each an accepted session. Each run
// reports the node's threads at rest and its peak threads and resident memory
// while the attack goes on, and the answer time of an honest peer's neighbour request made during
// the attack against the same request at rest (their ratio is the slowdown).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "common/stub_keystore.h"
#include "keystore/crypto/dh/dh.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/log.h"
#include "marvok/engine/packet.h"
#include "marvok/engine/session_conn.h"
#include "marvok/message_center/message_center.h"
#include "marvok/message_center/multicast.h"
#include "marvok/message_center/security_session.h"
#include "marvok/nodeStore/node_manager.h"
#include "utils/go.h"

namespace {

using namespace marvok;
using namespace marvok::message_center;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using utils::Bytes;

// Threads and resident kilobytes of this process, from /proc.
std::pair<long, long> ProcStatus() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long threads = 0, rss = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
  }
  return {threads, rss};
}

// Samples the peaks while an attack runs.
class Sampler {
 public:
  Sampler() {
    th_ = std::thread([this] {
      while (!stop_.load()) {
        auto [t, r] = ProcStatus();
        threads_ = std::max(threads_.load(), t);
        rss_ = std::max(rss_.load(), r);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Sampler() { Stop(); }
  void Stop() {
    if (stop_.exchange(true)) return;
    th_.join();
  }
  long Threads() const { return threads_; }
  long RssKB() const { return rss_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> threads_{0}, rss_{0};
  std::thread th_;
};

class DHOnlyKeystore : public test_common::StubKeystore {
 public:
  explicit DHOnlyKeystore(keystore::crypto::dh::KeyPair kp) { pair_.KeyPair = kp; }
  utils::Result<keystore::DHKeyPair> GetDHKeyPair() const override { return {pair_, {}}; }

 private:
  keystore::DHKeyPair pair_;
};

Bytes Id(uint64_t n) {
  Bytes out(32, '\x77');
  for (int i = 0; i < 8; i++) out[31 - i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

Bytes Frame(uint64_t version, const Message& m) {
  Bytes head = m.Head.Proto(), body = m.Body->Proto().value;
  return engine::MarshalPacket(version, &head, &body).value;
}

// The node and its peers.
struct Node {
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<MessageCenter> mc;
  std::shared_ptr<SecuritySession> sec;
  std::shared_ptr<sqlite3_db::Store> store = std::make_shared<sqlite3_db::Store>();
  std::shared_ptr<Multicast> multicast;
  utils::Context::Ptr ctx = utils::Context::WithCancel(nullptr);
  std::string dbPath;

  Node() {
    nodeStore::Node self;
    self.IdInfo.Id = Id(1);
    nm = std::make_shared<nodeStore::NodeManager>(std::make_shared<nodeStore::Node>(self));
    nm->NodeSelf->SetIsSuper(true);
    engine::EngineSettings es;
    es.sendTimeout = 1s;
    eng = engine::Engine::NewEngine("bench", es);
    auto dh = keystore::crypto::dh::GenerateKeyPair(Bytes(32, '\x05')).value;
    mc = MessageCenter::NewMessageCenter(nm, eng, nullptr, std::make_shared<DHOnlyKeystore>(dh), ctx);
    mc->RegisterMsgVersion();
    SecuritySessionSettings ss;
    ss.setupWait = 1s;
    sec = SecuritySession::New(mc, ss);
    RegisterSecurityHandlers(*mc, sec);
    dbPath = "/tmp/bench_hostile_" + std::to_string(::getpid()) + ".db";
    ::unlink(dbPath.c_str());
    store->Open(dbPath);
    MulticastSettings ms;
    ms.syncWait = 1s;
    ms.announcerWait = 1s;
    multicast = Multicast::New(mc, store, ms);
    multicast->Start(ctx);
    // The honest request: a neighbour message answered at once.
    mc->Register_neighbor(801, [](const std::shared_ptr<engine::Controller>&, const engine::Packet& p,
                                  const Message& m) {
      if (p.Session) p.Session->Send(99, &*m.Body->Content, nullptr, 0ns);
    });
  }
  ~Node() {
    multicast->Stop();
    ctx->Cancel();
    mc->Destroy();
    eng->Destroy();
    ::unlink(dbPath.c_str());
  }
  // An accepted session named name; returns the peer's end.
  std::pair<std::shared_ptr<engine::ServerConn>, std::shared_ptr<engine::Conn>> Attach(const Bytes& name) {
    auto [pair, err] = engine::SocketPair();
    if (err) std::abort();
    auto s = engine::ServerConn::New(eng, pair.first, name, false, eng->settings());
    eng->sessions().storeSession(name, s);
    nodeStore::Node n;
    n.IdInfo.Id = name;
    nm->AddWhiteList(name);
    nm->AddNode(n);
    s->run();
    return {s, pair.second};
  }
};

// The honest peer: one neighbour request and the wait for its answer.
struct Honest {
  std::shared_ptr<engine::Conn> conn;
  Bytes name = Id(2);
  int n = 0;
  // Milliseconds until the answer, or a large value when none came in 10 s.
  double Ask() {
    Message m = NewMessage(MessageHead{}, NewMessageBody(801, Bytes("ping") + std::to_string(n++), 0, {}, 0));
    m.Head.Sender = name;
    (void)m.BuildHash();
    auto start = Clock::now();
    conn->SetDeadline(start + 10s);
    if (conn->Write(Frame(version_neighbor, m))) return 1e4;
    for (;;) {
      auto p = engine::RecvPackage(*conn);
      if (p.err) return 1e4;
      if (p.value.MsgID == 99) break;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  double Median(int k) {
    std::vector<double> v;
    for (int i = 0; i < k; i++) v.push_back(Ask());
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
};

// Reads and drops everything the node sends to a peer that never answers.
std::thread Drain(const std::shared_ptr<engine::Conn>& c) {
  return std::thread([c] {
    char buf[65536];
    c->SetDeadline(std::nullopt);
    while (!c->ReadFull(buf, 1)) {
    }
  });
}

enum class Attack { Stalled, MadeUp, Notices, CachedStall };

void Run(benchmark::State& state, Attack kind) {
  engine::Log().SetLevel(0);
  // Idle workers of earlier runs retire quickly, so that each run's peak is
  // its own.
  utils::SetGoIdleTimeout(50ms);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < 200 && utils::GoWorkerCount() > 4; i++) std::this_thread::sleep_for(10ms);
    Node node;
    Honest honest;
    honest.conn = node.Attach(honest.name).second;
    const double atRest = honest.Median(15);
    const long threadsAtRest = ProcStatus().first;
    // Plain variables, not structured bindings: lambdas below capture them.
    auto attached = node.Attach(Id(3));
    auto badSession = attached.first;
    auto bad = attached.second;
    std::vector<std::thread> side;
    Message cached;
    if (kind == Attack::CachedStall) {
      cached = NewMessage(MessageHead{}, NewMessageBody(700, Bytes("cached"), 0, {}, 0));
      cached.Head.Sender = Id(9);
      (void)cached.BuildHash();
      node.store->messageCache().Add(cached.Body->Hash, cached.Head.Proto(), cached.Body->Proto().value);
    }
    if (kind == Attack::Notices) side.push_back(Drain(bad));

    Sampler sampler;
    std::atomic<bool> attacking{true};
    std::thread attacker([&] {
      switch (kind) {
        case Attack::Stalled: {
          // Forwards towards a peer that never reads, from 8 tasks.
          std::vector<std::thread> ts;
          Bytes big(256 << 10, 'f');
          for (int t = 0; t < 8; t++)
            ts.emplace_back([&, t] {
              for (int i = t; i < n; i += 8) badSession->Send(5, &big, nullptr, 0ns);
            });
          for (auto& t : ts) t.join();
          break;
        }
        case Attack::MadeUp: {
          dr::MessageHE he;
          he.Header = Bytes(88, '\x11');
          he.Ciphertext = Bytes(64, '\x22');
          for (int i = 0; i < n; i++) {
            Message m = NewMessage(MessageHead{}, NewMessageBody(950, PackHEContent(he), 0, {}, 0));
            m.Head.RecvId = m.Head.RecvSuperId = node.nm->NodeSelf->IdInfo.Id;
            m.Head.Sender = Id(100000 + i);
            m.Head.Accurate = true;
            (void)m.BuildHash();
            if (bad->Write(Frame(version_p2pHE, m))) break;
          }
          break;
        }
        case Attack::Notices:
        case Attack::CachedStall: {
          for (int i = 0; i < n; i++) {
            Message m = NewMessage(MessageHead{},
                                   NewMessageBody(0, kind == Attack::Notices ? Id(200000 + i) : cached.Body->Hash,
                                                  0, {}, 0));
            m.Head.Sender = m.Head.SenderSuperId = Id(3);
            (void)m.BuildHash();
            if (bad->Write(Frame(version_multicast, m))) break;
          }
          break;
        }
      }
      attacking = false;
    });
    // Honest requests while the attack goes on (at least a few).
    std::vector<double> during;
    auto until = Clock::now() + 2s;
    while ((attacking.load() || Clock::now() < until) && during.size() < 200) during.push_back(honest.Ask());
    attacker.join();
    sampler.Stop();
    std::sort(during.begin(), during.end());
    const double underAttack = during[during.size() / 2];
    state.counters["threads_rest"] = static_cast<double>(threadsAtRest);
    state.counters["peak_threads"] = static_cast<double>(sampler.Threads());
    state.counters["peak_rss_MiB"] = sampler.RssKB() / 1024.0;
    state.counters["honest_ms_rest"] = atRest;
    state.counters["honest_ms_attack"] = underAttack;
    state.counters["slowdown"] = underAttack / std::max(atRest, 1e-3);
    bad->Close();
    honest.conn->Close();
    for (auto& t : side) t.join();
  }
}

void BM_Stalled(benchmark::State& s) { Run(s, Attack::Stalled); }
void BM_MadeUp(benchmark::State& s) { Run(s, Attack::MadeUp); }
void BM_Notices(benchmark::State& s) { Run(s, Attack::Notices); }
void BM_CachedStall(benchmark::State& s) { Run(s, Attack::CachedStall); }

BENCHMARK(BM_Stalled)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MadeUp)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Notices)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedStall)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
