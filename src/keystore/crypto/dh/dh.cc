#include "keystore/crypto/dh/dh.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "keystore/crypto/sodium.h"
#include "utils/utils.h"

namespace keystore::crypto::dh {

std::string Key::String() const { return utils::Hex(ToBytes()); }

bool Key::IsZero() const {
  uint8_t acc = 0;
  for (uint8_t b : *this) acc |= b;
  return acc == 0;
}

Key Key::FromBytes(std::string_view b) {
  Key k{};
  std::memcpy(k.data(), b.data(), std::min(b.size(), k.size()));
  return k;
}

utils::Result<KeyPair> GenerateKeyPair(std::string_view privateKey) {
  if (privateKey.size() != 32) return {{}, utils::Error(ERROR_private_key_length)};
  InitSodium();
  KeyPair kp;
  kp.PrivateKey = Key::FromBytes(privateKey);
  // libsodium clamps a copy of the scalar; the stored private key stays as given.
  if (crypto_scalarmult_curve25519_base(kp.PublicKey.data(), kp.PrivateKey.data()) != 0) kp.PublicKey = Key{};
  return {kp, {}};
}

Key KeyExchange(const DHPair& pair) {
  InitSodium();
  Key priv = pair.GetPrivateKey();
  Key pub = pair.GetPublicKey();
  Key out{};
  // libsodium refuses low-order points (their product is the all-zero value);
  // the agreement then is that zero value, which callers accept.
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) != 0) out = Key{};
  sodium_memzero(priv.data(), priv.size());
  return out;
}

}  // namespace keystore::crypto::dh
