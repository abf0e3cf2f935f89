/*
 * Builds an address record's text forms on first use, without refreshing them if Addr or Puk
 * changes later, and hashes password text.
 */
#include "keystore/records.h"

#include "keystore/crypto/hash.h"
#include "utils/utils.h"

namespace keystore {

const std::string& AddressInfo::GetAddrStr() {
  if (AddrStr.empty()) AddrStr = Addr.B58String();
  return AddrStr;
}

const std::string& AddressInfo::GetPukStr() {
  if (PukStr.empty()) PukStr = utils::Hex(Puk);
  return PukStr;
}

utils::Bytes HashPassword(std::string_view password) { return crypto::Sha256(password); }

}  // namespace keystore
