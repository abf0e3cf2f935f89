#include "keystore/base58/base58.h"

#include <array>
#include <cstdint>
#include <vector>

namespace keystore::base58 {

namespace {
constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 255;
  for (int i = 0; i < 58; i++) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> b58 = MakeTable();
}  // namespace

// The number is worked on in limbs of five base-58 digits and taken in
// 32 bits at a time, so a long input costs about a twentieth of the work of
// a digit-by-digit conversion (64 KiB in well under a second).
std::string Encode(std::string_view b) {
  constexpr uint64_t kLimb = 58ull * 58 * 58 * 58 * 58;  // 58^5 < 2^32
  size_t zeros = 0;
  while (zeros < b.size() && b[zeros] == 0) zeros++;
  // Base-58^5 limbs, least significant first.
  std::vector<uint32_t> limbs;
  limbs.reserve((b.size() - zeros) * 138 / 500 + 2);
  size_t i = zeros;
  // The first chunk takes what is left over of whole 4-byte chunks.
  size_t chunk = (b.size() - zeros) % 4;
  if (chunk == 0) chunk = 4;
  while (i < b.size()) {
    uint64_t carry = 0;
    for (size_t k = 0; k < chunk; k++) carry = (carry << 8) | static_cast<uint8_t>(b[i + k]);
    const uint64_t mult = uint64_t{1} << (8 * chunk);
    i += chunk;
    chunk = 4;
    for (auto& d : limbs) {
      const uint64_t t = static_cast<uint64_t>(d) * mult + carry;
      d = static_cast<uint32_t>(t % kLimb);
      carry = t / kLimb;
    }
    while (carry) {
      limbs.push_back(static_cast<uint32_t>(carry % kLimb));
      carry /= kLimb;
    }
  }
  // Base-58 digits, least significant first, without leading zero digits.
  std::vector<uint8_t> digits;
  digits.reserve(limbs.size() * 5);
  for (uint32_t l : limbs) {
    for (int k = 0; k < 5; k++) {
      digits.push_back(static_cast<uint8_t>(l % 58));
      l /= 58;
    }
  }
  while (!digits.empty() && digits.back() == 0) digits.pop_back();
  std::string out;
  out.reserve(zeros + digits.size());
  out.append(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::string Decode(std::string_view s) {
  size_t ones = 0;
  while (ones < s.size() && s[ones] == '1') ones++;
  // Base-256 bytes, least significant first.
  std::vector<uint8_t> bytes;
  bytes.reserve(s.size() * 733 / 1000 + 1);
  for (size_t i = ones; i < s.size(); i++) {
    uint8_t v = b58[static_cast<uint8_t>(s[i])];
    if (v == 255) return {};
    uint32_t carry = v;
    for (auto& d : bytes) {
      carry += static_cast<uint32_t>(d) * 58;
      d = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::string out(ones, '\0');
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(static_cast<char>(*it));
  return out;
}

}  // namespace keystore::base58
