// The bounds shared by the node's two HTTP servers (the SDK web server and
// the group HTTP service), so that a client, hostile or slow, holds only a
// bounded share of them:
//   - `BoundedServer`: an httplib server whose connections get a task only
//     once a whole request head has arrived. One poller thread (the head
//     gate) holds every connection that waits for its head, the idle waits
//     between keep-alive requests included, and closes one whose head does
//     not arrive within the head time-out; a connection whose head has
//     arrived waits there for one of the server's `maxRequests` places, and
//     is then served in a task that reads the rest of the request within the
//     read time-out. So slow or idle clients hold a file descriptor each (at
//     most `maxWaiting` of them), never a thread, and a quick request is
//     served while they trickle.
//   - `ReadBody`: a route's body read by the route itself, at most `maxBody`
//     bytes, form-encoded and multipart bodies included (the library's own
//     8 KB form limit does not apply); beyond the bound nothing more is read,
//     the route answers its own error and the connection closes after it.
//   - `Lane`: a count of requests in one kind of long wait (the network, the
//     delivery queue), so that such requests never take every connection
//     task; over its bound a route answers its error at once.
//
// Thread safety: a BoundedServer is used as an httplib::Server (Stop from any
// thread); its listen returns once every task it started has ended, and the
// server must outlive its listen. Do not set its new_task_queue: the server
// serves its connections itself. ReadBody runs in the request's task; a Lane
// is safe from any thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace mobile::server {

// Bound of a request body (8 MiB).
inline constexpr size_t kMaxBody = 8u << 20;

struct HttpBounds {
  size_t maxBody = kMaxBody;
  // Time to read one whole request, head and body, counted from the moment
  // the connection waits for it (keep-alive waits included), and the part of
  // it within which the head must have arrived (a client sends it at once).
  std::chrono::milliseconds readTimeout{5000};
  std::chrono::milliseconds headTimeout{1000};
  // Time allowed to each write of a reply.
  std::chrono::milliseconds writeTimeout{5000};
  // Requests served on one connection.
  size_t keepAliveMax = 5;
  // Requests served at once, each in a task of its own.
  size_t maxRequests = 16;
  // Connections held without a task: waiting for a head, for a place, or
  // for a closing client to stop sending. A connection over it is closed.
  size_t maxWaiting = 1024;
};

class BoundedServer : public httplib::Server {
 public:
  explicit BoundedServer(HttpBounds b);
  ~BoundedServer() override;
  const HttpBounds& Bounds() const { return bounds_; }

  // What the server holds now, and the connections it has handed to a task
  // so far (one count per request served).
  struct Load {
    size_t waiting = 0;  // held by the head gate (head, place or close)
    size_t running = 0;  // tasks serving a request
    uint64_t handed = 0;
  };
  Load Current() const;

  // The socket of the request being served by the calling task; -1 outside
  // a request.
  static int CurrentSocket();
  // Ends the calling task's connection once its reply is written (unread
  // input is drained, briefly and without a task, so that the client still
  // reads the reply).
  static void CloseAfterReply();
  // After a bind: lets the kernel queue up to n connections not yet taken
  // (the library queues 5), so that a client waiting behind slow ones waits
  // in line instead of having its connection dropped.
  void SetBacklog(int n);

  class Gate;

 private:
  friend class Gate;
  enum class Next { kClose, kKeep, kDrain };
  bool process_and_close_socket(socket_t sock) override;
  // Serves one request whose head has arrived, reading within budget; what
  // becomes of the connection after it.
  Next ServeOne(int sock, std::chrono::milliseconds budget, size_t left);
  const HttpBounds bounds_;
  std::unique_ptr<Gate> gate_;
};

enum class BodyRead {
  kOk,
  kTooLarge,  // over the bound: not read (or not all); the connection closes
  kFailed,    // the client went away or broke the framing
};

// The body of a request served by a content-reader route, at most max bytes.
// Multipart parts go to parts (name to content) when given, else the whole
// read is a failure.
BodyRead ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t max,
                  std::string& body, std::map<std::string, std::string>* parts = nullptr);

// Requests in one kind of long wait, at most `max` at once.
class Lane {
 public:
  explicit Lane(size_t max) : max_(max) {}
  // A place in the lane for as long as it lives; false when the lane was full.
  class Ticket {
   public:
    explicit Ticket(Lane& l);
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    explicit operator bool() const { return held_; }

   private:
    Lane& lane_;
    bool held_;
  };
  size_t InUse() const { return used_.load(); }

 private:
  const size_t max_;
  std::atomic<size_t> used_{0};
};

}  // namespace mobile::server
