// The only file of the engine that calls the operating system's socket API.
#include "marvok/engine/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

namespace marvok::engine {

namespace {

using Clock = std::chrono::steady_clock;

// strerror_r returns an int (XSI) or the text (GNU), depending on the C library.
[[maybe_unused]] const char* PickErr(int, const char* buf) { return buf; }
// The GNU form may return a static string and leave buf untouched, so the returned pointer counts
// here, not the buffer.
[[maybe_unused]] const char* PickErr(const char* r, const char*) { return r; }

// The system's text for an errno value, lower-cased at the front.
std::string ErrText(int e) {
  char buf[256] = {0};
  std::string s = PickErr(strerror_r(e, buf, sizeof buf), buf);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string SockAddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  // Any other family, such as the AF_UNIX ends made by SocketPair, has no host and port to print.
  return "pipe";
}

std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

std::string SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockAddrText(ss);
}

// Turns off Nagle's delay so that small writes leave at once. A failure is ignored, as the
// connection works without the option.
void SetNoDelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Milliseconds left until the deadline for poll, rounded up; -1 without one.
int PollTimeout(std::optional<Clock::time_point> deadline, bool& expired) {
  expired = false;
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    expired = true;
    return 0;
  }
  // The cast truncates, so one is added: 2.3 ms left gives 3. Without it the last fraction of a
  // millisecond would become a timeout of 0 and the callers' loops would spin. The cap keeps the
  // value within poll's int.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

constexpr size_t kReadBuf = 64 * 1024;
// A read at least this long goes straight into the caller's buffer.
constexpr size_t kReadDirect = 16 * 1024;
// What a small read takes right after a direct one: a frame's head and tags.
constexpr size_t kHeadRead = 64;

// The pieces of one write as an iovec array, and how much of it is written.
class Pieces {
 public:
  // Borrows the caller's bytes, which must stay alive and unchanged until the write ends. Empty
  // pieces are dropped: Advance stops once its count is used up, so a trailing empty one would
  // keep Done false. The const_cast only satisfies iovec; sendmsg does not write through it.
  explicit Pieces(const std::vector<std::string_view>& pieces) {
    iov_.reserve(pieces.size());
    for (auto p : pieces)
      if (!p.empty()) iov_.push_back({const_cast<char*>(p.data()), p.size()});
  }
  bool Done() const { return at_ >= iov_.size(); }
  // One sendmsg of what is left (at most 512 pieces at once).
  ssize_t Send(int fd, int flags) {
    msghdr mh{};
    mh.msg_iov = iov_.data() + at_;
    // Linux refuses a message of more than 1024 pieces, so a longer list goes out over several
    // calls.
    mh.msg_iovlen = std::min<size_t>(iov_.size() - at_, 512);
    return ::sendmsg(fd, &mh, flags);
  }
  // n more bytes went out.
  void Advance(size_t n) {
    // Skips the pieces sent whole and trims the one sent in part. With pieces of 10 and 20 bytes
    // and n = 15, the first is passed, and the second then starts 5 bytes in with 15 left.
    while (n > 0 && at_ < iov_.size()) {
      if (n >= iov_[at_].iov_len) {
        n -= iov_[at_].iov_len;
        ++at_;
      } else {
        iov_[at_].iov_base = static_cast<char*>(iov_[at_].iov_base) + n;
        iov_[at_].iov_len -= n;
        n = 0;
      }
    }
  }

