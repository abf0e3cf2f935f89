/*
 * Builds the JSON reply texts of the SDK and converts and checks hex and Base58 texts. Out fills a
 * DataInfo and marshals it through its field table, while HexFromString wraps DecodeHex for
 * callers that only want the bytes.
 */
#include "mobile/utils/utils.h"

#include "marvok/nodeStore/addr.h"

#include <cstdio>

#include "utils/plainlog.h"
#include "utils/utils.h"

namespace mobile::sdkutil {

const json::Fields<DataInfo>& DataInfo::JsonFields() {
  static const json::Fields<DataInfo> f =
      json::Fields<DataInfo>().Add("code", &DataInfo::Code).Add("data", &DataInfo::Data);
  return f;
}

std::string DataInfo::Json() const { return json::Marshal(*this); }

std::string Out(int64_t code, json::Value data) {
  DataInfo d;
  d.Code = code;
  d.Data = std::move(data);
  return d.Json();
}

std::string HextoString(std::string_view b) { return utils::Hex(b); }

bool IsIdText(std::string_view text) {
  // 32 bytes take at most 44 Base58 digits.
  if (text.empty() || text.size() > 44) return false;
  const auto id = marvok::nodeStore::AddressFromB58String(text);
  // Encoding the id again must give the same text, so that one id has one accepted spelling.
  return id.size() == 32 && marvok::nodeStore::B58String(id) == text;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

utils::Error InvalidByte(char c) {
  char buf[64];
  // Unsigned first, so that byte 0xE9 prints as U+00E9 and is not sign-extended.
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F)
    std::snprintf(buf, sizeof buf, "U+%04X '%c'", u, c);
  else
    std::snprintf(buf, sizeof buf, "U+%04X", u);
  return utils::Error(std::string(ERROR_hex_invalid_byte_prefix) + buf);
}

}  // namespace

utils::Result<utils::Bytes> DecodeHex(std::string_view text) {
  utils::Bytes out;
  out.reserve(text.size() / 2);
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    int a = HexValue(text[j - 1]);
    int b = HexValue(text[j]);
    if (a < 0) return {std::move(out), InvalidByte(text[j - 1])};
    if (b < 0) return {std::move(out), InvalidByte(text[j])};
    out.push_back(static_cast<char>((a << 4) | b));
  }
  // "abc" yields the byte 0xAB and the odd-length error; "abz" reports the "z" instead, as a bad
  // digit takes precedence.
  if (text.size() % 2 == 1) {
    if (HexValue(text[j - 1]) < 0) return {std::move(out), InvalidByte(text[j - 1])};
    return {std::move(out), utils::Error(ERROR_hex_odd_length)};
  }
  return {std::move(out), {}};
}

utils::Bytes HexFromString(std::string_view text) {
  auto [b, err] = DecodeHex(text);
  if (err) PLOGLN(err.Text());
  // On an error these are the bytes decoded before it. The move is needed because returning a
  // structured binding would copy.
  return std::move(b);
}

}  // namespace mobile::sdkutil
