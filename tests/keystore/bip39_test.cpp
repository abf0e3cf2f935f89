// BIP-39 mnemonics over the embedded English and simplified-Chinese lists.
#include <gtest/gtest.h>

#include "common/hex.h"
#include "keystore/crypto/bip39.h"

namespace {

using namespace keystore::crypto;
using test_common::Hex;
using test_common::Unhex;

// Checks the conversions between entropy, mnemonic words and seed over two word lists. NewMnemonic
// turns raw entropy bytes into words, EntropyFromMnemonic goes the other way, and NewSeed derives
// a seed from the words and a passphrase. Both mnemonic conversions are given their word list as
// an argument. Beside them there is a process-wide list, which the last test switches and leaves
// set to English. Failures are compared by their error text, not only by their presence.
TEST(Bip39, EmbeddedLists) {
  const WordList& en = EnglishWordList();
  const WordList& cn = ChineseSimplifiedWordList();
  // A list has 2^11 = 2048 words, so one word stands for 11 bits. The size is asserted first
  // because front() and back() need a non-empty list.
  ASSERT_EQ(en.size(), 2048u);
  ASSERT_EQ(cn.size(), 2048u);
  EXPECT_EQ(en.front(), "abandon");
  EXPECT_EQ(en.back(), "zoo");
  // The list holds UTF-8 text, so this single character is three bytes.
  EXPECT_EQ(cn.front(), "\xe7\x9a\x84");  // 的
  EXPECT_EQ(cn.back(), "\xe6\xad\x87");   // 歇
}

// Published BIP-39 vectors (passphrase "TREZOR").
TEST(Bip39, EnglishVectors) {
  // The checksum adds one bit per 32 bits of entropy: 16 bytes give 128 + 4 = 132 bits, or 12
  // words, and 32 bytes give 256 + 8 = 264 bits, or 24 words. The last of 12 words thus holds 7
  // entropy bits and 4 checksum bits, which is why all-zero entropy ends in "about" (index 3) and
  // not in "abandon" (index 0). The seed is 64 bytes for either length.
  struct Case {
    const char *entropy, *words, *seed;
  } cases[] = {
      {"00000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e53495531f09a6987599d18264c1e1c92f2cf141630c7a3c4ab7c81b2f001698e7463b04"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow",
       "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6fa457fe1296106559a3c80937a1c1069be3a3a5bd381ee6260e8d9739fce1f607"},
      {"80808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
       "d71de856f81a8acc65e6fc851a38d4d7ec216fd0796d0a6827a3ad6ed5511a30fa280f12eb2e47ed2ac03b5c462a0358d18d69fe4f985ec81778c1b370b652a8"},
      {"ffffffffffffffffffffffffffffffff", "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
       "ac27495480225222079d7be181583751e86f571027b0497b5b5d11218e0a8a13332572917f0f8e5a589620c6f15b11c61dee327651a14c34e18231052e48c069"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon art",
       "bda85446c68413707090a52022edd26a1c9462295029f2e60cd7c4f2bbd3097170af7a4d73245cafa9c3cca8d561a7c3de6f5d4a10be8ed2a5e608d68f92fcc8"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank year wave sausage worth useful legal "
       "winner thank year wave sausage worth title",
       "bc09fca1804f7e69da93c2f2028eb238c227f2e9dda30cd63699232578480a4021b146ad717fbb7e451ce9eb835f43620bf5c514db0f8add49f5d121449d3e87"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote",
       "dd48c104698c30cfe2b6142103248622fb7bb0ff692eebb00089b32d22484e1613912f0a5b694407be899ffd31ed3992c456cdf60f5d4564b8ba3f05a69890ad"},
      {"9e885d952ad362caeb4efe34a8e91bd2", "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
       "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e5476c91689f9c8a54fd55bd38606aa6a8595ad213d4c9c9f9aca3fb217069a41028"},
      {"68a79eaca2324873eacc50cb9c6eca8cc68ea5d936f98787c60c7ebc74e6ce7c",
       "hamster diagram private dutch cause delay private meat slide toddler razor book happy fancy gospel tennis "
       "maple dilemma loan word shrug inflict delay length",
       "64c87cde7e12ecf6704ab95bb1408bef047c22db4cc7491c4271d170a1b213d20b385bc1588d9c7b38f1b39d415665b8a9030c9ec653d75e65f847d8fc1fc440"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entropy);
    auto [words, err] = NewMnemonic(Unhex(c.entropy), EnglishWordList());
    ASSERT_FALSE(err);
    EXPECT_EQ(words, c.words);
    // Starts from the table's words instead of the ones just computed, so each direction is
    // checked on its own.
    auto back = EntropyFromMnemonic(c.words, EnglishWordList());
    ASSERT_FALSE(back.err);
    EXPECT_EQ(Hex(back.value), c.entropy);
    // No word list is passed: BIP-39 derives the seed from the sentence itself and the passphrase,
    // not from the entropy.
    EXPECT_EQ(Hex(NewSeed(c.words, "TREZOR")), c.seed);
  }
}

// Computed with python3-mnemonic's Mnemonic("chinese_simplified").
TEST(Bip39, ChineseVectors) {
  // There is no seed column, so only the mapping between entropy and words is compared. The
  // 20-byte row gives 160 + 5 = 165 bits, or 15 words.
  struct Case {
    const char *entropy, *words;
  } cases[] = {
      {"00000000000000000000000000000000", "的 的 的 的 的 的 的 的 的 的 的 在"},
      {"ffffffffffffffffffffffffffffffff", "歇 歇 歇 歇 歇 歇 歇 歇 歇 歇 歇 逻"},
      {"0123456789abcdef0123456789abcdef01234567", "这 长 苦 第 票 胎 主 宁 讨 占 骑 沸 原 秘 软"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "枪 疫 霉 尝 俩 闹 饿 贤 枪 疫 霉 尝 俩 闹 饿 贤 枪 疫 霉 尝 俩 闹 饿 搭"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entropy);
    auto [words, err] = NewMnemonic(Unhex(c.entropy), ChineseSimplifiedWordList());
    ASSERT_FALSE(err);
    // The exact comparison also fixes the separator: one space between words and none at either
    // end.
    EXPECT_EQ(words, c.words);
    auto back = EntropyFromMnemonic(c.words, ChineseSimplifiedWordList());
    ASSERT_FALSE(back.err);
    EXPECT_EQ(Hex(back.value), c.entropy);
  }
}

TEST(Bip39, Separators) {
  // Built with a count, because a string made from a plain literal would stop at the first zero
  // byte.
  const std::string want(16, '\0');
  // Leading blanks, a tab, a final newline, a double space and the ideographic space U+3000 must
  // separate words without producing empty ones, or the count would no longer be 12. The second
  // literal is split after \x80 because a hex escape would otherwise swallow the "aba" that
  // follows.
  for (const char* m :
       {"  abandon abandon abandon abandon abandon abandon\tabandon abandon abandon abandon abandon about\n",
        "abandon\xe3\x80\x80" "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon  about"}) {
    auto r = EntropyFromMnemonic(m, EnglishWordList());
    ASSERT_FALSE(r.err) << m;
    EXPECT_EQ(r.value, want);
  }
}

TEST(Bip39, Refusals) {
  // BIP-39 entropy is 16 to 32 bytes in steps of 4. Here 12 and 36 are multiples of 4 outside that
  // range, while 15, 17 and 21 are not multiples of 4.
  for (size_t n : {0u, 12u, 15u, 17u, 20u + 1u, 36u})
    EXPECT_EQ(NewMnemonic(std::string(n, 'e'), EnglishWordList()).err.Text(), ERROR_entropy_length) << n;
  // A wrong word count, an unknown word or a capital letter gives ERROR_invalid_mnemonic. Twelve
  // known words with the wrong checksum bits give ERROR_mnemonic_checksum: twelve times "abandon"
  // carries checksum 0 where all-zero entropy needs 3.
  struct Case {
    const char* words;
    const char* err;
  } cases[] = {
      {"", ERROR_invalid_mnemonic},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about", ERROR_invalid_mnemonic},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       ERROR_invalid_mnemonic},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon secretword",
       ERROR_invalid_mnemonic},
      {"Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       ERROR_invalid_mnemonic},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       ERROR_mnemonic_checksum},
      {"zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo", ERROR_mnemonic_checksum},
  };
  for (const auto& c : cases) {
    auto r = EntropyFromMnemonic(c.words, EnglishWordList());
    EXPECT_EQ(r.err.Text(), c.err) << c.words;
    // The value stays empty even when only the checksum fails, so no unverified entropy is handed
    // out.
    EXPECT_TRUE(r.value.empty());
    // The refusal never quotes the words.
    EXPECT_EQ(r.err.Text().find("secretword"), std::string::npos);
  }
  // English words are not Chinese ones.
  EXPECT_EQ(EntropyFromMnemonic("abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                                "abandon about",
                                ChineseSimplifiedWordList())
                .err.Text(),
            ERROR_invalid_mnemonic);
}

TEST(Bip39, ProcessWideList) {
  SetWordList(ChineseSimplifiedWordList());
  // Compares addresses, not contents: GetWordList must refer to the very list that was set, not to
  // a copy.
  EXPECT_EQ(&GetWordList(), &ChineseSimplifiedWordList());
  // The setting outlives the test, so ending on English keeps the Chinese list from reaching tests
  // run later in the same process.
  SetWordList(EnglishWordList());
  EXPECT_EQ(&GetWordList(), &EnglishWordList());
}

}  // namespace
