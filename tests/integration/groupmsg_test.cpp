// Five groupmsg processes on loopback, each in its own folder with its own
// ports, driven only over the group HTTP service as a client would.
//
// The first test:
//   node 0   seed (itself); creates the group and lists nodes 1, 2 and 3
//   node 1-3 members; one member that serves none of the group's
//            responsible addresses is killed and restarted
//   node 4   not a member: its puller shows nothing
// The second: all five are members; the node nearest the group's first
// responsible address, then the creator, are killed while messages flow.
// The third: all five are members; the node nearest the group's first
// responsible address, then the election's leader, are stopped (SIGSTOP: a
// hung machine, whose sessions stay open) for a while as messages flow.
//
// Ports of this file: 29500-29599 (29500-29549 the first test, 29550-29599
// the second) and 29700-29749 (the third).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "utils/httplib.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/node_process.h"
#include "marvok/nodeStore/addr.h"
#include "marvok/nodeStore/quarter.h"
#include "velqim/imnew/imraft/raft.h"
#include "utils/json.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kNodes = 5;
constexpr int kBase = 29500;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

template <class F>
bool Eventually(F cond, std::chrono::seconds d) {
  return test_common::Eventually(cond, d, std::chrono::milliseconds(100));
}

class Node {
 public:
  explicit Node(int i, int base = kBase) : i_(i), base_(base), dir_("groupmsg_it") {}

  int P2pPort() const { return base_ + i_; }
  int WebPort() const { return base_ + 10 + i_; }
  int GroupPort() const { return base_ + 20 + i_; }
  const std::string& Dir() const { return dir_.Path(); }
  std::string OutPath() const { return Dir() + "/out" + std::to_string(runs_) + ".txt"; }
  std::string Output() const { return ReadFile(OutPath()); }
  // What every run of the node has printed, one after the other.
  std::string AllOutput() const {
    std::string all;
    for (int r = 1; r <= runs_; r++) all += ReadFile(Dir() + "/out" + std::to_string(r) + ".txt");
    return all;
  }
  bool Running() const { return child_.Running(); }

  void Start(const std::string& seed) {
    ASSERT_FALSE(child_.Running());
    runs_++;
    test_common::ChildProcess::Options o;
    o.argv = {NODE_BINARY, seed};
    o.env = test_common::EnvironmentWithout("GROUPMSG_");
    o.env->push_back("GROUPMSG_PASSWORD=integration-" + std::to_string(i_));
    o.env->push_back("GROUPMSG_RELEASE=test");
    o.env->push_back("GROUPMSG_P2P_PORT=" + std::to_string(P2pPort()));
    o.env->push_back("GROUPMSG_WEB_PORT=" + std::to_string(WebPort()));
    o.env->push_back("GROUPMSG_GROUP_PORT=" + std::to_string(GroupPort()));
    o.workDir = Dir();
    o.outFile = OutPath();
    ASSERT_TRUE(child_.Start(o));
  }

  // Stops and resumes the process, as a machine that hangs for a while.
  void Pause() { child_.Pause(); }
  void Resume() { child_.Resume(); }
  void Kill() { child_.Kill(); }

  // One request; the reply's status and body (status 0 when none came).
  std::pair<int, std::string> Post(const std::string& path, const std::string& body) {
    httplib::Client cli("127.0.0.1", GroupPort());
    cli.set_connection_timeout(5);
    cli.set_read_timeout(60);
    auto r = cli.Post(path.c_str(), body, "application/json");
    if (!r) return {0, "no reply: " + httplib::to_string(r.error())};
    return {r->status, r->body};
  }

  // The node id from /nodeid, which answers once the node has started.
  std::string WaitNodeId(std::chrono::seconds d) {
    std::string id;
    // Its own group service, not another process's on the same port.
    const std::string up = "================= Group Server Start: " + std::to_string(GroupPort()) + " =";
    Eventually(
        [&] {
          if (Output().find(up) == std::string::npos) return false;
          httplib::Client cli("127.0.0.1", GroupPort());
          cli.set_connection_timeout(1);
          auto r = cli.Get("/nodeid");
          if (!r || r->status != 200) return false;
          // A JSON string holding the SDK's result text.
          std::string inner;
          if (::utils::json::Unmarshal(r->body, inner)) return false;
          auto [n, err] = ::utils::json::Parse(inner);
          if (err) return false;
          for (size_t k = 0; k < n.keys.size(); k++)
            if (n.keys[k] == "data")
              for (size_t j = 0; j < n.items[k].keys.size(); j++)
                if (n.items[k].keys[j] == "nodeid") id = n.items[k].items[j].s;
          return !id.empty();
        },
        d);
    return id;
  }

