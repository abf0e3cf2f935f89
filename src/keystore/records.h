// The records a wallet hands out: an address with its keys (`AddressInfo`),
// an X25519 key pair with its derivation index (`DHKeyPair`) and the keys of
// one address (`AddrKey`); plus the key store's fixed `Salt` and its password
// error. Plain values: the key store returns copies, so each may be used from
// any thread by its owner.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "keystore/crypto/address.h"
#include "keystore/crypto/dh/dh.h"
#include "utils/result.h"

namespace keystore {

inline constexpr const char* ERROR_password_fail = "password fail";

// The IV of every encrypted seed and the HKDF salt from seed to master key.
// Changing it makes every existing seed wallet unreadable.
inline constexpr std::string_view Salt = "Tq3RmZ8vKe1Hs7N+";

// One address of a wallet.
struct AddressInfo {
  uint64_t Index = 0;      // derivation index
  utils::Bytes Key;        // key/chain-code wallets: the encrypted 32-byte address key
  utils::Bytes ChainCode;  // key/chain-code wallets: its encrypted chain code
  crypto::AddressCoin Addr;
  utils::Bytes Puk;     // 32-byte Ed25519 public key
  std::string AddrStr;  // cached text of Addr; never written to the file
  std::string PukStr;   // cached hex text of Puk; never written to the file

  // The Base58 text of Addr, kept in AddrStr after the first call.
  const std::string& GetAddrStr();
  // The lower-case hex text of Puk, kept in PukStr after the first call.
  const std::string& GetPukStr();
};

// One X25519 key pair of a wallet; `Index` is what identity records carry as V.
struct DHKeyPair {
  uint64_t Index = 0;
  crypto::dh::KeyPair KeyPair;
};

// The keys of one address. All empty when no wallet holds the address.
struct AddrKey {
  utils::Bytes Key;         // 32-byte address key (the Ed25519 seed)
  utils::Bytes PrivateKey;  // 64-byte Ed25519 private key
  utils::Bytes PublicKey;   // 32-byte Ed25519 public key
  bool empty() const { return Key.empty(); }
};

// The node's signing key.
struct NetKey {
  utils::Bytes PrivateKey;  // 64-byte Ed25519 private key
  utils::Bytes PublicKey;   // 32-byte Ed25519 public key
};

// SHA-256 of the password text: the AES-256 key of every key-store encryption.
utils::Bytes HashPassword(std::string_view password);

}  // namespace keystore
