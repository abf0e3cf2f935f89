/*
 * Turns raw bytes into checksummed address texts and back, through functions that share only
 * constant tables. Bech32 and CashAddr texts take one route: ConvertBits regroups bytes into 5-bit
 * values, a polymod over the expanded prefix and those values yields the checksum, and kCharset
 * maps it all to letters. Base58Check appends four bytes of DoubleSha256 instead, and Eip55 puts
 * its checksum into letter case chosen by Keccak256. Where input can be refused the answer is a
 * Result, so test err before using value.
 */
#include "expand/encoding.h"

#include <array>
#include <cstring>

#include "keystore/base58/base58.h"
#include "keystore/crypto/hash.h"

namespace expand {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

utils::Result<utils::Bytes> FromHex(std::string_view s) {
  // Refusing odd lengths first also keeps s[i + 1] in range below. Empty text gives empty bytes
  // and no error.
  if (s.size() % 2) return {{}, utils::Error(ERROR_hex)};
  utils::Bytes out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = HexVal(s[i]), l = HexVal(s[i + 1]);
    if (h < 0 || l < 0) return {{}, utils::Error(ERROR_hex)};
    out.push_back(static_cast<char>(h * 16 + l));
  }
  return {out, {}};
}

utils::Bytes DoubleSha256(std::string_view b) {
  return keystore::crypto::Sha256(keystore::crypto::Sha256(b));
}

std::string Base58CheckEncode(uint8_t version, std::string_view payload) {
  utils::Bytes b(1, static_cast<char>(version));
  b.append(payload);
  // The checksum covers the version byte too, because b already holds both parts here.
  b.append(DoubleSha256(b).substr(0, 4));
  return keystore::base58::Encode(b);
}

utils::Result<Base58CheckDecoded> Base58CheckDecode(std::string_view s) {
  utils::Bytes b = keystore::base58::Decode(s);
  // Five bytes are the least possible: a version, an empty payload and four checksum bytes. The
  // test also keeps b.size() - 4 from wrapping below zero.
  if (b.size() < 5) return {{}, utils::Error(ERROR_base58check)};
  std::string_view body(b.data(), b.size() - 4);
  if (DoubleSha256(body).substr(0, 4) != b.substr(b.size() - 4))
    return {{}, utils::Error(ERROR_base58check)};
  Base58CheckDecoded d;
  d.version = static_cast<uint8_t>(b[0]);
  d.payload = b.substr(1, b.size() - 5);
  return {d, {}};
}

// acc is a bit queue: values enter at the low end, groups of `to` bits leave from the top, and
// bits counts those still waiting. From 8 to 5, the byte 0xFF gives 31 and leaves three bits,
// which padding turns into 28.
utils::Result<utils::Bytes> ConvertBits(std::string_view data, int from, int to, bool pad) {
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t maxv = (1u << to) - 1;
  utils::Bytes out;
  for (unsigned char c : data) {
    if ((c >> from) != 0) return {{}, utils::Error(ERROR_bech32_data)};
    acc = ((acc << from) | c) & 0xFFFFFF;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<char>((acc >> bits) & maxv));
    }
  }
  // Without padding, the leftover must be shorter than one input group and all zero, so no stray
  // bits are lost silently. From 5 to 8, the values 31, 28 give 0xFF with 00 left over, while 31,
  // 29 leave 01 and are refused.
  if (pad) {
    if (bits) out.push_back(static_cast<char>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv)) {
    return {{}, utils::Error(ERROR_bech32_data)};
  }
  return {out, {}};
}

