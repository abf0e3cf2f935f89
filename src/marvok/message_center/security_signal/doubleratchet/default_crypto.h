// The ratchet's cryptography: the `KDFer` and `Crypto` interfaces and
// `DefaultCrypto`, their one implementation.
//
// DefaultCrypto: the key store's X25519 for key pairs and agreement, HKDF-SHA256
// for the root chain, HMAC-SHA256 for the symmetric chains, and AES-256-CTR
// with an HMAC-SHA256 tag for sealing headers and contents. Besides its random
// source it keeps only the keys derived from the last few header keys (one
// header key seals many headers); copies share them, and every operation is
// safe from any thread.
//
// The two HKDF info texts are fixed here once for the whole system: both ends
// of a pipe must derive with the same ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "marvok/message_center/security_signal/doubleratchet/key.h"
#include "marvok/message_center/security_signal/doubleratchet/message.h"
#include "utils/result.h"

namespace marvok::message_center::security_signal::doubleratchet {

// Output of the root-chain step.
struct RootKeys {
  Key rootKey;
  Key chainKey;
  Key headerKey;
};

// Output of a symmetric-chain step.
struct ChainKeys {
  Key chainKey;
  Key msgKey;
};

class KDFer {
 public:
  virtual ~KDFer() = default;
  virtual ChainKeys KdfCK(const Key& ck) const = 0;
  virtual RootKeys KdfRK(const Key& rk, const Key& dhOut) const = 0;
};

class Crypto : public KDFer {
 public:
  virtual Key DH(const DHPair& pair, const Key& pub) const = 0;
  virtual utils::Result<utils::Bytes> Decrypt(const Key& mk, const utils::Bytes& authCiphertext,
                                              const utils::Bytes& ad) const = 0;
  virtual utils::Bytes Encrypt(const Key& mk, const utils::Bytes& plaintext, const utils::Bytes& ad) const = 0;
  // Seals a header under a header key, which seals many headers in turn; opens with Decrypt.
  virtual utils::Bytes EncryptHeader(const Key& hk, std::string_view header) const = 0;
  // Decrypt with no ad, for sealed headers: the same result, but a Crypto may
  // keep what it derived from the header key for the next header.
  virtual utils::Result<utils::Bytes> DecryptHeader(const Key& hk, const utils::Bytes& sealed) const {
    return Decrypt(hk, sealed, {});
  }
  // Encrypt and Decrypt with the ad followed by header (a message's content
  // is bound to its sealed header): the same bytes, but a Crypto may take the
  // two as they are rather than joined.
  virtual utils::Bytes EncryptMessage(const Key& mk, std::string_view plaintext, std::string_view ad,
                                      std::string_view header) const {
    return Encrypt(mk, utils::Bytes(plaintext), utils::Bytes(ad).append(header));
  }
  virtual utils::Result<utils::Bytes> DecryptMessage(const Key& mk, std::string_view authCiphertext,
                                                     std::string_view ad, std::string_view header) const {
    return Decrypt(mk, utils::Bytes(authCiphertext), utils::Bytes(ad).append(header));
  }
  // A message whole: the header sealed by EncryptHeader under hk, the
  // content by EncryptMessage under mk bound to that sealed header. The same
  // bytes, but a Crypto may work the two side by side.
  virtual MessageHE EncryptHeaderAndMessage(const Key& hk, std::string_view header, const Key& mk,
                                            std::string_view plaintext, std::string_view ad) const {
    MessageHE m;
    m.Header = EncryptHeader(hk, header);
    m.Ciphertext = EncryptMessage(mk, plaintext, ad, m.Header);
    return m;
  }
  virtual utils::Result<DHPair> GenerateDH() const = 0;
};

// Fills out with n random bytes, or reports why it could not.
using RandomSource = std::function<utils::Error(uint8_t* out, size_t n)>;

// Sizes of a sealed text: IV in front, tag behind.
inline constexpr size_t SealIVSize = 16;
inline constexpr size_t SealTagSize = 32;
inline constexpr size_t SealOverhead = SealIVSize + SealTagSize;

class DefaultCrypto final : public Crypto {
 public:
  // Draws private keys from the system's cryptographic random source.
  DefaultCrypto();
  // Draws private keys from rand instead (deterministic tests).
  explicit DefaultCrypto(RandomSource rand);

  // A fresh X25519 pair: 32 random bytes, clamped, and their public key.
  utils::Result<DHPair> GenerateDH() const override;
  // X25519 of the pair's private key with pub; an all-zero result is returned as it is.
  Key DH(const DHPair& pair, const Key& pub) const override;
  // HKDF-SHA256 (salt rk, input dhOut): root key, chain key, header key.
  RootKeys KdfRK(const Key& rk, const Key& dhOut) const override;
  // HMAC-SHA256 keyed by ck over 0x0F (next chain key) and 0x10 (message key).
  ChainKeys KdfCK(const Key& ck) const override;
  // IV || AES-256-CTR(plaintext) || HMAC-SHA256(ad || IV || ciphertext): plaintext length + 48.
  utils::Bytes Encrypt(const Key& mk, const utils::Bytes& plaintext, const utils::Bytes& ad) const override;
  // As Encrypt with no ad, but the IV is synthetic: the first 16 bytes of
  // HMAC-SHA256 of the header under a further key from the same HKDF output
  // (bytes 80-111). A key-derived IV would repeat the CTR keystream for every
  // header under one header key and let a relay read them all.
  utils::Bytes EncryptHeader(const Key& hk, std::string_view header) const override;
  // The reverse of Encrypt; the tag is checked in constant time before anything is decrypted.
  utils::Result<utils::Bytes> Decrypt(const Key& mk, const utils::Bytes& authCiphertext,
                                      const utils::Bytes& ad) const override;
  utils::Result<utils::Bytes> DecryptHeader(const Key& hk, const utils::Bytes& sealed) const override;
  utils::Bytes EncryptMessage(const Key& mk, std::string_view plaintext, std::string_view ad,
                              std::string_view header) const override;
  utils::Result<utils::Bytes> DecryptMessage(const Key& mk, std::string_view authCiphertext, std::string_view ad,
                                             std::string_view header) const override;
  MessageHE EncryptHeaderAndMessage(const Key& hk, std::string_view header, const Key& mk,
                                    std::string_view plaintext, std::string_view ad) const override;

  struct HeaderKeyCache;

 private:
  RandomSource rand_;
  std::shared_ptr<HeaderKeyCache> headerKeys_;
};

// The HKDF info texts (44 ASCII letters and digits each): of `KdfRK`, and of
// the derivation of the encryption key, authentication key and IV from a
// message key.
const std::string& KdfRKInfo();
const std::string& EncKeysInfo();

}  // namespace marvok::message_center::security_signal::doubleratchet
