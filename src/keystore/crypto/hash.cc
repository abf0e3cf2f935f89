/*
 * Computes SHA-256 and RIPEMD-160 through one shared OpenSSL helper that returns raw digest bytes,
 * not hex.
 */
#include "keystore/crypto/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace keystore::crypto {

namespace {
utils::Bytes Digest(const EVP_MD* md, std::string_view in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (md == nullptr || EVP_Digest(in.data(), in.size(), out, &n, md, nullptr) != 1) std::abort();
  // n is the length OpenSSL reports: 32 for SHA-256, 20 for RIPEMD-160.
  return utils::Bytes(reinterpret_cast<char*>(out), n);
}
}  // namespace

utils::Bytes Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }
utils::Bytes Ripemd160(std::string_view data) { return Digest(EVP_ripemd160(), data); }

}  // namespace keystore::crypto
