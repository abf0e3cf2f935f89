/*
 * Checks key derivation along text paths and the cosmos account built on it against fixed vectors.
 * A seed becomes a master key and chain code, and DerivePrivateKeyForPath walks a path from that
 * pair. GetPrivateKeyAtom goes from mnemonic text straight to a key, which GetAdd and PrivKey turn
 * into an address and a public key. Error texts are compared word for word, so rewording one
 * breaks a test.
 */
#include "expand/cosmos.h"

#include <gtest/gtest.h>

#include "expand/encoding.h"
#include "test_hex.h"

namespace expand {
namespace {

using testing::Unhex;

struct Master {
  utils::Bytes key, chain;
};
// BIP-32 master step: an HMAC-SHA512 keyed with "Bitcoin seed", whose two 32-byte halves are the
// private key and the chain code.
Master MasterOf(const std::string& seedHex) {
  auto [k, c] = i64("Bitcoin seed", Unhex(seedHex));
  return {k, c};
}

// BIP-32 test vectors 1 and 2, final private keys.
TEST(CosmosTest, Bip32VectorsAlongTextPaths) {
  // An apostrophe adds 0x80000000 to the number before it, so 2147483647' is child 0xFFFFFFFF.
  // Bip32Test walks these same chains as numbers.
  struct Case { const char* seed; const char* path; const char* key; };
  const Case cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "m/0'/1/2'/2/1000000000",
       "471b76e389e528d6de6d816857e012c5455051cad6660850e58372a6c3e6e7c8"},
      {"000102030405060708090a0b0c0d0e0f", "m/0'", "edb2e14f9ee77d26dd93b4ecede8d16ed408ce149b6cd80b0715a2d911a0afea"},
      {"fffcf9f6f3f0edeae7e4e1dedbd8d5d2cfccc9c6c3c0bdbab7b4b1aeaba8a5a29f9c999693908d8a8784817e7b7875726f6c696663605d5a5754514e4b484542",
       "m/0/2147483647'/1/2147483646'/2", "bb7d39bdb83ecf58f2fd82b6d918341cbef428661ef01ab97c28a4842125ac23"},
  };
  for (const Case& c : cases) {
    Master m = MasterOf(c.seed);
    auto r = DerivePrivateKeyForPath(m.key, m.chain, c.path);
    ASSERT_FALSE(r.err) << c.path << ": " << r.err.Text();
    EXPECT_EQ(Hex(r.value), c.key) << c.path;
  }
}

TEST(CosmosTest, PathForms) {
  Master m = MasterOf("000102030405060708090a0b0c0d0e0f");
  auto full = DerivePrivateKeyForPath(m.key, m.chain, "m/44'/118'/0'/0/0");
  ASSERT_FALSE(full.err);
  // The leading "m" is optional, spaces around it are ignored, and trailing backslashes are
  // dropped (the literal ends in two). Each form must reach the same key as the full path.
  for (const char* same : {"44'/118'/0'/0/0", " m /44'/118'/0'/0/0", "m/44'/118'/0'/0/0\\\\"}) {
    auto r = DerivePrivateKeyForPath(m.key, m.chain, same);
    ASSERT_FALSE(r.err) << same << ": " << r.err.Text();
    EXPECT_EQ(r.value, full.value) << same;
  }
  // 2147483647 is 2^31 - 1, the highest number a path element may hold before the hardening bit is
  // added.
  EXPECT_FALSE(DerivePrivateKeyForPath(m.key, m.chain, "m/2147483647'").err);
}

TEST(CosmosTest, PathErrors) {
  Master m = MasterOf("000102030405060708090a0b0c0d0e0f");
  // Element numbers in the messages count from 0 after the "m": in m/44'//0 the element 44' is #0
  // and the empty one is #1. A number must fit in 31 bits, so 2147483648 is out of range even
  // without an apostrophe. Spaces are tolerated around "m" but not inside a number.
  struct Case { const char* path; const char* err; };
  const Case cases[] = {
      {"m", "path 'm' doesn't contain '/' separators"},
      {"m\\", "path 'm' doesn't contain '/' separators"},
      {"m/44'//0", "path \"m/44'//0\" with split element #1 is an empty string"},
      {"m/44'/0/", "path \"m/44'/0/\" with split element #2 is an empty string"},
      {"m/44'/x", "invalid BIP 32 path m/44'/x: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"m/2147483648", "invalid BIP 32 path m/2147483648: strconv.ParseUint: parsing \"2147483648\": value out of range"},
      {"m/-1", "invalid BIP 32 path m/-1: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"m/ 1", "invalid BIP 32 path m/ 1: strconv.ParseUint: parsing \" 1\": invalid syntax"},
      {"m/'", "invalid BIP 32 path m/': strconv.ParseUint: parsing \"\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto r = DerivePrivateKeyForPath(m.key, m.chain, c.path);
    EXPECT_EQ(r.err.Text(), c.err) << c.path;
    // A failed derivation must hand back no key bytes along with the error.
    EXPECT_TRUE(r.value.empty());
  }
}

TEST(CosmosTest, AtomKeyAndAddressFromMnemonicText) {
  // Expected values from tests/expand/wallet_vectors.py.
  const std::string words =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  utils::Bytes k = GetPrivateKeyAtom(words);
  // The ATOM row in wallet_test.cpp holds the same key, address and public key, so the two must
  // change together.
  EXPECT_EQ(Hex(k), "c4a48e2fce1481cd3294b4490f6678090ea98d3d0e5cd984558ab0968741b104");
  EXPECT_EQ(GetAdd(k), "cosmos19rl4cm2hmr8afy4kldpxz3fka4jguq0auqdal4");
  EXPECT_EQ(Hex(PrivKey{k}.PubKey().Key), "024f4e2ad99c34d60b9ba6283c9431a8418af8673212961f97a77b6377fcd05b62");

  utils::Bytes empty = GetPrivateKeyAtom("");
  EXPECT_EQ(Hex(empty), "c3e2ae1cbcc5e5a1ca6bb689e19e9c08c81a60b919711fc9043ecb1f5d31b116");
  EXPECT_EQ(GetAdd(empty), "cosmos1d9en5u0cfaucavx848qeq4k6ywqd3z5dhw2des");

  // The doubled space gives another key: the words are hashed as typed, without normalising the
  // spacing. Tidying the input would move users to different accounts.
  std::string spaced = "abandon  abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  EXPECT_NE(GetPrivateKeyAtom(spaced), k);
}

TEST(CosmosTest, ScalarsAddModuloTheOrder) {
  // The order of the secp256k1 group. Sums wrap there: (n - 1) + 1 gives 0 and (n - 1) + 2 gives
  // 1.
  const std::string n = Unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  const std::string nMinus1 = Unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140");
  EXPECT_EQ(addScalars(nMinus1, Unhex("01")), std::string(32, '\0'));
  EXPECT_EQ(Hex(addScalars(nMinus1, Unhex("02"))), std::string(63, '0') + "1");
  EXPECT_EQ(addScalars(n, ""), std::string(32, '\0'));
  // 1 + 2 still fills 32 bytes (64 hex digits), because short sums are padded with zeros on the
  // left.
  EXPECT_EQ(Hex(addScalars(Unhex("01"), Unhex("02"))).size(), 64u);
}

}  // namespace
}  // namespace expand
