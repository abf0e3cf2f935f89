// The bounded HTTP server through real clients on loopback: connections
// that wait for a request head (slow, silent, idle between keep-alive
// requests) hold no task, quick requests are served meanwhile, heads wait
// for a free place in order, and a stop closes what the server holds.
#include "mobile/server/http_bound.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mobile/raw_http.h"

namespace mobile::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A BoundedServer listening on a port of the OS's choice: /quick answers the
// client's port at once, /hold waits at the latch.
class Served {
 public:
  explicit Served(HttpBounds b) : svr_(b) {
    svr_.Get("/quick", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    svr_.Get("/hold", [this](const httplib::Request&, httplib::Response& res) {
      hold.Wait();
      res.set_content("held", "text/plain");
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    svr_.SetBacklog(1024);
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    auto end = Clock::now() + 20s;
    while (!svr_.is_running() && Clock::now() < end) std::this_thread::sleep_for(1ms);
  }
  ~Served() {
    hold.Open();
    Stop();
  }
  void Stop() {
    svr_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  BoundedServer::Load Load() const { return svr_.Current(); }
  // Waits (bounded) until the server's load satisfies ok.
  bool WaitLoad(const std::function<bool(const BoundedServer::Load&)>& ok) const {
    auto end = Clock::now() + 20s;
    while (!ok(Load())) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    return c;
  }

  raw_http::Latch hold;  // of /hold

 private:
  BoundedServer svr_;
  int port_ = -1;
  std::thread thread_;
};

using Slow = std::vector<std::unique_ptr<raw_http::Trickler>>;

// n clients that trickle a head byte every pace.
Slow Trickle(const Served& s, int n, std::chrono::milliseconds pace) {
  Slow slow;
  for (int i = 0; i < n; i++) slow.push_back(std::make_unique<raw_http::Trickler>(s.Port(), "/quick", pace));
  return slow;
}

// Time-outs far beyond the test's own steps.
HttpBounds LongWaits() {
  HttpBounds b;
  b.headTimeout = 10000ms;
  b.readTimeout = 10000ms;
  return b;
}

bool WaitClosed(const raw_http::Trickler& t) {
  auto end = Clock::now() + 20s;
  while (!t.Closed() && Clock::now() < end) std::this_thread::sleep_for(5ms);
  return t.Closed();
}

TEST(BoundedServer, SlowHeadsHoldNoTaskAndAQuickRequestIsServedMeanwhile) {
  HttpBounds b;
  b.maxRequests = 4;
  b.headTimeout = 3000ms;
  Served s(b);
  ASSERT_GT(s.Port(), 0);
  // Sixteen times as many trickling clients as places.
  Slow slow = Trickle(s, 64, 100ms);
  ASSERT_TRUE(s.WaitLoad([](const auto& l) { return l.waiting == 64; }));
  EXPECT_EQ(s.Load().running, 0u);
  EXPECT_EQ(s.Load().handed, 0u);

  auto r = s.Client().Get("/quick");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Answered while every slow client still waits on its head.
  for (const auto& t : slow) EXPECT_FALSE(t->Closed());

  // At the head time-out each is closed, none of them having had a task.
  for (const auto& t : slow) EXPECT_TRUE(WaitClosed(*t));
  EXPECT_TRUE(s.WaitLoad([](const auto& l) { return l.waiting == 0 && l.running == 0; }));
  EXPECT_EQ(s.Load().handed, 1u);
}

TEST(BoundedServer, HeadsThatNeverEndAreClosedWithoutATask) {
  struct Case {
    const char* name;
    std::string sent;
    bool atTimeOut;  // closed at the head time-out (else at once)
  };
  const Case cases[] = {
      {"nothing", "", true},
      {"part of a head", "GET /quick HTTP/1.1\r\nHost: x\r\n", true},
      {"a head without its blank line", "GET /quick HTTP/1.1\r\nHost: x\r\n\r", true},
      {"a head too large", "GET /quick HTTP/1.1\r\nX-Pad: " + std::string(20 << 10, 'p'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpBounds b;
    b.headTimeout = c.atTimeOut ? 300ms : 10000ms;
    Served s(b);
    ASSERT_GT(s.Port(), 0);
    int fd = raw_http::Dial(s.Port());
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    raw_http::SendAll(fd, c.sent);  // a refused head may be cut short
    std::string reply = raw_http::ReadUntilClosed(fd, 20s);
    const auto took = Clock::now() - start;
    close(fd);
    EXPECT_EQ(reply, "");
    if (c.atTimeOut) EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(s.Load().handed, 0u);
    EXPECT_TRUE(s.WaitLoad([](const auto& l) { return l.waiting == 0 && l.running == 0; }));
  }
}

TEST(BoundedServer, KeepAliveServesSeveralRequestsAndIdleConnectionsHoldNoTask) {
  HttpBounds b;
  b.maxRequests = 2;
  b.headTimeout = 3000ms;
  Served s(b);
  ASSERT_GT(s.Port(), 0);
  auto c = s.Client();
  c.set_keep_alive(true);
  // Five requests on one connection, the sixth on a new one.
  std::vector<std::string> ports;
  for (int i = 0; i < 6; i++) {
    auto r = c.Get("/quick");
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    ports.push_back(r->body);
    // Between two requests the connection waits in the gate, not in a task;
    // the fifth reply closes it.
    const size_t held = i == 4 ? 0 : 1;
    EXPECT_TRUE(s.WaitLoad([held](const auto& l) { return l.running == 0 && l.waiting == held; })) << i;
  }
  for (int i = 1; i < 5; i++) EXPECT_EQ(ports[i], ports[0]) << i;
  EXPECT_NE(ports[5], ports[0]);
  EXPECT_EQ(s.Load().handed, 6u);
  // The idle connection is closed at its head time-out.
  EXPECT_TRUE(s.WaitLoad([](const auto& l) { return l.waiting == 0; }));

  // Requests sent back to back on one connection are all answered.
  int fd = raw_http::Dial(s.Port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(raw_http::SendAll(fd,
                                "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string replies = raw_http::ReadUntilClosed(fd, 20s);
  close(fd);
  size_t answered = 0;
  for (size_t at = replies.find("HTTP/1.1 200"); at != std::string::npos; at = replies.find("HTTP/1.1 200", at + 1))
    answered++;
  EXPECT_EQ(answered, 3u) << replies;
}

TEST(BoundedServer, HeadsWaitForAFreePlaceWithoutATask) {
  HttpBounds b;
  b.maxRequests = 1;
  b.headTimeout = 3000ms;
  Served s(b);
  ASSERT_GT(s.Port(), 0);
  std::thread held([&] {
    auto r = s.Client().Get("/hold");
    EXPECT_TRUE(r && r->body == "held");
  });
  ASSERT_TRUE(s.hold.WaitForWaiters(1));
  std::thread next([&] {
    auto r = s.Client().Get("/quick");
    EXPECT_TRUE(r && r->status == 200);
  });
  // Its head is in: it waits for the one place, in no task of its own.
  ASSERT_TRUE(s.WaitLoad([](const auto& l) { return l.waiting == 1 && l.running == 1; }));
  s.hold.Open();
  held.join();
  next.join();
  EXPECT_TRUE(s.WaitLoad([](const auto& l) { return l.waiting == 0 && l.running == 0; }));
  EXPECT_EQ(s.Load().handed, 2u);
}

TEST(BoundedServer, OverTheWaitingBoundAConnectionIsClosedAtOnce) {
  HttpBounds b = LongWaits();
  b.maxWaiting = 8;
  Served s(b);
  ASSERT_GT(s.Port(), 0);
  Slow slow = Trickle(s, 8, 100ms);
  ASSERT_TRUE(s.WaitLoad([](const auto& l) { return l.waiting == 8; }));
  int fd = raw_http::Dial(s.Port());
  ASSERT_GE(fd, 0);
  std::string reply = raw_http::ReadUntilClosed(fd, 20s);
  close(fd);
  EXPECT_EQ(reply, "");
  for (const auto& t : slow) EXPECT_FALSE(t->Closed());
  EXPECT_EQ(s.Load().waiting, 8u);
}

TEST(BoundedServer, StopClosesWhatTheGateHoldsAndWaitsForTheRunningTask) {
  HttpBounds b = LongWaits();
  b.maxRequests = 1;
  auto s = std::make_unique<Served>(b);
  ASSERT_GT(s->Port(), 0);
  std::thread held([&] { s->Client().Get("/hold"); });
  ASSERT_TRUE(s->hold.WaitForWaiters(1));
  // One head waiting for the place, four heads not yet in.
  int ready = raw_http::Dial(s->Port());
  ASSERT_GE(ready, 0);
  ASSERT_TRUE(raw_http::SendAll(ready, "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"));
  Slow slow = Trickle(*s, 4, 50ms);
  ASSERT_TRUE(s->WaitLoad([](const auto& l) { return l.waiting == 5 && l.running == 1; }));

  std::thread stopper([&] { s->Stop(); });
  for (const auto& t : slow) EXPECT_TRUE(WaitClosed(*t));
  EXPECT_EQ(raw_http::ReadUntilClosed(ready, 20s), "");
  close(ready);
  s->hold.Open();  // the running task ends; then the stop returns
  stopper.join();
  held.join();
  EXPECT_EQ(s->Load().running, 0u);
  EXPECT_EQ(s->Load().waiting, 0u);
  s.reset();
}

}  // namespace
}  // namespace mobile::server