 private:
  int i_;
  int base_;
  test_common::NodeDir dir_;
  test_common::ChildProcess child_;
  int runs_ = 0;
};

// The last lines of a node's output, for failure messages.
std::string Tail(const Node& n, size_t lines = 60) {
  std::string out = n.Output();
  size_t at = out.size();
  for (size_t k = 0; k < lines && at > 0; k++) {
    at = out.rfind('\n', at - 1);
    if (at == std::string::npos) {
      at = 0;
      break;
    }
  }
  return out.substr(at);
}

std::string Quote(const std::string& s) { return "\"" + s + "\""; }

// The node nearest by XOR distance to addr among ids.
size_t Nearest(const std::vector<std::string>& ids, const std::string& addr) {
  size_t best = 0;
  std::string bestDist;
  for (size_t k = 0; k < ids.size(); k++) {
    auto id = marvok::nodeStore::AddressFromB58String(ids[k]);
    std::string d(32, '\0');
    for (size_t j = 0; j < 32 && j < id.size() && j < addr.size(); j++) d[j] = static_cast<char>(id[j] ^ addr[j]);
    if (k == 0 || static_cast<std::string_view>(d) < bestDist) {
      best = k;
      bestDist = d;
    }
  }
  return best;
}

using Nodes = std::vector<std::unique_ptr<Node>>;

// The ids of the started nodes, in order; then every node has found its
// neighbours once.
void WaitStarted(const Nodes& nodes, std::vector<std::string>* ids) {
  for (auto& n : nodes) {
    ids->push_back(n->WaitNodeId(std::chrono::seconds(90)));
    ASSERT_FALSE(ids->back().empty()) << n->Output();
  }
  for (auto& n : nodes)
    EXPECT_TRUE(Eventually([&] { return Count(n->Output(), "check near logic nodes ok") >= 1; },
                           std::chrono::seconds(90)));
}

// The id of a group named `name`, made on `creator` once its neighbours are
// known (a create asks the group's responsible nodes and needs the network to
// have formed).
void CreateGroup(Node& creator, const std::string& name, std::string* gid) {
  const std::string req = R"({"name":)" + Quote(name) + "}";
  ASSERT_TRUE(Eventually(
      [&] {
        auto [st, body] = creator.Post("/create", req);
        if (st != 200) return false;
        std::map<std::string, std::string> m;
        if (::utils::json::Unmarshal(body, m)) return false;
        *gid = m["groupId"];
        return !gid->empty();
      },
      std::chrono::seconds(90)))
      << creator.Output();
}

