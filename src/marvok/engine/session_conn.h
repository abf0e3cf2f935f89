// The two kinds of engine session: `Client` (dialled by this node) and
// `ServerConn` (accepted by it). Each runs one receive task, which runs a
// quick handler itself and hands every other packet to the handler tasks
// (the packets read back to back in one batch),
// and, only while frames wait that the connection did not take at once from
// their senders, one send task, which writes the frames of the send queue in
// order and ends once idle for kSendTaskIdle. Both tasks end with the
// session.
//
// Every public operation is safe from any thread. `Close` runs the engine's
// close callback once per connection and removes the session from the
// engine's store only while the store still holds this very session.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "marvok/engine/dispatch.h"
#include "marvok/engine/send_queue.h"
#include "marvok/engine/session.h"
#include "marvok/engine/socket.h"
#include "utils/chan.h"
#include "utils/context.h"

namespace marvok::engine {

struct EngineSettings;

inline constexpr const char* ERROR_send_channel_close = "send channel is close";
// The receive task hands its packets to the handler tasks at the latest
// once it holds this many, or this many bytes of them.
inline constexpr size_t kHandOverFrames = 32;
inline constexpr size_t kHandOverBytes = size_t(256) << 10;
// A send task with nothing to write for this long ends.
inline constexpr std::chrono::nanoseconds kSendTaskIdle = std::chrono::seconds(1);

// Name and attributes, common to both kinds.
class sessionBase : public Session, public std::enable_shared_from_this<sessionBase> {
 public:
  std::any Get(const std::string& name) override;
  void Set(const std::string& name, std::any value) override;
  std::string GetName() override;

 protected:
  void setName(const std::string& name);

 private:
  mutable std::mutex name_mu_;
  std::string name_;
  std::mutex attr_mu_;
  std::unordered_map<std::string, std::any> attrbutes_;
};

// The connection, send queue, tasks and close shared by both kinds.
class connSession : public sessionBase {
 public:
  using OutChan = utils::Chan<std::shared_ptr<const utils::Bytes>>;

  std::string GetRemoteHost() override;
  utils::Error Send(uint64_t msgID, const utils::Bytes* data, const utils::Bytes* dataplus,
                    std::chrono::nanoseconds timeout) override;
  utils::Error SendJSON(uint64_t msgID, const nlohmann::json& data, bool waite) override;
  void SetName(const std::string& name) override;
  void Close() override;
  // Ends a session that was never stored: its connection closes, no close
  // is reported.
  void Abandon();

  // Queues a frame (always the new framing) on the old-style output queue,
  // which nothing drains; a full queue closes the connection.
  utils::Error SendOld(uint64_t msgID, const utils::Bytes* data, const utils::Bytes* dataplus, bool waite);

  // Starts the send task, then the receive task, on the current connection.
  void run();
  // The receive loop on the current connection, in the calling task; returns
  // when the connection fails, after the session has ended.
  void recv();
  // The send loop on the current connection, in the calling task; returns on a
  // write error or when the session ends.
  void loopSend();
  // Interceptors and the handler for one packet.
  void handlerProcess(const MsgHandler& handler, const Packet& p);

  bool NoteRequest() override;
  bool Silent() const override;
  bool NoteUnanswered(std::chrono::nanoseconds waited) override;

  bool IsOldVersion() const { return isOldVersion_.load(); }
  // Handler tasks running now for this session, and packets waiting for one.
  size_t HandlerTasks() const;
  size_t QueuedHandlers() const;
  bool Closed() const;
  std::shared_ptr<Controller> GetController() const;
  SendQueue& GetSendQueue() { return sendQueue_; }

 protected:
  connSession(std::weak_ptr<Engine> engine, const EngineSettings& settings);

  // Makes conn the session's connection, open and not yet ended.
  void attach(std::shared_ptr<Conn> conn, bool isOldVersion);
  void setController(std::shared_ptr<Controller> c);
  void closeOutChan();
  std::shared_ptr<Engine> engine() const { return engine_.lock(); }

  // Kind-specific texts and the end of the receive task.
  virtual const char* closeText() const = 0;
  virtual void logUnregistered(uint64_t msgID) const = 0;
  virtual void recvEnded(const utils::Error& err) = 0;

