// AES-CBC, HKDF chains, coin addresses and random bytes.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "keystore/crypto/address.h"
#include "keystore/crypto/aes_cbc.h"
#include "keystore/crypto/hkdf.h"
#include "keystore/crypto/rand.h"

namespace {

using namespace keystore::crypto;
using test_common::Hex;
using test_common::Unhex;

// NIST SP 800-38A, F.2.1 / F.2.3 / F.2.5 (CBC-AES128/192/256.Encrypt).
TEST(AesCbc, Sp800_38aVectors) {
  // The rows share one IV and one plaintext of four blocks; only the key differs.
  const std::string iv = Unhex("000102030405060708090a0b0c0d0e0f");
  const std::string pt = Unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  // The key length alone selects the cipher: 16, 24 or 32 bytes for AES-128, AES-192 or AES-256.
  struct Case {
    const char* key;
    const char* ct;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto [ct, err] = EncryptCBC(pt, Unhex(c.key), iv);
    ASSERT_FALSE(err) << err.Text();
    // An aligned plaintext gets one whole block of padding after the vector's blocks.
    ASSERT_EQ(ct.size(), 80u);
    // The published vectors are unpadded, so only the first 64 bytes can be compared. The padding
    // block after them is covered by the decryption below.
    EXPECT_EQ(Hex(ct.substr(0, 64)), c.ct);
    auto [back, derr] = DecryptCBC(ct, Unhex(c.key), iv);
    ASSERT_FALSE(derr) << derr.Text();
    EXPECT_EQ(back, pt);
  }
}

TEST(AesCbc, PaddingSizesAndRoundTrip) {
  const std::string key(32, 'k'), iv(16, 'v');
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u}) {
    SCOPED_TRACE(n);
    std::string pt(n, 'p');
    auto [ct, err] = EncryptCBC(pt, key, iv);
    ASSERT_FALSE(err);
    // Padding adds 1 to 16 bytes, never 0: 15 bytes give one block, 16 give two, and 33 give 33 /
    // 16 + 1 = 3 blocks, or 48 bytes.
    EXPECT_EQ(ct.size(), (n / 16 + 1) * 16);
    auto [back, derr] = DecryptCBC(ct, key, iv);
    ASSERT_FALSE(derr);
    EXPECT_EQ(back, pt);
  }
  // The empty plaintext is one block of sixteen 0x10 bytes: the same first
  // block as the encryption of those sixteen bytes themselves.
  auto empty = EncryptCBC("", key, iv);
  // This ciphertext has a second block for its own padding, so only its first 16 bytes are
  // compared with the empty plaintext's result.
  auto sixteen = EncryptCBC(std::string(16, '\x10'), key, iv);
  EXPECT_EQ(empty.value, sixteen.value.substr(0, 16));
}

// Unpadding reads the last byte as a count n and drops n bytes if the text has that many, without
// comparing the dropped bytes with n. With "xyz\x05\x02" the count is 2 and the length 5, so three
// bytes remain.
TEST(AesCbc, LenientUnpadding) {
  // Each padding byte holds the number of bytes added: 3 bytes of text lack 13 of 16, hence
  // thirteen times 0x0d.
  EXPECT_EQ(PKCS7Padding("abc", 16), "abc" + std::string(13, '\x0d'));
  // A full block still gets padding. Without it the last byte of the text itself would be taken
  // for a count.
  EXPECT_EQ(PKCS7Padding(std::string(16, 'a'), 16), std::string(16, 'a') + std::string(16, '\x10'));
  // The fields are std::string because one row contains a zero byte, which needs an explicit
  // length to survive.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc\x02\x02", "abc"},
      {"abc\x01", "abc"},
      {std::string("ab\x00", 3), std::string("ab\x00", 3)},  // n = 0 drops nothing
      {"ab\x03", ""},                                         // n equal to the length drops all
      {"ab\x04", "ab\x04"},                                   // n beyond the length: whole
      {"xyz\x05\x02", "xyz"},                                 // only the last byte is read
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PKCS7UnPadding(c.in), c.out) << Hex(c.in);
}

// CBC has no integrity check and unpadding reports no error, so success here says that the lengths
// were right, not that the key was.
TEST(AesCbc, WrongKeyGivesGarbageNotError) {
  auto ct = EncryptCBC(std::string(32, 's'), std::string(32, 'a'), std::string(16, 'i'));
  auto r = DecryptCBC(ct.value, std::string(32, 'b'), std::string(16, 'i'));
  EXPECT_FALSE(r.err);
  // Only inequality is asserted, since even the length of the result depends on whatever last byte
  // the wrong key produces.
  EXPECT_NE(r.value, std::string(32, 's'));
}