TEST(GroupMsgProcesses, FiveNodesGroupMessagesReachEveryMemberAndSurviveARestart) {
  Nodes nodes;
  for (int i = 0; i < kNodes; i++) nodes.push_back(std::make_unique<Node>(i));
  const std::string seed0 = "127.0.0.1:" + std::to_string(nodes[0]->P2pPort());
  nodes[0]->Start(seed0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 1; i < kNodes; i++) nodes[i]->Start(seed0);

  std::vector<std::string> ids;
  ASSERT_NO_FATAL_FAILURE(WaitStarted(nodes, &ids));
  std::string gid;
  ASSERT_NO_FATAL_FAILURE(CreateGroup(*nodes[0], "integration", &gid));
  const std::string gidJson = Quote(gid);

  // The members' user info (uploaded at their start) must have reached the
  // nodes that serve it: a client retries until it has.
  const std::string members3 =
      R"({"gid":)" + gidJson + R"(,"mems":[)" + Quote(ids[1]) + "," + Quote(ids[2]) + "," + Quote(ids[3]) + "]}";
  std::string ubody;
  ASSERT_TRUE(Eventually(
      [&] {
        auto [st, body] = nodes[0]->Post("/updateMember", members3);
        ubody = body;
        return st == 200;
      },
      std::chrono::seconds(90)))
      << ubody;
  EXPECT_EQ(ubody, R"("SUCCESS")");

  auto [gst, gbody] = nodes[1]->Post("/get", R"({"GID":)" + gidJson + "}");
  ASSERT_EQ(gst, 200) << gbody;
  EXPECT_NE(gbody.find(R"("nickName":"integration")"), std::string::npos) << gbody;
  EXPECT_NE(gbody.find(R"("owner":)" + Quote(ids[0])), std::string::npos) << gbody;
  auto [mst, mbody] = nodes[1]->Post("/getMember", R"({"gid":)" + gidJson + "}");
  ASSERT_EQ(mst, 200) << mbody;
  EXPECT_EQ(mbody, "[" + Quote(ids[0]) + "," + Quote(ids[1]) + "," + Quote(ids[2]) + "," + Quote(ids[3]) + "]");

  const std::vector<int> members{0, 1, 2, 3};  // node 0 follows through its own invitations' echoes
  // Invitations are sent once; a client whose member did not get one (the
  // network still forming) lists the members again, which invites again.
  auto following = [&](int i) { return Count(nodes[i]->Output(), "=========== start pull group msg: " + gid) >= 1; };
  for (int round = 0; round < 3; round++) {
    bool all = true;
    for (int i : {1, 2, 3}) all = Eventually([&] { return following(i); }, std::chrono::seconds(20)) && all;
    if (all) break;
    auto [st, body] = nodes[0]->Post("/updateMember", members3);
    EXPECT_EQ(st, 200) << body << "\n" << Tail(*nodes[0]);
  }
  for (int i : {1, 2, 3}) ASSERT_TRUE(following(i)) << i << "\n" << Tail(*nodes[i]);

  auto send = [&](int from, const std::string& msg) {
    auto [st, body] = nodes[from]->Post("/send", R"({"gid":)" + gidJson + R"(,"msg":)" + Quote(msg) + "}");
    ASSERT_EQ(st, 200) << body;
    ASSERT_EQ(body, R"("SUCCESS")");
  };
  auto shown = [&](int i, int count, const std::string& msg) {
    return Eventually(
        [&] {
          return Count(nodes[i]->Output(),
                       "recive " + std::to_string(count) + " num group message [" + msg + "]") == 1;
        },
        std::chrono::seconds(60));
  };

  send(2, "hello-1");
  for (int i : members) EXPECT_TRUE(shown(i, 1, "hello-1")) << "node " << i << "\n" << nodes[i]->Output();
  EXPECT_EQ(Count(nodes[4]->Output(), "num group message"), 0u);

  // A member that serves none of the group's responsible addresses.
  auto quarters = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(marvok::nodeStore::AddressFromB58String(gid));
  std::set<size_t> responsible;
  for (int q = 1; q <= 3; q++) responsible.insert(Nearest(ids, quarters[q]));
  // Preferably also outside the group's election cluster, whose commit
  // waits for the answers of the nodes it counted at its last probe.
  std::set<size_t> cluster;
  for (const auto& c : velqim::imnew::imraft::GetCandidateAddrNetByAddrNet(marvok::nodeStore::AddressFromB58String(gid)))
    cluster.insert(Nearest(ids, c));
  int victim = -1;
  for (bool avoidCluster : {true, false}) {
    for (int i : {3, 2, 1, 0})
      if (!responsible.count(static_cast<size_t>(i)) && !(avoidCluster && cluster.count(static_cast<size_t>(i)))) {
        victim = i;
        break;
      }
    if (victim >= 0) break;
  }
  ASSERT_GE(victim, 0);
  const int sender = victim == 2 ? 1 : 2;
  std::vector<size_t> seen(kNodes);
  for (int k = 0; k < kNodes; k++) seen[k] = nodes[k]->Output().size();
  nodes[victim]->Kill();
  EXPECT_EQ(ReadFile(nodes[victim]->Dir() + "/group.data"), gid + ",");
  // A commit waits for the cluster its node counted at its last probe (every
  // 60 s): until every live node has probed again, a cluster that still
  // counts the killed node may refuse a message for want of answers.
  // A node that holds the state without being counted in the cluster (one
  // the election's start reached beside the candidates) drops it at a probe
  // instead: it probes no more, and no longer takes part.
  const std::string probe = "循环检查逻辑节点数量", dropped = "销毁>> " + gid;
  for (int k = 0; k < kNodes; k++) {
    // Only the nodes holding the group's election state probe its cluster.
    if (k == victim || nodes[k]->Output().find(probe) == std::string::npos) continue;
    if (nodes[k]->Output().find(dropped) != std::string::npos) continue;
    EXPECT_TRUE(Eventually(
        [&] {
          const std::string out = nodes[k]->Output();
          return out.find(probe, seen[k]) != std::string::npos || out.find(dropped, seen[k]) != std::string::npos;
        },
        std::chrono::seconds(150)))
        << "node " << k << " did not probe its cluster again\n"
        << Tail(*nodes[k]);
  }

  auto diag = [&](int i) {
    std::string d = "node " + std::to_string(i) + ", victim " + std::to_string(victim) + ", sender " +
                    std::to_string(sender) + ", cluster";
    for (size_t c : cluster) d += " " + std::to_string(c);
    d += ", responsible";
    for (size_t r : responsible) d += " " + std::to_string(r);
    d += "\n";
    for (int k = 0; k < kNodes; k++) d += "---- node " + std::to_string(k) + "\n" + Tail(*nodes[k]);
    return d;
  };
  send(sender, "while-down-1");
  for (int i : members)
    if (i != victim) ASSERT_TRUE(shown(i, 2, "while-down-1")) << diag(i);
  send(sender, "while-down-2");
  for (int i : members)
    if (i != victim) ASSERT_TRUE(shown(i, 3, "while-down-2")) << diag(i);

  // Restarted, it pulls its groups from group.data and gets what it missed.
  const int seedNode = victim == 0 ? 1 : 0;
  nodes[victim]->Start("127.0.0.1:" + std::to_string(nodes[seedNode]->P2pPort()));
  EXPECT_TRUE(shown(victim, 1, "while-down-1")) << nodes[victim]->Output();
  EXPECT_TRUE(shown(victim, 2, "while-down-2")) << nodes[victim]->Output();
  EXPECT_EQ(Count(nodes[victim]->Output(), "[hello-1]"), 0u);  // read before it went down
  EXPECT_EQ(Count(nodes[4]->Output(), "num group message"), 0u);

  for (auto& n : nodes) n->Kill();
}

