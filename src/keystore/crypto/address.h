// The coin-style address of an Ed25519 public key and its text form.
//
// Bytes: prefix (p bytes), RIPEMD-160(SHA-256(public key)) (20 bytes), the
// first 4 bytes of SHA-256(SHA-256(prefix || hash)), then p as one byte.
// Text: the prefix as text, the Base58 of hash and check, then the Base58 of
// the last byte (for prefix "IM": "IM...3"). A plain value; safe to copy
// between threads.
#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

namespace keystore::crypto {

class AddressCoin {
 public:
  AddressCoin() = default;
  explicit AddressCoin(utils::Bytes b) : b_(std::move(b)) {}

  const utils::Bytes& Bytes() const { return b_; }
  bool empty() const { return b_.empty(); }
  size_t size() const { return b_.size(); }

  // The text form; empty for an empty address, and for bytes whose length
  // byte points past the body (they are no address).
  std::string B58String() const;

  friend bool operator==(const AddressCoin&, const AddressCoin&) = default;
  friend auto operator<=>(const AddressCoin&, const AddressCoin&) = default;

 private:
  utils::Bytes b_;
};

// The address of a public key under a prefix (prefixes under 256 bytes).
AddressCoin BuildAddr(std::string_view pre, std::string_view pubkey);

}  // namespace keystore::crypto
