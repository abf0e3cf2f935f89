/*
 * Produces the canonical JSON bytes and converts Base64 both ways. Value::Write walks a value
 * recursively and calls the Writer, which appends to one string and places commas from a stack of
 * flags, one per open container. Text and keys go through AppendString, byte strings through
 * EncodeBase64. The Writer does not check the order of calls: inside an object each value needs a
 * Key before it, and each Begin needs its matching End. Since signatures cover this output,
 * changing a single byte of it breaks their verification.
 */
#include <cstdio>

#include "utils/json.h"

namespace utils::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the byte
// does not start one: overlong forms, surrogates and code points above
// U+10FFFF are not valid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  // Past the end this gives -1, which lies below every range tested by cont, so a sequence cut off
  // by the end of the text counts as invalid.
  auto at = [&](size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
  auto cont = [&](size_t k, int lo = 0x80, int hi = 0xBF) {
    int c = at(k);
    return c >= lo && c <= hi;
  };
  int c = at(0);
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // Only the second byte needs narrower limits. After E0, a byte below A0 would be overlong;
    // after ED, one above 9F would be a surrogate: ED A0 80 would encode U+D800 and is refused.
    int lo = c == 0xE0 ? 0xA0 : 0x80;
    int hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // The same idea for four bytes: after F0 a byte below 90 is overlong, and after F4 one above
    // 8F exceeds U+10FFFF.
    int lo = c == 0xF0 ? 0x90 : 0x80;
    int hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for each byte outside valid UTF-8
      // Only one byte is skipped, so the next one is examined afresh: the refused ED A0 80 yields
      // three replacement characters.
      i++;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string EncodeBase64(std::string_view b) {
  std::string out;
  // Rounds up to whole groups of three bytes, four characters each: 4 bytes need 8 characters.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(b[i]) << 16) | (static_cast<unsigned char>(b[i + 1]) << 8) |
                 static_cast<unsigned char>(b[i + 2]);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  size_t rest = b.size() - i;
  if (rest > 0) {
    // One or two bytes remain; the missing low bits are zero. The single byte 0x4D gives the
    // indexes 19 and 16, so the text is "TQ==".
    uint32_t v = static_cast<unsigned char>(b[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(b[i + 1]) << 8;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kB64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

::utils::Result<::utils::Bytes> DecodeBase64(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') s.push_back(c);
  // Counted after line breaks are removed. Empty text passes and decodes to an empty byte string.
  if (s.size() % 4 != 0) return {{}, ::utils::Error(ERROR_base64)};
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  ::utils::Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // Fill is recognised only at the end of the last group. An "=" anywhere else reaches val,
    // which returns -1, and the text is refused.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; k++) {
      int d = 0;
      if (k < 4 - pad) {
        d = val(s[i + k]);
        if (d < 0) return {{}, ::utils::Error(ERROR_base64)};
      }
      // Fill positions shift in zeros so that v always holds 24 bits; "TQ==" gives 0x4D0000, of
      // which only the top byte is written below.
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return {std::move(out), {}};
}

// Must run before any value is appended. After a key it only clears the flag, because Key has
// already written the comma; in an array it writes the comma for every value but the first; at top
// level it adds nothing.
void Writer::BeforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendString(out_, text);
}

void Writer::Base64(std::string_view bytes) {
  BeforeValue();
  out_.push_back('"');
  out_ += EncodeBase64(bytes);
  out_.push_back('"');
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  // Pushed after BeforeValue, which has to work on the parent's flag and not on that of the new
  // object.
  first_.push_back(true);
}

void Writer::Key(std::string_view key) {
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
  AppendString(out_, key);
  out_.push_back(':');
  afterKey_ = true;
}

void Writer::EndObject() {
  out_.push_back('}');
  // Dropping the flag uncovers the parent's, which BeforeValue cleared when this object began, so
  // the next sibling gets its comma.
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  out_.push_back(']');
  if (!first_.empty()) first_.pop_back();
}

void Writer::Raw(std::string_view json) {
  // The text is copied without escaping or checking and counts as one value for the commas, so it
  // must be exactly one complete JSON value.
  BeforeValue();
  out_.append(json);
}

Value::Value(const Map& m) : kind_(Kind::Object) {
  keys_.reserve(m.size());
  items_.reserve(m.size());
  // A map iterates in ascending key order and Write keeps the stored order, so the sorting rule is
  // met here.
  for (const auto& [k, v] : m) {
    keys_.push_back(k);
    items_.push_back(v);
  }
}

Value Value::Bytes(::utils::Bytes b) {
  Value v;
  v.kind_ = Kind::Bytes;
  v.s_ = std::move(b);
  return v;
}

Value Value::Fields(Record fields) {
  Value v;
  v.kind_ = Kind::Object;
  for (auto& [k, x] : fields) {
    v.keys_.push_back(std::move(k));
    v.items_.push_back(std::move(x));
  }
  return v;
}

void Value::Write(Writer& w) const {
  switch (kind_) {
    case Kind::Null:
      w.Null();
      break;
    case Kind::Bool:
      w.Bool(b_);
      break;
    case Kind::Int:
      w.Int(i_);
      break;
    case Kind::Uint:
      w.Uint(u_);
      break;
    case Kind::Text:
      w.String(s_);
      break;
    case Kind::Bytes:
      w.Base64(s_);
      break;
    case Kind::Array:
      w.BeginArray();
      for (const auto& x : items_) x.Write(w);
      w.EndArray();
      break;
    case Kind::Object:
      w.BeginObject();
      for (size_t k = 0; k < keys_.size(); k++) {
        w.Key(keys_[k]);
        items_[k].Write(w);
      }
      w.EndObject();
      break;
    case Kind::Raw:
      w.Raw(s_);
      break;
  }
}

bool operator==(const Value& a, const Value& b) {
  // Kinds must match, so the signed 1 and the unsigned 1 differ. Objects compare in stored order:
  // two records with the same members in another order are unequal.
  return a.kind_ == b.kind_ && a.b_ == b.b_ && a.i_ == b.i_ && a.u_ == b.u_ && a.s_ == b.s_ &&
         a.keys_ == b.keys_ && a.items_ == b.items_;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; bytes above 0x7F must match exactly, whatever the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace utils::json
