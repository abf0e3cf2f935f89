/*
 * Pins the hash and text encodings used for wallet addresses to published vectors: Keccak-256,
 * EIP-55, Bech32 and Bech32m, SegWit, CashAddr, Base58Check, hex and Base32. Where a decoder
 * exists, strings go both ways and damaged ones must be refused. Encoders without a decoder here
 * are compared with known texts only.
 */
#include "expand/encoding.h"

#include <gtest/gtest.h>

#include "test_hex.h"

namespace expand {
namespace {

using testing::Unhex;

TEST(EncodingTest, Keccak256Vectors) {
  // Keccak-256 as Ethereum uses it, with the padding from before the SHA-3 standard. A SHA3-256
  // routine gives other digests and fails here.
  EXPECT_EQ(Hex(Keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(Hex(Keccak256("abc")), "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
  // Inputs around the 136-byte rate.
  for (size_t n : {135u, 136u, 137u, 300u}) EXPECT_EQ(Keccak256(std::string(n, 'a')).size(), 32u);
  // 135 bytes leave one byte of the 136-byte block for padding, while 136 fill it and push the
  // padding into a second block.
  EXPECT_NE(Keccak256(std::string(135, 'a')), Keccak256(std::string(136, 'a')));
}

TEST(EncodingTest, Eip55Vectors) {
  for (const char* a : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                        "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
                        "0x52908400098527886E0F7030069857D2E4169EE7", "0xde709f2102306220921060314715629080e2fb77"}) {
    // Skips "0x" and drops the letter case, so the expected capitals can come only from the
    // checksum that Eip55 computes. The last two addresses cover results with all capitals and
    // with no capitals.
    std::string lower(a + 2);
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Eip55(Unhex(lower)), a);
  }
}

TEST(EncodingTest, Bech32ValidStrings) {
  // BIP-173 and BIP-350 valid checksums.
  struct Case { const char* s; Bech32Variant v; };
  const Case cases[] = {
      {"A12UEL5L", Bech32Variant::Bech32},
      {"abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", Bech32Variant::Bech32},
      {"split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w", Bech32Variant::Bech32},
      {"?1ezyfcl", Bech32Variant::Bech32},
      {"A1LQFN3A", Bech32Variant::Bech32m},
      {"abcdef1l7aum6echk45nj3s0wdvt2fg8x9yrzpqzd3ryx", Bech32Variant::Bech32m},
  };
  for (const Case& c : cases) {
    auto d = Bech32Decode(c.s);
    ASSERT_FALSE(d.err) << c.s;
    EXPECT_EQ(d.value.variant, c.v) << c.s;
    // Encoding the decoded parts must give back the string in lower case, even for upper-case
    // input such as A12UEL5L.
    auto e = Bech32Encode(d.value.hrp, d.value.data5, c.v);
    ASSERT_FALSE(e.err);
    std::string lower(c.s);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(e.value, lower);
  }
  // Each string breaks a rule: for example pzry9x0s0muk has no separator, 1pzry9x0s0muk has an
  // empty prefix, x1b4n0q5v uses "b", which is outside the alphabet, li1dgmt3 has five characters
  // where the checksum needs six, and a12UEL5L mixes cases.
  for (const char* bad : {"pzry9x0s0muk", "1pzry9x0s0muk", "x1b4n0q5v", "li1dgmt3", "A1G7SGD8", "10a06t8",
                          "1qzzfhee", "a12UEL5L", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxx"}) {
    EXPECT_TRUE(Bech32Decode(bad).err) << bad;
  }
}

TEST(EncodingTest, SegwitAddresses) {
  // BIP-173 examples.
  auto a = SegwitEncode("bc", 0, Unhex("751e76e8199196d454941c45d1b3a323f1433bd6"));
  EXPECT_EQ(a.value, "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4");
  auto b = SegwitEncode("tb", 0, Unhex("1863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262"));
  EXPECT_EQ(b.value, "tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sl5k7");
  // BIP-350 example (version 1, bech32m).
  auto c = SegwitEncode("bc", 1, Unhex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"));
  EXPECT_EQ(c.value, "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0");
  // Version 0 allows programs of 20 or 32 bytes, so 21 is refused. The next check uses a valid
  // length but a version above the limit of 16.
  EXPECT_EQ(SegwitEncode("bc", 0, std::string(21, 'x')).err.Text(), ERROR_witness_program);
  EXPECT_TRUE(SegwitEncode("bc", 17, std::string(20, 'x')).err);
}

TEST(EncodingTest, CashAddrExamples) {
  // Examples of the CashAddr description (P2PKH, 160-bit hash).
  EXPECT_EQ(CashAddrEncode("bitcoincash", 0, Unhex("f5bf48b397dae70be82b3cca4793f8eb2b6cdac9")),
            "bitcoincash:qr6m7j9njldwwzlg9v7v53unlr4jkmx6eylep8ekg2");
  EXPECT_EQ(CashAddrEncode("bchtest", 0x08, Unhex("f5bf48b397dae70be82b3cca4793f8eb2b6cdac9")),
            "bchtest:pr6m7j9njldwwzlg9v7v53unlr4jkmx6eyvwc0uz5t");
  // Same version and hash as the bchtest case, yet the last eight characters differ, because the
  // checksum also covers the prefix.
  EXPECT_EQ(CashAddrEncode("pref", 0x08, Unhex("f5bf48b397dae70be82b3cca4793f8eb2b6cdac9")),
            "pref:pr6m7j9njldwwzlg9v7v53unlr4jkmx6ey65nvtks5");
  EXPECT_EQ(CashAddrEncode("prefix", 0x78, Unhex("f5bf48b397dae70be82b3cca4793f8eb2b6cdac9")),
            "prefix:0r6m7j9njldwwzlg9v7v53unlr4jkmx6ey3qnjwsrf");
  EXPECT_EQ(CashAddrEncode("bitcoincash", 0, Unhex("76a04053bda0a88bda5177b86a15c3b29f559873")),
            "bitcoincash:qpm2qsznhks23z7629mms6s4cwef74vcwvy22gdx6a");
}

TEST(EncodingTest, Base58CheckAndHex) {
  // The BIP-32 vector 1 master WIF-free check: a known P2PKH address.
  EXPECT_EQ(Base58CheckEncode(0, Unhex("010966776006953d5567439e5e39f86a0d273bee")),
            "16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvM");
  auto d = Base58CheckDecode("16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvM");
  ASSERT_FALSE(d.err);
  EXPECT_EQ(d.value.version, 0);
  EXPECT_EQ(Hex(d.value.payload), "010966776006953d5567439e5e39f86a0d273bee");
  // Only the last character differs from the valid address, so the checksum has to catch it.
  EXPECT_TRUE(Base58CheckDecode("16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvN").err);
  EXPECT_TRUE(Base58CheckDecode("").err);
  // The explicit length keeps the leading zero byte, which would otherwise end the C string at
  // once.
  EXPECT_EQ(Hex(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_TRUE(FromHex("abc").err);
  EXPECT_TRUE(FromHex("zz").err);
  EXPECT_EQ(FromHex("00FF").value, std::string("\x00\xff", 2));
  // Output is lower case without "=" padding. "f" is 01100110, split into 01100 (12, "m") and 110
  // filled up to 11000 (24, "y").
  EXPECT_EQ(Base32Lower("f"), "my");
  EXPECT_EQ(Base32Lower("foobar"), "mzxw6ytboi");
}

}  // namespace
}  // namespace expand
