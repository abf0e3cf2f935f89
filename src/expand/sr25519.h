// sr25519 key pairs (Schnorr signatures over ristretto255, libsodium) made
// from a Substrate secret URI: a BIP-39 phrase or a 0x-prefixed 32-byte hex
// seed, then soft ("/x") and hard ("//x") derivation junctions, then an
// optional "///password" for the phrase. The HD steps run over a Merlin
// transcript (STROBE-128 over Keccak-f[1600]). Errors never quote the URI.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace expand {

inline constexpr const char* ERROR_suri_format = "invalid secret URI format";
inline constexpr const char* ERROR_suri_seed = "invalid secret URI seed";
inline constexpr const char* ERROR_suri_phrase = "invalid secret URI phrase";
inline constexpr const char* ERROR_suri_path = "invalid secret URI derivation path";

struct Sr25519KeyPair {
  utils::Bytes Secret;  // 32-byte scalar, little-endian
  utils::Bytes Nonce;   // 32 bytes
  utils::Bytes Public;  // 32-byte compressed ristretto255 point
};

// The key pair of a 32-byte mini secret key (Ed25519-style expansion).
utils::Result<Sr25519KeyPair> Sr25519FromSeed(std::string_view mini);
// The key pair of a secret URI; no key pair when the URI carries no phrase
// or seed of its own (the empty text included).
utils::Result<std::optional<Sr25519KeyPair>> Sr25519FromSecretUri(std::string_view uri);

// The SS58 text of a 32-byte public key with a network prefix (0..16383).
std::string SS58Encode(std::string_view pub, uint16_t prefix);

// Merlin transcripts, exposed for their published test vectors.
class Transcript {
 public:
  explicit Transcript(std::string_view label);
  void AppendMessage(std::string_view label, std::string_view message);
  utils::Bytes ChallengeBytes(std::string_view label, size_t n);

 private:
  void MetaAd(std::string_view data, bool more);
  void Ad(std::string_view data, bool more);
  void Prf(unsigned char* out, size_t n, bool more);
  void BeginOp(uint8_t flags, bool more);
  void Absorb(std::string_view data);
  void RunF();

  unsigned char st_[200] = {0};
  size_t pos_ = 0, posBegin_ = 0;
  uint8_t curFlags_ = 0;
};

}  // namespace expand
