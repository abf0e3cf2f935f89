// The event-loop HTTP server under both HTTP services, through raw HTTP on
// loopback: slow and idle clients hold no thread, bodies stop at their bound
// with the route's own error, routes run where they say, and Stop ends
// everything.
#include "mobile/server/http_server.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "mobile/raw_http.h"

namespace mobile::server {
namespace {

using namespace std::chrono_literals;
using raw_http::BodyOf;
using raw_http::Dial;
using raw_http::Eventually;
using raw_http::ReadUntilClosed;
using raw_http::SendAll;
using raw_http::Trickler;

// A server on a free port, in a thread of its own, with three routes:
// /quick (the small pool), /work (the workers; it waits at `gate` while
// `hold` is set) and /echo (on the loop: the body's size).
class TestServer {
 public:
  explicit TestServer(HttpLimits limits = Small()) {
    quick_.runs = HttpServer::Runs::kQuick;
    quick_.handle = [](const HttpRequest&) { return HttpReply{200, "quick", "", false}; };
    quick_.bodyError = [](BodyError) { return HttpReply{200, "quick", "", false}; };
    work_.runs = HttpServer::Runs::kWork;
    work_.handle = [this](const HttpRequest& r) {
      if (hold) gate.Wait();
      return HttpReply{200, "work " + std::to_string(r.body.size()), "", false};
    };
    work_.bodyError = [](BodyError e) {
      return HttpReply{400, e == BodyError::kTooLarge ? "too large" : "unreadable", "", false};
    };
    work_.busy = [] { return HttpReply{400, "busy", "", false}; };
    echo_.runs = HttpServer::Runs::kLoop;
    echo_.handle = [](const HttpRequest& r) {
      return HttpReply{200, r.method + " " + r.path + " " + r.query + " " + std::to_string(r.body.size()), "", false};
    };
    echo_.bodyError = work_.bodyError;
    server_ = std::make_unique<HttpServer>(
        limits,
        [this](std::string_view path) -> const HttpServer::Route* {
          if (path == "/quick") return &quick_;
          if (path == "/work") return &work_;
          if (path == "/echo") return &echo_;
          return nullptr;
        },
        [] { return HttpReply{404, "not here", "", false}; });
    auto err = server_->Listen("127.0.0.1", 0);
    EXPECT_FALSE(err) << err.Text();
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~TestServer() {
    gate.Open();
    server_->Stop();
    thread_.join();
  }
  static HttpLimits Small() {
    HttpLimits l;
    l.headTimeout = 300ms;
    l.readTimeout = 600ms;
    l.workers = 2;
    l.quickWorkers = 1;
    return l;
  }
  int Port() const { return server_->Port(); }
  HttpServer& Server() { return *server_; }

  std::atomic<bool> hold{false};
  raw_http::Latch gate;

 private:
  HttpServer::Route quick_, work_, echo_;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// One request on a new connection; the whole reply.
std::string Ask(int port, const std::string& request, std::chrono::milliseconds wait = 20s) {
  int fd = Dial(port);
  if (fd < 0) return "no connection";
  SendAll(fd, request);
  std::string reply = ReadUntilClosed(fd, wait);
  close(fd);
  return reply;
}

std::string Get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"; }

TEST(HttpServer, RoutesRunWhereTheySayAndAnyMethodReachesThem) {
  TestServer s;
  EXPECT_EQ(BodyOf(Ask(s.Port(), Get("/quick"))), "quick");
  EXPECT_EQ(BodyOf(Ask(s.Port(), Get("/work"))), "work 0");
  EXPECT_EQ(BodyOf(Ask(s.Port(), "FROB /echo?a=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc")),
            "FROB /echo a=1 3");
  std::string nf = Ask(s.Port(), Get("/echo/"));
  EXPECT_EQ(nf.rfind("HTTP/1.1 404", 0), 0u) << nf;
  EXPECT_EQ(BodyOf(nf), "not here");
  // Not HTTP at all: closed without a reply.
  EXPECT_EQ(Ask(s.Port(), "\x01\x02\x03\r\n\r\n"), "");
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer s;
  int fd = Dial(s.Port());
  ASSERT_GE(fd, 0);
  // Three requests sent at once (pipelined), answered in order.
  const std::string one = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab";
  ASSERT_TRUE(SendAll(fd, one + one + "GET /work HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string all = ReadUntilClosed(fd, 20s);
  close(fd);
  size_t replies = 0;
  for (size_t at = all.find("HTTP/1.1 200"); at != std::string::npos; at = all.find("HTTP/1.1 200", at + 1)) replies++;
  EXPECT_EQ(replies, 3u) << all;
  EXPECT_NE(all.find("work 0"), std::string::npos) << all;
}

// The body bound holds to the byte, for a declared length and for chunks:
// exactly the bound is taken, one byte more is the route's own error.
TEST(HttpServer, BodiesStopAtTheBoundWithTheRoutesError) {
  HttpLimits l = TestServer::Small();
  l.maxBody = 64 * 1024;
  l.readTimeout = 20s;
  TestServer s(l);
  auto fixed = [&](size_t n) {
    return Ask(s.Port(), "POST /work HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(n) +
                             "\r\n\r\n" + std::string(n, 'b'));
  };
  auto chunked = [&](const std::vector<size_t>& sizes) {
    std::string req = "POST /work HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t n : sizes) {
      char head[32];
      snprintf(head, sizeof head, "%zx\r\n", n);
      req += head + std::string(n, 'c') + "\r\n";
    }
    return Ask(s.Port(), req + "0\r\n\r\n");
  };
  const size_t max = l.maxBody;
  struct Case {
    const char* what;
    std::string reply;
    std::string want;
  };
  const Case cases[] = {
      {"declared, exactly the bound", fixed(max), "work " + std::to_string(max)},
      {"declared, one byte over", fixed(max + 1), "too large"},
      {"chunked, exactly the bound", chunked({max / 2, max / 2}), "work " + std::to_string(max)},
      {"chunked, one small chunk over", chunked({max / 2, max / 2, 1}), "too large"},
      {"chunked, one big chunk over", chunked({1, max}), "too large"},
      {"chunked, many small chunks", chunked(std::vector<size_t>(64, 1024)), "work " + std::to_string(max)},
      {"chunked, bad chunk size", Ask(s.Port(), "POST /work HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
       "unreadable"},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyOf(c.reply), c.want) << c.what;

  // A head that declares far too much is answered at once, nothing read.
  int fd = Dial(s.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /work HTTP/1.1\r\nHost: x\r\nContent-Length: 900000000\r\n\r\nxyz"));
  std::string reply = ReadUntilClosed(fd, 20s);
  close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
  EXPECT_EQ(BodyOf(reply), "too large");
}

// Slow and idle clients, many more than workers: each holds no thread, is
// closed at its time-out (a trickled body with the route's own error), and a
// quick request is answered meanwhile.
TEST(HttpServer, SlowAndIdleClientsHoldNoThreadAndAreClosedAtTheirTimeOut) {
  HttpLimits l = TestServer::Small();
  l.headTimeout = 1500ms;
  l.readTimeout = 3000ms;
  TestServer s(l);
  const int threadsBefore = raw_http::ProcessThreads();
  struct Case {
    const char* what;
    Trickler::Kind kind;
    const char* path;
    std::chrono::milliseconds timeout;  // the server's bound for it
    std::string reply;                  // its body, "" for none
  };
  const Case cases[] = {
      {"trickled head", Trickler::Kind::kHead, "/work", l.headTimeout, ""},
      {"trickled body", Trickler::Kind::kBody, "/work", l.readTimeout, "unreadable"},
      {"idle keep-alive", Trickler::Kind::kIdle, "/echo", l.headTimeout, "GET /echo  0"},
  };
  constexpr int kEach = 24;
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();  // before the server's clock starts
    std::vector<std::unique_ptr<Trickler>> slow;
    for (int i = 0; i < kEach; i++) slow.push_back(std::make_unique<Trickler>(s.Port(), c.path, 50ms, c.kind));
    ASSERT_TRUE(Eventually([&] { return s.Server().Current().connections >= kEach; })) << c.what;
    // A quick request is answered while every slow one still holds on.
    EXPECT_EQ(BodyOf(Ask(s.Port(), Get("/quick"))), "quick") << c.what;
    for (const auto& t : slow) EXPECT_FALSE(t->Closed()) << c.what;
    EXPECT_LE(s.Server().Current().threads, 3u) << c.what;  // the pools, not one per client
    EXPECT_LE(raw_http::ProcessThreads() - threadsBefore, 3 + kEach) << c.what;  // the tricklers' own threads
    for (const auto& t : slow) {
      ASSERT_TRUE(Eventually([&] { return t->Closed(); })) << c.what;
      // Never before the server's own time-out.
      EXPECT_GE(std::chrono::steady_clock::now() - start, c.timeout) << c.what;
      if (c.reply.empty())
        EXPECT_EQ(t->Reply(), "") << c.what;
      else
        EXPECT_EQ(BodyOf(t->Reply()), c.reply) << c.what;
    }
  }
}

TEST(HttpServer, BusyWorkersAnswerTheRoutesBusyReplyAndQuickRoutesStillRun) {
  TestServer s;
  s.hold = true;
  std::vector<std::future<std::string>> held;
  for (int i = 0; i < 2; i++) held.push_back(std::async(std::launch::async, [&] { return Ask(s.Port(), Get("/work")); }));
  ASSERT_TRUE(s.gate.WaitForWaiters(2));
  EXPECT_EQ(BodyOf(Ask(s.Port(), Get("/work"))), "busy");
  EXPECT_EQ(BodyOf(Ask(s.Port(), Get("/quick"))), "quick");
  s.gate.Open();
  for (auto& h : held) EXPECT_EQ(BodyOf(h.get()), "work 0");
}

TEST(HttpServer, OverTheConnectionBoundAConnectionIsClosedAtOnce) {
  HttpLimits l = TestServer::Small();
  l.maxConnections = 4;
  l.headTimeout = 20s;
  l.readTimeout = 20s;
  TestServer s(l);
  std::vector<int> held;
  for (int i = 0; i < 4; i++) held.push_back(Dial(s.Port()));
  ASSERT_TRUE(Eventually([&] { return s.Server().Current().connections == 4; }));
  EXPECT_EQ(Ask(s.Port(), Get("/quick"), 10s), "");  // closed, unanswered
  for (int fd : held) close(fd);
  ASSERT_TRUE(Eventually([&] { return s.Server().Current().connections == 0; }));
  EXPECT_EQ(BodyOf(Ask(s.Port(), Get("/quick"))), "quick");
}

TEST(HttpServer, StopClosesEveryConnectionAndWaitsForTheWorkers) {
  auto s = std::make_unique<TestServer>();
  s->hold = true;
  auto held = std::async(std::launch::async, [&, port = s->Port()] { return Ask(port, Get("/work")); });
  ASSERT_TRUE(s->gate.WaitForWaiters(1));
  Trickler idle(s->Port(), "/quick", 50ms, Trickler::Kind::kHead);
  ASSERT_TRUE(Eventually([&] { return s->Server().Current().connections == 2; }));
  s.reset();  // opens the gate, stops, joins
  EXPECT_TRUE(Eventually([&] { return idle.Closed(); }));
  EXPECT_EQ(held.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace mobile::server