namespace {

const char* kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Keeps a 30-bit remainder: top holds the five bits about to be shifted out, and each set bit
// folds one generator back in. Starting at 1 makes leading zero values count.
uint32_t Bech32Polymod(const utils::Bytes& v) {
  static const uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (unsigned char c : v) {
    uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ c;
    for (int i = 0; i < 5; i++)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// Splits each prefix character into its high three and low five bits so that it fits the 5-bit
// checksum input; 'b' (98) becomes 3 and 2.
utils::Bytes HrpExpand(std::string_view hrp) {
  utils::Bytes v;
  for (unsigned char c : hrp) v.push_back(static_cast<char>(c >> 5));
  v.push_back(0);
  for (unsigned char c : hrp) v.push_back(static_cast<char>(c & 31));
  return v;
}

uint32_t Constant(Bech32Variant v) { return v == Bech32Variant::Bech32 ? 1u : 0x2bc830a3u; }

}  // namespace

utils::Result<std::string> Bech32Encode(std::string_view hrp, std::string_view data5, Bech32Variant var) {
  if (hrp.empty() || hrp.size() > 83) return {{}, utils::Error(ERROR_bech32_hrp)};
  // Upper case is refused because Bech32Decode lowers the text before checking, so a checksum made
  // over capitals would not match.
  for (unsigned char c : hrp)
    if (c < 33 || c > 126 || (c >= 'A' && c <= 'Z')) return {{}, utils::Error(ERROR_bech32_hrp)};
  for (unsigned char c : data5)
    if (c > 31) return {{}, utils::Error(ERROR_bech32_data)};
  utils::Bytes v = HrpExpand(hrp);
  v.append(data5);
  // Six zeros hold the checksum's place. The remainder xored with the variant's constant gives the
  // values that, put there, make the polymod equal that constant, which is what Bech32Decode
  // tests.
  v.append(6, '\0');
  uint32_t mod = Bech32Polymod(v) ^ Constant(var);
  std::string out(hrp);
  out.push_back('1');
  for (unsigned char c : data5) out.push_back(kCharset[c]);
  for (int i = 0; i < 6; i++) out.push_back(kCharset[(mod >> (5 * (5 - i))) & 31]);
  return {out, {}};
}

utils::Result<Bech32Decoded> Bech32Decode(std::string_view s) {
  if (s.size() < 8 || s.size() > 90) return {{}, utils::Error(ERROR_bech32_length)};
  bool lower = false, upper = false;
  for (unsigned char c : s) {
    if (c < 33 || c > 126) return {{}, utils::Error(ERROR_bech32_data)};
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return {{}, utils::Error(ERROR_bech32_data)};
  std::string t(s);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The last '1' is the separator, since a prefix may contain '1' but kCharset does not. pos + 7
  // demands six checksum characters after it.
  size_t pos = t.rfind('1');
  if (pos == std::string::npos || pos == 0 || pos + 7 > t.size())
    return {{}, utils::Error(ERROR_bech32_hrp)};
  Bech32Decoded d;
  d.hrp = t.substr(0, pos);
  for (size_t i = pos + 1; i < t.size(); i++) {
    const char* p = std::strchr(kCharset, t[i]);
    if (!p || !t[i]) return {{}, utils::Error(ERROR_bech32_data)};
    d.data5.push_back(static_cast<char>(p - kCharset));
  }
  utils::Bytes v = HrpExpand(d.hrp);
  v.append(d.data5);
  uint32_t mod = Bech32Polymod(v);
  if (mod == 1) d.variant = Bech32Variant::Bech32;
  else if (mod == 0x2bc830a3u) d.variant = Bech32Variant::Bech32m;
  else return {{}, utils::Error(ERROR_bech32_checksum)};
  d.data5.resize(d.data5.size() - 6);
  return {d, {}};
}

utils::Result<std::string> ConvertAndEncode(std::string_view hrp, std::string_view bytes) {
  auto c = ConvertBits(bytes, 8, 5, true);
  if (c.err) return {{}, c.err};
  return Bech32Encode(hrp, c.value);
}

utils::Result<std::string> SegwitEncode(std::string_view hrp, int version, std::string_view program) {
  if (version < 0 || version > 16 || program.size() < 2 || program.size() > 40 ||
      (version == 0 && program.size() != 20 && program.size() != 32))
    return {{}, utils::Error(ERROR_witness_program)};
  auto c = ConvertBits(program, 8, 5, true);
  if (c.err) return {{}, c.err};
  // The version goes in front as a 5-bit value of its own, after regrouping; as a leading byte it
  // would shift every following group. A 20-byte program gives 1 + 32 values.
  utils::Bytes data(1, static_cast<char>(version));
  data.append(c.value);
  return Bech32Encode(hrp, data, version == 0 ? Bech32Variant::Bech32 : Bech32Variant::Bech32m);
}

namespace {
// The 40-bit counterpart of Bech32Polymod. The final xor with 1 is done here, so the caller can
// use the result as the checksum directly.
uint64_t CashPolymod(const utils::Bytes& v) {
  uint64_t c = 1;
  for (unsigned char d : v) {
    uint8_t c0 = static_cast<uint8_t>(c >> 35);
    c = ((c & 0x07ffffffffULL) << 5) ^ d;
    if (c0 & 0x01) c ^= 0x98f2bc8e61ULL;
    if (c0 & 0x02) c ^= 0x79b76d99e2ULL;
    if (c0 & 0x04) c ^= 0xf33e5fb3c4ULL;
    if (c0 & 0x08) c ^= 0xae2eabe2a8ULL;
    if (c0 & 0x10) c ^= 0x1e4f43e470ULL;
  }
  return c ^ 1;
}
}  // namespace

std::string CashAddrEncode(std::string_view prefix, uint8_t versionByte, std::string_view hash) {
  utils::Bytes payload(1, static_cast<char>(versionByte));
  payload.append(hash);
  // Taking value unchecked is sound: a byte never exceeds 8 bits, and padding leaves no leftover
  // to refuse. A 20-byte hash plus version is 168 bits, hence 34 values.
  utils::Bytes data5 = ConvertBits(payload, 8, 5, true).value;
  utils::Bytes v;
  for (unsigned char c : prefix) v.push_back(static_cast<char>(c & 31));
  v.push_back(0);
  v.append(data5);
  v.append(8, '\0');
  uint64_t mod = CashPolymod(v);
  std::string out(prefix);
  out.push_back(':');
  for (unsigned char c : data5) out.push_back(kCharset[c]);
  for (int i = 0; i < 8; i++) out.push_back(kCharset[(mod >> (5 * (7 - i))) & 31]);
  return out;
}

std::string Base32Lower(std::string_view b) {
  static const char* a = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : b) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(a[(acc >> bits) & 31]);
    }
    // Fewer than five bits are waiting here, so the low byte keeps them all.
    acc &= 0xFF;
  }
  if (bits) out.push_back(a[(acc << (5 - bits)) & 31]);
  return out;
}

