// The symmetric building blocks of the ratchet over OpenSSL: HMAC-SHA256,
// HKDF-SHA256 (RFC 5869, built on that HMAC), AES-256-CTR and the system's
// random source.
//
// A message takes a few dozen of these on small inputs, so none makes a fresh
// OpenSSL context: HMAC runs on SHA-256 chaining values that are plain values
// (the library's block function, the padding done here; HmacBatch runs
// independent ones side by side), and AES-256-CTR on a keyed context: one
// per thread for keys used once (the block cipher for short texts, the
// library's CTR mode for long ones), one per ready key (Aes256CtrKey) for
// keys used again. Every free function is safe from any thread. A false
// result means the library itself failed (out of memory); the output is then
// unspecified and must not be used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/types.h>

#include "utils/result.h"

namespace marvok::message_center::security_signal::doubleratchet {

// An HMAC-SHA256 key made ready once (its inner and outer hash states), for
// keys that tag many texts. A plain value; cleansed when destroyed.
class HmacSHA256Key {
 public:
  HmacSHA256Key() = default;
  explicit HmacSHA256Key(std::string_view key) { SetKey(key); }
  HmacSHA256Key(const HmacSHA256Key&) = default;
  HmacSHA256Key& operator=(const HmacSHA256Key&) = default;
  ~HmacSHA256Key();

  void SetKey(std::string_view key);
  // HMAC over the concatenation of parts; writes 32 bytes.
  void Mac(std::initializer_list<std::string_view> parts, uint8_t out[32]) const;

 private:
  friend class HmacBatch;
  // The SHA-256 chaining values after the key block XOR ipad and XOR opad.
  uint32_t inner_[8] = {};
  uint32_t outer_[8] = {};
};

// HMAC-SHA256 work whose pieces do not depend on each other, run side by
// side. Each SHA-256 block waits on the one before it in its hash (the CPU's
// SHA rounds are latency-bound), so the blocks of two hashes given to it in
// turn overlap: a pair costs about two thirds of the two one after the other.
// Add the work, then Run: every output is written when Run returns (a piece
// past kMaxJobs, a Mac too long for the batch's buffers or a key longer than
// a block is worked at once when added). No piece may read what another
// writes: a key made ready here is not used by a Mac of the same batch.
// Inputs must stay unchanged until Run. One thread; reusable after Run.
class HmacBatch {
 public:
  static constexpr size_t kMaxJobs = 4;
  static constexpr size_t kMaxParts = 4;
  // Longest input of a batched Mac: what fits in kMaxBlocks padded blocks.
  static constexpr size_t kMaxBlocks = 5;
  static constexpr size_t kMaxMacInput = kMaxBlocks * 64 - 9;

  HmacBatch() = default;
  HmacBatch(const HmacBatch&) = delete;
  HmacBatch& operator=(const HmacBatch&) = delete;
  ~HmacBatch();

  // HMAC under key over the concatenation of parts into out (32 bytes).
  void Mac(const HmacSHA256Key& key, std::initializer_list<std::string_view> parts, uint8_t out[32]);
  // Makes key ready as an HMAC key of bytes.
  void SetKey(HmacSHA256Key& key, std::string_view bytes);
  void Run();

 private:
  // Set in full when added (left uninitialised before: a batch is made for
  // a few hashes, often).
  struct Job {
    const HmacSHA256Key* key;           // a Mac's key
    HmacSHA256Key* target;              // a SetKey's key
    std::string_view parts[kMaxParts];  // a Mac's input or a SetKey's bytes (parts[0])
    size_t nparts;
    size_t size;
    uint8_t* out;
  };
  Job jobs_[kMaxJobs];
  size_t njobs_ = 0;
  uint8_t hashed_[kMaxJobs][32];  // keys longer than a block, hashed
  bool anyHashed_ = false;
};

// An AES-256 key made ready once for CTR mode, for keys that encrypt many
// texts. Not copyable; one thread at a time. The key schedule is cleansed
// when the key is replaced or destroyed (by the library).
class Aes256CtrKey {
 public:
  Aes256CtrKey();
  ~Aes256CtrKey();
  Aes256CtrKey(const Aes256CtrKey&) = delete;
  Aes256CtrKey& operator=(const Aes256CtrKey&) = delete;

  bool SetKey(const uint8_t key[32]);
  // AES-256-CTR of in with iv as the initial counter block (the whole block
  // counts up, big-endian); writes in.size() bytes to out, which may be in.
  bool Apply(const uint8_t iv[16], std::string_view in, uint8_t* out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool ready_ = false;
  bool keyed_ = false;
};

// HKDF-SHA256 (extract then expand) of ikm with salt and info; writes outLen
// bytes (at most 8160).
bool HkdfSHA256(std::string_view ikm, std::string_view salt, std::string_view info, uint8_t* out,
                size_t outLen);
// The same with the salt made ready as an HMAC key (a salt used again and again).
bool HkdfSHA256(std::string_view ikm, const HmacSHA256Key& salt, std::string_view info, uint8_t* out,
                size_t outLen);

// HMAC-SHA256 keyed by key over the concatenation of parts; writes 32 bytes.
bool HmacSHA256(std::string_view key, std::initializer_list<std::string_view> parts, uint8_t out[32]);

// AES-256-CTR of in under a 32-byte key with a 16-byte initial counter block
// (the whole block counts up, big-endian); writes in.size() bytes to out.
bool Aes256CTR(const uint8_t key[32], const uint8_t iv[16], std::string_view in, uint8_t* out);

// n bytes from the system's cryptographic random source; the error holds the
// library's reason on failure.
utils::Error RandomBytes(uint8_t* out, size_t n);

// Overwrites n bytes of secret with zeros in a way the compiler keeps: the
// barrier tells it the zeros are read. Inline, so fixed sizes become a few
// stores.
inline void Cleanse(void* p, size_t n) {
#if defined(__GNUC__) || defined(__clang__)
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  OPENSSL_cleanse(p, n);
#endif
}

inline std::string_view View(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace marvok::message_center::security_signal::doubleratchet
