/*
 * Derives a tree of secp256k1 keys: a seed is hashed into a key and a chain code, and each step
 * hashes the parent's chain code, key material and an index into a child. isPrivate_ decides how
 * key_ is read, so the two must change together. String and Parse share one 82-byte layout and
 * must stay in step. Failures come back in the result's err.
 */
#include "expand/bip32.h"

#include "expand/crypto.h"
#include "expand/encoding.h"
#include "keystore/base58/base58.h"

namespace expand {

namespace {
void PutU32(utils::Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
}
uint32_t GetU32(std::string_view b) {
  uint32_t v = 0;
  // Without the cast, a byte of 0x80 or more could be sign-extended and overwrite the higher bits.
  for (int i = 0; i < 4; i++) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return v;
}
}  // namespace

utils::Result<ExtendedKey> ExtendedKey::NewMaster(std::string_view seed) {
  if (seed.size() < 16 || seed.size() > 64) return {{}, utils::Error(ERROR_invalid_seed_len)};
  utils::Bytes i = HmacSha512("Bitcoin seed", seed);
  ExtendedKey k;
  k.key_ = i.substr(0, 32);
  k.chainCode_ = i.substr(32);
  // The left half may be zero or not below the curve order, and then it is no usable key.
  if (!Secp256k1ValidPrivate(k.key_)) return {{}, utils::Error(ERROR_unusable_seed)};
  return {k, {}};
}

utils::Result<ExtendedKey> ExtendedKey::Derive(uint32_t index) const {
  // Depth is stored in one byte; 255 + 1 would wrap to 0, the depth of a master key.
  if (depth_ == 255) return {{}, utils::Error(ERROR_derive_beyond_max_depth)};
  bool hardened = index >= HardenedKeyStart;
  if (hardened && !isPrivate_) return {{}, utils::Error(ERROR_derive_hard_from_public)};
  // Needed for hardened children too, since the parent fingerprint is taken from it.
  auto pub = ECPubKey();
  if (pub.err) return {{}, pub.err};
  utils::Bytes data;
  if (hardened) {
    // The zero byte pads the private key to the 33 bytes of a public one, so the hashed data is 37
    // bytes either way.
    data.push_back('\0');
    data.append(key_);
  } else {
    data = pub.value;
  }
  PutU32(data, index);
  utils::Bytes i = HmacSha512(chainCode_, data);
  utils::Bytes il = i.substr(0, 32);
  if (!Secp256k1BelowOrder(il)) return {{}, utils::Error(ERROR_invalid_child)};
  ExtendedKey child;
  child.version_ = version_;
  child.depth_ = static_cast<uint8_t>(depth_ + 1);
  child.parentFP_ = Hash160(pub.value).substr(0, 4);
  child.childNum_ = index;
  child.chainCode_ = i.substr(32);
  child.isPrivate_ = isPrivate_;
  // Adding il to the scalar, or il times the generator to the point, gives matching keys, so
  // public derivation follows private derivation for indices below HardenedKeyStart.
  if (isPrivate_) {
    child.key_ = AddScalarsMod(key_, il);
    if (child.key_ == utils::Bytes(32, '\0')) return {{}, utils::Error(ERROR_invalid_child)};
  } else {
    auto t = Secp256k1PublicTweakAdd(key_, il);
    if (t.err) return {{}, utils::Error(ERROR_invalid_child)};
    child.key_ = t.value;
  }
  return {child, {}};
}

utils::Result<ExtendedKey> ExtendedKey::Neuter() const {
  if (!isPrivate_) return {*this, {}};
  auto pub = ECPubKey();
  if (pub.err) return {{}, pub.err};
  ExtendedKey k = *this;
  // Only the known private version is swapped; any other is kept.
  k.version_ = version_ == XprvVersion ? XpubVersion : version_;
  k.key_ = pub.value;
  k.isPrivate_ = false;
  return {k, {}};
}

utils::Result<utils::Bytes> ExtendedKey::ECPrivKey() const {
  if (!isPrivate_) return {{}, utils::Error(ERROR_not_private)};
  return {key_, {}};
}

utils::Result<utils::Bytes> ExtendedKey::ECPubKey() const {
  if (!isPrivate_) return {key_, {}};
  return Secp256k1Public(key_, true);
}

std::string ExtendedKey::String() const {
  utils::Bytes b;
  PutU32(b, version_);
  b.push_back(static_cast<char>(depth_));
  b.append(parentFP_);
  PutU32(b, childNum_);
  b.append(chainCode_);
  // Pads the key to 33 bytes: 4 + 1 + 4 + 4 + 32 + 33 = 78, plus 4 of checksum.
  if (isPrivate_) b.push_back('\0');
  b.append(key_);
  b.append(DoubleSha256(b).substr(0, 4));
  return keystore::base58::Encode(b);
}

utils::Result<ExtendedKey> ExtendedKey::Parse(std::string_view text) {
  utils::Bytes b = keystore::base58::Decode(text);
  // Checked first, so every fixed offset below is in range.
  if (b.size() != 82) return {{}, utils::Error(ERROR_invalid_extended_key)};
  if (DoubleSha256(std::string_view(b).substr(0, 78)).substr(0, 4) != b.substr(78))
    return {{}, utils::Error(ERROR_invalid_extended_key)};
  ExtendedKey k;
  k.version_ = GetU32(b);
  k.depth_ = static_cast<uint8_t>(b[4]);
  k.parentFP_ = b.substr(5, 4);
  k.childNum_ = GetU32(std::string_view(b).substr(9, 4));
  k.chainCode_ = b.substr(13, 32);
  // A compressed public key starts with 2 or 3, so a zero here marks a private key.
  k.isPrivate_ = b[45] == '\0';
  if (k.isPrivate_) {
    k.key_ = b.substr(46, 32);
    if (!Secp256k1ValidPrivate(k.key_)) return {{}, utils::Error(ERROR_invalid_extended_key)};
  } else {
    k.key_ = b.substr(45, 33);
    if (Secp256k1Serialize(k.key_, true).err) return {{}, utils::Error(ERROR_invalid_extended_key)};
  }
  return {k, {}};
}

}  // namespace expand