 private:
  std::vector<iovec> iov_;
  size_t at_ = 0;
};

// A connection over a non-blocking stream socket: each operation tries the call first and polls
// only on EAGAIN. One task may read while others write, since writers take turns on write_mu_ and
// the read buffer belongs to the reader alone. Close may come from any thread; users_ counts the
// calls in progress, and the descriptor is released only when none is left.
class SocketConn : public Conn {
 public:
  // Both addresses are read now and kept, because getpeername fails once the peer is gone.
  explicit SocketConn(int fd) : fd_(fd), remote_(PeerName(fd)), local_(SockName(fd)) {}
  // fd_ is -1 here when Close or the last Leave has already released it.
  ~SocketConn() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Serves what the buffer still holds, then receives until n bytes are there. The loop is entered
  // only with the buffer used up, so overwriting it loses nothing. For n = 20 on an empty buffer,
  // a receive of 100 bytes copies 20 and leaves rpos_ at 20 and rlen_ at 100 for the next call.
  utils::Error ReadFull(char* buf, size_t n) override {
    if (n == 0) return {};
    size_t got = 0;
    if (rpos_ < rlen_) {
      size_t take = std::min(rlen_ - rpos_, n);
      std::memcpy(buf, rbuf_.get() + rpos_, take);
      rpos_ += take;
      got = take;
    }
    while (got < n) {
      size_t want = n - got;
      // The whole of a large read goes straight to the caller, its tail too.
      bool direct = n >= kReadDirect;
      // A direct read needs the buffer as well, for the bytes that follow the caller's.
      if (!rbuf_) rbuf_.reset(new char[kReadBuf]);
      char* dst = direct ? buf + got : rbuf_.get();
      // Right after a large read the next frame is likely large too: its
      // head is read alone, so that its body goes straight to the caller's
      // buffer instead of through this one.
      size_t cap = direct ? want : lastDirect_ ? std::max(want, kHeadRead) : kReadBuf;
      lastDirect_ = direct;
      size_t r = 0;
      // A direct read also takes what follows it, up to a frame's head and
      // tags, into the buffer: the next frame's head then costs no receive
      // of its own.
      if (auto err = direct ? RecvSome(dst, cap, rbuf_.get(), kHeadRead, r) : RecvSome(dst, cap, nullptr, 0, r)) {
        // A stream that ends between two reads is a normal end; one that ends after part of the n
        // bytes has cut an item short, and the caller can tell the two apart.
        if (err.Text() == ERROR_EOF && got > 0) return utils::Error(ERROR_unexpected_EOF);
        return err;
      }
      if (direct) {
        // readv fills dst before the buffer, so only a surplus lies in rbuf_. With want 20000 and
        // r 20040, 20000 bytes count for the caller and rlen_ becomes 40; with r 5000, rlen_ is 0
        // and the loop receives again.
        size_t take = std::min(r, want);
        got += take;
        rpos_ = 0;
        rlen_ = r - take;
      } else {
        size_t take = std::min(r, want);
        std::memcpy(buf + got, rbuf_.get(), take);
        got += take;
        rpos_ = take;
        rlen_ = r;
      }
    }
    return {};
  }

  void SetBeforeWait(std::function<void()> fn) override { beforeWait_ = std::move(fn); }

  utils::Error Write(std::string_view data) override { return WriteBatch({data}); }

  // Returns once all pieces are out or an error ends the write, in which case a part may already
  // have gone. write_mu_ is held across the waits too, so the bytes of two batches never mix.
  utils::Error WriteBatch(const std::vector<std::string_view>& pieces) override {
    std::lock_guard<std::mutex> wl(write_mu_);
    if (!Enter()) return utils::Error(ERROR_closed_conn);
    utils::Error err = WriteLocked(pieces);
    Leave();
    return err;
  }

  // Waits neither for another writer nor for room in the socket. The value is the number of bytes
  // taken; a value short of the total without an error, 0 included, means the rest is still the
  // caller's to send.
  utils::Result<size_t> TryWriteBatch(const std::vector<std::string_view>& pieces) override {
    std::unique_lock<std::mutex> wl(write_mu_, std::try_to_lock);
    if (!wl.owns_lock()) return {0, {}};
    if (!Enter()) return {0, utils::Error(ERROR_closed_conn)};
    utils::Result<size_t> out{0, {}};
    // Every piece, as far as the socket takes them now: a batch of queued
    // frames is many pieces (a waiting sender's frame is its head and its
    // payloads).
    Pieces iov(pieces);
    while (!iov.Done()) {
      ssize_t w = iov.Send(fd_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
          out.err = utils::Error(Closed() ? std::string(ERROR_closed_conn) : "write: " + ErrText(errno));
        break;
      }
      out.value += static_cast<size_t>(w);
      iov.Advance(static_cast<size_t>(w));
    }
    Leave();
    return out;
  }

