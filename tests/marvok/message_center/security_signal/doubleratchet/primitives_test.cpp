// Public vectors for the building blocks: HKDF-SHA256 (RFC 5869), HMAC-SHA256
// (RFC 4231), AES-256-CTR (SP 800-38A F.5.5) and X25519 (RFC 7748).
#include "marvok/message_center/security_signal/doubleratchet/primitives.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>
#include <vector>

#include "marvok/message_center/security_signal/doubleratchet/default_crypto.h"
#include "test_helpers.h"

namespace marvok::message_center::security_signal::doubleratchet {
namespace {

using testing::Hex;
using testing::KeyHex;
using testing::Unhex;

std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(PrimitivesTest, HkdfRfc5869) {
  struct Case {
    std::string ikm, salt, info, okm;
  } cases[] = {
      {std::string(22, '\x0b'), Range(0, 13), Range(0xf0, 0xfa),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da327560"
       "0c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {std::string(22, '\x0b'), "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    std::string out(c.okm.size() / 2, '\0');
    ASSERT_TRUE(HkdfSHA256(c.ikm, c.salt, c.info, reinterpret_cast<uint8_t*>(out.data()), out.size()));
    EXPECT_EQ(Hex(out), c.okm);
  }
}

TEST(PrimitivesTest, HmacRfc4231) {
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    uint8_t out[32];
    ASSERT_TRUE(HmacSHA256(c.key, {c.data}, out));
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(out), 32)), c.mac);
    // Split input gives the same tag as the whole.
    ASSERT_TRUE(HmacSHA256(c.key, {std::string_view(c.data).substr(0, 3), std::string_view(c.data).substr(3)}, out));
    EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(out), 32)), c.mac);
  }
}

TEST(PrimitivesTest, AesCtrSp80038aF55) {
  const std::string key = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = Unhex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string plain = Unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher =
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";
  std::string out(plain.size(), '\0');
  ASSERT_TRUE(Aes256CTR(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<const uint8_t*>(iv.data()),
                        plain, reinterpret_cast<uint8_t*>(out.data())));
  EXPECT_EQ(Hex(out), cipher);
  // A length that is not a whole number of blocks is the prefix of the same stream.
  std::string part(37, '\0');
  ASSERT_TRUE(Aes256CTR(reinterpret_cast<const uint8_t*>(key.data()), reinterpret_cast<const uint8_t*>(iv.data()),
                        std::string_view(plain).substr(0, 37), reinterpret_cast<uint8_t*>(part.data())));
  EXPECT_EQ(Hex(part), cipher.substr(0, 74));
}

// The HMAC pads its own blocks: every length around the block and padding
// boundaries, whole or cut into parts anywhere, tags as OpenSSL's HMAC does.
TEST(PrimitivesTest, HmacAgreesWithLibraryAtEveryBoundary) {
  std::mt19937 rng(7);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  for (size_t keyLen : {0, 1, 32, 64, 65, 131}) {
    const std::string key = bytes(keyLen);
    const HmacSHA256Key ready(key);
    for (size_t len = 0; len <= 300; ++len) {
      const std::string data = bytes(len);
      uint8_t want[32];
      unsigned int wantLen = 0;
      ASSERT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), want, &wantLen),
                nullptr);
      const std::string_view d(data);
      const size_t a = len == 0 ? 0 : rng() % (len + 1), b = a + (len == a ? 0 : rng() % (len - a + 1));
      uint8_t got[32];
      ready.Mac({d}, got);
      EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(got), 32)), Hex(std::string(reinterpret_cast<char*>(want), 32)))
          << "key " << keyLen << " len " << len;
      ready.Mac({d.substr(0, a), {}, d.substr(a, b - a), d.substr(b)}, got);
      EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(got), 32)), Hex(std::string(reinterpret_cast<char*>(want), 32)))
          << "key " << keyLen << " len " << len << " cut at " << a << ", " << b;
    }
  }
}

