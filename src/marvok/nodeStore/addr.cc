/*
 * Derives ids by hashing key bytes twice, converts them to and from Base58, and checks a key by
 * deriving its id again.
 */
#include "marvok/nodeStore/addr.h"

#include <openssl/evp.h>

#include "keystore/base58/base58.h"

namespace marvok::nodeStore {

namespace {

utils::Bytes Sha256(std::string_view in) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // EVP_Digest returns 1 on success; any other result gives an empty string.
  if (EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  return utils::Bytes(reinterpret_cast<const char*>(md), n);
}

}  // namespace

AddressNet BuildAddr(std::string_view pukBytes) { return Sha256(Sha256(pukBytes)); }

std::string B58String(const AddressNet& id) { return keystore::base58::Encode(id); }

AddressNet AddressFromB58String(std::string_view text) { return keystore::base58::Decode(text); }

bool CheckPukAddr(std::string_view puk, const AddressNet& addr) { return BuildAddr(puk) == addr; }

}  // namespace marvok::nodeStore
