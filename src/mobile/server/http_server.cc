#include "mobile/server/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "utils/bounded_pool.h"
#include "utils/limiter.h"
#include "utils/plainlog.h"

namespace mobile::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

namespace {

// A worker set of the server (the route workers and the quick pool): the
// shared bounded pool, its faults printed as the server's own lines.
utils::BoundedPoolOptions WorkerPool(const char* name, size_t threads, size_t queued,
                                       std::chrono::milliseconds idle) {
  utils::BoundedPoolOptions o;
  o.name = name;
  o.threads = threads;
  o.queued = queued;
  o.idle = idle;
  o.fault = [](const char* what) {
    if (what)
      PLOGLN("http worker fault:", what);
    else
      PLOGLN("http worker fault");
  };
  return o;
}

// Calls fn(false) unless Call came first: a reply whose hand-over never ran
// (the loop had ended) is reported as not written.
class DoneOnce {
 public:
  explicit DoneOnce(std::function<void(bool)> fn) : fn_(std::move(fn)) {}
  ~DoneOnce() { Call(false); }
  void Call(bool written) {
    if (auto fn = std::exchange(fn_, nullptr)) fn(written);
  }

 private:
  std::function<void(bool)> fn_;
};

std::string StatusLine(int status) {
  auto text = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(text.data(), text.size()) + "\r\n";
}

}  // namespace

class Conn;

struct Responder::State {
  std::shared_ptr<asio::io_context> ioc;
  std::weak_ptr<Conn> conn;
  std::atomic<bool> sent{false};
  std::atomic<bool> gone{false};
};

class HttpServer::Impl {
 public:
  Impl(HttpLimits l, Router r, std::function<HttpReply()> nf)
      : limits(l),
        router(std::move(r)),
        notFound(std::move(nf)),
        connections("http connections", l.maxConnections),
        ioc(std::make_shared<asio::io_context>(1)),
        work(asio::make_work_guard(*ioc)),
        acceptor(*ioc),
        acceptPause(*ioc),
        stopGrace(*ioc),
        workers(WorkerPool("http route workers", l.workers, 0, l.workerIdle)),
        quick(WorkerPool("http quick routes", l.quickWorkers, l.maxConnections, l.workerIdle)) {}

  void DoAccept();
  void Remove(Conn* c) {
    conns.erase(c);
    if (stopping && conns.empty()) stopGrace.cancel();  // nothing left to answer
  }
  // Closes the connections; with spareHandling those whose request is being
  // handled are left to write their reply (which then closes them).
  void CloseAll(bool spareHandling = false);

  const HttpLimits limits;
  const Router router;
  const std::function<HttpReply()> notFound;
  // Each open connection holds a place (its Conn gives it back on Close).
  utils::Limiter connections;
  std::shared_ptr<asio::io_context> ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  tcp::acceptor acceptor;
  asio::steady_timer acceptPause;
  asio::steady_timer stopGrace;  // how long a stop lets handled requests answer
  utils::BoundedPool workers, quick;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;  // on the loop only
  std::atomic<bool> stopping{false};
  std::atomic<bool> listening{false};
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(HttpServer::Impl& s, tcp::socket sock, utils::Limiter::Guard place)
      : srv_(s), place_(std::move(place)), sock_(std::move(sock)), timer_(*s.ioc) {}

  void Start() { StartRequest(); }

  // On the loop: the reply of the request being handled.
  void Reply(HttpReply r, std::shared_ptr<DoneOnce> done);
  void Close();
  bool Handling() const { return phase_ == Phase::kHandling; }

 private:
  enum class Phase { kHead, kBody, kHandling, kWriting, kLinger, kClosed };

