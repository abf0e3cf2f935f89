// Mnemonic text typed by a user: decoding never crashes, and decoded entropy
// encodes back to a mnemonic of the same entropy. An odd first byte makes the
// rest a list of word numbers, so that whole-word mnemonics are reached often.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/seeds.h"
#include "keystore/crypto/bip39.h"

namespace {
void Check(const std::string& s, const keystore::crypto::WordList& list) {
  auto [entropy, err] = keystore::crypto::EntropyFromMnemonic(s, list);
  if (err) return;
  auto words = keystore::crypto::NewMnemonic(entropy, list);
  if (words.err) std::abort();
  auto back = keystore::crypto::EntropyFromMnemonic(words.value, list);
  if (back.err || back.value != entropy) std::abort();
}
}  // namespace

using fuzz_seeds::PutSeed;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("FUZZ_WRITE_SEEDS");
  if (!dir) return 0;
  const auto& en = keystore::crypto::EnglishWordList();
  const auto& cn = keystore::crypto::ChineseSimplifiedWordList();
  for (size_t n : {16, 20, 24, 28, 32}) {
    std::string entropy(n, static_cast<char>(n * 3));
    PutSeed(dir, "en_" + std::to_string(n), keystore::crypto::NewMnemonic(entropy, en).value);
    PutSeed(dir, "cn_" + std::to_string(n), keystore::crypto::NewMnemonic(entropy, cn).value);
  }
  // The word-number form: odd first byte, then two bytes per word.
  std::string words(1, '\x01');
  for (int i = 0; i < 12; i++) words += std::string{static_cast<char>(i), static_cast<char>(i * 37)};
  PutSeed(dir, "word_numbers_en", words);
  words[0] = '\x03';
  PutSeed(dir, "word_numbers_cn", words);
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& en = keystore::crypto::EnglishWordList();
  const auto& cn = keystore::crypto::ChineseSimplifiedWordList();
  if (size > 0 && (data[0] & 1)) {
    const auto& list = (data[0] & 2) ? cn : en;
    size_t count = 12 + 3 * ((data[0] >> 2) % 5);
    std::string s;
    for (size_t w = 0; w < count && 2 + 2 * w < size; w++) {
      if (w) s.push_back(' ');
      s += list[(data[1 + 2 * w] << 8 | data[2 + 2 * w]) % 2048];
    }
    Check(s, list);
    return 0;
  }
  std::string s(reinterpret_cast<const char*>(data), size);
  Check(s, en);
  Check(s, cn);
  return 0;
}
