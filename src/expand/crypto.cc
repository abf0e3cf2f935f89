/*
 * Wraps OpenSSL, libsecp256k1 and BLAKE2 behind functions that take and return raw byte strings.
 * The hash functions return bare digests, while the functions that make or convert public keys
 * return a Result that carries an error for bad input. Scalars are big-endian, and FromBytes and
 * To32 carry them between byte strings and BIGNUMs. The secp256k1 context and order are created on
 * first use and shared by later calls.
 */
#include "expand/crypto.h"

#include <blake2.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <secp256k1.h>

#include <memory>

#include "keystore/crypto/hash.h"

namespace expand {

utils::Bytes Sha256(std::string_view data) { return keystore::crypto::Sha256(data); }

utils::Bytes Sha512(std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha512(), nullptr);
  return utils::Bytes(reinterpret_cast<char*>(out), 64);
}

utils::Bytes HmacSha512(std::string_view key, std::string_view data) {
  unsigned char out[64];
  unsigned int len = 0;
  HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return utils::Bytes(reinterpret_cast<char*>(out), 64);
}

utils::Bytes Pbkdf2Sha512(std::string_view password, std::string_view salt, int iterations, size_t len) {
  utils::Bytes out(len, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    iterations, EVP_sha512(), static_cast<int>(len),
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

utils::Bytes Hash160(std::string_view data) {
  return keystore::crypto::Ripemd160(keystore::crypto::Sha256(data));
}

utils::Bytes Blake2b(std::string_view data, size_t outLen) {
  utils::Bytes out(outLen, '\0');
  // The null key and zero key length select plain, unkeyed hashing. outLen must be 1 to 64, and it
  // enters the hash itself, so a 20-byte digest is not the start of a 32-byte one.
  blake2b(reinterpret_cast<uint8_t*>(out.data()), data.data(), nullptr, outLen, data.size(), 0);
  return out;
}

namespace {

const secp256k1_context* Ctx() {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

utils::Bytes Serialize(const secp256k1_pubkey& pk, bool compressed) {
  unsigned char out[65];
  // len goes in as the room available and comes back as the bytes written; the 65-byte buffer fits
  // both forms.
  size_t len = compressed ? 33 : 65;
  secp256k1_ec_pubkey_serialize(Ctx(), out, &len, &pk,
                                compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
  return utils::Bytes(reinterpret_cast<char*>(out), len);
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn FromBytes(std::string_view b) {
  return Bn(BN_bin2bn(U(b), static_cast<int>(b.size()), nullptr));
}

const BIGNUM* Secp256k1Order() {
  static BIGNUM* n = [] {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141");
    return b;
  }();
  return n;
}

// Pads on the left with zeros, so 1 becomes 31 zero bytes and 0x01. The value must fit in 32
// bytes.
utils::Bytes To32(const BIGNUM* b) {
  utils::Bytes out(32, '\0');
  BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

}  // namespace

bool Secp256k1ValidPrivate(std::string_view priv32) {
  // The length is tested first because the library reads 32 bytes regardless. Valid scalars run
  // from 1 to the order minus 1.
  return priv32.size() == 32 && secp256k1_ec_seckey_verify(Ctx(), U(priv32)) == 1;
}

utils::Result<utils::Bytes> Secp256k1Public(std::string_view priv32, bool compressed) {
  secp256k1_pubkey pk;
  if (priv32.size() != 32 || !secp256k1_ec_pubkey_create(Ctx(), &pk, U(priv32)))
    return {{}, utils::Error(ERROR_invalid_private_key)};
  return {Serialize(pk, compressed), {}};
}

// Parses a 33- or 65-byte key and writes it in the form asked for, so it converts either way; a
// point off the curve is refused.
utils::Result<utils::Bytes> Secp256k1Serialize(std::string_view pub, bool compressed) {
  secp256k1_pubkey pk;
  if (!secp256k1_ec_pubkey_parse(Ctx(), &pk, U(pub), pub.size()))
    return {{}, utils::Error(ERROR_invalid_public_key)};
  return {Serialize(pk, compressed), {}};
}

// Adds tweak32 times the generator to the point, the public-key counterpart of AddScalarsMod. It
// fails on a tweak not below the order or a sum at infinity, and a bad tweak gives the same error
// as a bad key.
utils::Result<utils::Bytes> Secp256k1PublicTweakAdd(std::string_view pub, std::string_view tweak32) {
  secp256k1_pubkey pk;
  if (tweak32.size() != 32 || !secp256k1_ec_pubkey_parse(Ctx(), &pk, U(pub), pub.size()) ||
      !secp256k1_ec_pubkey_tweak_add(Ctx(), &pk, U(tweak32)))
    return {{}, utils::Error(ERROR_invalid_public_key)};
  return {Serialize(pk, true), {}};
}

// The result lies between 0 and the order minus 1: with n as the order, (n - 1) + 2 gives 1. A sum
// equal to n gives 32 zero bytes without an error, which is not a valid private key.
utils::Bytes AddScalarsMod(std::string_view a, std::string_view b) {
  Bn x = FromBytes(a), y = FromBytes(b), r(BN_new());
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_add(r.get(), x.get(), y.get(), Secp256k1Order(), ctx);
  BN_CTX_free(ctx);
  return To32(r.get());
}

// Zero passes here, unlike in Secp256k1ValidPrivate, and the length is not tested.
bool Secp256k1BelowOrder(std::string_view b32) {
  Bn x = FromBytes(b32);
  return BN_cmp(x.get(), Secp256k1Order()) < 0;
}

utils::Result<P256Point> P256Public(std::string_view priv32) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  Bn d = FromBytes(priv32);
  BN_CTX* ctx = BN_CTX_new();
  Bn x(BN_new()), y(BN_new());
  EC_POINT* p = EC_POINT_new(g);
  // The chain stops at the first failure, so the multiplication runs just for a 32-byte scalar
  // from 1 to the order minus 1. The result is kept in ok so that both outcomes pass through the
  // frees below.
  bool ok = priv32.size() == 32 && !BN_is_zero(d.get()) && BN_cmp(d.get(), EC_GROUP_get0_order(g)) < 0 &&
            EC_POINT_mul(g, p, d.get(), nullptr, nullptr, ctx) == 1 &&
            EC_POINT_get_affine_coordinates(g, p, x.get(), y.get(), ctx) == 1;
  P256Point out;
  if (ok) {
    out.X = To32(x.get());
    out.Y = To32(y.get());
  }
  EC_POINT_free(p);
  BN_CTX_free(ctx);
  EC_GROUP_free(g);
  if (!ok) return {{}, utils::Error(ERROR_invalid_private_key)};
  return {out, {}};
}

utils::Bytes P256Compressed(const P256Point& p) {
  // The prefix records whether Y is odd, which is enough to recover it from X: a last byte of 0x07
  // gives 0x03, and 0x08 gives 0x02. Y must not be empty, since back() needs a byte.
  utils::Bytes out(1, (static_cast<unsigned char>(p.Y.back()) & 1) ? '\x03' : '\x02');
  out.append(p.X);
  return out;
}

}  // namespace expand