  void Arm(Clock::time_point deadline) {
    timedOut_ = false;
    const uint64_t gen = ++timerGen_;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), gen](const ErrorCode& ec) {
      if (ec || gen != self->timerGen_ || self->phase_ == Phase::kClosed) return;
      self->timedOut_ = true;
      ErrorCode ignored;
      self->sock_.cancel(ignored);
    });
  }
  void Disarm() {
    ++timerGen_;
    timer_.cancel();
  }

  void StartRequest();
  void OnHead(const ErrorCode& ec);
  void ReadBody();
  void OnBody(const ErrorCode& ec);
  void Dispatch();
  void Watch();
  void Linger();
  void DrainSome();
  // The reply of a request whose body is not taken: the connection closes
  // after it.
  void Refuse(HttpReply r) {
    r.close = true;
    Reply(std::move(r), nullptr);
  }

  HttpServer::Impl& srv_;
  utils::Limiter::Guard place_;  // among the server's connections
  tcp::socket sock_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  bool timedOut_ = false;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Phase phase_ = Phase::kHead;
  Clock::time_point readDeadline_;
  const HttpServer::Route* route_ = nullptr;
  HttpRequest req_;
  bool keepAlive_ = false;
  size_t served_ = 0;
  bool watching_ = false;
  bool startAfterWatch_ = false;
  std::shared_ptr<Responder::State> pending_;
  std::string out_;
  std::array<char, 4096> drain_{};
  size_t drained_ = 0;
};

void Conn::StartRequest() {
  if (phase_ == Phase::kClosed) return;
  if (watching_) {  // the watch's read still owns the buffer
    startAfterWatch_ = true;
    return;
  }
  if (srv_.stopping) return Close();
  parser_.emplace();
  parser_->header_limit(16 * 1024);
  // The body bound is checked once the head is known (the route answers it).
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  route_ = nullptr;
  pending_.reset();
  phase_ = Phase::kHead;
  const auto now = Clock::now();
  readDeadline_ = now + srv_.limits.readTimeout;
  Arm(std::min(readDeadline_, now + srv_.limits.headTimeout));
  http::async_read_header(sock_, buf_, *parser_,
                          [self = shared_from_this()](const ErrorCode& ec, size_t) { self->OnHead(ec); });
}

void Conn::OnHead(const ErrorCode& ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec) return Close();  // late, gone or not HTTP: no route to answer
  const auto& h = parser_->get();
  req_ = HttpRequest{};
  req_.method = std::string(h.method_string());
  req_.target = std::string(h.target());
  auto q = req_.target.find('?');
  req_.path = req_.target.substr(0, q);
  if (q != std::string::npos) req_.query = req_.target.substr(q + 1);
  req_.contentType = std::string(h[http::field::content_type]);
  keepAlive_ = h.keep_alive() && served_ + 1 < srv_.limits.keepAliveMax;
  route_ = srv_.router(req_.path);
  if (route_ == nullptr) return Refuse(srv_.notFound());
  if (auto n = parser_->content_length(); n && *n > srv_.limits.maxBody)
    return Refuse(route_->bodyError(BodyError::kTooLarge));
  if (parser_->is_done()) return Dispatch();
  parser_->body_limit(srv_.limits.maxBody);  // chunked bodies: checked chunk by chunk
  phase_ = Phase::kBody;
  Arm(readDeadline_);
  if (beast::iequals(h[http::field::expect], "100-continue")) {
    out_ = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(sock_, asio::buffer(out_), [self = shared_from_this()](const ErrorCode& ec, size_t) {
      if (ec) return self->OnBody(ec);
      self->ReadBody();
    });
    return;
  }
  ReadBody();
}

void Conn::ReadBody() {
  if (phase_ == Phase::kClosed) return;
  http::async_read(sock_, buf_, *parser_, [self = shared_from_this()](const ErrorCode& ec, size_t) {
    self->OnBody(ec);
  });
}

void Conn::OnBody(const ErrorCode& ec) {
  if (phase_ == Phase::kClosed) return;
  if (ec == http::error::body_limit) return Refuse(route_->bodyError(BodyError::kTooLarge));
  if (ec) {
    // Too slow, or a body that breaks its framing: the route's own error. A
    // client that has gone gets nothing.
    const bool framing = ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
                         ec != http::error::partial_message && ec != http::error::end_of_stream;
    if (timedOut_ || framing) return Refuse(route_->bodyError(BodyError::kUnreadable));
    return Close();
  }
  Dispatch();
}

