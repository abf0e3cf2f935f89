/*
 * Wraps libsodium's Ed25519 calls for making a key pair, signing and verifying. Each function
 * checks the lengths of its seed, key or signature first, because libsodium reads a fixed number
 * of bytes from a bare pointer, then calls InitSodium and does the work. Bad lengths come back as
 * an error, or as false from Ed25519Verify.
 */
#include "keystore/crypto/ed25519.h"

#include <sodium.h>

#include "keystore/crypto/sodium.h"

namespace keystore::crypto {

utils::Result<Ed25519KeyPair> Ed25519FromSeed(std::string_view seed) {
  if (seed.size() != crypto_sign_SEEDBYTES) return {{}, utils::Error(ERROR_ed25519_seed_length)};
  InitSodium();
  Ed25519KeyPair kp{utils::Bytes(crypto_sign_SECRETKEYBYTES, '\0'), utils::Bytes(crypto_sign_PUBLICKEYBYTES, '\0')};
  // The 64-byte secret key written here already contains the public key, so Ed25519Sign needs no
  // separate one.
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(kp.PublicKey.data()),
                           reinterpret_cast<unsigned char*>(kp.PrivateKey.data()),
                           reinterpret_cast<const unsigned char*>(seed.data()));
  return {std::move(kp), {}};
}

utils::Result<utils::Bytes> Ed25519Sign(std::string_view privateKey, std::string_view message) {
  if (privateKey.size() != crypto_sign_SECRETKEYBYTES) return {{}, utils::Error(ERROR_ed25519_private_key_length)};
  InitSodium();
  utils::Bytes sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       reinterpret_cast<const unsigned char*>(privateKey.data()));
  return {std::move(sig), {}};
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view sig) {
  // A signature of the wrong length is simply not valid, so callers need not check sizes
  // beforehand.
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES) return false;
  InitSodium();
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(publicKey.data())) == 0;
}

}  // namespace keystore::crypto
