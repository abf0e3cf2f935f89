#include "mobile/groupmsg/group_server.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <thread>

#include "marvok/nodeStore/addr.h"
#include "mobile/group_fake.h"

namespace mobile::groupmsg {
namespace {

using group_test::FakeNet;
using group_test::FakePeer;
using group_test::PlainLines;
using marvok::nodeStore::B58String;
using marvok::nodeStore::BuildAddr;

// Ports of this file: 29100-29199.
constexpr int kPort = 29100;

class GroupServerTest : public ::testing::Test {
 protected:
  FakeNet net;
  FakePeer a{net, 0}, b{net, 1};
  GroupSdk sdk{a};
  GroupServer server{sdk, [] { return std::string(R"({"code":200,"data":{"nodeid":"abc"}})"); }};
};

TEST_F(GroupServerTest, RoutesBindKeysWithoutRegardToCase) {
  auto r = server.Handle("/create", R"({"NAME":"friends"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.body.rfind(R"({"groupId":")", 0), 0u) << r.body;
  const std::string gid = r.body.substr(12, r.body.size() - 14);

  r = server.Handle("/get", R"({"GID":")" + gid + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(R"("nickName":"friends")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("version":1)"), std::string::npos);

  r = server.Handle("/update", R"({"gid":")" + gid + R"(","name":"renamed"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"("SUCCESS")");
  r = server.Handle("/get", R"({"Gid":")" + gid + R"("})");
  EXPECT_NE(r.body.find(R"("nickName":"renamed")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("img":"aa")"), std::string::npos);

  r = server.Handle("/updateMember", R"({"gid":")" + gid + R"(","mems":[")" + b.B58() + R"("]})");
  EXPECT_EQ(r.status, 200) << r.body;
  r = server.Handle("/getMember", R"({"gid":")" + gid + R"("})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[\"" + a.B58() + "\",\"" + b.B58() + "\"]");

  r = server.Handle("/nodeid", "not read");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"("{\"code\":200,\"data\":{\"nodeid\":\"abc\"}}")");
}

TEST_F(GroupServerTest, BadBodiesBlankMessagesAndSdkErrorsAre400) {
  PlainLines lines;
  struct Case {
    const char* path;
    std::string body;
    std::string want;  // empty: any text
  };
  const std::string gid = B58String(BuildAddr("g"));
  const Case cases[] = {
      {"/create", "", ""},
      {"/get", "{", ""},
      {"/updateMember", R"({"gid":"x","mems":"notalist"})", ""},
      {"/send", R"({"gid":")" + gid + R"(","msg":"  \t "})", "msg is null"},
      {"/send", R"({"gid":")" + gid + R"("})", "msg is null"},
      {"/get", R"({"gid":")" + gid + R"("})", "get groupinfo empty"},
      {"/getMember", R"({"gid":")" + gid + R"("})", "get group member list empty"},
  };
  for (const auto& c : cases) {
    auto r = server.Handle(c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    if (!c.want.empty()) EXPECT_EQ(r.body, c.want) << c.path;
    EXPECT_FALSE(r.body.empty()) << c.path;
  }
  EXPECT_TRUE(lines.Matching("send group message").empty());  // nothing was sent

  auto r = server.Handle("/send", R"({"gid":")" + gid + R"(","msg":"  hello  "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"("SUCCESS")");
  EXPECT_EQ(lines.Matching("======================= send group message [ gid: " + gid + " , msg: hello  ]").size(), 1u);
}

TEST_F(GroupServerTest, SendAndUpdateThatReachNoServingNodeFailWithTheCause) {
  auto r = server.Handle("/create", R"({"name":"friends"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string gid = r.body.substr(12, r.body.size() - 14);  // {"groupId":"<gid>"}
  a.sendFails = true;
  r = server.Handle("/send", R"({"gid":")" + gid + R"(","msg":"hello"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "node offline");
  r = server.Handle("/update", R"({"gid":")" + gid + R"(","name":"renamed"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "node offline");
  a.sendFails = false;
  EXPECT_EQ(server.Handle("/send", R"({"gid":")" + gid + R"(","msg":"hello"})").body, R"("SUCCESS")");
}

TEST_F(GroupServerTest, MembersWithoutMemsIsTheNodeAlone) {
  const std::string gid = B58String(BuildAddr("g"));
  EXPECT_EQ(server.Handle("/updateMember", R"({"gid":")" + gid + R"("})").status, 200);
  EXPECT_EQ(server.Handle("/getMember", R"({"gid":")" + gid + R"("})").body, "[\"" + a.B58() + "\"]");
}

TEST_F(GroupServerTest, TakenFirstPortMovesOnAnyMethodServesUnknownPathIs404) {
  PlainLines lines;
  httplib::Server blocker;  // holds the first port
  ASSERT_TRUE(blocker.bind_to_port("127.0.0.1", kPort));
  std::thread t([&] { server.Run(kPort); });
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.Port() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.Port(), kPort + 1);
  EXPECT_EQ(lines.Matching("listen tcp 127.0.0.1:" + std::to_string(kPort) + ": bind:").size(), 1u);
  EXPECT_EQ(lines.Matching("================= Group Server Start: " + std::to_string(kPort + 1) +
                           " =================")
                .size(),
            1u);
  EXPECT_EQ(lines.Matching(std::string(33, '#') + " send group msg " + std::string(33, '#')).size(), 1u);
  EXPECT_EQ(lines.Matching("Method: POST").size(), 7u);
  EXPECT_EQ(lines.Matching(std::string(80, '#')).size(), 1u);

  httplib::Client cli("127.0.0.1", kPort + 1);
  auto g = cli.Get("/nodeid");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->body, R"("{\"code\":200,\"data\":{\"nodeid\":\"abc\"}}")");
  auto p = cli.Put("/send", R"({"gid":"x","msg":""})", "application/json");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->status, 400);
  EXPECT_EQ(p->body, "msg is null");
  auto c = cli.Post("/create", R"({"name":"n"})", "text/plain");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 200);
  auto n = cli.Post("/create/", "{}", "application/json");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 404);

  server.Stop();
  t.join();
}

}  // namespace
}  // namespace mobile::groupmsg
