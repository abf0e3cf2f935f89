// The node's TCP transport: listens on one IPv4 port, dials peers, runs the
// pluggable handshake (`Auth`) on every new connection, turns each admitted
// connection into a session named by the peer's id, and dispatches received
// packets by packet number to the registered handlers.
//
// Install the handshake, the close callback and the handlers before `Listen`;
// everything else is safe from any thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "marvok/engine/dispatch.h"
#include "marvok/engine/frame_budget.h"
#include "marvok/engine/router.h"
#include "marvok/engine/send_queue.h"
#include "marvok/engine/session.h"
#include "marvok/engine/session_store.h"
#include "marvok/engine/socket.h"
#include "utils/context.h"
#include "utils/limiter.h"
#include "utils/result.h"

namespace marvok::engine {

// The handshake's refusal of a peer of another network area (or one that
// sends no node information); the dialling path compares errors with its text.
inline constexpr const char* Error_different_netid = "netid different";
inline constexpr const char* ERROR_no_auth = "engine has no handshake";
inline constexpr const char* ERROR_engine_destroyed = "engine destroyed";

// Result of the accepting side of the handshake.
struct RecvKeyResult {
  std::string name;  // the peer's node id, 32 raw bytes
  utils::Error err;
  bool isOldVersion = false;
  Admission admit;
};

// Result of the dialling side of the handshake: SendKeyResult (session.h).


// The pluggable connection handshake. Each operation runs on a fresh
// connection before any frame, may set deadlines on it and leaves it open;
// the engine closes it on failure. Called from many tasks at once.
class Auth {
 public:
  virtual ~Auth() = default;
  // Accepting side (both versions); name is the engine's name.
  virtual RecvKeyResult RecvKey(Conn& conn, const std::string& name) = 0;
  // Dialling side, current handshake; returns the peer's name.
  virtual SendKeyResult SendKey(Conn& conn, const std::shared_ptr<Session>& session, const std::string& name) = 0;
  // Dialling side, old handshake; returns the peer's name.
  virtual SendKeyResult SendKeyOld(Conn& conn, const std::shared_ptr<Session>& session,
                                   const std::string& name) = 0;
};

// Periods of the engine; tests shorten them.
struct EngineSettings {
  std::chrono::milliseconds dialTimeout{3000};
  // The wait of a Send with a zero time-out, and the longest a write of the
  // send task may take before the session is closed.
  std::chrono::nanoseconds sendTimeout = SendTimeOut;
  // Frames a session's send queue holds at most.
  size_t sendQueueFrames = SendQueueCacheNum;
  // Bytes a session's send queue holds at most (queued and being written);
  // one larger frame is let through alone.
  size_t sendQueueBytes = SendQueueCacheBytes;
  // Pause of the accept loop after an accept error.
  std::chrono::milliseconds acceptErrorPause{100};
  // Redial period of a session marked powerful.
  std::chrono::milliseconds redialPeriod{10000};
  // Handler tasks the node runs at once, in all and for one session; a
  // session's packets wait in its queue (at most so many frames and bytes)
  // for a task, and past that its receive task stops reading the peer. (See
  // HandlerScheduler.)
  size_t handlerTasks = 16;
  size_t handlerTasksPerSession = 8;
  size_t handlerQueueFrames = 1024;
  size_t handlerQueueBytes = size_t(8) << 20;
  // Handler tasks that wait long (see LongWait) without holding a handler
  // place, in all and for one session.
  size_t handlerWaits = 256;
  size_t handlerWaitsPerSession = 16;
  // Accepted connections in their handshake at once, in all and from one
  // remote address; a connection over either bound is closed at once with a
  // warning.
  size_t handshakesAtOnce = 512;
  size_t handshakesPerHost = 32;
  // An accepted connection waits, holding no task, until its first bytes
  // arrive; one silent past firstByteTimeout is closed, and when more than
  // firstByteRoom wait the oldest is closed to make room.
  std::chrono::milliseconds firstByteTimeout{3000};
  size_t firstByteRoom = 1024;
  // Bytes of frame bodies held at once, node-wide; bodies under
  // smallFrameBody are not counted (see FrameBudget).
  size_t frameBudgetBytes = size_t(64) << 20;
  size_t smallFrameBody = size_t(64) << 10;
  // Sessions of peers that are neither logic nodes nor white-listed (see
  // Engine::SetKeptPeer); a handshake over the bound is refused.
  size_t strangerSessions = 1024;
  // How long a peer may send nothing after a request went out to it before
  // its session counts as silent (see Session::Silent): the request wait.
  std::chrono::milliseconds silentAfter{5000};
  // The least time between two probes of one session's peer (see
  // Session::NoteRequest).
  std::chrono::milliseconds silentProbeEvery{1000};
};

inline constexpr const char* ERROR_too_many_sessions = "too many sessions";

// Whether a received packet is an answer that a task of this node waits
// for: such a packet's handler runs in the receive task at once, never
// behind the queue that the waiting tasks may hold up. Runs in the receive
// task, so it must be quick, and its handler too (as a quick handler's:
// see Engine::RegisterQuickMsg).
using InlineOf = std::function<bool(const Packet&)>;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> NewEngine(const std::string& name, EngineSettings settings = {});

