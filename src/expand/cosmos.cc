/*
 * Derives the ATOM key and address from a mnemonic. GetPrivateKeyAtom stretches the text to a
 * seed, splits an HMAC of it into master key and chain code, and walks AtomPath through
 * DerivePrivateKeyForPath, which calls derivePrivateKey for each path element. Each step feeds its
 * key and chain code to the next, so the order of elements matters. GetAdd then goes from private
 * key to public key to bech32 text.
 */
#include "expand/cosmos.h"

#include <vector>

#include "expand/crypto.h"
#include "expand/encoding.h"

namespace expand {

namespace {

// Go's %q of a text: double quotes, with \" \\ and control characters escaped.
std::string Quote(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Bytes from 0x80 up are copied unchanged, so UTF-8 text survives; 0x1f becomes \x1f.
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(d[c >> 4]);
          out.push_back(d[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (b < e && blank(s[b])) b++;
  while (e > b && blank(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

// An unsigned decimal of at most 31 bits, in the words of the number reader's
// errors.
utils::Error ParseIndex(std::string_view s, uint32_t* out) {
  if (s.empty()) return utils::Error("strconv.ParseUint: parsing \"\": invalid syntax");
  uint64_t v = 0;
  // Once the value passes 2147483647 adding stops, so v cannot overflow, but the scan goes on: a
  // later non-digit is still reported as invalid syntax ahead of the range error.
  bool range = false;
  for (char c : s) {
    if (c < '0' || c > '9') return utils::Error("strconv.ParseUint: parsing " + Quote(s) + ": invalid syntax");
    if (!range) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > 0x7FFFFFFFULL) range = true;
    }
  }
  if (range) return utils::Error("strconv.ParseUint: parsing " + Quote(s) + ": value out of range");
  *out = static_cast<uint32_t>(v);
  return {};
}

}  // namespace

std::pair<utils::Bytes, utils::Bytes> i64(std::string_view key, std::string_view data) {
  utils::Bytes h = HmacSha512(key, data);
  return {h.substr(0, 32), h.substr(32)};
}

utils::Bytes addScalars(std::string_view a, std::string_view b) { return AddScalarsMod(a, b); }

namespace {
// The compressed public key of any 32 bytes: reduced modulo the order first;
// zero (which has no point form) gives 33 zero bytes.
utils::Bytes CompressedPublic(std::string_view key) {
  // Adding an empty text, which reads as zero, reduces the key modulo the order and pads it to the
  // 32 bytes that Secp256k1Public requires.
  utils::Bytes k = AddScalarsMod(key, "");
  auto pub = Secp256k1Public(k, true);
  if (pub.err) return utils::Bytes(33, '\0');
  return pub.value;
}
}  // namespace

std::pair<utils::Bytes, utils::Bytes> derivePrivateKey(std::string_view key, std::string_view chainCode,
                                                       uint32_t index, bool hardened) {
  utils::Bytes data;
  // A hardened step hashes a zero byte and the private key, a normal step the 33-byte public key;
  // with the index both make 37 bytes for a 32-byte key. Index 44 hardened becomes 0x8000002C,
  // appended high byte first as 80 00 00 2C.
  if (hardened) {
    index |= 0x80000000u;
    data.push_back('\0');
    data.append(key);
  } else {
    data = CompressedPublic(key);
  }
  for (int s = 24; s >= 0; s -= 8) data.push_back(static_cast<char>((index >> s) & 0xFF));
  auto [il, ir] = i64(chainCode, data);
  return {addScalars(key, il), ir};
}

utils::Result<utils::Bytes> DerivePrivateKeyForPath(std::string_view key, std::string_view chainCode,
                                                    std::string_view path) {
  std::string p(path);
  while (!p.empty() && p.back() == '\\') p.pop_back();
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = p.find('/', start);
    if (pos == std::string::npos) {
      parts.push_back(p.substr(start));
      break;
    }
    parts.push_back(p.substr(start, pos - start));
    start = pos + 1;
  }
  if (parts.size() == 1) return {{}, utils::Error("path '" + p + "' doesn't contain '/' separators")};
  // The leading "m" is optional and is removed before counting, so error positions start after it:
  // in "m/44'//0" the empty element is #1.
  if (Trim(parts[0]) == "m") parts.erase(parts.begin());

  utils::Bytes k(key), c(chainCode);
  for (size_t i = 0; i < parts.size(); i++) {
    std::string e = parts[i];
    if (e.empty())
      return {{}, utils::Error("path " + Quote(p) + " with split element #" + std::to_string(i) +
                               " is an empty string")};
    // Just the apostrophe marks a hardened step; "44h" reaches ParseIndex whole and fails there.
    bool hardened = e.back() == '\'';
    if (hardened) e.pop_back();
    uint32_t idx = 0;
    if (utils::Error err = ParseIndex(e, &idx))
      return {{}, utils::Error("invalid BIP 32 path " + p + ": " + err.Text())};
    auto next = derivePrivateKey(k, c, idx, hardened);
    k = std::move(next.first);
    c = std::move(next.second);
  }
  return {utils::Bytes(k), {}};
}

utils::Bytes GetPrivateKeyAtom(std::string_view mnemonic) {
  // This is the BIP-39 seed with an empty passphrase. The words and their checksum are not tested,
  // so any text yields a key, and a different space or letter case yields a different one.
  utils::Bytes seed = Pbkdf2Sha512(mnemonic, "mnemonic", 2048, 64);
  auto [master, ch] = i64("Bitcoin seed", seed);
  // The error is not read, as AtomPath is a constant that parses; a malformed path would give
  // empty bytes here.
  return DerivePrivateKeyForPath(master, ch, AtomPath).value;
}

PubKeys PrivKey::PubKey() const { return PubKeys{CompressedPublic(Key)}; }

std::string PubKeys::Address() const {
  return ConvertAndEncode("cosmos", Hash160(Key)).value;
}

std::string GetAdd(std::string_view priv) { return PrivKey{utils::Bytes(priv)}.PubKey().Address(); }

}  // namespace expand
