/*
 * Tells new messages from repeats by the first 8 bytes of each one's SHA-256. Add loads the file
 * if needed, tests with Has and stores a new digest with Keep. In file mode a ring of 2-byte tags
 * stands for the file's last records in the same age order; Has, Rewrite and ToMemory find records
 * by that rule, so the file, fileRecords_, tags_ and next_ must stay in step. When a lookup or an
 * append fails, ToMemory moves the set to whole digests in memory for good.
 */
#include "mobile/shown.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "keystore/crypto/hash.h"
#include "marvok/engine/log.h"

namespace mobile {

namespace {

uint64_t Digest(std::string_view encoding) {
  const std::string h = ::keystore::crypto::Sha256(encoding);
  uint64_t d = 0;
  std::memcpy(&d, h.data(), sizeof d);
  return d;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAllAt(int fd, char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    // The end of the file counts as failure too: callers ask only for records they believe are
    // there.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

uint16_t Tag(uint64_t d) { return static_cast<uint16_t>(d >> 48); }

}  // namespace

// A capacity of 0 becomes 1, as the ring arithmetic divides by cap_. A set without a path counts
// as loaded at once, so Load does not try to open it.
ShownSet::ShownSet(size_t capacity, std::string path, Clock::duration restAfter)
    : cap_(capacity ? capacity : 1),
      path_(std::move(path)),
      restAfter_(restAfter),
      memoryOnly_(path_.empty()),
      lastAdd_(Clock::now()) {
  if (memoryOnly_) loaded_ = true;
}

ShownSet::~ShownSet() { CloseFile(); }

void ShownSet::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

size_t ShownSet::Age(size_t p) const {
  const size_t n = Count();
  // Until the ring is full, positions are already in age order. With cap_ 4 and next_ 1, position
  // 1 gives (1 + 4 - 1) % 4 = 0, the oldest, and position 0 gives 3, the newest.
  return n < cap_ ? p : (p + n - next_) % n;
}

bool ShownSet::ReadRecords(size_t first, size_t n, uint64_t* out) const {
  return fd_ >= 0 && ReadAllAt(fd_, reinterpret_cast<char*>(out), n * 8, static_cast<off_t>(first * 8));
}

void ShownSet::Load() {
  if (loaded_) return;
  loaded_ = true;
  tags_.clear();
  next_ = 0;
  fileRecords_ = 0;
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) {
    MLOG_W("shown messages file %s: %s", path_.c_str(), std::strerror(errno));
    CloseFile();
    memoryOnly_ = true;
    return;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  const size_t records = size / 8;
  // Oldest first in the file: the last cap_ records are the ones to keep,
  // read in one pass without comparing them (a record appended twice only
  // takes two places).
  const size_t keep = std::min(records, cap_);
  tags_.reserve(keep);
  uint64_t chunk[512];
  for (size_t at = records - keep; at < records;) {
    const size_t n = std::min<size_t>(512, records - at);
    if (!ReadRecords(at, n, chunk)) {
      MLOG_W("shown messages file %s: %s", path_.c_str(), std::strerror(errno));
      break;
    }
    for (size_t k = 0; k < n; k++) tags_.push_back(Tag(chunk[k]));
    at += n;
  }
  if (tags_.size() != keep) {
    // Unreadable: what could be read is lost for good, so memory only.
    tags_.clear();
    CloseFile();
    memoryOnly_ = true;
    return;
  }
  fileRecords_ = records;
  // A torn last record (the node was killed mid-write) is dropped.
  if (size % 8 != 0 && ::ftruncate(fd_, static_cast<off_t>(records * 8)) != 0) Rewrite();
  if (fileRecords_ > 2 * cap_) Rewrite();
}

bool ShownSet::Has(uint64_t d) {
  if (memoryOnly_) return std::find(full_.begin(), full_.end(), d) != full_.end();
  const uint16_t t = Tag(d);
  const size_t n = tags_.size();
  for (size_t p = 0; p < n; p++) {
    // Equal digests have equal tags, so a differing tag rules the record out without a read.
    if (tags_[p] != t) continue;
    uint64_t stored = 0;
    // With 10 records, a full ring of 4 and next_ 1, position 3 has age 2 and is record 10 - 4 + 2
    // = 8.
    if (!ReadRecords(fileRecords_ - n + Age(p), 1, &stored)) {
      ToMemory();
      return Has(d);
    }
    if (stored == d) return true;
  }
  return false;
}

void ShownSet::ToMemory() {
  if (memoryOnly_) return;
  MLOG_W("shown messages file %s: %s", path_.c_str(), std::strerror(errno));
  // The ring's entries are the file's last records, oldest first.
  std::vector<uint64_t> all(tags_.size());
  if (all.empty() || ReadRecords(fileRecords_ - all.size(), all.size(), all.data())) {
    full_ = std::move(all);
  } else {
    full_.clear();
  }
  // Swapping with an empty vector frees the memory, which clear() would not.
  std::vector<uint16_t>().swap(tags_);
  next_ = 0;
  CloseFile();
  memoryOnly_ = true;
}

void ShownSet::Keep(uint64_t d) {
  if (!memoryOnly_) {
    char rec[8];
    std::memcpy(rec, &d, 8);
    // The append comes first: if it fails, fileRecords_ and the ring still agree for ToMemory, and
    // d is then stored in full_ below.
    if (WriteAll(fd_, rec, 8)) {
      fileRecords_++;
      if (tags_.size() < cap_) {
        tags_.push_back(Tag(d));
      } else {
        tags_[next_] = Tag(d);
        next_ = (next_ + 1) % cap_;
      }
      // A rewrite leaves cap_ records, so the next one comes after cap_ more appends.
      if (fileRecords_ >= 2 * cap_) Rewrite();
      return;
    }
    ToMemory();
  }
  if (full_.size() < cap_) {
    full_.push_back(d);
    return;
  }
  full_[next_] = d;
  next_ = (next_ + 1) % cap_;
}

void ShownSet::Rewrite() {
  if (fd_ < 0) return;
  // The kept ones are the file's last records: copied, oldest first, so that
  // a reload keeps the same ones.
  const size_t n = tags_.size();
  std::vector<uint64_t> kept(n);
  if (n && !ReadRecords(fileRecords_ - n, n, kept.data())) return;
  const std::string tmp = path_ + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The rename replaces the file in one step, so a node killed midway leaves the old or the new
  // one. On failure the old file stays in use.
  if (!WriteAll(fd, reinterpret_cast<const char*>(kept.data()), n * 8) || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return;
  }
  ::close(fd);
  // fd_ still refers to the replaced file and fd was write-only, so the new file is opened again
  // for reads and appends.
  const int renamed = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (renamed < 0) {
    ToMemory();  // read through the old descriptor, which still holds them
    return;
  }
  CloseFile();
  fd_ = renamed;
  fileRecords_ = n;
}

bool ShownSet::Add(std::string_view encoding) {
  Load();
  lastAdd_ = Clock::now();
  const uint64_t d = Digest(encoding);
  if (Has(d)) return false;
  Keep(d);
  return true;
}

void ShownSet::Rest(Clock::time_point now) {
  if (!loaded_ || memoryOnly_ || now - lastAdd_ < restAfter_) return;
  // Everything remembered is in the file: each digest was appended when kept.
  CloseFile();
  std::vector<uint16_t>().swap(tags_);
  next_ = 0;
  loaded_ = false;
}

size_t ShownSet::Size() {
  Load();
  return Count();
}

}  // namespace mobile
