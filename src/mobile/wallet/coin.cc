/*
 * Keeps coin records in a map under a mutex and hands out two function-local statics, the manager
 * and the symbol set, each built on its first call.
 */
#include "mobile/wallet/coin.h"

#include "expand/config/config.h"

namespace mobile::wallet {

std::optional<Coin> coinManager::Get(const std::string& name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = coins.find(name);
  if (it == coins.end()) return std::nullopt;
  return it->second;
}

void coinManager::Put(Coin c) {
  std::lock_guard<std::mutex> l(mu_);
  // The name is copied out before c is moved from. A name already held has its record replaced.
  std::string name = c.Name;
  coins[name] = std::move(c);
}

size_t coinManager::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return coins.size();
}

coinManager& coinWallet() {
  static coinManager m;
  return m;
}

const Symbols& CoinSymbols() {
  static const Symbols s{expand::config::BTC, expand::config::ETH, expand::config::LTC, expand::config::BCH,
                         expand::config::TRX};
  return s;
}

}  // namespace mobile::wallet
