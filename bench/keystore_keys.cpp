// Cost of the key-store calls made per signature and per save: every signing
// key request re-checks the password and re-derives the key.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "keystore/keystore.h"

namespace {

std::shared_ptr<keystore::Keystore> Store() {
  static auto dir = std::filesystem::temp_directory_path() / "keystore_bench";
  std::filesystem::create_directories(dir);
  auto ks = keystore::NewKeystore((dir / "key.json").string(), "IM");
  if (ks->CreateNewWallet("pw")) std::abort();
  return ks;
}

void BM_GetNetAddr(benchmark::State& state) {
  auto ks = Store();
  for (auto _ : state) benchmark::DoNotOptimize(ks->GetNetAddr("pw"));
}
BENCHMARK(BM_GetNetAddr);

void BM_GetDHKeyPair(benchmark::State& state) {
  auto ks = Store();
  for (auto _ : state) benchmark::DoNotOptimize(ks->GetDHKeyPair());
}
BENCHMARK(BM_GetDHKeyPair);

void BM_Save(benchmark::State& state) {
  auto ks = Store();
  for (auto _ : state)
    if (ks->Save()) state.SkipWithError("save failed");
}
BENCHMARK(BM_Save);

}  // namespace

BENCHMARK_MAIN();
