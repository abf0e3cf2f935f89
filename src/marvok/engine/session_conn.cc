#include "marvok/engine/session_conn.h"

#include <cinttypes>
#include <nlohmann/json.hpp>

#include "keystore/base58/base58.h"
#include "marvok/config/config.h"
#include "marvok/engine/controller.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/log.h"
#include "utils/go.h"
#include "utils/utils.h"

namespace marvok::engine {

// sessionBase --------------------------------------------------------------

std::any sessionBase::Get(const std::string& name) {
  std::lock_guard<std::mutex> lk(attr_mu_);
  auto it = attrbutes_.find(name);
  return it == attrbutes_.end() ? std::any() : it->second;
}

void sessionBase::Set(const std::string& name, std::any value) {
  std::lock_guard<std::mutex> lk(attr_mu_);
  attrbutes_[name] = std::move(value);
}

std::string sessionBase::GetName() {
  std::lock_guard<std::mutex> lk(name_mu_);
  return name_;
}

void sessionBase::setName(const std::string& name) {
  std::lock_guard<std::mutex> lk(name_mu_);
  name_ = name;
}

// connSession --------------------------------------------------------------

connSession::connSession(std::weak_ptr<Engine> engine, const EngineSettings& settings)
    : outChan_(std::make_shared<OutChan>(SendQueueCacheNum)),
      engine_(std::move(engine)),
      sendTimeout_(settings.sendTimeout),
      sendQueue_(settings.sendTimeout, settings.sendQueueFrames, settings.sendQueueBytes),
      silentAfter_(settings.silentAfter),
      probeEvery_(settings.silentProbeEvery) {}

namespace {
int64_t SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
}  // namespace

bool connSession::takeProbe(int64_t now, int64_t spell) {
  int64_t last = lastProbe_.load(std::memory_order_relaxed);
  const int64_t every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(probeEvery_).count();
  if (last != 0 && now - last < every) return false;
  if (!lastProbe_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return false;
  probedSpell_.store(spell, std::memory_order_relaxed);
  return true;
}

bool connSession::NoteRequest() {
  int64_t spell = askedSince_.load(std::memory_order_relaxed);
  // The usual case on a busy session: the spell is open and probed already.
  if (spell != 0 && probedSpell_.load(std::memory_order_relaxed) == spell) return false;
  const int64_t now = SteadyNow();
  if (spell == 0 && askedSince_.compare_exchange_strong(spell, now, std::memory_order_relaxed)) spell = now;
  if (probedSpell_.load(std::memory_order_relaxed) == spell) return false;
  return takeProbe(now, spell);
}

bool connSession::NoteUnanswered(std::chrono::nanoseconds waited) {
  if (waited < silentAfter_) return false;
  const int64_t now = SteadyNow();
  const int64_t at = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(silentAfter_).count();
  int64_t cur = askedSince_.load(std::memory_order_relaxed);
  while ((cur == 0 || cur > at) && !askedSince_.compare_exchange_weak(cur, at, std::memory_order_relaxed)) {
  }
  return takeProbe(now, askedSince_.load(std::memory_order_relaxed));
}

bool connSession::Silent() const {
  int64_t since = askedSince_.load(std::memory_order_relaxed);
  if (since == 0) return false;
  return SteadyNow() - since >= std::chrono::duration_cast<std::chrono::steady_clock::duration>(silentAfter_).count();
}

std::shared_ptr<connSession> connSession::self() {
  return std::static_pointer_cast<connSession>(shared_from_this());
}

void connSession::attach(std::shared_ptr<Conn> conn, bool isOldVersion) {
  std::lock_guard<std::mutex> lk(mu_);
  conn_ = std::move(conn);
  ctx_ = utils::Context::WithCancel(nullptr);
  closed_ = false;
  running_ = false;
  isOldVersion_.store(isOldVersion);
  // No send task for the new connection until run() names it.
  sendQueue_.SetStarter(nullptr);
  sendQueue_.Restart();
}

void connSession::setController(std::shared_ptr<Controller> c) {
  std::lock_guard<std::mutex> lk(mu_);
  controller_ = std::move(c);
}

std::shared_ptr<Controller> connSession::GetController() const {
  std::lock_guard<std::mutex> lk(mu_);
  return controller_;
}

bool connSession::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

std::string connSession::GetRemoteHost() {
  std::lock_guard<std::mutex> lk(mu_);
  return conn_ ? conn_->RemoteAddr() : std::string();
}

utils::Error connSession::Send(uint64_t msgID, const utils::Bytes* data, const utils::Bytes* dataplus,
                               std::chrono::nanoseconds timeout) {
  static const utils::Bytes kNone;
  const utils::Bytes& d = data ? *data : kNone;
  const utils::Bytes& dp = dataplus ? *dataplus : kNone;
  FrameHead fh;
  if (auto err = BuildFrameHead(isOldVersion_.load(), msgID, d.size(), dp.size(), fh)) return err;
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Before its tasks run (the handshake still owns the stream) a frame waits.
    if (running_) c = conn_;
  }
  // Head, payloads and the payloads' joints go out as one gathered write:
  // the payloads are not copied when the connection takes the frame at once.
  std::vector<std::string_view> pieces{std::string_view(fh.head, fh.headLen), d,
                                       std::string_view(fh.mid, fh.midLen), dp};
  size_t total = fh.headLen + d.size() + fh.midLen + dp.size();
  // A quick handler in the receive task never waits for a write.
  const bool wait = !QuickScope::Active();
  if (!c) {
    utils::Bytes frame;
    frame.reserve(total);
    for (auto p : pieces) frame.append(p.data(), p.size());
    return sendQueue_.AddAndWaitTimeout(std::make_shared<const utils::Bytes>(std::move(frame)), timeout);
  }
  auto tryWrite = [](void* conn, const std::vector<std::string_view>& ps) {
    return static_cast<Conn*>(conn)->TryWriteBatch(ps);
  };
  auto writeRest = [](void* conn, const std::vector<std::string_view>& ps, std::chrono::steady_clock::time_point until) {
    return static_cast<Conn*>(conn)->WriteUntil(ps, until);
  };
  utils::Error writeErr;
  auto err = sendQueue_.SendDirect(pieces, total, timeout, tryWrite, c.get(), &writeErr, wait, writeRest);
  if (writeErr) {
    MLOG_W_LIMITED("loopSend error:%s", writeErr.c_str());
    // The receive task's read then fails and ends the session.
    c->Close();
  }
  return err;
}

utils::Error connSession::SendJSON(uint64_t msgID, const nlohmann::json& data, bool waite) {
  try {
    utils::Bytes text = data.dump();
    auto r = MarshalPacket(msgID, &text, nullptr);
    if (r.err) return r.err;
    std::shared_ptr<Conn> c;
    {
      std::lock_guard<std::mutex> lk(mu_);
      c = conn_;
    }
    if (!c) return utils::Error(ERROR_closed_conn);
    return c->Write(r.value);
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  } catch (...) {
    PrintPanicStack();
    return utils::Error("SendJSON fault");
  }
}

utils::Error connSession::SendOld(uint64_t msgID, const utils::Bytes* data, const utils::Bytes* dataplus,
                                  bool waite) {
  std::shared_ptr<Conn> toClose;
  {
    std::lock_guard<std::mutex> lk(outChanCloseLock_);
    if (outChanIsClose_) return utils::Error(ERROR_send_channel_close);
    auto r = MarshalPacket(msgID, data, dataplus);
    if (r.err) return r.err;
    if (!outChan_->TrySend(std::make_shared<const utils::Bytes>(std::move(r.value)))) {
      MLOG_W_LIMITED("conn send err chan is full :%s", keystore::base58::Encode(GetName()).c_str());
      std::lock_guard<std::mutex> ck(mu_);
      toClose = conn_;
    }
  }
  if (toClose) toClose->Close();
  return {};
}

void connSession::closeOutChan() {
  std::lock_guard<std::mutex> lk(outChanCloseLock_);
  outChanIsClose_ = true;
  outChan_->Close();
}

void connSession::SetName(const std::string& name) {
  if (auto e = engine()) e->sessions().renameSession(GetName(), name);
  setName(name);
}

void connSession::Close() { closeConn(nullptr); }

void connSession::Abandon() {
  std::shared_ptr<Conn> c;
  utils::Context::Ptr ctx;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    closed_ = true;
    c = conn_;
    ctx = ctx_;
  }
  sendQueue_.Stop(utils::Error(ERROR_send_timeout));
  if (ctx) ctx->Cancel();
  if (c) c->Close();
}

