// Error texts of the ratchet, and the helper that fills their placeholders.
//
// Texts with "%s" or "%d" are filled by `Errorf` with the inner error's text or
// a number, in order. One of them ("can't decode header ...") carries a header
// key in hex: it is returned to the caller and must never be logged. Pure
// functions; safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace marvok::message_center::security_signal::doubleratchet {

inline constexpr const char* ERROR_generate_privKey = "couldn't generate privKey: %s";
inline constexpr const char* ERROR_invalid_signature = "invalid signature";
// A sealed input too short to hold the IV and the tag; refused before any key is used.
inline constexpr const char* ERROR_ciphertext_too_short = "encrypted message must be at least 48 bytes, %d given";
// OpenSSL itself failed (out of memory) while opening a sealed text.
inline constexpr const char* ERROR_crypto_library = "crypto library failure";
inline constexpr const char* ERROR_header_length = "encoded message header must be 40 bytes, %d given";
inline constexpr const char* ERROR_generate_key_pair = "can't generate key pair: %s";
inline constexpr const char* ERROR_sharedKey_empty = "sharedKey mustn't be empty";
inline constexpr const char* ERROR_apply_option = "failed to apply option: %s";
inline constexpr const char* ERROR_invalid_header = "invalid header";
inline constexpr const char* ERROR_decrypt_header = "can't decrypt header: %s";
inline constexpr const char* ERROR_skip_previous = "can't skip previous chain message keys: %s";
inline constexpr const char* ERROR_ratchet_step = "can't perform ratchet step: %s";
inline constexpr const char* ERROR_skip_current = "can't skip current chain message keys: %s";
inline constexpr const char* ERROR_decrypt = "can't decrypt: %s";
inline constexpr const char* ERROR_apply_changes = "failed to apply changes: %s";
inline constexpr const char* ERROR_decode_skipped_header =
    "can't decode header %s for skipped message key under (%s, %d)";
inline constexpr const char* ERROR_decrypt_skipped = "can't decrypt skipped message: %s";
inline constexpr const char* ERROR_bad_until = "bad until: probably an out-of-order message that was deleted";
inline constexpr const char* ERROR_too_many_messages = "too many messages";
inline constexpr const char* ERROR_generate_dh_pair = "failed to generate dh pair: %s";

// Replaces each "%s" or "%d" of fmt, in order, with the next argument. The
// arguments may hold any bytes (a NUL included).
std::string Format(std::string_view fmt, std::initializer_list<std::string_view> args);

inline utils::Error Errorf(std::string_view fmt, std::initializer_list<std::string_view> args) {
  return utils::Error(Format(fmt, args));
}

}  // namespace marvok::message_center::security_signal::doubleratchet
