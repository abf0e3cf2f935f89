// One-time start of libsodium for the Ed25519 and X25519 code of the key
// store. Safe from any thread; every caller of libsodium here goes through it.
#pragma once

namespace keystore::crypto {

// Calls sodium_init() once for the process; later calls return at once.
void InitSodium();

}  // namespace keystore::crypto