  std::shared_ptr<OutChan> outChan_;
  std::mutex outChanCloseLock_;
  bool outChanIsClose_ = false;

 private:
  void recvOn(const std::shared_ptr<Conn>& conn);
  // The send task; with an idle time it ends once nothing came for so long
  // (the send queue starts another when frames wait again).
  void loopSendOn(const std::shared_ptr<Conn>& conn, const utils::Context::Ptr& ctx,
                  std::optional<std::chrono::nanoseconds> idle);
  // Ends the session when conn is still its connection (a redialled client
  // has a new one by then).
  void closeConn(const std::shared_ptr<Conn>& conn);
  // Packets read and not yet handed to the handler tasks.
  struct Pending {
    std::shared_ptr<HandlerScheduler> sched;
    std::vector<HandlerScheduler::Item> items;
    size_t bytes = 0;
  };
  // Adds the packet's handler to pending.
  void queue(Pending& pending, MsgHandler handler, Packet p);
  // Queues pending on the node's handler tasks; waits while this session's
  // queue is full.
  void handOver(Pending& pending);
  std::shared_ptr<connSession> self();

  std::weak_ptr<Engine> engine_;
  mutable std::mutex mu_;  // guards conn_, ctx_, closed_, running_, controller_
  std::shared_ptr<Conn> conn_;
  utils::Context::Ptr ctx_;  // cancelled when the session ends; stops the send task
  bool closed_ = false;
  bool running_ = false;  // run() started the tasks: senders may write themselves
  std::shared_ptr<Controller> controller_;
  const std::chrono::nanoseconds sendTimeout_;
  uint64_t tasksRefused_ = 0;  // touched by the receive task only
  SendQueue sendQueue_;
  std::atomic<bool> isOldVersion_{false};
  const std::chrono::nanoseconds silentAfter_;
  // Steady-clock time of the first message the peer should act on (an
  // awaited request, or one handed on) sent since the peer's last frame; 0
  // when none (or the peer has sent since): the quiet spell.
  std::atomic<int64_t> askedSince_{0};
  // Probes of the peer: the steady-clock time of the last one (0 when none)
  // and the askedSince_ of the quiet spell it was sent in.
  const std::chrono::nanoseconds probeEvery_;
  std::atomic<int64_t> lastProbe_{0};
  std::atomic<int64_t> probedSpell_{0};
  bool takeProbe(int64_t now, int64_t spell);
};

// A session this node dialled.
class Client : public connSession {
 public:
  static std::shared_ptr<Client> New(std::weak_ptr<Engine> engine, const std::string& name,
                                     const EngineSettings& settings);

  // Dials ip:port and runs the handshake: the current one, then, unless the
  // peer is of another area, the old one on a second connection. Returns the
  // peer's name. Does not start the tasks (see run).
  SendKeyResult Connect(const std::string& ip, uint32_t port);
  // Sets the name without touching the store.
  void SetNameOnly(const std::string& name) { setName(name); }

  const std::string serverName;  // never set
  std::string ip;
  uint32_t port = 0;
  std::atomic<bool> isPowerful{false};

 protected:
  Client(std::weak_ptr<Engine> engine, const std::string& name, const EngineSettings& settings);
  const char* closeText() const override { return "Close session ClientConn"; }
  void logUnregistered(uint64_t msgID) const override;
  void recvEnded(const utils::Error& err) override;

 private:
  // Redials every redial period until a dial succeeds, then runs again on the
  // new connection without a handshake.
  void reConnect();

  std::chrono::milliseconds dialTimeout_;
  std::chrono::milliseconds redialPeriod_;
};

// A session this node accepted.
class ServerConn : public connSession {
 public:
  static std::shared_ptr<ServerConn> New(std::weak_ptr<Engine> engine, std::shared_ptr<Conn> conn,
                                         const std::string& name, bool isOldVersion,
                                         const EngineSettings& settings);

  std::string Ip;              // remote address at accept time
  std::string Connected_time;  // local time of the accept
  std::string CloseTime;       // never set

 protected:
  ServerConn(std::weak_ptr<Engine> engine, const EngineSettings& settings);
  const char* closeText() const override { return "Close session ServerConn"; }
  void logUnregistered(uint64_t msgID) const override;
  void recvEnded(const utils::Error& err) override;
};

}  // namespace marvok::engine
