// The SDK's message crypto: X25519 key agreement on raw keys, AES-256-CBC
// under the one fixed IV that every node of the network shares (direct text
// messages and group member tokens), and Ed25519 signatures.
//
// The IV is fixed by the wire format: a receiver decrypts with the same IV,
// so equal plain texts under one key give equal cipher texts. Decryption does
// not check the padding, so a wrong key gives garbage, not an error.
//
// Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "utils/result.h"

namespace mobile::crypt {

// The 16-byte IV: the first half of the SHA-256 of the IV text.
const utils::Bytes& IV();

// X25519 of a private and a public key, each cut or zero-filled to 32 bytes.
// An all-zero result (a low-order public key) is returned as it is.
utils::Bytes KeyExchange(std::string_view mypri, std::string_view otherpub);

// PKCS#7 padding and AES-CBC under the IV; a 32-byte key selects AES-256.
// On failure "encrypt error" is printed and the result is empty.
utils::Bytes Encrypt(std::string_view key, std::string_view text);
// AES-CBC under the IV, then the lenient unpadding of the key store. An empty
// text or one that is not whole 16-byte blocks fails; "decrypt error" is
// printed with the error.
utils::Result<utils::Bytes> Decrypt(std::string_view key, std::string_view text);

// The Ed25519 signature of message by a 64-byte private key; another key
// length fails.
utils::Result<utils::Bytes> Sign(std::string_view privateKey, std::string_view message);
// Whether sig is a valid signature of message by the 32-byte public key.
bool Verify(std::string_view publicKey, std::string_view message, std::string_view sig);

}  // namespace mobile::crypt
