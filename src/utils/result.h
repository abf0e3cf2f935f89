// Error and result values shared by every layer.
//
// An `Error` is empty on success and otherwise holds a fixed text. Errors are
// compared by their text, so a named constant `ERROR_...` and an error built
// later from the same text compare equal. Operations return `Result<T>`: the
// value together with its error. Both types are plain values and safe to copy
// between threads.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace utils {

// The one byte-string type of the project (matches protobuf's `bytes`).
using Bytes = std::string;

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  explicit Error(const char* text) : Error(std::string(text)) {}

  static Error New(std::string text) { return Error(std::move(text)); }

  // True when this value holds an error.
  explicit operator bool() const { return text_ != nullptr; }
  bool ok() const { return text_ == nullptr; }

  // The error text; empty for success.
  const std::string& Text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }
  const char* c_str() const { return Text().c_str(); }

  friend bool operator==(const Error& a, const Error& b) {
    if (!a.text_ || !b.text_) return !a.text_ && !b.text_;
    return *a.text_ == *b.text_;
  }
  friend bool operator!=(const Error& a, const Error& b) { return !(a == b); }

 private:
  std::shared_ptr<const std::string> text_;
};

// A result together with its error. Use with structured bindings:
//   auto [value, err] = Op();
template <class T>
struct Result {
  T value{};
  Error err;

  bool ok() const { return err.ok(); }
};

}  // namespace utils
