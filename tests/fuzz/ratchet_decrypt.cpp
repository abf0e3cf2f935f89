// Outside bytes at the ratchet: header decoding, and RatchetDecrypt of
// arbitrary messages or of genuine ones with bits flipped. Nothing may crash,
// only an unchanged genuine message may open, and a refused message must
// leave the session able to read every genuine message still pending.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "marvok/message_center/security_signal/doubleratchet/session_he.h"

namespace dr = marvok::message_center::security_signal::doubleratchet;

namespace {

dr::Key Fill(uint8_t start) {
  dr::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

dr::option FixedRandom() {
  return [](dr::State& s) {
    s.Crypto = std::make_shared<const dr::DefaultCrypto>([](uint8_t* out, size_t n) {
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0x5a + 3 * i);
      return utils::Error();
    });
    return utils::Error();
  };
}

std::string Text(int i) { return "pending " + std::to_string(i); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const uint8_t mode = data[0] % 3;

  if (mode == 0) {
    auto [h, err] = dr::MessageEncHeader{rest}.Decode();
    if (!err && h.Encode().Bytes != rest) std::abort();
    return 0;
  }

  const dr::Key sk = Fill(1), hka = Fill(2), nhkb = Fill(3);
  const dr::Key priv = Fill(9);
  // The identity pair: a fixed private key and its public key (X25519 with the base point 9).
  dr::Key base{};
  base[0] = 9;
  const dr::Key pub = dr::DefaultCrypto().DH(dr::DHPair(priv, base), base);
  auto a = dr::NewHE(sk, hka, nhkb, dr::DHPair(priv, pub), {FixedRandom()}).value;
  auto b = dr::NewHEWithRemoteKey(sk, hka, nhkb, pub, {FixedRandom()}).value;
  std::vector<dr::MessageHE> msgs;
  for (int i = 0; i < 4; ++i) msgs.push_back(a->RatchetEncrypt(Text(i), ""));
  if (b->RatchetDecrypt(msgs[1], "").err) std::abort();  // key 0 now stored

  dr::MessageHE m;
  if (mode == 1) {
    const size_t hlen = std::min<size_t>(data[1], rest.size());
    m.Header = rest.substr(0, hlen);
    m.Ciphertext = rest.substr(hlen);
  } else {
    m = msgs[2 + (data[1] & 1)];
    std::string* target = (data[1] & 2) ? &m.Ciphertext : &m.Header;
    for (size_t i = 0; i < rest.size() && i < target->size(); ++i) (*target)[i] ^= rest[i];
    if (data[1] & 4) target->append(rest.size() > target->size() ? rest.substr(target->size()) : "");
  }

  auto [plain, err] = b->RatchetDecrypt(m, "");
  int opened = -1;
  if (!err) {
    for (int i : {0, 2, 3})
      if (plain == Text(i)) opened = i;
    if (opened < 0) std::abort();  // something other than a genuine message opened
  }
  for (int i : {0, 2, 3}) {
    if (i == opened) continue;
    auto [p, e] = b->RatchetDecrypt(msgs[i], "");
    if (e || p != Text(i)) std::abort();
  }
  return 0;
}
