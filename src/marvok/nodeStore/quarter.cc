/*
 * Derives the further addresses of an id by XOR with fixed multiples of an even fraction of the
 * largest 256-bit number, kept in lists that are built on first use.
 */
#include "marvok/nodeStore/quarter.h"

#include "marvok/nodeStore/bigint.h"
#include "marvok/nodeStore/settings.h"
#include "utils/utils.h"

namespace marvok::nodeStore {

namespace {

// 2^256 - 1 from its 64-digit hexadecimal text.
utils::Bytes MaxUint256() {
  static const char* kHex = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
  utils::Bytes out;
  for (size_t i = 0; kHex[i] && kHex[i + 1]; i += 2) {
    // Handles 0-9 and lowercase a-f only; the pair ff becomes 15 << 4 | 15 = 255.
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    out.push_back(static_cast<char>(nib(kHex[i]) << 4 | nib(kHex[i + 1])));
  }
  return out;
}

}  // namespace

std::vector<utils::Bytes> initData(uint32_t n) {
  std::vector<utils::Bytes> out;
  // Keeps a zero n away from the division; n = 1 would have no multiples anyway.
  if (n < 2) return out;
  utils::Bytes step = DivSmall(MaxUint256(), n);
  // For n = 4 the list holds three entries: step, 2 * step and 3 * step.
  for (uint32_t k = 1; k < n; k++) out.push_back(MulSmall(step, k));
  return out;
}

const std::vector<utils::Bytes>& Number_quarter() {
  static const std::vector<utils::Bytes> v = initData(4);
  return v;
}

const std::vector<utils::Bytes>& Number_interval() {
  static const std::vector<utils::Bytes> v = initData(16);
  return v;
}

std::vector<AddressNet> GetQuarterLogicAddrNetByAddrNet(const AddressNet& id) {
  std::vector<AddressNet> out;
  out.reserve(4);
  out.push_back(id);
  for (const auto& q : Number_quarter())
    out.push_back(utils::FullHighPositionZero(XorUint(id, q), Addr_byte_length));
  return out;
}

}  // namespace marvok::nodeStore
