// Throughput of the data-structure store on disk: one command per iteration,
// items_per_second is commands per second, on 1 and 50 threads. The store
// starts with 10^5 plain keys and 1000 each of hashes, lists and sorted sets
// of 100 entries. Writes walk wide key, field and member spaces so each one
// really changes the store.
//
// BM_ZRangeFresh / BM_ZRangeRescored read LIMIT 10 score ranges from a sorted
// set of 10^4 members as loaded, and from one of the same size whose members
// have been given new scores 302000 times: the two should cost the same.
//
// bench/ledis_vs_redis.sh runs this next to redis-server and prints ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include "utils/ledis/ledis.h"

namespace {

using utils::ledis::DB;
using utils::ledis::Ledis;
using utils::ledis::ScorePair;

constexpr int kKeys = 100000;
constexpr int kCollections = 1000;
constexpr int kEntries = 100;
constexpr int kBigSet = 10000;
constexpr int kRescores = 302000;

struct Store {
  std::filesystem::path dir;
  std::unique_ptr<Ledis> ledis;
  DB* db = nullptr;

  Store() {
    dir = std::filesystem::temp_directory_path() / ("ledis_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    utils::ledis::Config cfg;
    cfg.data_dir = dir.string();
    auto [l, err] = Ledis::Open(cfg);
    if (err) {
      std::fprintf(stderr, "open: %s\n", err.c_str());
      std::abort();
    }
    ledis = std::move(l);
    db = ledis->Select(0).value;
    const std::string value(64, 'v');
    for (int i = 0; i < kKeys; ++i) (void)db->Set("key" + std::to_string(i), value);
    for (int c = 0; c < kCollections; ++c) {
      const std::string n = std::to_string(c);
      std::vector<ScorePair> pairs;
      std::vector<utils::Bytes> items;
      for (int e = 0; e < kEntries; ++e) {
        (void)db->HSet("hash" + n, "f" + std::to_string(e), value);
        items.push_back(value);
        pairs.push_back({e * 10, "m" + std::to_string(e)});
      }
      (void)db->RPush("list" + n, items);
      (void)db->ZAdd("zset" + n, pairs);
    }
    // Two big sets, same size and score spread; one heavily re-scored.
    std::vector<ScorePair> big;
    for (int e = 0; e < kBigSet; ++e) big.push_back({e * 100, "m" + std::to_string(e)});
    (void)db->ZAdd("fresh", big);
    (void)db->ZAdd("rescored", big);
    std::mt19937_64 rng(7);
    for (int i = 0; i < kRescores; ++i) {
      const auto m = static_cast<int>(rng() % kBigSet);
      (void)db->ZAdd("rescored", {{static_cast<int64_t>(rng() % (kBigSet * 100)), "m" + std::to_string(m)}});
    }
  }
  ~Store() {
    ledis.reset();
    std::filesystem::remove_all(dir);
  }
};

Store& S() {
  static Store s;
  return s;
}

// Where a run's walk starts: each run (and each repetition) goes on where the
// last stopped, so repeated writes are new writes too.
uint64_t Start() {
  static std::atomic<uint64_t> runs{0};
  return runs.fetch_add(1) << 32;
}

// A different walk through a wide space for each thread.
uint64_t Mix(int thread, uint64_t i) {
  uint64_t x = (static_cast<uint64_t>(thread) << 40) ^ (i * 0x9E3779B97F4A7C15ull);
  x ^= x >> 31;
  return x * 0xBF58476D1CE4E5B9ull;
}

void BM_Set(benchmark::State& state) {
  DB* db = S().db;
  const std::string value(64, 'w');
  uint64_t i = Start();
  for (auto _ : state) {
    uint64_t x = Mix(state.thread_index(), i++);
    benchmark::DoNotOptimize(db->Set("key" + std::to_string(x % (10 * kKeys)), value));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Get(benchmark::State& state) {
  DB* db = S().db;
  uint64_t i = Start();
  for (auto _ : state) {
    uint64_t x = Mix(state.thread_index(), i++);
    benchmark::DoNotOptimize(db->Get("key" + std::to_string(x % kKeys)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HSet(benchmark::State& state) {
  DB* db = S().db;
  const std::string value(64, 'w');
  uint64_t i = Start();
  for (auto _ : state) {
    uint64_t x = Mix(state.thread_index(), i++);
    benchmark::DoNotOptimize(db->HSet("hash" + std::to_string(x % kCollections),
                                      "f" + std::to_string((x >> 20) % 10000), value));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RPush(benchmark::State& state) {
  DB* db = S().db;
  const std::vector<utils::Bytes> value{std::string(64, 'w')};
  uint64_t i = Start();
  for (auto _ : state) {
    uint64_t x = Mix(state.thread_index(), i++);
    benchmark::DoNotOptimize(db->RPush("list" + std::to_string(x % kCollections), value));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LRange(benchmark::State& state) {
  DB* db = S().db;
  uint64_t i = Start();
  for (auto _ : state) {
    uint64_t x = Mix(state.thread_index(), i++);
    benchmark::DoNotOptimize(db->LRange("list" + std::to_string(x % kCollections), -10, -1));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ZAdd(benchmark::State& state) {
  DB* db = S().db;
  uint64_t i = Start();
  for (auto _ : state) {
    uint64_t x = Mix(state.thread_index(), i++);
    const auto score = static_cast<int64_t>((x >> 24) % 100000);
    benchmark::DoNotOptimize(db->ZAdd("zset" + std::to_string(x % kCollections),
                                      {{score, "m" + std::to_string((x >> 10) % 10000)}}));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ZRangeByScore(benchmark::State& state) {
  DB* db = S().db;
  uint64_t i = Start();
  for (auto _ : state) {
    uint64_t x = Mix(state.thread_index(), i++);
    const auto min = static_cast<int64_t>((x >> 24) % 1000);
    benchmark::DoNotOptimize(
        db->ZRangeByScore("zset" + std::to_string(x % kCollections), min, min + 100000, 0, 10));
  }
  state.SetItemsProcessed(state.iterations());
}

void ZRangeBig(benchmark::State& state, const char* key) {
  DB* db = S().db;
  uint64_t i = Start();
  for (auto _ : state) {
    uint64_t x = Mix(state.thread_index(), i++);
    const auto min = static_cast<int64_t>(x % (kBigSet * 100));
    auto r = db->ZRangeByScore(key, min, min + kBigSet * 100, 0, 10);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_ZRangeFresh(benchmark::State& state) { ZRangeBig(state, "fresh"); }
void BM_ZRangeRescored(benchmark::State& state) { ZRangeBig(state, "rescored"); }

void Setup(const benchmark::State&) { (void)S(); }

#define LEDIS_BENCH(fn) BENCHMARK(fn)->Setup(Setup)->Threads(1)->Threads(50)->UseRealTime()
LEDIS_BENCH(BM_Set);
LEDIS_BENCH(BM_Get);
LEDIS_BENCH(BM_HSet);
LEDIS_BENCH(BM_RPush);
LEDIS_BENCH(BM_LRange);
LEDIS_BENCH(BM_ZAdd);
LEDIS_BENCH(BM_ZRangeByScore);
BENCHMARK(BM_ZRangeFresh)->Setup(Setup)->UseRealTime();
BENCHMARK(BM_ZRangeRescored)->Setup(Setup)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
