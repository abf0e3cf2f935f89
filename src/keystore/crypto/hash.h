// The digests of the key store: SHA-256 (password hashes, check hashes,
// address checks) and RIPEMD-160 (address hashes). Stateless; safe from any
// thread. OpenSSL fails a digest only when memory runs out; the process then
// stops, as it could not go on anyway.
#pragma once

#include <string_view>

#include "utils/result.h"

namespace keystore::crypto {

utils::Bytes Sha256(std::string_view data);
utils::Bytes Ripemd160(std::string_view data);

}  // namespace keystore::crypto
