#include "mobile/shown.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "marvok/engine/log.h"
#include "keystore/crypto/hash.h"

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

}  // namespace

ShownSet::ShownSet(size_t capacity, std::string path) : cap_(capacity ? capacity : 1), path_(std::move(path)) {
  if (path_.empty()) return;
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    MLOG_W("shown messages file %s: %s", path_.c_str(), std::strerror(errno));
    return;
  }
  char buf[8 * 512];
  size_t have = 0;
  while (true) {
    ssize_t n = ::read(fd_, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t whole = have - have % 8;
    for (size_t i = 0; i < whole; i += 8) {
      uint64_t d;
      std::memcpy(&d, buf + i, 8);
      Keep(d);
      fileRecords_++;
    }
    std::memmove(buf, buf + whole, have - whole);
    have -= whole;
  }
  // A torn last record (the node was killed mid-write) is dropped.
  if (have != 0 || fileRecords_ > 2 * cap_) Rewrite();
}

ShownSet::~ShownSet() {
  if (fd_ >= 0) ::close(fd_);
}

bool ShownSet::Has(uint64_t d) const { return std::find(ring_.begin(), ring_.end(), d) != ring_.end(); }

void ShownSet::Keep(uint64_t d) {
  if (Has(d)) return;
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
  ::close(fd_);
  ::close(fd);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  fileRecords_ = ring_.size();
}

bool ShownSet::Add(std::string_view encoding) {
  const uint64_t d = Digest(encoding);
  if (Has(d)) return false;
  Keep(d);
  if (fd_ >= 0) {
    char rec[8];
    std::memcpy(rec, &d, 8);
    if (!WriteAll(fd_, rec, 8)) {
      MLOG_W("shown messages file %s: %s", path_.c_str(), std::strerror(errno));
      ::close(fd_);
      fd_ = -1;
      return true;
    }
    if (++fileRecords_ >= 2 * cap_) Rewrite();
  }
  return true;
}

}  // namespace mobile
