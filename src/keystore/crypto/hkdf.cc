/*
 * Derives bytes with OpenSSL's HKDF and cuts them into 32-byte key and chain-code halves.
 * HkdfSha256 does the derivation; the chain functions ask it for one or more 64-byte blocks with
 * no info, and Split copies the halves out of one block. hkdfChainCode and HkdfChainCodeNew then
 * wipe the raw output.
 */
#include "keystore/crypto/hkdf.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace keystore::crypto {

namespace {
constexpr size_t kHalf = 32;
constexpr size_t kBlock = 64;

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

EVP_KDF* HkdfAlgorithm() {
  // Fetched once; a fetched EVP_KDF may be shared between threads.
  static std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  return kdf.get();
}

ChainKey Split(const utils::Bytes& b, size_t offset) {
  return ChainKey{b.substr(offset, kHalf), b.substr(offset + kHalf, kHalf)};
}
}  // namespace

utils::Result<utils::Bytes> HkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                                       size_t length) {
  if (length > kHkdfSha256MaxOutput) return {{}, utils::Error(ERROR_hkdf_chain_read_hash_fail)};
  // Zero bytes asked for is a success with an empty result, settled before OpenSSL is called.
  if (length == 0) return {{}, {}};
  EVP_KDF* kdf = HkdfAlgorithm();
  if (!kdf) return {{}, utils::Error(ERROR_hkdf_chain_read_hash_fail)};
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return {{}, utils::Error(ERROR_hkdf_chain_read_hash_fail)};
  // OpenSSL copies the parameters; a non-null pointer is given for empty ones.
  static const char kEmpty[1] = {0};
  auto ptr = [](std::string_view s) { return const_cast<char*>(s.empty() ? kEmpty : s.data()); };
  char digest[] = "SHA256";
  // Room for digest, key, salt, info and the end mark, without which OpenSSL would read past the
  // array.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(secret), secret.size());
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size());
  // Leaving info out means the same to HKDF as giving an empty one.
  if (!info.empty()) params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size());
  params[n] = OSSL_PARAM_construct_end();
  utils::Bytes out(length, '\0');
  if (EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) != 1)
    return {{}, utils::Error(ERROR_hkdf_chain_read_hash_fail)};
  return {std::move(out), {}};
}

utils::Result<ChainKey> hkdfChainCode(std::string_view key, std::string_view chainCode) {
  auto [out, err] = HkdfSha256(key, chainCode, {}, kBlock);
  if (err) return {{}, err};
  ChainKey next = Split(out, 0);
  OPENSSL_cleanse(out.data(), out.size());
  return {std::move(next), {}};
}

utils::Result<ChainKey> GetHkdfChainCode(std::string_view key, std::string_view chainCode, uint64_t index) {
  auto r = hkdfChainCode(key, chainCode);
  if (r.err) return {{}, r.err};
  for (uint64_t i = 0; i < index; i++) {
    // The views passed in point into r, which is overwritten only after the call has returned.
    // Index 2 makes three steps in all, one above and two here, so the time grows with index.
    r = hkdfChainCode(r.value.Key, r.value.ChainCode);
    if (r.err) return {{}, r.err};
  }
  return r;
}

utils::Result<ChainKey> HkdfChainCodeNew(std::string_view masterKey, std::string_view chainCode, uint64_t index) {
  if (index == 0) return {ChainKey{utils::Bytes(kHalf, '\0'), utils::Bytes(kHalf, '\0')}, {}};
  // Integer division gives 8160 / 64 = 127. Checking index before the multiplication below also
  // keeps kBlock * index from wrapping round for huge values.
  if (index > kHkdfSha256MaxOutput / kBlock) return {{}, utils::Error(ERROR_hkdf_chain_read_hash_fail)};
  auto [out, err] = HkdfSha256(masterKey, chainCode, {}, kBlock * index);
  if (err) return {{}, err};
  // Index 2 derives 128 bytes and takes offset 64: bytes 64 to 95 are the key, 96 to 127 the chain
  // code.
  ChainKey block = Split(out, kBlock * (index - 1));
  OPENSSL_cleanse(out.data(), out.size());
  return {std::move(block), {}};
}

// The same derivation as one chain step, with the seed as the key.
utils::Result<ChainKey> BuildKeyBySeed(std::string_view seed, std::string_view salt) {
  return hkdfChainCode(seed, salt);
}

}  // namespace keystore::crypto
