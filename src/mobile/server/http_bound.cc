#include "mobile/server/http_bound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace mobile::server {

namespace {

using Clock = std::chrono::steady_clock;

thread_local int tlSocket = -1;
thread_local bool tlCloseAfter = false;

int MillisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1 << 30 ? 1 << 30 : static_cast<int>(left);
}

// Waits for events on sock until the deadline; false on time-out or error.
bool WaitFor(int sock, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{sock, events, 0};
    int n = ::poll(&p, 1, MillisUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

void AddrOf(const sockaddr_storage& a, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf);
    port = ntohs(v4.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf);
    port = ntohs(v6.sin6_port);
  }
  ip = buf;
}

// A socket whose reads end at the head's deadline until the blank line that
// ends the request head has been read, then at the request's deadline; each
// write ends at the write time-out.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int sock, Clock::time_point headDeadline, Clock::time_point readDeadline,
                 std::chrono::milliseconds writeTimeout)
      : sock_(sock), headDeadline_(headDeadline), readDeadline_(readDeadline), writeTimeout_(writeTimeout) {}

  bool is_readable() const override { return WaitFor(sock_, POLLIN, deadline()); }
  bool is_writable() const override { return WaitFor(sock_, POLLOUT, Clock::now() + writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    while (true) {
      if (!WaitFor(sock_, POLLIN, deadline())) return -1;
      ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0 && !headDone_) scanHead(ptr, static_cast<size_t>(n));
      return n;
    }
  }
  ssize_t write(const char* ptr, size_t size) override {
    auto deadline = Clock::now() + writeTimeout_;
    while (true) {
      if (!WaitFor(sock_, POLLOUT, deadline)) return -1;
      ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    port = -1;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &l) == 0) AddrOf(a, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    port = -1;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &l) == 0) AddrOf(a, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  Clock::time_point deadline() const { return headDone_ ? readDeadline_ : headDeadline_; }
  // Looks for CRLF CRLF across reads.
  void scanHead(const char* p, size_t n) {
    static constexpr char kEnd[] = "\r\n\r\n";
    for (size_t i = 0; i < n && !headDone_; i++) {
      matched_ = p[i] == kEnd[matched_] ? matched_ + 1 : (p[i] == '\r' ? 1 : 0);
      if (matched_ == 4) headDone_ = true;
    }
  }

  const int sock_;
  const Clock::time_point headDeadline_;
  const Clock::time_point readDeadline_;
  const std::chrono::milliseconds writeTimeout_;
  bool headDone_ = false;
  size_t matched_ = 0;
};

// Reads and drops what the client still sends, until it stops or the
// deadline, so that closing does not reset the connection under a reply the
// client has yet to read.
void Drain(int sock, Clock::time_point deadline) {
  ::shutdown(sock, SHUT_WR);
  char buf[16384];
  while (WaitFor(sock, POLLIN, deadline)) {
    ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return;
  }
}

}  // namespace

BoundedServer::BoundedServer(HttpBounds b) : bounds_(b) {
  // The library's own limit stays above ours: ReadBody bounds each route.
  set_payload_max_length(static_cast<size_t>(-1));
}

int BoundedServer::CurrentSocket() { return tlSocket; }
void BoundedServer::CloseAfterReply() { tlCloseAfter = true; }

void BoundedServer::SetBacklog(int n) {
  socket_t s = svr_sock_;
  if (s != INVALID_SOCKET) ::listen(s, n);
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  bool ret = false;
  bool drain = false;
  for (size_t left = bounds_.keepAliveMax; left > 0 && svr_sock_ != INVALID_SOCKET; left--) {
    const auto start = Clock::now();
    const auto deadline = start + bounds_.readTimeout;
    const auto headDeadline = start + std::min(bounds_.headTimeout, bounds_.readTimeout);
    // An idle connection ends with the head's time-out like a slow one.
    if (!WaitFor(sock, POLLIN, headDeadline)) break;
    DeadlineStream strm(sock, headDeadline, deadline, bounds_.writeTimeout);
    bool closed = false;
    tlSocket = sock;
    tlCloseAfter = false;
    ret = process_request(strm, left == 1, closed, nullptr);
    drain = tlCloseAfter;
    tlSocket = -1;
    tlCloseAfter = false;
    if (!ret || closed || drain) break;
  }
  if (drain) Drain(sock, Clock::now() + std::min(bounds_.readTimeout, std::chrono::milliseconds(2000)));
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

BodyRead ReadBody(const httplib::Request& req, const httplib::ContentReader& reader, size_t max,
                  std::string& body, std::map<std::string, std::string>* parts) {
  body.clear();
  const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
  if (req.has_header("Content-Length")) {
    const std::string v = req.get_header_value("Content-Length");
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(v.c_str(), &end, 10);
    if (v.empty() || end == v.c_str() || *end != '\0' || errno != 0) {
      BoundedServer::CloseAfterReply();
      return BodyRead::kFailed;
    }
    if (n > max) {
      // Not one byte of it is read.
      BoundedServer::CloseAfterReply();
      return BodyRead::kTooLarge;
    }
    if (n == 0 && !chunked) return BodyRead::kOk;
  } else if (!chunked) {
    return BodyRead::kOk;  // no body
  }
  bool tooLarge = false;
  size_t total = 0;
  bool ok;
  if (req.is_multipart_form_data()) {
    if (parts == nullptr) {
      BoundedServer::CloseAfterReply();
      return BodyRead::kFailed;
    }
    std::string current;
    ok = reader(
        [&](const httplib::MultipartFormData& f) {
          current = f.name;
          (*parts)[current];
          return true;
        },
        [&](const char* data, size_t n) {
          total += n;
          if (total > max) {
            tooLarge = true;
            return false;
          }
          (*parts)[current].append(data, n);
          return true;
        });
  } else {
    ok = reader([&](const char* data, size_t n) {
      if (body.size() + n > max) {
        tooLarge = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
  }
  if (tooLarge) {
    body.clear();
    if (parts) parts->clear();
    BoundedServer::CloseAfterReply();
    return BodyRead::kTooLarge;
  }
  if (!ok) {
    BoundedServer::CloseAfterReply();
    return BodyRead::kFailed;
  }
  return BodyRead::kOk;
}

Lane::Ticket::Ticket(Lane& l) : lane_(l), held_(false) {
  size_t cur = lane_.used_.load();
  while (cur < lane_.max_) {
    if (lane_.used_.compare_exchange_weak(cur, cur + 1)) {
      held_ = true;
      return;
    }
  }
}

Lane::Ticket::~Ticket() {
  if (held_) lane_.used_.fetch_sub(1);
}

}  // namespace mobile::server
