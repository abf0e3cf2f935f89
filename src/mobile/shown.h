// The group messages one puller has shown. Each serving node numbers a
// group's messages and keeps its read marks in its own way, and a page whose
// receipt came late is served again, so a puller may be offered a message
// more than once; this set lets it show each one once.
//
// Bounded: it remembers the digests (8 bytes) of the last `capacity`
// messages shown. With a file it outlasts a restart of the node: each digest
// is appended as 8 bytes, and the file is rewritten with the kept digests once
// it has grown to twice the capacity. The file then holds the digests and
// memory 2 bytes of each, in a ring looked through on each test (a few
// microseconds for 20,000); a match is confirmed by reading that record.
//
// A set with a file costs nothing until it is first asked: the file is read
// then, its last `capacity` records in one pass. A set whose puller is at
// rest (`Rest` with nothing added for `restAfter`) lets go of its memory and
// its file, and reads them back on the next `Add`; so a node that follows
// many quiet groups holds nothing for them, and about 40 KB for each group
// with news. A set without a file, or whose file cannot be read or written,
// keeps the whole digests in memory and is never let go of.
//
// Thread safety: none; one puller uses its own set.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mobile {

class ShownSet {
 public:
  using Clock = std::chrono::steady_clock;

  // path empty: memory only.
  ShownSet(size_t capacity, std::string path, Clock::duration restAfter = std::chrono::seconds(60));
  ~ShownSet();
  ShownSet(const ShownSet&) = delete;
  ShownSet& operator=(const ShownSet&) = delete;

  // True when the message (its wire encoding) was not shown yet; from now on
  // it counts as shown.
  bool Add(std::string_view encoding);
  // The puller found nothing new: once nothing was added for `restAfter`, a
  // set with a usable file lets go of what it holds in memory.
  void Rest(Clock::time_point now = Clock::now());
  // Digests remembered (read from the file first when let go).
  size_t Size();
  // Whether the digests are held in memory now.
  bool Held() const { return loaded_; }

 private:
  void Load();
  bool Has(uint64_t d);
  // Remembers d, appending it to the file in file mode.
  void Keep(uint64_t d);
  void Rewrite();
  void CloseFile();
  // The file failed: from now on the whole digests are kept in memory.
  void ToMemory();
  size_t Count() const { return memoryOnly_ ? full_.size() : tags_.size(); }
  // The oldest-first place of ring position p.
  size_t Age(size_t p) const;
  bool ReadRecords(size_t first, size_t n, uint64_t* out) const;

  const size_t cap_;
  const std::string path_;
  const Clock::duration restAfter_;
  bool loaded_ = false;
  bool memoryOnly_;  // no file, or it failed: whole digests in full_
  int fd_ = -1;
  size_t fileRecords_ = 0;  // the ring's entries are the file's last records
  Clock::time_point lastAdd_;
  std::vector<uint16_t> tags_;  // file mode: 2 bytes of each digest
  std::vector<uint64_t> full_;  // memory mode
  size_t next_ = 0;             // the oldest place once the ring is full
};

}  // namespace mobile
