// Row layout of the data-structure store inside RocksDB (internal to ledis).
//
// Every row key starts with a one-byte tag naming the kind of row, then the
// logical database as 2 big-endian bytes, then the user key as a 2-byte
// big-endian length followed by its bytes. Whatever follows belongs to that
// key alone: since the key is length-prefixed, the rows of one key are
// exactly the rows that start with its prefix, and no key of another type,
// database or length can produce the same bytes.
//
//   'k' db len key                  -> expire_at(8) value          plain key
//   'H' db len key                  -> count(8) expire_at(8)       hash meta
//   'h' db len key field            -> value                       hash field
//   'L' db len key                  -> head(8) size(8) expire_at(8) list meta
//   'l' db len key seq(8)           -> value                       list item
//   'Z' db len key                  -> count(8) expire_at(8)       sorted-set meta
//   'z' db len key member           -> score(8)                    member -> score
//   's' db len key score(8) member  -> ""                          score order
//   'x' expire_at(8) type db len key -> ""                         expiry index
//   "\0format"                      -> format marker
//
// Integers in keys are big-endian with the sign bit flipped, so bytewise
// order is numeric order; `expire_at` is Unix milliseconds, 0 for none.
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace utils::ledis::codec {

inline constexpr char kTagKV = 'k';
inline constexpr char kTagHashMeta = 'H';
inline constexpr char kTagHashField = 'h';
inline constexpr char kTagListMeta = 'L';
inline constexpr char kTagListItem = 'l';
inline constexpr char kTagZSetMeta = 'Z';
inline constexpr char kTagZSetMember = 'z';
inline constexpr char kTagZSetScore = 's';
inline constexpr char kTagExpire = 'x';

inline constexpr std::string_view kFormatKey{"\0format", 7};
inline constexpr std::string_view kFormatValue{"ledis-1"};

// Order-preserving 8-byte form of a signed integer.
inline void PutOrderedInt64(std::string* out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v) ^ (uint64_t{1} << 63);
  for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>((u >> (i * 8)) & 0xff));
}

inline int64_t GetOrderedInt64(std::string_view b) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<uint8_t>(b[i]);
  return static_cast<int64_t>(u ^ (uint64_t{1} << 63));
}

// Plain big-endian 8-byte form, used in values.
inline void PutInt64(std::string* out, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) out->push_back(static_cast<char>((u >> (i * 8)) & 0xff));
}

inline int64_t GetInt64(std::string_view b) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<uint8_t>(b[i]);
  return static_cast<int64_t>(u);
}

inline void PutUint16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

inline uint16_t GetUint16(std::string_view b) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[0]) << 8) | static_cast<uint8_t>(b[1]));
}

// tag db len key: the prefix shared by every row of one key of one kind.
// The caller has checked that key.size() fits in 16 bits.
inline std::string KeyPrefix(char tag, uint16_t db, std::string_view key) {
  std::string out;
  out.reserve(5 + key.size() + 16);
  out.push_back(tag);
  PutUint16(&out, db);
  PutUint16(&out, static_cast<uint16_t>(key.size()));
  out.append(key);
  return out;
}

// The smallest byte string greater than every string starting with prefix.
// Prefixes here always begin with a tag byte below 0xff, so one exists.
inline std::string PrefixEnd(std::string_view prefix) {
  std::string out(prefix);
  while (!out.empty()) {
    auto c = static_cast<uint8_t>(out.back());
    if (c != 0xff) {
      out.back() = static_cast<char>(c + 1);
      return out;
    }
    out.pop_back();
  }
  return out;
}

// 'x' expire_at type db len key.
inline std::string ExpireIndexKey(int64_t expire_at, char type, uint16_t db, std::string_view key) {
  std::string out;
  out.reserve(14 + key.size());
  out.push_back(kTagExpire);
  PutOrderedInt64(&out, expire_at);
  out.push_back(type);
  PutUint16(&out, db);
  PutUint16(&out, static_cast<uint16_t>(key.size()));
  out.append(key);
  return out;
}

struct ExpireIndexEntry {
  int64_t expire_at = 0;
  char type = 0;
  uint16_t db = 0;
  std::string key;
};

// Parses an expiry index row key; nothing for a malformed one.
inline std::optional<ExpireIndexEntry> ParseExpireIndexKey(std::string_view k) {
  if (k.size() < 14 || k[0] != kTagExpire) return std::nullopt;
  ExpireIndexEntry e;
  e.expire_at = GetOrderedInt64(k.substr(1, 8));
  e.type = k[9];
  e.db = GetUint16(k.substr(10, 2));
  uint16_t len = GetUint16(k.substr(12, 2));
  if (k.size() != 14u + len) return std::nullopt;
  e.key.assign(k.substr(14));
  return e;
}

}  // namespace utils::ledis::codec
