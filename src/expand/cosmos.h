// The ATOM key: a BIP-32 private derivation that reads its path as text, from
// the raw mnemonic text along "m/44'/118'/0'/0/0", and the "cosmos" bech32
// address of a private key. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "utils/result.h"

namespace expand {

inline constexpr const char* AtomPath = "m/44'/118'/0'/0/0";

// Path errors; printf-style templates filled with the path (and element number).
inline constexpr const char* ERROR_path_no_separators = "path '%s' doesn't contain '/' separators";
inline constexpr const char* ERROR_path_empty_element = "path %q with split element #%d is an empty string";
inline constexpr const char* ERROR_path_invalid = "invalid BIP 32 path %s: %w";

struct PubKeys {
  utils::Bytes Key;  // 33-byte compressed secp256k1 public key
  // The bech32 "cosmos" text of RIPEMD-160(SHA-256(Key)).
  std::string Address() const;
};

struct PrivKey {
  utils::Bytes Key;  // 32-byte private key
  PubKeys PubKey() const;
};

// HMAC-SHA512 of data under key, split into its two halves.
std::pair<utils::Bytes, utils::Bytes> i64(std::string_view key, std::string_view data);
// (a + b) mod the secp256k1 order, 32 bytes.
utils::Bytes addScalars(std::string_view a, std::string_view b);
// One private child step: the child key and chain code.
std::pair<utils::Bytes, utils::Bytes> derivePrivateKey(std::string_view key, std::string_view chainCode,
                                                       uint32_t index, bool hardened);
utils::Result<utils::Bytes> DerivePrivateKeyForPath(std::string_view key, std::string_view chainCode,
                                                    std::string_view path);
// The ATOM private key of a mnemonic text taken byte for byte.
utils::Bytes GetPrivateKeyAtom(std::string_view mnemonic);
// The ATOM address of a private key.
std::string GetAdd(std::string_view priv);

}  // namespace expand
