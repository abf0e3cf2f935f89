// The low-level SHA-256 calls are the only ones whose state is a plain value
// that can be copied; OpenSSL 3 marks them deprecated but keeps them.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "marvok/message_center/security_signal/doubleratchet/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>


namespace marvok::message_center::security_signal::doubleratchet {
namespace {

constexpr size_t kShaBlock = 64;
static_assert(sizeof(SHA256_CTX) * 2 <= 224);


// One AES-256-CTR context per thread, set to the cipher once and re-keyed
// (key and counter block) by each use.
struct CipherContext {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ready = cipher != nullptr && ctx != nullptr &&
               EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) == 1;
  ~CipherContext() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
};

}  // namespace

HmacSHA256Key::~HmacSHA256Key() { OPENSSL_cleanse(states_, sizeof states_); }

void HmacSHA256Key::SetKey(std::string_view key) {
  unsigned char block[kShaBlock] = {};
  if (key.size() > kShaBlock) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
  } else {
    std::copy(key.begin(), key.end(), block);
  }
  unsigned char pad[kShaBlock];
  SHA256_CTX c[2];
  for (size_t i = 0; i < kShaBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&c[0]);
  SHA256_Update(&c[0], pad, kShaBlock);
  for (size_t i = 0; i < kShaBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&c[1]);
  SHA256_Update(&c[1], pad, kShaBlock);
  std::memcpy(states_, c, sizeof c);
  OPENSSL_cleanse(c, sizeof c);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
}

void HmacSHA256Key::Mac(std::initializer_list<std::string_view> parts, uint8_t out[32]) const {
  SHA256_CTX c;
  std::memcpy(&c, states_, sizeof c);
  for (std::string_view p : parts) SHA256_Update(&c, p.data(), p.size());
  unsigned char inner[32];
  SHA256_Final(inner, &c);
  std::memcpy(&c, states_ + sizeof c, sizeof c);
  SHA256_Update(&c, inner, sizeof inner);
  SHA256_Final(out, &c);
}

bool HkdfSHA256(std::string_view ikm, std::string_view salt, std::string_view info, uint8_t* out,
                size_t outLen) {
  return HkdfSHA256(ikm, HmacSHA256Key(salt), info, out, outLen);
}

bool HkdfSHA256(std::string_view ikm, const HmacSHA256Key& salt, std::string_view info, uint8_t* out,
                size_t outLen) {
  if (outLen > 255 * 32) return false;
  // Extract: PRK = HMAC(salt, ikm); an empty salt is a zero key either way.
  uint8_t prk[32];
  salt.Mac({ikm}, prk);
  // Expand: T(i) = HMAC(PRK, T(i-1) || info || i).
  HmacSHA256Key expand(View(prk, sizeof prk));
  OPENSSL_cleanse(prk, sizeof prk);
  uint8_t t[32];
  size_t done = 0;
  for (unsigned char i = 1; done < outLen; ++i) {
    const char counter = static_cast<char>(i);
    expand.Mac({i == 1 ? std::string_view() : View(t, sizeof t), info, std::string_view(&counter, 1)}, t);
    const size_t n = std::min(sizeof t, outLen - done);
    std::copy_n(t, n, out + done);
    done += n;
  }
  OPENSSL_cleanse(t, sizeof t);
  return true;
}

bool HmacSHA256(std::string_view key, std::initializer_list<std::string_view> parts, uint8_t out[32]) {
  HmacSHA256Key(key).Mac(parts, out);
  return true;
}

bool Aes256CTR(const uint8_t key[32], const uint8_t iv[16], std::string_view in, uint8_t* out) {
  thread_local CipherContext c;
  if (!c.ready) return false;
  if (EVP_EncryptInit_ex2(c.ctx, nullptr, key, iv, nullptr) != 1) return false;
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  size_t left = in.size();
  size_t done = 0;
  while (left > 0) {
    int chunk = left > static_cast<size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(left);
    int outl = 0;
    if (EVP_EncryptUpdate(c.ctx, out + done, &outl, src + done, chunk) != 1 || outl != chunk) return false;
    done += static_cast<size_t>(chunk);
    left -= static_cast<size_t>(chunk);
  }
  return true;
}

utils::Error RandomBytes(uint8_t* out, size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) return utils::Error("random request too large");
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return {};
  unsigned long code = ERR_get_error();
  char buf[256] = "random source failure";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return utils::Error(std::string(buf));
}

}  // namespace marvok::message_center::security_signal::doubleratchet
