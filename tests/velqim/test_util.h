// Small helpers shared by the IM tests: hex literals and a fixed signing key.
#pragma once

#include <sodium.h>

#include <string>
#include <string_view>

#include "keystore/crypto/ed25519.h"
#include "utils/result.h"

namespace velqim::testutil {

// Bytes from hex text; blanks are skipped.
inline utils::Bytes H(std::string_view hex) {
  utils::Bytes out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) hi = v;
    else { out.push_back(static_cast<char>(hi << 4 | v)); hi = -1; }
  }
  return out;
}

inline utils::Bytes Rep(char c, size_t n) { return utils::Bytes(n, c); }

// A deterministic Ed25519 key pair made from a one-byte seed pattern.
inline keystore::crypto::Ed25519KeyPair Key(char seedByte = 7) {
  if (sodium_init() < 0) abort();
  auto [kp, err] = keystore::crypto::Ed25519FromSeed(utils::Bytes(32, seedByte));
  if (err) abort();
  return kp;
}

inline utils::Bytes SignWith(const keystore::crypto::Ed25519KeyPair& kp, std::string_view msg) {
  auto [sig, err] = keystore::crypto::Ed25519Sign(kp.PrivateKey, msg);
  if (err) abort();
  return sig;
}

}  // namespace velqim::testutil
