// Engine throughput and latency over loopback.
//
// Session/<size>/<senders>: frames of one packet size sent through one session
// (A dialled B) with blocking Sends from 1 or 8 threads (started once, not per
// batch), each iteration a batch
// that counts as done once B's handler has seen every frame.
// PlainTCP/<size>/<writers>: the same frame bytes through a bare loopback TCP
// connection, one write per frame from 1 or 8 threads, read in large pieces,
// in the same run.
// The handlers are quick ones (run in the receive task); SessionTasked and
// RoundTripTasked are the same through the handler tasks.
// RoundTrip: a request answered by a handler with a reply packet, and the same
// ping-pong over a bare connection.
// At the end it prints each session figure as a share of the bare connection's.
//
// The whole set runs twice in one process: on the machine as it is (quiet),
// then with the machine loaded by one busy loop per core at the benchmark's
// own priority, so that every hand-off between threads waits for a CPU as it
// does on a busy host; the shares of both passes are printed side by side.
// --quiet-only skips the loaded pass. Each figure is the median of 5
// repetitions run in random order among the others (the benchmark library's
// flags change that).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/name_auth.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/log.h"
#include "marvok/engine/packet.h"
#include "marvok/engine/socket.h"
#include "utils/utils.h"

namespace {

using namespace marvok::engine;
using namespace std::chrono_literals;

// Counts what a handler saw; a waiter is woken only when there is one.
struct Counter {
  std::atomic<uint64_t> n{0};
  std::atomic<int> waiters{0};
  std::mutex mu;
  std::condition_variable cv;
  void Add() {
    n.fetch_add(1, std::memory_order_acq_rel);
    if (waiters.load(std::memory_order_acquire) > 0) {
      std::lock_guard<std::mutex> lk(mu);
      cv.notify_all();
    }
  }
  void WaitFor(uint64_t target) {
    std::unique_lock<std::mutex> lk(mu);
    waiters.fetch_add(1, std::memory_order_acq_rel);
    cv.wait(lk, [&] { return n.load(std::memory_order_acquire) >= target; });
    waiters.fetch_sub(1, std::memory_order_acq_rel);
  }
  uint64_t Get() { return n.load(std::memory_order_acquire); }
};

struct Pair {
  std::shared_ptr<Engine> a, b;
  std::shared_ptr<Session> toB;  // A's dialled session to B
  Counter received, replies;
};

Pair& ThePair() {
  static Pair* p = [] {
    Log().SetLevel(LevelError);
    auto* pr = new Pair;
    pr->a = Engine::NewEngine("bench-a");
    pr->b = Engine::NewEngine("bench-b");
    pr->a->SetAuth(std::make_shared<test_common::NameAuth>("bench-a"));
    pr->b->SetAuth(std::make_shared<test_common::NameAuth>("bench-b"));
    // Quick handlers (they never wait) run in the receive task; 4 and 5 are
    // the same on the handler tasks, for comparison.
    pr->b->RegisterQuickMsg(1, [pr](const std::shared_ptr<Controller>&, const Packet&) { pr->received.Add(); });
    pr->b->RegisterMsg(4, [pr](const std::shared_ptr<Controller>&, const Packet&) { pr->received.Add(); });
    auto reply = [](const std::shared_ptr<Controller>&, const Packet& p) {
      p.Session->Send(3, &p.Data, nullptr, 0ns);
    };
    pr->b->RegisterQuickMsg(2, reply);
    pr->b->RegisterMsg(5, reply);
    pr->a->RegisterQuickMsg(3, [pr](const std::shared_ptr<Controller>&, const Packet&) { pr->replies.Add(); });
    if (auto err = pr->b->Listen("127.0.0.1", 0, true)) std::abort();
    auto [s, err] = pr->a->AddClientConn("127.0.0.1", pr->b->ListenPort(), false);
    if (err) std::abort();
    pr->toB = s;
    return pr;
  }();
  return *p;
}

constexpr int64_t kBatchBytes = 4 << 20;

int64_t FramesPerBatch(int64_t size) { return std::max<int64_t>(64, kBatchBytes / size); }

// Sender threads made once, so that a batch does not pay for starting them.
class Senders {
 public:
  explicit Senders(int n) {
    for (int t = 0; t < n; ++t)
      threads_.emplace_back([this, t] {
        uint64_t seen = 0;
        for (;;) {
          std::function<void(int)> job;
          {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [&] { return gen_ != seen; });
            seen = gen_;
            job = job_;
          }
          if (!job) return;
          job(t);
          std::lock_guard<std::mutex> lk(mu_);
          if (--running_ == 0) done_.notify_all();
        }
      });
  }
  ~Senders() {
    Start(nullptr);
    for (auto& t : threads_) t.join();
  }
  // Starts job(t) on every thread t; Wait waits for all of them.
  void Start(std::function<void(int)> job) {
    std::lock_guard<std::mutex> lk(mu_);
    job_ = std::move(job);
    running_ = job_ ? static_cast<int>(threads_.size()) : 0;
    ++gen_;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    done_.wait(lk, [&] { return running_ == 0; });
  }

