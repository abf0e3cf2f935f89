// BIP-32 extended keys over secp256k1: the master key of a seed, private and
// public child derivation, and the Base58Check serialisation. Values; safe to
// use from any thread as long as one object is not changed by two.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace expand {

inline constexpr const char* ERROR_derive_hard_from_public = "cannot derive a hardened key from a public key";
inline constexpr const char* ERROR_derive_beyond_max_depth = "cannot derive a key with more than 255 indices in its path";
inline constexpr const char* ERROR_not_private = "unable to create private keys from a public extended key";
inline constexpr const char* ERROR_invalid_child = "the extended key at the designated index is invalid";
inline constexpr const char* ERROR_unusable_seed = "unusable seed";
inline constexpr const char* ERROR_invalid_seed_len = "seed length must be between 128 and 512 bits";
inline constexpr const char* ERROR_invalid_extended_key = "the provided serialized extended key is invalid";

inline constexpr uint32_t HardenedKeyStart = 0x80000000u;
inline constexpr uint32_t XprvVersion = 0x0488ADE4u;
inline constexpr uint32_t XpubVersion = 0x0488B21Eu;

class ExtendedKey {
 public:
  ExtendedKey() = default;

  // The master node of a 16..64-byte seed.
  static utils::Result<ExtendedKey> NewMaster(std::string_view seed);
  // A node from its Base58Check text.
  static utils::Result<ExtendedKey> Parse(std::string_view text);

  utils::Result<ExtendedKey> Derive(uint32_t index) const;
  // The public node with the same chain code.
  utils::Result<ExtendedKey> Neuter() const;

  bool IsPrivate() const { return isPrivate_; }
  uint8_t Depth() const { return depth_; }
  // 32-byte private scalar (private nodes only).
  utils::Result<utils::Bytes> ECPrivKey() const;
  // 33-byte compressed public key.
  utils::Result<utils::Bytes> ECPubKey() const;
  const utils::Bytes& ChainCode() const { return chainCode_; }
  // Base58Check of version, depth, parent fingerprint, child number, chain
  // code and key.
  std::string String() const;

 private:
  uint32_t version_ = XprvVersion;
  uint8_t depth_ = 0;
  utils::Bytes parentFP_ = utils::Bytes(4, '\0');
  uint32_t childNum_ = 0;
  utils::Bytes chainCode_;
  utils::Bytes key_;  // 32 bytes private or 33 bytes compressed public
  bool isPrivate_ = true;
};

}  // namespace expand
