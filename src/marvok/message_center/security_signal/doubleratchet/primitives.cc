#include "marvok/message_center/security_signal/doubleratchet/primitives.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <string>

namespace marvok::message_center::security_signal::doubleratchet {
namespace {

EVP_KDF* HkdfAlgorithm() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// OpenSSL takes non-const pointers in its parameter records; it does not write
// through them.
void* Mutable(std::string_view s) { return const_cast<char*>(s.data()); }

}  // namespace

bool HkdfSHA256(std::string_view ikm, std::string_view salt, std::string_view info, uint8_t* out,
                size_t outLen) {
  EVP_KDF* kdf = HkdfAlgorithm();
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return false;
  char digest[] = "SHA256";
  // An empty salt means HashLen zero bytes in RFC 5869; OpenSSL does the same
  // when the salt parameter is left out.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, Mutable(ikm), ikm.size());
  if (!salt.empty())
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, Mutable(salt), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, Mutable(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  return EVP_KDF_derive(ctx.get(), out, outLen, params) == 1;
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
