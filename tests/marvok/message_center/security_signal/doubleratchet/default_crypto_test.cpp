// DefaultCrypto: the chains and the seal are built from the primitives as the
// wire format requires, and a seal opens only unchanged.
#include "marvok/message_center/security_signal/doubleratchet/default_crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <string>

#include "marvok/message_center/security_signal/doubleratchet/errors.h"
#include "marvok/message_center/security_signal/doubleratchet/primitives.h"
#include "test_helpers.h"

namespace marvok::message_center::security_signal::doubleratchet {
namespace {

using testing::CountingRandom;
using testing::FailingRandom;
using testing::Hex;
using testing::KeyFill;

std::string KeyBytes(const Key& k) { return k.ToBytes(); }

TEST(DefaultCryptoTest, InfoTextsAre44DistinctAlphanumerics) {
  for (const std::string* info : {&KdfRKInfo(), &EncKeysInfo()}) {
    EXPECT_EQ(info->size(), 44u);
    for (char ch : *info) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << *info;
  }
  EXPECT_NE(KdfRKInfo(), EncKeysInfo());
}

TEST(DefaultCryptoTest, KdfRKIsHkdfSaltedByRootKey) {
  DefaultCrypto c;
  const Key rk = KeyFill(1), dh = KeyFill(100);
  uint8_t want[96];
  ASSERT_TRUE(HkdfSHA256(KeyBytes(dh), KeyBytes(rk), KdfRKInfo(), want, sizeof want));
  RootKeys got = c.KdfRK(rk, dh);
  EXPECT_EQ(KeyBytes(got.rootKey), std::string(reinterpret_cast<char*>(want), 32));
  EXPECT_EQ(KeyBytes(got.chainKey), std::string(reinterpret_cast<char*>(want) + 32, 32));
  EXPECT_EQ(KeyBytes(got.headerKey), std::string(reinterpret_cast<char*>(want) + 64, 32));
}

TEST(DefaultCryptoTest, KdfCKIsHmacOverOneByte) {
  DefaultCrypto c;
  const Key ck = KeyFill(9);
  uint8_t chain[32], msg[32];
  ASSERT_TRUE(HmacSHA256(KeyBytes(ck), {std::string(1, '\x0f')}, chain));
  ASSERT_TRUE(HmacSHA256(KeyBytes(ck), {std::string(1, '\x10')}, msg));
  ChainKeys got = c.KdfCK(ck);
  EXPECT_EQ(KeyBytes(got.chainKey), std::string(reinterpret_cast<char*>(chain), 32));
  EXPECT_EQ(KeyBytes(got.msgKey), std::string(reinterpret_cast<char*>(msg), 32));
}

// The seal is IV || AES-256-CTR || HMAC(ad || IV || ciphertext), with the three
// keys read from HKDF of the message key.
TEST(DefaultCryptoTest, SealLayout) {
  DefaultCrypto c;
  const Key mk = KeyFill(42);
  const std::string plain = "attack at dawn, bring snacks", ad = "associated";
  const std::string sealed = c.Encrypt(mk, plain, ad);
  ASSERT_EQ(sealed.size(), plain.size() + 48);

  uint8_t keys[80];
  static const std::string kZero(32, '\0');
  ASSERT_TRUE(HkdfSHA256(KeyBytes(mk), kZero, EncKeysInfo(), keys, sizeof keys));
  EXPECT_EQ(sealed.substr(0, 16), std::string(reinterpret_cast<char*>(keys) + 64, 16));
  std::string body(plain.size(), '\0');
  ASSERT_TRUE(Aes256CTR(keys, keys + 64, sealed.substr(16, plain.size()), reinterpret_cast<uint8_t*>(body.data())));
  EXPECT_EQ(body, plain);
  uint8_t tag[32];
  ASSERT_TRUE(HmacSHA256(std::string(reinterpret_cast<char*>(keys) + 32, 32), {ad, sealed.substr(0, 16 + plain.size())}, tag));
  EXPECT_EQ(sealed.substr(16 + plain.size()), std::string(reinterpret_cast<char*>(tag), 32));

  auto [opened, err] = c.Decrypt(mk, sealed, ad);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(opened, plain);
}

// Header keys seal many headers: each header gets its own IV (a keyed hash of
// the header), so no two share a CTR keystream, and Decrypt opens them as any seal.
TEST(DefaultCryptoTest, HeaderSealsUseSyntheticIV) {
  DefaultCrypto c;
  const Key hk = KeyFill(77);
  const std::string h0(40, '\0'), h1 = std::string(1, '\1') + std::string(39, '\0');
  const std::string s0 = c.EncryptHeader(hk, h0), s1 = c.EncryptHeader(hk, h1);
  ASSERT_EQ(s0.size(), 88u);
  EXPECT_NE(s0.substr(0, 16), s1.substr(0, 16));
  EXPECT_NE(s0.substr(0, 16), c.Encrypt(hk, h0, "").substr(0, 16));
  EXPECT_EQ(c.EncryptHeader(hk, h0), s0);  // deterministic

  uint8_t keys[112];
  ASSERT_TRUE(HkdfSHA256(KeyBytes(hk), std::string(32, '\0'), EncKeysInfo(), keys, sizeof keys));
  uint8_t iv[32];
  ASSERT_TRUE(HmacSHA256(std::string(reinterpret_cast<char*>(keys) + 80, 32), {h1}, iv));
  EXPECT_EQ(s1.substr(0, 16), std::string(reinterpret_cast<char*>(iv), 16));

  for (const auto& [plain, sealed] : {std::pair{h0, s0}, std::pair{h1, s1}}) {
    auto [opened, err] = c.Decrypt(hk, sealed, "");
    ASSERT_FALSE(err);
    EXPECT_EQ(opened, plain);
  }
  std::string t = s1;
  t[5] ^= 1;
  EXPECT_EQ(c.Decrypt(hk, t, "").err.Text(), ERROR_invalid_signature);
}

// A message sealed whole, header next to content, is the header's seal and
// then the content's bound to it, for contents and ads short and long (also
// past the short-text cipher), under a new header key and one already used.
TEST(DefaultCryptoTest, HeaderAndMessageSealedTogetherAsApart) {
  DefaultCrypto together, apart;
  const Key hk = KeyFill(21);
  const std::string header(40, 'h');
  int n = 0;
  for (size_t plainLen : {0, 1, 64, 200, 1024, 3000})
    for (size_t adLen : {0, 33, 300}) {
      const std::string plain(plainLen, static_cast<char>('a' + n % 26)), ad(adLen, 'd');
      const Key mk = KeyFill(static_cast<uint8_t>(100 + n++));
      const MessageHE m = together.EncryptHeaderAndMessage(hk, header, mk, plain, ad);
      const std::string sealedHeader = apart.EncryptHeader(hk, header);
      EXPECT_EQ(Hex(m.Header), Hex(sealedHeader)) << plainLen << " " << adLen;
      EXPECT_EQ(Hex(m.Ciphertext), Hex(apart.EncryptMessage(mk, plain, ad, sealedHeader)))
          << plainLen << " " << adLen;
      auto [opened, err] = together.DecryptMessage(mk, m.Ciphertext, ad, m.Header);
      ASSERT_FALSE(err);
      EXPECT_EQ(opened, plain);
    }
}

TEST(DefaultCryptoTest, EmptyPlaintextSealsTo48Bytes) {
  DefaultCrypto c;
  const std::string sealed = c.Encrypt(KeyFill(3), "", "");
  ASSERT_EQ(sealed.size(), 48u);
  auto [opened, err] = c.Decrypt(KeyFill(3), sealed, "");
  EXPECT_FALSE(err);
  EXPECT_EQ(opened, "");
}

TEST(DefaultCryptoTest, OpensOnlyUnchanged) {
  DefaultCrypto c;
  const Key mk = KeyFill(5);
  const std::string sealed = c.Encrypt(mk, "some content", "ad");
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string t = sealed;
    t[i] ^= 0x01;
    EXPECT_EQ(c.Decrypt(mk, t, "ad").err.Text(), ERROR_invalid_signature) << "byte " << i;
  }
  EXPECT_EQ(c.Decrypt(mk, sealed, "ax").err.Text(), ERROR_invalid_signature);
  EXPECT_EQ(c.Decrypt(KeyFill(6), sealed, "ad").err.Text(), ERROR_invalid_signature);
  EXPECT_EQ(c.Decrypt(mk, sealed.substr(0, 47), "ad").err.Text(),
            "encrypted message must be at least 48 bytes, 47 given");
  EXPECT_EQ(c.Decrypt(mk, "", "ad").err.Text(), "encrypted message must be at least 48 bytes, 0 given");
}

TEST(DefaultCryptoTest, GenerateDHClampsAndDerivesPublicKey) {
  DefaultCrypto c(CountingRandom(0xff));
  auto [pair, err] = c.GenerateDH();
  ASSERT_FALSE(err);
  Key priv = pair.GetPrivateKey();
  EXPECT_EQ(priv[0] & 0x07, 0);
  EXPECT_EQ(priv[31] & 0xC0, 0x40);
  Key raw{};
  ASSERT_FALSE(CountingRandom(0xff)(raw.data(), raw.size()));
  EXPECT_EQ(priv[1], raw[1]);  // only the clamped bits differ
  Key pub{};
  ASSERT_EQ(crypto_scalarmult_curve25519_base(pub.data(), priv.data()), 0);
  EXPECT_EQ(pair.GetPublicKey(), pub);

  // Two pairs from the system source differ and agree on a shared secret.
  DefaultCrypto sys;
  auto a = sys.GenerateDH().value, b = sys.GenerateDH().value;
  EXPECT_NE(a.GetPrivateKey(), b.GetPrivateKey());
  EXPECT_EQ(sys.DH(a, b.GetPublicKey()), sys.DH(b, a.GetPublicKey()));
}

TEST(DefaultCryptoTest, GenerateDHReportsRandomFailure) {
  DefaultCrypto c(FailingRandom());
  auto [pair, err] = c.GenerateDH();
  EXPECT_EQ(err.Text(), "couldn't generate privKey: no entropy");
  EXPECT_TRUE(pair.GetPrivateKey().IsZero());
  EXPECT_TRUE(pair.GetPublicKey().IsZero());
}

TEST(DefaultCryptoTest, DHWithLowOrderPointIsAllZero) {
  DefaultCrypto c;
  auto pair = c.GenerateDH().value;
  EXPECT_TRUE(c.DH(pair, Key{}).IsZero());
  Key one{};
  one[0] = 1;  // the point of order 4
  EXPECT_TRUE(c.DH(pair, one).IsZero());
}

TEST(KeyTest, StringAndFromBytes) {
  Key k = KeyFill(0xf0);
  EXPECT_EQ(k.String().substr(0, 8), "f0f1f2f3");
  EXPECT_EQ(k.String().size(), 64u);
  Key shortKey = Key::FromBytes("\x01\x02");
  EXPECT_EQ(shortKey.String(), "0102" + std::string(60, '0'));
  EXPECT_EQ(Key::FromBytes(std::string(40, '\x07')), Key::FromBytes(std::string(32, '\x07')));
  EXPECT_TRUE(Key{}.IsZero());
  EXPECT_FALSE(shortKey.IsZero());
}

}  // namespace
}  // namespace marvok::message_center::security_signal::doubleratchet
