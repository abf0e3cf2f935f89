/*
 * Tests the group HTTP service from request to stored effect: a request passes through GroupServer
 * and GroupSdk into a FakePeer, which keeps its data in a shared FakeNet. The first tests mostly
 * call Handle directly and check key binding, answers and error texts. The later ones run the
 * server on a thread and speak HTTP over loopback to reach its limits on ids, body size, slow
 * clients, waiting requests and sends. Such a test waits until Port() is no longer 0 before it
 * connects, and stops the server and joins its thread before the objects go. Latches in SlowPeer
 * hold requests in place, so the limits are filled by known counts and not by timing.
 */
#include "mobile/groupmsg/group_server.h"

#include <gtest/gtest.h>

#include "utils/httplib.h"

#include <condition_variable>
#include <future>
#include <thread>

#include "common/eventually.h"
#include "marvok/nodeStore/addr.h"
#include "mobile/group_fake.h"
#include "mobile/raw_http.h"
#include "mobile/server/http_server.h"

namespace mobile::groupmsg {
namespace {

using group_test::FakeNet;
using group_test::FakePeer;
using group_test::PlainLines;
using marvok::nodeStore::B58String;
using marvok::nodeStore::BuildAddr;

// Ports of this file: 29100-29199.
constexpr int kPort = 29100;

// Each member refers to one declared before it, so the order must stay: net, peers, sdk, server.
// Only a has a server; b serves as a second member or as a stranger to the group.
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
  // The prefix checked above is 12 characters long and the closing quote and brace are 2 more, so
  // the id starts at 12 and is 14 shorter than the body.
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
  // No request in this test names an img, so the value comes from the service and not from the
  // caller.
  EXPECT_NE(r.body.find(R"("img":"aa")"), std::string::npos);

  r = server.Handle("/updateMember", R"({"gid":")" + gid + R"(","mems":[")" + b.B58() + R"("]})");
  EXPECT_EQ(r.status, 200) << r.body;
  r = server.Handle("/getMember", R"({"gid":")" + gid + R"("})");
  EXPECT_EQ(r.status, 200);
  // Only b was sent in mems, yet the node itself is listed, and first.
  EXPECT_EQ(r.body, "[\"" + a.B58() + "\",\"" + b.B58() + "\"]");