TEST(AesCbc, ErrorTexts) {
  const std::string key(32, 'k');
  // The comma is the full-width U+FF0C.
  EXPECT_EQ(EncryptCBC("x", key, std::string(12, 'i')).err.Text(),
            "VI length error(12)\xef\xbc\x8c" "aes cbc IV length should be 16");
  // Decryption says "be16" where encryption says "be 16", so each text is compared on its own. The
  // literals break after \x8c because the "ae" of "aes" would otherwise be read as part of the hex
  // escape.
  EXPECT_EQ(DecryptCBC(std::string(16, 'c'), key, std::string(12, 'i')).err.Text(),
            "VI length error(12)\xef\xbc\x8c" "aes cbc IV length should be16");
  EXPECT_EQ(EncryptCBC("x", key, "").err.Text(), "VI length error(0)\xef\xbc\x8c" "aes cbc IV length should be 16");
  // None of these is an AES key size. The IV has the right length, so the answer comes from the
  // key check.
  for (size_t n : {0u, 15u, 31u, 33u}) {
    EXPECT_EQ(EncryptCBC("x", std::string(n, 'k'), std::string(16, 'i')).err.Text(),
              "crypto/aes: invalid key size " + std::to_string(n));
    EXPECT_EQ(DecryptCBC(std::string(16, 'c'), std::string(n, 'k'), std::string(16, 'i')).err.Text(),
              "crypto/aes: invalid key size " + std::to_string(n));
  }
  // Empty input or input that is not whole blocks is refused, not read past.
  for (size_t n : {0u, 1u, 15u, 17u, 47u}) {
    auto r = DecryptCBC(std::string(n, 'c'), key, std::string(16, 'i'));
    EXPECT_EQ(r.err.Text(), ERROR_cbc_input_not_full_blocks) << n;
    EXPECT_TRUE(r.value.empty());
  }
}