void Conn::Dispatch() {
  req_.body = std::move(parser_->get().body());
  parser_.reset();
  phase_ = Phase::kHandling;
  Disarm();
  auto st = std::make_shared<Responder::State>();
  st->ioc = srv_.ioc;
  st->conn = weak_from_this();
  pending_ = st;
  const HttpServer::Route* r = route_;
  if (r->runs == HttpServer::Runs::kLoop) {
    Watch();
    if (r->respond) return r->respond(req_, Responder(st));
    return Responder(st).Send(r->handle(req_));
  }
  utils::BoundedPool& pool = r->runs == HttpServer::Runs::kWork ? srv_.workers : srv_.quick;
  bool taken = pool.Submit([r, st, req = std::move(req_)] {
    HttpReply out = r->handle(req);
    Responder(st).Send(std::move(out));
  });
  if (!taken) {
    pending_.reset();
    HttpReply busy = r->busy ? r->busy() : HttpReply{503, "busy", "", false};
    return Reply(std::move(busy), nullptr);
  }
  Watch();
}

// While a request is handled: notices a client that goes away (its
// connection is closed, and a reply for it reaches nobody) and keeps what a
// client sends ahead (its next request), up to 64 KiB.
void Conn::Watch() {
  if (watching_ || phase_ != Phase::kHandling || buf_.size() >= 64 * 1024) return;
  watching_ = true;
  sock_.async_read_some(buf_.prepare(4096), [self = shared_from_this()](const ErrorCode& ec, size_t n) {
    self->watching_ = false;
    if (!ec) self->buf_.commit(n);
    if (self->phase_ == Phase::kHandling) {
      if (ec && ec != asio::error::operation_aborted) {
        if (self->pending_) self->pending_->gone = true;
        return self->Close();
      }
      if (!ec) return self->Watch();
    }
    if (self->startAfterWatch_) {
      self->startAfterWatch_ = false;
      self->StartRequest();
    }
  });
}

void Conn::Reply(HttpReply r, std::shared_ptr<DoneOnce> done) {
  if (phase_ == Phase::kClosed || phase_ == Phase::kWriting || phase_ == Phase::kLinger) {
    if (done) done->Call(false);
    return;
  }
  if (pending_ && pending_->gone) {
    if (done) done->Call(false);
    return Close();
  }
  if (watching_) {
    ErrorCode ignored;
    sock_.cancel(ignored);  // the watch ends; a new read starts after the reply
  }
  const bool close = r.close || !keepAlive_ || srv_.stopping;
  out_ = StatusLine(r.status);
  if (!r.contentType.empty()) out_ += "Content-Type: " + r.contentType + "\r\n";
  out_ += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  if (close) out_ += "Connection: close\r\n";
  out_ += "\r\n";
  out_ += r.body;
  phase_ = Phase::kWriting;
  Arm(Clock::now() + srv_.limits.writeTimeout);
  asio::async_write(sock_, asio::buffer(out_),
                    [self = shared_from_this(), done, close](const ErrorCode& ec, size_t) {
                      if (done) done->Call(!ec);
                      if (self->phase_ == Phase::kClosed) return;
                      if (ec) return self->Close();
                      if (close) return self->Linger();
                      self->served_++;
                      self->StartRequest();
                    });
}

// Stops sending and reads what the client still sends, for a short while,
// so that closing does not reset the connection under the reply.
void Conn::Linger() {
  phase_ = Phase::kLinger;
  ErrorCode ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
  Arm(Clock::now() + srv_.limits.lingerTimeout);
  drained_ = 0;
  DrainSome();
}

void Conn::DrainSome() {
  sock_.async_read_some(asio::buffer(drain_), [self = shared_from_this()](const ErrorCode& ec, size_t n) {
    if (self->phase_ == Phase::kClosed) return;
    self->drained_ += n;
    if (ec || self->drained_ > (16u << 20)) return self->Close();
    self->DrainSome();
  });
}

void Conn::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  if (pending_) pending_->gone = true;
  Disarm();
  ErrorCode ignored;
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
  place_.Release();
  srv_.Remove(this);
}

