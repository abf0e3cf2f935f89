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
#include <bit>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>


namespace marvok::message_center::security_signal::doubleratchet {
namespace {

constexpr size_t kShaBlock = 64;

inline void Compress(SHA256_CTX& c, const uint8_t* block) { SHA256_Transform(&c, block); }

// Whole-word stores: byte-wise ones are merged by the compiler into wider
// loads that stall on the stores before them.
inline void PutBE32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline void PutBE64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// Zeroes n (a multiple of 16) bytes as 16-byte stores, one statement each:
// a loop or a memset of these sizes would become a slow string operation.
template <size_t... i>
inline void ZeroStores(uint8_t* p, std::index_sequence<i...>) {
  using V = uint64_t __attribute__((vector_size(16), aligned(1)));
  ((*reinterpret_cast<V*>(p + 16 * i) = V{0, 0}), ...);
}
template <size_t n>
inline void ZeroBlocks(uint8_t* p) {
  static_assert(n % 16 == 0);
  ZeroStores(p, std::make_index_sequence<n / 16>());
}

// Cleanse of n (a multiple of 16) bytes in the same way.
template <size_t n>
inline void CleanseBlocks(uint8_t* p) {
  ZeroBlocks<n>(p);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// SHA-256's initial chaining value.
constexpr uint32_t kShaIV[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// AES-256-ECB, fetched once: the block function under CTR mode. Never freed:
// tasks still sealing while the process exits use it.
const EVP_CIPHER* Aes256Ecb() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  return cipher;
}

// Adds one to a 16-byte big-endian counter block.
inline void Increment(uint8_t ctr[16]) {
  for (int i = 15; i >= 0; --i)
    if (++ctr[i] != 0) break;
}

}  // namespace

HmacSHA256Key::~HmacSHA256Key() {
  Cleanse(inner_, sizeof inner_);
  Cleanse(outer_, sizeof outer_);
}

void HmacSHA256Key::SetKey(std::string_view key) {
  // Only the chaining value of c is used (the block function reads nothing
  // else); it and both blocks are cleansed at the end.
  alignas(16) uint8_t block[kShaBlock];
  alignas(16) uint8_t pad[kShaBlock];
  SHA256_CTX c;
  ZeroBlocks<kShaBlock>(block);
  if (key.size() > kShaBlock) {
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), block);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  for (size_t i = 0; i < kShaBlock; ++i) pad[i] = block[i] ^ 0x36;
  std::memcpy(c.h, kShaIV, sizeof kShaIV);
  Compress(c, pad);
  std::memcpy(inner_, c.h, sizeof inner_);
  for (size_t i = 0; i < kShaBlock; ++i) pad[i] = block[i] ^ 0x5c;
  std::memcpy(c.h, kShaIV, sizeof kShaIV);
  Compress(c, pad);
  std::memcpy(outer_, c.h, sizeof outer_);
  CleanseBlocks<kShaBlock>(block);
  CleanseBlocks<kShaBlock>(pad);
  Cleanse(c.h, sizeof c.h);
}

void HmacSHA256Key::Mac(std::initializer_list<std::string_view> parts, uint8_t out[32]) const {
  // Inner hash: the parts after the ipad block, padded here (message length
  // in bits, big-endian, behind 0x80 and zeros). The buffer is kept zero
  // behind its data, so the padding needs no clearing of its own. Every
  // size cleared is fixed: a few stores each, no library call.
  SHA256_CTX c;
  alignas(16) uint8_t buf[2 * kShaBlock];
  alignas(16) uint8_t outer[kShaBlock];
  ZeroBlocks<sizeof buf>(buf);
  std::memcpy(c.h, inner_, sizeof inner_);
  size_t fill = 0;
  uint64_t total = kShaBlock;
  for (std::string_view part : parts) {
    const auto* p = reinterpret_cast<const uint8_t*>(part.data());
    size_t n = part.size();
    if (n == 0) continue;
    total += n;
    if (fill > 0) {
      const size_t take = std::min(kShaBlock - fill, n);
      std::memcpy(buf + fill, p, take);
      fill += take;
      p += take;
      n -= take;
      if (fill < kShaBlock) continue;
      Compress(c, buf);
      ZeroBlocks<kShaBlock>(buf);
      fill = 0;
    }
    if (n >= kShaBlock) {
      // Whole blocks in one call: with nothing buffered in c, the library
      // runs its block function straight over them.
      const size_t whole = n - n % kShaBlock;
      c.Nl = c.Nh = c.num = 0;
      SHA256_Update(&c, p, whole);
      p += whole;
      n -= whole;
    }
    if (n > 0) std::memcpy(buf, p, n);
    fill = n;  // the buffer was empty or just emptied
  }
  buf[fill] = 0x80;
  const size_t end = fill + 1 <= kShaBlock - 8 ? kShaBlock : 2 * kShaBlock;
  PutBE64(buf + end - 8, total * 8);
  Compress(c, buf);
  if (end > kShaBlock) Compress(c, buf + kShaBlock);
  // Outer hash: the inner digest after the opad block, in one padded block.
  for (int i = 0; i < 8; ++i) PutBE32(outer + 4 * i, c.h[i]);
  outer[32] = 0x80;
  std::memset(outer + 33, 0, kShaBlock - 8 - 33);
  PutBE64(outer + kShaBlock - 8, (kShaBlock + 32) * 8);
  std::memcpy(c.h, outer_, sizeof outer_);
  Compress(c, outer);
  for (int i = 0; i < 8; ++i) PutBE32(out + 4 * i, c.h[i]);
  CleanseBlocks<sizeof buf>(buf);
  CleanseBlocks<32>(outer);
  Cleanse(c.h, sizeof c.h);
}

Aes256CtrKey::Aes256CtrKey() : ctx_(EVP_CIPHER_CTX_new()) {
  // Set to the cipher once; each key then only replaces the key schedule.
  // Only whole blocks are encrypted and the context is never finalised, so
  // padding never applies.
  const EVP_CIPHER* cipher = Aes256Ecb();
  ready_ = ctx_ != nullptr && cipher != nullptr && EVP_EncryptInit_ex2(ctx_, cipher, nullptr, nullptr, nullptr) == 1;
}

Aes256CtrKey::~Aes256CtrKey() { EVP_CIPHER_CTX_free(ctx_); }

bool Aes256CtrKey::SetKey(const uint8_t key[32]) {
  keyed_ = ready_ && EVP_EncryptInit_ex2(ctx_, nullptr, key, nullptr, nullptr) == 1;
  return keyed_;
}

bool Aes256CtrKey::Apply(const uint8_t iv[16], std::string_view in, uint8_t* out) {
  if (!keyed_) return false;
  // The keystream is the counter blocks under ECB, made a chunk at a time.
  constexpr size_t kChunk = 1024;
  uint8_t stream[kChunk];
  uint8_t ctr[16];
  std::memcpy(ctr, iv, sizeof ctr);
  const auto* src = reinterpret_cast<const uint8_t*>(in.data());
  size_t done = 0;
  bool ok = true;
  while (done < in.size()) {
    const size_t n = std::min(kChunk, in.size() - done);
    const size_t blocks = (n + 15) / 16;
    for (size_t b = 0; b < blocks; ++b) {
      std::memcpy(stream + 16 * b, ctr, 16);
      Increment(ctr);
    }
    int outl = 0;
    if (EVP_EncryptUpdate(ctx_, stream, &outl, stream, static_cast<int>(16 * blocks)) != 1 ||
        outl != static_cast<int>(16 * blocks)) {
      ok = false;
      break;
    }
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64_t a, b;
      std::memcpy(&a, src + done + i, 8);
      std::memcpy(&b, stream + i, 8);
      a ^= b;
      std::memcpy(out + done + i, &a, 8);
    }
    for (; i < n; ++i) out[done + i] = src[done + i] ^ stream[i];
    done += n;
  }
  Cleanse(stream, std::min(kChunk, (in.size() + 15) / 16 * 16));
  Cleanse(ctr, sizeof ctr);
  return ok;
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
  Cleanse(prk, sizeof prk);
  uint8_t t[32];
  size_t done = 0;
  for (unsigned char i = 1; done < outLen; ++i) {
    const char counter = static_cast<char>(i);
    expand.Mac({i == 1 ? std::string_view() : View(t, sizeof t), info, std::string_view(&counter, 1)}, t);
    const size_t n = std::min(sizeof t, outLen - done);
    std::copy_n(t, n, out + done);
    done += n;
  }
  Cleanse(t, sizeof t);
  return true;
}

bool HmacSHA256(std::string_view key, std::initializer_list<std::string_view> parts, uint8_t out[32]) {
  HmacSHA256Key(key).Mac(parts, out);
  return true;
}

namespace {

// One AES-256-CTR context per thread for keys used once, set to the cipher
// once and re-keyed (key and counter block) by each use.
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