// Work side by side gives what the same work one piece at a time gives:
// batches of Macs (inputs of every length around the block and padding
// boundaries and past what a batch buffers, in parts) and key set-ups (keys
// of every length to past a block), more pieces than a batch holds, checked
// against OpenSSL's HMAC; a batch runs again once run.
TEST(PrimitivesTest, HmacBatchAgreesWithLibrary) {
  std::mt19937 rng(5);
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto library = [](const std::string& key, const std::string& data) {
    uint8_t mac[32];
    unsigned int len = 0;
    EXPECT_NE(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len),
              nullptr);
    return Hex(std::string(reinterpret_cast<char*>(mac), 32));
  };
  const std::string k1 = bytes(32), k2 = bytes(7);
  const HmacSHA256Key r1(k1), r2(k2);
  HmacBatch batch;
  for (size_t len = 0; len <= HmacBatch::kMaxMacInput + 70; ++len) {
    // Two Macs of different lengths under two keys, a key set-up, and more
    // pieces than the batch holds (the last one added, a Mac or the key
    // set-up, is worked at once).
    const std::string a = bytes(len), b = bytes((len * 7) % 200), c = bytes(len % 5), kb = bytes(len % 140);
    const std::string_view av(a);
    const size_t cut = len == 0 ? 0 : rng() % (len + 1);
    uint8_t got[HmacBatch::kMaxJobs + 1][32];
    HmacSHA256Key made;
    batch.Mac(r1, {av.substr(0, cut), {}, av.substr(cut)}, got[0]);
    if (len % 2 == 0) batch.SetKey(made, kb);
    batch.Mac(r2, {b}, got[1]);
    batch.Mac(r1, {c}, got[2]);
    batch.Mac(r2, {a}, got[3]);
    if (len % 2 == 1) batch.SetKey(made, kb);
    batch.Run();
    auto hex = [](const uint8_t* p) { return Hex(std::string(reinterpret_cast<const char*>(p), 32)); };
    EXPECT_EQ(hex(got[0]), library(k1, a)) << "len " << len << " cut " << cut;
    EXPECT_EQ(hex(got[1]), library(k2, b)) << "len " << b.size();
    EXPECT_EQ(hex(got[2]), library(k1, c)) << "len " << c.size();
    EXPECT_EQ(hex(got[3]), library(k2, a)) << "len " << len;
    made.Mac({a}, got[4]);
    EXPECT_EQ(hex(got[4]), library(kb, a)) << "key " << kb.size();
  }
}

// AES-256-CTR straight from the library: the reference for the CTR mode
// built here over its block cipher.
std::string LibraryCtr(const uint8_t key[32], const uint8_t iv[16], const std::string& in) {
  std::string out(in.size(), '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex2(c, EVP_aes_256_ctr(), key, iv, nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(out.data()), &n,
                              reinterpret_cast<const uint8_t*>(in.data()), static_cast<int>(in.size())),
            1);
  EVP_CIPHER_CTX_free(c);
  return out;
}

// A ready AES key, and Aes256CTR (which runs short texts on one), give the
// library's AES-256-CTR stream for any length and any counter block, also
// where the counter carries across words or wraps.
TEST(PrimitivesTest, ReadyAesKeyAgreesWithLibraryCtr) {
  std::mt19937 rng(11);
  uint8_t key[32];
  for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
  Aes256CtrKey ready;
  ASSERT_TRUE(ready.SetKey(key));
  std::vector<std::string> ivs = {std::string(16, '\0'), std::string(16, '\xff'),
                                  std::string(12, '\x01') + std::string(4, '\xff'),
                                  std::string(8, '\x02') + std::string(8, '\xff')};
  ivs.back()[15] = '\xfe';
  for (const std::string& iv : ivs) {
    for (size_t len : {0, 1, 15, 16, 17, 40, 64, 1023, 1024, 1025, 2047, 2048, 2049, 5000}) {
      std::string in(len, '\0');
      for (char& c : in) c = static_cast<char>(rng());
      const auto* ivp = reinterpret_cast<const uint8_t*>(iv.data());
      const std::string want = LibraryCtr(key, ivp, in);
      std::string got(len, '\0');
      ASSERT_TRUE(Aes256CTR(key, ivp, in, reinterpret_cast<uint8_t*>(got.data())));
      EXPECT_EQ(Hex(got), Hex(want)) << "iv " << Hex(iv) << " len " << len;
      ASSERT_TRUE(ready.Apply(ivp, in, reinterpret_cast<uint8_t*>(got.data())));
      EXPECT_EQ(Hex(got), Hex(want)) << "iv " << Hex(iv) << " len " << len;
      // In place, as well.
      ASSERT_TRUE(ready.Apply(ivp, in, reinterpret_cast<uint8_t*>(in.data())));
      EXPECT_EQ(Hex(in), Hex(want));
    }
  }
  // A new key replaces the old one.
  uint8_t other[32] = {1};
  ASSERT_TRUE(ready.SetKey(other));
  std::string a(40, 'a'), got(40, '\0');
  const uint8_t iv[16] = {9};
  ASSERT_TRUE(ready.Apply(iv, a, reinterpret_cast<uint8_t*>(got.data())));
  EXPECT_EQ(Hex(got), Hex(LibraryCtr(other, iv, a)));
  Aes256CtrKey unkeyed;
  EXPECT_FALSE(unkeyed.Apply(iv, a, reinterpret_cast<uint8_t*>(got.data())));
}

TEST(PrimitivesTest, X25519Rfc7748) {
  DefaultCrypto c;
  const Key a = KeyHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key aPub = KeyHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Key b = KeyHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Key bPub = KeyHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const Key shared = KeyHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(c.DH(DHPair(a, aPub), bPub), shared);
  EXPECT_EQ(c.DH(DHPair(b, bPub), aPub), shared);
}

}  // namespace
}  // namespace marvok::message_center::security_signal::doubleratchet
