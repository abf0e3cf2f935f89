// The ratchet's 32-byte key and its DH-pair interface.
//
// `Key` holds every 32-byte value of the ratchet: X25519 private and public
// keys, root, chain, header and message keys. `DHPair` is what the ratchet
// asks of a key pair; any pair type that can hand out its two keys fits (the
// own identity pair of a node, or a pair made by `GenerateDH`). `NewDHPair`
// makes the plain pair used inside this package. All of these are immutable
// values once made and safe to share between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace marvok::message_center::security_signal::doubleratchet {

inline constexpr size_t KeySize = 32;

struct Key : std::array<uint8_t, KeySize> {
  // 64 lower-case hexadecimal digits, two per byte in byte order.
  std::string String() const;
  bool IsZero() const;
  // The 32 bytes as a byte string.
  utils::Bytes ToBytes() const { return utils::Bytes(reinterpret_cast<const char*>(data()), size()); }
  // The first 32 bytes of b, zero-padded when b is shorter.
  static Key FromBytes(std::string_view b);
};

// A key pair as the ratchet sees it.
class DHPair {
 public:
  virtual ~DHPair() = default;
  virtual Key GetPrivateKey() const = 0;
  virtual Key GetPublicKey() const = 0;
};

// A private key, then its public key.
class dhPair final : public DHPair {
 public:
  dhPair(const Key& privateKey, const Key& publicKey) : privateKey_(privateKey), publicKey_(publicKey) {}
  Key GetPrivateKey() const override { return privateKey_; }
  Key GetPublicKey() const override { return publicKey_; }

 private:
  Key privateKey_;
  Key publicKey_;
};

std::shared_ptr<const DHPair> NewDHPair(const Key& privateKey, const Key& publicKey);

}  // namespace marvok::message_center::security_signal::doubleratchet

template <>
struct std::hash<marvok::message_center::security_signal::doubleratchet::Key> {
  size_t operator()(const marvok::message_center::security_signal::doubleratchet::Key& k) const noexcept {
    return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
  }
};
