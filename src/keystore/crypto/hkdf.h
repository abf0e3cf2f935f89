// HKDF-SHA256 and the two key chains built on it, plus the master key of a
// seed. These derive every address key and X25519 key of a wallet.
//
// `HkdfChainCodeNew` reads 64-byte blocks from one HKDF stream: index n gives
// output bytes 64(n-1) .. 64n-1. HKDF-SHA256 yields at most 8160 bytes, so
// indices 1..127 work and 128 or more fail; index 0 gives zeros.
// `GetHkdfChainCode` instead applies `hkdfChainCode` index + 1 times.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "utils/result.h"

namespace keystore::crypto {

inline constexpr const char* ERROR_hkdf_chain_read_hash_fail = "hkdf chain read hash fail";

// The most bytes one HKDF-SHA256 stream yields (255 * 32).
inline constexpr size_t kHkdfSha256MaxOutput = 255 * 32;

// A key and its chain code, 32 bytes each.
struct ChainKey {
  utils::Bytes Key;
  utils::Bytes ChainCode;
};

// RFC 5869 HKDF-SHA256 (extract then expand). Fails with
// ERROR_hkdf_chain_read_hash_fail when length exceeds kHkdfSha256MaxOutput.
utils::Result<utils::Bytes> HkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                                       size_t length);

// One chain step: HKDF(secret = key, salt = chainCode, no info); the first 32
// bytes are the next key, the next 32 the next chain code.
utils::Result<ChainKey> hkdfChainCode(std::string_view key, std::string_view chainCode);

// hkdfChainCode applied index + 1 times, each output feeding the next step.
utils::Result<ChainKey> GetHkdfChainCode(std::string_view key, std::string_view chainCode, uint64_t index);

// Block `index` of HKDF(secret = masterKey, salt = chainCode, no info).
utils::Result<ChainKey> HkdfChainCodeNew(std::string_view masterKey, std::string_view chainCode, uint64_t index);

// Master key and master chain code of a seed: the first 64 bytes of
// HKDF(secret = seed, salt, no info).
utils::Result<ChainKey> BuildKeyBySeed(std::string_view seed, std::string_view salt);

}  // namespace keystore::crypto
