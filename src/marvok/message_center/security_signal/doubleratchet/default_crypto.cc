#include "marvok/message_center/security_signal/doubleratchet/default_crypto.h"

#include <openssl/crypto.h>

#include <algorithm>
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
  uint8_t buf[112];
  const size_t len = withIVKey ? 112 : 80;
  bool ok = HkdfSHA256(View(mk.data(), mk.size()), View(kZeroSalt, sizeof kZeroSalt), EncKeysInfo(), buf, len);
  std::copy_n(buf, 32, out.encKey);
  std::copy_n(buf + 32, 32, out.authKey);
  std::copy_n(buf + 64, 16, out.iv);
  if (withIVKey) std::copy_n(buf + 80, 32, out.ivKey);
  OPENSSL_cleanse(buf, sizeof buf);
  return ok;
}

bool computeSignature(const uint8_t authKey[32], std::string_view ciphertext, std::string_view ad, uint8_t out[32]) {
  return HmacSHA256(View(authKey, 32), {ad, ciphertext}, out);
}

// iv || AES-256-CTR(plaintext) || tag over ad and the body.
utils::Bytes Seal(const EncKeys& keys, const uint8_t iv[16], const utils::Bytes& plaintext, const utils::Bytes& ad) {
  utils::Bytes out(SealIVSize + plaintext.size() + SealTagSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  std::copy_n(iv, SealIVSize, p);
  if (!Aes256CTR(keys.encKey, iv, plaintext, p + SealIVSize)) LibraryFailure();
  std::string_view body(out.data(), SealIVSize + plaintext.size());
  if (!computeSignature(keys.authKey, body, ad, p + body.size())) LibraryFailure();
  return out;
}

}  // namespace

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

DefaultCrypto::DefaultCrypto(RandomSource rand) : rand_(std::move(rand)) {}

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
  std::string_view key = View(ck.data(), ck.size());
  if (!HmacSHA256(key, {std::string_view(kChainKeyInput, 1)}, out.chainKey.data()) ||
      !HmacSHA256(key, {std::string_view(kMessageKeyInput, 1)}, out.msgKey.data()))
    LibraryFailure();
  return out;
}

utils::Bytes DefaultCrypto::Encrypt(const Key& mk, const utils::Bytes& plaintext, const utils::Bytes& ad) const {
  EncKeys keys;
  if (!deriveEncKeys(mk, keys)) LibraryFailure();
  return Seal(keys, keys.iv, plaintext, ad);
}

utils::Bytes DefaultCrypto::EncryptHeader(const Key& hk, const utils::Bytes& header) const {
  EncKeys keys;
  if (!deriveEncKeys(hk, keys, true)) LibraryFailure();
  uint8_t mac[32];
  if (!HmacSHA256(View(keys.ivKey, sizeof keys.ivKey), {header}, mac)) LibraryFailure();
  utils::Bytes out = Seal(keys, mac, header, {});
  OPENSSL_cleanse(mac, sizeof mac);
  return out;
}

utils::Result<utils::Bytes> DefaultCrypto::Decrypt(const Key& mk, const utils::Bytes& authCiphertext,
                                                   const utils::Bytes& ad) const {
  if (authCiphertext.size() < SealOverhead)
    return {{}, Errorf(ERROR_ciphertext_too_short, {std::to_string(authCiphertext.size())})};
  EncKeys keys;
  if (!deriveEncKeys(mk, keys)) return {{}, utils::Error(ERROR_crypto_library)};
  std::string_view body(authCiphertext.data(), authCiphertext.size() - SealTagSize);
  uint8_t tag[32];
  if (!computeSignature(keys.authKey, body, ad, tag)) return {{}, utils::Error(ERROR_crypto_library)};
  if (CRYPTO_memcmp(tag, authCiphertext.data() + body.size(), SealTagSize) != 0)
    return {{}, utils::Error(ERROR_invalid_signature)};
  const auto* iv = reinterpret_cast<const uint8_t*>(body.data());
  utils::Bytes plaintext(body.size() - SealIVSize, '\0');
  if (!Aes256CTR(keys.encKey, iv, body.substr(SealIVSize), reinterpret_cast<uint8_t*>(plaintext.data())))
    return {{}, utils::Error(ERROR_crypto_library)};
  return {std::move(plaintext), {}};
}

}  // namespace marvok::message_center::security_signal::doubleratchet
