// Ed25519 keys of wallet addresses and the node's signatures (libsodium).
//
// A private key is 64 bytes: the 32-byte seed followed by the public key, the
// form every key-store operation returns. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "utils/result.h"

namespace keystore::crypto {

inline constexpr const char* ERROR_ed25519_seed_length = "ed25519: bad seed length";
inline constexpr const char* ERROR_ed25519_private_key_length = "ed25519: bad private key length";

struct Ed25519KeyPair {
  utils::Bytes PrivateKey;  // 64 bytes
  utils::Bytes PublicKey;   // 32 bytes
};

// The key pair whose 32-byte seed is given.
utils::Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed);
// The 64-byte signature of message by a 64-byte private key.
utils::Result<utils::Bytes> Ed25519Sign(std::string_view privateKey, std::string_view message);
// True when sig is a valid signature of message under the 32-byte public key.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view sig);

}  // namespace keystore::crypto
