// What the network layer needs of the key store: the node's Ed25519 signing
// key (GetNetAddr), its current X25519 key pair with that pair's index
// (GetDHKeyPair) and look-ups of addresses and keys. `Keystore` is the one
// implementation. Every operation is safe from several tasks at once and
// returns copies.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "keystore/crypto/address.h"
#include "keystore/records.h"
#include "utils/result.h"

namespace keystore {

inline constexpr const char* ERROR_wallet_not_found = "wallet not found";
inline constexpr const char* ERROR_coinbase_not_found = "coinbase address not found";
inline constexpr const char* ERROR_dhkey_not_found = "X25519 key pair not found";

class KeystoreInterface {
 public:
  virtual ~KeystoreInterface() = default;

  // The first wallet's record of an address / Ed25519 public key.
  virtual std::optional<AddressInfo> FindAddress(const crypto::AddressCoin& addr) const = 0;
  virtual std::optional<AddressInfo> FindPuk(std::string_view puk) const = 0;
  // The coinbase wallet's addresses; every wallet's addresses, wallet by wallet.
  virtual std::vector<AddressInfo> GetAddr() const = 0;
  virtual std::vector<AddressInfo> GetAddrAll() const = 0;
  // The coinbase address of the coinbase wallet.
  virtual utils::Result<AddressInfo> GetCoinbase() const = 0;
  // The node's current X25519 key pair (the last of the DH wallet) and its
  // derivation index; no password needed.
  virtual utils::Result<DHKeyPair> GetDHKeyPair() const = 0;
  // The keys of an address / public key, opened with the password text. The
  // first wallet that holds it answers; a wallet whose password differs fails
  // with ERROR_password_fail. All empty and no error when none holds it.
  virtual utils::Result<AddrKey> GetKeyByAddr(const crypto::AddressCoin& addr, std::string_view password) const = 0;
  virtual utils::Result<AddrKey> GetKeyByPuk(std::string_view puk, std::string_view password) const = 0;
  // The node's signing key: the Ed25519 key pair of the coinbase address.
  // ERROR_password_fail for a wrong password.
  virtual utils::Result<NetKey> GetNetAddr(std::string_view password) const = 0;
  // Derives the next address of the coinbase wallet and saves the file; the
  // address is returned even when the save fails, with the save's error.
  virtual utils::Result<crypto::AddressCoin> GetNewAddr(std::string_view password) = 0;
  virtual std::optional<utils::Bytes> GetPukByAddr(const crypto::AddressCoin& addr) const = 0;
  // Re-encrypts the wallets in order under the new password, stopping at the
  // first that refuses, then saves. The last wallet's answer, the save's error.
  virtual utils::Result<bool> UpdatePwd(std::string_view oldPassword, std::string_view newPassword) = 0;
};

}  // namespace keystore
