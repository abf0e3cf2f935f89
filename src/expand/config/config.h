// Settings of the wallet derivation's outside services: coin symbol texts,
// the TokenView and Etherscan API keys and the URL templates formed from
// them, and a few gas constants.
//
// The keys are supplied by the deployment, never built in: the environment
// variables EXPAND_TOKENVIEW_KEY and EXPAND_ETHERSCAN_API_KEY, or files named
// by EXPAND_TOKENVIEW_KEY_FILE and EXPAND_ETHERSCAN_API_KEY_FILE (first line).
// A key that is not made of letters and digits only is dropped (treated as
// empty), so that a key can never change the URL around it.
//
// `Get()` forms the settings once, on first use; afterwards they are read-only
// and safe from any thread.
#pragma once

#include <string>

namespace expand::config {

inline const std::string BTC = "BTC";
inline const std::string ETH = "ETH";
inline const std::string LTC = "LTC";
inline const std::string BCH = "BCH";
inline const std::string TRX = "TRX";
inline const std::string DOGE = "DOGE";
inline const std::string DASH = "DASH";

inline constexpr int GAS_LIMIT = 21000;
inline constexpr int gasLimit = 30000;
inline constexpr int gasPrice = 5000000;
inline constexpr int ONT_GASLIMIT = 20000;

// Hosts the path templates below are meant for (they carry no host).
inline const std::string TokenViewHost = "https://services.tokenview.io";
inline const std::string EtherscanHost = "api.etherscan.io";

struct Settings {
  std::string TokenViewKey;
  std::string EthersCanAPIKEY;

  std::string TokenViewGetAddress;
  std::string TokenViewGetBalance;
  std::string TokenViewPostUrl;
  std::string TokenViewGetUTXOUrl;
  std::string TokenViewGetMarketInfoUrl;
  std::string TokenViewGetUSDTBalance;
  std::string TokenViewSearchBtcTransactionUrl;
  std::string TokenViewSearchEthTransactionUrl;
  std::string TokenViewGetTransactionUrl;
  std::string TokenViewGetMarketExchangeUrl;
  std::string EthersCanGASOracleUrl;
};

// The settings formed from the two keys (after the letters-and-digits check).
Settings Form(const std::string& tokenViewKey, const std::string& ethersCanKey);

// The settings of this process, formed once from the environment.
const Settings& Get();

// True when the text is made of ASCII letters and digits only (empty counts).
bool ValidKey(const std::string& key);

}  // namespace expand::config
