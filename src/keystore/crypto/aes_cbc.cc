/*
 * Encrypts and decrypts byte strings with AES in CBC mode, handling the padding here instead of in
 * OpenSSL. Both entry points check the IV length first, then the key length, which selects the
 * cipher, and pass whole blocks to one shared runner. Working copies of the plaintext are wiped
 * once they are no longer needed.
 */
#include "keystore/crypto/aes_cbc.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>
#include <string>

namespace keystore::crypto {

namespace {
constexpr size_t kBlock = 16;

const EVP_CIPHER* CipherFor(size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
  }
}

utils::Error IvError(size_t len, const char* tail) {
  return utils::Error(std::string(ERROR_iv_length_prefix) + std::to_string(len) + tail);
}

utils::Error KeyError(size_t len) {
  return utils::Error(std::string(ERROR_aes_key_size_prefix) + std::to_string(len));
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs AES-CBC without OpenSSL's padding over whole blocks.
utils::Result<utils::Bytes> Run(const EVP_CIPHER* cipher, std::string_view in, std::string_view key,
                                std::string_view iv, bool enc) {
  // EVP takes int lengths; the spare block keeps the output count within int too.
  if (in.size() > static_cast<size_t>(INT_MAX) - kBlock) return {{}, utils::Error(ERROR_cbc_cipher_fail)};
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return {{}, utils::Error(ERROR_cbc_cipher_fail)};
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  // With padding off, the output is as long as the input, which sizes out and lets the length be
  // checked below.
  if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, enc ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return {{}, utils::Error(ERROR_cbc_cipher_fail)};
  utils::Bytes out(in.size(), '\0');
  int n = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1 ||
      static_cast<size_t>(n + tail) != in.size()) {
    OPENSSL_cleanse(out.data(), out.size());
    return {{}, utils::Error(ERROR_cbc_cipher_fail)};
  }
  return {std::move(out), {}};
}
}  // namespace

utils::Bytes PKCS7Padding(std::string_view data, size_t blockSize) {
  // n is never 0: 5 bytes get 11 more, and 16 bytes get a whole block of 16. blockSize must be
  // 1..255 for n to fit its byte.
  size_t n = blockSize - data.size() % blockSize;
  utils::Bytes out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

utils::Bytes PKCS7UnPadding(std::string_view data) {
  if (data.empty()) return {};
  size_t n = static_cast<unsigned char>(data.back());
  // Padding bytes other than the last are not compared. An n of 0 drops nothing, and an n above 16
  // is accepted if the data is long enough.
  if (n <= data.size()) return utils::Bytes(data.substr(0, data.size() - n));
  return utils::Bytes(data);
}

utils::Result<utils::Bytes> EncryptCBC(std::string_view plaintext, std::string_view key, std::string_view iv) {
  if (iv.size() != kBlock) return {{}, IvError(iv.size(), ERROR_iv_length_encrypt_tail)};
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return {{}, KeyError(key.size())};
  utils::Bytes padded = PKCS7Padding(plaintext, kBlock);
  auto r = Run(cipher, padded, key, iv, true);
  // The padded copy holds the plaintext, so it is wiped whether or not the run succeeded.
  OPENSSL_cleanse(padded.data(), padded.size());
  return r;
}

utils::Result<utils::Bytes> DecryptCBC(std::string_view ciphertext, std::string_view key, std::string_view iv) {
  if (iv.size() != kBlock) return {{}, IvError(iv.size(), ERROR_iv_length_decrypt_tail)};
  const EVP_CIPHER* cipher = CipherFor(key.size());
  if (!cipher) return {{}, KeyError(key.size())};
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0)
    return {{}, utils::Error(ERROR_cbc_input_not_full_blocks)};
  auto r = Run(cipher, ciphertext, key, iv, false);
  if (r.err) return r;
  utils::Bytes plain = PKCS7UnPadding(r.value);
  // Must follow the unpadding, which copies the kept bytes out of this buffer.
  OPENSSL_cleanse(r.value.data(), r.value.size());
  return {std::move(plain), {}};
}

}  // namespace keystore::crypto
