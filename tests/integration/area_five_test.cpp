// Five node processes on loopback, each an Area in its own folder: they
// route point-to-point requests among themselves; one is killed with
// SIGKILL, the others keep routing, and the restarted node joins again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/node_process.h"

#ifndef AREA_NODE_BINARY
#define AREA_NODE_BINARY ""
#endif

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One area_node process, driven over its input and output.
class NodeProcess {
 public:
  NodeProcess(const std::string& dir, uint32_t number, const std::vector<uint16_t>& seeds) {
    test_common::ChildProcess::Options o;
    o.argv = {AREA_NODE_BINARY, dir, "0", std::to_string(number)};
    for (auto s : seeds) o.argv.push_back(std::to_string(s));
    o.pipeIn = true;
    o.pipeOut = true;
    child_.Start(o);
  }

  // The next line that starts with one of the node's answers (its log
  // shares the output), or none by the deadline.
  std::optional<std::string> Answer(Clock::duration d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
      auto line = child_.ReadLine(end - Clock::now());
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
    if (!child_.Write("ping " + id + "\n")) return false;
    auto line = Answer(20s);
    last_ = line.value_or("(no answer)");
    return line && *line == "PONG " + id;
  }

  void Kill() { child_.Kill(); }

  uint16_t port() const { return port_; }
  // The node's last answer to a ping.
  const std::string& last() const { return last_; }
  const std::string& id() const { return id_; }

 private:
  test_common::ChildProcess child_;
  std::string last_;
  uint16_t port_ = 0;
  std::string id_;
};

// Retries a ping until it succeeds or the deadline passes.
bool EventuallyPings(NodeProcess& from, const NodeProcess& to, Clock::duration d = 90s) {
  if (test_common::Eventually([&] { return from.Ping(to.id()); }, d, 200ms)) return true;
  ADD_FAILURE() << "last answer: " << from.last();
  return false;
}

TEST(AreaProcesses, FiveNodesRouteThroughAKillAndARejoin) {
  ASSERT_STRNE(AREA_NODE_BINARY, "");
  signal(SIGPIPE, SIG_IGN);
  test_common::NodeDir dir("area_five");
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
