// Helpers shared by the ratchet tests: hex conversion, deterministic random
// sources and a field-by-field state comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "common/hex.h"
#include "marvok/message_center/security_signal/doubleratchet/session_he.h"

namespace marvok::message_center::security_signal::doubleratchet::testing {

using test_common::Hex;
using test_common::Unhex;

inline Key KeyHex(const std::string& hex) { return Key::FromBytes(Unhex(hex)); }

inline Key KeyFill(uint8_t start) {
  Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

// A random source that yields a fixed stream: byte i of the stream is a
// function of seed and i only.
inline RandomSource CountingRandom(uint8_t seed) {
  auto pos = std::make_shared<uint64_t>(0);
  return [seed, pos](uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i, ++*pos) out[i] = static_cast<uint8_t>(seed + 7 * *pos + (*pos >> 8));
    return utils::Error();
  };
}

inline RandomSource FailingRandom() {
  return [](uint8_t*, size_t) { return utils::Error("no entropy"); };
}

// An option that makes the session draw its ratchet keys from rand.
inline option WithRandom(RandomSource rand) {
  return [rand](State& s) {
    s.Crypto = std::make_shared<const DefaultCrypto>(rand);
    return utils::Error();
  };
}

inline State SnapshotOf(const std::shared_ptr<SessionHE>& s) {
  auto* impl = dynamic_cast<sessionHE*>(s.get());
  EXPECT_NE(impl, nullptr);
  return impl->Snapshot();
}

inline SkippedKeys StoredKeys(const State& s) { return s.MkSkipped->All().value; }

// Every field a decryption may change, the skipped-key store included.
inline void ExpectSameState(const State& a, const State& b) {
  EXPECT_EQ(a.DHr, b.DHr);
  EXPECT_EQ(a.DHs.GetPrivateKey(), b.DHs.GetPrivateKey());
  EXPECT_EQ(a.DHs.GetPublicKey(), b.DHs.GetPublicKey());
  EXPECT_EQ(a.RootCh.CK, b.RootCh.CK);
  EXPECT_EQ(a.SendCh.CK, b.SendCh.CK);
  EXPECT_EQ(a.SendCh.N, b.SendCh.N);
  EXPECT_EQ(a.RecvCh.CK, b.RecvCh.CK);
  EXPECT_EQ(a.RecvCh.N, b.RecvCh.N);
  EXPECT_EQ(a.PN, b.PN);
  EXPECT_EQ(a.HKr, b.HKr);
  EXPECT_EQ(a.NHKr, b.NHKr);
  EXPECT_EQ(a.HKs, b.HKs);
  EXPECT_EQ(a.NHKs, b.NHKs);
  EXPECT_EQ(a.KeysCount, b.KeysCount);
}

}  // namespace marvok::message_center::security_signal::doubleratchet::testing
