#include "mobile/server/http_bound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "utils/go.h"
#include "utils/plainlog.h"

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

// A socket whose reads end at the request's deadline; each write ends at
// the write time-out.
class DeadlineStream : public httplib::Stream {
 public:
  DeadlineStream(int sock, Clock::time_point readDeadline, std::chrono::milliseconds writeTimeout)
      : sock_(sock), readDeadline_(readDeadline), writeTimeout_(writeTimeout) {}

  bool is_readable() const override { return WaitFor(sock_, POLLIN, readDeadline_); }
  bool is_writable() const override { return WaitFor(sock_, POLLOUT, Clock::now() + writeTimeout_); }

  ssize_t read(char* ptr, size_t size) override {
    while (true) {
      if (!WaitFor(sock_, POLLIN, readDeadline_)) return -1;
      ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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
  const int sock_;
  const Clock::time_point readDeadline_;
  const std::chrono::milliseconds writeTimeout_;
};

void CloseSocket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// A head that fills this much without its blank line is refused.
constexpr size_t kHeadMax = 16u << 10;
// How long a closing connection's input is drained at most.
constexpr std::chrono::milliseconds kDrainMax{2000};
// Gap between two warnings of the head gate.
constexpr std::chrono::seconds kWarnGap{10};

// One connection held by the gate, between two requests.
struct Conn {
  int fd = -1;
  Clock::time_point start;     // began waiting for its next request
  Clock::time_point deadline;  // of its head (of its draining)
  size_t left = 1;             // requests it may still send
  bool draining = false;       // closing: its input is read and dropped
  size_t scanned = 0;          // bytes of the head looked at so far
  size_t matched = 0;          // of the blank line's CR LF CR LF, at scanned
  std::chrono::milliseconds budget{0};  // read time left once the head is in
};

}  // namespace

// Holds the connections that wait for a request head, polls them together
// in one thread, and hands each whose head has arrived to a task, at most
// maxRequests at once; those over it wait here, in arrival order. A task
// that has served a request on a connection kept alive gives it back here.
class BoundedServer::Gate {
 public:
  explicit Gate(BoundedServer& s) : s_(s), b_(s.bounds_) {
    // The wake-up pipe lives as long as the gate: a late wake never writes
    // to a closed (or reused) descriptor.
    if (::pipe(wake_) != 0) {
      wake_[0] = wake_[1] = -1;
    } else {
      for (int fd : wake_) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  }
  ~Gate() {
    Stop();
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  // Starts the poller (at the start of a listen).
  void Start() {
    std::lock_guard<std::mutex> l(mu_);
    if (open_) return;
    open_ = true;
    thread_ = std::thread([this] { Loop(); });
  }

  // Closes every connection held and waits for the running tasks (at the
  // end of a listen, and before the server is deleted).
  void Stop() {
    std::vector<Conn> held;
    {
      std::unique_lock<std::mutex> l(mu_);
      if (open_) {
        open_ = false;
        l.unlock();
        Wake();
        thread_.join();
        l.lock();
        held.swap(incoming_);
        for (auto& c : ready_) held.push_back(c);
        ready_.clear();
        held_ -= held.size();
      }
    }
    for (const auto& c : held) CloseSocket(c.fd);
    std::unique_lock<std::mutex> l(mu_);
    idle_.wait(l, [&] { return running_ == 0; });
  }

  // fd waits for its next request head; it may send left more.
  void Wait(int fd, size_t left) {
    Conn c;
    c.fd = fd;
    c.start = Clock::now();
    c.deadline = c.start + std::min(b_.headTimeout, b_.readTimeout);
    c.left = left;
    Add(c);
  }

  // fd, whose write side is shut, is closed once its client stops sending
  // (or after a short while).
  void Drain(int fd) {
    Conn c;
    c.fd = fd;
    c.start = Clock::now();
    c.deadline = c.start + std::min(b_.readTimeout, kDrainMax);
    c.draining = true;
    Add(c);
  }

  Load Current() const {
    std::lock_guard<std::mutex> l(mu_);
    return Load{held_, running_, handed_};
  }

 private:
  enum class Step { kWait, kReady, kClose };

  void Add(const Conn& c) {
    bool taken = false, refused = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (open_ && held_ < b_.maxWaiting) {
        incoming_.push_back(c);
        held_++;
        taken = true;
      } else {
        refused = open_;
      }
    }
    if (taken) {
      Wake();
    } else {
      CloseSocket(c.fd);
      if (refused) Warn("too many connections waiting");
    }
  }

  void Wake() {
    if (wake_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    }
  }

  // Logs at most one line a while, with the count of those left unsaid.
  void Warn(const char* what) {
    uint64_t unsaid = 0;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto now = Clock::now();
      if (warned_ && now - lastWarn_ < kWarnGap) {
        unsaid_++;
        return;
      }
      warned_ = true;
      lastWarn_ = now;
      std::swap(unsaid, unsaid_);
    }
    PLOGLN("http: closed a connection:", what, "(and", unsaid, "more since the last warning)");
  }

