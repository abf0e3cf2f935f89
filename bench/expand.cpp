// Cost of one wallet derivation per coin kind (five BIP-32 steps plus the
// coin's address), of the ATOM key (a 2048-round PBKDF2 per request) and of
// an sr25519 key pair from a secret URI.
#include <benchmark/benchmark.h>

#include "expand/coins.h"
#include "expand/cosmos.h"
#include "expand/key.h"
#include "expand/sr25519.h"
#include "keystore/crypto/bip39.h"

namespace {

const char* kMnemonic =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

expand::Key Root() {
  auto m = expand::ExtendedKey::NewMaster(keystore::crypto::NewSeed(kMnemonic, ""));
  return expand::Key::Root(m.value);
}

void BM_WalletAddress(benchmark::State& state) {
  expand::Key root = Root();
  uint32_t type = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    auto w = root.GetWallet({expand::WithCoinType(type)});
    benchmark::DoNotOptimize(w.value->GetAddress({}).value);
  }
}
BENCHMARK(BM_WalletAddress)->Arg(expand::BTC)->Arg(expand::ETH)->Arg(expand::FIL)->Arg(expand::NEO);

void BM_AtomKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(expand::GetAdd(expand::GetPrivateKeyAtom(kMnemonic)));
}
BENCHMARK(BM_AtomKey);

void BM_Sr25519FromUri(benchmark::State& state) {
  const std::string uri = "bottom drive obey lake curtain smoke basket hold race lonely fit walk//Alice";
  for (auto _ : state) benchmark::DoNotOptimize(expand::Sr25519FromSecretUri(uri).value);
}
BENCHMARK(BM_Sr25519FromUri);

}  // namespace

BENCHMARK_MAIN();