// Messages sent one after another from one node while something else
// happens; each text is "<tag>-<n>", and the texts whose /send answered
// "SUCCESS" are kept.
class Flow {
 public:
  using Sent = std::pair<std::string, Clock::time_point>;  // text, when its /send began
  Flow(Node& from, std::string gidJson, std::string tag,
       std::chrono::milliseconds period = std::chrono::milliseconds(100))
      : from_(from), gidJson_(std::move(gidJson)), tag_(std::move(tag)), period_(period), t_([this] { Run(); }) {}
  ~Flow() { Stop(); }
  // Waits until n more sends were answered, at most d.
  bool WaitSent(size_t n, std::chrono::seconds d) {
    const size_t want = Answered() + n;
    return Eventually([&] { return Answered() >= want; }, d);
  }
  std::vector<std::string> Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (t_.joinable()) t_.join();
    std::lock_guard<std::mutex> l(mu_);
    return ok_;
  }
  size_t Answered() {
    std::lock_guard<std::mutex> l(mu_);
    return answered_;
  }
  // The "SUCCESS" messages with the time their /send began.
  std::vector<Sent> OkTimes() {
    std::lock_guard<std::mutex> l(mu_);
    return okAt_;
  }

 private:
  void Run() {
    auto next = Clock::now();
    for (int n = 1;; n++) {
      const std::string msg = tag_ + "-" + std::to_string(n);
      const auto t0 = Clock::now();
      auto [st, body] = from_.Post("/send", R"({"gid":)" + gidJson_ + R"(,"msg":)" + Quote(msg) + "}");
      std::unique_lock<std::mutex> l(mu_);
      answered_++;
      if (st == 200 && body == R"("SUCCESS")") {
        ok_.push_back(msg);
        okAt_.push_back({msg, t0});
      }
      // A steady flow (ten a second by default), not a flood; a send that
      // took longer than the period is followed at once.
      next += period_;
      if (next < Clock::now()) next = Clock::now();
      if (cv_.wait_until(l, next, [&] { return stop_; })) return;
    }
  }

  Node& from_;
  const std::string gidJson_, tag_;
  const std::chrono::milliseconds period_;
  std::vector<Sent> okAt_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  size_t answered_ = 0;
  std::vector<std::string> ok_;
  std::thread t_;
};

// The puller's own lines of node n (over all its runs), the last ones.
std::string PullerLines(const Node& n, size_t most = 40) {
  const std::string out = n.AllOutput();
  std::vector<std::string> keep;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    for (const char* k : {"user in group", "token verify", "leave group", "get offline group msg error", "start pull",
                          "获取群消息错误", "获取群列表信息失败", "join group"})
      if (line.find(k) != std::string::npos) {
        keep.push_back(line.substr(0, 300));
        break;
      }
  }
  std::string r;
  for (size_t k = keep.size() > most ? keep.size() - most : 0; k < keep.size(); k++) r += keep[k] + "\n";
  return r;
}