// RFC 5869 test cases 1 to 3 (SHA-256).
TEST(Hkdf, Rfc5869Vectors) {
  // The lengths are not multiples of the 32-byte hash, so the last block must be cut: 42 bytes
  // take one block and 10 bytes of a second, 82 take two and 18 bytes of a third.
  struct Case {
    std::string ikm, salt, info;
    size_t len;
    const char* okm;
  } cases[] = {
      {Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), Unhex("000102030405060708090a0b0c"),
       Unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
             "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
             "404142434445464748494a4b4c4d4e4f"),
       Unhex("606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
             "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f"
             "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"),
       Unhex("b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
             "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeef"
             "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
       82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto [okm, err] = HkdfSha256(c.ikm, c.salt, c.info, c.len);
    ASSERT_FALSE(err);
    EXPECT_EQ(Hex(okm), c.okm);
  }
  // One chain step is HKDF with the chain code as salt and no info (case 3).
  auto step = hkdfChainCode(Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "");
  ASSERT_FALSE(step.err);
  // A step yields 64 bytes, the key first and the chain code after it. The vector has only 42
  // bytes, which leaves 10 bytes (20 hex digits) of the chain code to compare.
  EXPECT_EQ(Hex(step.value.Key), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  EXPECT_EQ(Hex(step.value.ChainCode).substr(0, 20), "9d201395faa4b61a96c8");
}

// HKDF numbers its blocks with one byte, so SHA-256 can give at most 255 * 32 = 8160 bytes. The
// limit itself must work and one byte more must fail.
TEST(Hkdf, OutputLimit) {
  EXPECT_FALSE(HkdfSha256("k", "s", "", kHkdfSha256MaxOutput).err);
  EXPECT_EQ(HkdfSha256("k", "s", "", kHkdfSha256MaxOutput + 1).err.Text(), "hkdf chain read hash fail");
}

// HkdfChainCodeNew returns the n-th 64-byte slice of a single HKDF stream, counted from 1.
// GetHkdfChainCode differs: it feeds each result into the next step.
TEST(Hkdf, BlockChain) {
  const std::string mk(32, '\x11'), cc(32, '\x22');
  // 8128 = 127 * 64, the whole slices that fit below the 8160-byte limit.
  auto stream = HkdfSha256(mk, cc, "", 8128).value;
  for (uint64_t n : {1u, 2u, 3u, 127u}) {
    auto [b, err] = HkdfChainCodeNew(mk, cc, n);
    ASSERT_FALSE(err) << n;
    // For n = 2 the key is bytes 64 to 95 of the stream and the chain code bytes 96 to 127.
    EXPECT_EQ(b.Key, stream.substr(64 * (n - 1), 32)) << n;
    EXPECT_EQ(b.ChainCode, stream.substr(64 * (n - 1) + 32, 32)) << n;
  }
  // Slice 128 would end at byte 8192, past the limit, and the failed call leaves the key empty.
  auto over = HkdfChainCodeNew(mk, cc, 128);
  EXPECT_EQ(over.err.Text(), "hkdf chain read hash fail");
  EXPECT_TRUE(over.value.Key.empty());
  EXPECT_TRUE(HkdfChainCodeNew(mk, cc, 1000000).err);
  // Number 0 lies before the first slice. It succeeds and gives zero bytes of the usual length,
  // unlike 128, which fails.
  auto zero = HkdfChainCodeNew(mk, cc, 0);
  ASSERT_FALSE(zero.err);
  EXPECT_EQ(zero.value.Key, std::string(32, '\0'));
  EXPECT_EQ(zero.value.ChainCode, std::string(32, '\0'));
}

// GetHkdfChainCode runs one step more than its index: index 0 equals one hkdfChainCode call, index
// 2 equals three, each taking the previous key and chain code.
TEST(Hkdf, SteppedChainAndSeed) {
  const std::string k(48, 'a'), c(48, 'b');
  auto one = hkdfChainCode(k, c).value;
  auto g0 = GetHkdfChainCode(k, c, 0).value;
  EXPECT_EQ(g0.Key, one.Key);
  EXPECT_EQ(g0.ChainCode, one.ChainCode);
  auto two = hkdfChainCode(one.Key, one.ChainCode).value;
  auto three = hkdfChainCode(two.Key, two.ChainCode).value;
  auto g2 = GetHkdfChainCode(k, c, 2).value;
  EXPECT_EQ(g2.Key, three.Key);
  EXPECT_EQ(g2.ChainCode, three.ChainCode);

  // BuildKeyBySeed is one HKDF call with the second argument as salt and no info, halved into key
  // and chain code like a chain step.
  auto s = HkdfSha256("seed", "Tq3RmZ8vKe1Hs7N+", "", 64).value;
  auto m = BuildKeyBySeed("seed", "Tq3RmZ8vKe1Hs7N+").value;
  EXPECT_EQ(m.Key, s.substr(0, 32));
  EXPECT_EQ(m.ChainCode, s.substr(32, 32));
}

TEST(AddressCoin, BuildAndText) {
  // Computed independently (tests/keystore/fixed_wallet_vectors.py).
  const std::string pub = Unhex("e4d2a06f4429749cf199524f041a66126173f260cbdb929e44eeee5cc96052cd");
  AddressCoin a = BuildAddr("IM", pub);
  // 2 prefix bytes, 24 body bytes and a last byte holding the prefix length make 27; without a
  // prefix 25 remain. In the text the prefix stays readable, followed by the body in Base58 and
  // the length byte as a character of its own, where 2 becomes '3'.
  ASSERT_EQ(a.size(), 27u);
  EXPECT_EQ(a.Bytes().substr(0, 2), "IM");
  EXPECT_EQ(a.Bytes().back(), '\x02');
  EXPECT_EQ(a.B58String(), "IMGtV8mpDpFSrFGJZXqT1Es9arM387dNYTz3");
  EXPECT_EQ(BuildAddr("", pub).size(), 25u);
  EXPECT_EQ(BuildAddr("", pub).B58String().back(), '1');  // Base58 of the byte 0
  EXPECT_EQ(AddressCoin().B58String(), "");
  // A length byte that points past the body is no address.
  EXPECT_EQ(AddressCoin(std::string("ab\x09", 3)).B58String(), "");
  EXPECT_EQ(AddressCoin(std::string("\x00", 1)).B58String(), "1");
}

TEST(Rand, SizesAndInjectedFailure) {
  auto a = Rand32Byte(), b = Rand32Byte();
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.value.size(), 32u);
  EXPECT_NE(a.value, b.value);
  EXPECT_EQ(Rand16Byte().value.size(), 16u);
  // A source fills the buffer it is given and returns an error, so a failure can be forced without
  // involving the system's generator.
  RandSource broken = [](unsigned char*, size_t) { return utils::Error("entropy gone"); };
  auto f = Rand16Byte(broken);
  EXPECT_EQ(f.err.Text(), "entropy gone");
  // A failed draw still returns 16 bytes, all zero, so callers must look at err and not at the
  // size.
  EXPECT_EQ(f.value, std::string(16, '\0'));
}

}  // namespace
