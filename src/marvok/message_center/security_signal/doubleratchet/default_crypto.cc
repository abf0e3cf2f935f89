#include "marvok/message_center/security_signal/doubleratchet/default_crypto.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <string_view>

#include "marvok/message_center/security_signal/doubleratchet/errors.h"
#include "marvok/message_center/security_signal/doubleratchet/primitives.h"

namespace marvok::message_center::security_signal::doubleratchet {
namespace {

// The info texts, put together from their pieces on first use. Changing any
// piece breaks every pipe with nodes that still use the old text.
constexpr std::string_view kRKInfoPieces[] = {"Marvok", "Ratchet", "Header", "Encryption", "RootChain", "KdfV01"};
constexpr std::string_view kEncInfoPieces[] = {"Marvok", "Ratchet", "Header", "Encryption", "MessageKeys", "V001"};

template <size_t N>
constexpr size_t TotalSize(const std::string_view (&pieces)[N]) {
  size_t n = 0;
  for (auto p : pieces) n += p.size();
  return n;
}
static_assert(TotalSize(kRKInfoPieces) == 44);
static_assert(TotalSize(kEncInfoPieces) == 44);

template <size_t N>
std::string Join(const std::string_view (&pieces)[N]) {
  std::string s;
  for (auto p : pieces) s.append(p);
  return s;
}

// A library failure in an operation that has no error result: it can only be
// an allocation failure, so it is reported like any other.
[[noreturn]] void LibraryFailure() { throw std::bad_alloc(); }

struct EncKeys {
  uint8_t encKey[32];
  uint8_t authKey[32];
  uint8_t iv[16];
  uint8_t ivKey[32];  // only for header seals
  ~EncKeys() { OPENSSL_cleanse(this, sizeof *this); }
};

// encKey, authKey and IV of a message key: 80 bytes of HKDF-SHA256 with a
// zero salt and the second info text. withIVKey reads 32 bytes more from the
// same output (its first 80 bytes are unchanged by that).
bool deriveEncKeys(const Key& mk, EncKeys& out, bool withIVKey = false) {
  static constexpr uint8_t kZeroSalt[32] = {};
  static const HmacSHA256Key salt(View(kZeroSalt, sizeof kZeroSalt));
  uint8_t buf[112];
  const size_t len = withIVKey ? 112 : 80;
  bool ok = HkdfSHA256(View(mk.data(), mk.size()), salt, EncKeysInfo(), buf, len);
  std::copy_n(buf, 32, out.encKey);
  std::copy_n(buf + 32, 32, out.authKey);
  std::copy_n(buf + 64, 16, out.iv);
  if (withIVKey) std::copy_n(buf + 80, 32, out.ivKey);
  OPENSSL_cleanse(buf, sizeof buf);
  return ok;
}

void computeSignature(const HmacSHA256Key& auth, std::string_view ciphertext, std::string_view ad, uint8_t out[32]) {
  auth.Mac({ad, ciphertext}, out);
}

// iv || AES-256-CTR(plaintext) || tag over ad and the body.
utils::Bytes Seal(const uint8_t encKey[32], const HmacSHA256Key& auth, const uint8_t iv[16],
                  const utils::Bytes& plaintext, const utils::Bytes& ad) {
  utils::Bytes out(SealIVSize + plaintext.size() + SealTagSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  std::copy_n(iv, SealIVSize, p);
  if (!Aes256CTR(encKey, iv, plaintext, p + SealIVSize)) LibraryFailure();
  std::string_view body(out.data(), SealIVSize + plaintext.size());
  computeSignature(auth, body, ad, p + body.size());
  return out;
}

// Checks the tag of iv || ciphertext || tag, then decrypts.
utils::Result<utils::Bytes> Open(const uint8_t encKey[32], const HmacSHA256Key& auth,
                                 const utils::Bytes& authCiphertext, const utils::Bytes& ad) {
  std::string_view body(authCiphertext.data(), authCiphertext.size() - SealTagSize);
  uint8_t tag[32];
  computeSignature(auth, body, ad, tag);
  if (CRYPTO_memcmp(tag, authCiphertext.data() + body.size(), SealTagSize) != 0)
    return {{}, utils::Error(ERROR_invalid_signature)};
  const auto* iv = reinterpret_cast<const uint8_t*>(body.data());
  utils::Bytes plaintext(body.size() - SealIVSize, '\0');
  if (!Aes256CTR(encKey, iv, body.substr(SealIVSize), reinterpret_cast<uint8_t*>(plaintext.data())))
    return {{}, utils::Error(ERROR_crypto_library)};
  return {std::move(plaintext), {}};
}

// What a header key gives: its encryption key and ready MAC keys.
struct HeaderKeyEntry {
  Key hk{};
  bool used = false;
  uint8_t encKey[32] = {};
  HmacSHA256Key auth, iv;
  ~HeaderKeyEntry() { OPENSSL_cleanse(encKey, sizeof encKey); }
};

}  // namespace

// The last few header keys used, most recent first. A session uses two or
// three at a time (sending, receiving, next receiving).
struct DefaultCrypto::HeaderKeyCache {
  std::mutex mu;
  std::array<HeaderKeyEntry, 4> entries;

