// key.json from disk: decoding never crashes, and what decodes re-encodes to a
// text that decodes to the same wallets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "keystore/keystore_json.h"
#include "keystore/wallet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  auto [wallets, err] = keystore::DecodeWallets(s);
  if (err) return 0;
  std::vector<keystore::WalletData> list;
  for (auto& w : wallets) {
    if (!w.present || w.addrNull) return 0;
    // Loading checks completeness and builds the look-up maps.
    keystore::Wallet wallet(w.data, "IM");
    (void)wallet.CheckIntact();
    for (auto& a : wallet.GetAddr()) (void)a.GetAddrStr();
    list.push_back(w.data);
  }
  std::string once = keystore::EncodeWallets(list);
  auto again = keystore::DecodeWallets(once);
  if (again.err) std::abort();
  std::vector<keystore::WalletData> list2;
  for (auto& w : again.value) list2.push_back(w.data);
  if (keystore::EncodeWallets(list2) != once) std::abort();
  return 0;
}
