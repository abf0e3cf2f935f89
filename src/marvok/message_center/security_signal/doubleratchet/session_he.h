// Double-ratchet sessions with encrypted headers.
//
// A session made by `NewHE` sends at once; the session made by
// `NewHEWithRemoteKey` from the same three secrets, with remoteKey the public
// key of the first one's key pair, reads what it sends (and may answer, which
// starts the DH ratchet on both sides). Headers are sealed under header keys,
// so a relay sees neither message numbers nor ratchet keys.
//
// Each session holds one lock for the whole of every RatchetEncrypt and
// RatchetDecrypt, so both are safe to call from several threads; calls on one
// session run one at a time. A failed RatchetDecrypt leaves the session as it
// was (it works on copies of what it changes and commits them on success), except that
// a stored skipped key stays when its message fails to open. Nothing here logs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "marvok/message_center/security_signal/doubleratchet/message.h"
#include "marvok/message_center/security_signal/doubleratchet/state.h"

namespace marvok::message_center::security_signal::doubleratchet {

// Session id under which every session files its skipped keys.
inline constexpr const char* SkippedKeysSessionID = "FIXME";

class SessionHE {
 public:
  virtual ~SessionHE() = default;
  virtual utils::Result<utils::Bytes> RatchetDecrypt(const MessageHE& m, const utils::Bytes& ad) = 0;
  virtual MessageHE RatchetEncrypt(const utils::Bytes& plaintext, const utils::Bytes& ad) = 0;
};

class sessionHE final : public SessionHE {
 public:
  explicit sessionHE(State s) : state_(std::move(s)) {}

  utils::Result<utils::Bytes> RatchetDecrypt(const MessageHE& m, const utils::Bytes& ad) override;
  MessageHE RatchetEncrypt(const utils::Bytes& plaintext, const utils::Bytes& ad) override;

  // A copy of the current state (it shares the skipped-key store). It holds
  // every key of the session: for tests, never for logs.
  State Snapshot() const;

 private:
  // A plaintext when a stored skipped key opens m, nothing when none matches.
  utils::Result<std::optional<utils::Bytes>> trySkippedMessageKeys(const MessageHE& m, const utils::Bytes& ad);
  utils::Error applyChanges(State s, const utils::Bytes& sessionID, const std::vector<skippedKey>& skipped);
  // The store half of applyChanges: files the skipped keys, then trims the store.
  utils::Error storeSkipped(const utils::Bytes& sessionID, const std::vector<skippedKey>& skipped);

  mutable std::mutex mu_;
  State state_;
};

// A sending session. keyPair is copied; its public key goes into every header.
utils::Result<std::shared_ptr<SessionHE>> NewHE(const Key& sharedKey, const Key& sharedHka, const Key& sharedNhkb,
                                                const DHPair& keyPair, const std::vector<option>& opts = {});

// The same from any other pair, such as the key store's KeyPair (the node's identity pair).
template <DHPairLike P>
utils::Result<std::shared_ptr<SessionHE>> NewHE(const Key& sharedKey, const Key& sharedHka, const Key& sharedNhkb,
                                                const P& keyPair, const std::vector<option>& opts = {}) {
  return NewHE(sharedKey, sharedHka, sharedNhkb, DHPair(keyPair.GetPrivateKey(), keyPair.GetPublicKey()), opts);
}

// The receiving session for a NewHE session whose key pair has public key remoteKey.
utils::Result<std::shared_ptr<SessionHE>> NewHEWithRemoteKey(const Key& sharedKey, const Key& sharedHka,
                                                             const Key& sharedNhkb, const Key& remoteKey,
                                                             const std::vector<option>& opts = {});

}  // namespace marvok::message_center::security_signal::doubleratchet
