// Throughput of the data-structure store on disk, on 1 and 8 threads, on a
// store that already holds 10^5 plain keys (and 1000 each of hashes, lists
// and sorted sets with 100 entries). Each iteration runs one write and one
// read command; items_per_second is commands per second.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "utils/ledis/ledis.h"

namespace {

using utils::ledis::DB;
using utils::ledis::Ledis;

constexpr int kKeys = 100000;
constexpr int kCollections = 1000;
constexpr int kEntries = 100;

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
      std::vector<utils::ledis::ScorePair> pairs;
      std::vector<utils::Bytes> items;
      for (int e = 0; e < kEntries; ++e) {
        (void)db->HSet("hash" + n, "f" + std::to_string(e), value);
        items.push_back(value);
        pairs.push_back({e, "m" + std::to_string(e)});
      }
      (void)db->RPush("list" + n, items);
      (void)db->ZAdd("zset" + n, pairs);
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

// A different walk through the keys for each thread.
uint64_t Mix(int thread, uint64_t i) { return (static_cast<uint64_t>(thread) * 7919 + i * 104729); }

void BM_SetGet(benchmark::State& state) {
  DB* db = S().db;
  const std::string value(64, 'w');
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t x = Mix(state.thread_index(), i++);
    (void)db->Set("key" + std::to_string(x % kKeys), value);
    benchmark::DoNotOptimize(db->Get("key" + std::to_string((x / 7) % kKeys)));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_HSetHGet(benchmark::State& state) {
  DB* db = S().db;
  const std::string value(64, 'w');
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t x = Mix(state.thread_index(), i++);
    const std::string key = "hash" + std::to_string(x % kCollections);
    (void)db->HSet(key, "f" + std::to_string(x % kEntries), value);
    benchmark::DoNotOptimize(db->HGet(key, "f" + std::to_string((x / 3) % kEntries)));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_RPushLRange(benchmark::State& state) {
  DB* db = S().db;
  const std::vector<utils::Bytes> value{std::string(64, 'w')};
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t x = Mix(state.thread_index(), i++);
    const std::string key = "list" + std::to_string(x % kCollections);
    (void)db->RPush(key, value);
    benchmark::DoNotOptimize(db->LRange(key, -10, -1));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void BM_ZAddZRangeByScore(benchmark::State& state) {
  DB* db = S().db;
  uint64_t i = 0;
  for (auto _ : state) {
    uint64_t x = Mix(state.thread_index(), i++);
    const std::string key = "zset" + std::to_string(x % kCollections);
    const auto score = static_cast<int64_t>(x % 1000);
    (void)db->ZAdd(key, {{score, "m" + std::to_string(x % 1000)}});
    benchmark::DoNotOptimize(db->ZRangeByScore(key, score - 10, score + 10, 0, 10));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void Setup(const benchmark::State&) { (void)S(); }

#define LEDIS_BENCH(fn) BENCHMARK(fn)->Setup(Setup)->Threads(1)->Threads(8)->UseRealTime()
LEDIS_BENCH(BM_SetGet);
LEDIS_BENCH(BM_HSetHGet);
LEDIS_BENCH(BM_RPushLRange);
LEDIS_BENCH(BM_ZAddZRangeByScore);

}  // namespace

BENCHMARK_MAIN();
