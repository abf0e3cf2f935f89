// The canonical JSON writer and a reader for records.
//
// Everything the SDK writes goes through `Writer`, because signatures are
// made over JSON text and the receiver writes the parsed record again to
// check them: both sides must produce the same bytes. The rules: compact; a
// record's fields in their declared order; a map's keys in ascending byte
// order; strings with `"` and `\` escaped, \n \r \t, every other control
// character as \u00xx (lower-case hex), "<" ">" "&" as \u003c \u003e \u0026,
// U+2028/U+2029 as \u2028/\u2029, every byte that is not part of valid UTF-8
// replaced by U+FFFD (written as the character), all else unchanged; byte
// strings as standard Base64 (empty ones as "" unless a field asks for null,
// kNullEmpty); integers in decimal; absent values as null.
//
// Records declare their fields once (`Fields<T>`, returned by a static
// `JsonFields()` of the record); the same table writes and reads them.
// Reading matches a key to a field's key exactly first, else without regard
// to ASCII case, ignores unknown keys, leaves a field unchanged for null (an
// optional becomes absent) and fails on a value of the wrong type.
//
// Shared by the SDK (mobile) and the IM layer (velqim), so that both sign
// and check over the same bytes. Inside namespace `mobile`, `utils` names
// the SDK's own folder; `mobile::utils::json` is an alias of this one.
//
// Everything here is stateless apart from a `Writer`'s own text; a `Fields`
// table is immutable once built and may be shared by every thread.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/result.h"

namespace utils::json {

// Deepest nesting of arrays and objects that the reader accepts.
inline constexpr size_t kMaxDepth = 1000;

inline constexpr const char* ERROR_too_deep = "json: nesting too deep";
inline constexpr const char* ERROR_base64 = "json: illegal base64 data";

// Appends the JSON string literal of s (quotes included) to out.
void AppendString(std::string& out, std::string_view s);

// Standard Base64 with "=" fill.
std::string EncodeBase64(std::string_view b);
// Standard Base64 with "=" fill; line breaks (\r, \n) are skipped.
::utils::Result<::utils::Bytes> DecodeBase64(std::string_view text);

// Builds one JSON text; separators are placed by the writer itself.
class Writer {
 public:
  void Null();
  void Bool(bool v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void String(std::string_view text);
  void Base64(std::string_view bytes);
  void BeginObject();
  void Key(std::string_view key);  // the next value is this key's
  void EndObject();
  void BeginArray();
  void EndArray();
  // A value that this writer wrote before (see Value::Of).
  void Raw(std::string_view json);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> first_;  // one per open object or array: nothing written in it yet
  bool afterKey_ = false;
};

// A parsed JSON value, members in document order.
struct Node {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  bool minus = false;  // Int: the literal began with "-" (so "-0" is told from "0")
  int64_t i = 0;   // Int
  uint64_t u = 0;  // Uint (above the signed range)
  std::string s;   // String: the text; Float: the literal
  std::vector<std::string> keys;  // Object: keys, one per item
  std::vector<Node> items;        // Array items or Object values
};

// Parses one JSON text (surrounding white space allowed, nothing else).
// Errors never quote the input.
::utils::Result<Node> Parse(std::string_view text);

// How a key names a member when one is looked up by name (records declared
// with `Fields` have their own rule, below).
enum class KeyRule {
  kExact,     // the last key equal to the name byte for byte
  kFoldLast,  // the last key equal to the name without regard to ASCII case;
              // earlier matches are ignored (the key-store file's rule)
};
// The member of an object named `name` by the rule; nullptr when there is
// none or n is not an object.
const Node* FindMember(const Node& n, std::string_view name, KeyRule rule);
// A non-negative integer literal (no "-", no fraction or exponent) that fits
// 64 bits unsigned.
bool IsUnsignedInteger(const Node& n);

// Kind words used in error texts ("number", "string", ...).
const char* KindName(Node::Kind k);
::utils::Error TypeError(const Node& n, std::string_view want);

// A dynamic value: null, boolean, integer, text, byte string, array, map
// (written in ascending key order) or record (written in the given order).
class Value {
 public:
  using Map = std::map<std::string, Value>;
  using Record = std::vector<std::pair<std::string, Value>>;

  Value() = default;  // null
  Value(std::nullptr_t) {}
  Value(bool v) : kind_(Kind::Bool), b_(v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  Value(I v) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      i_ = static_cast<int64_t>(v);
    } else {
      kind_ = Kind::Uint;
      u_ = static_cast<uint64_t>(v);
    }
  }
  Value(const char* text) : kind_(Kind::Text), s_(text) {}
  Value(std::string text) : kind_(Kind::Text), s_(std::move(text)) {}
  Value(std::string_view text) : kind_(Kind::Text), s_(text) {}
  Value(const Map& m);
  Value(std::vector<Value> items) : kind_(Kind::Array), items_(std::move(items)) {}

