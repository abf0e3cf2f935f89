/*
 * Reads two API keys from the environment or from files, checks them and joins them into URL
 * templates. Get drives this once through FromEnvironment and Form; Form can also be called
 * directly with other keys.
 */
#include "expand/config/config.h"

#include <cstdlib>
#include <fstream>

namespace expand::config {

// Explicit ASCII ranges keep the result independent of the locale, which isalnum would not.
bool ValidKey(const std::string& key) {
  for (unsigned char c : key) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

Settings Form(const std::string& tokenViewKey, const std::string& ethersCanKey) {
  Settings s;
  s.TokenViewKey = ValidKey(tokenViewKey) ? tokenViewKey : "";
  s.EthersCanAPIKEY = ValidKey(ethersCanKey) ? ethersCanKey : "";
  // Refers to the checked copy, not the argument. A checked key holds no '%', so it adds no
  // placeholder to the templates, whose %s and %d are left for later filling.
  const std::string& k = s.TokenViewKey;
  s.TokenViewGetAddress = "/vipapi/%s/address/%s?apikey=" + k;
  s.TokenViewGetBalance = "/vipapi/addr/b/%s/%s?apikey=" + k;
  s.TokenViewPostUrl = "/vipapi/onchainwallet/%s?apikey=" + k;
  s.TokenViewGetUTXOUrl = "/vipapi/unspent/%s/%s/%d/%d?apikey=" + k;
  s.TokenViewGetMarketInfoUrl = "/vipapi/coin/marketInfo/%s?apikey=" + k;
  s.TokenViewGetUSDTBalance = "/vipapi/stablecoin/getscbasic/%s?apikey=" + k;
  s.TokenViewSearchBtcTransactionUrl = "/vipapi/address/%s/%s/%s/%s?apikey=" + k;
  s.TokenViewSearchEthTransactionUrl = "/vipapi/%s/address/normal/%s/%s/%s?apikey=" + k;
  s.TokenViewGetTransactionUrl = "/vipapi/tx/%s/%s?apikey=" + k;
  s.TokenViewGetMarketExchangeUrl = "/vipapi/market/exchange?apikey=" + k;
  s.EthersCanGASOracleUrl = "https://" + EtherscanHost +
                            "/api?module=gastracker&action=gasoracle&apikey=" + s.EthersCanAPIKEY;
  return s;
}

namespace {

// The value of the variable, or the first line of the file named by
// <name>_FILE; empty when neither is set.
std::string FromEnvironment(const char* name) {
  // A variable that is set but empty still wins, and the file is then not read.
  if (const char* v = std::getenv(name)) return v;
  std::string fileVar = std::string(name) + "_FILE";
  if (const char* path = std::getenv(fileVar.c_str())) {
    std::ifstream in(path);
    std::string line;
    if (in && std::getline(in, line)) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      // Trailing blanks and a Windows line end are gone by now; left in place, they would make
      // ValidKey reject the key.
      return line;
    }
  }
  return "";
}

}  // namespace

const Settings& Get() {
  static const Settings s =
      Form(FromEnvironment("EXPAND_TOKENVIEW_KEY"), FromEnvironment("EXPAND_ETHERSCAN_API_KEY"));
  return s;
}

}  // namespace expand::config
