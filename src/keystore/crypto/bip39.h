// BIP-39 mnemonics over the English and simplified-Chinese word lists, which
// the build embeds after checking their SHA-256.
//
// The conversions take their word list explicitly. The facility also keeps one
// process-wide current list (English at start), which the key store sets
// before each conversion; it is an atomic pointer, but concurrent callers that
// set different lists race on which one stays current. Everything else here is
// stateless and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace keystore::crypto {

inline constexpr const char* ERROR_entropy_length = "bip39: entropy length must be 16 to 32 bytes and a multiple of 4";
inline constexpr const char* ERROR_invalid_mnemonic = "bip39: invalid mnemonic";
inline constexpr const char* ERROR_mnemonic_checksum = "bip39: mnemonic checksum incorrect";

// 2048 words in index order.
using WordList = std::vector<std::string>;

const WordList& EnglishWordList();
const WordList& ChineseSimplifiedWordList();

// The process-wide current list. The list must live for the rest of the
// process (the two built-in lists do).
void SetWordList(const WordList& list);
const WordList& GetWordList();

// The mnemonic of 16..32 bytes of entropy (a multiple of 4): 12..24 words
// joined by single blanks.
utils::Result<std::string> NewMnemonic(std::string_view entropy, const WordList& list);
// The entropy of a mnemonic; words may be separated by any run of blanks,
// tabs, line ends or ideographic spaces. Unknown words, a word count other
// than 12, 15, 18, 21 or 24, or a wrong checksum fail. Errors never quote the
// words.
utils::Result<utils::Bytes> EntropyFromMnemonic(std::string_view mnemonic, const WordList& list);
// The 64-byte BIP-39 seed: PBKDF2-HMAC-SHA512, 2048 rounds, salt "mnemonic"
// followed by the passphrase. Both texts are taken as given (the two word
// lists need no Unicode normalisation).
utils::Bytes NewSeed(std::string_view mnemonic, std::string_view passphrase);

}  // namespace keystore::crypto
