// Helpers for node-store tests: ids written as hexadecimal or small numbers.
#pragma once

#include <cstdint>
#include <string>

#include "common/hex.h"
#include "utils/result.h"

namespace marvok::nodeStore::testing {

// Bytes from hexadecimal text (two digits per byte).
inline utils::Bytes Hex(const std::string& hex) { return test_common::Unhex(hex); }

// A 32-byte id holding the number n (big-endian, zero-padded).
inline utils::Bytes Id32(uint64_t n) {
  utils::Bytes out(32, '\0');
  for (int i = 0; i < 8; i++) out[31 - i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

// 32 bytes of the same value.
inline utils::Bytes Fill32(uint8_t b) { return utils::Bytes(32, static_cast<char>(b)); }

}  // namespace marvok::nodeStore::testing
