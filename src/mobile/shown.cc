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
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

}  // namespace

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

void ShownSet::Load() {
  if (loaded_) return;
  loaded_ = true;
  ring_.clear();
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
  ring_.resize(keep);
  if (keep && !ReadAllAt(fd_, reinterpret_cast<char*>(ring_.data()), keep * 8,
                         static_cast<off_t>((records - keep) * 8))) {
    MLOG_W("shown messages file %s: %s", path_.c_str(), std::strerror(errno));
    ring_.clear();
  }
  fileRecords_ = records;
  // A torn last record (the node was killed mid-write) is dropped.
  if (size % 8 != 0 && ::ftruncate(fd_, static_cast<off_t>(records * 8)) != 0) Rewrite();
  if (fileRecords_ > 2 * cap_) Rewrite();
}

bool ShownSet::Has(uint64_t d) const { return std::find(ring_.begin(), ring_.end(), d) != ring_.end(); }

void ShownSet::Keep(uint64_t d) {
  if (ring_.size() < cap_) {
    ring_.push_back(d);
    return;
  }
  ring_[next_] = d;
  next_ = (next_ + 1) % cap_;
}

void ShownSet::Rewrite() {
  if (fd_ < 0) return;
  const std::string tmp = path_ + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Oldest first, so that a reload keeps the same ones.
  std::vector<char> out(ring_.size() * 8);
  size_t at = 0;
  for (size_t k = 0; k < ring_.size(); k++) {
    const uint64_t d = ring_[(next_ + k) % ring_.size()];
    std::memcpy(out.data() + at, &d, 8);
    at += 8;
  }
  if (!WriteAll(fd, out.data(), out.size()) || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return;
  }
  ::close(fd);
  CloseFile();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) memoryOnly_ = true;
  fileRecords_ = ring_.size();
}

bool ShownSet::Add(std::string_view encoding) {
  Load();
  lastAdd_ = Clock::now();
  const uint64_t d = Digest(encoding);
  if (Has(d)) return false;
  Keep(d);
  if (fd_ >= 0) {
    char rec[8];
    std::memcpy(rec, &d, 8);
    if (!WriteAll(fd_, rec, 8)) {
      MLOG_W("shown messages file %s: %s", path_.c_str(), std::strerror(errno));
      CloseFile();
      memoryOnly_ = true;
      return true;
    }
    if (++fileRecords_ >= 2 * cap_) Rewrite();
  }
  return true;
}

void ShownSet::Rest(Clock::time_point now) {
  if (!loaded_ || memoryOnly_ || now - lastAdd_ < restAfter_) return;
  // Everything held is in the file: each digest was appended when added.
  CloseFile();
  std::vector<uint64_t>().swap(ring_);
  next_ = 0;
  loaded_ = false;
}

size_t ShownSet::Size() {
  Load();
  return ring_.size();
}

}  // namespace mobile
