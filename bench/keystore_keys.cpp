// Cost of the key-store calls made per signature and per save: every signing
// key request re-checks the password and re-derives the key.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "keystore/base58/base58.h"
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

// Base58 of an id (32 bytes) and of the long inputs a peer could make a node
// encode for its log (up to 64 KiB).
void BM_Base58Encode(benchmark::State& state) {
  std::string in(static_cast<size_t>(state.range(0)), '\0');
  for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<char>((i * 131 + 7) & 0xff);
  for (auto _ : state) benchmark::DoNotOptimize(keystore::base58::Encode(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base58Encode)->Arg(32)->Arg(1024)->Arg(65536)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
