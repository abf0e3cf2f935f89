#include "utils/utils.h"

#include <gtest/gtest.h>

namespace {

TEST(Codec, LittleEndian) {
  EXPECT_EQ(utils::Uint64ToBytes(1), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(utils::BytesToUint64(std::string("\x01\0\0\0\0\0\0\0", 8)), 1u);
  EXPECT_EQ(utils::BytesToUint64(std::string("\x01\0\0\0\0\0\0", 7)), 0u);
  EXPECT_EQ(utils::BytesToInt64(std::string(8, '\xff')), -1);
}

}  // namespace
