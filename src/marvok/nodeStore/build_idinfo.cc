#include "marvok/nodeStore/keystore_interface.h"

namespace marvok::nodeStore {

utils::Result<IdInfo> BuildIdinfo(const KeystoreInterface& key, std::string_view password) {
  auto dh = key.GetDHKeyPair();
  if (dh.err) return {{}, dh.err};
  auto net = key.GetNetAddr(password);
  if (net.err) return {{}, net.err};
  // A key store that hands out a key of the wrong length cannot sign; say so
  // rather than return a record that every peer refuses.
  if (net.value.PrivateKey.size() != Ed25519PrivateKeySize ||
      net.value.PublicKey.size() != Ed25519PublicKeySize)
    return {{}, utils::Error(ERROR_signing_key_length)};
  IdInfo info;
  info.Id = BuildAddr(net.value.PublicKey);
  info.EPuk = net.value.PublicKey;
  std::copy(dh.value.KeyPair.PublicKey.begin(), dh.value.KeyPair.PublicKey.end(), info.CPuk.begin());
  info.V = static_cast<uint32_t>(dh.value.Index & 0xffffffffu);
  info.SignDHPuk(net.value.PrivateKey);
  return {std::move(info), {}};
}

}  // namespace marvok::nodeStore
