/*
 * Does arithmetic on big-endian byte strings one byte at a time. Inputs of unequal length are
 * trimmed or read right-aligned through At, so leading zeros do not affect a result. Functions
 * that return a number trim it last, so equal numbers come out as equal bytes.
 */
#include "marvok/nodeStore/bigint.h"

#include <algorithm>

namespace marvok::nodeStore {

namespace {

std::string_view Trimmed(std::string_view a) {
  size_t i = 0;
  while (i < a.size() && a[i] == 0) i++;
  return a.substr(i);
}

// Byte i of x when x is right-aligned in a field of len bytes.
inline uint8_t At(std::string_view x, size_t len, size_t i) {
  size_t off = len - x.size();
  return i < off ? 0 : static_cast<uint8_t>(x[i - off]);
}

}  // namespace

utils::Bytes TrimLeadingZeros(std::string_view a) { return utils::Bytes(Trimmed(a)); }

int CompareUint(std::string_view a, std::string_view b) {
  a = Trimmed(a);
  b = Trimmed(b);
  // With leading zeros gone, the longer string is the larger number.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); i++) {
    uint8_t x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

utils::Bytes XorUint(std::string_view a, std::string_view b) {
  size_t len = std::max(a.size(), b.size());
  utils::Bytes out(len, '\0');
  for (size_t i = 0; i < len; i++) out[i] = static_cast<char>(At(a, len, i) ^ At(b, len, i));
  return TrimLeadingZeros(out);
}

int CompareDistance(std::string_view a, std::string_view b, std::string_view target) {
  if (a.size() == b.size() && b.size() == target.size()) {
    // Common case (ids of one length): the first differing byte of a and b
    // decides.
    for (size_t i = 0; i < a.size(); i++) {
      if (a[i] == b[i]) continue;
      uint8_t t = static_cast<uint8_t>(target[i]);
      // For a 01, b 02 and target 03 the distances are 02 and 01, so b is nearer and the result is
      // 1.
      return (static_cast<uint8_t>(a[i]) ^ t) < (static_cast<uint8_t>(b[i]) ^ t) ? -1 : 1;
    }
    return 0;
  }
  size_t len = std::max({a.size(), b.size(), target.size()});
  for (size_t i = 0; i < len; i++) {
    uint8_t t = At(target, len, i);
    uint8_t da = At(a, len, i) ^ t;
    uint8_t db = At(b, len, i) ^ t;
    if (da != db) return da < db ? -1 : 1;
  }
  return 0;
}

utils::Bytes FlipBit(std::string_view a, uint32_t i) {
  size_t need = i / 8 + 1;
  size_t len = std::max(a.size(), need);
  utils::Bytes out(len, '\0');
  std::copy(a.begin(), a.end(), out.begin() + (len - a.size()));
  // Bit 9 of 01 lies in the second byte from the end with mask 02, giving 02 01.
  out[len - 1 - i / 8] = static_cast<char>(static_cast<uint8_t>(out[len - 1 - i / 8]) ^ (1u << (i % 8)));
  return TrimLeadingZeros(out);
}

utils::Bytes DivSmall(std::string_view a, uint32_t n) {
  utils::Bytes out(a.size(), '\0');
  uint64_t rem = 0;
  for (size_t i = 0; i < a.size(); i++) {
    // Long division: rem stays below n, so each quotient fits one byte. 01 00 divided by 3 gives
    // 00 55, trimmed to 55.
    uint64_t cur = (rem << 8) | static_cast<uint8_t>(a[i]);
    out[i] = static_cast<char>(cur / n);
    rem = cur % n;
  }
  return TrimLeadingZeros(out);
}

utils::Bytes MulSmall(std::string_view a, uint32_t k) {
  // A 32-bit k adds at most four bytes, so the last carry always fits.
  utils::Bytes out(a.size() + 4, '\0');
  uint64_t carry = 0;
  for (size_t i = 0; i < out.size(); i++) {
    size_t o = out.size() - 1 - i;
    uint64_t byte = i < a.size() ? static_cast<uint8_t>(a[a.size() - 1 - i]) : 0;
    uint64_t cur = byte * k + carry;
    out[o] = static_cast<char>(cur & 0xff);
    carry = cur >> 8;
  }
  return TrimLeadingZeros(out);
}

}  // namespace marvok::nodeStore
