// Engine throughput and latency over loopback, as shares of a bare TCP
// connection measured in the same iterations.
//
// Share/<bytes>/<senders>/<task>: frames of one packet size sent through one
// session (A dialled B) with blocking Sends from 1 or 8 threads (started
// once, not per batch); a batch counts as done once B's handler has seen
// every frame. Each iteration runs one such batch and one batch of the same
// frame bytes over a bare loopback TCP connection (one write per frame from
// one thread, read in 64 KiB pieces), in turn first; "share" is the
// session's frames/s as a per cent of the bare one's. task 0: a quick
// handler (run in the receive task), task 1: the same on the handler tasks.
// Beside the share each prints the context switches and CPU microseconds
// per frame of the session's batches and of the bare ones (of the whole
// process, so in the loaded pass they include the busy loops): the
// hand-offs and the work a frame costs, which the time alone hides on a
// machine whose load changes under the run.
// RoundTripShare/<task>: a request answered by a handler with a reply
// packet, against the same ping-pong over the bare connection; "factor" is
// the session's round trip over the bare one.
//
// The whole set runs twice in one process: on the machine as it is (quiet),
// then with the machine loaded by one busy loop per core at the benchmark's
// own priority, so that every hand-off between threads waits for a CPU as it
// does on a busy host; the shares of both passes are printed side by side.
// --quiet-only skips the loaded pass. Each figure is the median of 5
// repetitions run in random order among the others (the benchmark library's
// flags change that).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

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

// Counts what a handler saw; the one waiter is woken only once the count
// it waits for is reached (as the bare side's reader wakes once per read).
// The count and the target are sequentially consistent: the adder stores
// the count then reads the target while the waiter stores the target then
// reads the count, and with weaker orders both could read the old values
// (a lost wake-up that hung a run). The adder notifies after it has let the
// lock go, as the node's own waits are woken (utils::Chan): a waiter woken
// under the lock would at once sleep again on the lock.
struct Counter {
  std::atomic<uint64_t> n{0};
  std::atomic<uint64_t> target{UINT64_MAX};
  std::mutex mu;
  std::condition_variable cv;
  void Add() {
    uint64_t now = n.fetch_add(1) + 1;
    if (now >= target.load()) {
      // Taking the lock orders this after the waiter's wait has begun.
      { std::lock_guard<std::mutex> lk(mu); }
      cv.notify_all();
    }
  }
  void WaitFor(uint64_t until) {
    std::unique_lock<std::mutex> lk(mu);
    target.store(until);
    cv.wait(lk, [&] { return n.load() >= until; });
    target.store(UINT64_MAX);
  }
  uint64_t Get() { return n.load(); }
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

// Context switches (voluntary and not) and CPU seconds of the process so
// far: what a batch costs the machine, beside how long it takes.
struct Usage {
  double switches = 0, cpu = 0;
  static Usage Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    Usage u;
    u.switches = double(ru.ru_nvcsw + ru.ru_nivcsw);
    u.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    return u;
  }
  Usage operator-(const Usage& o) const { return Usage{switches - o.switches, cpu - o.cpu}; }
  Usage& operator+=(const Usage& o) {
    switches += o.switches;
    cpu += o.cpu;
    return *this;
  }
};

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One batch through the session: frames sent by the pool's threads, done
// once B's handler has seen them all.
double SessionBatch(Pair& pr, uint64_t msgID, const utils::Bytes& payload, int64_t frames, int senders,
                    Senders& pool) {
  uint64_t target = pr.received.Get() + frames;
  auto t0 = std::chrono::steady_clock::now();
  pool.Start([&](int t) {
    for (int64_t i = t; i < frames; i += senders) pr.toB->Send(msgID, &payload, nullptr, 0ns);
  });
  pool.Wait();
  pr.received.WaitFor(target);
  return Seconds(t0);
}

// The same frame bytes over the bare connection: one write per frame from
// one writer thread, read in 64 KiB pieces.
double BareBatch(PlainPair& pp, const utils::Bytes& frame, int64_t frames, Senders& writer, std::string& sink) {
  const int64_t total = frames * static_cast<int64_t>(frame.size());
  auto t0 = std::chrono::steady_clock::now();
  writer.Start([&](int) {
    for (int64_t i = 0; i < frames; ++i) pp.w->Write(frame);
  });
  for (int64_t left = total; left > 0;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, sink.size()));
    if (pp.r->ReadFull(sink.data(), n)) std::abort();
    left -= static_cast<int64_t>(n);
  }
  writer.Wait();
  return Seconds(t0);
}

