// The SDK web server through a real HTTP client, without a network: the
// /message route and the delivery queue, exact paths, the port search, and an
// item whose client has gone away.
#include "mobile/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "utils/httplib.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "mobile/config/config.h"
#include "mobile/raw_http.h"
#include "mobile/sdk/sdk.h"
#include "mobile/server/http_server.h"

namespace mobile::server {
namespace {

using namespace std::chrono_literals;
using sdk::CHMsg;

// Ports of this file: 28100-28199.
constexpr uint16_t kBasePort = 28100;

// A node whose web server runs in a thread of its own.
class WebNode {
 public:
  explicit WebNode(uint16_t port, int64_t pollMillis = 20, std::function<void(config::Settings&)> tweak = nullptr) {
    auto s = std::make_shared<config::Settings>();
    s->WebPort = port;
    s->WebRetryMillis = 10;
    s->WebPollMillis = pollMillis;
    s->LogToFile = false;
    if (tweak) tweak(*s);
    node_ = sdk::Sdk::New(s);
    std::promise<int> bound;
    auto f = bound.get_future();
    thread_ = std::thread([this, p = std::move(bound)]() mutable {
      bool told = false;
      RunServer(*node_, [&](int port) {
        if (!told) p.set_value(port);
        told = true;
      });
    });
    if (f.wait_for(20s) == std::future_status::ready) port_ = f.get();
  }
  ~WebNode() {
    node_->Close();
    thread_.join();
  }
  sdk::Sdk& node() { return *node_; }
  int port() const { return port_; }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    return c;
  }

 private:
  std::shared_ptr<sdk::Sdk> node_;
  std::thread thread_;
  int port_ = -1;
};

std::string OneMessage(int64_t id, const std::string& text) {
  sdk::P2PMessage m;
  m.Id = id;
  m.Type = config::MsgTypeNormal;
  m.Reach = "true";
  m.Message = text;
  return m.Json();
}

TEST(WebServer, MessageHandsOutQueueItemsOneEach) {
  WebNode web(kBasePort);
  ASSERT_GT(web.port(), 0);
  auto& ch = web.node().CH();
  ch.Put(CHMsg{config::ChMsgSin, OneMessage(1, "a <b>")});
  ch.Put(CHMsg{config::ChMsgMul, "[" + OneMessage(2, "x") + "," + OneMessage(3, "y") + "]"});
  ch.Put(CHMsg{config::ChMsgSin, "not json"});
  ch.Put(CHMsg{7, "whatever"});

  auto c = web.Client();
  auto r1 = c.Get("/message");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, R"({"code":200,"data":)" + OneMessage(1, "a <b>") + "}");
  auto r2 = c.Post("/message", "", "text/plain");  // every method
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, R"({"code":200,"data":[)" + OneMessage(2, "x") + "," + OneMessage(3, "y") + "]}");
  auto r3 = c.Put("/message", "", "text/plain");
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 200);
  EXPECT_EQ(r3->body, R"({"code":500,"data":"fail"})");
  auto r4 = c.Delete("/message");
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->status, 200);
  EXPECT_EQ(r4->body, "");
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(WebServer, OnlyTheExactPaths) {
  WebNode web(kBasePort + 10);
  ASSERT_GT(web.port(), 0);
  auto c = web.Client();
  for (const char* path : {"/", "/message/", "/messages", "/sendmessage/x", "/MESSAGE"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
  EXPECT_EQ(web.node().CH().Size(), 0u);
}

TEST(WebServer, AWaitingMessageIsAnsweredWhenTheNextItemArrives) {
  WebNode web(kBasePort + 20);
  ASSERT_GT(web.port(), 0);
  auto reply = std::async(std::launch::async, [&] {
    auto c = web.Client();
    auto r = c.Get("/message");
    return r ? r->body : std::string("no reply");
  });
  EXPECT_EQ(reply.wait_for(200ms), std::future_status::timeout);
  web.node().CH().Put(CHMsg{config::ChMsgSin, OneMessage(4, "late")});
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reply.get(), R"({"code":200,"data":)" + OneMessage(4, "late") + "}");
}

// A raw client that sends a request and goes away without reading.
void RequestAndLeave(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(100ms);  // the request is being served
  close(fd);
}

TEST(WebServer, AnItemWhoseClientHasGoneIsNotLost) {
  // Short polls: the waiting request notices first and takes nothing. Long
  // polls: it takes the item, finds its client gone and hands it back.
  for (int64_t poll : {20, 60000}) {
    WebNode web(kBasePort + 40 + (poll == 20 ? 0 : 5), poll);
    ASSERT_GT(web.port(), 0);
    RequestAndLeave(web.port(), "/message");
    std::this_thread::sleep_for(100ms);
    web.node().CH().Put(CHMsg{config::ChMsgSin, OneMessage(6, "kept")});
    // The next reader gets it.
    auto c = web.Client();
    auto r = c.Get("/message");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"code":200,"data":)" + OneMessage(6, "kept") + "}") << poll;
  }
}

}  // namespace
}  // namespace mobile::server