void connSession::closeConn(const std::shared_ptr<Conn>& only) {
  std::shared_ptr<Conn> c;
  utils::Context::Ptr ctx;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || (only && only != conn_)) return;
    closed_ = true;
    c = conn_;
    ctx = ctx_;
  }
  // Senders learn at once that nothing more will be written in time.
  sendQueue_.Stop(utils::Error(ERROR_send_timeout));
  MLOG_I("%s", closeText());
  std::string name = GetName();
  if (auto e = engine()) {
    if (auto cb = e->closecallback()) cb(name);
    e->sessions().removeSession(name, this);
  }
  if (ctx) ctx->Cancel();
  if (c) c->Close();
}

void connSession::run() {
  std::shared_ptr<Conn> c;
  utils::Context::Ptr ctx;
  {
    std::lock_guard<std::mutex> lk(mu_);
    c = conn_;
    ctx = ctx_;
    running_ = c != nullptr;
  }
  if (!c) return;
  auto me = self();
  // The send task runs only while frames wait for it: a sender writes its
  // own frame while the connection takes it at once.
  std::weak_ptr<connSession> weak = me;
  sendQueue_.SetStarter([weak, c, ctx] {
    auto s = weak.lock();
    if (!s) return;
    try {
      utils::Go([s, c, ctx] { s->loopSendOn(c, ctx, kSendTaskIdle); });
    } catch (...) {
      MLOG_E("could not start the send task of %s", keystore::base58::Encode(s->GetName()).c_str());
      s->closeConn(c);
    }
  });
  // Frames queued before the session ran (during its handshake).
  sendQueue_.Kick();
  try {
    utils::Go([me, c] { me->recvOn(c); });
  } catch (...) {
    MLOG_E("could not start the receive task of %s", keystore::base58::Encode(GetName()).c_str());
    Close();
  }
}