// Share/<bytes>/<senders>/<task>: each iteration is one session batch and
// one bare batch of the same frames, in turn first, so that both see the
// same machine; share is the session's frames/s as a per cent of the bare
// connection's. task 0: the quick handler (receive task), 1: the same
// handler on the handler tasks.
void BM_Share(benchmark::State& state) {
  auto& pr = ThePair();
  auto& pp = ThePlain();
  const int64_t size = state.range(0);
  const int senders = static_cast<int>(state.range(1));
  const uint64_t msgID = state.range(2) ? 4 : 1;
  const int64_t frames = FramesPerBatch(size);
  utils::Bytes payload(size, 'p');
  const utils::Bytes frame = MarshalPacket(1, &payload, nullptr).value;
  std::string sink(64 * 1024, '\0');
  Senders pool(senders), writer(1);
  double ts = 0, tb = 0;
  Usage us, ub;  // of the session's batches and of the bare ones
  bool sessionFirst = true;
  auto session = [&] {
    Usage u0 = Usage::Now();
    double t = SessionBatch(pr, msgID, payload, frames, senders, pool);
    us += Usage::Now() - u0;
    return t;
  };
  auto bare = [&] {
    Usage u0 = Usage::Now();
    double t = BareBatch(pp, frame, frames, writer, sink);
    ub += Usage::Now() - u0;
    return t;
  };
  for (auto _ : state) {
    double a, b;
    if (sessionFirst) {
      a = session();
      b = bare();
    } else {
      b = bare();
      a = session();
    }
    sessionFirst = !sessionFirst;
    ts += a;
    tb += b;
    state.SetIterationTime(a + b);
  }
  double n = double(state.iterations() * frames);
  state.counters["share"] = ts > 0 ? 100 * tb / ts : 0;
  state.counters["session_fps"] = ts > 0 ? n / ts : 0;
  state.counters["bare_fps"] = tb > 0 ? n / tb : 0;
  // Context switches and CPU microseconds per frame, session and bare (of
  // the whole process: in the loaded pass they include the busy loops).
  state.counters["session_csw"] = n > 0 ? us.switches / n : 0;
  state.counters["bare_csw"] = n > 0 ? ub.switches / n : 0;
  state.counters["session_cpu_us"] = n > 0 ? 1e6 * us.cpu / n : 0;
  state.counters["bare_cpu_us"] = n > 0 ? 1e6 * ub.cpu / n : 0;
}

// RoundTripShare/<task>: each iteration is 20 round trips through the
// handler (quick, or on a handler task) and 20 over the bare connection
// (an echo thread reads a frame and writes it back); factor is the
// session's time over the bare one's.
void BM_RoundTripShare(benchmark::State& state) {
  auto& pr = ThePair();
  auto& pp = ThePlain();
  const uint64_t msgID = state.range(0) ? 5 : 2;
  utils::Bytes payload(64, 'r');
  const utils::Bytes frame = MarshalPacket(2, &payload, nullptr).value;
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    std::string buf(frame.size(), '\0');
    while (!pp.r->ReadFull(buf.data(), buf.size())) {
      if (stop) break;
      pp.r->Write(buf);
    }
  });
  std::string back(frame.size(), '\0');
  constexpr int kTrips = 20;
  double ts = 0, tb = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTrips; ++i) {
      uint64_t target = pr.replies.Get() + 1;
      pr.toB->Send(msgID, &payload, nullptr, 0ns);
      pr.replies.WaitFor(target);
    }
    double a = Seconds(t0);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kTrips; ++i) {
      pp.w->Write(frame);
      pp.w->ReadFull(back.data(), back.size());
    }
    double b = Seconds(t0);
    ts += a;
    tb += b;
    state.SetIterationTime(a + b);
  }
  stop = true;
  pp.w->Write(frame);
  echo.join();
  double n = double(state.iterations() * kTrips);
  state.counters["factor"] = tb > 0 ? ts / tb : 0;
  state.counters["session_us"] = n > 0 ? 1e6 * ts / n : 0;
  state.counters["bare_us"] = n > 0 ? 1e6 * tb / n : 0;
}

}  // namespace

BENCHMARK(BM_Share)
    ->ArgNames({"bytes", "senders", "task"})
    ->ArgsProduct({{64, 1024, 64 * 1024}, {1, 8}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripShare)->ArgName("task")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

namespace {

// Keeps the median share of each figure for the table.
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
      for (const char* c : {"share", "factor"}) {
        auto it = r.counters.find(c);
        if (it != r.counters.end()) value_[name] = double(it->second);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Each figure's share (per cent; for the round trip, the factor) by name.
  std::vector<std::pair<std::string, double>> Shares() const {
    std::vector<std::pair<std::string, double>> out;
    for (int task : {0, 1})
      for (int bytes : {64, 1024, 64 * 1024})
        for (int senders : {1, 8}) {
          std::string key = "BM_Share/bytes:" + std::to_string(bytes) + "/senders:" + std::to_string(senders) +
                            "/task:" + std::to_string(task) + "/manual_time";
          auto it = value_.find(key);
          if (it == value_.end()) continue;
          out.emplace_back(std::to_string(bytes) + " B frames, " + std::to_string(senders) + " sender" +
                               (senders == 1 ? "" : "s") + (task ? ", handler task" : "") + " (% of bare)",
                           it->second);
        }
    for (int task : {0, 1}) {
      auto it = value_.find("BM_RoundTripShare/task:" + std::to_string(task) + "/manual_time");
      if (it != value_.end())
        out.emplace_back(task ? "round trip through a handler task (x bare)"
                              : "round trip through a quick handler (x bare)",
                         it->second);
    }
    return out;
  }

  void PrintRatios() const {
    std::printf("\nsession / bare connection (same run; the bare one with one writer)\n");
    for (auto& [name, v] : Shares()) std::printf("  %-56s %8.2f\n", name.c_str(), v);
  }

 private:
  std::map<std::string, double> value_;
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
    std::printf("\n%-56s %8s %8s\n", "figure", "quiet", "loaded");
    for (auto& [name, v] : q) {
      double lv = -1;
      for (auto& [ln, x] : l)
        if (ln == name) lv = x;
      std::printf("%-56s %8.2f %8.2f\n", name.c_str(), v, lv);
    }
  }
  benchmark::Shutdown();
  return 0;
}
