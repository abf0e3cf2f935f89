// Raw HTTP clients over loopback for the servers' bounds: a request written
// as bytes (a head that announces a huge body, a chunked stream), a client
// that trickles its request one byte at a time, and a latch that holds a
// route's requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/eventually.h"

namespace mobile::raw_http {

inline int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// What the server sends until it closes, or until d passes.
inline std::string ReadUntilClosed(int fd, std::chrono::milliseconds d) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + d;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The body of a raw reply (after the blank line), or "no reply".
inline std::string BodyOf(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "no reply" : reply.substr(at + 4);
}

// A slow client: one that sends its request head one byte at a time, one
// that sends a whole head and then its body one byte at a time, or one that
// makes one request on a keep-alive connection and then stays idle. It goes
// on (every `pace`) for as long as the server keeps the connection; Closed()
// once the server dropped it, and Reply() is what the server sent.
class Trickler {
 public:
  enum class Kind { kHead, kBody, kIdle };
  Trickler(int port, std::string path, std::chrono::milliseconds pace, Kind kind = Kind::kHead) {
    fd_ = Dial(port);
    thread_ = std::thread([this, path, pace, kind] {
      if (fd_ < 0) return;
      std::string first;
      if (kind == Kind::kHead) first = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      if (kind == Kind::kBody)
        first = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{\"gid\":\"";
      if (kind == Kind::kIdle) first = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      if (!SendAll(fd_, first)) {
        closed_ = true;
        return;
      }
      char buf[4096];
      while (!stop_) {
        if (kind != Kind::kIdle && send(fd_, "x", 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(pace.count())) > 0) {
          ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0) break;  // closed by the server
          std::lock_guard<std::mutex> l(mu_);
          reply_.append(buf, static_cast<size_t>(n));
          if (kind != Kind::kIdle) break;  // answered: the server ends it
        }
      }
      closed_ = !stop_;
    });
  }
  ~Trickler() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  bool Closed() const { return closed_; }
  std::string Reply() const {
    std::lock_guard<std::mutex> l(mu_);
    return reply_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false}, closed_{false};
  mutable std::mutex mu_;
  std::string reply_;
  std::thread thread_;
};

// Waits until pred holds, polling every 5 ms, at most d (20 s unless said).
template <class P>
bool Eventually(P pred, std::chrono::milliseconds d = std::chrono::seconds(20)) {
  return test_common::Eventually(pred, d, std::chrono::milliseconds(5));
}

// The threads of this process.
inline int ProcessThreads() {
  int n = 0;
  if (FILE* f = fopen("/proc/self/status", "r")) {
    char line[256];
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "Threads: %d", &n) == 1) break;
    fclose(f);
  }
  return n;
}

// A one-way latch that counts its waiters: a route (or a fake network call)
// held there keeps its request's task.
class Latch {
 public:
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    waiting_++;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::seconds(60), [&] { return open_; });
    waiting_--;
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (bounded) until n wait at once.
  bool WaitForWaiters(int n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

}  // namespace mobile::raw_http
