/*
 * Serves exact-length reads by copying from a string in memory and advancing a position.
 */
#include "marvok/engine/reader.h"

#include <cstring>

namespace marvok::engine {

utils::Error StringReader::ReadFull(char* buf, size_t n) {
  if (n == 0) return {};
  size_t left = data_.size() - pos_;
  if (left == 0) return utils::Error(ERROR_EOF);
  if (left < n) {
    // The tail is dropped uncopied, so the next non-empty read gives ERROR_EOF.
    pos_ = data_.size();
    return utils::Error(ERROR_unexpected_EOF);
  }
  std::memcpy(buf, data_.data() + pos_, n);
  pos_ += n;
  return {};
}

}  // namespace marvok::engine