  // What c's readiness tells: its head is in, it is to be closed, or it
  // still waits.
  Step Look(Conn& c, short revents) {
    if (c.draining) {
      ssize_t n = ::recv(c.fd, buf_, sizeof buf_, MSG_DONTWAIT);
      if (n > 0) return Step::kWait;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) &&
          !(revents & (POLLERR | POLLHUP | POLLNVAL)))
        return Step::kWait;
      return Step::kClose;
    }
    ssize_t n = ::recv(c.fd, buf_, sizeof buf_, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return Step::kClose;
    if (n < 0) {
      if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && !(revents & (POLLERR | POLLHUP | POLLNVAL)))
        return Step::kWait;
      return Step::kClose;
    }
    static constexpr char kEnd[] = "\r\n\r\n";
    for (size_t i = c.scanned; i < static_cast<size_t>(n); i++) {
      char ch = buf_[i];
      c.matched = ch == kEnd[c.matched] ? c.matched + 1 : (ch == '\r' ? 1 : 0);
      if (c.matched == 4) return Step::kReady;
    }
    c.scanned = static_cast<size_t>(n);
    if (c.scanned >= sizeof buf_) {
      Warn("request head too large");
      return Step::kClose;
    }
    // The client stopped sending before its head ended.
    if (revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return Step::kClose;
    return Step::kWait;
  }

