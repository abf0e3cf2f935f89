// The read-exactly interface the packet readers use, so that sockets and
// in-memory byte strings serve alike. A reader is used by one task at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace marvok::engine {

// End of input before the first byte of a read, and in the middle of one.
inline constexpr const char* ERROR_EOF = "EOF";
inline constexpr const char* ERROR_unexpected_EOF = "unexpected EOF";

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads exactly n bytes into buf, or fails: ERROR_EOF when the input ended
  // before any byte, ERROR_unexpected_EOF when it ended part-way, or the
  // transport's own error.
  virtual utils::Error ReadFull(char* buf, size_t n) = 0;
};

// Reads from a byte string held in memory.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  utils::Error ReadFull(char* buf, size_t n) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace marvok::engine
