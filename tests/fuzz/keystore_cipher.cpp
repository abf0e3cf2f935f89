// Bytes read back from the key-store file: AES-CBC decryption, Base64 and the
// address text never crash, whatever their length or content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/seeds.h"
#include "keystore/crypto/address.h"
#include "keystore/crypto/aes_cbc.h"
#include "utils/json.h"

using fuzz_seeds::PutSeed;

// With FUZZ_WRITE_SEEDS set, the process writes its starting inputs into that directory and exits
// before any input is run; otherwise it returns 0 and fuzzing goes ahead.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("FUZZ_WRITE_SEEDS");
  if (!dir) return 0;
  const std::string key(32, 'k'), iv(16, 'i');
  PutSeed(dir, "cipher_short", keystore::crypto::EncryptCBC("seed", key, iv).value);
  PutSeed(dir, "cipher_block", keystore::crypto::EncryptCBC(std::string(16, 's'), key, iv).value);
  PutSeed(dir, "cipher_long", keystore::crypto::EncryptCBC(std::string(100, 'x'), key, iv).value);
  // The explicit length 13 (4 bytes plus the 9 of the text) keeps the leading zero byte, which
  // would otherwise end the string.
  PutSeed(dir, "base64", utils::json::EncodeBase64(std::string("\x00\x01\xfe\xffkey store", 13)));
  PutSeed(dir, "address", "1HZwkjkeaoZfTSaJxDw6aKkxp45agDiEzN");
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  const std::string key(32, 'k'), iv(16, 'i');
  auto dec = keystore::crypto::DecryptCBC(s, key, iv);
  // A decryption error is a fair answer to arbitrary bytes, but plain text longer than its cipher
  // text is not.
  if (!dec.err && dec.value.size() > s.size()) std::abort();
  auto enc = keystore::crypto::EncryptCBC(s, key, iv);
  if (enc.err) std::abort();
  auto back = keystore::crypto::DecryptCBC(enc.value, key, iv);
  if (back.err || back.value != s) std::abort();

  (void)keystore::crypto::AddressCoin(s).B58String();

  auto b = utils::json::DecodeBase64(s);
  // Four characters that decode to three bytes must encode to four again; text with line breaks is
  // exempt because encoding need not restore them.
  if (!b.err && s.find_first_of("\r\n") == std::string::npos && utils::json::EncodeBase64(b.value).size() != s.size())
    std::abort();
  auto again = utils::json::DecodeBase64(utils::json::EncodeBase64(s));
  if (again.err || again.value != s) std::abort();
  return 0;
}
