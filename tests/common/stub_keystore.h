// A key store double that holds nothing: every look-up answers "not found".
// Test doubles derive from it and override the one or two keys they hold.
// Read-only; safe from any thread.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "keystore/keystore_interface.h"
#include "keystore/records.h"

namespace test_common {

// Answers each key store call with a constant, so it has no state and a derived class replaces
// just the calls its test exercises. Absence takes the form of the return type: an empty optional,
// an empty vector, or a Result with an error code. The address and password arguments are never
// looked at, so a wrong password gets the same answer as a right one.
class StubKeystore : public keystore::KeystoreInterface {
 public:
  std::optional<keystore::AddressInfo> FindAddress(const keystore::crypto::AddressCoin&) const override {
    return std::nullopt;
  }
  std::optional<keystore::AddressInfo> FindPuk(std::string_view) const override { return std::nullopt; }
  std::vector<keystore::AddressInfo> GetAddr() const override { return {}; }
  std::vector<keystore::AddressInfo> GetAddrAll() const override { return {}; }
  // The error code differs from the wallet_not_found of the other look-ups, so a caller can tell
  // which one failed.
  utils::Result<keystore::AddressInfo> GetCoinbase() const override {
    return {{}, utils::Error(keystore::ERROR_coinbase_not_found)};
  }
  utils::Result<keystore::DHKeyPair> GetDHKeyPair() const override {
    return {{}, utils::Error(keystore::ERROR_wallet_not_found)};
  }
  utils::Result<keystore::AddrKey> GetKeyByAddr(const keystore::crypto::AddressCoin&,
                                                std::string_view) const override {
    // An empty key with a default error: a caller sees the miss in the value, not in err.
    return {{}, {}};
  }
  utils::Result<keystore::AddrKey> GetKeyByPuk(std::string_view, std::string_view) const override { return {{}, {}}; }
  utils::Result<keystore::NetKey> GetNetAddr(std::string_view) const override {
    return {{}, utils::Error(keystore::ERROR_wallet_not_found)};
  }
  utils::Result<keystore::crypto::AddressCoin> GetNewAddr(std::string_view) override {
    return {{}, utils::Error(keystore::ERROR_wallet_not_found)};
  }
  std::optional<utils::Bytes> GetPukByAddr(const keystore::crypto::AddressCoin&) const override {
    return std::nullopt;
  }
  // Reports false without an error: the password was not changed.
  utils::Result<bool> UpdatePwd(std::string_view, std::string_view) override { return {false, {}}; }
};

}  // namespace test_common