  // Writes as WriteBatch does, but gives up waiting for room at until and reports how many bytes
  // went out.
  utils::Result<size_t> WriteUntil(const std::vector<std::string_view>& pieces, Clock::time_point until) override {
    std::lock_guard<std::mutex> wl(write_mu_);
    if (!Enter()) return {0, utils::Error(ERROR_closed_conn)};
    utils::Result<size_t> out{0, {}};
    Pieces iov(pieces);
    while (!iov.Done()) {
      ssize_t w = iov.Send(fd_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // The earlier of the connection's own deadline and until bounds the wait. Whichever
          // passes, the caller gets a short count and no error, unlike WriteLocked, which reports
          // a timeout.
          auto d = Deadline(true);
          if (!d || until < *d) d = until;
          if (Closed()) {
            out.err = utils::Error(ERROR_closed_conn);
            break;
          }
          bool expired = false;
          int timeout = PollTimeout(d, expired);
          if (expired) break;  // what went out so far, no error
          pollfd p{fd_, POLLOUT, 0};
          if (::poll(&p, 1, timeout) < 0 && errno != EINTR) {
            out.err = utils::Error("poll: " + ErrText(errno));
            break;
          }
          continue;
        }
        out.err = utils::Error(Closed() ? std::string(ERROR_closed_conn) : "write: " + ErrText(errno));
        break;
      }
      out.value += static_cast<size_t>(w);
      iov.Advance(static_cast<size_t>(w));
    }
    Leave();
    return out;
  }

  // Zero stands for no deadline. A wait already inside poll keeps the timeout it was given; the
  // new value counts from the next time one is worked out.
  void SetDeadline(std::optional<Clock::time_point> t) override {
    deadline_.store(t ? t->time_since_epoch().count() : 0);
  }

  void SetWriteDeadline(std::optional<Clock::time_point> t) override {
    write_deadline_.store(t ? t->time_since_epoch().count() : 0);
  }

