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
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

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

// A client that sends a request head one byte at a time, every `pace`, for
// as long as the server takes them; Closed() once the server dropped it.
class Trickler {
 public:
  Trickler(int port, std::string path, std::chrono::milliseconds pace) {
    fd_ = Dial(port);
    thread_ = std::thread([this, path, pace] {
      if (fd_ < 0) return;
      std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      if (!SendAll(fd_, head)) {
        closed_ = true;
        return;
      }
      while (!stop_) {
        if (send(fd_, "x", 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(pace.count())) > 0) {
          char c;
          if (recv(fd_, &c, 1, MSG_DONTWAIT) <= 0) break;  // closed (or answered) by the server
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

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false}, closed_{false};
  std::thread thread_;
};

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
