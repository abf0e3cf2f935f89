// TCP connections and listeners over POSIX sockets. Every operating-system
// call of the engine lives in socket.cc, so that a port to another platform is
// that one file.
//
// A `Conn` is read by one task at a time and written by any number of tasks
// (each `Write` goes out whole, never interleaved with another). `Close` may be
// called from any thread at any time: it wakes a blocked read or write, which
// then fails. Writes never raise SIGPIPE. Deadlines are enforced with poll.
// A `Listener`'s `Accept` runs in one task; its `Close` wakes it.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "marvok/engine/reader.h"
#include "utils/result.h"

namespace marvok::engine {

inline constexpr const char* ERROR_closed_conn = "use of closed network connection";
inline constexpr const char* ERROR_io_timeout = "i/o timeout";

class Conn : public Reader {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads exactly n bytes (see Reader): ERROR_EOF, ERROR_unexpected_EOF,
  // ERROR_io_timeout past the deadline, ERROR_closed_conn after Close.
  utils::Error ReadFull(char* buf, size_t n) override = 0;
  // Writes all of data, or fails.
  virtual utils::Error Write(std::string_view data) = 0;
  // Writes the pieces back to back as one write, or fails.
  virtual utils::Error WriteBatch(const std::vector<std::string_view>& pieces) = 0;
  // Writes what the connection takes now without waiting and returns how many
  // bytes went out (0 when another write is under way); an error when the
  // connection has failed. The default writes nothing.
  virtual utils::Result<size_t> TryWriteBatch(const std::vector<std::string_view>& pieces) {
    (void)pieces;
    return {0, {}};
  }
  // Writes the pieces back to back, waiting for the connection until
  // deadline (or the connection's own deadlines, the earliest holds), and
  // returns how many bytes went out: all of them, or fewer at the deadline;
  // an error when the connection failed. The default writes what
  // TryWriteBatch takes.
  virtual utils::Result<size_t> WriteUntil(const std::vector<std::string_view>& pieces, Clock::time_point deadline) {
    (void)deadline;
    return TryWriteBatch(pieces);
  }
  // Runs fn in the reading task each time a read is about to wait for bytes
  // (none are buffered or ready); empty clears it. Set by the reading task.
  virtual void SetBeforeWait(std::function<void()> fn) { (void)fn; }
  // The deadline of every read and write from now on; nullopt clears it.
  virtual void SetDeadline(std::optional<Clock::time_point> t) = 0;
  // A further deadline of writes alone (the earlier of the two holds);
  // nullopt clears it.
  virtual void SetWriteDeadline(std::optional<Clock::time_point> t) = 0;
  // Ends the connection; idempotent.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // "ip:port" ("[ip]:port" for IPv6) of each end.
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. Fails when the listener is closed (then
  // Closed() is true) or the system refuses the accept.
  virtual utils::Result<std::shared_ptr<Conn>> Accept() = 0;
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // The bound address as "ip:port" and its port.
  virtual std::string Addr() const = 0;
  virtual uint16_t Port() const = 0;
};

// Waits, in one task, for bytes on many connections at once.
class ReadyWaiter {
 public:
  using Clock = std::chrono::steady_clock;
  static utils::Result<std::shared_ptr<ReadyWaiter>> New();
  virtual ~ReadyWaiter() = default;
  // Waits until some of conns can be read (bytes, end of stream or a
  // failure), until deadline, or until Wake; returns the indexes of those
  // that can be read. A connection of another kind counts as readable.
  virtual std::vector<size_t> Wait(const std::vector<Conn*>& conns, std::optional<Clock::time_point> deadline) = 0;
  // Ends the Wait under way, or the next one, at once. Safe from any thread.
  virtual void Wake() = 0;
};

// Listens on an IPv4 address (empty host: every interface) at port (0: any).
utils::Result<std::shared_ptr<Listener>> ListenTCP4(const std::string& host, uint32_t port);

// Dials host:port, giving up after timeout (the name look-up included for
// numeric hosts; names are resolved by the system first).
utils::Result<std::shared_ptr<Conn>> DialTimeout(const std::string& host, uint32_t port,
                                                 std::chrono::milliseconds timeout);

// Two connected local stream sockets (for tests and benchmarks).
utils::Result<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> SocketPair();

// "host:port", the host in brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, uint64_t port);
// Splits "host:port" or "[host]:port" into host and port texts; fails on a
// missing port, a stray bracket or too many colons.
utils::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& hostport);

}  // namespace marvok::engine
