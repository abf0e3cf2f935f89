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

inline uint64_t GetBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

HmacSHA256Key::~HmacSHA256Key() {
  Cleanse(inner_, sizeof inner_);
  Cleanse(outer_, sizeof outer_);
}

void HmacSHA256Key::SetKey(std::string_view key) {
  // The ipad and opad blocks side by side.
  HmacBatch batch;
  batch.SetKey(*this, key);
  batch.Run();
}

HmacBatch::~HmacBatch() {
  if (anyHashed_) Cleanse(hashed_, sizeof hashed_);
}

void HmacBatch::Mac(const HmacSHA256Key& key, std::initializer_list<std::string_view> parts, uint8_t out[32]) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size();
  if (njobs_ == kMaxJobs || parts.size() > kMaxParts || size > kMaxMacInput) {
    key.Mac(parts, out);
    return;
  }
  Job& j = jobs_[njobs_++];
  j.key = &key;
  j.target = nullptr;
  j.nparts = 0;
  for (std::string_view p : parts) j.parts[j.nparts++] = p;
  j.size = size;
  j.out = out;
}

void HmacBatch::SetKey(HmacSHA256Key& key, std::string_view bytes) {
  if (njobs_ == kMaxJobs) {
    key.SetKey(bytes);
    return;
  }
  const size_t i = njobs_++;
  Job& j = jobs_[i];
  j.key = nullptr;
  j.target = &key;
  j.out = nullptr;
  if (bytes.size() > kShaBlock) {
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), hashed_[i]);
    anyHashed_ = true;
    bytes = View(hashed_[i], 32);
  }
  j.parts[0] = bytes;
  j.nparts = 1;
  j.size = bytes.size();
}

