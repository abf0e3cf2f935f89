#include "marvok/message_center/security_signal/doubleratchet/state.h"

#include "marvok/message_center/security_signal/doubleratchet/errors.h"

namespace marvok::message_center::security_signal::doubleratchet {

Key stepChain(const KDFer& kdf, Key& ck, uint32_t& n) {
  ChainKeys k = kdf.KdfCK(ck);
  ck = k.chainKey;
  ++n;
  return k.msgKey;
}

Key kdfChain::step() { return stepChain(*Crypto, CK, N); }

std::pair<kdfChain, Key> kdfRootChain::step(const Key& input) {
  RootKeys k = Crypto->KdfRK(CK, input);
  CK = k.rootKey;
  return {kdfChain{Crypto, k.chainKey, 0}, k.headerKey};
}

State DefaultState(const Key& sharedKey) {
  auto c = std::make_shared<const DefaultCrypto>();
  State s;
  s.Crypto = c;
  s.DHs = DHPair();
  s.RootCh = kdfRootChain{c, sharedKey};
  s.SendCh = kdfChain{c, sharedKey, 0};
  s.RecvCh = kdfChain{c, sharedKey, 0};
  s.MkSkipped = std::make_shared<KeysStorageInMemory>();
  s.MaxSkip = DefaultMaxSkip;
  s.MaxMessageKeysPerSession = DefaultMaxMessageKeysPerSession;
  s.MaxKeep = DefaultMaxKeep;
  return s;
}

utils::Result<State> newState(const Key& sharedKey, const std::vector<option>& opts) {
  if (sharedKey.IsZero()) return {{}, utils::Error(ERROR_sharedKey_empty)};
  State s = DefaultState(sharedKey);
  for (const option& opt : opts) {
    if (utils::Error err = opt(s)) return {{}, Errorf(ERROR_apply_option, {err.Text()})};
  }
  return {std::move(s), {}};
}

utils::Result<std::vector<skippedKey>> skipChainKeys(const KDFer& kdf, Key& ck, uint32_t& n, uint64_t& keysCount,
                                                     uint64_t maxSkip, const Key& key, uint64_t until) {
  if (until < n) return {{}, utils::Error(ERROR_bad_until)};
  if (until > static_cast<uint64_t>(n) + maxSkip) return {{}, utils::Error(ERROR_too_many_messages)};
  std::vector<skippedKey> skipped;
  if (until == n) return {std::move(skipped), {}};
  skipped.reserve(static_cast<size_t>(until - n));
  while (n < until) {
    Key mk = stepChain(kdf, ck, n);
    skipped.push_back(skippedKey{key, static_cast<uint64_t>(n) - 1, mk, keysCount});
    ++keysCount;
  }
  return {std::move(skipped), {}};
}

utils::Result<std::vector<skippedKey>> State::skipMessageKeys(const Key& key, uint64_t until) {
  return skipChainKeys(*RecvCh.Crypto, RecvCh.CK, RecvCh.N, KeysCount, MaxSkip, key, until);
}

utils::Error State::dhRatchet(const MessageHeader& h) {
  PN = SendCh.N;
  DHr = h.DH;
  HKs = NHKs;
  HKr = NHKr;
  std::tie(RecvCh, NHKr) = RootCh.step(Crypto->DH(DHs, DHr));
  auto [pair, err] = Crypto->GenerateDH();
  if (err) return Errorf(ERROR_generate_dh_pair, {err.Text()});
  DHs = pair;
  std::tie(SendCh, NHKs) = RootCh.step(Crypto->DH(DHs, DHr));
  return {};
}

}  // namespace marvok::message_center::security_signal::doubleratchet
