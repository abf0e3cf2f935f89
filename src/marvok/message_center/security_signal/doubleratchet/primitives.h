// The symmetric building blocks of the ratchet: HKDF-SHA256 (the key store's),
// and over OpenSSL HMAC-SHA256, AES-256-CTR and the system's random source.
//
// Each call uses its own OpenSSL context, so every function is safe from any
// thread. A false result means the library itself failed (out of memory); the
// output is then unspecified and must not be used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "utils/result.h"

namespace marvok::message_center::security_signal::doubleratchet {

// HKDF-SHA256 (extract then expand) of ikm with salt and info; writes outLen
// bytes (at most 8160).
bool HkdfSHA256(std::string_view ikm, std::string_view salt, std::string_view info, uint8_t* out,
                size_t outLen);

// HMAC-SHA256 keyed by key over the concatenation of parts; writes 32 bytes.
bool HmacSHA256(std::string_view key, std::initializer_list<std::string_view> parts, uint8_t out[32]);

// AES-256-CTR of in under a 32-byte key with a 16-byte initial counter block
// (the whole block counts up, big-endian); writes in.size() bytes to out.
bool Aes256CTR(const uint8_t key[32], const uint8_t iv[16], std::string_view in, uint8_t* out);

// n bytes from the system's cryptographic random source; the error holds the
// library's reason on failure.
utils::Error RandomBytes(uint8_t* out, size_t n);

inline std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace marvok::message_center::security_signal::doubleratchet
