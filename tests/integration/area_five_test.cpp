// Five node processes on loopback, each an Area in its own folder: they
// route point-to-point requests among themselves; one is killed with
// SIGKILL, the others keep routing, and the restarted node joins again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef AREA_NODE_BINARY
#define AREA_NODE_BINARY ""
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One node process with a pipe to its input and one from its output.
class NodeProcess {
 public:
  NodeProcess(const std::string& dir, uint32_t number, const std::vector<uint16_t>& seeds) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    std::vector<std::string> args{AREA_NODE_BINARY, dir, "0", std::to_string(number)};
    for (auto s : seeds) args.push_back(std::to_string(s));
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) dup2(devnull, 2);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~NodeProcess() {
    Kill();
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  // The next output line, or none by the deadline.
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
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char b[4096];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }

  // The next line that starts with one of the node's answers (its log
  // shares the output), or none by the deadline.
  std::optional<std::string> Answer(Clock::duration d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      auto line = ReadLine(end - Clock::now());
      if (!line) return std::nullopt;
      for (const char* p : {"READY ", "PONG ", "FAIL "})
        if (line->rfind(p, 0) == 0) return line;
    }
    return std::nullopt;
  }

  bool Ready() {
    auto line = Answer(30s);
    if (!line || line->rfind("READY ", 0) != 0) return false;
    std::istringstream ss(line->substr(6));
    ss >> port_ >> id_;
    return port_ != 0 && !id_.empty();
  }

  // True when a request to `id` got its answer.
  bool Ping(const std::string& id) {
    std::string cmd = "ping " + id + "\n";
    if (write(in_, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) return false;
    auto line = Answer(20s);
    last_ = line.value_or("(no answer)");
    return line && *line == "PONG " + id;
  }

  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  uint16_t port() const { return port_; }
  // The node's last answer to a ping.
  const std::string& last() const { return last_; }
  const std::string& id() const { return id_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  std::string last_;
  uint16_t port_ = 0;
  std::string id_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "area_five.XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Sub(const std::string& name) const {
    auto p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

// Retries a ping until it succeeds or the deadline passes.
bool EventuallyPings(NodeProcess& from, const NodeProcess& to, Clock::duration d = 90s) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
    if (from.Ping(to.id())) return true;
    std::this_thread::sleep_for(200ms);
  }
  ADD_FAILURE() << "last answer: " << from.last();
  return false;
}

TEST(AreaProcesses, FiveNodesRouteThroughAKillAndARejoin) {
  ASSERT_STRNE(AREA_NODE_BINARY, "");
  signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  std::vector<std::unique_ptr<NodeProcess>> nodes;
  nodes.push_back(std::make_unique<NodeProcess>(dir.Sub("n0"), 0, std::vector<uint16_t>{}));
  ASSERT_TRUE(nodes[0]->Ready());
  for (uint32_t i = 1; i < 5; ++i) {
    nodes.push_back(std::make_unique<NodeProcess>(dir.Sub("n" + std::to_string(i)), i,
                                                  std::vector<uint16_t>{nodes[0]->port()}));
    ASSERT_TRUE(nodes[i]->Ready()) << "node " << i;
  }
  for (size_t i = 0; i < 5; ++i)
    for (size_t j = 0; j < 5; ++j)
      if (i != j) EXPECT_TRUE(EventuallyPings(*nodes[i], *nodes[j])) << i << " -> " << j;

  // One node dies without a word; the others keep routing among themselves.
  nodes[2]->Kill();
  for (size_t i : {0, 1, 3, 4})
    for (size_t j : {0, 1, 3, 4})
      if (i != j) EXPECT_TRUE(EventuallyPings(*nodes[i], *nodes[j])) << i << " -> " << j << " after the kill";

  // It comes back with the same identity and folder and joins again.
  nodes[2] = std::make_unique<NodeProcess>(dir.Sub("n2"), 2, std::vector<uint16_t>{nodes[0]->port()});
  ASSERT_TRUE(nodes[2]->Ready());
  for (size_t j : {0, 1, 3, 4}) {
    EXPECT_TRUE(EventuallyPings(*nodes[2], *nodes[j])) << "2 -> " << j << " after the rejoin";
    EXPECT_TRUE(EventuallyPings(*nodes[j], *nodes[2])) << j << " -> 2 after the rejoin";
  }
}

}  // namespace
