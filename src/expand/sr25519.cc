/*
 * Turns secret URI text into an sr25519 key pair and writes public keys as SS58 text. The parser
 * splits off phrase, junctions and password, gets a 32-byte seed from hex or a mnemonic, expands
 * it into a root pair, then applies the junctions to that pair in the order written. Hard and soft
 * steps feed a fresh Transcript, a sponge over a 200-byte state, and draw the next seed or an
 * offset from it. Labels, lengths and call order all enter that state, so reordering the appends
 * gives different keys.
 */
#include "expand/sr25519.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "expand/crypto.h"
#include "expand/encoding.h"
#include "keystore/base58/base58.h"
#include "keystore/crypto/bip39.h"
#include "keystore/crypto/sodium.h"

namespace expand {

void KeccakF1600(uint64_t state[25]);

// STROBE-128 as Merlin uses it ------------------------------------------------

namespace {
// Data bytes per block. RunF also writes at pos_, pos_ + 1 and kR + 1, so a full block (pos_ =
// 166) touches bytes 166 and 167.
constexpr size_t kR = 166;
constexpr uint8_t FLAG_I = 1, FLAG_A = 2, FLAG_C = 4, FLAG_T = 8, FLAG_M = 16, FLAG_K = 32;
}  // namespace

Transcript::Transcript(std::string_view label) {
  const unsigned char init[6] = {1, kR + 2, 1, 0, 1, 96};
  std::memcpy(st_, init, 6);
  std::memcpy(st_ + 6, "STROBEv1.0.2", 12);
  uint64_t lanes[25];
  for (int i = 0; i < 25; i++) {
    lanes[i] = 0;
    for (int j = 0; j < 8; j++) lanes[i] |= static_cast<uint64_t>(st_[8 * i + j]) << (8 * j);
  }
  KeccakF1600(lanes);
  for (int i = 0; i < 25; i++)
    for (int j = 0; j < 8; j++) st_[8 * i + j] = static_cast<unsigned char>(lanes[i] >> (8 * j));
  MetaAd("Merlin v1.0", false);
  AppendMessage("dom-sep", label);
}

// Ends a block: mixes in where the current operation began, permutes and restarts at byte 0. A
// posBegin_ of 0 then means an earlier block.
void Transcript::RunF() {
  st_[pos_] ^= static_cast<unsigned char>(posBegin_);
  st_[pos_ + 1] ^= 0x04;
  st_[kR + 1] ^= 0x80;
  uint64_t lanes[25];
  for (int i = 0; i < 25; i++) {
    lanes[i] = 0;
    for (int j = 0; j < 8; j++) lanes[i] |= static_cast<uint64_t>(st_[8 * i + j]) << (8 * j);
  }
  KeccakF1600(lanes);
  for (int i = 0; i < 25; i++)
    for (int j = 0; j < 8; j++) st_[8 * i + j] = static_cast<unsigned char>(lanes[i] >> (8 * j));
  pos_ = 0;
  posBegin_ = 0;
}

void Transcript::Absorb(std::string_view data) {
  for (unsigned char c : data) {
    st_[pos_] ^= c;
    if (++pos_ == kR) RunF();
  }
}

void Transcript::BeginOp(uint8_t flags, bool more) {
  if (more) return;  // continues the operation of the same flags
  size_t oldBegin = posBegin_;
  // One-based, since 0 is RunF's reset value. Set before the header is absorbed, because that may
  // fill the block and reset it. At pos_ 10 this stores 11.
  posBegin_ = pos_ + 1;
  curFlags_ = flags;
  const char hdr[2] = {static_cast<char>(oldBegin), static_cast<char>(flags)};
  Absorb(std::string_view(hdr, 2));
  bool forceF = (flags & (FLAG_C | FLAG_K)) != 0;
  // Output must depend on everything absorbed, so the block is closed early; pos_ 0 means the
  // header just filled it and RunF has run.
  if (forceF && pos_ != 0) RunF();
}

void Transcript::MetaAd(std::string_view data, bool more) {
  BeginOp(FLAG_M | FLAG_A, more);
  Absorb(data);
}

void Transcript::Ad(std::string_view data, bool more) {
  BeginOp(FLAG_A, more);
  Absorb(data);
}

void Transcript::Prf(unsigned char* out, size_t n, bool more) {
  BeginOp(FLAG_I | FLAG_A | FLAG_C, more);
  for (size_t i = 0; i < n; i++) {
    out[i] = st_[pos_];
    // Clearing what was handed out keeps the output from being read back out of the later state.
    st_[pos_] = 0;
    if (++pos_ == kR) RunF();
  }
}

namespace {
std::string U32Le(size_t n) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; i++) b[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return b;
}
}  // namespace

void Transcript::AppendMessage(std::string_view label, std::string_view message) {
  MetaAd(label, false);
  // Continues the label's operation, so label and length form one metadata string; the message
  // gets its own header, even when empty.
  MetaAd(U32Le(message.size()), true);
  Ad(message, false);
}

