/*
 * Fills buffers with random bytes, from an injected source or else from OpenSSL's RAND_bytes.
 */
#include "keystore/crypto/rand.h"

#include <openssl/rand.h>

#include <climits>

namespace keystore::crypto {

utils::Error SystemRand(unsigned char* buf, size_t n) {
  while (n > 0) {
    // RAND_bytes takes an int length, so a larger request goes in pieces of at most INT_MAX bytes.
    int chunk = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(buf, chunk) != 1) return utils::Error(ERROR_rand_read_fail);
    buf += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return {};
}

namespace {
utils::Result<utils::Bytes> RandN(size_t n, const RandSource& src) {
  utils::Bytes b(n, '\0');
  auto* p = reinterpret_cast<unsigned char*>(b.data());
  utils::Error err = src ? src(p, n) : SystemRand(p, n);
  // A failed source may have filled part of b, so fresh zeros are returned instead.
  if (err) return {utils::Bytes(n, '\0'), err};
  return {std::move(b), {}};
}
}  // namespace

utils::Result<utils::Bytes> Rand32Byte(const RandSource& src) { return RandN(32, src); }
utils::Result<utils::Bytes> Rand16Byte(const RandSource& src) { return RandN(16, src); }

}  // namespace keystore::crypto