  static Value Bytes(::utils::Bytes b);
  static Value Fields(Record fields);
  // The value of a declared record (or any value the codecs write).
  template <class T>
  static Value Of(const T& v);

  void Write(Writer& w) const;
  // A value read back: integers, texts (never bytes), arrays and objects as
  // maps. A number with a fraction or exponent is refused.
  static ::utils::Result<Value> FromNode(const Node& n);

  bool IsNull() const { return kind_ == Kind::Null; }
  friend bool operator==(const Value& a, const Value& b);

 private:
  enum class Kind { Null, Bool, Int, Uint, Text, Bytes, Array, Object, Raw };
  Kind kind_ = Kind::Null;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  std::string s_;                  // Text, Bytes, Raw
  std::vector<std::string> keys_;  // Object
  std::vector<Value> items_;       // Array items or Object values
};

// Field options.
inline constexpr int kBytes = 1;      // std::string members are byte strings (Base64)
inline constexpr int kOmitEmpty = 2;  // left out when false, 0, empty or absent
inline constexpr int kNullEmpty = 4;  // std::string members written as null when empty

template <class M, int Opt = 0, class = void>
struct Codec;

template <class T>
class Fields {
 public:
  struct Field {
    std::string key;
    bool omitEmpty = false;
    std::function<bool(const T&)> empty;
    std::function<void(Writer&, const T&)> write;
    std::function<::utils::Error(const Node&, T&)> read;
  };

  template <class M>
  Fields& Add(std::string key, M T::*member) {
    return AddWith<M, 0>(std::move(key), member);
  }
  template <int Opt, class M>
  Fields& Add(std::string key, M T::*member) {
    return AddWith<M, Opt>(std::move(key), member);
  }

  void Write(Writer& w, const T& v) const {
    w.BeginObject();
    for (const auto& f : fields_) {
      if (f.omitEmpty && f.empty(v)) continue;
      w.Key(f.key);
      f.write(w, v);
    }
    w.EndObject();
  }

  ::utils::Error Read(const Node& n, T& v) const {
    if (n.kind == Node::Kind::Null) return {};
    if (n.kind != Node::Kind::Object) return TypeError(n, "object");
    for (size_t k = 0; k < n.keys.size(); k++) {
      const Field* f = Find(n.keys[k]);
      if (f == nullptr) continue;
      if (auto err = f->read(n.items[k], v)) return err;
    }
    return {};
  }

 private:
  template <class M, int Opt>
  Fields& AddWith(std::string key, M T::*member) {
    Field f;
    f.key = std::move(key);
    f.omitEmpty = (Opt & kOmitEmpty) != 0;
    constexpr int kValueOpt = Opt & (kBytes | kNullEmpty);
    f.empty = [member](const T& v) { return Codec<M, kValueOpt>::Empty(v.*member); };
    f.write = [member](Writer& w, const T& v) { Codec<M, kValueOpt>::Write(w, v.*member); };
    f.read = [member](const Node& n, T& v) { return Codec<M, kValueOpt>::Read(n, v.*member); };
    fields_.push_back(std::move(f));
    return *this;
  }

  const Field* Find(std::string_view key) const;

  std::vector<Field> fields_;
};

bool EqualFoldAscii(std::string_view a, std::string_view b);

template <class T>
const typename Fields<T>::Field* Fields<T>::Find(std::string_view key) const {
  for (const auto& f : fields_)
    if (f.key == key) return &f;
  for (const auto& f : fields_)
    if (EqualFoldAscii(f.key, key)) return &f;
  return nullptr;
}

// ---- codecs ----

template <class T, class = void>
struct HasJsonFields : std::false_type {};
template <class T>
struct HasJsonFields<T, std::void_t<decltype(T::JsonFields())>> : std::true_type {};

template <int Opt>
struct Codec<bool, Opt> {
  static bool Empty(bool v) { return !v; }
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static ::utils::Error Read(const Node& n, bool& v) {
    if (n.kind == Node::Kind::Null) return {};
    if (n.kind != Node::Kind::Bool) return TypeError(n, "boolean");
    v = n.b;
    return {};
  }
};

::utils::Error ReadInteger(const Node& n, bool isSigned, int64_t min, uint64_t max, int64_t& si, uint64_t& ui);

template <class I, int Opt>
struct Codec<I, Opt, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static bool Empty(I v) { return v == 0; }
  static void Write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>)
      w.Int(static_cast<int64_t>(v));
    else
      w.Uint(static_cast<uint64_t>(v));
  }
  static ::utils::Error Read(const Node& n, I& v) {
    if (n.kind == Node::Kind::Null) return {};
    int64_t si = 0;
    uint64_t ui = 0;
    auto err = ReadInteger(n, std::is_signed_v<I>, static_cast<int64_t>(std::numeric_limits<I>::min()),
                           static_cast<uint64_t>(std::numeric_limits<I>::max()), si, ui);
    if (err) return err;
    v = std::is_signed_v<I> ? static_cast<I>(si) : static_cast<I>(ui);
    return {};
  }
};