 private:
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::function<void(int)> job_;
  uint64_t gen_ = 0;
  int running_ = 0;
};

void SessionRun(benchmark::State& state, uint64_t msgID) {
  auto& pr = ThePair();
  const int64_t size = state.range(0);
  const int senders = static_cast<int>(state.range(1));
  const int64_t frames = FramesPerBatch(size);
  utils::Bytes payload(size, 'p');
  // Data carries the payload; the frame adds the length and a few tag bytes.
  const int64_t frameBytes = static_cast<int64_t>(MarshalPacket(1, &payload, nullptr).value.size());
  Senders pool(senders);
  for (auto _ : state) {
    uint64_t target = pr.received.Get() + frames;
    auto t0 = std::chrono::steady_clock::now();
    pool.Start([&](int t) {
      for (int64_t i = t; i < frames; i += senders) pr.toB->Send(msgID, &payload, nullptr, 0ns);
    });
    pool.Wait();
    pr.received.WaitFor(target);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetBytesProcessed(state.iterations() * frames * frameBytes);
}

void BM_Session(benchmark::State& state) { SessionRun(state, 1); }
void BM_SessionTasked(benchmark::State& state) { SessionRun(state, 4); }

struct PlainPair {
  std::shared_ptr<Conn> w, r;
};

PlainPair& ThePlain() {
  static PlainPair* p = [] {
    auto* pp = new PlainPair;
    auto lis = ListenTCP4("127.0.0.1", 0).value;
    auto fut = std::async(std::launch::async, [&] { return lis->Accept().value; });
    pp->w = DialTimeout("127.0.0.1", lis->Port(), 3000ms).value;
    pp->r = fut.get();
    lis->Close();
    if (!pp->w || !pp->r) std::abort();
    return pp;
  }();
  return *p;
}

void BM_PlainTCP(benchmark::State& state) {
  auto& pp = ThePlain();
  const int64_t size = state.range(0);
  const int writers = static_cast<int>(state.range(1));
  const int64_t frames = FramesPerBatch(size);
  utils::Bytes payload(size, 'p');
  const utils::Bytes frame = MarshalPacket(1, &payload, nullptr).value;
  const int64_t total = frames * static_cast<int64_t>(frame.size());
  std::string sink(64 * 1024, '\0');
  // Several writers share the connection as senders share a session: the
  // connection's write lock keeps each frame whole.
  Senders writer(writers);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    writer.Start([&](int t) {
      for (int64_t i = t; i < frames; i += writers) pp.w->Write(frame);
    });
    for (int64_t left = total; left > 0;) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, sink.size()));
      if (pp.r->ReadFull(sink.data(), n)) std::abort();
      left -= static_cast<int64_t>(n);
    }
    writer.Wait();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.SetBytesProcessed(state.iterations() * total);
}

void RoundTripRun(benchmark::State& state, uint64_t msgID) {
  auto& pr = ThePair();
  utils::Bytes payload(64, 'r');
  for (auto _ : state) {
    uint64_t target = pr.replies.Get() + 1;
    pr.toB->Send(msgID, &payload, nullptr, 0ns);
    pr.replies.WaitFor(target);
  }
}
void BM_RoundTrip(benchmark::State& state) { RoundTripRun(state, 2); }
void BM_RoundTripTasked(benchmark::State& state) { RoundTripRun(state, 5); }

void BM_RoundTripPlainTCP(benchmark::State& state) {
  auto& pp = ThePlain();
  utils::Bytes payload(64, 'r');
  const utils::Bytes frame = MarshalPacket(2, &payload, nullptr).value;
  std::atomic<bool> stop{false};
  // The echoing side reads a frame and writes it back.
  std::thread echo([&] {
    std::string buf(frame.size(), '\0');
    while (!pp.r->ReadFull(buf.data(), buf.size())) {
      if (stop) break;
      pp.r->Write(buf);
    }
  });
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    pp.w->Write(frame);
    pp.w->ReadFull(back.data(), back.size());
  }
  stop = true;
  pp.w->Write(frame);
  echo.join();
}

}  // namespace

