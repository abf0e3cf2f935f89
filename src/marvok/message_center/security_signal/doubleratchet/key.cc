#include "marvok/message_center/security_signal/doubleratchet/key.h"

#include <algorithm>

namespace marvok::message_center::security_signal::doubleratchet {

std::string Key::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size());
  for (uint8_t b : *this) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

bool Key::IsZero() const {
  uint8_t acc = 0;
  for (uint8_t b : *this) acc |= b;
  return acc == 0;
}

Key Key::FromBytes(std::string_view b) {
  Key k{};
  std::copy_n(reinterpret_cast<const uint8_t*>(b.data()), std::min(b.size(), k.size()), k.begin());
  return k;
}

std::shared_ptr<const DHPair> NewDHPair(const Key& privateKey, const Key& publicKey) {
  return std::make_shared<dhPair>(privateKey, publicKey);
}

}  // namespace marvok::message_center::security_signal::doubleratchet