  // The shutdown wakes calls blocked in poll, which then find closed_ set. The descriptor itself
  // must wait for the last of them: closed earlier, its number could be reused by another open,
  // and a call still running would act on a foreign file.
  void Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (users_ == 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  bool Closed() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

  // The descriptor, held open until LeaveFd even across a Close; -1 when
  // closed already.
  int EnterFd() { return Enter() ? fd_ : -1; }
  // Pairs only with an EnterFd that did not return -1, because a refused Enter adds nothing to
  // users_.
  void LeaveFd() { Leave(); }

 private:
  // The fd stays open while a call is inside Enter/Leave, even across Close.
  bool Enter() {
    // Test and count share one lock, so Close sees either the new user or none that can still
    // start.
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    ++users_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lk(mu_);
    // The last call out after a Close releases the descriptor that Close had to leave open.
    if (--users_ == 0 && closed_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  // Reads use the common deadline alone; writes use the earlier of the two that are set. With a
  // common one of 900 and a write one of 500, a write gets 500 and a read 900; with the common one
  // at 0, a read has none.
  std::optional<Clock::time_point> Deadline(bool writing) const {
    auto v = deadline_.load();
    if (writing) {
      auto w = write_deadline_.load();
      if (w != 0 && (v == 0 || w < v)) v = w;
    }
    if (v == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(v));
  }

  // Waits until fd is ready for events, the deadline passes or Close is called.
  utils::Error WaitReady(short events) {
    for (;;) {
      // Checked in each round, so a Close during the wait is reported as such and not as a
      // timeout.
      if (Closed()) return utils::Error(ERROR_closed_conn);
      bool expired = false;
      int timeout = PollTimeout(Deadline(events == POLLOUT), expired);
      if (expired) return utils::Error(ERROR_io_timeout);
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return utils::Error("poll: " + ErrText(errno));
      }
      // Hang-up and error events count as ready too: the caller repeats its call and gets the real
      // outcome from that. On 0 the loop runs again and the deadline check decides.
      if (r > 0) return {};
    }
  }

  // Receives at least one byte into dst; ERROR_EOF at the end of the stream.
  // One receive into dst (cap bytes) and, when more is there, into extra.
  utils::Error RecvSome(char* dst, size_t cap, char* extra, size_t extraCap, size_t& got) {
    if (!Enter()) return utils::Error(ERROR_closed_conn);
    utils::Error err;
    iovec iov[2] = {{dst, cap}, {extra, extraCap}};
    for (;;) {
      ssize_t r = extra ? ::readv(fd_, iov, 2) : ::recv(fd_, dst, cap, 0);
      if (r > 0) {
        got = static_cast<size_t>(r);
        break;
      }
      if (r == 0) {
        // A receive of 0 bytes follows both the peer's end of stream and the shutdown in Close,
        // and only closed_ tells them apart.
        err = utils::Error(Closed() ? ERROR_closed_conn : ERROR_EOF);
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Runs each time a receive finds nothing, so possibly more than once in one ReadFull; the
        // function must bear being called again with nothing new to do. It runs on the reading
        // task, outside mu_.
        if (beforeWait_) beforeWait_();
        // Leaves the loop instead of returning, so that the Leave below still balances Enter.
        if ((err = WaitReady(POLLIN))) break;
        continue;
      }
      err = utils::Error(Closed() ? std::string(ERROR_closed_conn) : "read: " + ErrText(errno));
      break;
    }
    Leave();
    return err;
  }

  // The caller holds write_mu_ and is inside Enter/Leave, which is why the early returns here need
  // no clean-up.
  utils::Error WriteLocked(const std::vector<std::string_view>& pieces) {
    Pieces iov(pieces);
    while (!iov.Done()) {
      ssize_t w = iov.Send(fd_, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // Room for a single byte ends the wait; the next Send goes on where Advance left off.
          if (auto err = WaitReady(POLLOUT)) return err;
          continue;
        }
        if (Closed()) return utils::Error(ERROR_closed_conn);
        return utils::Error("write: " + ErrText(errno));
      }
      iov.Advance(static_cast<size_t>(w));
    }
    return {};
  }

  int fd_;
  const std::string remote_, local_;
  // Guards closed_, users_ and the change of fd_ to -1.
  mutable std::mutex mu_;
  bool closed_ = false;
  int users_ = 0;
  // Taken before mu_, never while holding it. Close does not take it, and so can break off a write
  // that is waiting.
  std::mutex write_mu_;
  // Steady-clock ticks, 0 for none; atomic because they may be set while another thread works out
  // a wait.
  std::atomic<Clock::rep> deadline_{0};
  std::atomic<Clock::rep> write_deadline_{0};
  // Read buffer; touched only by the one reading task.
  std::unique_ptr<char[]> rbuf_;
  // The unread bytes are those from rpos_ up to rlen_; the buffer is empty when the two are equal.
  size_t rpos_ = 0, rlen_ = 0;
  bool lastDirect_ = false;  // the last receive went to the caller's buffer
  std::function<void()> beforeWait_;  // the reading task's, run before a read waits
};

// Accepts by polling the listening socket together with a wake pipe, so that Close can end an
// Accept that waits without a timeout. As with SocketConn, users_ keeps the descriptors open until
// the last Accept has left.
class SocketListener : public Listener {
 public:
  SocketListener(int fd, int wake_r, int wake_w)
      : fd_(fd), wake_r_(wake_r), wake_w_(wake_w), addr_(SockName(fd)) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // Asks the socket rather than the caller, so a listener opened on port 0 reports the port the
    // system chose.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
  }
  ~SocketListener() override { CloseFds(); }

  utils::Result<std::shared_ptr<Conn>> Accept() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return {nullptr, utils::Error(ClosedText())};
      ++users_;
    }
    utils::Result<std::shared_ptr<Conn>> out;
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The close is tested before poll's own failure and before accept, so a connection arriving
      // at the same moment is not taken after Close.
      if (Closed() || (r > 0 && p[1].revents)) {
        out.err = utils::Error(ClosedText());
        break;
      }
      if (r < 0) {
        out.err = utils::Error("accept tcp " + addr_ + ": poll: " + ErrText(errno));
        break;
      }
      // The listening socket does not block either: with several Accept calls woken by one
      // connection, the losers get EAGAIN and poll again. The new socket must be non-blocking,
      // since SocketConn relies on EAGAIN to honour its deadlines.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c >= 0) {
        SetNoDelay(c);
        out.value = std::make_shared<SocketConn>(c);
        break;
      }
      // ECONNABORTED means that one peer gave up before it was accepted; the listener itself is
      // still good.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
      out.err = utils::Error("accept tcp " + addr_ + ": " + ErrText(errno));
      break;
    }
    std::lock_guard<std::mutex> lk(mu_);
    // When Close found this call running it left the descriptors open, and the last Accept out
    // closes them.
    if (--users_ == 0 && closed_) CloseFdsLocked();
    return out;
  }

  void Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    // The byte is never read back, so the pipe stays readable and wakes all waiting Accept calls,
    // not just one.
    char b = 1;
    ssize_t w = ::write(wake_w_, &b, 1);
    (void)w;
    if (users_ == 0) CloseFdsLocked();
  }

  bool Closed() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  std::string Addr() const override { return addr_; }
  uint16_t Port() const override { return port_; }

 private:
  std::string ClosedText() const { return "accept tcp " + addr_ + ": " + ERROR_closed_conn; }
  void CloseFds() {
    std::lock_guard<std::mutex> lk(mu_);
    CloseFdsLocked();
  }
  void CloseFdsLocked() {
    // Setting each to -1 makes a second call harmless, as when the destructor follows Close.
    for (int* f : {&fd_, &wake_r_, &wake_w_}) {
      if (*f >= 0) ::close(*f);
      *f = -1;
    }
  }

  int fd_, wake_r_, wake_w_;
  const std::string addr_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  bool closed_ = false;
  int users_ = 0;
};

