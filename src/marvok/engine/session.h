// What the engine exposes of a connected peer and to every packet handler.
//
// A `Session` is one connected peer (named by the peer's raw 32-byte node id);
// a `Controller` is the handle each handler receives; an `Interceptor` may look
// at every packet before and after its handler; a `MsgGroup` keeps named sets
// of sessions. Every operation of every implementation is safe from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "marvok/engine/packet.h"
#include "utils/result.h"

namespace marvok::engine {

// What a successful handshake leaves to the engine: writing the peer's record
// into the node table. The engine runs it under the peer's lock (see
// Engine::PeerLock), once it knows the session will be stored and just
// before storing it, so that a stored session always has its record; a
// handshake whose session is refused never runs it. Empty: nothing to do.
using Admission = std::function<void()>;

// Result of the dialling side of the handshake.
struct SendKeyResult {
  SendKeyResult() = default;
  SendKeyResult(std::string n, utils::Error e, Admission a = {})
      : name(std::move(n)), err(std::move(e)), admit(std::move(a)) {}
  // A handshake that leaves nothing to admit.
  SendKeyResult(utils::Result<std::string> r) : name(std::move(r.value)), err(std::move(r.err)) {}

  std::string name;  // the peer's node id, 32 raw bytes (also with "This link already exists")
  utils::Error err;
  Admission admit;
  // The peer answered the current handshake (its area answer came): a
  // failure after that is its refusal, and the old handshake is not tried.
  bool understood = false;
};

class Engine;
class Controller;
class MsgGroup;

// The handler of one packet number. It runs on one of the engine's handler
// tasks, or, registered as quick (Engine::RegisterQuickMsg), in the receive
// task itself.
using MsgHandler = std::function<void(const std::shared_ptr<Controller>&, const Packet&)>;
// Called with a session's name when the session ends.
using CloseCallback = std::function<void(const std::string& name)>;

class Session {
 public:
  virtual ~Session() = default;
  // Ends the session: close callback, removal from the engine's store, and
  // the connection is closed. Later calls do nothing.
  virtual void Close() = 0;
  // An attribute; empty when never set.
  virtual std::any Get(const std::string& name) = 0;
  virtual std::string GetName() = 0;
  // The connection's remote address, "ip:port".
  virtual std::string GetRemoteHost() = 0;
  // Frames one packet and waits until it is written: ERROR_send_cache_full,
  // ERROR_send_timeout (a zero timeout waits the default 10 s; at once when the
  // session has ended), or a framing
  // error. A missing data or dataplus counts as empty.
  virtual utils::Error Send(uint64_t msgID, const utils::Bytes* data, const utils::Bytes* dataplus,
                            std::chrono::nanoseconds timeout) = 0;
  // Writes one packet, new framing, whose Data is the JSON text of data,
  // straight to the connection.
  virtual utils::Error SendJSON(uint64_t msgID, const nlohmann::json& data, bool waite) = 0;
  virtual void Set(const std::string& name, std::any value) = 0;
  // Renames the session, in the engine's store as well.
  virtual void SetName(const std::string& name) = 0;
  // A message that its peer should act on has gone out on this session: a
  // request whose answer is awaited here, or one handed on towards another
  // node. True when the caller should probe the peer now (a small request
  // it answers at once, whose answer, like any frame, ends the quiet): the
  // first such message since the peer's last frame, at most one probe a
  // silentProbeEvery. So a peer that is alive and merely has nothing to say
  // is heard from well within the silent wait, and only a stuck one goes
  // silent.
  virtual bool NoteRequest() { return false; }
  // A request that went out on this session waited `waited` for an answer
  // and got none: once that is at least the silent wait, the session counts
  // as silent from now until its peer sends again (a frame it sent before
  // it stopped, read after the request left, does not vouch for it). A
  // shorter wait (a probe's) says nothing. True when the caller should probe
  // the peer now (at most one probe a silentProbeEvery): a peer that is
  // alive, whose onward route failed, answers it and is used again.
  virtual bool NoteUnanswered(std::chrono::nanoseconds waited) { return false; }
  // The peer has sent nothing on this session for the engine's silentAfter
  // since the first request that went out after its last frame: a route
  // avoids it until it sends again.
  virtual bool Silent() const { return false; }
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual std::any GetAttribute(const std::string& name) = 0;
  virtual std::shared_ptr<MsgGroup> GetGroupManager() = 0;
  virtual std::shared_ptr<Engine> GetNet() = 0;
  virtual std::pair<std::shared_ptr<Session>, bool> GetSession(const std::string& name) = 0;
  virtual void SetAttribute(const std::string& name, std::any value) = 0;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // True stops the packet: neither its handler nor any Out is called.
  virtual bool In(const std::shared_ptr<Controller>& c, const Packet& p) = 0;
  virtual void Out(const std::shared_ptr<Controller>& c, const Packet& p) = 0;
};

class MsgGroup {
 public:
  using Members = std::unordered_map<std::string, std::shared_ptr<Session>>;
  virtual ~MsgGroup() = default;
  virtual void AddToGroup(const std::string& groupName, const std::string& name) = 0;
  virtual bool CheckNameInGroup(const std::string& groupName, const std::string& name) = 0;
  // The group's members, or nothing when there is no such group.
  virtual std::optional<Members> GetNamesByGroup(const std::string& groupName) = 0;
  virtual void RemoveGroup(const std::string& groupName) = 0;
};

// The engine's fault guard. Call it inside `catch (...)`: prints the fault's
// value as one line on standard output and logs the resolvable frames of the
// current call stack at error level.
void PrintPanicStack();

}  // namespace marvok::engine
