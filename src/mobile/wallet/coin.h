// The SDK's coin records: `Coin`, the coin manager `coinManager` held in
// `coinWallet`, the error "lack of balance" and the five coin symbols that the
// SDK copies from the wallet derivation's settings. Nothing in the node uses
// them yet; they are the place where coin operations of the SDK would go.
//
// `CoinSymbols()` copies the symbols once, on first use (Init makes that use
// at start-up); afterwards everything here is read-only and safe from any
// thread. `coinWallet()` hands out the one manager; its map is guarded by the
// manager's lock.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mobile/config/config.h"
#include "utils/result.h"

namespace mobile::wallet {

inline constexpr const char* ErrorLackBalance = config::ErrorLackBalance;

// A key pair of a coin.
struct CoinKeyPair {
  utils::Bytes PublicKey;
  utils::Bytes PrivateKey;
};

struct Coin {
  std::string Name;
  std::string Alias;
  std::vector<utils::Bytes> PriKey;
  CoinKeyPair KeyPair;
  std::vector<std::string> Address;
};

// The coins by name; empty at start.
class coinManager {
 public:
  std::optional<Coin> Get(const std::string& name) const;
  void Put(Coin c);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Coin> coins;
};

// The SDK's one coin manager.
coinManager& coinWallet();

// The coin symbols, as the wallet derivation's settings hold them.
struct Symbols {
  std::string BTC;
  std::string ETH;
  std::string LTC;
  std::string BCH;
  std::string TRX;
};
const Symbols& CoinSymbols();

}  // namespace mobile::wallet