// Turns "[::1]" into "::1": getaddrinfo takes no brackets, and JoinHostPort would add a second
// pair.
std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Waits on many connections at once, with a pipe as an extra entry so that another thread can end
// the wait.
class PollWaiter : public ReadyWaiter {
 public:
  PollWaiter(int r, int w) : r_(r), w_(w) {}
  ~PollWaiter() override {
    ::close(r_);
    ::close(w_);
  }

  // Returns the positions in conns that are ready to read. An empty result means the deadline
  // passed, Wake was called or poll failed, so the caller has to look at its own state.
  std::vector<size_t> Wait(const std::vector<Conn*>& conns, std::optional<Clock::time_point> deadline) override {
    std::vector<size_t> ready;
    std::vector<pollfd> fds;
    std::vector<size_t> index;
    std::vector<SocketConn*> entered;
    fds.reserve(conns.size() + 1);
    fds.push_back(pollfd{r_, POLLIN, 0});
    for (size_t i = 0; i < conns.size(); ++i) {
      auto* sc = dynamic_cast<SocketConn*>(conns[i]);
      int fd = sc ? sc->EnterFd() : -1;
      if (fd < 0) {
        // A connection that is closed, or not of this kind, cannot be polled. It counts as ready,
        // so that the caller meets the error in its next read.
        ready.push_back(i);
        continue;
      }
      entered.push_back(sc);
      fds.push_back(pollfd{fd, POLLIN, 0});
      index.push_back(i);
    }
    // With such an entry there is no poll at all: the others are not looked at in this call, and a
    // pending wake byte stays for the next one.
    if (ready.empty()) {
      bool expired = false;
      int timeout = PollTimeout(deadline, expired);
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (r > 0) {
        if (fds[0].revents) {
          char buf[64];
          // Empties the pipe, so several Wake calls end one wait together. The read end is
          // non-blocking, which is what ends this loop.
          while (::read(r_, buf, sizeof buf) > 0) {
          }
        }
        for (size_t k = 1; k < fds.size(); ++k)
          if (fds[k].revents) ready.push_back(index[k - 1]);
      }
    }
    // Gives back each descriptor taken above; one closed during the wait is released here.
    for (auto* sc : entered) sc->LeaveFd();
    return ready;
  }

  void Wake() override {
    // If the pipe is full the write fails without blocking, and nothing is lost: the pipe is
    // readable already.
    char b = 1;
    (void)!::write(w_, &b, 1);
  }

 private:
  int r_, w_;
};

}  // namespace

utils::Result<std::shared_ptr<ReadyWaiter>> ReadyWaiter::New() {
  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return {nullptr, utils::Error(ErrText(errno))};
  return {std::make_shared<PollWaiter>(p[0], p[1]), {}};
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep its own colons apart
// from the port's.
std::string JoinHostPort(const std::string& host, uint64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// Splits at the last colon. "[::1]:80" has it right after the bracket and gives "::1" and "80"; a
// bare "::1" leaves a colon in the host and is refused. The port is not checked to be a number and
// may be empty, as in "host:".
utils::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hp) {
  auto bad = [&](const char* why) {
    return utils::Result<std::pair<std::string, std::string>>{{}, utils::Error("address " + hp + ": " + why)};
  };
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return bad("missing port in address");
  std::string host;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string::npos) return bad("missing ']' in address");
    // "[::1]" lands here: its last colon lies inside the brackets, and the text ends at the
    // bracket, so the port is missing.
    if (end + 1 != colon) return bad(end + 1 == hp.size() ? "missing port in address" : "unexpected ']' in address");
    host = hp.substr(1, end - 1);
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string::npos) return bad("too many colons in address");
    if (host.find_first_of("[]") != std::string::npos) return bad("unexpected '[' in address");
  }
  std::string port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string::npos) return bad("unexpected ']' in address");
  return {{host, port}, {}};
}