  // The body is not JSON on purpose: a 200 shows that this route does not parse it.
  r = server.Handle("/nodeid", "not read");
  EXPECT_EQ(r.status, 200);
  // The callback's text comes back encoded as one JSON string, with its quotes escaped, not as a
  // nested object.
  EXPECT_EQ(r.body, R"("{\"code\":200,\"data\":{\"nodeid\":\"abc\"}}")");
}

TEST_F(GroupServerTest, BadBodiesBlankMessagesAndSdkErrorsAre400) {
  PlainLines lines;
  struct Case {
    const char* path;
    std::string body;
    std::string want;  // empty: any text
  };
  // A well-formed id of a group that was never created, so the cases using it pass the id check
  // and fail at the later step they aim at.
  const std::string gid = B58String(BuildAddr("g"));
  // The first three bodies fail while being read: empty, cut off, and a string where a list
  // belongs. Inside the raw string, \t is a JSON escape, so that message decodes to spaces and a
  // tab and counts as blank, as does a missing msg. The last two reach the SDK and return its
  // error text.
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

  // Sending succeeds although this group has neither info nor members; /send does not look them up
  // first. The log line expected below shows that leading blanks are dropped from the message.
  auto r = server.Handle("/send", R"({"gid":")" + gid + R"(","msg":"  hello  "})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"("SUCCESS")");
  EXPECT_EQ(lines.Matching("======================= send group message [ gid: " + gid + " , msg: hello  ]").size(), 1u);
}

TEST_F(GroupServerTest, SendAndUpdateThatReachNoServingNodeFailWithTheCause) {
  auto r = server.Handle("/create", R"({"name":"friends"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string gid = r.body.substr(12, r.body.size() - 14);  // {"groupId":"<gid>"}
  // The group has to exist by now: /update reads its info first and would otherwise stop there,
  // before it reached the failing send.
  a.sendFails = true;
  r = server.Handle("/send", R"({"gid":")" + gid + R"(","msg":"hello"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "node offline");
  r = server.Handle("/update", R"({"gid":")" + gid + R"(","name":"renamed"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "node offline");
  // The same send works once the node is reachable, so the failures left nothing behind that
  // blocks it.
  a.sendFails = false;
  EXPECT_EQ(server.Handle("/send", R"({"gid":")" + gid + R"(","msg":"hello"})").body, R"("SUCCESS")");
}

TEST_F(GroupServerTest, MembersWithoutMemsIsTheNodeAlone) {
  const std::string gid = B58String(BuildAddr("g"));
  // Leaving out mems is valid and differs from a mems of the wrong type, which is refused.
  EXPECT_EQ(server.Handle("/updateMember", R"({"gid":")" + gid + R"("})").status, 200);
  EXPECT_EQ(server.Handle("/getMember", R"({"gid":")" + gid + R"("})").body, "[\"" + a.B58() + "\"]");
}

TEST_F(GroupServerTest, AnnouncesItsRoutesAnyMethodServesUnknownPathIs404) {
  PlainLines lines;
  // Port 0 lets the system choose a free port; Port() stays 0 until the server has one.
  std::thread t([&] { server.Run(0); });
  test_common::Eventually([&] { return server.Port() != 0; }, std::chrono::seconds(20), std::chrono::milliseconds(5));
  ASSERT_NE(server.Port(), 0);
  EXPECT_EQ(lines.Matching(std::string(33, '#') + " send group msg " + std::string(33, '#')).size(), 1u);
  // One line for each route: create, get, update, updateMember, getMember, send and nodeid.
  EXPECT_EQ(lines.Matching("Method: POST").size(), 7u);
  // Matching looks for a substring, and the title line has only 33 signs in a row, so only the
  // closing rule of 80 fits.
  EXPECT_EQ(lines.Matching(std::string(80, '#')).size(), 1u);

  httplib::Client cli("127.0.0.1", server.Port());
  // The routes are announced as POST, but GET here and PUT below are served the same way, and the
  // content type of the /create call does not matter either.
  auto g = cli.Get("/nodeid");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->body, R"("{\"code\":200,\"data\":{\"nodeid\":\"abc\"}}")");
  // The id is invalid too, but the answer names the message: /send checks for a blank msg before
  // it checks the id.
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

  // Stop has to come before join, since Run returns only once the server is stopped.
  server.Stop();
  t.join();
}

TEST_F(GroupServerTest, UpdateFromANodeThatIsNotTheOwnerIsRefusedAndSendsNothing) {
  auto r = server.Handle("/create", R"({"name":"friends"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string gid = r.body.substr(12, r.body.size() - 14);
  // A second SDK and server on b, over the same net, so this node can read the group that a owns.
  GroupSdk other{b};
  GroupServer otherServer{other, [] { return std::string("{}"); }};
  // The count is taken first because an unchanged count is the proof that the refusal came before
  // any send; FakePeer itself would have stored the update.
  const size_t before = b.updates.load();
  r = otherServer.Handle("/update", R"({"gid":")" + gid + R"(","name":"taken over"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, ERROR_not_group_owner);
  EXPECT_EQ(b.updates.load(), before);
  EXPECT_NE(server.Handle("/get", R"({"gid":")" + gid + R"("})").body.find(R"("nickName":"friends")"),
            std::string::npos);
  // A group nobody serves: the read's error, and nothing sent.
  r = otherServer.Handle("/update", R"({"gid":")" + B58String(BuildAddr("none")) + R"(","name":"x"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, ERROR_get_groupinfo_empty);
  EXPECT_EQ(b.updates.load(), before);
  // The owner's own update goes out.
  r = server.Handle("/update", R"({"gid":")" + gid + R"(","name":"renamed"})");
  EXPECT_EQ(r.body, R"("SUCCESS")");
}

}  // namespace
}  // namespace mobile::groupmsg

// The service's bounds, through real HTTP on loopback: ids, bodies, slow
// clients, requests that wait on the network, and sends in flight.
namespace mobile::groupmsg {
namespace {

using namespace std::chrono_literals;

using raw_http::Latch;

// A node whose group reads and sends wait at latches (a slow network).
class SlowPeer : public group_test::FakePeer {
 public:
  using FakePeer::FakePeer;
  utils::Result<std::optional<GroupInfo>> GetGroupInfoMsg(const marvok::nodeStore::AddressNet& gid) override {
    // Waits before the base call takes the net's lock, so held requests do not block other users
    // of the store. Reads wait only when a test asks for it.
    if (holdReads) reads.Wait();
    return FakePeer::GetGroupInfoMsg(gid);
  }
  utils::Error SendGroupMsg(const UserMessage& m) override {
    // Has no switch like holdReads: every send that gets this far waits until the latch is opened.
    sends.Wait();
    return FakePeer::SendGroupMsg(m);
  }
  std::atomic<bool> holdReads{false};
  Latch reads, sends;
};

// Ports of these tests: 29110-29149.
class BoundsTest : public ::testing::Test {
 protected:
  // Serves on port with the small limits, or (long) the default read time.
  void Serve(int port, bool longReads = false) {
    // Chosen before the thread starts, because the thread and Port() both read serving_.
    serving_ = longReads ? &longServer : &server;
    thread_ = std::thread([this, port] { serving_->Run(port); });
    test_common::Eventually([&] { return serving_->Port() != 0; }, 20s, 5ms);
    // A failed ASSERT here leaves only Serve; the calling test goes on.
    ASSERT_NE(serving_->Port(), 0);
  }
  int Port() const { return serving_->Port(); }
  // The latches open first, because a handler still held at one could keep the server from
  // finishing and the join would hang. Both servers are stopped, whichever ran, and the thread is
  // joined while the members it uses still exist.
  ~BoundsTest() override {
    peer.reads.Open();
    peer.sends.Open();
    server.Stop();
    longServer.Stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", Port());
    // Long enough for a request that a test holds at a latch before letting it go.
    c.set_read_timeout(20, 0);
    return c;
  }
  static GroupSdk::Settings FewSends() {
    GroupSdk::Settings s;
    // Below the 4 network waits of Small(), so a test that fills this limit is not stopped by the
    // other one first.
    s.maxSends = 2;
    return s;
  }
  static GroupServer::Limits Small() {
    GroupServer::Limits l;
    l.maxNetworkWaits = 4;
    l.readTimeout = 300ms;
    return l;
  }

  FakeNet net;
  SlowPeer peer{net, 0};
  // sdk serves both servers, so they share its limit on sends. Keep the order of these members, as
  // each refers to earlier ones.
  GroupSdk sdk{peer, FewSends()};
  GroupServer server{sdk, [] { return std::string(R"({"code":200,"data":{"nodeid":"abc"}})"); }, Small()};
  GroupServer longServer{sdk, [] { return std::string("{}"); }, GroupServer::Limits{}};
  GroupServer* serving_ = &server;
  std::thread thread_;
};

TEST_F(BoundsTest, EmptyOrMalformedIdsAreRefusedAndUnknownPathsAre404) {
  Serve(29110);
  auto c = Client();
  const std::string gid = B58String(BuildAddr("g"));
  // Each entry breaks one rule of an id: present, Base58 digits only, the exact decoded length,
  // and text equal to the canonical form. The last one would be valid but for its leading space,
  // so blanks are not trimmed from ids.
  const std::string bad[] = {
      "",
      "x",
      "0OIl0OIl0OIl0OIl0OIl0OIl0OIl0OIl0OIl0OIl0OIl",   // not Base58 digits
      gid.substr(0, 30),                                // too short
      gid + "1",                                        // 33 bytes
      B58String(std::string(31, '\x7f')),               // 31 bytes
      std::string(64 * 1024, '2'),                      // long
      " " + gid,                                        // not the canonical text
  };
  for (const auto& id : bad) {
    const std::string g = "\"gid\":\"" + id + "\"";
    struct Case {
      const char* path;
      std::string body;
    };
    const Case cases[] = {
        {"/get", "{" + g + "}"},
        {"/update", "{" + g + ",\"name\":\"n\"}"},
        {"/updateMember", "{" + g + "}"},
        {"/getMember", "{" + g + "}"},
        {"/send", "{" + g + ",\"msg\":\"m\"}"},
    };
    for (const auto& cs : cases) {
      auto r = c.Post(cs.path, cs.body, "application/json");
      ASSERT_TRUE(r) << cs.path;
      EXPECT_EQ(r->status, 400) << cs.path << " " << id.substr(0, 50);
      // Every route that takes an id gives the same answer, so the id is checked before the rest
      // of the request is acted on.
      EXPECT_EQ(r->body, ERROR_invalid_group_id) << cs.path;
    }
  }
  // A body without a gid is treated like an empty one.
  for (const char* path : {"/update", "/updateMember"}) {
    auto r = c.Post(path, "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, ERROR_invalid_group_id);
  }
  // One bad member id refuses the whole update, even under a valid group id.
  auto m = c.Post("/updateMember", R"({"gid":")" + gid + R"(","mems":["x"]})", "application/json");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->body, ERROR_invalid_member_id);
  {
    // Server threads use the same store, hence the lock. Empty maps show that none of the refused
    // requests wrote anything.
    std::lock_guard<std::mutex> l(net.mu);
    EXPECT_TRUE(net.lists.empty());
    EXPECT_TRUE(net.infos.empty());
    EXPECT_TRUE(net.msgs.empty());
  }
  // Paths must match exactly: a trailing slash, other case or an extra segment is unknown,
  // although JSON keys are matched without regard to case.
  for (const char* path : {"/", "/nope", "/create/", "/NODEID", "/send/x"}) {
    auto r = c.Post(path, "{}", "application/json");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found") << path;
  }
  // Honest use.
  auto u = c.Post("/updateMember", R"({"gid":")" + gid + R"("})", "application/json");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, 200);
  EXPECT_EQ(u->body, R"("SUCCESS")");
}

TEST_F(BoundsTest, BodiesOverTheBoundAreRefusedByTheRouteFormBodiesAreRead) {
  // Uses the default limits, as the 300 ms read time of the small ones could end a large upload
  // before its size is judged.
  Serve(29115, true);
  using namespace raw_http;
  // A head announcing 9 MiB: answered at once, none of it read.
  int fd = Dial(Port());
  ASSERT_GE(fd, 0);
  // Announces 9437184 bytes but sends only the first few, so a server that waited for the body
  // could not answer here.
  ASSERT_TRUE(SendAll(fd, "POST /create HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(9u << 20) + "\r\n\r\n{\"name\":\""));
  // Returns when the server closes, so this also checks that the connection is not kept open after
  // the refusal.
  std::string reply = ReadUntilClosed(fd, 20s);
  close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
  EXPECT_EQ(BodyOf(reply), ERROR_body_too_large);

  // A chunked body that goes on past 8 MiB: the read stops at the bound.
  fd = Dial(Port());
  ASSERT_GE(fd, 0);
  // Writing needs its own thread: the server may answer and stop reading midway, and a single
  // thread stuck in a write would never read that answer.
  std::thread writer([fd] {
    SendAll(fd, "POST /update HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 12; i++) {
      char size[32];
      // Chunk sizes are hexadecimal, so 1 MiB is sent as 100000. Twelve chunks make 12 MiB, well
      // past the bound.
      snprintf(size, sizeof size, "%x\r\n", static_cast<unsigned>(chunk.size()));
      // A failed write is expected once the server has closed the connection, so the writer just
      // ends.
      if (!SendAll(fd, size + chunk + "\r\n")) return;
    }
    SendAll(fd, "0\r\n\r\n");
  });
  reply = ReadUntilClosed(fd, 20s);
  // The writer still uses fd, so it is joined before the descriptor is closed.
  writer.join();
  close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply.substr(0, 200);
  EXPECT_EQ(BodyOf(reply), ERROR_body_too_large);

  // A form-encoded body (curl -d) of 100 KB and one of exactly 8 MiB are
  // the route's to read.
  auto c = Client();
  const std::string name(100 * 1024, 'n');
  // httplib has its own, much smaller default limit for form-encoded bodies, so a 200 shows that
  // the route reads this body under the service's bound.
  auto r = c.Post("/create", R"({"name":")" + name + R"("})", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body.substr(0, 200);
  EXPECT_EQ(r->body.rfind(R"({"groupId":")", 0), 0u);
  std::string exact = R"({"name":"full"})";
  // Pads the 15 characters of JSON with blanks, which JSON allows after a value, to reach the
  // bound exactly. That size is accepted, and one blank more is refused below.
  exact += std::string(server::kMaxBody - exact.size(), ' ');
  r = c.Post("/create", exact, "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body.substr(0, 200);
  r = c.Post("/create", exact + " ", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, ERROR_body_too_large);
  // The connection after a refused body is a new one, and it serves.
  r = Client().Get("/nodeid");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(BoundsTest, SlowClientsLoseTheirConnectionsAndNodeidIsServed) {
  Serve(29120);
  std::vector<std::unique_ptr<raw_http::Trickler>> slow;
  for (int i = 0; i < 16; i++) slow.push_back(std::make_unique<raw_http::Trickler>(Port(), "/nodeid", 50ms));
  auto r = Client().Get("/nodeid");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  for (auto& t : slow) {
    // The server has to end these connections, since the clients go on sending.
    EXPECT_TRUE(test_common::Eventually([&] { return t->Closed(); }, 20s, 5ms));
  }
}

// Eight times as many slow clients as places: /nodeid is answered while
// every one of them still trickles its head.
TEST(GroupServerSlowClients, NodeidIsAnsweredWhileMoreSlowClientsThanPlacesTrickle) {
  FakeNet net;
  FakePeer peer{net, 0};
  GroupSdk sdk{peer};
  GroupServer::Limits limits;
  limits.maxNetworkWaits = 4;
  // Long enough for the /nodeid call and the checks after it to finish while the slow heads are
  // still allowed, and short enough for the closings to be seen within 20 s.
  limits.headTimeout = 3000ms;
  GroupServer server{sdk, [] { return std::string("{}"); }, limits};
  std::thread serving([&] { server.Run(29135); });
  // An ASSERT returns from the test at once, and destroying a thread that was not joined ends the
  // program. This object stops and joins on every way out; being declared last, it is destroyed
  // before the thread and the server.
  struct Join {
    GroupServer& s;
    std::thread& t;
    ~Join() {
      s.Stop();
      t.join();
    }
  } join{server, serving};
  test_common::Eventually([&] { return server.Port() != 0; }, 20s, 5ms);
  ASSERT_NE(server.Port(), 0);
  {
    std::vector<std::unique_ptr<raw_http::Trickler>> slow;
    for (int i = 0; i < 64; i++) slow.push_back(std::make_unique<raw_http::Trickler>(server.Port(), "/nodeid", 100ms));
    httplib::Client c("127.0.0.1", server.Port());
    c.set_read_timeout(20, 0);
    auto r = c.Post("/nodeid", "{}", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // None has been closed yet, so /nodeid was answered beside the slow clients and not after the
    // server had dropped them.
    for (const auto& t : slow) EXPECT_FALSE(t->Closed());
    for (const auto& t : slow) {
      EXPECT_TRUE(test_common::Eventually([&] { return t->Closed(); }, 20s, 5ms));
    }
  }
}

TEST_F(BoundsTest, RequestsWaitingOnTheNetworkLeaveRoomForNodeid) {
  Serve(29125);
  peer.holdReads = true;
  const std::string body = R"({"gid":")" + B58String(BuildAddr("g")) + R"("})";
  std::vector<std::future<std::string>> waits;
  // Four is maxNetworkWaits in Small(). std::launch::async is needed: a deferred call would run
  // only at get(), and the wait for four waiters would fail.
  for (int i = 0; i < 4; i++)
    waits.push_back(std::async(std::launch::async, [&] {
      auto r = Client().Post("/get", body, "application/json");
      return r ? r->body : std::string("no reply");
    }));
  // Makes sure all four places are taken; otherwise the next request could slip into a free one.
  ASSERT_TRUE(peer.reads.WaitForWaiters(4));
  auto c = Client();
  auto over = c.Post("/get", body, "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 400);
  EXPECT_EQ(over->body, ERROR_too_many_requests);
  // /nodeid needs no network and takes none of the places, so it answers while they are full.
  for (int i = 0; i < 3; i++) {
    auto id = Client().Get("/nodeid");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->status, 200);
  }
  peer.reads.Open();
  // The group was never created, so this text shows that the held requests ran to their end and
  // were not cut off.
  for (auto& w : waits) EXPECT_EQ(w.get(), "get groupinfo empty");
  // The request refused before is accepted now, so finished requests give their places back.
  auto after = c.Post("/get", body, "application/json");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "get groupinfo empty");
}

TEST_F(BoundsTest, SendsInFlightAreBoundedAndRefusedOverTheBound) {
  Serve(29130);
  const std::string body = R"({"gid":")" + B58String(BuildAddr("g")) + R"(","msg":"hi"})";
  // Two sends held on the network fill the bound.
  std::vector<std::thread> held;
  // Sized before the threads start, so each writes its own element and the vector never moves. It
  // is read only after the joins.
  std::vector<std::string> heldAnswers(2);
  for (int i = 0; i < 2; i++)
    held.emplace_back([&, i] {
      auto hc = Client();
      auto r = hc.Post("/send", body, "application/json");
      if (r) heldAnswers[i] = r->body;
    });
  // Both sends must be at the latch before the next ones go out, or one of those could take a
  // place and wait instead of being refused.
  ASSERT_TRUE(peer.sends.WaitForWaiters(2));
  auto c = Client();
  // Repeated so that a refusal which changed the count would show: the number in flight is still 2
  // afterwards.
  for (int i = 0; i < 5; i++) {
    auto r = c.Post("/send", body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, ERROR_too_many_sends);
  }
  EXPECT_EQ(sdk.SendsInFlight(), 2u);
  peer.sends.Open();
  for (auto& t : held) t.join();
  for (const auto& a : heldAnswers) EXPECT_EQ(a, R"("SUCCESS")");
  EXPECT_EQ(sdk.SendsInFlight(), 0u);
  auto r = c.Post("/send", body, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"("SUCCESS")");
  std::lock_guard<std::mutex> l(net.mu);
  // The two held sends and the last one make 3; the five refused ones stored nothing.
  EXPECT_EQ(net.msgs[BuildAddr("g")].size(), 3u);
}

}  // namespace
}  // namespace mobile::groupmsg