void HttpServer::Impl::DoAccept() {
  acceptor.async_accept(*ioc, [this](const ErrorCode& ec, tcp::socket sock) {
    if (!acceptor.is_open() || stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors, for instance: try again shortly, without spinning.
      acceptPause.expires_after(std::chrono::milliseconds(50));
      acceptPause.async_wait([this](const ErrorCode& e) {
        if (!e) DoAccept();
      });
      return;
    }
    auto place = connections.TryAcquire();
    if (!place) {
      ErrorCode ignored;
      sock.close(ignored);
    } else {
      ErrorCode ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      auto c = std::make_shared<Conn>(*this, std::move(sock), std::move(place));
      conns.emplace(c.get(), c);
      c->Start();
    }
    DoAccept();
  });
}

void HttpServer::Impl::CloseAll(bool spareHandling) {
  ErrorCode ignored;
  acceptor.close(ignored);
  acceptPause.cancel();
  std::vector<std::shared_ptr<Conn>> all;
  for (auto& [p, w] : conns)
    if (auto c = w.lock())
      if (!spareHandling || !c->Handling()) all.push_back(std::move(c));
  for (auto& c : all) c->Close();
}

void Responder::Send(HttpReply r, std::function<void(bool)> done) const {
  auto once = std::make_shared<DoneOnce>(std::move(done));
  if (!s_ || s_->sent.exchange(true)) return;  // once calls done(false)
  asio::post(*s_->ioc, [conn = s_->conn, r = std::move(r), once]() mutable {
    auto c = conn.lock();
    if (!c) return;  // once calls done(false)
    c->Reply(std::move(r), once);
  });
}

bool Responder::Gone() const { return !s_ || s_->gone.load(); }

HttpServer::HttpServer(HttpLimits limits, Router router, std::function<HttpReply()> notFound)
    : impl_(std::make_unique<Impl>(limits, std::move(router), std::move(notFound))) {}

HttpServer::~HttpServer() {
  Stop();
  impl_->workers.Stop();
  impl_->quick.Stop();
}

utils::Error HttpServer::Listen(const std::string& host, uint16_t port) {
  auto& a = impl_->acceptor;
  ErrorCode ec;
  tcp::resolver resolver(*impl_->ioc);
  auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service,
                                ec);
  if (ec || found.empty()) return utils::Error("lookup " + host + ": " + (ec ? ec.message() : "no address"));
  tcp::endpoint ep = *found.begin();
  a.open(ep.protocol(), ec);
  if (ec) return utils::Error(ec.message());
  // SO_REUSEADDR only: a port in TIME_WAIT is taken again, a port that any
  // other socket listens on is not.
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (!ec) a.listen(1024, ec);
  if (ec) {
    ErrorCode ignored;
    a.close(ignored);
    if (ec == asio::error::address_in_use) return utils::Error(ERROR_address_in_use);
    return utils::Error(ec.message());
  }
  port_ = a.local_endpoint(ec).port();
  impl_->listening = true;
  impl_->DoAccept();
  return {};
}

void HttpServer::Run() {
  impl_->ioc->run();
  impl_->workers.Stop();
  impl_->quick.Stop();
}

void HttpServer::Stop() {
  if (impl_->stopping.exchange(true)) return;
  Impl* impl = impl_.get();
  asio::post(*impl->ioc, [impl] {
    // A request being handled still gets its reply (a stop ends the waits
    // of the routes that wait on the node), for a short while.
    impl->CloseAll(true);
    impl->work.reset();
    if (impl->conns.empty()) return;
    impl->stopGrace.expires_after(std::chrono::seconds(2));
    impl->stopGrace.async_wait([impl](const ErrorCode&) { impl->CloseAll(); });
  });
}

HttpServer::Load HttpServer::Current() const {
  Load l;
  l.connections = impl_->connections.InUse();
  l.working = impl_->workers.Working() + impl_->quick.Working();
  l.threads = impl_->workers.Threads() + impl_->quick.Threads();
  return l;
}

}  // namespace mobile::server