  void SetAuth(std::shared_ptr<Auth> auth);
  void SetCloseCallback(CloseCallback cb);
  void SetInlineOf(InlineOf fn);
  // Whether a peer is one that the node keeps whatever the session bound
  // (a logic node, a white-listed one, or one that would take a logic
  // slot); the others count against strangerSessions. Called under the
  // peer's lock (see PeerLock): it may read the peer tables only.
  void SetKeptPeer(std::function<bool(const std::string& name)> fn);
  void RegisterMsg(uint64_t msgId, MsgHandler handler);
  // Registers a quick handler: one that never waits (no dial, no wait for
  // an answer or a peer, no lock held long by others), such as a heartbeat,
  // a delivered answer or a table update. It runs in the receive task as
  // soon as its packet is read, under the same fault guard as every
  // handler, with no hand-off to a handler task. Its sends do not wait for
  // their write: a frame that the connection does not take at once is
  // queued for the session's writer (within the send queue's bounds; a full
  // queue fails the send at once), so the receive loop never blocks on a
  // peer that reads slowly.
  void RegisterQuickMsg(uint64_t msgId, MsgHandler handler);

  // Listens on ip:port, IPv4 only ("0.0.0.0": every interface) and runs the
  // accept loop, in a new task when async, else in the calling task.
  utils::Error Listen(const std::string& ip, uint32_t port, bool async);
  // Runs the accept loop on listener (or, when null, on the kept one).
  utils::Error ListenByListener(std::shared_ptr<Listener> listener, bool async);

  // Dials ip:port, runs the handshake and stores the session under the peer's
  // name, replacing any session of that name. powerful is not kept.
  utils::Result<std::shared_ptr<Session>> AddClientConn(const std::string& ip, uint32_t port, bool powerful);

  void AddInterceptor(std::shared_ptr<Interceptor> itpr);
  std::pair<std::shared_ptr<Session>, bool> GetSession(const std::string& name) const;
  std::shared_ptr<Session> GetSessionByHost(const std::string& host) const;
  std::vector<std::shared_ptr<Session>> GetAllSession() const;

  // The lock of one peer's session and record: held while a handshaken
  // session of that peer is stored and its record written, and by the close
  // callback while it decides whether a closed session leaves the peer
  // without a live one and removes its record. Taken alone: hold no other
  // lock when taking it, and call nothing under it but the session store
  // and the peer tables (node table, virtual-node tables); never close a
  // session under it. (A fixed set of locks, shared by hash of the name.)
  std::unique_lock<std::mutex> PeerLock(const std::string& name) const;

  // Stops accepting (at the next accepted connection, which is closed) and
  // closes every session whose name is not in names.
  void Suspend(const std::vector<std::string>& names);
  // Accepts again on the kept listener.
  void Recovery();
  // Stops accepting, closes the listener and every session; final.
  void Destroy();

  // "ip:port" as given to the last Listen, and 0.
  std::pair<std::string, uint16_t> GetTcpHost() const;
  // The port the last listener is really bound to (0 before Listen).
  uint16_t ListenPort() const;