// How often each text was shown by node n, over all its runs.
std::map<std::string, size_t> ShownCounts(const Node& n, const std::vector<std::string>& texts) {
  const std::string out = n.AllOutput();
  std::map<std::string, size_t> c;
  for (const auto& t : texts) c[t] = Count(out, " num group message [" + t + "]");
  return c;
}

// Five members; messages flow while the node nearest the group's first
// responsible address is killed and later restarted, then while the creator
// is killed right after it changed the member list. Every message answered
// "SUCCESS" must be shown by every member exactly once, the restarted ones
// included (over their runs).
TEST(GroupMsgProcesses, KillsWhileMessagesFlowLoseNothingAndShowNothingTwice) {
  constexpr int kBase2 = 29550;
  Nodes nodes;
  for (int i = 0; i < kNodes; i++) nodes.push_back(std::make_unique<Node>(i, kBase2));
  const std::string seed0 = "127.0.0.1:" + std::to_string(nodes[0]->P2pPort());
  // Node 0 starts alone: its user info is uploaded again once it has peers.
  nodes[0]->Start(seed0);
  ASSERT_FALSE(nodes[0]->WaitNodeId(std::chrono::seconds(90)).empty()) << nodes[0]->Output();
  auto [lst, lbody] = nodes[0]->Post("/create", R"({"name":"alone"})");
  EXPECT_EQ(lst, 400);
  EXPECT_NE(lbody.find("node offline"), std::string::npos) << lbody;
  for (int i = 1; i < kNodes; i++) nodes[i]->Start(seed0);
  std::vector<std::string> ids;
  ASSERT_NO_FATAL_FAILURE(WaitStarted(nodes, &ids));
  std::string gid;
  ASSERT_NO_FATAL_FAILURE(CreateGroup(*nodes[0], "kills", &gid));
  const std::string gidJson = Quote(gid);
  std::string mems;
  for (int i = 1; i < kNodes; i++) mems += (i > 1 ? "," : "") + Quote(ids[i]);
  const std::string members = R"({"gid":)" + gidJson + R"(,"mems":[)" + mems + "]}";
  auto list = [&] {
    std::string ubody;
    bool ok = Eventually(
        [&] {
          auto [st, body] = nodes[0]->Post("/updateMember", members);
          ubody = body;
          return st == 200;
        },
        std::chrono::seconds(90));
    EXPECT_TRUE(ok) << ubody;
    return ok;
  };
  ASSERT_TRUE(list());
  auto following = [&](int i) {
    return Count(nodes[i]->AllOutput(), "=========== start pull group msg: " + gid) >= 1;
  };
  for (int round = 0; round < 3; round++) {
    bool all = true;
    for (int i = 0; i < kNodes; i++) all = Eventually([&] { return following(i); }, std::chrono::seconds(20)) && all;
    if (all) break;
    list();
  }
  for (int i = 0; i < kNodes; i++) ASSERT_TRUE(following(i)) << i << "\n" << Tail(*nodes[i]);

  auto quarters = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(marvok::nodeStore::AddressFromB58String(gid));
  const int first = static_cast<int>(Nearest(ids, quarters[1]));
  auto liveSeed = [&](int except) {
    for (int k = 0; k < kNodes; k++)
      if (k != except && nodes[k]->Running()) return "127.0.0.1:" + std::to_string(nodes[k]->P2pPort());
    return seed0;
  };
  std::vector<std::string> ok;

  // 1. The node nearest the first responsible address dies while messages
  // flow, and comes back while they still do.
  {
    const int from = first == 1 ? 2 : 1;
    Flow flow(*nodes[from], gidJson, "first");
    ASSERT_TRUE(flow.WaitSent(20, std::chrono::seconds(120)));
    nodes[first]->Kill();
    ASSERT_TRUE(flow.WaitSent(30, std::chrono::seconds(240)));
    nodes[first]->Start(liveSeed(first));
    ASSERT_FALSE(nodes[first]->WaitNodeId(std::chrono::seconds(90)).empty()) << nodes[first]->Output();
    ASSERT_TRUE(flow.WaitSent(20, std::chrono::seconds(120)));
    auto sent = flow.Stop();
    ok.insert(ok.end(), sent.begin(), sent.end());
    EXPECT_GE(sent.size(), 40u);
    std::printf("node %d (nearest the first address) killed and restarted: %zu of %zu sends \"SUCCESS\"\n", first,
                sent.size(), flow.Answered());
  }

  // 2. The creator lists the members again (a new list version) and dies
  // right after, while messages flow; it comes back later.
  {
    const int from = first == 3 || first == 0 ? 4 : 3;
    Flow flow(*nodes[from], gidJson, "creator");
    ASSERT_TRUE(flow.WaitSent(10, std::chrono::seconds(120)));
    auto [st, body] = nodes[0]->Post("/updateMember", members);
    EXPECT_EQ(st, 200) << body;
    nodes[0]->Kill();
    ASSERT_TRUE(flow.WaitSent(30, std::chrono::seconds(240)));
    nodes[0]->Start(liveSeed(0));
    ASSERT_FALSE(nodes[0]->WaitNodeId(std::chrono::seconds(90)).empty()) << nodes[0]->Output();
    ASSERT_TRUE(flow.WaitSent(10, std::chrono::seconds(120)));
    auto sent = flow.Stop();
    ok.insert(ok.end(), sent.begin(), sent.end());
    EXPECT_GE(sent.size(), 30u);
    std::printf("creator killed after a list change and restarted: %zu of %zu sends \"SUCCESS\"\n", sent.size(),
                flow.Answered());
  }

  // Every member shows every "SUCCESS" message once.
  for (int i = 0; i < kNodes; i++) {
    bool all = Eventually(
        [&] {
          for (const auto& [t, c] : ShownCounts(*nodes[i], ok))
            if (c == 0) return false;
          return true;
        },
        std::chrono::seconds(180));
    std::string missing, twice;
    for (const auto& [t, c] : ShownCounts(*nodes[i], ok)) {
      if (c == 0) missing += " " + t;
      if (c > 1) twice += " " + t;
    }
    EXPECT_TRUE(all) << "node " << i << " (first " << first << ") never showed:" << missing << "\n"
                     << PullerLines(*nodes[i]) << Tail(*nodes[i], 20);
    EXPECT_TRUE(twice.empty()) << "node " << i << " showed twice:" << twice;
  }
  for (auto& n : nodes) n->Kill();
}


