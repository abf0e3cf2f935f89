/*
 * Checks the URL templates that Form builds from two API keys, the rule for which keys it accepts,
 * and the fixed tables and constants beside them. Form is called with good, empty and bad keys,
 * and the resulting Settings are compared with literal text. The last test reads the version table
 * of the cold module instead.
 */
#include "expand/config/config.h"

#include <gtest/gtest.h>

#include "expand/cold/cold.h"

namespace expand::config {
namespace {

// The pointers lead into s, which must outlive the vector. A template missing from this list
// escapes the loops below.
std::vector<const std::string*> TokenViewUrls(const Settings& s) {
  return {&s.TokenViewGetAddress,        &s.TokenViewGetBalance,
          &s.TokenViewPostUrl,           &s.TokenViewGetUTXOUrl,
          &s.TokenViewGetMarketInfoUrl,  &s.TokenViewGetUSDTBalance,
          &s.TokenViewSearchBtcTransactionUrl, &s.TokenViewSearchEthTransactionUrl,
          &s.TokenViewGetTransactionUrl, &s.TokenViewGetMarketExchangeUrl};
}

TEST(ConfigTest, TemplatesEndWithTheKey) {
  const std::string tv = "abcdEFGH1234abcdEFGH";
  const std::string es = "ABCDEFGHIJKLMNOPQRSTUVWXYZ01234567";
  Settings s = Form(tv, es);
  EXPECT_EQ(s.TokenViewGetAddress, "/vipapi/%s/address/%s?apikey=" + tv);
  EXPECT_EQ(s.TokenViewGetUTXOUrl, "/vipapi/unspent/%s/%s/%d/%d?apikey=" + tv);
  EXPECT_EQ(s.TokenViewSearchEthTransactionUrl, "/vipapi/%s/address/normal/%s/%s/%s?apikey=" + tv);
  EXPECT_EQ(s.TokenViewGetMarketExchangeUrl, "/vipapi/market/exchange?apikey=" + tv);
  for (const std::string* u : TokenViewUrls(s)) {
    // 7 is the length of "apikey=". With the 20-character key the last 27 characters are compared;
    // a shorter URL would make the unsigned subtraction below wrap and substr throw, hence the
    // ASSERT.
    ASSERT_GE(u->size(), tv.size() + 7);
    EXPECT_EQ(u->substr(u->size() - tv.size() - 7), "apikey=" + tv) << *u;
    EXPECT_EQ(u->rfind("/vipapi/", 0), 0u) << *u;
  }
  EXPECT_EQ(s.EthersCanGASOracleUrl,
            "https://api.etherscan.io/api?module=gastracker&action=gasoracle&apikey=" + es);
}

// With no keys the templates must stop right after "apikey=", which shows that no default key is
// put in.
TEST(ConfigTest, EmptyKeysEndInApikeyAndNoKeyIsBuiltIn) {
  Settings s = Form("", "");
  for (const std::string* u : TokenViewUrls(s)) {
    ASSERT_GE(u->size(), 7u);
    EXPECT_EQ(u->substr(u->size() - 7), "apikey=") << *u;
  }
  EXPECT_EQ(s.EthersCanGASOracleUrl.substr(s.EthersCanGASOracleUrl.size() - 7), "apikey=");
}

// An "&" would start another query parameter and a "/" is no part of a plain key. A bad key is
// dropped whole, not trimmed, so "abc&x=1" leaves "" and not "abc".
TEST(ConfigTest, KeysThatCouldChangeTheUrlAreDropped) {
  Settings s = Form("abc&x=1", "KEY/../x");
  EXPECT_EQ(s.TokenViewKey, "");
  EXPECT_EQ(s.EthersCanAPIKEY, "");
  EXPECT_EQ(s.TokenViewPostUrl, "/vipapi/onchainwallet/%s?apikey=");
  EXPECT_FALSE(ValidKey("a b"));
  EXPECT_TRUE(ValidKey("Ab09"));
}

TEST(ConfigTest, SymbolsAndConstants) {
  EXPECT_EQ(BTC, "BTC");
  EXPECT_EQ(ETH, "ETH");
  EXPECT_EQ(LTC, "LTC");
  EXPECT_EQ(BCH, "BCH");
  EXPECT_EQ(TRX, "TRX");
  EXPECT_EQ(DOGE, "DOGE");
  EXPECT_EQ(DASH, "DASH");
  EXPECT_EQ(GAS_LIMIT, 21000);
  EXPECT_EQ(gasLimit, 30000);
  EXPECT_EQ(gasPrice, 5000000);
  EXPECT_EQ(ONT_GASLIMIT, 20000);
}

TEST(ColdTest, VersionTable) {
  const auto& t = cold::networkVersion();
  ASSERT_EQ(t.size(), 3u);
  // BTC has no entry, so a look-up by symbol must allow for a miss.
  EXPECT_EQ(t.count("BTC"), 0u);
  struct Case { const char* sym; uint8_t v; };
  for (Case c : {Case{"LTC", 0x30}, Case{"DOGE", 0x1E}, Case{"DASH", 0x4C}}) {
    auto it = t.find(c.sym);
    ASSERT_NE(it, t.end()) << c.sym;
    EXPECT_EQ(it->second.netParams.PubKeyHashAddrID, c.v);
    // Only the address version differs by coin; these fields must stay zero or empty.
    EXPECT_EQ(it->second.netParams.PrivateKeyID, 0);
    EXPECT_EQ(it->second.netParams.Name, "");
    EXPECT_EQ(it->second.netParams.Bech32HRPSegwit, "");
    EXPECT_EQ(it->second.sigHashType, 1u);
  }
}

}  // namespace
}  // namespace expand::config
