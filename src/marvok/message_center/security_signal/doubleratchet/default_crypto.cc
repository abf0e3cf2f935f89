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

// The HKDF output of a key, in order: encKey (0-31), authKey (32-63), iv
// (64-79) and, for header keys only, ivKey (80-111).
struct EncKeys {
  uint8_t bytes[112];
  const uint8_t* encKey() const { return bytes; }
  std::string_view authKey() const { return View(bytes + 32, 32); }
  const uint8_t* iv() const { return bytes + 64; }
  std::string_view ivKey() const { return View(bytes + 80, 32); }
  ~EncKeys() { Cleanse(bytes, sizeof bytes); }
};

// The HKDF salt of every key below: 32 zero bytes, made ready once. Never
// destroyed: the pool's detached workers may still derive keys while the
// process exits (and the zero salt is no secret to cleanse).
const HmacSHA256Key& ZeroSalt() {
  static constexpr uint8_t kZeroSalt[32] = {};
  static const HmacSHA256Key& salt = *new HmacSHA256Key(View(kZeroSalt, sizeof kZeroSalt));
  return salt;
}

// The first n bytes (of 112) of the HKDF-SHA256 output of a key, with the
// zero salt and the second info text: encKey and authKey are the first 64,
// the IV the next 16, a header key's ivKey the 32 after those. A shorter
// read gives the same first bytes.
bool deriveEncKeys(const Key& mk, EncKeys& out, size_t n) {
  return HkdfSHA256(View(mk.data(), mk.size()), ZeroSalt(), EncKeysInfo(), out.bytes, n);
}

// HKDF's expand step by step, for the seal of a message, so that its hashes
// can run side by side with others: T(i) = HMAC(PRK, T(i-1) || info || i)
// is 32 bytes of output from 32 * (i - 1) on.
constexpr char kCounter[4] = {0, 1, 2, 3};
std::string_view Counter(int i) { return {kCounter + i, 1}; }

// With T(1) in keys and expand made ready from the PRK: T(2) (authKey) and
// T(3) (iv; the rest of it is not needed), and auth made ready from authKey
// side by side with T(3).
void finishSealKeys(const HmacSHA256Key& expand, EncKeys& keys, HmacSHA256Key& auth) {
  const std::string& info = EncKeysInfo();
  expand.Mac({View(keys.bytes, 32), info, Counter(2)}, keys.bytes + 32);
  HmacBatch batch;
  batch.Mac(expand, {View(keys.bytes + 32, 32), info, Counter(3)}, keys.bytes + 64);
  batch.SetKey(auth, keys.authKey());
  batch.Run();
}

// The tag: HMAC-SHA256 over ad (in one or two pieces) followed by the body.
void computeSignature(const HmacSHA256Key& auth, std::string_view body, std::string_view ad,
                      std::string_view adMore, uint8_t out[32]) {
  auth.Mac({ad, adMore, body}, out);
}