// Notes when each node first prints each shown message, reading only what
// its current run printed since the last look (every 50 ms).
class ShownWatch {
 public:
  explicit ShownWatch(const Nodes& nodes) : nodes_(nodes), seen_(nodes.size()), t_([this] { Run(); }) {}
  ~ShownWatch() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  // When node i first showed text, if it did.
  std::optional<Clock::time_point> At(size_t i, const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = seen_[i].find(text);
    if (it == seen_[i].end()) return std::nullopt;
    return it->second;
  }

 private:
  void Run() {
    std::vector<std::pair<std::string, std::streamoff>> at(nodes_.size());
    std::unique_lock<std::mutex> l(mu_);
    while (!cv_.wait_for(l, std::chrono::milliseconds(50), [&] { return stop_; })) {
      l.unlock();
      const auto now = Clock::now();
      std::vector<std::vector<std::string>> found(nodes_.size());
      for (size_t i = 0; i < nodes_.size(); i++) {
        const std::string path = nodes_[i]->OutPath();
        if (at[i].first != path) at[i] = {path, 0};
        std::ifstream in(path, std::ios::binary);
        in.seekg(at[i].second);
        std::string line;
        while (std::getline(in, line)) {
          if (in.eof()) break;  // a line not yet ended: read again next time
          at[i].second += static_cast<std::streamoff>(line.size() + 1);
          const std::string key = " num group message [";
          auto k = line.find(key);
          if (k == std::string::npos) continue;
          auto e = line.rfind(']');
          if (e == std::string::npos || e < k + key.size()) continue;
          found[i].push_back(line.substr(k + key.size(), e - k - key.size()));
        }
      }
      l.lock();
      for (size_t i = 0; i < nodes_.size(); i++)
        for (auto& t : found[i]) seen_[i].emplace(std::move(t), now);
    }
  }

