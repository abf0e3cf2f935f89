// Feeds outside text to the wallet derivation's readers: the secret URI, the
// text derivation path, bech32, Base58Check, hex and extended-key texts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "expand/bip32.h"
#include "expand/cosmos.h"
#include "expand/encoding.h"
#include "expand/sr25519.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto kp = expand::Sr25519FromSecretUri(in);
      if (!kp.err && kp.value && kp.value->Public.size() != 32) __builtin_trap();
      break;
    }
    case 1: {
      // Bound the work: each path element is one HMAC and one curve step.
      if (in.size() > 256) return 0;
      auto r = expand::DerivePrivateKeyForPath(std::string(32, '\x01'), std::string(32, '\x02'), in);
      if (!r.err && r.value.size() != 32) __builtin_trap();
      break;
    }
    case 2: {
      auto d = expand::Bech32Decode(in);
      if (!d.err) {
        auto e = expand::Bech32Encode(d.value.hrp, d.value.data5, d.value.variant);
        if (e.err) __builtin_trap();
      }
      break;
    }
    case 3: {
      auto d = expand::Base58CheckDecode(in);
      if (!d.err && expand::Base58CheckEncode(d.value.version, d.value.payload).empty()) __builtin_trap();
      break;
    }
    case 4: {
      auto h = expand::FromHex(in);
      if (!h.err && expand::Hex(h.value).size() != in.size()) __builtin_trap();
      expand::ConvertBits(in, 5, 8, false);
      break;
    }
    default: {
      auto k = expand::ExtendedKey::Parse(in);
      if (!k.err) {
        k.value.Derive(0);
        k.value.String();
      }
      break;
    }
  }
  return 0;
}
