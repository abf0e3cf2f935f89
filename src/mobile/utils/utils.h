// The SDK's small shared functions: its JSON result record (`DataInfo`,
// `Out`), JSON bytes of a value, hexadecimal texts and argument checks.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "utils/json.h"
#include "utils/result.h"

namespace mobile::sdkutil {

// The one canonical JSON writer and reader lives in the project utilities.
namespace json = utils::json;

// The result of an exported SDK call: {"code":..,"data":..}.
struct DataInfo {
  int64_t Code = 0;
  json::Value Data;

  // The JSON text of this record.
  std::string Json() const;
  static const json::Fields<DataInfo>& JsonFields();
};

// The JSON text of a DataInfo with this code and data. A declared record is
// passed as json::Value::Of(record).
std::string Out(int64_t code, json::Value data);

// JSON bytes of a value by the SDK's rules (json::Marshal).
template <class T>
utils::Bytes ToByte(const T& v) {
  return json::Marshal(v);
}

// Lower-case hexadecimal text of bytes.
std::string HextoString(std::string_view b);

// Whether text is the Base58 text of a 32-byte id (node, user or group), in
// its one canonical form; longer texts are refused before any decoding.
bool IsIdText(std::string_view text);
// The bytes of a hexadecimal text (either case). Decoding stops at the first
// character that is not a hexadecimal digit or at a lone last digit; the
// bytes decoded so far are returned with the error.
utils::Result<utils::Bytes> DecodeHex(std::string_view text);
// DecodeHex, printing the error (if any) on the plain console logger.
utils::Bytes HexFromString(std::string_view text);

inline constexpr const char* ERROR_hex_odd_length = "encoding/hex: odd length hex string";
inline constexpr const char* ERROR_hex_invalid_byte_prefix = "encoding/hex: invalid byte: ";

namespace detail {
template <class T>
bool IsEmptyOne(const T& v) {
  if constexpr (std::is_pointer_v<std::decay_t<T>> && std::is_convertible_v<const T&, const char*>) {
    const char* p = v;
    return p == nullptr || *p == '\0';
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>) {
    return std::string_view(v).empty();
  } else {
    return false;
  }
}
}  // namespace detail

// True when any of the values is an empty text or byte string; values of
// other types never count as empty.
template <class... A>
bool IsEmpty(const A&... a) {
  return (detail::IsEmptyOne(a) || ...);
}

inline const char* BoolToString(bool b) { return b ? "true" : "false"; }

}  // namespace mobile::sdkutil
