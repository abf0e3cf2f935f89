#include "keystore/base58/base58.h"

#include <gtest/gtest.h>

namespace {

TEST(Base58, RoundTripWithLeadingZeros) {
  EXPECT_EQ(keystore::base58::Encode(std::string("\0\0\x01", 3)), "112");
  EXPECT_EQ(keystore::base58::Decode("112"), std::string("\0\0\x01", 3));
}

}  // namespace