template <int Opt>
struct Codec<std::string, Opt> {
  static constexpr bool kIsBytes = (Opt & kBytes) != 0;
  static bool Empty(const std::string& v) { return v.empty(); }
  static void Write(Writer& w, const std::string& v) {
    if constexpr ((Opt & kNullEmpty) != 0) {
      if (v.empty()) return w.Null();
    }
    if constexpr (kIsBytes)
      w.Base64(v);
    else
      w.String(v);
  }
  static ::utils::Error Read(const Node& n, std::string& v) {
    if (n.kind == Node::Kind::Null) return {};
    if (n.kind != Node::Kind::String) return TypeError(n, kIsBytes ? "byte string" : "string");
    if constexpr (kIsBytes) {
      auto [b, err] = DecodeBase64(n.s);
      if (err) return err;
      v = std::move(b);
    } else {
      v = n.s;
    }
    return {};
  }
};

template <int Opt>
struct Codec<Value, Opt> {
  static bool Empty(const Value& v) { return v.IsNull(); }
  static void Write(Writer& w, const Value& v) { v.Write(w); }
  static ::utils::Error Read(const Node& n, Value& v) {
    auto [r, err] = Value::FromNode(n);
    if (err) return err;
    v = std::move(r);
    return {};
  }
};

template <class U, int Opt>
struct Codec<std::optional<U>, Opt> {
  static bool Empty(const std::optional<U>& v) { return !v.has_value(); }
  static void Write(Writer& w, const std::optional<U>& v) {
    if (v)
      Codec<U, Opt>::Write(w, *v);
    else
      w.Null();
  }
  static ::utils::Error Read(const Node& n, std::optional<U>& v) {
    if (n.kind == Node::Kind::Null) {
      v.reset();
      return {};
    }
    U u{};
    if (v) u = *v;
    if (auto err = Codec<U, Opt>::Read(n, u)) return err;
    v = std::move(u);
    return {};
  }
};

template <class U, int Opt>
struct Codec<std::vector<U>, Opt> {
  static bool Empty(const std::vector<U>& v) { return v.empty(); }
  static void Write(Writer& w, const std::vector<U>& v) {
    w.BeginArray();
    for (const auto& x : v) Codec<U, Opt>::Write(w, x);
    w.EndArray();
  }
  static ::utils::Error Read(const Node& n, std::vector<U>& v) {
    if (n.kind == Node::Kind::Null) {
      v.clear();
      return {};
    }
    if (n.kind != Node::Kind::Array) return TypeError(n, "array");
    std::vector<U> out(n.items.size());
    for (size_t k = 0; k < n.items.size(); k++)
      if (auto err = Codec<U, Opt>::Read(n.items[k], out[k])) return err;
    v = std::move(out);
    return {};
  }
};

template <class U, int Opt>
struct Codec<std::map<std::string, U>, Opt> {
  static bool Empty(const std::map<std::string, U>& v) { return v.empty(); }
  // std::map orders std::string keys by unsigned bytes: ascending byte order.
  static void Write(Writer& w, const std::map<std::string, U>& v) {
    w.BeginObject();
    for (const auto& [k, x] : v) {
      w.Key(k);
      Codec<U, Opt>::Write(w, x);
    }
    w.EndObject();
  }
  static ::utils::Error Read(const Node& n, std::map<std::string, U>& v) {
    if (n.kind == Node::Kind::Null) return {};
    if (n.kind != Node::Kind::Object) return TypeError(n, "object");
    for (size_t k = 0; k < n.keys.size(); k++) {
      U u{};
      if (auto err = Codec<U, Opt>::Read(n.items[k], u)) return err;
      v[n.keys[k]] = std::move(u);
    }
    return {};
  }
};

template <class T, int Opt>
struct Codec<T, Opt, std::enable_if_t<HasJsonFields<T>::value>> {
  static bool Empty(const T&) { return false; }
  static void Write(Writer& w, const T& v) { T::JsonFields().Write(w, v); }
  static ::utils::Error Read(const Node& n, T& v) { return T::JsonFields().Read(n, v); }
};

// The canonical JSON text of a value.
template <class T>
std::string Marshal(const T& v) {
  Writer w;
  Codec<T>::Write(w, v);
  return w.Take();
}

// Reads a JSON text into v (see the reading rules above).
template <class T>
::utils::Error Unmarshal(std::string_view text, T& v) {
  auto [n, err] = Parse(text);
  if (err) return err;
  return Codec<T>::Read(n, v);
}

template <class T>
Value Value::Of(const T& v) {
  Value r;
  r.kind_ = Kind::Raw;
  r.s_ = Marshal(v);
  return r;
}

}  // namespace utils::json
