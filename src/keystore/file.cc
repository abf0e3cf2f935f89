/*
 * Reads whole files and replaces them atomically. SaveFile holds a process-wide mutex while it
 * makes the folder, writes and flushes a temporary file, renames it over the target and flushes
 * the folder; that order is what keeps a crash from leaving a half-written target. The hook is
 * asked between the stages and can end the save there, while a system failure after the temporary
 * file is opened removes it.
 */
#include "keystore/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace keystore {

namespace {
// One mutex for the process, since two saves of one file in the same second would pick the same
// temporary name.
std::mutex& SaveMutex() {
  static std::mutex mu;
  return mu;
}

utils::Error SysError(const char* op, const std::string& path, int err) {
  return utils::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Gives "keys" for "keys/a.json", "/" for "/a.json" and "." for "a.json".
std::string DirOf(const std::string& name) {
  size_t slash = name.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return name.substr(0, slash);
}

bool Step(const SaveHook& hook, SaveStep s) { return !hook || hook(s); }

utils::Error WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    // An interrupted write stored nothing, so the same bytes are tried again; a short one, say 3
    // of 5, leaves the last 2 for the next round.
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Flushes a folder so that a rename in it survives a power loss.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}
}  // namespace

utils::Result<bool> PathExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return {true, {}};
  // Only ENOENT counts as missing; a denied lookup, for example, is an error, which lets
  // Keystore::Load tell an absent file from an unreadable one.
  if (errno == ENOENT) return {false, {}};
  return {false, SysError("stat", path, errno)};
}

utils::Error CheckCreateDir(const std::string& dir) {
  auto [exists, err] = PathExists(dir);
  if (exists) return {};
  if (err) return err;
  // Create each missing component from the top down.
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    // For "/a/b" the parts made are "/a" and then "/a/b"; starting at 1 skips the leading slash.
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) == 0) {
      // A new folder survives a power loss only once its parent is synced.
      SyncDir(DirOf(part));
      continue;
    }
    if (errno != EEXIST) return SysError("mkdir", part, errno);
  }
  return {};
}

utils::Error SaveFile(const std::string& name, std::string_view data, const SaveHook& hook) {
  std::lock_guard lk(SaveMutex());
  std::string dir = DirOf(name);
  if (utils::Error err = CheckCreateDir(dir)) return err;
  if (!Step(hook, SaveStep::kDirReady)) return utils::Error(ERROR_save_interrupted);

  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::string tmp = name + "." + std::to_string(secs.count());
  // A fresh file only: another process saving in the same second, or a link
  // planted under the name, must not be written through.
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    tmp += "." + std::to_string(::getpid());
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return SysError("open", tmp, errno);
  auto fail = [&](utils::Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // A temporary file left by an earlier crash may carry another mode.
  if (::fchmod(fd, 0600) != 0) return fail(SysError("chmod", tmp, errno));
  if (!Step(hook, SaveStep::kTempOpened)) {
    ::close(fd);
    return utils::Error(ERROR_save_interrupted);
  }
  // Two writes give the hook a point with half the data in the file; 5 bytes go as 2 and 3.
  size_t half = data.size() / 2;
  if (utils::Error err = WriteAll(fd, data.data(), half, tmp)) return fail(err);
  if (!Step(hook, SaveStep::kPartWritten)) {
    ::close(fd);
    return utils::Error(ERROR_save_interrupted);
  }
  if (utils::Error err = WriteAll(fd, data.data() + half, data.size() - half, tmp)) return fail(err);
  if (!Step(hook, SaveStep::kWritten)) {
    ::close(fd);
    return utils::Error(ERROR_save_interrupted);
  }
  // Flushed before the rename, or a power loss could leave the target's name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(SysError("sync", tmp, errno));
  // On Linux close gives up the descriptor even when it reports an error, so fail, which would
  // close it again, isn't used here.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysError("close", tmp, e);
  }
  if (!Step(hook, SaveStep::kSynced)) return utils::Error(ERROR_save_interrupted);
  // rename replaces the target in one step: there is no moment without it.
  if (::rename(tmp.c_str(), name.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return utils::Error("rename " + tmp + " " + name + ": " + std::strerror(e));
  }
  // A stop here returns an error although the new file is already in place.
  if (!Step(hook, SaveStep::kRenamed)) return utils::Error(ERROR_save_interrupted);
  SyncDir(dir);
  return {};
}

utils::Result<utils::Bytes> ReadFile(const std::string& name) {
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, SysError("open", name, errno)};
  utils::Bytes out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {{}, SysError("read", name, e)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(out), {}};
}

}  // namespace keystore
