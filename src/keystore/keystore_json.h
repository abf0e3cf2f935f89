// The key-store file format: a JSON array of wallets.
//
// Written compactly with keys in field order; byte strings in standard Base64
// with padding, an empty one (and an empty list) as null; X25519 keys as arrays
// of 32 numbers. Read by the usual JSON rules: key names match regardless of
// case (the last matching key counts), unknown keys are ignored, null or a
// missing key leaves the field empty, a shorter key array is zero-filled and a
// longer one cut. A value of the wrong type fails. Error texts never quote the
// file's content. The text is read and written with utils::json (its reader,
// writer and Base64), the same codec as the SDK's. Stateless; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "keystore/wallet.h"
#include "utils/result.h"

namespace keystore {

inline constexpr const char* ERROR_json_syntax = "key-store file is not valid JSON";
inline constexpr const char* ERROR_json_type_prefix = "key-store file: wrong type for ";

// A decoded wallet; `present` is false for a JSON null in the array.
struct DecodedWallet {
  bool present = false;
  bool addrNull = false;  // an address element was null
  WalletData data;
};

std::string EncodeWallets(const std::vector<WalletData>& wallets);
utils::Result<std::vector<DecodedWallet>> DecodeWallets(std::string_view text);

}  // namespace keystore