void HmacBatch::Run() {
  // A lane is a run of blocks hashed from one chaining value: a Mac's inner
  // hash (then its outer block), or one of a key's two pad blocks. The lanes
  // take a block each in turn.
  enum Kind : uint8_t { kInner, kOuter, kIpad, kOpad };
  struct Lane {
    SHA256_CTX c;
    const uint8_t* block;
    size_t left;
    size_t job;
    Kind kind;
  };
  Lane lanes[2 * kMaxJobs];
  alignas(16) uint8_t buf[kMaxJobs][kMaxBlocks * kShaBlock];
  size_t used[kMaxJobs] = {};
  size_t nl = 0;
  for (size_t i = 0; i < njobs_; ++i) {
    const Job& job = jobs_[i];
    uint8_t* b = buf[i];
    if (job.target != nullptr) {
      // The key, zero-padded to a block, XOR ipad and XOR opad.
      ZeroBlocks<kShaBlock>(b);
      if (job.size > 0) std::memcpy(b, job.parts[0].data(), job.size);
      for (size_t k = 0; k < kShaBlock; ++k) {
        b[kShaBlock + k] = b[k] ^ 0x5c;
        b[k] ^= 0x36;
      }
      used[i] = 2 * kShaBlock;
      for (Kind kind : {kIpad, kOpad}) {
        Lane& l = lanes[nl++];
        std::memcpy(l.c.h, kShaIV, sizeof kShaIV);
        l.block = kind == kIpad ? b : b + kShaBlock;
        l.left = 1;
        l.job = i;
        l.kind = kind;
      }
    } else {
      // The inner hash's input after the ipad block, padded: 0x80, zeros,
      // the length in bits of ipad block and input.
      const size_t blocks = (job.size + 9 + kShaBlock - 1) / kShaBlock;
      for (size_t k = 0; k < blocks; ++k) ZeroBlocks<kShaBlock>(b + k * kShaBlock);
      size_t at = 0;
      for (size_t k = 0; k < job.nparts; ++k) {
        if (job.parts[k].empty()) continue;
        std::memcpy(b + at, job.parts[k].data(), job.parts[k].size());
        at += job.parts[k].size();
      }
      b[at] = 0x80;
      PutBE64(b + blocks * kShaBlock - 8, (kShaBlock + job.size) * 8);
      used[i] = blocks * kShaBlock;
      Lane& l = lanes[nl++];
      std::memcpy(l.c.h, job.key->inner_, sizeof job.key->inner_);
      l.block = b;
      l.left = blocks;
      l.job = i;
      l.kind = kInner;
    }
  }
  for (bool any = true; any;) {
    any = false;
    for (size_t n = 0; n < nl; ++n) {
      Lane& l = lanes[n];
      if (l.left == 0) continue;
      any = true;
      Compress(l.c, l.block);
      l.block += kShaBlock;
      if (--l.left > 0) continue;
      const Job& job = jobs_[l.job];
      switch (l.kind) {
        case kInner: {
          // The outer hash: the inner digest after the opad block, padded,
          // in the first block of the job's buffer (its input is hashed).
          uint8_t* o = buf[l.job];
          for (int k = 0; k < 8; ++k) PutBE32(o + 4 * k, l.c.h[k]);
          o[32] = 0x80;
          std::memset(o + 33, 0, kShaBlock - 8 - 33);
          PutBE64(o + kShaBlock - 8, (kShaBlock + 32) * 8);
          std::memcpy(l.c.h, job.key->outer_, sizeof job.key->outer_);
          l.block = o;
          l.left = 1;
          l.kind = kOuter;
          break;
        }
        case kOuter:
          for (int k = 0; k < 8; ++k) PutBE32(job.out + 4 * k, l.c.h[k]);
          break;
        case kIpad:
          std::memcpy(job.target->inner_, l.c.h, sizeof l.c.h);
          break;
        case kOpad:
          std::memcpy(job.target->outer_, l.c.h, sizeof l.c.h);
          break;
      }
    }
  }
  for (size_t i = 0; i < njobs_; ++i)
    for (size_t k = 0; k < used[i]; k += kShaBlock) ZeroBlocks<kShaBlock>(buf[i] + k);
  for (size_t n = 0; n < nl; ++n) CleanseBlocks<sizeof lanes[n].c.h>(reinterpret_cast<uint8_t*>(lanes[n].c.h));
  __asm__ __volatile__("" : : "r"(buf) : "memory");
  njobs_ = 0;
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
  // The counter is the whole block as a 128-bit big-endian number: two
  // 64-bit halves, the carry going from the low one into the high one.
  constexpr size_t kChunk = 1024;
  using V = uint64_t __attribute__((vector_size(16), aligned(1)));
  alignas(16) uint8_t stream[kChunk];
  uint64_t hi = GetBE64(iv), lo = GetBE64(iv + 8);
  const auto* src = reinterpret_cast<const uint8_t*>(in.data());
  size_t done = 0;
  bool ok = true;
  while (done < in.size()) {
    const size_t n = std::min(kChunk, in.size() - done);
    const size_t blocks = (n + 15) / 16;
    for (size_t b = 0; b < blocks; ++b) {
      PutBE64(stream + 16 * b, hi);
      PutBE64(stream + 16 * b + 8, lo);
      if (++lo == 0) ++hi;
    }
    int outl = 0;
    if (EVP_EncryptUpdate(ctx_, stream, &outl, stream, static_cast<int>(16 * blocks)) != 1 ||
        outl != static_cast<int>(16 * blocks)) {
      ok = false;
      break;
    }
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      const V x = *reinterpret_cast<const V*>(src + done + i) ^ *reinterpret_cast<const V*>(stream + i);
      *reinterpret_cast<V*>(out + done + i) = x;
    }
    for (; i < n; ++i) out[done + i] = src[done + i] ^ stream[i];
    done += n;
  }
  Cleanse(stream, std::min(kChunk, (in.size() + 15) / 16 * 16));
  Cleanse(&hi, sizeof hi);
  Cleanse(&lo, sizeof lo);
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
  // Short texts: keying the library's CTR mode costs twice keying its block
  // cipher (OpenSSL 3.0 asks the provider for key and IV length through
  // named parameters at each), which outweighs the library's faster CTR loop.
  constexpr size_t kShortText = 2048;
  if (in.size() <= kShortText) {
    thread_local Aes256CtrKey k;
    return k.SetKey(key) && k.Apply(iv, in, out);
  }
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
