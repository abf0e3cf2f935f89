#include "marvok/engine/engine.h"

#include <algorithm>
#include <cinttypes>

#include "marvok/config/config.h"
#include "marvok/engine/log.h"
#include "marvok/engine/session_conn.h"
#include "utils/go.h"

namespace marvok::engine {

Engine::Engine(std::string name, EngineSettings settings)
    : name_(std::move(name)),
      settings_(settings),
      dispatch_(HandlerScheduler::New([&] {
        DispatchLimits l;
        l.running = settings.handlerTasks;
        l.perLane = settings.handlerTasksPerSession;
        l.laneFrames = settings.handlerQueueFrames;
        l.laneBytes = settings.handlerQueueBytes;
        l.waiting = settings.handlerWaits;
        l.waitingPerLane = settings.handlerWaitsPerSession;
        return l;
      }())),
      budget_(FrameBudget::New(settings.frameBudgetBytes, settings.smallFrameBody)),
      ctx_(utils::Context::WithCancel(nullptr)) {}

std::shared_ptr<Engine> Engine::NewEngine(const std::string& name, EngineSettings settings) {
  return std::shared_ptr<Engine>(new Engine(name, settings));
}

void Engine::SetAuth(std::shared_ptr<Auth> auth) {
  if (!auth) return;
  std::lock_guard<std::mutex> lk(mu_);
  auth_ = std::move(auth);
}

void Engine::SetCloseCallback(CloseCallback cb) {
  std::lock_guard<std::mutex> lk(mu_);
  closecallback_ = std::move(cb);
}

void Engine::SetInlineOf(InlineOf fn) {
  std::lock_guard<std::mutex> lk(mu_);
  inlineOf_ = fn ? std::make_shared<const InlineOf>(std::move(fn)) : nullptr;
}

void Engine::SetKeptPeer(std::function<bool(const std::string& name)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  keptPeer_ = std::move(fn);
}

std::shared_ptr<const InlineOf> Engine::inlineOf() const {
  std::lock_guard<std::mutex> lk(mu_);
  return inlineOf_;
}

CloseCallback Engine::closecallback() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closecallback_;
}

std::shared_ptr<Auth> Engine::auth() const {
  std::lock_guard<std::mutex> lk(mu_);
  return auth_;
}

void Engine::RegisterMsg(uint64_t msgId, MsgHandler handler) {
  MLOG_D("register message id %" PRIu64, msgId);
  router_.AddRouter(msgId, std::move(handler));
}

void Engine::RegisterQuickMsg(uint64_t msgId, MsgHandler handler) {
  MLOG_D("register quick message id %" PRIu64, msgId);
  router_.AddRouter(msgId, std::move(handler), true);
}

utils::Error Engine::Listen(const std::string& ip, uint32_t port, bool async) {
  std::string host = ip + ":" + std::to_string(port);
  {
    std::lock_guard<std::mutex> lk(mu_);
    tcpHost_ = host;
  }
  auto [lis, err] = ListenTCP4(ip, port);
  if (err) {
    MLOG_E("%s", err.c_str());
    return err;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    lis_ = lis;
  }
  MLOG_D("Listen to an IP：%s", host.c_str());
  startAccept(lis, async);
  return {};
}

utils::Error Engine::ListenByListener(std::shared_ptr<Listener> listener, bool async) {
  std::shared_ptr<Listener> lis;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (listener) lis_ = std::move(listener);
    lis = lis_;
  }
  if (lis) startAccept(lis, async);
  return {};
}

void Engine::startAccept(const std::shared_ptr<Listener>& lis, bool async) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    accepting_.insert(lis.get());
  }
  if (!async) {
    listener(lis);
    return;
  }
  auto self = shared_from_this();
  try {
    utils::Go([self, lis] { self->listener(lis); });
  } catch (...) {
    std::lock_guard<std::mutex> lk(mu_);
    accepting_.erase(lis.get());
    MLOG_E("could not start the accept task");
  }
}

