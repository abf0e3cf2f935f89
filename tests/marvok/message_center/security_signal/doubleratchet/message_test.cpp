// Header encoding: 40 bytes, little-endian counters, then the key.
#include "marvok/message_center/security_signal/doubleratchet/message.h"

#include <gtest/gtest.h>

#include "test_helpers.h"

namespace marvok::message_center::security_signal::doubleratchet {
namespace {

using testing::Hex;
using testing::KeyFill;

TEST(MessageHeaderTest, EncodeLayout) {
  MessageHeader h{KeyFill(0xa0), 1, 2};
  MessageEncHeader e = h.Encode();
  ASSERT_EQ(e.Bytes.size(), 40u);
  EXPECT_EQ(Hex(e.Bytes.substr(0, 8)), "0100000002000000");
  EXPECT_EQ(e.Bytes.substr(8), KeyFill(0xa0).ToBytes());

  MessageHeader big{Key{}, 0x01020304, 0xfffffffe};
  EXPECT_EQ(Hex(big.Encode().Bytes.substr(0, 8)), "04030201feffffff");
}

TEST(MessageHeaderTest, DecodeRoundTripAndLength) {
  MessageHeader h{KeyFill(7), 123456, 0xffffffff};
  auto [back, err] = h.Encode().Decode();
  ASSERT_FALSE(err);
  EXPECT_EQ(back.DH, h.DH);
  EXPECT_EQ(back.N, h.N);
  EXPECT_EQ(back.PN, h.PN);
  for (size_t n : {0u, 39u, 41u, 88u}) {
    EXPECT_EQ(MessageEncHeader{std::string(n, 'x')}.Decode().err.Text(),
              "encoded message header must be " + std::string("40 bytes, ") + std::to_string(n) + " given");
  }
}

}  // namespace
}  // namespace marvok::message_center::security_signal::doubleratchet