// iv || AES-256-CTR(plaintext) || tag over ad, adMore and the body; ctr(iv,
// in, out) is the cipher under the encryption key.
template <class Ctr>
utils::Bytes Seal(Ctr&& ctr, const HmacSHA256Key& auth, const uint8_t iv[16], std::string_view plaintext,
                  std::string_view ad, std::string_view adMore) {
  utils::Bytes out(SealIVSize + plaintext.size() + SealTagSize, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  std::copy_n(iv, SealIVSize, p);
  if (!ctr(iv, plaintext, p + SealIVSize)) LibraryFailure();
  std::string_view body(out.data(), SealIVSize + plaintext.size());
  computeSignature(auth, body, ad, adMore, p + body.size());
  return out;
}

// Checks the tag of iv || ciphertext || tag (at least SealOverhead bytes),
// then decrypts.
template <class Ctr>
utils::Result<utils::Bytes> Open(Ctr&& ctr, const HmacSHA256Key& auth, std::string_view authCiphertext,
                                 std::string_view ad, std::string_view adMore) {
  std::string_view body = authCiphertext.substr(0, authCiphertext.size() - SealTagSize);
  uint8_t tag[32];
  computeSignature(auth, body, ad, adMore, tag);
  if (CRYPTO_memcmp(tag, authCiphertext.data() + body.size(), SealTagSize) != 0)
    return {{}, utils::Error(ERROR_invalid_signature)};
  const auto* iv = reinterpret_cast<const uint8_t*>(body.data());
  utils::Bytes plaintext(body.size() - SealIVSize, '\0');
  if (!ctr(iv, body.substr(SealIVSize), reinterpret_cast<uint8_t*>(plaintext.data())))
    return {{}, utils::Error(ERROR_crypto_library)};
  return {std::move(plaintext), {}};
}

utils::Error TooShort(size_t n) { return Errorf(ERROR_ciphertext_too_short, {std::to_string(n)}); }

// What a header key gives: its cipher key and ready MAC keys.
struct HeaderKeyEntry {
  Key hk{};
  bool used = false;
  Aes256CtrKey enc;
  HmacSHA256Key auth, iv;
};

// The cipher of a message key (used once) and of a header key (ready).
auto MessageCipher(const EncKeys& keys) {
  return [&keys](const uint8_t* iv, std::string_view in, uint8_t* out) {
    return Aes256CTR(keys.encKey(), iv, in, out);
  };
}
auto HeaderCipher(HeaderKeyEntry& e) {
  return [&e](const uint8_t* iv, std::string_view in, uint8_t* out) { return e.enc.Apply(iv, in, out); };
}

}  // namespace

// The last few header keys used. A session uses two or three at a time
// (sending, receiving, next receiving).
struct DefaultCrypto::HeaderKeyCache {
  std::mutex mu;
  std::array<HeaderKeyEntry, 4> entries;
  std::array<uint8_t, 4> order = {0, 1, 2, 3};  // entry indexes, most recent first

