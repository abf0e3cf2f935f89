/*
 * Assembles an address as prefix, hash, check and prefix length in one byte string, and uses that
 * last byte to split it again for the text form.
 */
#include "keystore/crypto/address.h"

#include "keystore/base58/base58.h"
#include "keystore/crypto/hash.h"

namespace keystore::crypto {

std::string AddressCoin::B58String() const {
  if (b_.empty()) return {};
  size_t p = static_cast<unsigned char>(b_.back());
  // The length byte cannot belong to the prefix: 27 bytes allow p up to 26.
  if (p > b_.size() - 1) return {};
  std::string_view v(b_);
  return std::string(v.substr(0, p)) + base58::Encode(v.substr(p, v.size() - 1 - p)) +
         base58::Encode(v.substr(v.size() - 1));
}

AddressCoin BuildAddr(std::string_view pre, std::string_view pubkey) {
  utils::Bytes h = Ripemd160(Sha256(pubkey));
  utils::Bytes body(pre);
  body += h;
  utils::Bytes check = Sha256(Sha256(body)).substr(0, 4);
  body += check;
  body.push_back(static_cast<char>(static_cast<unsigned char>(pre.size())));
  return AddressCoin(std::move(body));
}

}  // namespace keystore::crypto