  const Nodes& nodes_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::map<std::string, Clock::time_point>> seen_;
  std::thread t_;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// The node whose heartbeats the group's followers received last.
int Leader(const Nodes& nodes, const std::vector<std::string>& ids) {
  const std::string key = "接收到来自领导节点", tail = "的心跳检测";
  std::map<std::string, int> votes;
  for (const auto& n : nodes) {
    const std::string out = n->Output();
    auto at = out.rfind(key);
    if (at == std::string::npos) continue;
    auto end = out.find(tail, at);
    if (end == std::string::npos) continue;
    votes[out.substr(at + key.size(), end - at - key.size())]++;
  }
  int best = -1, most = 0;
  for (size_t k = 0; k < ids.size(); k++)
    if (votes[ids[k]] > most) {
      most = votes[ids[k]];
      best = static_cast<int>(k);
    }
  if (best >= 0) return best;
  // A cluster whose entries all fall on one node has no follower to name
  // it: the leader is the node that sends heartbeats (to no one) lately.
  const std::string sends = "本节点开始发送心跳检测";
  for (size_t k = 0; k < nodes.size(); k++) {
    const std::string out = nodes[k]->Output();
    const std::string recent = out.substr(out.size() > 65536 ? out.size() - 65536 : 0);
    const int n = static_cast<int>(Count(recent, sends));
    if (n > most) {
      most = n;
      best = static_cast<int>(k);
    }
  }
  return best;
}

// Five members; messages flow at five a second while the node nearest the
// group's first responsible address, then the election's leader, hang
// (SIGSTOP) for twelve request waits each and then resume. Every message
// answered "SUCCESS" is shown once by every member, the hung ones included
// once they resume; while a node hangs the others show each message within
// a bound of request waits (the protocol's request wait is 5 s; at rest a
// message is shown within a fraction of one).
TEST(GroupMsgProcesses, AHungServingNodeOrLeaderDelaysNothingLongAndLosesNothing) {
  constexpr int kBase3 = 29900;  // apart from the benchmarks' ports
  constexpr auto kWait = std::chrono::seconds(5);  // the request wait
  Nodes nodes;
  std::vector<std::string> ids;
  std::string gid;
  // A group whose three responsible addresses all fall on one node has no
  // serving node left while that one hangs. The three differ in their two
  // top bits and share all but their last two, so that happens to every
  // group at once, when all five ids share their two top bits (about one
  // network in 256): then the nodes start again with new identities.
  for (int tries = 0;; tries++) {
    ASSERT_LT(tries, 5) << "every network made has one node serving every group";
    nodes.clear();
    ids.clear();
    for (int i = 0; i < kNodes; i++) nodes.push_back(std::make_unique<Node>(i, kBase3));
    const std::string seed0 = "127.0.0.1:" + std::to_string(nodes[0]->P2pPort());
    nodes[0]->Start(seed0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int i = 1; i < kNodes; i++) nodes[i]->Start(seed0);
    ASSERT_NO_FATAL_FAILURE(WaitStarted(nodes, &ids));
    ASSERT_NO_FATAL_FAILURE(CreateGroup(*nodes[0], "stops", &gid));
    auto q = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(marvok::nodeStore::AddressFromB58String(gid));
    const size_t a = Nearest(ids, q[1]), b = Nearest(ids, q[2]), c = Nearest(ids, q[3]);
    if (a != b || b != c) break;
  }
  const std::string gidJson = Quote(gid);
  std::string mems;
  for (int i = 1; i < kNodes; i++) mems += (i > 1 ? "," : "") + Quote(ids[i]);
  const std::string members = R"({"gid":)" + gidJson + R"(,"mems":[)" + mems + "]}";
  auto list = [&] {
    return Eventually([&] { return nodes[0]->Post("/updateMember", members).first == 200; },
                      std::chrono::seconds(90));
  };
  ASSERT_TRUE(list());
  auto following = [&](int i) { return Count(nodes[i]->Output(), "=========== start pull group msg: " + gid) >= 1; };
  for (int round = 0; round < 3; round++) {
    bool all = true;
    for (int i = 0; i < kNodes; i++) all = Eventually([&] { return following(i); }, std::chrono::seconds(20)) && all;
    if (all) break;
    list();
  }
  for (int i = 0; i < kNodes; i++) ASSERT_TRUE(following(i)) << i << "\n" << Tail(*nodes[i]);

  auto quarters = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(marvok::nodeStore::AddressFromB58String(gid));
  const int first = static_cast<int>(Nearest(ids, quarters[1]));
  std::printf("responsible addresses 1, 2, 3 served by nodes %zu, %zu, %zu\n", Nearest(ids, quarters[1]),
              Nearest(ids, quarters[2]), Nearest(ids, quarters[3]));
  ShownWatch watch(nodes);
  std::vector<std::string> ok;
  struct Phase {
    const char* name;
    int stopped;
    std::vector<Flow::Sent> sent;
    Clock::time_point from, to;  // the stop
    size_t answered;
  };
  std::vector<Phase> phases;
  auto run = [&](const char* name, int stopped) {
    const int from = stopped == 1 ? 2 : 1;
    Flow flow(*nodes[from], gidJson, name, std::chrono::milliseconds(200));
    ASSERT_TRUE(flow.WaitSent(10, std::chrono::seconds(120)));
    Phase ph{name, stopped, {}, Clock::now(), {}, 0};
    nodes[stopped]->Pause();
    std::this_thread::sleep_for(12 * kWait);
    nodes[stopped]->Resume();
    ph.to = Clock::now();
    ASSERT_TRUE(flow.WaitSent(20, std::chrono::seconds(120)));
    flow.Stop();
    ph.sent = flow.OkTimes();
    ph.answered = flow.Answered();
    for (const auto& [t, at] : ph.sent) ok.push_back(t);
    phases.push_back(std::move(ph));
  };
  ASSERT_NO_FATAL_FAILURE(run("first", first));
  // The network settles (sessions closed during the stop are made again)
  // before the next fault.
  std::this_thread::sleep_for(4 * kWait);
  const int leader = Leader(nodes, ids);
  ASSERT_GE(leader, 0) << "no node names a leader";
  ASSERT_NO_FATAL_FAILURE(run("leader", leader));

  // Every member shows every "SUCCESS" message once.
  for (int i = 0; i < kNodes; i++) {
    bool all = Eventually(
        [&] {
          for (const auto& t : ok)
            if (!watch.At(static_cast<size_t>(i), t)) return false;
          return true;
        },
        std::chrono::seconds(180));
    std::string missing, twice;
    for (const auto& [t, c] : ShownCounts(*nodes[i], ok)) {
      if (c == 0) missing += " " + t;
      if (c > 1) twice += " " + t;
    }
    EXPECT_TRUE(all) << "node " << i << " never showed:" << missing << "\n" << PullerLines(*nodes[i]);
    EXPECT_TRUE(twice.empty()) << "node " << i << " showed twice:" << twice;
  }
  // While a node hangs, the others show each message (counted from the start
  // of its /send, which waits until a serving node kept it) within three
  // request waits (the 99th percentile), and none later than five.
  for (const auto& ph : phases) {
    std::vector<double> during;
    double worst = -1;
    int worstNode = -1;
    std::string worstText;
    for (const auto& [t, at] : ph.sent) {
      if (at < ph.from || at > ph.to) continue;
      for (int i = 0; i < kNodes; i++) {
        if (i == ph.stopped) continue;
        if (auto shown = watch.At(static_cast<size_t>(i), t)) {
          during.push_back(std::chrono::duration<double>(*shown - at).count());
          if (during.back() > worst) {
            worst = during.back();
            worstNode = i;
            worstText = t;
          }
        }
      }
    }
    const double p50 = Percentile(during, 0.5), p99 = Percentile(during, 0.99), most = Percentile(during, 1.0);
    std::printf("node %d (%s) stopped: %zu of %zu sends \"SUCCESS\"; shown while it was stopped: p50 %.2f s, p99 "
                "%.2f s, most %.2f s over %zu deliveries\n",
                ph.stopped, ph.name, ph.sent.size(), ph.answered, p50, p99, most, during.size());
    const double wait = std::chrono::duration<double>(kWait).count();
    std::string slow;
    for (int i = 0; i < kNodes; i++) {
      if (i == ph.stopped) continue;
      std::vector<double> mine;
      for (const auto& [t, at] : ph.sent)
        if (at >= ph.from && at <= ph.to)
          if (auto shown = watch.At(static_cast<size_t>(i), t))
            mine.push_back(std::chrono::duration<double>(*shown - at).count());
      const double p = Percentile(mine, 0.99);
      std::printf("  node %d: p99 %.2f s\n", i, p);
      if (p > 3 * wait) slow += "---- node " + std::to_string(i) + "\n" + PullerLines(*nodes[i], 60);
    }
    EXPECT_FALSE(during.empty()) << ph.name;
    EXPECT_LE(p99, 3 * wait) << ph.name << "\n" << slow;
    EXPECT_LE(most, 5 * wait) << ph.name << ": node " << worstNode << " showed [" << worstText << "] last, "
                              << std::fixed << worst << " s after its send began, "
                              << std::chrono::duration<double>(ph.to - ph.from).count() << " s stop\n"
                              << (worstNode >= 0 ? PullerLines(*nodes[worstNode], 60) : std::string());
  }
  for (auto& n : nodes) n->Kill();
}

}  // namespace
