/*
 * Adapts the key store's primitives to raw key bytes. Both ends of a conversation derive one
 * shared key with KeyExchange, and Encrypt and Decrypt use such a key under the IV built here.
 * Sign and Verify are independent of that path.
 */
#include "mobile/crypt/crypt.h"

#include <openssl/sha.h>

#include <string>

#include "keystore/crypto/aes_cbc.h"
#include "keystore/crypto/dh/dh.h"
#include "keystore/crypto/ed25519.h"
#include "utils/plainlog.h"

namespace mobile::crypt {

namespace {

// 44 ASCII characters; every node that exchanges direct messages or member
// tokens uses this same text.
std::string IVText() {
  // The pieces have 12, 19 and 13 characters; changing one changes the IV, and peers would then
  // decrypt the first 16-byte block wrongly.
  std::string t = "groupmsg/sdk";
  t += ": direct messages, ";
  t += "member tokens";
  return t;
}

}  // namespace

const utils::Bytes& IV() {
  static const utils::Bytes iv = [] {
    std::string text = IVText();
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    return utils::Bytes(reinterpret_cast<const char*>(d), 16);
  }();
  return iv;
}

utils::Bytes KeyExchange(std::string_view mypri, std::string_view otherpub) {
  namespace dh = ::keystore::crypto::dh;
  // Own private key first, the peer's public key second; the peer's mirrored call gives the same
  // secret.
  dh::DHPair pair(dh::Key::FromBytes(mypri), dh::Key::FromBytes(otherpub));
  return dh::KeyExchange(pair).ToBytes();
}

utils::Bytes Encrypt(std::string_view key, std::string_view text) {
  auto [c, err] = ::keystore::crypto::EncryptCBC(text, key, IV());
  if (err) {
    PLOGLN("encrypt error", err.Text());
    return {};
  }
  // A structured binding is not moved implicitly on return; without the move the bytes would be
  // copied.
  return std::move(c);
}

utils::Result<utils::Bytes> Decrypt(std::string_view key, std::string_view text) {
  auto r = ::keystore::crypto::DecryptCBC(text, key, IV());
  if (r.err) {
    PLOGLN_LIMITED("decrypt error", r.err.Text());
    return {{}, r.err};
  }
  return r;
}

utils::Result<utils::Bytes> Sign(std::string_view privateKey, std::string_view message) {
  return ::keystore::crypto::Ed25519Sign(privateKey, message);
}

bool Verify(std::string_view publicKey, std::string_view message, std::string_view sig) {
  return ::keystore::crypto::Ed25519Verify(publicKey, message, sig);
}

}  // namespace mobile::crypt