  // Runs fn on the keys of hk (derived on a miss) under the cache's lock;
  // false when they could not be derived.
  template <class Fn>
  bool With(const Key& hk, Fn&& fn) {
    std::lock_guard<std::mutex> lock(mu);
    size_t i = 0;
    while (i < entries.size() && !(entries[i].used && entries[i].hk == hk)) ++i;
    if (i == entries.size()) {
      EncKeys keys;
      if (!deriveEncKeys(hk, keys, true)) return false;
      i = entries.size() - 1;  // the least recently used goes
      HeaderKeyEntry& e = entries[i];
      e.hk = hk;
      e.used = true;
      std::copy_n(keys.encKey, 32, e.encKey);
      e.auth.SetKey(View(keys.authKey, 32));
      e.iv.SetKey(View(keys.ivKey, 32));
    }
    // Most recent first; entries are swapped, not copied.
    for (; i > 0; --i) std::swap(entries[i], entries[i - 1]);
    fn(static_cast<const HeaderKeyEntry&>(entries[0]));
    return true;
  }
};

const std::string& KdfRKInfo() {
  // Never destroyed: tasks still decrypting while the process exits read it.
  static const std::string& info = *new std::string(Join(kRKInfoPieces));
  return info;
}

const std::string& EncKeysInfo() {
  // Never destroyed, as above.
  static const std::string& info = *new std::string(Join(kEncInfoPieces));
  return info;
}

DefaultCrypto::DefaultCrypto() : DefaultCrypto(RandomSource(RandomBytes)) {}

DefaultCrypto::DefaultCrypto(RandomSource rand)
    : rand_(std::move(rand)), headerKeys_(std::make_shared<HeaderKeyCache>()) {}

utils::Result<DHPair> DefaultCrypto::GenerateDH() const {
  Key priv{};
  if (utils::Error err = rand_(priv.data(), priv.size())) {
    return {DHPair(), Errorf(ERROR_generate_privKey, {err.Text()})};
  }
  priv[0] &= 0xF8;
  priv[31] &= 0x7F;
  priv[31] |= 0x40;
  // The key store keeps the private key as given (here: clamped); 32 bytes are never refused.
  keystore::crypto::dh::KeyPair kp = keystore::crypto::dh::GenerateKeyPair(View(priv.data(), priv.size())).value;
  DHPair pair(kp.PrivateKey, kp.PublicKey);
  OPENSSL_cleanse(priv.data(), priv.size());
  OPENSSL_cleanse(kp.PrivateKey.data(), kp.PrivateKey.size());
  return {pair, {}};
}

Key DefaultCrypto::DH(const DHPair& pair, const Key& pub) const {
  // An all-zero result (a low-order pub) is what the ratchet takes.
  return keystore::crypto::dh::KeyExchange(NewDHPair(pair.GetPrivateKey(), pub));
}

RootKeys DefaultCrypto::KdfRK(const Key& rk, const Key& dhOut) const {
  uint8_t buf[96];
  if (!HkdfSHA256(View(dhOut.data(), dhOut.size()), View(rk.data(), rk.size()), KdfRKInfo(), buf, sizeof buf))
    LibraryFailure();
  RootKeys out;
  std::copy_n(buf, 32, out.rootKey.begin());
  std::copy_n(buf + 32, 32, out.chainKey.begin());
  std::copy_n(buf + 64, 32, out.headerKey.begin());
  OPENSSL_cleanse(buf, sizeof buf);
  return out;
}

ChainKeys DefaultCrypto::KdfCK(const Key& ck) const {
  static constexpr char kChainKeyInput[1] = {0x0F};
  static constexpr char kMessageKeyInput[1] = {0x10};
  ChainKeys out;
  const HmacSHA256Key key(View(ck.data(), ck.size()));
  key.Mac({std::string_view(kChainKeyInput, 1)}, out.chainKey.data());
  key.Mac({std::string_view(kMessageKeyInput, 1)}, out.msgKey.data());
  return out;
}

utils::Bytes DefaultCrypto::Encrypt(const Key& mk, const utils::Bytes& plaintext, const utils::Bytes& ad) const {
  EncKeys keys;
  if (!deriveEncKeys(mk, keys)) LibraryFailure();
  return Seal(keys.encKey, HmacSHA256Key(View(keys.authKey, 32)), keys.iv, plaintext, ad);
}

utils::Bytes DefaultCrypto::EncryptHeader(const Key& hk, const utils::Bytes& header) const {
  utils::Bytes out;
  if (!headerKeys_->With(hk, [&](const HeaderKeyEntry& keys) {
        uint8_t mac[32];
        keys.iv.Mac({header}, mac);
        out = Seal(keys.encKey, keys.auth, mac, header, {});
      }))
    LibraryFailure();
  return out;
}

utils::Result<utils::Bytes> DefaultCrypto::DecryptHeader(const Key& hk, const utils::Bytes& sealed) const {
  if (sealed.size() < SealOverhead)
    return {{}, Errorf(ERROR_ciphertext_too_short, {std::to_string(sealed.size())})};
  utils::Result<utils::Bytes> out;
  if (!headerKeys_->With(hk, [&](const HeaderKeyEntry& keys) { out = Open(keys.encKey, keys.auth, sealed, {}); }))
    return {{}, utils::Error(ERROR_crypto_library)};
  return out;
}

utils::Result<utils::Bytes> DefaultCrypto::Decrypt(const Key& mk, const utils::Bytes& authCiphertext,
                                                   const utils::Bytes& ad) const {
  if (authCiphertext.size() < SealOverhead)
    return {{}, Errorf(ERROR_ciphertext_too_short, {std::to_string(authCiphertext.size())})};
  EncKeys keys;
  if (!deriveEncKeys(mk, keys)) return {{}, utils::Error(ERROR_crypto_library)};
  return Open(keys.encKey, HmacSHA256Key(View(keys.authKey, 32)), authCiphertext, ad);
}

}  // namespace marvok::message_center::security_signal::doubleratchet