namespace {

const uint64_t kRC[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
const int kRot[25] = {0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14};

// Zero needs its own branch because a shift by 64 is undefined, and kRot[0] is 0.
uint64_t Rol(uint64_t x, int n) { return n ? (x << n) | (x >> (64 - n)) : x; }

}  // namespace

void KeccakF1600(uint64_t s[25]) {
  for (int round = 0; round < 24; round++) {
    uint64_t c[5], d[5], b[25];
    // Column parities are taken from the whole state before any lane changes; mixing the two steps
    // would feed altered lanes into later columns.
    for (int x = 0; x < 5; x++) c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
    for (int x = 0; x < 5; x++) d[x] = c[(x + 4) % 5] ^ Rol(c[(x + 1) % 5], 1);
    for (int i = 0; i < 25; i++) s[i] ^= d[i % 5];
    for (int x = 0; x < 5; x++)
      for (int y = 0; y < 5; y++) b[y + 5 * ((2 * x + 3 * y) % 5)] = Rol(s[x + 5 * y], kRot[x + 5 * y]);
    // Each lane combines with two neighbours of its row, so the reads come from b while s is
    // overwritten.
    for (int x = 0; x < 5; x++)
      for (int y = 0; y < 5; y++)
        s[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    s[0] ^= kRC[round];
  }
}

utils::Bytes Keccak256(std::string_view data) {
  const size_t rate = 136;
  uint64_t s[25] = {0};
  auto absorb = [&](const unsigned char* block) {
    // Input reaches only the first 17 of the 25 lanes. Building each from bytes, lowest first,
    // makes the result independent of the host's byte order.
    for (size_t i = 0; i < rate / 8; i++) {
      uint64_t w = 0;
      for (int j = 0; j < 8; j++) w |= static_cast<uint64_t>(block[8 * i + j]) << (8 * j);
      s[i] ^= w;
    }
    KeccakF1600(s);
  };
  size_t off = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  while (data.size() - off >= rate) {
    absorb(p + off);
    off += rate;
  }
  // The tail is shorter than rate, so the padding fits. Data that is an exact multiple of 136
  // bytes still gets this block, holding padding alone.
  unsigned char last[rate] = {0};
  std::memcpy(last, p + off, data.size() - off);
  // Xor lets both marks share a byte: with 135 bytes left, the last one becomes 0x81.
  last[data.size() - off] ^= 0x01;
  last[rate - 1] ^= 0x80;
  absorb(last);
  utils::Bytes out(32, '\0');
  for (int i = 0; i < 32; i++) out[i] = static_cast<char>((s[i / 8] >> (8 * (i % 8))) & 0xFF);
  return out;
}

std::string Eip55(std::string_view addr20) {
  std::string h = Hex(addr20);
  // The hash is over the lower-case hex text, not the 20 raw bytes.
  utils::Bytes k = Keccak256(h);
  for (size_t i = 0; i < h.size(); i++) {
    // Digit i is paired with nibble i of the hash, high half first. Decimal digits sort below 'a'
    // and stay as they are.
    unsigned nib = (static_cast<unsigned char>(k[i / 2]) >> (i % 2 ? 0 : 4)) & 15;
    if (h[i] >= 'a' && nib >= 8) h[i] = static_cast<char>(h[i] - 'a' + 'A');
  }
  return "0x" + h;
}

}  // namespace expand
