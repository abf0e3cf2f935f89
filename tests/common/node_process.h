// Node processes of the multi-process tests: a folder per node (kept when
// KEEP_NODE_DIRS is set, for a look after a failure) and a child process
// with its input and output where the test wants them. A child dies with
// the test; the destructor kills it and waits for it, so no process
// outlives its owner.
//
// Header only; one ChildProcess is driven from one thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace test_common {

// A fresh folder under the system's temporary one, removed at the end
// unless KEEP_NODE_DIRS is set.
class NodeDir {
 public:
  explicit NodeDir(std::string_view prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~NodeDir() {
    std::error_code ec;
    if (!path_.empty() && !std::getenv("KEEP_NODE_DIRS")) std::filesystem::remove_all(path_, ec);
  }
  NodeDir(const NodeDir&) = delete;
  NodeDir& operator=(const NodeDir&) = delete;

  const std::string& Path() const { return path_; }
  // A folder below, made if missing.
  std::string Sub(const std::string& name) const {
    auto p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

// This process's environment less the variables that start with prefix
// (a child then gets only the settings the test gives it).
inline std::vector<std::string> EnvironmentWithout(std::string_view prefix) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string s(*e);
    if (s.rfind(prefix, 0) != 0) env.push_back(std::move(s));
  }
  return env;
}

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program's path
    // The child's environment; none: this process's.
    std::optional<std::vector<std::string>> env;
    std::string workDir;  // empty: this process's
    bool pipeIn = false;  // Write() feeds the child's input
    // Output and errors: into this file when set; else output into a pipe
    // that ReadLine() reads when pipeOut, and errors to /dev/null.
    std::string outFile;
    bool pipeOut = false;
  };

  ChildProcess() = default;
  ~ChildProcess() {
    Kill();
    CloseFds();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the child; false when it could not be made (a child that cannot
  // run its program exits with 127). Not while one runs.
  bool Start(const Options& o) {
    if (pid_ > 0 || o.argv.empty()) return false;
    CloseFds();
    buf_.clear();
    // Everything the child needs is made before the fork: after it, the
    // child of a threaded process may only make plain system calls.
    std::vector<std::string> args = o.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envs = o.env.value_or(std::vector<std::string>{});
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    char** const childEnv = o.env ? envp.data() : environ;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (o.pipeIn && pipe2(in, O_CLOEXEC) != 0) return false;
    if (o.outFile.empty() && o.pipeOut && pipe2(out, O_CLOEXEC) != 0) {
      CloseBoth(in);
      return false;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      CloseBoth(in);
      CloseBoth(out);
      return false;
    }
    if (pid == 0) {
      // Should the test itself die, its nodes go with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      if (!o.workDir.empty() && chdir(o.workDir.c_str()) != 0) _exit(127);
      if (in[0] >= 0) dup2(in[0], 0);
      if (!o.outFile.empty()) {
        int fd = open(o.outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
      } else {
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (out[1] >= 0) dup2(out[1], 1);
        else if (devnull >= 0) dup2(devnull, 1);
        if (devnull >= 0) dup2(devnull, 2);
      }
      execve(argv[0], argv.data(), childEnv);
      _exit(127);
    }
    pid_ = pid;
    if (in[0] >= 0) close(in[0]);
    if (out[1] >= 0) close(out[1]);
    in_ = in[1];
    out_ = out[0];
    return true;
  }

  bool Running() const { return pid_ > 0; }

  // Kills the child (SIGKILL) and waits for it. Idempotent.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Stops and resumes the child, as a machine that hangs for a while.
  void Pause() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }

  // Writes all of text to the child's input (false if it could not).
  bool Write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = write(in_, text.data(), text.size());
      if (n <= 0) return false;
      text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next line of the child's output, or none by the deadline or at its
  // end.
  std::optional<std::string> ReadLine(Clock::duration d) {
    const auto end = Clock::now() + d;
    while (true) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char b[4096];
      const ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  static void CloseBoth(int fds[2]) {
    for (int k = 0; k < 2; k++)
      if (fds[k] >= 0) close(fds[k]);
  }
  void CloseFds() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    in_ = out_ = -1;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

}  // namespace test_common