void Engine::listener(const std::shared_ptr<Listener>& lis) {
  auto stop = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    if (!isSuspend_) return false;
    accepting_.erase(lis.get());
    return true;
  };
  for (;;) {
    if (stop()) return;
    auto accepted = lis->Accept();
    if (accepted.err) {
      if (lis->Closed()) {
        std::lock_guard<std::mutex> lk(mu_);
        accepting_.erase(lis.get());
        return;
      }
      // A failing accept (out of descriptors, say) is retried after a pause.
      ctx_->WaitFor(settings_.acceptErrorPause);
      continue;
    }
    std::shared_ptr<Conn> conn = std::move(accepted.value);
    if (stop()) {
      conn->Close();
      return;
    }
    waitFirstBytes(std::move(conn));
  }
}

// A connection holds no task and no handshake place until it has sent
// something: silent connections, however many, only ever fill the room,
// where the oldest gives way to each newcomer.
void Engine::waitFirstBytes(std::shared_ptr<Conn> conn) {
  std::shared_ptr<Conn> evicted;
  bool start = false;
  std::shared_ptr<ReadyWaiter> waiter;
  {
    std::lock_guard<std::mutex> lk(roomMu_);
    if (!roomWaiter_) {
      auto [w, err] = ReadyWaiter::New();
      if (err) {
        MLOG_E("could not wait for first bytes: %s", err.c_str());
      } else {
        roomWaiter_ = w;
      }
    }
    waiter = roomWaiter_;
    if (waiter) {
      if (room_.size() >= std::max<size_t>(1, settings_.firstByteRoom)) {
        evicted = std::move(room_.front().conn);
        room_.pop_front();
        if (roomEvicted_++ % 1000 == 0)
          MLOG_W_LIMITED("too many connections wait for their first bytes (%zu), the oldest closed", room_.size() + 1);
      }
      room_.push_back(Waiter{conn, std::chrono::steady_clock::now()});
      if (!roomRunning_) start = roomRunning_ = true;
    }
  }
  if (evicted) evicted->Close();
  if (!waiter) {  // no room at all: straight to a handshake task
    startHandshake(std::move(conn));
    return;
  }
  if (start) {
    auto self = shared_from_this();
    try {
      utils::Go([self] { self->roomLoop(); });
    } catch (...) {
      std::lock_guard<std::mutex> lk(roomMu_);
      roomRunning_ = false;
      MLOG_E("could not start the first-byte task");
    }
  }
  waiter->Wake();
}

void Engine::roomLoop() {
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<Conn*> raw;
  for (;;) {
    std::shared_ptr<ReadyWaiter> waiter;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::vector<std::shared_ptr<Conn>> expired;
    {
      std::lock_guard<std::mutex> lk(roomMu_);
      const auto now = std::chrono::steady_clock::now();
      if (Destroyed()) {
        for (auto& w : room_) expired.push_back(std::move(w.conn));
        room_.clear();
      }
      while (!room_.empty() && now - room_.front().since >= settings_.firstByteTimeout) {
        expired.push_back(std::move(room_.front().conn));
        room_.pop_front();
      }
      // An empty room ends the task; the next arrival starts another.
      if (room_.empty()) roomRunning_ = false;
      if (roomRunning_) {
        conns.clear();
        for (auto& w : room_) conns.push_back(w.conn);
        deadline = room_.front().since + settings_.firstByteTimeout;
        waiter = roomWaiter_;
      }
    }
    for (auto& c : expired) c->Close();
    if (!waiter) return;
    raw.clear();
    for (auto& c : conns) raw.push_back(c.get());
    auto ready = waiter->Wait(raw, deadline);
    if (ready.empty()) continue;
    std::vector<std::shared_ptr<Conn>> go;
    {
      std::lock_guard<std::mutex> lk(roomMu_);
      for (size_t i : ready) {
        auto it = std::find_if(room_.begin(), room_.end(), [&](const Waiter& w) { return w.conn == conns[i]; });
        if (it == room_.end()) continue;  // evicted meanwhile
        go.push_back(std::move(it->conn));
        room_.erase(it);
      }
    }
    for (auto& c : go) startHandshake(std::move(c));
  }
}

