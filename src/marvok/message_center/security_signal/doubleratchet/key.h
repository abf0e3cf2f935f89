// The ratchet's 32-byte key and its key pair: the key store's X25519 types.
//
// `Key` holds every 32-byte value of the ratchet: X25519 private and public
// keys, root, chain, header and message keys. `DHPair` is the key store's
// (private, public) pair; it is what `GenerateDH` makes and what a session
// holds as its own ratchet pair. Any other pair that hands out its two keys
// through GetPrivateKey and GetPublicKey (the key store's `KeyPair`, the own
// identity pair of a node) fits where a pair comes in from outside, see
// `DHPairLike`. All of these are plain values, safe to share between threads.
#pragma once

#include <concepts>
#include <cstddef>

#include "keystore/crypto/dh/dh.h"

namespace marvok::message_center::security_signal::doubleratchet {

using Key = keystore::crypto::dh::Key;
using DHPair = keystore::crypto::dh::DHPair;
using keystore::crypto::dh::NewDHPair;

inline constexpr size_t KeySize = 32;
static_assert(sizeof(Key) == KeySize);

// A key pair as the ratchet asks for one: its private key and its public key.
template <class P>
concept DHPairLike = requires(const P& p) {
  { p.GetPrivateKey() } -> std::convertible_to<Key>;
  { p.GetPublicKey() } -> std::convertible_to<Key>;
};

}  // namespace marvok::message_center::security_signal::doubleratchet
