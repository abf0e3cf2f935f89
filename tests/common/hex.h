// Hex text helpers shared by every test program: bytes to lower-case hex and
// back, so that expected values can be written as test vectors. Header only;
// pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace test_common {

// Two hex digits per byte, either case; a trailing odd digit is ignored.
inline std::string Unhex(std::string_view h) {
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(v(h[i]) << 4 | v(h[i + 1])));
  return out;
}

// Lower-case, two digits per byte in byte order.
inline std::string Hex(std::string_view b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

}  // namespace test_common
