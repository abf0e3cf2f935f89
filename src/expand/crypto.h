// Hash, MAC and curve primitives of the wallet derivation: HMAC-SHA512,
// PBKDF2-HMAC-SHA512, HASH160, BLAKE2b, secp256k1 (libsecp256k1) and NIST
// P-256 (OpenSSL) public keys, and scalar addition modulo the secp256k1
// order. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "utils/result.h"

namespace expand {

inline constexpr const char* ERROR_invalid_private_key = "invalid private key";
inline constexpr const char* ERROR_invalid_public_key = "invalid public key";

utils::Bytes Sha256(std::string_view data);
utils::Bytes Sha512(std::string_view data);
utils::Bytes HmacSha512(std::string_view key, std::string_view data);
utils::Bytes Pbkdf2Sha512(std::string_view password, std::string_view salt, int iterations, size_t len);
// RIPEMD-160 of SHA-256.
utils::Bytes Hash160(std::string_view data);
// BLAKE2b with an output of outLen bytes (1..64).
utils::Bytes Blake2b(std::string_view data, size_t outLen);

// secp256k1 -----------------------------------------------------------------
// True for a 32-byte scalar in [1, n-1].
bool Secp256k1ValidPrivate(std::string_view priv32);
// The public key of a valid private key: 33 bytes compressed or 65 uncompressed.
utils::Result<utils::Bytes> Secp256k1Public(std::string_view priv32, bool compressed);
// Re-encodes a public key (33 or 65 bytes) in the asked form.
utils::Result<utils::Bytes> Secp256k1Serialize(std::string_view pub, bool compressed);
// pub + tweak*G, compressed; fails when the tweak is not below n or the sum is
// the point at infinity.
utils::Result<utils::Bytes> Secp256k1PublicTweakAdd(std::string_view pub, std::string_view tweak32);
// (a + b) mod n as 32 big-endian bytes; any lengths and values.
utils::Bytes AddScalarsMod(std::string_view a, std::string_view b);
// True when the 32-byte big-endian number is below the secp256k1 order.
bool Secp256k1BelowOrder(std::string_view b32);

// NIST P-256 ----------------------------------------------------------------
// The public point (X, Y as 32 big-endian bytes each) of a scalar in [1, n-1].
struct P256Point {
  utils::Bytes X, Y;
};
utils::Result<P256Point> P256Public(std::string_view priv32);
// 0x02/0x03 by Y's parity, then X.
utils::Bytes P256Compressed(const P256Point& p);

}  // namespace expand
