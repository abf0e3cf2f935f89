#include "marvok/message_center/security_signal/doubleratchet/session_he.h"

#include <string>

#include "marvok/message_center/security_signal/doubleratchet/errors.h"

namespace marvok::message_center::security_signal::doubleratchet {

utils::Result<std::shared_ptr<SessionHE>> NewHE(const Key& sharedKey, const Key& sharedHka, const Key& sharedNhkb,
                                                const DHPair& keyPair, const std::vector<option>& opts) {
  auto [s, err] = newState(sharedKey, opts);
  if (err) return {nullptr, err};
  s.DHs = keyPair;
  s.NHKs = sharedNhkb;
  s.HKs = sharedHka;
  s.NHKr = sharedHka;
  return {std::make_shared<sessionHE>(std::move(s)), {}};
}

utils::Result<std::shared_ptr<SessionHE>> NewHEWithRemoteKey(const Key& sharedKey, const Key& sharedHka,
                                                             const Key& sharedNhkb, const Key& remoteKey,
                                                             const std::vector<option>& opts) {
  auto [s, err] = newState(sharedKey, opts);
  if (err) return {nullptr, err};
  auto [pair, gerr] = s.Crypto->GenerateDH();
  if (gerr) return {nullptr, Errorf(ERROR_generate_key_pair, {gerr.Text()})};
  s.DHs = pair;
  s.DHr = remoteKey;
  std::tie(s.SendCh, s.NHKs) = s.RootCh.step(s.Crypto->DH(s.DHs, s.DHr));
  s.HKs = sharedHka;
  s.NHKr = sharedNhkb;
  s.HKr = sharedHka;
  return {std::make_shared<sessionHE>(std::move(s)), {}};
}

State sessionHE::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

MessageHE sessionHE::RatchetEncrypt(const utils::Bytes& plaintext, const utils::Bytes& ad) {
  std::lock_guard<std::mutex> lock(mu_);
  // The chain is committed only once both seals are made.
  Key ck = state_.SendCh.CK;
  uint32_t n = state_.SendCh.N;
  char h[MessageHeaderSize];
  MessageHeader{state_.DHs.GetPublicKey(), n, state_.PN}.EncodeTo(h);
  Key mk = stepChain(*state_.SendCh.Crypto, ck, n);
  MessageHE m = state_.Crypto->EncryptHeaderAndMessage(state_.HKs, std::string_view(h, sizeof h), mk, plaintext, ad);
  state_.SendCh.CK = ck;
  state_.SendCh.N = n;
  return m;
}

utils::Result<utils::Bytes> sessionHE::RatchetDecrypt(const MessageHE& m, const utils::Bytes& ad) {
  std::lock_guard<std::mutex> lock(mu_);

  auto [fromSkipped, serr] = trySkippedMessageKeys(m, ad);
  if (serr) return {{}, serr};
  if (fromSkipped) return {std::move(*fromSkipped), {}};

  // Which receiving header key opens the header tells whether the peer has
  // moved to a new ratchet key.
  MessageHeader h;
  bool step = false;
  if (auto [enc, err] = state_.Crypto->DecryptHeader(state_.HKr, m.Header); !err) {
    auto [dec, derr] = MessageEncHeader{std::move(enc)}.Decode();
    if (derr) return {{}, Errorf(ERROR_decrypt_header, {derr.Text()})};
    h = dec;
  } else if (auto [enc2, err2] = state_.Crypto->DecryptHeader(state_.NHKr, m.Header); !err2) {
    auto [dec, derr] = MessageEncHeader{std::move(enc2)}.Decode();
    if (derr) return {{}, Errorf(ERROR_decrypt_header, {derr.Text()})};
    h = dec;
    step = true;
  } else {
    return {{}, Errorf(ERROR_decrypt_header, {ERROR_invalid_header})};
  }

  if (!step) {
    // The usual case: only the receiving chain and the skipped-key count
    // change, so only they are copied until the message has opened.
    Key ck = state_.RecvCh.CK;
    uint32_t n = state_.RecvCh.N;
    uint64_t keysCount = state_.KeysCount;
    const KDFer& kdf = *state_.RecvCh.Crypto;
    auto [skipped, cerr] = skipChainKeys(kdf, ck, n, keysCount, state_.MaxSkip, state_.HKr, h.N);
    if (cerr) return {{}, Errorf(ERROR_skip_current, {cerr.Text()})};
    Key mk = stepChain(kdf, ck, n);
    auto [plaintext, perr] = state_.Crypto->DecryptMessage(mk, m.Ciphertext, ad, m.Header);
    if (perr) return {{}, Errorf(ERROR_decrypt, {perr.Text()})};
    state_.RecvCh.CK = ck;
    state_.RecvCh.N = n;
    state_.KeysCount = keysCount;
    if (utils::Error aerr = storeSkipped(SkippedKeysSessionID, skipped))
      return {{}, Errorf(ERROR_apply_changes, {aerr.Text()})};
    return {std::move(plaintext), {}};
  }

  // A DH ratchet step renews nearly every key: it works on a copy of the
  // state until the message has opened.
  State sc = state_;
  std::vector<skippedKey> skipped;
  auto [prev, err] = sc.skipMessageKeys(sc.HKr, h.PN);
  if (err) return {{}, Errorf(ERROR_skip_previous, {err.Text()})};
  skipped = std::move(prev);
  if (utils::Error rerr = sc.dhRatchet(h)) return {{}, Errorf(ERROR_ratchet_step, {rerr.Text()})};
  auto [cur, cerr] = sc.skipMessageKeys(sc.HKr, h.N);
  if (cerr) return {{}, Errorf(ERROR_skip_current, {cerr.Text()})};
  skipped.insert(skipped.end(), cur.begin(), cur.end());

  Key mk = sc.RecvCh.step();
  auto [plaintext, perr] = sc.Crypto->DecryptMessage(mk, m.Ciphertext, ad, m.Header);
  if (perr) return {{}, Errorf(ERROR_decrypt, {perr.Text()})};

  if (utils::Error aerr = applyChanges(std::move(sc), SkippedKeysSessionID, skipped))
    return {{}, Errorf(ERROR_apply_changes, {aerr.Text()})};
  return {std::move(plaintext), {}};
}

utils::Result<std::optional<utils::Bytes>> sessionHE::trySkippedMessageKeys(const MessageHE& m,
                                                                            const utils::Bytes& ad) {
  auto [headerKeys, err] = state_.MkSkipped->HeaderKeys();
  if (err) return {std::nullopt, err};
  // All keys of one header key share the header trial: it is made once per
  // header key, not once per stored key.
  for (const HeaderKeyNumber& e : headerKeys) {
    const Key& hk = e.hk;
    auto [enc, herr] = state_.Crypto->DecryptHeader(hk, m.Header);
    if (herr) continue;
    auto [h, derr] = MessageEncHeader{enc}.Decode();
    if (derr)
      return {std::nullopt, Errorf(ERROR_decode_skipped_header, {enc, hk.String(), std::to_string(e.firstNum)})};
    auto [found, gerr] = state_.MkSkipped->Get(hk, h.N);
    if (gerr) return {std::nullopt, gerr};
    if (!found.found) continue;
    auto [plaintext, perr] = state_.Crypto->DecryptMessage(found.mk, m.Ciphertext, ad, m.Header);
    if (perr) return {std::nullopt, Errorf(ERROR_decrypt_skipped, {perr.Text()})};
    (void)state_.MkSkipped->DeleteMk(hk, h.N);
    return {std::move(plaintext), {}};
  }
  return {std::nullopt, {}};
}

utils::Error sessionHE::applyChanges(State s, const utils::Bytes& sessionID, const std::vector<skippedKey>& skipped) {
  state_ = std::move(s);
  return storeSkipped(sessionID, skipped);
}

utils::Error sessionHE::storeSkipped(const utils::Bytes& sessionID, const std::vector<skippedKey>& skipped) {
  for (const skippedKey& k : skipped) {
    if (utils::Error err = state_.MkSkipped->Put(sessionID, k.key, k.nr, k.mk, k.seq)) return err;
  }
  if (utils::Error err = state_.MkSkipped->TruncateMks(sessionID, state_.MaxMessageKeysPerSession)) return err;
  if (state_.KeysCount >= state_.MaxKeep) {
    if (utils::Error err = state_.MkSkipped->DeleteOldMks(sessionID, state_.KeysCount - state_.MaxKeep)) return err;
  }
  return {};
}

}  // namespace marvok::message_center::security_signal::doubleratchet
