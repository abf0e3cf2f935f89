// Message decryption on arbitrary bytes: the first 32 bytes are the key, the
// rest the cipher text. Never crashes; a result is never longer than its
// input, and encrypting any text decrypts back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/seeds.h"
#include "mobile/crypt/crypt.h"
#include "utils/plainlog.h"

using fuzz_seeds::PutSeed;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("FUZZ_WRITE_SEEDS");
  if (!dir) return 0;
  const std::string key(32, '\x42');
  PutSeed(dir, "empty_text", key + mobile::crypt::Encrypt(key, ""));
  PutSeed(dir, "short_text", key + mobile::crypt::Encrypt(key, "hello group"));
  PutSeed(dir, "long_text", key + mobile::crypt::Encrypt(key, std::string(100, 'm')));
  PutSeed(dir, "short_key", "0123456789");
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    utils::plainlog::SetOutput([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::string_view key = s.substr(0, std::min<size_t>(32, s.size()));
  std::string_view text = s.substr(key.size());
  auto [plain, err] = mobile::crypt::Decrypt(key, text);
  if (!err && plain.size() > text.size()) std::abort();
  if (key.size() == 32) {
    auto c = mobile::crypt::Encrypt(key, text);
    if (c.size() != (text.size() / 16 + 1) * 16) std::abort();
    auto [p, derr] = mobile::crypt::Decrypt(key, c);
    if (derr || p != text) std::abort();
  }
  (void)mobile::crypt::KeyExchange(key, text);
  return 0;
}