  // The accepted-connection path: handshake, then the session. Runs in a task
  // of its own per accepted connection.
  void newConnect(std::shared_ptr<Conn> conn);

  // For the sessions.
  const std::string& Name() const { return name_; }
  Router& router() { return router_; }
  InterceptorProvider& interceptor() { return interceptor_; }
  sessionStore& sessions() { return sessionStore_; }
  const sessionStore& sessions() const { return sessionStore_; }
  CloseCallback closecallback() const;
  std::shared_ptr<const InlineOf> inlineOf() const;
  const std::shared_ptr<HandlerScheduler>& dispatcher() const { return dispatch_; }
  const std::shared_ptr<FrameBudget>& budget() const { return budget_; }
  // Connections waiting for their first bytes, and sessions counted
  // against strangerSessions (for tests and diagnostics).
  size_t FirstByteWaiters() const;
  size_t StrangerSessions() const;
  std::shared_ptr<Auth> auth() const;
  const EngineSettings& settings() const { return settings_; }
  // Cancelled by Destroy.
  const utils::Context::Ptr& context() const { return ctx_; }
  bool Destroyed() const { return ctx_->Done(); }

 private:
  Engine(std::string name, EngineSettings settings);
  void startAccept(const std::shared_ptr<Listener>& lis, bool async);
  void listener(const std::shared_ptr<Listener>& lis);
  // A handshake place for a connection from host, or empty when over a bound.
  utils::Limiter::Guard takeHandshake(const std::string& host);
  // Puts an accepted connection into the first-byte room (closing the
  // oldest waiter when it is full) and starts the room's task if needed.
  void waitFirstBytes(std::shared_ptr<Conn> conn);
  // The room's task: hands each connection whose bytes have come to a
  // handshake task, closes the silent ones.
  void roomLoop();
  // Starts the handshake of a connection whose first bytes have come.
  void startHandshake(std::shared_ptr<Conn> conn);
  // Under strangerMu_: sessions stored now whose peers are not kept.
  size_t countStrangers(const std::function<bool(const std::string&)>& kept) const;
  // Stores a session whose handshake has just succeeded, unless a live
  // session of that peer is stored already ("This link already exists"),
  // and then runs its admission, both under the peer's lock.
  utils::Error storeHandshaken(const std::string& name, const std::shared_ptr<Session>& s,
                               const Admission& admit);

  const std::string name_;
  const EngineSettings settings_;
  InterceptorProvider interceptor_;
  sessionStore sessionStore_;
  Router router_;
  std::shared_ptr<HandlerScheduler> dispatch_;
  std::shared_ptr<FrameBudget> budget_;
  utils::Context::Ptr ctx_;
  // Taken (after a peer lock) around the count and store of a stranger's
  // session, so that concurrent handshakes cannot pass the bound together.
  mutable std::mutex strangerMu_;
  uint64_t strangersRefused_ = 0;  // under strangerMu_

  struct Waiter {
    std::shared_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  mutable std::mutex roomMu_;  // guards the fields below
  std::deque<Waiter> room_;
  bool roomRunning_ = false;
  std::shared_ptr<ReadyWaiter> roomWaiter_;
  uint64_t roomEvicted_ = 0;
  static constexpr size_t kPeerLocks = 64;
  mutable std::array<std::mutex, kPeerLocks> peerLocks_;

  // Accepted connections in their handshake, in all and by remote host (a
  // per-host bound of 0 refuses every one).
  utils::Limiter handshakes_{"handshakes under way", settings_.handshakesPerHost == 0 ? 0 : settings_.handshakesAtOnce,
                             settings_.handshakesPerHost};
  std::atomic<uint64_t> handshakesRefused_{0};

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<Auth> auth_;
  CloseCallback closecallback_;
  std::shared_ptr<const InlineOf> inlineOf_;
  std::function<bool(const std::string&)> keptPeer_;
  std::shared_ptr<Listener> lis_;
  bool isSuspend_ = false;
  std::set<const Listener*> accepting_;  // listeners with a running accept loop
  std::string tcpHost_;
};

}  // namespace marvok::engine
