// The ratchet's chains and its session state.
//
// `State` is a plain value: copying it copies every key and counter but shares
// the skipped-key store and the crypto objects, which is what lets a
// decryption work on a copy and commit it only on success. A State is not
// locked; its owner (the session) runs one operation on it at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "marvok/message_center/security_signal/doubleratchet/default_crypto.h"
#include "marvok/message_center/security_signal/doubleratchet/keys_storage.h"
#include "marvok/message_center/security_signal/doubleratchet/message.h"

namespace marvok::message_center::security_signal::doubleratchet {

inline constexpr uint64_t DefaultMaxSkip = 1000;
inline constexpr uint64_t DefaultMaxKeep = 2000;
inline constexpr int64_t DefaultMaxMessageKeysPerSession = 2000;

// One step of a symmetric chain given by its key and count: (ck, message
// key) = KdfCK of ck, and the count grows by one. Returns the message key.
Key stepChain(const KDFer& kdf, Key& ck, uint32_t& n);

// A symmetric chain: each step gives one message key.
struct kdfChain {
  std::shared_ptr<const KDFer> Crypto;
  Key CK{};        // the chain key
  uint32_t N = 0;  // keys taken from the chain so far

  Key step();
};

// The root chain: each step gives a new symmetric chain and the next header key.
struct kdfRootChain {
  std::shared_ptr<const KDFer> Crypto;
  Key CK{};  // the root key

  std::pair<kdfChain, Key> step(const Key& input);
};

// A message key set aside for a message not yet received.
struct skippedKey {
  Key key{};  // header key of its chain
  uint64_t nr = 0;
  Key mk{};
  uint64_t seq = 0;
};

using CryptoPtr = std::shared_ptr<const Crypto>;

struct State {
  CryptoPtr Crypto;
  Key DHr{};                          // the peer's ratchet public key
  DHPair DHs;                         // the own ratchet pair
  kdfRootChain RootCh;
  kdfChain SendCh;
  kdfChain RecvCh;
  uint32_t PN = 0;
  std::shared_ptr<KeysStorage> MkSkipped;
  uint64_t MaxSkip = DefaultMaxSkip;
  Key HKr{};
  Key NHKr{};
  Key HKs{};
  Key NHKs{};
  uint64_t MaxKeep = DefaultMaxKeep;
  int64_t MaxMessageKeysPerSession = DefaultMaxMessageKeysPerSession;
  uint64_t Step = 0;
  uint64_t KeysCount = 0;  // keys skipped so far; the sequence number of the next one

  // Steps RecvCh up to message number until, returning the keys passed over,
  // filed under header key key.
  utils::Result<std::vector<skippedKey>> skipMessageKeys(const Key& key, uint64_t until);
  // Takes the peer's new ratchet key from h and renews both chains.
  utils::Error dhRatchet(const MessageHeader& h);
};

// Steps a chain (its key ck and count n) up to message number until,
// returning the keys passed over, filed under header key key with sequence
// numbers from keysCount on (which grows by their number). At most maxSkip
// keys in one call.
utils::Result<std::vector<skippedKey>> skipChainKeys(const KDFer& kdf, Key& ck, uint32_t& n, uint64_t& keysCount,
                                                     uint64_t maxSkip, const Key& key, uint64_t until);

// Changes a state being created; may fail.
using option = std::function<utils::Error(State&)>;

// The state every session starts from: all chains keyed by sharedKey.
State DefaultState(const Key& sharedKey);

// DefaultState with the options applied in order.
utils::Result<State> newState(const Key& sharedKey, const std::vector<option>& opts);

}  // namespace marvok::message_center::security_signal::doubleratchet
