// Cost of the SQL store's hot operations: caching and finding multicast
// messages, writing message-log rows and reading a page of a conversation.
// Inserts wait for the disk, so every figure is real (wall-clock) time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "marvok/sqlite3_db/sqlite3_db.h"

namespace {

using marvok::sqlite3_db::Store;

// Gives each benchmark run its own database in a new temporary directory, so rows never carry
// over. A null store means opening failed, which callers must check before use.
struct BenchStore {
  BenchStore() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sqlite3_db-bench-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl itself, so only after success does tmpl hold
    // the real path; on failure dir stays empty.
    if (mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
    store = std::make_unique<Store>();
    if (store->Open(marvok::sqlite3_db::DBPathIn(dir))) store.reset();
  }
  ~BenchStore() {
    // The store goes first so that its files are closed before they are deleted. The error_code
    // overload reports a failed removal without throwing from the destructor.
    store.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<Store> store;
};

// Distinct for each i, with padding to a more key-like length: 7 gives 30 characters.
std::string Hash(int64_t i) { return "hash-" + std::to_string(i) + std::string(24, 'x'); }

void BM_MessageCacheAdd(benchmark::State& state) {
  BenchStore b;
  if (!b.store) return state.SkipWithError("open failed");
  const std::string head(120, 'h'), body(state.range(0), 'b');
  int64_t i = 0;
  // A new hash every time makes each call add a new key, so the table grows as the run goes on.
  for (auto _ : state) benchmark::DoNotOptimize(b.store->messageCache().Add(Hash(i++), head, body));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageCacheAdd)->Arg(256)->Arg(16 << 10)->UseRealTime();

void BM_MessageCacheFindByHash(benchmark::State& state) {
  BenchStore b;
  if (!b.store) return state.SkipWithError("open failed");
  const int64_t rows = state.range(0);
  for (int64_t i = 0; i < rows; ++i) b.store->messageCache().Add(Hash(i), "head", std::string(256, 'b'));
  int64_t i = 0;
  // The index wraps, so every lookup asks for a hash that was added: with 1000 rows, iteration
  // 1000 asks for row 0 again.
  for (auto _ : state) benchmark::DoNotOptimize(b.store->messageCache().FindByHash(Hash(i++ % rows)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageCacheFindByHash)->Arg(1000)->UseRealTime();

void BM_MsgLogAdd(benchmark::State& state) {
  BenchStore b;
  if (!b.store) return state.SkipWithError("open failed");
  for (auto _ : state) benchmark::DoNotOptimize(b.store->msgLog().Add("friend", "self", "a short text", "", 1));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgLogAdd)->UseRealTime();

void BM_MsgLogGetPage(benchmark::State& state) {
  BenchStore b;
  if (!b.store) return state.SkipWithError("open failed");
  // 3000 rows over 30 friends, each friend both as sender and as recipient.
  for (int i = 0; i < 3000; ++i) {
    const std::string f = "friend" + std::to_string(i % 30);
    b.store->msgLog().Add(i % 2 ? f : "self", i % 2 ? "self" : f, "text", "", 1);
  }
  int i = 0;
  // Walks through the 30 friends in turn, each with 100 of the 3000 rows, instead of rereading one
  // conversation.
  for (auto _ : state) benchmark::DoNotOptimize(b.store->msgLog().GetPage("friend" + std::to_string(i++ % 30), 0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MsgLogGetPage)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
