// A key store with one fixed Ed25519 key and one X25519 pair per number, for
// tests, benchmarks and test programs that run Areas. Read-only after it is
// made; safe from any thread.
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/crypto/dh/dh.h"
#include "common/stub_keystore.h"
#include "keystore/keystore_interface.h"
#include "keystore/records.h"
#include "marvok/nodeStore/addr.h"

namespace test_common {

using utils::Bytes;

inline const Bytes kTestArea(32, '\x5a');
inline constexpr const char* kPwd = "area-test";

class TestKeystore : public StubKeystore {
 public:
  explicit TestKeystore(uint32_t n) {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    const std::string tag = "area-test-node-" + std::to_string(n);
    crypto_generichash(seed, sizeof seed, reinterpret_cast<const unsigned char*>(tag.data()), tag.size(), nullptr, 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);
    net_.PublicKey.assign(reinterpret_cast<char*>(pk), sizeof pk);
    net_.PrivateKey.assign(reinterpret_cast<char*>(sk), sizeof sk);
    Bytes dhSeed(reinterpret_cast<char*>(seed), sizeof seed);
    dhSeed[0] ^= 0x33;
    dh_.Index = 0;
    dh_.KeyPair = keystore::crypto::dh::GenerateKeyPair(dhSeed).value;
  }
  utils::Result<keystore::DHKeyPair> GetDHKeyPair() const override { return {dh_, {}}; }
  utils::Result<keystore::NetKey> GetNetAddr(std::string_view password) const override {
    if (password != kPwd) return {{}, utils::Error(keystore::ERROR_password_fail)};
    return {net_, {}};
  }

  Bytes Id() const { return marvok::nodeStore::BuildAddr(net_.PublicKey); }

 private:
  keystore::NetKey net_;
  keystore::DHKeyPair dh_;
};

}  // namespace test_common