utils::Bytes Transcript::ChallengeBytes(std::string_view label, size_t n) {
  MetaAd(label, false);
  MetaAd(U32Le(n), true);
  utils::Bytes out(n, '\0');
  Prf(reinterpret_cast<unsigned char*>(out.data()), n, false);
  return out;
}

// Key pairs -----------------------------------------------------------------

namespace {

unsigned char* UC(utils::Bytes& b) { return reinterpret_cast<unsigned char*>(b.data()); }
const unsigned char* UC(const utils::Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

utils::Result<utils::Bytes> PublicOf(const utils::Bytes& scalar) {
  keystore::crypto::InitSodium();
  utils::Bytes pub(32, '\0');
  // libsodium reports failure when the product is the identity, as for a zero scalar; such a key
  // is refused.
  if (crypto_scalarmult_ristretto255_base(UC(pub), UC(scalar)) != 0)
    return {{}, utils::Error(ERROR_suri_seed)};
  return {pub, {}};
}

struct Junction {
  utils::Bytes cc;  // 32 bytes
  bool hard = false;
};

// The low two bits of the first byte tell the length form: 5 gives hex 14, and 100 gives 91 01
// (100 * 4 + 1 = 0x191).
std::string ScaleCompact(size_t n) {
  std::string b;
  if (n < 64) {
    b.push_back(static_cast<char>(n << 2));
  } else if (n < (1u << 14)) {
    uint16_t v = static_cast<uint16_t>((n << 2) | 1);
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
  } else if (n < (1u << 30)) {
    uint32_t v = static_cast<uint32_t>((n << 2) | 2);
    for (int i = 0; i < 4; i++) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  } else {
    std::string le;
    for (uint64_t v = n; v; v >>= 8) le.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(((le.size() - 4) << 2) | 3));
    b += le;
  }
  return b;
}

// A junction's chain code: a decimal u64 as 8 little-endian bytes, any other
// text SCALE-encoded; over 32 bytes, its BLAKE2b-256.
Junction MakeJunction(std::string_view code, bool hard) {
  Junction j;
  j.hard = hard;
  std::string data;
  std::string_view digits = code;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  bool number = !digits.empty() && digits.size() <= 20;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') { number = false; break; }
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying: for 18446744073709551616, v = 1844674407370955161 exceeds
    // (UINT64_MAX - 6) / 10 by one, so the code is taken as text.
    if (v > (UINT64_MAX - d) / 10) { number = false; break; }
    v = v * 10 + d;
  }
  if (number) {
    for (int i = 0; i < 8; i++) data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  } else {
    // Uses the whole code, a leading '+' included. "Alice" becomes hex 14 41 6C 69 63 65, then
    // zeros up to 32 bytes.
    data = ScaleCompact(code.size()) + std::string(code);
  }
  if (data.size() > 32) {
    j.cc = Blake2b(data, 32);
  } else {
    j.cc = data;
    j.cc.resize(32, '\0');
  }
  return j;
}

bool PhraseChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ' ' ||
         c >= 0x80;
}

// The secret key enters the transcript, so the public key is not enough to derive the child. The
// challenge becomes a new seed.
utils::Result<Sr25519KeyPair> HardDerive(const Sr25519KeyPair& kp, const utils::Bytes& cc) {
  Transcript t("SchnorrRistrettoHDKD");
  t.AppendMessage("sign-bytes", "");
  t.AppendMessage("chain-code", cc);
  t.AppendMessage("secret-key", kp.Secret);
  return Sr25519FromSeed(t.ChallengeBytes("HDKD-hard", 32));
}

// The offset depends on public key and chain code alone, so the child's public key can also be
// computed without the secret, as old point plus offset times base point.
utils::Result<Sr25519KeyPair> SoftDerive(const Sr25519KeyPair& kp, const utils::Bytes& cc) {
  Transcript t("SchnorrRistrettoHDKD");
  t.AppendMessage("sign-bytes", "");
  t.AppendMessage("chain-code", cc);
  t.AppendMessage("public-key", kp.Public);
  utils::Bytes wide = t.ChallengeBytes("HDKD-scalar", 64);
  utils::Bytes scalar(32, '\0');
  crypto_core_ristretto255_scalar_reduce(UC(scalar), UC(wide));
  Sr25519KeyPair out;
  out.Secret.assign(32, '\0');
  crypto_core_ristretto255_scalar_add(UC(out.Secret), UC(kp.Secret), UC(scalar));
  // The nonce only guards signatures; keep it deterministic and independent
  // of the new scalar.
  out.Nonce = Sha512("HDKD-nonce" + kp.Nonce + kp.Secret).substr(0, 32);
  auto pub = PublicOf(out.Secret);
  if (pub.err) return {{}, utils::Error(ERROR_suri_path)};
  out.Public = pub.value;
  return {out, {}};
}

}  // namespace

