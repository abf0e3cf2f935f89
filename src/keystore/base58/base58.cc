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

std::string Encode(std::string_view b) {
  size_t zeros = 0;
  while (zeros < b.size() && b[zeros] == 0) zeros++;
  // Base-58 digits, least significant first.
  std::vector<uint8_t> digits;
  digits.reserve(b.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < b.size(); i++) {
    uint32_t carry = static_cast<uint8_t>(b[i]);
    for (auto& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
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