void Engine::startHandshake(std::shared_ptr<Conn> conn) {
  std::string host = conn->RemoteAddr();
  if (auto split = SplitHostPort(host); !split.err) host = split.value.first;
  utils::Limiter::SharedGuard place(takeHandshake(host));
  if (!place) {
    conn->Close();
    return;
  }
  auto self = shared_from_this();
  try {
    utils::Go([self, conn, place] {
      self->newConnect(conn);
      place.Release();
    });
  } catch (...) {
    place.Release();
    conn->Close();
  }
}

size_t Engine::FirstByteWaiters() const {
  std::lock_guard<std::mutex> lk(roomMu_);
  return room_.size();
}

utils::Limiter::Guard Engine::takeHandshake(const std::string& host) {
  auto place = handshakes_.TryAcquire(host);
  if (!place && handshakesRefused_++ % 1000 == 0)
    MLOG_W_LIMITED("too many handshakes under way (%zu, %zu from %s), connection closed", handshakes_.InUse(),
                   handshakes_.InUse(host), host.c_str());
  return place;
}

void Engine::newConnect(std::shared_ptr<Conn> conn) {
  try {
    auto a = auth();
    RecvKeyResult r;
    if (a)
      r = a->RecvKey(*conn, name_);
    else
      r.err = utils::Error(ERROR_no_auth);
    if (r.err) {
      MLOG_W_LIMITED("Accept connection error:%s engineName:%s", r.err.c_str(), name_.c_str());
      conn->Close();
      return;
    }
    conn->SetDeadline(std::nullopt);
    std::string remote = conn->RemoteAddr();
    auto s = ServerConn::New(weak_from_this(), conn, r.name, r.isOldVersion, settings_);
    // Stored before its tasks start, so that an early end removes it again.
    if (auto err = storeHandshaken(r.name, s, r.admit)) {
      MLOG_W_LIMITED("Accept connection error:%s engineName:%s", err.c_str(), name_.c_str());
      conn->Close();
      return;
    }
    s->run();
    MLOG_D("Accept remote addr:%s", remote.c_str());
  } catch (...) {
    PrintPanicStack();
    conn->Close();
  }
}

utils::Result<std::shared_ptr<Session>> Engine::AddClientConn(const std::string& ip, uint32_t port,
                                                              bool powerful) {
  if (Destroyed()) return {nullptr, utils::Error(ERROR_engine_destroyed)};
  LongWait dialling;  // a dial and its handshake take seconds
  auto c = Client::New(weak_from_this(), name_, settings_);
  auto shaken = c->Connect(ip, port);
  if (shaken.err) return {nullptr, shaken.err};
  const std::string remote = shaken.name;
  c->SetNameOnly(remote);
  // Stored before its tasks start, so that an early end removes it again.
  if (auto serr = storeHandshaken(remote, c, shaken.admit)) {
    c->Abandon();
    return {nullptr, serr};
  }
  c->run();
  return {c, {}};
}

// A live session is never displaced by a newer one of the same peer (two
// handshakes of one pair can both pass the handshake's own test before either
// is stored): dropped from the store it would keep its connection open with
// nothing here to find or close it, while the peer keeps its end and refuses
// every later dial from this node. The newcomer is refused and closed
// instead, so its peer sees the end of it. A session whose close is running
// may still be stored; that one is replaced.
//
// The peer's record is written here, never earlier in the handshake: under
// the peer's lock, once it is sure that this session will be stored and just
// before it is, so that whoever finds the session finds the record. A close
// of an older session of the peer that lands meanwhile (its callback takes
// the same lock) either sees this session live and keeps the record, or
// removes the record before this admission writes it again.
size_t Engine::countStrangers(const std::function<bool(const std::string&)>& kept) const {
  size_t n = 0;
  for (auto& s : sessionStore_.getAllSession()) {
    auto* cs = dynamic_cast<connSession*>(s.get());
    if (cs && cs->Closed()) continue;
    if (!kept(s->GetName())) ++n;
  }
  return n;
}

size_t Engine::StrangerSessions() const {
  std::function<bool(const std::string&)> kept;
  {
    std::lock_guard<std::mutex> lk(mu_);
    kept = keptPeer_;
  }
  if (!kept) return 0;
  std::lock_guard<std::mutex> lk(strangerMu_);
  return countStrangers(kept);
}