utils::Result<Sr25519KeyPair> Sr25519FromSeed(std::string_view mini) {
  if (mini.size() != 32) return {{}, utils::Error(ERROR_suri_seed)};
  utils::Bytes h = Sha512(mini);
  utils::Bytes key = h.substr(0, 32);
  // Clears the low three bits, so the division by 8 below is exact, and fixes the top two, so the
  // quotient stays below the group order.
  key[0] = static_cast<char>(static_cast<unsigned char>(key[0]) & 248);
  key[31] = static_cast<char>((static_cast<unsigned char>(key[31]) & 63) | 64);
  // Divide by the cofactor 8 (a right shift of the little-endian number).
  unsigned low = 0;
  // Runs from the top byte down, handing a byte's low three bits to the one below: 05 over 48
  // (0x548 = 1352) becomes 00 over A9 (169).
  for (int i = 31; i >= 0; i--) {
    unsigned c = static_cast<unsigned char>(key[i]);
    key[i] = static_cast<char>((c >> 3) + low);
    low = (c & 7) << 5;
  }
  Sr25519KeyPair kp;
  kp.Secret = key;
  kp.Nonce = h.substr(32);
  auto pub = PublicOf(kp.Secret);
  if (pub.err) return {{}, pub.err};
  kp.Public = pub.value;
  return {kp, {}};
}

utils::Result<std::optional<Sr25519KeyPair>> Sr25519FromSecretUri(std::string_view uri) {
  size_t i = 0;
  while (i < uri.size() && PhraseChar(static_cast<unsigned char>(uri[i]))) i++;
  std::string_view phrase = uri.substr(0, i);
  std::string_view rest = uri.substr(i);
  std::vector<Junction> junctions;
  std::optional<std::string_view> password;
  while (!rest.empty()) {
    // Tested before the junction forms, which would reject a third slash. The password runs to the
    // end, further slashes included.
    if (rest.substr(0, 3) == "///") {
      password = rest.substr(3);
      if (password->find('\n') != std::string_view::npos) return {{}, utils::Error(ERROR_suri_format)};
      break;
    }
    // Needs a character after the slashes, so a bare "/" or "//" fails and a junction code is
    // never empty.
    bool hard = rest.size() > 2 && rest[1] == '/' && rest[2] != '/';
    bool soft = rest.size() > 1 && rest[0] == '/' && rest[1] != '/';
    if (rest[0] != '/' || (!hard && !soft)) return {{}, utils::Error(ERROR_suri_format)};
    size_t start = hard ? 2 : 1;
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    junctions.push_back(MakeJunction(rest.substr(start, end - start), hard));
    rest = rest.substr(end);
  }
  // Comes after the loop, so a malformed path is an error even without a phrase, while "//Alice"
  // gives no pair.
  if (phrase.empty()) return {std::nullopt, {}};

  utils::Result<Sr25519KeyPair> root;
  if (phrase.substr(0, 2) == "0x") {
    auto seed = FromHex(phrase.substr(2));
    if (seed.err || seed.value.size() != 32) return {{}, utils::Error(ERROR_suri_seed)};
    root = Sr25519FromSeed(seed.value);
  } else {
    auto entropy = keystore::crypto::EntropyFromMnemonic(phrase, keystore::crypto::EnglishWordList());
    if (entropy.err) return {{}, utils::Error(ERROR_suri_phrase)};
    std::string salt = "mnemonic" + std::string(password.value_or(""));
    // The entropy bytes, not the words, are the PBKDF2 password, so this seed differs from
    // NewSeed's for the same phrase. Its first 32 bytes are used.
    utils::Bytes seed = Pbkdf2Sha512(entropy.value, salt, 2048, 64);
    root = Sr25519FromSeed(std::string_view(seed).substr(0, 32));
  }
  if (root.err) return {{}, root.err};
  Sr25519KeyPair kp = root.value;
  for (const Junction& j : junctions) {
    auto next = j.hard ? HardDerive(kp, j.cc) : SoftDerive(kp, j.cc);
    if (next.err) return {{}, utils::Error(ERROR_suri_path)};
    kp = next.value;
  }
  return {std::optional<Sr25519KeyPair>(kp), {}};
}

std::string SS58Encode(std::string_view pub, uint16_t prefix) {
  utils::Bytes body;
  if (prefix < 64) {
    body.push_back(static_cast<char>(prefix));
  } else {
    // Two-byte form of the SS58 address type.
    uint8_t first = static_cast<uint8_t>(((prefix & 0xFC) >> 2) | 0x40);
    // Prefix 258 (0x102) gives hex 40 81: the low two bits lead this byte and the high ones end
    // it. The first byte stays in 0x40..0x7F, apart from one-byte prefixes.
    uint8_t second = static_cast<uint8_t>((prefix >> 8) | ((prefix & 0x03) << 6));
    body.push_back(static_cast<char>(first));
    body.push_back(static_cast<char>(second));
  }
  body.append(pub);
  utils::Bytes sum = Blake2b("SS58PRE" + body, 64);
  body.append(sum.substr(0, 2));
  return keystore::base58::Encode(body);
}

}  // namespace expand