void connSession::recv() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    c = conn_;
  }
  if (c) recvOn(c);
}

void connSession::loopSend() {
  std::shared_ptr<Conn> c;
  utils::Context::Ptr ctx;
  {
    std::lock_guard<std::mutex> lk(mu_);
    c = conn_;
    ctx = ctx_;
  }
  if (c) loopSendOn(c, ctx, std::nullopt);
}

void connSession::recvOn(const std::shared_ptr<Conn>& conn) {
  utils::Error err;
  std::shared_ptr<FrameBudget> budget;  // outlives the gate that points to it
  try {
    auto me = self();
    BodyGate gate;
    if (auto e = engine()) {
      budget = e->budget();
      gate.budget = budget.get();
    }
    gate.stop = [this] {
      auto e = engine();
      return !e || e->Destroyed() || Closed();
    };
    const bool oldFraming = isOldVersion_.load();
    // Packets for the handler tasks are handed over in batches: those read
    // back to back go together, and the batch goes before this task could
    // wait (for bytes, for the body budget, for a quick handler) or once it
    // is large, so that a handler task is woken once per batch.
    Pending pending;
    auto flush = [this, &pending] { handOver(pending); };
    conn->SetBeforeWait(flush);
    gate.beforeWait = flush;
    struct Unhook {
      const std::shared_ptr<Conn>& c;
      bool armed = true;
      ~Unhook() {
        if (armed) c->SetBeforeWait(nullptr);
      }
    } unhook{conn};
    // Hands this task's reading to a new one (see HandlerScheduler::TakeHere).
    const std::function<bool()> handReading = [me, conn] {
      try {
        utils::Go([me, conn] { me->recvOn(conn); });
        return true;
      } catch (...) {
        MLOG_E_LIMITED("could not start a receive task of %s", keystore::base58::Encode(me->GetName()).c_str());
        return false;
      }
    };
    for (;;) {
      // A packet for the handler tasks: when none of this session's handler
      // jobs is queued or running, this task runs it itself and reads on
      // after it, so a request meets its handler with no wake-up in between.
      // Should the handler turn long, a new task takes over the reading at
      // once (see HandlerScheduler::TakeHere). Otherwise packets gather and
      // go to the handler tasks in batches, as below.
      if (pending.items.size() == 1) {
        HandlerScheduler::Taken taken;
        auto sched = pending.sched;
        if (sched->TakeHere(this, pending.items.front(), taken, handReading)) {
          pending.items.clear();
          pending.bytes = 0;
          if (sched->RunTaken(std::move(taken))) {
            // The new task reads on and ends the session.
            unhook.armed = false;
            return;
          }
          continue;
        }
      }
      auto r = oldFraming ? RecvPackage_old(*conn, &gate) : RecvPackage(*conn, &gate);
      if (r.err) {
        err = r.err;
        handOver(pending);
        break;
      }
      // Any frame shows the peer alive and answering.
      if (askedSince_.load(std::memory_order_relaxed) != 0) askedSince_.store(0, std::memory_order_relaxed);
      Packet p = std::move(r.value);
      p.Session = me;
      auto e = engine();
      Route route = e ? e->router().GetRoute(p.MsgID) : Route();
      if (!route) {
        logUnregistered(p.MsgID);
        continue;
      }
      bool quick = route.quick;
      if (!quick) {
        auto inl = e->inlineOf();
        quick = inl && (*inl)(p);
      }
      if (quick) {
        e.reset();
        handOver(pending);
        // In this task, under the same guard as every handler: a fault ends
        // this packet, not the session.
        QuickScope scope;
        try {
          handlerProcess(*route.handler, p);
        } catch (...) {
          PrintPanicStack();
        }
        RecycleBody(std::move(p.Data));
        RecycleBody(std::move(p.Dataplus));
        continue;
      }
      if (!pending.sched) pending.sched = e->dispatcher();
      e.reset();
      queue(pending, *route.handler, std::move(p));
      if (pending.items.size() >= kHandOverFrames || pending.bytes >= kHandOverBytes) handOver(pending);
    }
  } catch (...) {
    PrintPanicStack();
    err = utils::Error("receive task fault");
  }
  // A session ends once, even if its tasks fault.
  try {
    recvEnded(err);
  } catch (...) {
    PrintPanicStack();
    Close();
  }
}