  void Loop() {
    std::vector<Conn> conns;
    std::vector<pollfd> fds;
    while (true) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!open_) break;
        for (auto& c : incoming_) conns.push_back(c);
        incoming_.clear();
      }
      auto now = Clock::now();
      auto next = now + std::chrono::seconds(60);
      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      for (const auto& c : conns) {
        next = std::min(next, c.deadline);
        fds.push_back(pollfd{c.fd, static_cast<short>(POLLIN | POLLRDHUP), 0});
      }
      // Rounded up, so that a wake-up finds the deadline passed; without a
      // wake-up pipe, added connections are picked up every few ms.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
      if (wake_[0] < 0) wait = std::min<int64_t>(wait, 5);
      int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(0, wait)));
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (n > 0 && (fds[0].revents & POLLIN)) {
        char b[64];
        while (::read(wake_[0], b, sizeof b) > 0) {
        }
      }
      now = Clock::now();
      std::vector<Conn> ready;
      size_t closed = 0, kept = 0;
      for (size_t i = 0; i < conns.size(); i++) {
        Conn& c = conns[i];
        Step st = Step::kWait;
        if (n > 0 && fds[i + 1].revents != 0) st = Look(c, fds[i + 1].revents);
        if (st == Step::kWait && now >= c.deadline) st = Step::kClose;
        if (st == Step::kClose) {
          CloseSocket(c.fd);
          closed++;
        } else if (st == Step::kReady) {
          auto used = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.start);
          c.budget = std::max(std::chrono::milliseconds(0), b_.readTimeout - used);
          ready.push_back(c);
        } else {
          conns[kept++] = c;
        }
      }
      conns.resize(kept);
      if (closed > 0 || !ready.empty()) {
        std::vector<Conn> start;
        {
          std::lock_guard<std::mutex> l(mu_);
          held_ -= closed;
          for (auto& c : ready) ready_.push_back(c);
          TakeLocked(start);
        }
        for (auto& c : start) Launch(c);
      }
    }
    for (const auto& c : conns) CloseSocket(c.fd);
    std::lock_guard<std::mutex> l(mu_);
    held_ -= conns.size();
  }

  // The ready connections that free places take.
  void TakeLocked(std::vector<Conn>& start) {
    while (open_ && running_ < std::max<size_t>(1, b_.maxRequests) && !ready_.empty()) {
      start.push_back(ready_.front());
      ready_.pop_front();
      held_--;
      running_++;
      handed_++;
    }
  }

  // A task serves c, then the next ready connection while there is one.
  void Launch(const Conn& first) {
    try {
      launchTask(first);
    } catch (...) {
      // No task could start: the connection is closed and its place given back.
      CloseSocket(first.fd);
      std::lock_guard<std::mutex> l(mu_);
      running_--;
      idle_.notify_all();
    }
  }

  void launchTask(const Conn& first) {
    ::utils::Go([this, first] {
      Conn c = first;
      while (true) {
        Serve(c);
        std::lock_guard<std::mutex> l(mu_);
        if (open_ && !ready_.empty()) {
          c = ready_.front();
          ready_.pop_front();
          held_--;
          handed_++;
          continue;
        }
        running_--;
        idle_.notify_all();
        return;
      }
    });
  }

  void Serve(const Conn& c) {
    auto next = Next::kClose;
    ::utils::RunGuarded([&] { next = s_.ServeOne(c.fd, c.budget, c.left); });
    if (next == Next::kKeep) {
      Wait(c.fd, c.left - 1);
    } else if (next == Next::kDrain) {
      ::shutdown(c.fd, SHUT_WR);
      Drain(c.fd);
    } else {
      CloseSocket(c.fd);
    }
  }

  BoundedServer& s_;
  const HttpBounds& b_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool open_ = false;
  std::thread thread_;
  int wake_[2] = {-1, -1};
  std::vector<Conn> incoming_;  // added, not yet polled
  std::deque<Conn> ready_;      // head in, waiting for a place
  size_t held_ = 0;             // incoming, polled and ready
  size_t running_ = 0;
  uint64_t handed_ = 0;
  bool warned_ = false;
  Clock::time_point lastWarn_;
  uint64_t unsaid_ = 0;
  char buf_[kHeadMax];  // the poller's peek buffer
};

namespace {

// The task queue the library gets: a connection it accepts is handed to the
// gate at once (the accept loop never waits on a task), and the end of the
// listen stops the gate. The library deletes it; the gate is the server's.
class GateQueue : public httplib::TaskQueue {
 public:
  explicit GateQueue(std::function<void()> stopGate) : stopGate_(std::move(stopGate)) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { stopGate_(); }

 private:
  const std::function<void()> stopGate_;
};

}  // namespace

BoundedServer::BoundedServer(HttpBounds b) : bounds_(b), gate_(std::make_unique<Gate>(*this)) {
  // The library's own limit stays above ours: ReadBody bounds each route.
  set_payload_max_length(static_cast<size_t>(-1));
  new_task_queue = [this] {
    gate_->Start();
    return new GateQueue([this] { gate_->Stop(); });
  };
}

BoundedServer::~BoundedServer() { gate_->Stop(); }

BoundedServer::Load BoundedServer::Current() const { return gate_->Current(); }

int BoundedServer::CurrentSocket() { return tlSocket; }
void BoundedServer::CloseAfterReply() { tlCloseAfter = true; }

void BoundedServer::SetBacklog(int n) {
  socket_t s = svr_sock_;
  if (s != INVALID_SOCKET) ::listen(s, n);
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  gate_->Wait(sock, std::max<size_t>(1, bounds_.keepAliveMax));
  return true;
}

BoundedServer::Next BoundedServer::ServeOne(int sock, std::chrono::milliseconds budget, size_t left) {
  DeadlineStream strm(sock, Clock::now() + budget, bounds_.writeTimeout);
  bool closed = false;
  tlSocket = sock;
  tlCloseAfter = false;
  bool ret = process_request(strm, left <= 1, closed, nullptr);
  const bool drain = tlCloseAfter;
  tlSocket = -1;
  tlCloseAfter = false;
  if (drain) return Next::kDrain;
  if (!ret || closed || left <= 1 || svr_sock_ == INVALID_SOCKET) return Next::kClose;
  return Next::kKeep;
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
