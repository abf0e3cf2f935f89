// What building the node's identity needs of the key store: its current
// X25519 key pair with that pair's index, and the node's Ed25519 signing key
// opened with the password. These are the key store's own types.
#pragma once

#include <string_view>

#include "keystore/keystore_interface.h"
#include "marvok/nodeStore/node.h"
#include "utils/result.h"

namespace marvok::nodeStore {

using keystore::DHKeyPair;
using keystore::KeystoreInterface;
using keystore::NetKey;
using KeyPair = keystore::crypto::dh::KeyPair;

inline constexpr const char* ERROR_signing_key_length = "signing key length error";

// The node's own identity record: Id and EPuk from the signing key, CPuk and
// V from the current X25519 pair, signed. The key store's error unchanged
// (and no record) when it refuses; ERROR_signing_key_length when the signing
// key it gives is not a 64-byte secret key with a 32-byte public key.
utils::Result<IdInfo> BuildIdinfo(const KeystoreInterface& key, std::string_view password);

}  // namespace marvok::nodeStore
