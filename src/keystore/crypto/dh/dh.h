// X25519 keys: the 32-byte `Key`, the two pair records and key agreement.
//
// `DHPair` holds (private, public) and is what a caller fills for an agreement:
// its own private key and the peer's public key. `KeyPair` holds (PublicKey,
// PrivateKey), the order of the key-store file. Both offer GetPrivateKey and
// GetPublicKey, so code written against either can take both. Plain values and
// pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace keystore::crypto::dh {

inline constexpr const char* ERROR_private_key_length = "Insufficient length of private key";

// A 32-byte X25519 private or public key, or any other 32-byte key.
struct Key : std::array<uint8_t, 32> {
  // 64 lower-case hex digits, in byte order.
  std::string String() const;
  // True when every byte is zero; reads all 32 bytes whatever they hold.
  bool IsZero() const;
  utils::Bytes ToBytes() const { return utils::Bytes(reinterpret_cast<const char*>(data()), size()); }
  // The first 32 bytes of b; a shorter b is padded with zero bytes.
  static Key FromBytes(std::string_view b);
};

class DHPair {
 public:
  DHPair() = default;
  DHPair(const Key& privateKey, const Key& publicKey) : privateKey_(privateKey), publicKey_(publicKey) {}
  Key GetPrivateKey() const { return privateKey_; }
  Key GetPublicKey() const { return publicKey_; }
  friend bool operator==(const DHPair&, const DHPair&) = default;

 private:
  Key privateKey_{};
  Key publicKey_{};
};

struct KeyPair {
  Key PublicKey{};
  Key PrivateKey{};
  Key GetPrivateKey() const { return PrivateKey; }
  Key GetPublicKey() const { return PublicKey; }
  friend bool operator==(const KeyPair&, const KeyPair&) = default;
};

inline DHPair NewDHPair(const Key& privateKey, const Key& publicKey) { return DHPair(privateKey, publicKey); }

// The pair of a 32-byte private key: PrivateKey is the bytes unchanged (no
// clamping stored), PublicKey = X25519(private, 9). Other lengths fail with
// ERROR_private_key_length and an empty pair.
utils::Result<KeyPair> GenerateKeyPair(std::string_view privateKey);

// X25519(pair's private key, pair's public key). An all-zero result (a
// low-order peer key) is returned as it is, not refused.
Key KeyExchange(const DHPair& pair);

}  // namespace keystore::crypto::dh
