// What building the node's identity needs of the key store: its current
// X25519 key pair with that pair's index, and the node's Ed25519 signing key
// opened with the password. The key store implements it; tests use doubles.
// Implementations must be safe from several tasks at once and return copies.
#pragma once

#include <cstdint>
#include <string_view>

#include "marvok/nodeStore/node.h"
#include "utils/result.h"

namespace marvok::nodeStore {

// An X25519 key pair as the key-store file holds it.
struct KeyPair {
  Key PublicKey{};
  Key PrivateKey{};
};

// One X25519 key pair and its derivation index (identity records carry the
// index's low 32 bits as V).
struct DHKeyPair {
  uint64_t Index = 0;
  nodeStore::KeyPair KeyPair;
};

// The node's signing key.
struct NetKey {
  utils::Bytes PrivateKey;  // 64-byte Ed25519 secret key
  utils::Bytes PublicKey;   // 32-byte Ed25519 public key
};

inline constexpr const char* ERROR_signing_key_length = "signing key length error";

class KeystoreInterface {
 public:
  virtual ~KeystoreInterface() = default;
  // The current X25519 key pair; no password needed.
  virtual utils::Result<DHKeyPair> GetDHKeyPair() const = 0;
  // The signing key; the key store's error (e.g. "password fail") otherwise.
  virtual utils::Result<NetKey> GetNetAddr(std::string_view password) const = 0;
};

// The node's own identity record: Id and EPuk from the signing key, CPuk and
// V from the current X25519 pair, signed. The key store's error unchanged
// (and no record) when it refuses; ERROR_signing_key_length when the signing
// key it gives is not a 64-byte secret key with a 32-byte public key.
utils::Result<IdInfo> BuildIdinfo(const KeystoreInterface& key, std::string_view password);

}  // namespace marvok::nodeStore
