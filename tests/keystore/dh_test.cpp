// X25519 key pairs and agreement (RFC 7748) and Ed25519 (RFC 8032).
#include <gtest/gtest.h>

#include "common/hex.h"
#include "keystore/crypto/dh/dh.h"
#include "keystore/crypto/ed25519.h"

namespace {

using namespace keystore::crypto;
using keystore::crypto::dh::Key;
using test_common::Hex;
using test_common::Unhex;

// Checks X25519 key agreement and Ed25519 signatures against published vectors, and the handling
// of wrong lengths. On the X25519 side GenerateKeyPair derives a public key from raw private
// bytes, NewDHPair joins one side's private key with the other side's public key, and KeyExchange
// computes the shared value. The Ed25519 calls work on byte strings: a seed gives a pair, its
// private key signs and its public key verifies. Keys and results are mostly compared as
// lower-case hex.
Key K(std::string_view hex) { return Key::FromBytes(Unhex(hex)); }

// RFC 7748 section 5.2.
TEST(X25519, Rfc7748ScalarMultVectors) {
  // The scalars are given unclamped, so the multiplication has to clamp them: in the first row the
  // leading byte a5 becomes a0 and the final c4 becomes 44. In the second row u ends in 93, whose
  // top bit must be ignored.
  struct Case {
    const char *scalar, *u, *out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) EXPECT_EQ(dh::KeyExchange(dh::NewDHPair(K(c.scalar), K(c.u))).String(), c.out);
}

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748DiffieHellman) {
  auto alice = dh::GenerateKeyPair(Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = dh::GenerateKeyPair(Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_FALSE(alice.err);
  ASSERT_FALSE(bob.err);
  EXPECT_EQ(alice.value.PublicKey.String(), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(bob.value.PublicKey.String(), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // The private key comes first and the peer's public key second. Both sides must reach the same
  // value from opposite halves.
  Key ab = dh::KeyExchange(dh::NewDHPair(alice.value.GetPrivateKey(), bob.value.GetPublicKey()));
  Key ba = dh::KeyExchange(dh::NewDHPair(bob.value.GetPrivateKey(), alice.value.GetPublicKey()));
  EXPECT_EQ(ab.String(), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(ab, ba);
}

// Clamping belongs to the multiplication, not to the stored pair, so the private key reads back
// exactly as it was given.
TEST(X25519, PrivateKeyKeptUnclampedAndLengthChecked) {
  // a5... has the low bits set that clamping would clear.
  const std::string raw = Unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  auto kp = dh::GenerateKeyPair(raw);
  ASSERT_FALSE(kp.err);
  EXPECT_EQ(kp.value.PrivateKey.ToBytes(), raw);
  EXPECT_EQ(kp.value.GetPrivateKey(), kp.value.PrivateKey);
  for (size_t n : {0u, 31u, 33u, 64u}) {
    auto bad = dh::GenerateKeyPair(std::string(n, 'x'));
    EXPECT_EQ(bad.err.Text(), "Insufficient length of private key") << n;
    // A refused length returns the default pair, with none of the input in it.
    EXPECT_EQ(bad.value, dh::KeyPair{});
  }
}

// The values are 0, 1 and p - 1 for p = 2^255 - 19, points of small order. A clamped scalar is a
// multiple of 8, which takes them to the neutral element, encoded as 32 zero bytes. KeyExchange
// returns that as an ordinary Key, so a caller who must refuse such peers has to compare with
// Key{}.
TEST(X25519, LowOrderPeerGivesZeroNotFailure) {
  Key priv = K("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4");
  for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"})
    EXPECT_EQ(dh::KeyExchange(dh::NewDHPair(priv, K(u))), Key{}) << u;
}

// The text has two digits per byte in index order, and zero bytes are not shortened, so it is 64
// characters long.
TEST(X25519, KeyText) {
  Key k{};
  k[0] = 0xab;
  k[31] = 0x01;
  EXPECT_EQ(k.String(), "ab" + std::string(60, '0') + "01");
  EXPECT_EQ(Key::FromBytes("\x01"), K("01"));
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char *seed, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto [kp, err] = Ed25519FromSeed(Unhex(c.seed));
    ASSERT_FALSE(err);
    EXPECT_EQ(Hex(kp.PublicKey), c.pub);
    // The 64-byte private key is the 32-byte seed followed by the public key.
    EXPECT_EQ(Hex(kp.PrivateKey), std::string(c.seed) + c.pub);
    auto sig = Ed25519Sign(kp.PrivateKey, Unhex(c.msg));
    ASSERT_FALSE(sig.err);
    EXPECT_EQ(Hex(sig.value), c.sig);
    EXPECT_TRUE(Ed25519Verify(kp.PublicKey, Unhex(c.msg), sig.value));
    EXPECT_FALSE(Ed25519Verify(kp.PublicKey, Unhex(c.msg) + "x", sig.value));
  }
  EXPECT_TRUE(Ed25519FromSeed(std::string(31, 's')).err);
  // A bare 32-byte seed is not accepted as a private key. Signing reports this as an error, while
  // verification just answers false for a wrong length.
  EXPECT_TRUE(Ed25519Sign(std::string(32, 's'), "m").err);
  EXPECT_FALSE(Ed25519Verify(std::string(31, 'p'), "m", std::string(64, 's')));
}

}  // namespace
