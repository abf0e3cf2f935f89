// AES-CBC with PKCS#7 padding, the cipher of the key-store file.
//
// The key length picks AES-128, -192 or -256 (16, 24 or 32 bytes); the IV is
// 16 bytes. Unpadding is lenient on purpose: a wrong key yields garbage, not an
// error; the key store tells a wrong password by its check hash instead.
// Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "utils/result.h"

namespace keystore::crypto {

// Texts of an IV that is not 16 bytes: the prefix, the given length, then the
// tail. The comma is the full-width U+FF0C; decryption has no blank before 16.
inline constexpr const char* ERROR_iv_length_prefix = "VI length error(";
inline constexpr const char* ERROR_iv_length_encrypt_tail = ")，aes cbc IV length should be 16";
inline constexpr const char* ERROR_iv_length_decrypt_tail = ")，aes cbc IV length should be16";
// A key whose length AES does not take: this text followed by the length.
inline constexpr const char* ERROR_aes_key_size_prefix = "crypto/aes: invalid key size ";
// A ciphertext that is empty or not a whole number of 16-byte blocks.
inline constexpr const char* ERROR_cbc_input_not_full_blocks = "crypto/cipher: input not full blocks";
inline constexpr const char* ERROR_cbc_cipher_fail = "crypto/cipher: aes cbc failed";

// Appends n = blockSize - len % blockSize bytes of value n (1..blockSize).
utils::Bytes PKCS7Padding(std::string_view data, size_t blockSize);
// Reads the last byte as n and drops the last n bytes when n <= length;
// otherwise (or for empty data) returns the data whole.
utils::Bytes PKCS7UnPadding(std::string_view data);

// PKCS#7 pad to 16 bytes, then AES-CBC: 32 bytes in give 48 out.
utils::Result<utils::Bytes> EncryptCBC(std::string_view plaintext, std::string_view key, std::string_view iv);
// AES-CBC over the whole input, then PKCS7UnPadding.
utils::Result<utils::Bytes> DecryptCBC(std::string_view ciphertext, std::string_view key, std::string_view iv);

}  // namespace keystore::crypto
