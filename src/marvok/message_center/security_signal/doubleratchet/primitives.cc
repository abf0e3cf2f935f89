#include "marvok/message_center/security_signal/doubleratchet/primitives.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include "keystore/crypto/hkdf.h"

namespace marvok::message_center::security_signal::doubleratchet {
namespace {

EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

bool HkdfSHA256(std::string_view ikm, std::string_view salt, std::string_view info, uint8_t* out,
                size_t outLen) {
  auto [okm, err] = keystore::crypto::HkdfSha256(ikm, salt, info, outLen);
  if (err) return false;
  std::copy_n(okm.data(), outLen, out);
  OPENSSL_cleanse(okm.data(), okm.size());
  return true;
}

bool HmacSHA256(std::string_view key, std::initializer_list<std::string_view> parts, uint8_t out[32]) {
  EVP_MAC* mac = HmacAlgorithm();
  if (mac == nullptr) return false;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A zero-length key is legal for HMAC; hand OpenSSL a valid pointer for it.
  static const unsigned char kNoKey[1] = {0};
  const auto* k = key.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) return false;
  for (std::string_view p : parts) {
    if (!p.empty() && EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(p.data()), p.size()) != 1)
      return false;
  }
  size_t len = 0;
  return EVP_MAC_final(ctx.get(), out, &len, 32) == 1 && len == 32;
}

bool Aes256CTR(const uint8_t key[32], const uint8_t iv[16], std::string_view in, uint8_t* out) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_ctr(), nullptr, key, iv) != 1) return false;
  const auto* src = reinterpret_cast<const unsigned char*>(in.data());
  size_t left = in.size();
  size_t done = 0;
  while (left > 0) {
    int chunk = left > static_cast<size_t>(INT_MAX / 2) ? INT_MAX / 2 : static_cast<int>(left);
    int outl = 0;
    if (EVP_EncryptUpdate(ctx.get(), out + done, &outl, src + done, chunk) != 1 || outl != chunk) return false;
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
