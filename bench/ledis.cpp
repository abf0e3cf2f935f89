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
// BM_Bare*: the RocksDB work each command does (the same reads, and batches
// of the same rows), on a bare RocksDB opened with the store's options over a
// copy of the store's data: what the store itself adds, and the ceiling that
// RocksDB sets.
//
// bench/ledis_vs_redis.sh runs this next to redis-server and prints ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>

#include <rocksdb/db.h>

#include "utils/ledis/codec.h"
#include "utils/ledis/internal.h"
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
  std::filesystem::path dir, bare_dir;
  std::unique_ptr<Ledis> ledis;
  DB* db = nullptr;
  rocksdb::DB* bare = nullptr;

  Store() {
    dir = std::filesystem::temp_directory_path() / ("ledis_bench_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    utils::ledis::Config cfg;
    cfg.data_dir = dir.string();
    Open(cfg);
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
    // The bare RocksDB gets a copy of the same rows, taken while the store is closed.
    ledis.reset();
    bare_dir = dir.string() + "_bare";
    std::filesystem::remove_all(bare_dir);
    std::filesystem::copy(dir, bare_dir, std::filesystem::copy_options::recursive);
    Open(cfg);
    if (!rocksdb::DB::Open(utils::ledis::StoreOptions(), bare_dir.string(), &bare).ok()) std::abort();
  }
  void Open(const utils::ledis::Config& cfg) {
    auto r = Ledis::Open(cfg);
    if (r.err) {
      std::fprintf(stderr, "open: %s\n", r.err.c_str());
      std::abort();
    }
    ledis = std::move(r.value);
    db = ledis->Select(0).value;
  }
  ~Store() {
    ledis.reset();
    delete bare;
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(bare_dir);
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

// Each command's arguments at step x of a walk, shared by the store's run and
// the bare one.
std::string SetKey(uint64_t x) { return "key" + std::to_string(x % (10 * kKeys)); }
std::string GetKey(uint64_t x) { return "key" + std::to_string(x % kKeys); }
std::string HashKey(uint64_t x) { return "hash" + std::to_string(x % kCollections); }
std::string HashField(uint64_t x) { return "f" + std::to_string((x >> 20) % 10000); }
std::string ListKey(uint64_t x) { return "list" + std::to_string(x % kCollections); }
std::string ZSetKey(uint64_t x) { return "zset" + std::to_string(x % kCollections); }
ScorePair ZAddPair(uint64_t x) {
  return {static_cast<int64_t>((x >> 24) % 100000), "m" + std::to_string((x >> 10) % 10000)};
}
int64_t RangeMin(uint64_t x) { return static_cast<int64_t>((x >> 24) % 1000); }
constexpr int64_t kRangeSpan = 100000;

// Runs op(x) once per iteration along this thread's walk.
template <typename Op>
void Walk(benchmark::State& state, Op op) {
  // A bare run's thread keeps no RocksDB counters either, as the store's do.
  utils::ledis::QuietThread();
  uint64_t i = Start();
  for (auto _ : state) op(Mix(state.thread_index(), i++));
  state.SetItemsProcessed(state.iterations());
}

const std::string& Value() {
  static const std::string v(64, 'w');
  return v;
}

void BM_Set(benchmark::State& state) {
  Walk(state, [db = S().db](uint64_t x) { benchmark::DoNotOptimize(db->Set(SetKey(x), Value())); });
}

void BM_Get(benchmark::State& state) {
  Walk(state, [db = S().db](uint64_t x) { benchmark::DoNotOptimize(db->Get(GetKey(x))); });
}

void BM_HSet(benchmark::State& state) {
  Walk(state, [db = S().db](uint64_t x) { benchmark::DoNotOptimize(db->HSet(HashKey(x), HashField(x), Value())); });
}

void BM_RPush(benchmark::State& state) {
  const std::vector<utils::Bytes> value{Value()};
  Walk(state, [db = S().db, &value](uint64_t x) { benchmark::DoNotOptimize(db->RPush(ListKey(x), value)); });
}

void BM_LRange(benchmark::State& state) {
  Walk(state, [db = S().db](uint64_t x) { benchmark::DoNotOptimize(db->LRange(ListKey(x), -10, -1)); });
}

void BM_ZAdd(benchmark::State& state) {
  Walk(state, [db = S().db](uint64_t x) { benchmark::DoNotOptimize(db->ZAdd(ZSetKey(x), {ZAddPair(x)})); });
}

void BM_ZRangeByScore(benchmark::State& state) {
  Walk(state, [db = S().db](uint64_t x) {
    const int64_t min = RangeMin(x);
    benchmark::DoNotOptimize(db->ZRangeByScore(ZSetKey(x), min, min + kRangeSpan, 0, 10));
  });
}

// ---- the same RocksDB work on the bare RocksDB (database 0's rows)

namespace codec = utils::ledis::codec;

std::string Row(char tag, std::string_view key) { return codec::KeyPrefix(tag, 0, key); }
std::string Fixed(std::initializer_list<int64_t> fields) {
  std::string v;
  for (int64_t f : fields) codec::PutInt64(&v, f);
  return v;
}
bool BareRead(rocksdb::DB* db, const std::string& row, rocksdb::PinnableSlice* v) {
  v->Reset();
  return db->Get(utils::ledis::Reading(), db->DefaultColumnFamily(), row, v).ok();
}
void BareWrite(rocksdb::DB* db, rocksdb::WriteBatch* b) {
  benchmark::DoNotOptimize(db->Write(rocksdb::WriteOptions(), b));
  b->Clear();
}

void BM_BareSet(benchmark::State& state) {
  Walk(state, [db = S().bare](uint64_t x) {
    benchmark::DoNotOptimize(db->Put(rocksdb::WriteOptions(), Row(codec::kTagKV, SetKey(x)), Fixed({0}) + Value()));
  });
}

void BM_BareHSet(benchmark::State& state) {
  rocksdb::WriteBatch b;
  rocksdb::PinnableSlice old;
  Walk(state, [db = S().bare, &b, &old](uint64_t x) {
    const std::string key = HashKey(x);
    const std::string row = Row(codec::kTagHashField, key) + HashField(x);
    const bool is_new = !BareRead(db, row, &old);
    b.Put(row, Value());
    if (is_new) b.Put(Row(codec::kTagHashMeta, key), Fixed({kEntries, 0}));
    BareWrite(db, &b);
  });
}

void BM_BareRPush(benchmark::State& state) {
  // Appends after the loaded items, a sequence per list as the store keeps.
  static std::atomic<int64_t> next[kCollections];
  rocksdb::WriteBatch b;
  Walk(state, [db = S().bare, &b](uint64_t x) {
    const std::string key = ListKey(x);
    const int64_t seq = kEntries + next[x % kCollections].fetch_add(1);
    std::string row = Row(codec::kTagListItem, key);
    codec::PutOrderedInt64(&row, seq);
    b.Put(row, Value());
    b.Put(Row(codec::kTagListMeta, key), Fixed({0, seq + 1, 0}));
    BareWrite(db, &b);
  });
}

std::string ScoreRow(const std::string& key, int64_t score, std::string_view member) {
  std::string row = Row(codec::kTagZSetScore, key);
  codec::PutOrderedInt64(&row, score);
  row.append(member);
  return row;
}

void BM_BareZAdd(benchmark::State& state) {
  rocksdb::WriteBatch b;
  rocksdb::PinnableSlice old;
  Walk(state, [db = S().bare, &b, &old](uint64_t x) {
    const std::string key = ZSetKey(x);
    const ScorePair p = ZAddPair(x);
    const std::string mrow = Row(codec::kTagZSetMember, key) + p.member;
    if (BareRead(db, mrow, &old)) {
      if (old.size() == 8) b.Delete(ScoreRow(key, codec::GetInt64(utils::ledis::ToView(old)), p.member));
    } else {
      b.Put(Row(codec::kTagZSetMeta, key), Fixed({kEntries, 0}));
    }
    b.Put(mrow, Fixed({p.score}));
    b.Put(ScoreRow(key, p.score, p.member), rocksdb::Slice());
    BareWrite(db, &b);
  });
}

void BM_BareZRangeByScore(benchmark::State& state) {
  Walk(state, [db = S().bare](uint64_t x) {
    const std::string prefix = Row(codec::kTagZSetScore, ZSetKey(x));
    const int64_t min = RangeMin(x);
    std::string lower = prefix, upper = prefix;
    codec::PutOrderedInt64(&lower, min);
    codec::PutOrderedInt64(&upper, min + kRangeSpan);
    utils::ledis::RangeIter it(db, nullptr, std::move(lower), codec::PrefixEnd(upper));
    std::vector<ScorePair> out;
    const size_t skip = prefix.size();
    for (it->SeekToFirst(); it->Valid() && out.size() < 10; it->Next()) {
      const std::string_view k = utils::ledis::ToView(it->key());
      out.push_back({codec::GetOrderedInt64(k.substr(skip, 8)), std::string(k.substr(skip + 8))});
    }
    benchmark::DoNotOptimize(out);
  });
}

void ZRangeBig(benchmark::State& state, const char* key) {
  Walk(state, [db = S().db, key](uint64_t x) {
    const auto min = static_cast<int64_t>(x % (kBigSet * 100));
    benchmark::DoNotOptimize(db->ZRangeByScore(key, min, min + kBigSet * 100, 0, 10));
  });
}
void BM_ZRangeFresh(benchmark::State& state) { ZRangeBig(state, "fresh"); }
void BM_ZRangeRescored(benchmark::State& state) { ZRangeBig(state, "rescored"); }

void Setup(const benchmark::State&) { (void)S(); }

#define LEDIS_BENCH(fn) BENCHMARK(fn)->Setup(Setup)->Threads(1)->Threads(50)->UseRealTime()
// Each command next to its bare run, so that a change of machine speed falls
// on both.
LEDIS_BENCH(BM_Set);
LEDIS_BENCH(BM_BareSet);
LEDIS_BENCH(BM_Get);
LEDIS_BENCH(BM_HSet);
LEDIS_BENCH(BM_BareHSet);
LEDIS_BENCH(BM_RPush);
LEDIS_BENCH(BM_BareRPush);
LEDIS_BENCH(BM_LRange);
LEDIS_BENCH(BM_ZAdd);
LEDIS_BENCH(BM_BareZAdd);
LEDIS_BENCH(BM_ZRangeByScore);
LEDIS_BENCH(BM_BareZRangeByScore);
BENCHMARK(BM_ZRangeFresh)->Setup(Setup)->UseRealTime();
BENCHMARK(BM_ZRangeRescored)->Setup(Setup)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