size_t connSession::HandlerTasks() const {
  auto e = engine();
  return e ? e->dispatcher()->RunningOf(this) : 0;
}

size_t connSession::QueuedHandlers() const {
  auto e = engine();
  return e ? e->dispatcher()->QueuedOf(this) : 0;
}

void connSession::queue(Pending& pending, MsgHandler handler, Packet p) {
  size_t bytes = p.Data.size() + p.Dataplus.size();
  pending.bytes += bytes;
  pending.items.push_back(HandlerScheduler::Item{
      [me = self(), h = std::move(handler), pk = std::move(p)]() mutable {
        try {
          me->handlerProcess(h, pk);
        } catch (...) {
          PrintPanicStack();
        }
        RecycleBody(std::move(pk.Data));
        RecycleBody(std::move(pk.Dataplus));
      },
      bytes});
}

void connSession::handOver(Pending& pending) {
  if (pending.items.empty()) return;
  auto stop = [this] {
    auto e = engine();
    return !e || e->Destroyed() || Closed();
  };
  const size_t n = pending.items.size();
  const size_t queued = pending.sched->SubmitAll(this, pending.items, stop);
  pending.bytes = 0;
  if (queued == n) return;
  const uint64_t before = tasksRefused_;
  tasksRefused_ += n - queued;
  if (before == 0 || before / 1000 != tasksRefused_ / 1000)
    MLOG_W_LIMITED("handler queue of %s full at its end, packet dropped", keystore::base58::Encode(GetName()).c_str());
}

void connSession::handlerProcess(const MsgHandler& handler, const Packet& p) {
  std::shared_ptr<const InterceptorProvider::List> itprs;
  if (auto e = engine()) itprs = e->interceptor().snapshot();
  auto ctrl = GetController();
  if (!itprs || itprs->empty()) {
    handler(ctrl, p);
    return;
  }
  for (auto& i : *itprs)
    if (i->In(ctrl, p)) return;
  handler(ctrl, p);
  for (auto it = itprs->rbegin(); it != itprs->rend(); ++it) (*it)->Out(ctrl, p);
}

void connSession::loopSendOn(const std::shared_ptr<Conn>& conn, const utils::Context::Ptr& ctx,
                             std::optional<std::chrono::nanoseconds> idle) {
  std::vector<std::string_view> pieces;
  for (;;) {
    // Whatever is already queued goes out in the same write.
    auto batch = sendQueue_.TakeWrite(SendBatchFrames, SendBatchBytes, ctx, idle);
    if (batch.empty()) return;  // the session has ended, or nothing came for the idle time
    pieces.clear();
    for (auto& sp : batch) pieces.emplace_back(*sp->bs);
    // A peer that stops reading must not hold this task, and the queue
    // behind it, for longer than a send may wait.
    conn->SetWriteDeadline(std::chrono::steady_clock::now() + sendTimeout_);
    auto err = conn->WriteBatch(pieces);
    conn->SetWriteDeadline(std::nullopt);
    // A sender learns that its frame was not written in time, whatever
    // the write's own error.
    sendQueue_.DoneWrite(batch, err ? utils::Error(ERROR_send_timeout) : err);
    if (err) {
      MLOG_W_LIMITED("loopSend error:%s", err.c_str());
      // A half-written frame leaves the stream unusable.
      closeConn(conn);
      return;
    }
  }
}

// Client -------------------------------------------------------------------

