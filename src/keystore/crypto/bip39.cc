/*
 * Converts between entropy and word mnemonics and stretches a mnemonic into a 64-byte seed. The
 * embedded lists are parsed on first use and kept for the process; a word's position is its 11-bit
 * value. Encoding appends the first bits of the entropy's SHA-256 and cuts the whole into 11-bit
 * indexes; decoding reverses that and compares the checksum. The current-list pointer is shared
 * mutable state, and the conversions here do not read it.
 */
#include "keystore/crypto/bip39.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "keystore/crypto/hash.h"

namespace keystore::crypto {

namespace wordlist_data {
// Defined in the source that the build generates from the word-list files.
extern const char k_english[];
extern const size_t k_english_size;
extern const char k_chinese_simplified[];
extern const size_t k_chinese_simplified_size;
}  // namespace wordlist_data

namespace {
constexpr size_t kWords = 2048;

// Blank lines and a trailing CR are dropped, so files with either line ending give the same
// indexes.
WordList Parse(const char* data, size_t size) {
  WordList out;
  out.reserve(kWords);
  std::string_view s(data, size);
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view w = s.substr(0, nl);
    if (!w.empty() && w.back() == '\r') w.remove_suffix(1);
    if (!w.empty()) out.emplace_back(w);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  // The build checked the files' SHA-256; a different count is a broken build.
  if (out.size() != kWords) std::abort();
  return out;
}

std::atomic<const WordList*>& Current() {
  // Initialised on first use, so the English list is built before its address is stored.
  static std::atomic<const WordList*> current{&EnglishWordList()};
  return current;
}

std::vector<std::string_view> SplitWords(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  // Closes the open word, if there is one, so runs of separators yield no empty words. The results
  // are views into s, which must outlive them.
  auto flush = [&](size_t end) {
    if (start != std::string_view::npos) out.push_back(s.substr(start, end - start));
    start = std::string_view::npos;
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      flush(i);
      i++;
    } else if (s.compare(i, 3, "\xe3\x80\x80") == 0) {  // U+3000 ideographic space
      flush(i);
      i += 3;
    } else {
      if (start == std::string_view::npos) start = i;
      i++;
    }
  }
  flush(s.size());
  return out;
}

// Bit 0 is the top bit of byte 0, the order in which the word indexes are packed.
bool Bit(const unsigned char* b, size_t i) { return (b[i / 8] >> (7 - i % 8)) & 1; }
}  // namespace

const WordList& EnglishWordList() {
  static const WordList list = Parse(wordlist_data::k_english, wordlist_data::k_english_size);
  return list;
}

const WordList& ChineseSimplifiedWordList() {
  static const WordList list = Parse(wordlist_data::k_chinese_simplified, wordlist_data::k_chinese_simplified_size);
  return list;
}

void SetWordList(const WordList& list) { Current().store(&list); }
const WordList& GetWordList() { return *Current().load(); }

utils::Result<std::string> NewMnemonic(std::string_view entropy, const WordList& list) {
  size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0) return {{}, utils::Error(ERROR_entropy_length)};
  if (list.size() != kWords) return {{}, utils::Error(ERROR_invalid_mnemonic)};
  unsigned char buf[33];
  std::memcpy(buf, entropy.data(), n);
  buf[n] = static_cast<unsigned char>(Sha256(entropy)[0]);
  // One checksum bit per 4 entropy bytes: 16 bytes make 128 + 4 = 132 bits, 12 words; 32 bytes
  // make 264 bits, 24 words, which fill buf.
  size_t bits = n * 8 + n / 4;
  std::string out;
  for (size_t w = 0; w < bits / 11; w++) {
    uint32_t idx = 0;
    for (size_t k = 0; k < 11; k++) idx = (idx << 1) | Bit(buf, w * 11 + k);
    if (w) out.push_back(' ');
    out += list[idx];
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return {std::move(out), {}};
}

utils::Result<utils::Bytes> EntropyFromMnemonic(std::string_view mnemonic, const WordList& list) {
  std::vector<std::string_view> words = SplitWords(mnemonic);
  size_t count = words.size();
  // A multiple of 3 words makes the bit count a multiple of 33, which the split below needs; 24
  // words are the most buf can hold.
  if (count < 12 || count > 24 || count % 3 != 0 || list.size() != kWords)
    return {{}, utils::Error(ERROR_invalid_mnemonic)};
  std::unordered_map<std::string_view, uint32_t> index;
  index.reserve(kWords);
  for (uint32_t i = 0; i < kWords; i++) index.emplace(list[i], i);
  unsigned char buf[33] = {0};
  for (size_t w = 0; w < count; w++) {
    auto it = index.find(words[w]);
    if (it == index.end()) {
      OPENSSL_cleanse(buf, sizeof buf);
      return {{}, utils::Error(ERROR_invalid_mnemonic)};
    }
    for (size_t k = 0; k < 11; k++)
      if ((it->second >> (10 - k)) & 1) {
        size_t bit = w * 11 + k;
        buf[bit / 8] |= static_cast<unsigned char>(1u << (7 - bit % 8));
      }
  }
  size_t total = count * 11;
  // For 12 words: 132 bits, 4 of them checksum, leave 128 bits or 16 entropy bytes.
  size_t csBits = total / 33;
  size_t n = (total - csBits) / 8;
  utils::Bytes hash = Sha256(std::string_view(reinterpret_cast<char*>(buf), n));
  const auto* h = reinterpret_cast<const unsigned char*>(hash.data());
  bool ok = true;
  for (size_t k = 0; k < csBits; k++) ok = ok && Bit(h, k) == Bit(buf, n * 8 + k);
  utils::Bytes entropy(reinterpret_cast<char*>(buf), n);
  OPENSSL_cleanse(buf, sizeof buf);
  if (!ok) {
    OPENSSL_cleanse(entropy.data(), entropy.size());
    return {{}, utils::Error(ERROR_mnemonic_checksum)};
  }
  return {std::move(entropy), {}};
}

// Does not check the mnemonic: a misspelt word or a second blank between words gives a different
// seed instead of an error.
utils::Bytes NewSeed(std::string_view mnemonic, std::string_view passphrase) {
  std::string salt = "mnemonic";
  salt += passphrase;
  utils::Bytes out(64, '\0');
  if (PKCS5_PBKDF2_HMAC(mnemonic.data(), static_cast<int>(mnemonic.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), 2048,
                        EVP_sha512(), 64, reinterpret_cast<unsigned char*>(out.data())) != 1)
    std::abort();  // only when memory runs out
  // Wiped because it contains the passphrase.
  OPENSSL_cleanse(salt.data(), salt.size());
  return out;
}

}  // namespace keystore::crypto
