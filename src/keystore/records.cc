#include "keystore/records.h"

#include "keystore/crypto/hash.h"

namespace keystore {

const std::string& AddressInfo::GetAddrStr() {
  if (AddrStr.empty()) AddrStr = Addr.B58String();
  return AddrStr;
}

const std::string& AddressInfo::GetPukStr() {
  if (PukStr.empty()) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(Puk.size() * 2);
    for (unsigned char c : Puk) {
      s.push_back(kHex[c >> 4]);
      s.push_back(kHex[c & 0x0f]);
    }
    PukStr = std::move(s);
  }
  return PukStr;
}

utils::Bytes HashPassword(std::string_view password) { return crypto::Sha256(password); }

}  // namespace keystore