  // Runs fn on the keys of hk (derived on a miss) under the cache's lock;
  // false when they could not be derived.
  template <class Fn>
  bool With(const Key& hk, Fn&& fn) {
    std::lock_guard<std::mutex> lock(mu);
    size_t i = 0;
    while (i < order.size() && !(entries[order[i]].used && entries[order[i]].hk == hk)) ++i;
    if (i == order.size()) {
      i = order.size() - 1;  // the least recently used goes
      HeaderKeyEntry& e = entries[order[i]];
      e.used = false;
      EncKeys keys;
      if (!deriveEncKeys(hk, keys, sizeof keys.bytes) || !e.enc.SetKey(keys.encKey())) return false;
      e.hk = hk;
      e.used = true;
      e.auth.SetKey(keys.authKey());
      e.iv.SetKey(keys.ivKey());
    }
    std::rotate(order.begin(), order.begin() + i, order.begin() + i + 1);
    fn(entries[order[0]]);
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
  Cleanse(priv.data(), priv.size());
  Cleanse(kp.PrivateKey.data(), kp.PrivateKey.size());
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
  Cleanse(buf, sizeof buf);
  return out;
}

ChainKeys DefaultCrypto::KdfCK(const Key& ck) const {
  static constexpr char kChainKeyInput[1] = {0x0F};
  static constexpr char kMessageKeyInput[1] = {0x10};
  ChainKeys out;
  const HmacSHA256Key key(View(ck.data(), ck.size()));
  HmacBatch batch;
  batch.Mac(key, {std::string_view(kChainKeyInput, 1)}, out.chainKey.data());
  batch.Mac(key, {std::string_view(kMessageKeyInput, 1)}, out.msgKey.data());
  batch.Run();
  return out;
}

utils::Bytes DefaultCrypto::Encrypt(const Key& mk, const utils::Bytes& plaintext, const utils::Bytes& ad) const {
  return EncryptMessage(mk, plaintext, ad, {});
}

utils::Bytes DefaultCrypto::EncryptMessage(const Key& mk, std::string_view plaintext, std::string_view ad,
                                           std::string_view header) const {
  EncKeys keys;
  uint8_t prk[32];
  ZeroSalt().Mac({View(mk.data(), mk.size())}, prk);
  const HmacSHA256Key expand(View(prk, sizeof prk));
  Cleanse(prk, sizeof prk);
  expand.Mac({EncKeysInfo(), Counter(1)}, keys.bytes);
  HmacSHA256Key auth;
  finishSealKeys(expand, keys, auth);
  return Seal(MessageCipher(keys), auth, keys.iv(), plaintext, ad, header);
}

MessageHE DefaultCrypto::EncryptHeaderAndMessage(const Key& hk, std::string_view header, const Key& mk,
                                                 std::string_view plaintext, std::string_view ad) const {
  // The header's seal and the message keys' derivation do not depend on
  // each other until the content's tag: their hashes go side by side.
  MessageHE m;
  EncKeys keys;
  HmacSHA256Key expand, auth;
  if (!headerKeys_->With(hk, [&](HeaderKeyEntry& e) {
        uint8_t iv[32], prk[32];
        HmacBatch batch;
        batch.Mac(e.iv, {header}, iv);
        batch.Mac(ZeroSalt(), {View(mk.data(), mk.size())}, prk);
        batch.Run();
        expand.SetKey(View(prk, sizeof prk));
        Cleanse(prk, sizeof prk);
        m.Header.assign(SealIVSize + header.size() + SealTagSize, '\0');
        auto* p = reinterpret_cast<uint8_t*>(m.Header.data());
        std::copy_n(iv, SealIVSize, p);
        if (!e.enc.Apply(iv, header, p + SealIVSize)) LibraryFailure();
        batch.Mac(e.auth, {std::string_view(m.Header.data(), SealIVSize + header.size())},
                  p + SealIVSize + header.size());
        batch.Mac(expand, {EncKeysInfo(), Counter(1)}, keys.bytes);
        batch.Run();
      }))
    LibraryFailure();
  finishSealKeys(expand, keys, auth);
  m.Ciphertext = Seal(MessageCipher(keys), auth, keys.iv(), plaintext, ad, m.Header);
  return m;
}

utils::Bytes DefaultCrypto::EncryptHeader(const Key& hk, std::string_view header) const {
  utils::Bytes out;
  if (!headerKeys_->With(hk, [&](HeaderKeyEntry& keys) {
        uint8_t mac[32];
        keys.iv.Mac({header}, mac);
        out = Seal(HeaderCipher(keys), keys.auth, mac, header, {}, {});
      }))
    LibraryFailure();
  return out;
}

utils::Result<utils::Bytes> DefaultCrypto::DecryptHeader(const Key& hk, const utils::Bytes& sealed) const {
  if (sealed.size() < SealOverhead) return {{}, TooShort(sealed.size())};
  utils::Result<utils::Bytes> out;
  if (!headerKeys_->With(hk, [&](HeaderKeyEntry& keys) { out = Open(HeaderCipher(keys), keys.auth, sealed, {}, {}); }))
    return {{}, utils::Error(ERROR_crypto_library)};
  return out;
}

utils::Result<utils::Bytes> DefaultCrypto::Decrypt(const Key& mk, const utils::Bytes& authCiphertext,
                                                   const utils::Bytes& ad) const {
  return DecryptMessage(mk, authCiphertext, ad, {});
}

utils::Result<utils::Bytes> DefaultCrypto::DecryptMessage(const Key& mk, std::string_view authCiphertext,
                                                          std::string_view ad, std::string_view header) const {
  if (authCiphertext.size() < SealOverhead) return {{}, TooShort(authCiphertext.size())};
  // Opening reads the IV from the message: only encKey and authKey are derived.
  EncKeys keys;
  if (!deriveEncKeys(mk, keys, 64)) return {{}, utils::Error(ERROR_crypto_library)};
  return Open(MessageCipher(keys), HmacSHA256Key(keys.authKey()), authCiphertext, ad, header);
}

}  // namespace marvok::message_center::security_signal::doubleratchet
