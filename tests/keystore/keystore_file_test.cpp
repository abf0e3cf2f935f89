// The key-store file format: a stored file written by the earlier codec of
// the key store is read and written again byte for byte, and every reading
// rule (case-insensitive keys where the last match counts, null and missing
// fields, number and Base64 forms, JSON syntax) gives the answers that codec
// gave, recorded in the table below.
#include <gtest/gtest.h>

#include <string>

#include "keystore/keystore_json.h"
#include "temp_dir.h"

namespace {

using namespace keystore;

// Checks how key-store text is read by DecodeWallets and written by EncodeWallets. Outcome decodes
// a text and turns the result into one string: the error, or a mark for each element with its data
// encoded again. Expand fills in the shorthand of the expected strings, so the table can be
// compared as plain text. Because elements are shown by writing them again, the table depends on
// the encoder as well as the decoder. A separate test takes a whole stored file through both
// directions.
std::string Expand(std::string s) {
  // "@E": a wallet with every field empty; "@0": a key of 32 zero bytes.
  const std::string empty =
      R"({"seed":null,"key":null,"chaincode":null,"iv":null,"checkhash":null,"coinbase":0,"addrs":null,"dhkey":null})";
  // One "0" and 31 times ",0" make the 32 elements of a key.
  std::string zeros = "[0";
  for (int i = 1; i < 32; i++) zeros += ",0";
  zeros += "]";
  // Both loops search from the start each time and end because the inserted text contains no
  // shorthand itself. "@E" brings its own square brackets, since a single wallet is also written
  // as an array.
  for (size_t p; (p = s.find("@E")) != std::string::npos;) s.replace(p, 2, "[" + empty + "]");
  for (size_t p; (p = s.find("@0")) != std::string::npos;) s.replace(p, 2, zeros);
  return s;
}

// "error: <text>", or per array element "-" (null) or "P" (with "+N" when an
// address was null) and the element written again on its own, then ";".
std::string Outcome(std::string_view text) {
  auto [wallets, err] = DecodeWallets(text);
  // An error gives only its text; wallets decoded before the fault do not appear in the outcome.
  if (err) return "error: " + err.Text();
  std::string out;
  for (const auto& w : wallets) {
    // A null element is only marked, never written again. A null address shows as "+N" and is
    // absent from the written list, so [null, {index 1}] comes back with one address.
    out += w.present ? (w.addrNull ? "P+N " : "P ") : "- ";
    if (w.present) out += EncodeWallets({w.data});
    out += ";";
  }
  return out;
}

// Decoding and encoding must give back the same bytes, which pins field order, spacing, number
// form and the use of null for empty fields.
TEST(KeystoreFile, StoredFileIsReadAndWrittenAgainByteForByte) {
  // Written by the earlier codec: three wallets (seed, key and chain code,
  // all empty), addresses with and without keys, an index and a coinbase of
  // 2^64-1, two X25519 pairs and byte strings of every length modulo 3.
  const std::string stored =
      keystore_test::ReadAll(std::string(TEST_SOURCE_DIR) + "/tests/keystore/data/key_store_file.json");
  // Stops when no text was read, before decoding could fail for a less obvious reason.
  ASSERT_FALSE(stored.empty());
  auto [wallets, err] = DecodeWallets(stored);
  ASSERT_FALSE(err) << err.Text();
  // The checks below index data[0] to data[2], so a different count must end the test here.
  ASSERT_EQ(wallets.size(), 3u);
  std::vector<WalletData> data;
  for (const auto& w : wallets) {
    // Only the data goes back to EncodeWallets. A null wallet or null address would be lost on the
    // way, so neither may occur in this file.
    EXPECT_TRUE(w.present);
    EXPECT_FALSE(w.addrNull);
    data.push_back(w.data);
  }
  EXPECT_EQ(data[0].Addrs.size(), 3u);
  // The largest 64-bit value shows that the index is not read through a signed type or a double,
  // which is exact for whole numbers only up to 2^53.
  EXPECT_EQ(data[0].Addrs[2].Index, UINT64_MAX);
  EXPECT_EQ(data[0].DHKey.size(), 2u);
  // 254 is above the range of a signed byte, so key bytes must be handled as unsigned.
  EXPECT_EQ(data[0].DHKey[1].KeyPair.PrivateKey[0], 254);
  EXPECT_EQ(data[1].Coinbase, UINT64_MAX);
  EXPECT_EQ(data[1].IV.size(), 16u);
  EXPECT_TRUE(data[2].Seed.empty() && data[2].Addrs.empty() && data[2].DHKey.empty());
  EXPECT_EQ(EncodeWallets(data), stored);
}

TEST(KeystoreFile, ReadsEveryFormAsTheEarlierCodecDid) {
  // Numbers must be plain unsigned integers: 18446744073709551615 passes, while one more, -0, 1.0
  // and 1e2 are of the wrong type. Key arrays always end up with 32 bytes. Short ones are filled
  // with zeros and null counts as 0, so [1,null,3] gives 1, 0, 3 and 29 zeros; of 34 elements the
  // first 32 are kept.
  struct Case {
    // Base64 uses the standard alphabet, so "-" and "_" are refused, and "=" may stand only at the
    // end. Line breaks inside the text are skipped but a space is an error. Leftover bits are
    // dropped: "AB==" holds the 12 bits 000000 000001, of which the first 8 form one zero byte, so
    // it is written again as "AA==".
    std::string text;
    // A syntax error rejects the whole text even after a complete wallet, as with a trailing
    // comma, a comment or a byte that is not UTF-8. A leading byte order mark and outer blanks are
    // allowed. An empty array and a top-level null both give no wallets, hence an empty outcome.
    // Wrong-type errors name the field, or the list for a bad element: 5 inside addrs is reported
    // as "addrs", and at the top level as "wallets".
    std::string outcome;
  } cases[] = {
      {"[{\"SEED\":\"AAAA\",\"Seed\":null}]",
       "P @E;"},
      {"[{\"seed\":5,\"Seed\":\"AAAA\"}]",
       "P [{\"seed\":\"AAAA\",\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":null}];"},
      {"[{\"seed\":\"AAAA\",\"seed\":\"AQID\"}]",
       "P [{\"seed\":\"AQID\",\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":null}];"},
      {"[{\"coinbase\":-0}]",
       "error: key-store file: wrong type for \"coinbase\""},
      {"[{\"coinbase\":0}]",
       "P @E;"},
      {"[{\"coinbase\":18446744073709551615}]",
       "P [{\"seed\":null,\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":18446744073709551615,\"addrs\":null,\"dhkey\":null}];"},
      {"[{\"coinbase\":18446744073709551616}]",
       "error: key-store file: wrong type for \"coinbase\""},
      {"[{\"coinbase\":1.0}]",
       "error: key-store file: wrong type for \"coinbase\""},
      {"[{\"coinbase\":1e2}]",
       "error: key-store file: wrong type for \"coinbase\""},
      {"[{\"coinbase\":true}]",
       "error: key-store file: wrong type for \"coinbase\""},
      {"[{\"coinbase\":\"1\"}]",
       "error: key-store file: wrong type for \"coinbase\""},
      {"[{\"CoinBase\":7,\"COINBASE\":null}]",
       "P @E;"},
      {"[{\"x\":[[[[[[{\"y\":null}]]]]]],\"seed\":null}]",
       "P @E;"},
      {"[{\"dhkey\":[null,{\"index\":3},{\"keypair\":null},{\"KeyPair\":{\"publickey\":[1,null,3],\"privatekey\":[]}}]}]",
       "P [{\"seed\":null,\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":[{\"index\":0,\"keypair\":{\"PublicKey\":@0,\"PrivateKey\":@0}},{\"index\":3,\"keypair\":{\"PublicKey\":@0,\"PrivateKey\":@0}},{\"index\":0,\"keypair\":{\"PublicKey\":@0,\"PrivateKey\":@0}},{\"index\":0,\"keypair\":{\"PublicKey\":[1,0,3,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"PrivateKey\":@0}}]}];"},
      {"[{\"dhkey\":[{\"keypair\":[]}]}]",
       "error: key-store file: wrong type for \"keypair\""},
      {"[{\"dhkey\":[5]}]",
       "error: key-store file: wrong type for \"dhkey\""},
      {"[{\"dhkey\":{}}]",
       "error: key-store file: wrong type for \"dhkey\""},
      {"[{\"dhkey\":[{\"keypair\":{\"PublicKey\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34]}}]}]",
       "P [{\"seed\":null,\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":[{\"index\":0,\"keypair\":{\"PublicKey\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32],\"PrivateKey\":@0}}]}];"},
      {"[{\"dhkey\":[{\"keypair\":{\"PublicKey\":[-1]}}]}]",
       "error: key-store file: wrong type for \"PublicKey\""},
      {"[{\"dhkey\":[{\"keypair\":{\"PublicKey\":[1.0]}}]}]",
       "error: key-store file: wrong type for \"PublicKey\""},
      {"[{\"dhkey\":[{\"keypair\":{\"PublicKey\":[300],\"PublicKey\":[1]}}]}]",
       "P [{\"seed\":null,\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":[{\"index\":0,\"keypair\":{\"PublicKey\":[1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"PrivateKey\":@0}}]}];"},
      {"[{\"addrs\":[null,{\"index\":1,\"addr\":\"AQID\",\"puk\":null}]}]",
       "P+N [{\"seed\":null,\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":[{\"index\":1,\"key\":null,\"chaincode\":null,\"addr\":\"AQID\",\"puk\":null}],\"dhkey\":null}];"},
      {"[{\"addrs\":[{\"INDEX\":2,\"Key\":\"\",\"ChainCode\":\"AA==\",\"ADDR\":\"AAA=\",\"Puk\":\"AAAA\"}]}]",
       "P [{\"seed\":null,\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":[{\"index\":2,\"key\":null,\"chaincode\":\"AA==\",\"addr\":\"AAA=\",\"puk\":\"AAAA\"}],\"dhkey\":null}];"},
      {"[{\"addrs\":[5]}]",
       "error: key-store file: wrong type for \"addrs\""},
      {"[{\"addrs\":{}}]",
       "error: key-store file: wrong type for \"addrs\""},
      {"[{\"addrs\":[{\"index\":-5}]}]",
       "error: key-store file: wrong type for \"index\""},
      {"[null,{},null]",
       "- ;P @E;- ;"},
      {"[]",
       ""},
      {"null",
       ""},
      {" [ ] ",
       ""},
      {"\"x\"",
       "error: key-store file: wrong type for \"wallets\""},
      {"5",
       "error: key-store file: wrong type for \"wallets\""},
      {"[5]",
       "error: key-store file: wrong type for \"wallets\""},
      {"[[]]",
       "error: key-store file: wrong type for \"wallets\""},
      {"[{\"seed\":\"AB=C\"}]",
       "error: key-store file: bad Base64 in \"seed\""},
      {"[{\"seed\":\"A===\"}]",
       "error: key-store file: bad Base64 in \"seed\""},
      {"[{\"seed\":\"AA==\"}]",
       "P [{\"seed\":\"AA==\",\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":null}];"},
      {"[{\"seed\":\"AAA=\"}]",
       "P [{\"seed\":\"AAA=\",\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":null}];"},
      {"[{\"seed\":\"AA==AAAA\"}]",
       "error: key-store file: bad Base64 in \"seed\""},
      {"[{\"seed\":\"AA\\nAA\"}]",
       "P [{\"seed\":\"AAAA\",\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":null}];"},
      {"[{\"seed\":\"AA\\r\\n\\r\\nAA\"}]",
       "P [{\"seed\":\"AAAA\",\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":null}];"},
      {"[{\"seed\":\"AA AA\"}]",
       "error: key-store file: bad Base64 in \"seed\""},
      {"[{\"seed\":\"AB-_\"}]",
       "error: key-store file: bad Base64 in \"seed\""},
      {"[{\"seed\":\"AP//\"}]",
       "P [{\"seed\":\"AP//\",\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":null}];"},
      {"[{\"seed\":\"AB==\"}]",
       "P [{\"seed\":\"AA==\",\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":null}];"},
      {"[{\"seed\":\"\"}]",
       "P @E;"},
      {"[{\"seed\":\"\\u0041AAA\"}]",
       "P [{\"seed\":\"AAAA\",\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":null}];"},
      {"[{\"s\\u0065ed\":\"AQID\"}]",
       "P [{\"seed\":\"AQID\",\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":null}];"},
      {"[{\"seed\":\"AAAA\"}]   ",
       "P [{\"seed\":\"AAAA\",\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":null}];"},
      {"[{\"seed\":\"AAAA\"}],",
       "error: key-store file is not valid JSON"},
      {"[{\"seed\":\"AAAA\",}]",
       "error: key-store file is not valid JSON"},
      {"[{\"seed\":\"AAAA\"} /* c */]",
       "error: key-store file is not valid JSON"},
      {"[{\"seed\":\"AAAA\",\"x\":\"\xff\"}]",
       "error: key-store file is not valid JSON"},
      {"\xef\xbb\xbf[]",
       ""},
      {"[{\"seed\":\"AAAA\",\"iv\":\"AQIDBA==\",\"checkhash\":\"AQ==\",\"key\":\"AQI=\",\"chaincode\":\"AQID\",\"coinbase\":3,\"addrs\":[],\"dhkey\":[]}]",
       "P [{\"seed\":\"AAAA\",\"key\":\"AQI=\",\"chaincode\":\"AQID\",\"iv\":\"AQIDBA==\",\"checkhash\":\"AQ==\",\"coinbase\":3,\"addrs\":null,\"dhkey\":null}];"},
      {"[{\"seed\":null,\"key\":null}, {\"seed\":\"AAAA\"}]",
       "P @E;P [{\"seed\":\"AAAA\",\"key\":null,\"chaincode\":null,\"iv\":null,\"checkhash\":null,\"coinbase\":0,\"addrs\":null,\"dhkey\":null}];"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the failing row prints its input
  // text.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.text), Expand(c.outcome)) << c.text;
}

}  // namespace
