// Base58 text form of ids and addresses, with the Bitcoin alphabet.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace keystore::base58 {

inline constexpr const char* ErrChecksum = "checksum error";
inline constexpr const char* ErrInvalidFormat =
    "invalid format: version and/or checksum bytes missing";

// Big-endian bytes to text; each leading zero byte becomes "1".
std::string Encode(std::string_view b);
// Text to bytes; a character outside the alphabet gives an empty result.
std::string Decode(std::string_view s);

}  // namespace keystore::base58