Client::Client(std::weak_ptr<Engine> engine, const std::string& name, const EngineSettings& settings)
    : connSession(std::move(engine), settings),
      dialTimeout_(settings.dialTimeout),
      redialPeriod_(settings.redialPeriod) {
  setName(name);
}

std::shared_ptr<Client> Client::New(std::weak_ptr<Engine> engine, const std::string& name,
                                    const EngineSettings& settings) {
  return std::shared_ptr<Client>(new Client(std::move(engine), name, settings));
}

SendKeyResult Client::Connect(const std::string& ip_, uint32_t port_) {
  ip = ip_;
  port = port_;
  {
    std::lock_guard<std::mutex> lk(outChanCloseLock_);
    outChan_ = std::make_shared<OutChan>(SendQueueCacheNum);
    outChanIsClose_ = false;
  }
  auto fail = [](utils::Error err) { return SendKeyResult{{}, std::move(err), {}}; };
  auto e = engine();
  if (!e) return fail(utils::Error(ERROR_engine_destroyed));
  auto auth = e->auth();
  if (!auth) return fail(utils::Error(ERROR_no_auth));
  auto me = std::static_pointer_cast<Session>(shared_from_this());

  auto [conn, err] = DialTimeout(ip, port, dialTimeout_);
  if (err) return fail(err);
  attach(conn, false);
  auto shaken = auth->SendKey(*conn, me, serverName);
  if (shaken.err) {
    // Nothing was ever stored under this client, so no close is reported
    // (its name is still the node's own).
    conn->Close();
    // Another area, this node itself, or a peer that understood the current
    // handshake and refused it: the old handshake would not help (a refused
    // crossing dial retried the old way would be taken for an old node).
    if (shaken.understood || shaken.err.Text() == Error_different_netid ||
        shaken.err.Text() == config::ERROR_conn_self)
      return fail(shaken.err);
    auto [conn2, derr] = DialTimeout(ip, port, dialTimeout_);
    if (derr) return fail(derr);
    conn = conn2;
    attach(conn, false);
    shaken = auth->SendKeyOld(*conn, me, serverName);
    if (shaken.err) {
      conn->Close();
      return fail(shaken.err);
    }
    attach(conn, true);
  }
  conn->SetDeadline(std::nullopt);
  MLOG_D("Connecting to:%s:%s local:%s", ip.c_str(), std::to_string(port).c_str(), conn->LocalAddr().c_str());
  setController(std::make_shared<ControllerImpl>(e));
  return shaken;
}

void Client::logUnregistered(uint64_t msgID) const {
  MLOG_W_LIMITED("client The message is not registered, message number:%" PRIu64, msgID);
}

void Client::recvEnded(const utils::Error& err) {
  MLOG_W_LIMITED("network error Client:%s", err.c_str());
  closeOutChan();
  Close();
  if (isPowerful.load()) {
    auto me = std::static_pointer_cast<Client>(shared_from_this());
    utils::Go([me] { me->reConnect(); });
  }
}

void Client::reConnect() {
  for (;;) {
    auto e = engine();
    if (!e) return;
    auto ctx = e->context();
    e.reset();
    if (ctx->WaitFor(redialPeriod_)) return;  // the engine was destroyed
    auto [conn, err] = DialTimeout(ip, port, dialTimeout_);
    if (err) continue;
    MLOG_D("Connecting to %s:%s", ip.c_str(), std::to_string(port).c_str());
    attach(conn, IsOldVersion());
    run();
    return;
  }
}

// ServerConn ---------------------------------------------------------------

ServerConn::ServerConn(std::weak_ptr<Engine> engine, const EngineSettings& settings)
    : connSession(std::move(engine), settings) {}

std::shared_ptr<ServerConn> ServerConn::New(std::weak_ptr<Engine> engine, std::shared_ptr<Conn> conn,
                                            const std::string& name, bool isOldVersion,
                                            const EngineSettings& settings) {
  std::shared_ptr<ServerConn> s(new ServerConn(engine, settings));
  s->setName(name);
  s->Ip = conn->RemoteAddr();
  s->Connected_time = utils::FormatTimeToSecond(std::chrono::system_clock::now());
  s->attach(std::move(conn), isOldVersion);
  s->setController(std::make_shared<ControllerImpl>(std::move(engine)));
  return s;
}

void ServerConn::logUnregistered(uint64_t msgID) const {
  MLOG_W_LIMITED("server The message is not registered, message number：%" PRIu64, msgID);
}

void ServerConn::recvEnded(const utils::Error& err) {
  MLOG_W_LIMITED("network error ServerConn %s", err.c_str());
  Close();
  closeOutChan();
}

}  // namespace marvok::engine
