// Bytes read back from the key-store file: AES-CBC decryption, Base64 and the
// address text never crash, whatever their length or content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "keystore/crypto/address.h"
#include "keystore/crypto/aes_cbc.h"
#include "keystore/keystore_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  const std::string key(32, 'k'), iv(16, 'i');
  auto dec = keystore::crypto::DecryptCBC(s, key, iv);
  if (!dec.err && dec.value.size() > s.size()) std::abort();
  auto enc = keystore::crypto::EncryptCBC(s, key, iv);
  if (enc.err) std::abort();
  auto back = keystore::crypto::DecryptCBC(enc.value, key, iv);
  if (back.err || back.value != s) std::abort();

  (void)keystore::crypto::AddressCoin(s).B58String();

  std::string b;
  if (keystore::Base64Decode(s, &b) && s.find_first_of("\r\n") == std::string::npos &&
      keystore::Base64Encode(b).size() != s.size())
    std::abort();
  std::string again;
  if (!keystore::Base64Decode(keystore::Base64Encode(s), &again) || again != s) std::abort();
  return 0;
}
