// Base58 text from outside (ids in requests) must decode or give nothing, and
// what decodes must encode back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "keystore/base58/base58.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  std::string d = keystore::base58::Decode(s);
  if (!d.empty() && keystore::base58::Encode(d) != s) std::abort();
  return 0;
}