namespace mobile::server {
namespace {

TEST(WebServer, AFullQueueHoldsItsProducerUntilMessageTakesAnItem) {
  WebNode web(kBasePort + 50);
  ASSERT_GT(web.port(), 0);
  auto& ch = web.node().CH();
  for (int i = 0; i < 100; i++) ch.Put(CHMsg{config::ChMsgSin, OneMessage(i, "queued")});
  auto producer = std::async(std::launch::async, [&] { return ch.Put(CHMsg{config::ChMsgSin, OneMessage(100, "x")}); });
  EXPECT_EQ(producer.wait_for(100ms), std::future_status::timeout);
  auto c = web.Client();
  auto r = c.Get("/message");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"code":200,"data":)" + OneMessage(0, "queued") + "}");
  ASSERT_EQ(producer.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(producer.get());
}

TEST(WebServer, SendMessageBeforeTheNetworkHasStartedWaits) {
  WebNode web(kBasePort + 60);
  ASSERT_GT(web.port(), 0);
  auto reply = std::async(std::launch::async, [&] {
    auto c = web.Client();
    auto r = c.Get("/sendmessage?to=a&topuk=b&msg=c");
    return r ? r->body : std::string("no reply");
  });
  // Long enough for the request to be under way on a loaded machine.
  EXPECT_EQ(reply.wait_for(1s), std::future_status::timeout);
  web.node().Close();  // tests only: the wait ends with the node
  ASSERT_EQ(reply.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(reply.get(), R"({"code":500,"data":"fail"})");
}

}  // namespace
}  // namespace mobile::server

// The web server's bounds, through real HTTP on loopback.
namespace mobile::server {
namespace {

TEST(WebServer, BodiesOverTheBoundAnswerFailAndFormBodiesAreRead) {
  WebNode web(kBasePort + 70);
  ASSERT_GT(web.port(), 0);
  using namespace raw_http;
  int fd = Dial(web.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /sendmessage HTTP/1.1\r\nHost: x\r\n"
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(9u << 20) + "\r\n\r\nmsg="));
  std::string reply = ReadUntilClosed(fd, 20s);
  close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_EQ(BodyOf(reply), R"({"code":500,"data":"fail"})");

  // A form body of 100 KB (over the library's 8 KB form limit) is read.
  web.node().CH().Put(CHMsg{config::ChMsgSin, OneMessage(7, "for the form")});
  auto r = web.Client().Post("/message", "pad=" + std::string(100 * 1024, 'p'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"code":200,"data":)" + OneMessage(7, "for the form") + "}");
}

TEST(WebServer, SlowClientsLoseTheirConnectionsAndWaitingRequestsAreBounded) {
  WebNode web(kBasePort + 80, 20, [](config::Settings& s) {
    s.WebMaxRequests = 4;
    s.WebMaxWaiting = 2;
    s.WebReadMillis = 300;
  });
  ASSERT_GT(web.port(), 0);
  {
    // Heads and bodies that trickle, and keep-alive connections that idle
    // after one request: none holds a thread, each is closed at its
    // time-out (a trickled body with the route's "fail").
    using Kind = raw_http::Trickler::Kind;
    struct Case {
      Kind kind;
      const char* path;
      std::string reply;
    };
    const std::string fail = R"({"code":500,"data":"fail"})";
    const Case cases[] = {{Kind::kHead, "/message", ""}, {Kind::kBody, "/sendmessage", fail}, {Kind::kIdle, "/nope", ""}};
    std::vector<std::unique_ptr<raw_http::Trickler>> slow;
    for (const auto& c : cases)
      for (int i = 0; i < 8; i++) slow.push_back(std::make_unique<raw_http::Trickler>(web.port(), c.path, 50ms, c.kind));
    web.node().CH().Put(CHMsg{config::ChMsgSin, OneMessage(8, "past the slow ones")});
    auto r = web.Client().Get("/message");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"code":200,"data":)" + OneMessage(8, "past the slow ones") + "}");
    for (size_t i = 0; i < slow.size(); i++) {
      const auto& c = cases[i / 8];
      EXPECT_TRUE(raw_http::Eventually([&] { return slow[i]->Closed(); })) << i;
      if (c.kind == Kind::kBody) EXPECT_EQ(raw_http::BodyOf(slow[i]->Reply()), c.reply) << i;
      if (c.kind == Kind::kHead) EXPECT_EQ(slow[i]->Reply(), "") << i;
    }
  }
  // Of three requests waiting for items, two wait and one is answered
  // "fail" at once; the two then get the next items.
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 3; i++)
    waiting.push_back(std::async(std::launch::async, [&] {
      auto r = web.Client().Get("/message");
      return r ? r->body : std::string("no reply");
    }));
  const std::string fail = R"({"code":500,"data":"fail"})";
  int failed = -1;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (failed < 0 && std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 3; i++)
      if (waiting[i].wait_for(1ms) == std::future_status::ready) failed = i;
  }
  ASSERT_GE(failed, 0);
  EXPECT_EQ(waiting[failed].get(), fail);
  web.node().CH().Put(CHMsg{config::ChMsgSin, OneMessage(9, "one")});
  web.node().CH().Put(CHMsg{config::ChMsgSin, OneMessage(10, "two")});
  for (int i = 0; i < 3; i++) {
    if (i == failed) continue;
    ASSERT_EQ(waiting[i].wait_for(20s), std::future_status::ready);
    EXPECT_NE(waiting[i].get(), fail);
  }
  EXPECT_EQ(web.node().CH().Size(), 0u);
}

}  // namespace
}  // namespace mobile::server
