// Text and hash forms of the coin addresses: hex, Base58Check, bech32 (with
// SegWit version-0 programs), CashAddr, RFC 4648 base32 and Keccak-256 with
// the EIP-55 checksum. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace expand {

inline constexpr const char* ERROR_bech32_hrp = "invalid bech32 human-readable part";
inline constexpr const char* ERROR_bech32_data = "invalid bech32 data";
inline constexpr const char* ERROR_bech32_checksum = "invalid bech32 checksum";
inline constexpr const char* ERROR_bech32_length = "invalid bech32 length";
inline constexpr const char* ERROR_witness_program = "invalid witness program";
inline constexpr const char* ERROR_hex = "invalid hex text";
inline constexpr const char* ERROR_base58check = "invalid base58check text";

// Lower-case hex, two digits per byte.
std::string Hex(std::string_view b);
utils::Result<utils::Bytes> FromHex(std::string_view s);

// SHA-256 of SHA-256.
utils::Bytes DoubleSha256(std::string_view b);
// version || payload || first 4 bytes of the double SHA-256, in Base58.
std::string Base58CheckEncode(uint8_t version, std::string_view payload);
// Version byte and payload of a Base58Check text.
struct Base58CheckDecoded {
  uint8_t version = 0;
  utils::Bytes payload;
};
utils::Result<Base58CheckDecoded> Base58CheckDecode(std::string_view s);

// Regroups bits (8 to 5 with padding, or 5 to 8 without).
utils::Result<utils::Bytes> ConvertBits(std::string_view data, int from, int to, bool pad);

enum class Bech32Variant { Bech32, Bech32m };
// hrp "1" data-characters checksum; data are 5-bit values.
utils::Result<std::string> Bech32Encode(std::string_view hrp, std::string_view data5,
                                        Bech32Variant v = Bech32Variant::Bech32);
struct Bech32Decoded {
  std::string hrp;
  utils::Bytes data5;
  Bech32Variant variant = Bech32Variant::Bech32;
};
utils::Result<Bech32Decoded> Bech32Decode(std::string_view s);
// bech32 of the bytes regrouped into 5-bit groups.
utils::Result<std::string> ConvertAndEncode(std::string_view hrp, std::string_view bytes);
// SegWit address (version 0 with bech32, 1..16 with bech32m).
utils::Result<std::string> SegwitEncode(std::string_view hrp, int version, std::string_view program);

// CashAddr text "prefix:payload" of a version byte and hash.
std::string CashAddrEncode(std::string_view prefix, uint8_t versionByte, std::string_view hash);

// RFC 4648 base32, lower case, without padding.
std::string Base32Lower(std::string_view b);

// Keccak-256 (the original padding, not SHA3-256).
utils::Bytes Keccak256(std::string_view data);
// "0x" + 40 hex digits in the EIP-55 mixed-case form of the 20 bytes.
std::string Eip55(std::string_view addr20);

// The Keccak-f[1600] permutation over 25 little-endian lanes.
void KeccakF1600(uint64_t state[25]);

}  // namespace expand