BENCHMARK(BM_Session)
    ->ArgNames({"bytes", "senders"})
    ->ArgsProduct({{64, 1024, 64 * 1024}, {1, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionTasked)
    ->ArgNames({"bytes", "senders"})
    ->ArgsProduct({{1024, 64 * 1024}, {1, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTCP)
    ->ArgNames({"bytes", "writers"})
    ->ArgsProduct({{64, 1024, 64 * 1024}, {1, 8}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripTasked)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripPlainTCP)->Unit(benchmark::kMicrosecond);

namespace {

// Keeps each run's rate (or time, for the round trips) for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.benchmark_name();
      // With repetitions the median stands for the benchmark.
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        name = name.substr(0, name.size() - std::string("_median").size());
      } else if (medians_.count(name)) {
        continue;
      }
      if (r.run_type == Run::RT_Aggregate) medians_.insert(name);
      auto it = r.counters.find("items_per_second");
      rate_[name] = it != r.counters.end() ? double(it->second) : 0;
      time_[name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Each figure's share (per cent; for the round trip, the factor) by name.
  std::vector<std::pair<std::string, double>> Shares() const {
    std::vector<std::pair<std::string, double>> out;
    auto plain = [](int bytes, int writers) {
      return "BM_PlainTCP/bytes:" + std::to_string(bytes) + "/writers:" + std::to_string(writers) + "/manual_time";
    };
    auto share = [&](const std::string& ses, const std::string& bare) {
      return rate_.count(ses) && rate_.count(bare) && rate_.at(bare) > 0 ? 100 * rate_.at(ses) / rate_.at(bare) : -1.0;
    };
    for (const char* kind : {"BM_Session", "BM_SessionTasked"})
      for (int bytes : {64, 1024, 64 * 1024})
        for (int senders : {1, 8}) {
          std::string ses = std::string(kind) + "/bytes:" + std::to_string(bytes) +
                            "/senders:" + std::to_string(senders) + "/manual_time";
          double one = share(ses, plain(bytes, 1));
          if (one < 0) continue;
          out.emplace_back(std::to_string(bytes) + " B frames, " + std::to_string(senders) + " sender" +
                               (senders == 1 ? "" : "s") + (kind == std::string("BM_Session") ? "" : ", task") +
                               " (% of bare)",
                           one);
        }
    auto rt = [&](const char* name, const char* label) {
      if (time_.count(name) && time_.count("BM_RoundTripPlainTCP"))
        out.emplace_back(label, time_.at(name) / time_.at("BM_RoundTripPlainTCP"));
    };
    rt("BM_RoundTrip", "round trip through a quick handler (x bare)");
    rt("BM_RoundTripTasked", "round trip through a handler task (x bare)");
    return out;
  }

  void PrintRatios() const {
    std::printf("\nsession / bare connection (same run; the bare one with one writer)\n");
    for (auto& [name, v] : Shares()) std::printf("  %-52s %8.2f\n", name.c_str(), v);
  }

 private:
  std::map<std::string, double> rate_, time_;
  std::set<std::string> medians_;
};

}  // namespace

// One busy loop per core, at the priority the benchmark runs at, until
// stopped.
class Load {
 public:
  explicit Load(unsigned n) {
    for (unsigned i = 0; i < n; ++i)
      loops_.emplace_back([this] {
        volatile uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed))
          for (int k = 0; k < 1000; ++k) x = x * 6364136223846793005ull + 1;
      });
  }
  ~Load() {
    stop_ = true;
    for (auto& t : loops_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

int main(int argc, char** argv) {
  // As the node's program does.
  utils::TuneAllocator();
  bool quietOnly = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--quiet-only")
      quietOnly = true;
    else
      args.push_back(argv[i]);
  }
  // The machine's load changes over a run: each figure is the median of
  // several repetitions, run in random order among the others, so that a
  // session figure and its bare one see the same machine.
  std::vector<std::string> defaults = {"--benchmark_repetitions=5", "--benchmark_enable_random_interleaving=true",
                                       "--benchmark_report_aggregates_only=true"};
  for (auto& d : defaults) {
    std::string key = d.substr(0, d.find('='));
    bool given = false;
    for (char* a : args) given = given || std::string(a).rfind(key, 0) == 0;
    if (!given) args.push_back(d.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  std::printf("== quiet machine ==\n");
  RatioReporter quiet;
  benchmark::RunSpecifiedBenchmarks(&quiet);
  quiet.PrintRatios();
  if (!quietOnly) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("\n== loaded machine: %u busy loops ==\n", cores);
    RatioReporter loaded;
    {
      Load load(cores);
      benchmark::RunSpecifiedBenchmarks(&loaded);
    }
    loaded.PrintRatios();
    auto q = quiet.Shares(), l = loaded.Shares();
    std::printf("\n%-52s %8s %8s\n", "figure", "quiet", "loaded");
    for (auto& [name, v] : q) {
      double lv = -1;
      for (auto& [ln, x] : l)
        if (ln == name) lv = x;
      std::printf("%-52s %8.2f %8.2f\n", name.c_str(), v, lv);
    }
  }
  benchmark::Shutdown();
  return 0;
}
