#include "keystore/crypto/sodium.h"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

namespace keystore::crypto {

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Without a working libsodium no key can be made; there is nothing
    // sensible to fall back to.
    if (sodium_init() < 0) std::abort();
  });
}

}  // namespace keystore::crypto
