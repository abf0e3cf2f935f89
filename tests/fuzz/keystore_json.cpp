// key.json from disk: decoding never crashes, and what decodes re-encodes to a
// text that decodes to the same wallets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/seeds.h"
#include "keystore/keystore_json.h"
#include "keystore/wallet.h"

using fuzz_seeds::PutSeed;

// Writes the seeds and exits when FUZZ_WRITE_SEEDS names a directory. The wallets are built by the
// real constructors, so mutation starts from complete key stores.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("FUZZ_WRITE_SEEDS");
  if (!dir) return 0;
  const std::string pwd(32, 'p');
  auto seedWallet = keystore::NewWallet("IM", std::string(64, '\x07'), pwd);
  auto keyWallet = keystore::NewWallet("IM", std::string(32, '\x01'), std::string(32, '\x02'), std::string(16, '\x03'), pwd);
  // The values are dereferenced below, so a failed construction has to stop here.
  if (seedWallet.err || keyWallet.err) std::abort();
  PutSeed(dir, "seed_wallet", keystore::EncodeWallets({seedWallet.value->Data()}));
  PutSeed(dir, "key_wallet", keystore::EncodeWallets({keyWallet.value->Data()}));
  PutSeed(dir, "two_wallets", keystore::EncodeWallets({seedWallet.value->Data(), keyWallet.value->Data()}));
  PutSeed(dir, "empty_list", "[]");
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  auto [wallets, err] = keystore::DecodeWallets(s);
  if (err) return 0;
  std::vector<keystore::WalletData> list;
  for (auto& w : wallets) {
    // One entry that is absent or has a null address list ends the whole run, because the round
    // trip below covers only fully present wallets.
    if (!w.present || w.addrNull) return 0;
    // Loading checks completeness and builds the look-up maps.
    keystore::Wallet wallet(w.data, "IM");
    (void)wallet.CheckIntact();
    for (auto& a : wallet.GetAddr()) (void)a.GetAddrStr();
    list.push_back(w.data);
  }
  // The first encoding, not the input, is the reference: differently written inputs may decode to
  // the same wallets, but encoding, decoding and encoding again must give identical text.
  std::string once = keystore::EncodeWallets(list);
  auto again = keystore::DecodeWallets(once);
  if (again.err) std::abort();
  std::vector<keystore::WalletData> list2;
  for (auto& w : again.value) list2.push_back(w.data);
  if (keystore::EncodeWallets(list2) != once) std::abort();
  return 0;
}
