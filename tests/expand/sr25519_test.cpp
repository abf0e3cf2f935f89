/*
 * Checks sr25519 keys from secret URIs, from the transcript underneath up to the SS58 address
 * text. A URI is a phrase or a 0x seed, then // (hard) or / (soft) junctions, then an optional ///
 * password. Sr25519FromSecretUri has three outcomes: an error, a success without a key pair, or a
 * success with one. Callers must therefore look at the optional as well as at the error.
 */
#include "expand/sr25519.h"

#include <gtest/gtest.h>

#include "expand/encoding.h"

namespace expand {
namespace {

const char* kDevPhrase = "bottom drive obey lake curtain smoke basket hold race lonely fit walk";

TEST(Sr25519Test, MerlinTranscriptVector) {
  // Labels and messages are absorbed in order, so changing the protocol name, a label or the
  // sequence changes the challenge.
  Transcript t("test protocol");
  t.AppendMessage("some label", "some data");
  EXPECT_EQ(Hex(t.ChallengeBytes("challenge", 32)),
            "d5a21972d0d5fe320c0d263fac7fffb8145aa640af6e9bca177c03c7efcf0615");
}

// The well-known development accounts of Substrate chains.
TEST(Sr25519Test, DevelopmentAccounts) {
  struct Case { std::string uri; const char* pub; };
  const Case cases[] = {
      {kDevPhrase, "46ebddef8cd9bb167dc30878d7113b7e168e6f0646beffd77d69d39bad76b47a"},
      {std::string(kDevPhrase) + "//Alice", "d43593c715fdd31c61141abd04a99fd6822c8558854ccde39a5684e7a56da27d"},
      {std::string(kDevPhrase) + "//Bob", "8eaf04151687736326c9fea17e25fc5287613693c912909cb226aa4794f26a48"},
  };
  for (const Case& c : cases) {
    auto kp = Sr25519FromSecretUri(c.uri);
    ASSERT_FALSE(kp.err) << kp.err.Text();
    // A clear error is not enough: a URI without a phrase or seed also succeeds but leaves the
    // optional empty, and the dereference below would then be undefined.
    ASSERT_TRUE(kp.value.has_value());
    EXPECT_EQ(Hex(kp.value->Public), c.pub);
  }
}

TEST(Sr25519Test, SS58Texts) {
  // Computed from the public keys with tests/expand's Python helpers (BLAKE2b of "SS58PRE").
  const std::string alice = FromHex("d43593c715fdd31c61141abd04a99fd6822c8558854ccde39a5684e7a56da27d").value;
  // The number is the network prefix, encoded with the key and its checksum, so one key has a
  // different text on each network. The DOT and KSM rows in wallet_test.cpp expect the same texts
  // as prefixes 0 and 2.
  EXPECT_EQ(SS58Encode(alice, 0), "15oF4uVJwmo4TdGW7VfQxNLavjCXviqxT9S1MgbjMNHr6Sp5");
  EXPECT_EQ(SS58Encode(alice, 2), "HNZata7iMYWmk5RvZRTiAsSDhV8366zq2YGb3tLH5Upf74F");
  EXPECT_EQ(SS58Encode(alice, 42), "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQY");
}

TEST(Sr25519Test, UriForms) {
  // No phrase or seed: no key pair, no error.
  for (const char* none : {"", "//Alice", "/soft", "///password"}) {
    auto kp = Sr25519FromSecretUri(none);
    EXPECT_FALSE(kp.err) << none;
    EXPECT_FALSE(kp.value.has_value()) << none;
  }
  // Refused texts; the error never quotes the text.
  struct Bad { std::string uri; const char* err; };
  // The start of the text decides which error appears: 0x selects the seed reader, which refuses
  // both a wrong length (0x1234 is two bytes) and non-hex digits. An empty junction after // and
  // stray text after the phrase are format errors.
  const Bad bad[] = {
      {"not a bip39 phrase at all", ERROR_suri_phrase},
      {"0x1234", ERROR_suri_seed},
      {"0xzz", ERROR_suri_seed},
      {std::string(kDevPhrase) + "//", ERROR_suri_format},
      {std::string(kDevPhrase) + "-x", ERROR_suri_format},
  };
  for (const Bad& b : bad) {
    auto kp = Sr25519FromSecretUri(b.uri);
    EXPECT_EQ(kp.err.Text(), b.err) << b.uri;
  }
  // A hex seed and its phrase-free derivations.
  std::string seed = "0x" + std::string(64, '1');
  auto root = Sr25519FromSecretUri(seed);
  ASSERT_FALSE(root.err);
  // The same junction "1" taken hard and soft must lead to two different keys, both different from
  // the root.
  auto hard = Sr25519FromSecretUri(seed + "//1");
  auto soft = Sr25519FromSecretUri(seed + "/1");
  auto withPass = Sr25519FromSecretUri(seed + "///pw");
  ASSERT_FALSE(hard.err);
  ASSERT_FALSE(soft.err);
  ASSERT_FALSE(withPass.err);
  EXPECT_NE(hard.value->Public, root.value->Public);
  EXPECT_NE(soft.value->Public, root.value->Public);
  EXPECT_NE(soft.value->Public, hard.value->Public);
  // The password part changes phrase keys only.
  EXPECT_EQ(withPass.value->Public, root.value->Public);
  // With a phrase the password enters the seed computation, so the key must leave the known one of
  // the bare phrase.
  auto phrasePass = Sr25519FromSecretUri(std::string(kDevPhrase) + "///pw");
  ASSERT_FALSE(phrasePass.err);
  EXPECT_NE(Hex(phrasePass.value->Public), "46ebddef8cd9bb167dc30878d7113b7e168e6f0646beffd77d69d39bad76b47a");
  // A numeric junction and its text form differ (u64 against SCALE text).
  auto num = Sr25519FromSecretUri(seed + "//1");
  auto txt = Sr25519FromSecretUri(seed + "//a");
  EXPECT_EQ(num.value->Public, hard.value->Public);
  EXPECT_NE(txt.value->Public, hard.value->Public);
  // Deterministic.
  EXPECT_EQ(Sr25519FromSecretUri(seed + "/1").value->Public, soft.value->Public);
}

}  // namespace
}  // namespace expand
