// Reading: nlohmann-json's event parser fills our own document-order tree.
#include <nlohmann/json.hpp>

#include "utils/json.h"

namespace utils::json {

namespace {

// Turns the parser's events into one Node tree. Containers still open sit on stack_, outermost
// first; a finished value goes through Add into the container on top, or becomes root when none is
// open. A callback returns false to stop the parse, and Parse then drops whatever was built.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Add(Node{}); }
  bool boolean(bool v) override {
    Node n;
    n.kind = Node::Kind::Bool;
    n.b = v;
    return Add(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n;
    n.kind = Node::Kind::Int;
    n.minus = true;  // only a literal with a leading "-" arrives here
    n.i = v;
    return Add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n;
    // Int covers everything up to 9223372036854775807, so readers meet Uint only for larger
    // literals: 9223372036854775808 is the first.
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      n.kind = Node::Kind::Int;
      n.i = static_cast<int64_t>(v);
    } else {
      n.kind = Node::Kind::Uint;
      n.u = v;
    }
    return Add(std::move(n));
  }
  bool number_float(number_float_t, const string_t& literal) override {
    Node n;
    n.kind = Node::Kind::Float;
    // The text is kept instead of the double, so no digits are lost. An integer too large for 64
    // bits, such as 18446744073709551616, also arrives here and is later refused as not an
    // integer.
    n.s = literal;
    return Add(std::move(n));
  }
  bool string(string_t& v) override {
    Node n;
    n.kind = Node::Kind::String;
    n.s = std::move(v);
    return Add(std::move(n));
  }
  // JSON text has no binary values; this event belongs to the library's binary formats.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Open(Node::Kind::Object); }
  bool key(string_t& k) override {
    // The key is stored before its value arrives. The value, even a nested container, lands in
    // items of this same node when it is complete, which keeps keys[k] and items[k] paired.
    stack_.back().keys.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(Node::Kind::Array); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    errorAt_ = position;
    return false;
  }

  Node root;
  bool tooDeep = false;
  size_t ErrorAt() const { return errorAt_; }

 private:
  bool Add(Node n) {
    if (stack_.empty())
      root = std::move(n);
    else
      stack_.back().items.push_back(std::move(n));
    return true;
  }
  bool Open(Node::Kind k) {
    // Checked before the push, so 1000 open containers are accepted and the 1001st stops the
    // parse. The limit also bounds the recursion of code that walks the tree, such as
    // Value::FromNode.
    if (stack_.size() >= kMaxDepth) {
      tooDeep = true;
      return false;
    }
    Node n;
    n.kind = k;
    stack_.push_back(std::move(n));
    return true;
  }
  bool Close() {
    // The node must leave the stack before Add runs, since Add appends to whatever is on top: that
    // has to be the parent, not the node itself.
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return Add(std::move(n));
  }

  std::vector<Node> stack_;
  size_t errorAt_ = 0;
};

}  // namespace

::utils::Result<Node> Parse(std::string_view text) {
  TreeBuilder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
  } catch (const std::exception&) {
    ok = false;
  }
  // Tested before ok, because stopping for depth also makes sax_parse return false, and no error
  // position was recorded in that case.
  if (b.tooDeep) return {{}, ::utils::Error(ERROR_too_deep)};
  if (!ok) return {{}, ::utils::Error("json: invalid JSON text at byte " + std::to_string(b.ErrorAt()))};
  return {std::move(b.root), {}};
}

// The result points into n, so it is valid only while n lives and its items are not changed.
const Node* FindMember(const Node& n, std::string_view name, KeyRule rule) {
  if (n.kind != Node::Kind::Object) return nullptr;
  const Node* found = nullptr;
  for (size_t k = 0; k < n.keys.size(); k++) {
    const bool match = rule == KeyRule::kExact ? n.keys[k] == name : EqualFoldAscii(n.keys[k], name);
    // No break here: a later match replaces an earlier one, which gives both rules their "last
    // key" meaning.
    if (match) found = &n.items[k];
  }
  return found;
}

bool IsUnsignedInteger(const Node& n) {
  // The minus test is what refuses "-0", whose i is 0 and would pass the sign test.
  return (n.kind == Node::Kind::Int && !n.minus && n.i >= 0) || n.kind == Node::Kind::Uint;
}

const char* KindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return "boolean";
    case Node::Kind::Int:
    case Node::Kind::Uint:
    case Node::Kind::Float:
      return "number";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "array";
    case Node::Kind::Object:
      return "object";
  }
  return "value";
}

::utils::Error TypeError(const Node& n, std::string_view want) {
  return ::utils::Error(std::string("json: cannot read ") + KindName(n.kind) + " as " + std::string(want));
}

::utils::Error ReadInteger(const Node& n, bool isSigned, int64_t min, uint64_t max, int64_t& si, uint64_t& ui) {
  static const ::utils::Error kRange("json: number out of range");
  switch (n.kind) {
    case Node::Kind::Int:
      if (isSigned) {
        // max is unsigned, so i is cast only once it is known to be positive; a negative one would
        // turn into a huge number. For an 8-bit signed target, -129 fails the first test and 200
        // the second.
        if (n.i < min || (n.i > 0 && static_cast<uint64_t>(n.i) > max)) return kRange;
        si = n.i;
      } else {
        if (n.i < 0 || static_cast<uint64_t>(n.i) > max) return kRange;
        ui = static_cast<uint64_t>(n.i);
      }
      return {};
    case Node::Kind::Uint:
      // A Uint node is above the int64_t range by construction, so it fits no signed target.
      if (isSigned || n.u > max) return kRange;
      ui = n.u;
      return {};
    case Node::Kind::Float:
      return ::utils::Error("json: number is not an integer");
    default:
      return TypeError(n, "number");
  }
}

::utils::Result<Value> Value::FromNode(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return {Value(), {}};
    case Node::Kind::Bool:
      return {Value(n.b), {}};
    case Node::Kind::Int:
      return {Value(n.i), {}};
    case Node::Kind::Uint:
      return {Value(n.u), {}};
    case Node::Kind::Float:
      return {{}, ::utils::Error("json: number is not an integer")};
    case Node::Kind::String:
      return {Value(n.s), {}};
    case Node::Kind::Array: {
      std::vector<Value> items;
      items.reserve(n.items.size());
      for (const auto& x : n.items) {
        // The first element that fails ends the whole conversion; no partial array is returned.
        auto [v, err] = FromNode(x);
        if (err) return {{}, err};
        items.push_back(std::move(v));
      }
      return {Value(std::move(items)), {}};
    }
    case Node::Kind::Object: {
      Map m;
      for (size_t k = 0; k < n.keys.size(); k++) {
        auto [v, err] = FromNode(n.items[k]);
        if (err) return {{}, err};
        m[n.keys[k]] = std::move(v);  // a repeated key: the last one counts
      }
      return {Value(m), {}};
    }
  }
  return {{}, ::utils::Error("json: unknown value")};
}

}  // namespace utils::json
