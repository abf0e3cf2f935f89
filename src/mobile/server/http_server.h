// The event-loop HTTP/1.1 server under the node's two HTTP services (the SDK
// web server and the group HTTP service), on Boost.Beast over Boost.Asio.
//
// One loop thread (the caller of Run) holds every connection: accepting,
// reading heads and bodies, writing replies and the time-outs are all
// asynchronous, so a connection holds a socket and a buffer, never a thread,
// while its head or body arrives or while it idles between two requests.
// Once a whole request is read, its route runs where the route says:
//   - kLoop: on the loop itself (quick work that never waits), or with a
//     Responder that answers later from any thread (long waits that hold no
//     thread, such as a long poll);
//   - kQuick: on a small pool of its own (`quickWorkers`), queued behind at
//     most `maxConnections` others, so that it never waits behind kWork;
//   - kWork: on the bounded worker set (`workers`), for routes that call out
//     and may wait long; when every worker is busy the route's `busy` reply
//     is given at once.
// Worker threads start when needed and end after `workerIdle` without work.
//
// Bounds: at most `maxConnections` connections (one more is closed at
// once); a request head of at most 16 KiB that arrives within `headTimeout`,
// and the whole request within `readTimeout`, both counted from the moment
// the connection waits for it (so an idle keep-alive connection is closed
// after `headTimeout`); a body of at most `maxBody` bytes, chunked bodies
// included; each reply written within `writeTimeout`. A request over the body
// bound, or whose body does not arrive in time or breaks its framing, is
// answered with the route's own `bodyError` reply and its connection closes;
// an unknown path is answered `notFound` without its body being read. A
// connection that is closed after a reply stops sending first and drains what
// the client still sends (briefly), so that the client reads the reply.
//
// Listen binds without SO_REUSEPORT, so a port held by any other socket
// (whatever its options) fails with "address already in use".
//
// Thread safety: Listen, then Run (blocks in its caller until Stop); Stop,
// Port and Current from any thread, also before Run. Run returns once every
// worker has ended; the routes' functions must outlive Run. A Responder may
// be used from any thread and outlive the server (its reply is then dropped).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace mobile::server {

// Bound of a request body (8 MiB).
inline constexpr size_t kMaxBody = 8u << 20;

// The error text of a listen whose port is held by another socket.
inline constexpr const char* ERROR_address_in_use = "address already in use";

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target before "?"
  std::string query;   // after "?", empty when none
  std::string contentType;
  std::string body;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string contentType;  // no header when empty
  bool close = false;       // close the connection after this reply
};

enum class BodyError {
  kTooLarge,    // over the body bound
  kUnreadable,  // did not arrive in time, or broke its framing
};

// The answer to one request, given once from any thread. A reply given after
// the client has gone, or never, reaches nobody; done (if given) learns
// whether the whole reply was written.
class Responder {
 public:
  struct State;
  Responder() = default;
  explicit Responder(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void Send(HttpReply r, std::function<void(bool written)> done = nullptr) const;
  // True once the client has closed its end while waiting for the reply.
  bool Gone() const;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<State> s_;
};

struct HttpLimits {
  size_t maxConnections = 1024;
  size_t maxBody = kMaxBody;
  std::chrono::milliseconds headTimeout{1000};
  std::chrono::milliseconds readTimeout{5000};
  std::chrono::milliseconds writeTimeout{5000};
  // Time within which a closing connection's client may still send.
  std::chrono::milliseconds lingerTimeout{1000};
  size_t keepAliveMax = 100;  // requests served on one connection
  size_t workers = 12;
  size_t quickWorkers = 2;
  std::chrono::milliseconds workerIdle{5000};
};

class HttpServer {
 public:
  enum class Runs { kLoop, kQuick, kWork };
  struct Route {
    Runs runs = Runs::kLoop;
    // The reply, run where `runs` says. For kLoop, `respond` may be set
    // instead: it runs on the loop and must not wait.
    std::function<HttpReply(const HttpRequest&)> handle;
    std::function<void(const HttpRequest&, Responder)> respond;
    // The route's own reply to a body it cannot take, and (kWork) to a
    // request when every worker is busy.
    std::function<HttpReply(BodyError)> bodyError;
    std::function<HttpReply()> busy;
  };
  // The route of a path; null for a path not served.
  using Router = std::function<const Route*(std::string_view path)>;

  HttpServer(HttpLimits limits, Router router, std::function<HttpReply()> notFound);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (0: any free port) and listens; ERROR_address_in_use
  // when another socket holds the port, else the cause. Once only.
  utils::Error Listen(const std::string& host, uint16_t port);
  // The port listened on; 0 before Listen succeeded.
  int Port() const { return port_.load(); }
  // Serves until Stop, then closes every connection and waits for the
  // workers. At once when Stop came first.
  void Run();
  void Stop();

  struct Load {
    size_t connections = 0;
    size_t working = 0;  // requests in kWork and kQuick routes
    size_t threads = 0;  // worker threads alive
  };
  Load Current() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::atomic<int> port_{0};
};

}  // namespace mobile::server
