// The group messages one puller has shown. Each serving node numbers a
// group's messages and keeps its read marks in its own way, and a page whose
// receipt came late is served again, so a puller may be offered a message
// more than once; this set lets it show each one once.
//
// Bounded: it keeps the 8-byte digests of the last `capacity` messages shown,
// in a ring looked through on each test (a few microseconds for 20,000), so
// that a node following many groups holds 8 bytes per remembered message. With a
// file it outlasts a restart of the node: each digest is appended as 8 bytes,
// and the file is rewritten with the kept digests once it has grown to twice
// the capacity. A file that cannot be opened or written leaves the set in
// memory only.
//
// Thread safety: none; one puller uses its own set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mobile {

class ShownSet {
 public:
  // path empty: memory only.
  ShownSet(size_t capacity, std::string path);
  ~ShownSet();
  ShownSet(const ShownSet&) = delete;
  ShownSet& operator=(const ShownSet&) = delete;

  // True when the message (its wire encoding) was not shown yet; from now on
  // it counts as shown.
  bool Add(std::string_view encoding);
  size_t Size() const { return ring_.size(); }

 private:
  void Keep(uint64_t d);
  void Rewrite();

  const size_t cap_;
  const std::string path_;
  int fd_ = -1;
  size_t fileRecords_ = 0;
  bool Has(uint64_t d) const;
  std::vector<uint64_t> ring_;  // up to cap_ digests; next_ is the oldest once full
  size_t next_ = 0;
};

}  // namespace mobile