utils::Error Engine::storeHandshaken(const std::string& name, const std::shared_ptr<Session>& s,
                                     const Admission& admit) {
  auto lk = PeerLock(name);
  // Sessions cost tasks: those of peers the node does not keep for its
  // table are bounded, whatever identities strangers make up.
  std::function<bool(const std::string&)> kept;
  {
    std::lock_guard<std::mutex> mk(mu_);
    kept = keptPeer_;
  }
  std::unique_lock<std::mutex> strangerLk;
  if (kept && !kept(name)) {
    strangerLk = std::unique_lock<std::mutex>(strangerMu_);
    if (countStrangers(kept) >= settings_.strangerSessions) {
      if (strangersRefused_++ % 1000 == 0)
        MLOG_W_LIMITED("too many sessions of peers that are neither logic nor white-listed (%zu), handshake refused",
               settings_.strangerSessions);
      return utils::Error(ERROR_too_many_sessions);
    }
  }
  bool admitted = false;
  for (;;) {
    auto [cur, found] = sessionStore_.getSession(name);
    if (cur) {
      auto* cs = dynamic_cast<connSession*>(cur.get());
      if (!cs || !cs->Closed()) return utils::Error(config::ERROR_conn_exists);
    }
    // An engine being destroyed admits no one.
    if (Destroyed()) return utils::Error(ERROR_engine_destroyed);
    if (!admitted && admit) admit();
    admitted = true;
    switch (sessionStore_.storeSessionIf(name, cur.get(), s)) {
      case sessionStore::StoreOutcome::stored:
        return {};
      case sessionStore::StoreOutcome::shut:
        return utils::Error(ERROR_engine_destroyed);
      case sessionStore::StoreOutcome::changed:
        break;  // the closed one was removed meanwhile: look again
    }
  }
}

void Engine::AddInterceptor(std::shared_ptr<Interceptor> itpr) { interceptor_.addInterceptor(std::move(itpr)); }

std::pair<std::shared_ptr<Session>, bool> Engine::GetSession(const std::string& name) const {
  return sessionStore_.getSession(name);
}

std::shared_ptr<Session> Engine::GetSessionByHost(const std::string& host) const {
  return sessionStore_.getSessionByHost(host);
}

std::vector<std::shared_ptr<Session>> Engine::GetAllSession() const { return sessionStore_.getAllSession(); }

std::unique_lock<std::mutex> Engine::PeerLock(const std::string& name) const {
  return std::unique_lock<std::mutex>(peerLocks_[std::hash<std::string>{}(name) % kPeerLocks]);
}

void Engine::Suspend(const std::vector<std::string>& names) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    isSuspend_ = true;
  }
  for (auto& s : sessionStore_.getAllSession()) {
    std::string n = s->GetName();
    if (std::find(names.begin(), names.end(), n) == names.end()) s->Close();
  }
}

void Engine::Recovery() {
  std::shared_ptr<Listener> lis;
  {
    std::lock_guard<std::mutex> lk(mu_);
    isSuspend_ = false;
    // A loop still waiting in accept simply goes on.
    if (!lis_ || lis_->Closed() || accepting_.count(lis_.get())) return;
    lis = lis_;
  }
  startAccept(lis, true);
}

void Engine::Destroy() {
  std::shared_ptr<Listener> lis;
  {
    std::lock_guard<std::mutex> lk(mu_);
    isSuspend_ = true;
    lis = lis_;
  }
  ctx_->Cancel();
  if (lis) lis->Close();
  {
    std::lock_guard<std::mutex> lk(roomMu_);
    if (roomWaiter_) roomWaiter_->Wake();
  }
  for (auto& s : sessionStore_.shut()) s->Close();
  dispatch_->Release();
}

std::pair<std::string, uint16_t> Engine::GetTcpHost() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {tcpHost_, 0};
}

uint16_t Engine::ListenPort() const {
  std::lock_guard<std::mutex> lk(mu_);
  return lis_ ? lis_->Port() : 0;
}

}  // namespace marvok::engine