utils::Result<std::shared_ptr<Listener>> ListenTCP4(const std::string& host, uint32_t port) {
  std::string hostport = host + ":" + std::to_string(port);
  // Checked before the cast to 16 bits, which would turn 65537 into port 1.
  if (port > 65535) return {nullptr, utils::Error("address " + hostport + ": invalid port")};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (host.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    // Not a dotted address, so the name is looked up and its first IPv4 address is used.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res)
      return {nullptr, utils::Error("lookup " + host + ": " + std::string(gai_strerror(rc)))};
    sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {nullptr, utils::Error("listen tcp " + hostport + ": socket: " + ErrText(errno))};
  // Lets a restarted node bind its port again while old connections still linger in TIME_WAIT.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return {nullptr, utils::Error("listen tcp " + hostport + ": bind: " + ErrText(e))};
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, utils::Error("listen tcp " + hostport + ": listen: " + ErrText(e))};
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, utils::Error("listen tcp " + hostport + ": pipe: " + ErrText(e))};
  }
  // The listener owns all three descriptors from here on.
  return {std::make_shared<SocketListener>(fd, p[0], p[1]), {}};
}

utils::Result<std::shared_ptr<Conn>> DialTimeout(const std::string& host_in, uint32_t port,
                                                 std::chrono::milliseconds timeout) {
  std::string host = StripBrackets(host_in);
  std::string what = "dial tcp " + JoinHostPort(host, port);
  if (port > 65535) return {nullptr, utils::Error(what + ": invalid port")};
  // One deadline covers all addresses, and the time the lookup takes is deducted from it.
  auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string ps = std::to_string(port);
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), ps.c_str(), &hints, &res);
  if (rc != 0 || !res) return {nullptr, utils::Error(what + ": lookup: " + std::string(gai_strerror(rc)))};
  // Holds the latest failure; when no address works, it is the only one reported.
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = "socket: " + ErrText(errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS is the usual answer of a non-blocking connect. After EINTR the connect also goes
    // on in the background, so both are waited for below.
    if (r != 0 && errno != EINPROGRESS && errno != EINTR) {
      last = "connect: " + ErrText(errno);
      ::close(fd);
      continue;
    }
    if (r != 0) {
      bool ok = false;
      for (;;) {
        bool expired = false;
        int t = PollTimeout(deadline, expired);
        if (expired) {
          last = ERROR_io_timeout;
          break;
        }
        pollfd p{fd, POLLOUT, 0};
        int pr = ::poll(&p, 1, t);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) {
          last = "poll: " + ErrText(errno);
          break;
        }
        if (pr == 0) continue;
        // A failed connect makes the socket writable as well; SO_ERROR tells which of the two it
        // was.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
          last = "connect: " + ErrText(soerr);
          break;
        }
        ok = true;
        break;
      }
      if (!ok) {
        ::close(fd);
        // The deadline is shared, so after a timeout the remaining addresses have no time left;
        // any other failure moves on to the next one.
        if (last == ERROR_io_timeout) break;
        continue;
      }
    }
    ::freeaddrinfo(res);
    SetNoDelay(fd);
    return {std::make_shared<SocketConn>(fd), {}};
  }
  ::freeaddrinfo(res);
  return {nullptr, utils::Error(what + ": " + last)};
}

// Two connected ends inside this process, with the same buffering, deadline and close behaviour as
// a TCP connection, as both are SocketConn. Their addresses read "pipe".
utils::Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> SocketPair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
    return {{}, utils::Error("socketpair: " + ErrText(errno))};
  return {{std::make_shared<SocketConn>(sv[0]), std::make_shared<SocketConn>(sv[1])}, {}};
}

}  // namespace marvok::engine
