/*
 * Runs the cipher, key exchange and signature helpers against published vectors, refused inputs
 * and round trips. Hex constants become bytes through H, and results are turned back into hex so
 * that a mismatch prints readably. Encrypt and Decrypt take no IV argument, so the expected cipher
 * texts hold only for the value IV() returns, which the first test pins.
 */
#include "mobile/crypt/crypt.h"

#include <gtest/gtest.h>

#include "keystore/crypto/aes_cbc.h"
#include "keystore/crypto/ed25519.h"
#include "mobile/utils/utils.h"

namespace mobile::crypt {
namespace {

using mobile::sdkutil::HextoString;
using namespace std::string_literals;

utils::Bytes H(std::string_view h) { return mobile::sdkutil::DecodeHex(h).value; }

// The loop follows the length of a and reads b unchecked, so b must be at least as long; the
// callers here pass 16 bytes for both.
std::string Xor(std::string a, std::string_view b) {
  for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

TEST(Crypt, IVIsHalfTheSha256OfTheIVText) {
  // Values from an independent implementation (Python hashlib).
  EXPECT_EQ(HextoString(IV()), "a2408a2780fde3646a25093271cd0325");
}

TEST(Crypt, KnownCipherTexts) {
  const auto key = H("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  struct Case {
    std::string plain, cipher;
  };
  // Padding adds at least one byte: the 25-byte text grows to 32, while 16 zero bytes fill a block
  // and so gain a whole one, giving 32 bytes of cipher text too.
  const std::vector<Case> cases = {
      {"", "a2fdb5ddfca9f275bf8fbbf12513dd7f"},  // the empty text is one block
      {"hello <world> & \"friends\"", "e2914b92c88fe3545101f464dfc55de29b9f387361bfa31b32b283c9f2d3336c"},
      {std::string(16, '\0'), "28995bd973b90bfd1e9af8244de59fdd7d19c56a9bcc35a8108f137b676637a6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HextoString(Encrypt(key, c.plain)), c.cipher);
    auto [p, err] = Decrypt(key, H(c.cipher));
    EXPECT_FALSE(err);
    EXPECT_EQ(p, c.plain);
  }
}

// NIST SP 800-38A F.2.5/F.2.6 (CBC-AES256) under our IV: only the first
// plain block changes, by the XOR of the two IVs.
TEST(Crypt, Sp80038aVectorsThroughTheFixedIV) {
  const auto key = H("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const auto nistIV = H("000102030405060708090a0b0c0d0e0f");
  const auto plain = H(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const auto cipher = H(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
  // CBC XORs the IV into the first plain block. With nistIV XORed in and IV() as well, IV()
  // cancels out during encryption, the block cipher sees the published input, and the later blocks
  // chain on unchanged.
  std::string ours = Xor(Xor(plain.substr(0, 16), nistIV), IV()) + plain.substr(16);
  auto c = Encrypt(key, ours);
  // The 64 plain bytes are four full blocks, so padding makes a fifth: 80 bytes. Only the first 64
  // can be compared with the unpadded vector.
  ASSERT_EQ(c.size(), 80u);
  EXPECT_EQ(HextoString(c.substr(0, 64)), HextoString(cipher));
  // The last plain byte is 0x10, so lenient unpadding drops the last block.
  auto [p, err] = Decrypt(key, cipher);
  ASSERT_FALSE(err);
  EXPECT_EQ(HextoString(p), HextoString(ours.substr(0, 48)));
  EXPECT_EQ(Decrypt(key, c).value, ours);
}

TEST(Crypt, DecryptFailures) {
  const std::string key(32, 'k');
  for (size_t n : {0, 1, 15, 17, 33})
    EXPECT_EQ(Decrypt(key, std::string(n, 'x')).err, utils::Error(::keystore::crypto::ERROR_cbc_input_not_full_blocks))
        << n;
  EXPECT_TRUE(Decrypt("short", std::string(16, 'x')).err);
  // Encrypt has no error to return, so a bad key length shows as an empty result. It can't be
  // mistaken for a cipher text, as even the empty text encrypts to 16 bytes.
  EXPECT_TRUE(Encrypt("short", "text").empty());
  // Another key decrypts without an error, to other bytes.
  auto c = Encrypt(key, "a secret text here");
  auto [p, err] = Decrypt(std::string(32, 'o'), c);
  EXPECT_FALSE(err);
  EXPECT_NE(p, "a secret text here");
}

TEST(Crypt, KeyExchangeRfc7748AndPadding) {
  const auto alicePri = H("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto alicePub = H("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto bobPri = H("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const auto bobPub = H("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(HextoString(KeyExchange(alicePri, bobPub)), shared);
  EXPECT_EQ(HextoString(KeyExchange(bobPri, alicePub)), shared);
  // A longer key is cut to 32 bytes, a shorter one filled with zero bytes.
  EXPECT_EQ(HextoString(KeyExchange(alicePri + "junk", bobPub + "more")), shared);
  auto shortPub = bobPub.substr(0, 31);
  // The zero filling goes at the end, so 31 bytes act like the same 31 bytes followed by one zero.
  EXPECT_EQ(KeyExchange(alicePri, shortPub), KeyExchange(alicePri, shortPub + '\0'));
  EXPECT_EQ(KeyExchange(alicePri, shortPub).size(), 32u);
  // A low-order point gives the all-zero key, not an error.
  EXPECT_EQ(KeyExchange(alicePri, std::string(32, '\0')), std::string(32, '\0'));
  EXPECT_EQ(KeyExchange("", "").size(), 32u);
}

TEST(Crypt, SignAndVerify) {
  // A fixed seed gives the same key pair on each run.
  auto kp = ::keystore::crypto::Ed25519FromSeed(std::string(32, '\x07')).value;
  auto [sig, err] = Sign(kp.PrivateKey, "message");
  ASSERT_FALSE(err);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(Verify(kp.PublicKey, "message", sig));
  EXPECT_FALSE(Verify(kp.PublicKey, "messagE", sig));
  // A key or signature of the wrong length makes Verify return false, just as a changed message
  // does.
  EXPECT_FALSE(Verify(kp.PublicKey.substr(1), "message", sig));
  EXPECT_FALSE(Verify(kp.PublicKey, "message", sig.substr(1)));
  // Sign needs the whole private key; its first 32 bytes alone are refused.
  EXPECT_TRUE(Sign(kp.PrivateKey.substr(0, 32), "message").err);
}

}  // namespace
}  // namespace mobile::crypt
