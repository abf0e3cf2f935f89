/*
 * Checks Encode and Decode against each other and against fixed pairs, then compares Encode with a
 * slow, independent conversion written here. Round trips alone would miss an error that both
 * directions share, which is why the literal pairs and ReferenceEncode matter. Inputs are
 * generated by fixed formulas, so a failure repeats on every run.
 */
#include "keystore/base58/base58.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using keystore::base58::Decode;
using keystore::base58::Encode;

// Takes ints so that values such as 0xff need no cast in the braces, and keeps zero bytes that a C
// string literal would end at.
std::string B(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s.push_back(static_cast<char>(x));
  return s;
}

TEST(Base58, KnownPairsBothWays) {
  struct Pair {
    std::string bytes, text;
  };
  // Each leading zero byte becomes one '1', and the rest is a base-58 number: {0, 0, 1} gives "11"
  // plus digit 1, written '2'.
  const std::vector<Pair> pairs = {
      {"", ""},
      {B({0}), "1"},
      {B({0, 0, 1}), "112"},
      {B({0, 0xff}), "15Q"},
      {"a", "2g"},
      {"abc", "ZiCa"},
      {"hello world", "StV1DL6CwTryKyV"},
      {B({0xff, 0xff, 0xff, 0xff}), "7YXq9G"},
      {std::string(32, '\0'), std::string(32, '1')},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(Encode(p.bytes), p.text);
    EXPECT_EQ(Decode(p.text), p.bytes);
  }
}

TEST(Base58, CharactersOutsideTheAlphabetGiveNothing) {
  for (const char* s : {"0", "O", "I", "l", "11O", "2g0", "Zi Ca", "+", "ZiCa\n", "\xc3\xa9"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Decode(s), "");
  }
  // The explicit length keeps the NUL in the input; as a plain C string this would be the valid
  // "2g".
  EXPECT_EQ(Decode(std::string("2g\0", 3)), "");
}

TEST(Base58, RoundTripKeepsLeadingZeros) {
  // Ids as they come out of 256-bit arithmetic: any number of leading zeros.
  for (size_t zeros = 0; zeros < 4; zeros++) {
    for (int seed = 0; seed < 20; seed++) {
      std::string b(zeros, '\0');
      for (int i = 0; i < 32; i++) b.push_back(static_cast<char>((seed * 131 + i * 17 + 1) & 0xff));
      EXPECT_EQ(Decode(Encode(b)), b);
    }
  }
}

// The digit-by-digit conversion: the encoder's answer on any input.
std::string ReferenceEncode(const std::string& b) {
  const char* alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  size_t zeros = 0;
  while (zeros < b.size() && b[zeros] == 0) zeros++;
  // Least significant digit first, so a carry out of the top is a push_back. For "a", 97 leaves
  // {39, 1}, read backwards as "2g".
  std::vector<int> digits;
  for (size_t i = zeros; i < b.size(); i++) {
    // Without the unsigned cast, bytes from 0x80 up would give a negative carry where char is
    // signed.
    int carry = static_cast<unsigned char>(b[i]);
    for (auto& d : digits) {
      carry += d * 256;
      d = carry % 58;
      carry /= 58;
    }
    // The carry stays at most 255, so one byte adds up to two digits.
    for (; carry; carry /= 58) digits.push_back(carry % 58);
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
  return out;
}

TEST(Base58, EveryLengthAndChunkBoundaryAsTheDigitByDigitConversion) {
  // Lengths around each 4-byte chunk and 5-digit limb boundary, inputs with
  // leading zeros, all-ones bytes and bytes that make zero limbs inside.
  for (size_t len = 0; len <= 70; len++) {
    for (int pattern = 0; pattern < 4; pattern++) {
      std::string b(len, '\0');
      for (size_t i = 0; i < len; i++) {
        switch (pattern) {
          case 0: b[i] = static_cast<char>((i * 131 + 7) & 0xff); break;
          case 1: b[i] = static_cast<char>(0xff); break;
          // i + 1 is at most 70, so the second half has no zero byte and exactly len / 2 zeros
          // lead.
          case 2: b[i] = i < len / 2 ? '\0' : static_cast<char>(i + 1); break;
          case 3: b[i] = i == 0 ? '\x01' : '\0'; break;
        }
      }
      SCOPED_TRACE(std::to_string(len) + "/" + std::to_string(pattern));
      ASSERT_EQ(Encode(b), ReferenceEncode(b));
      EXPECT_EQ(Decode(Encode(b)), b);
    }
  }
}

}  // namespace
