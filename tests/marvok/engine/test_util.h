// Helpers shared by the engine tests: bounded waits, a recording close
// callback and a small stub handshake.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/socket.h"
#include "utils/utils.h"

namespace enginetest {

using namespace std::chrono_literals;

// Polls pred every millisecond until it holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
  return test_common::Eventually(pred, limit, 1ms);
}

// Records every name the close callback receives. Held by the callback, as
// a session's task may still report after its engine was destroyed.
struct Closes : std::enable_shared_from_this<Closes> {
  std::mutex mu;
  std::vector<std::string> names;
  marvok::engine::CloseCallback Callback() {
    return [self = shared_from_this()](const std::string& n) {
      std::lock_guard<std::mutex> lk(self->mu);
      self->names.push_back(n);
    };
  }
  size_t Count(const std::string& n) {
    std::lock_guard<std::mutex> lk(mu);
    size_t c = 0;
    for (auto& x : names) c += x == n;
    return c;
  }
  size_t Total() {
    std::lock_guard<std::mutex> lk(mu);
    return names.size();
  }
};

// A stub handshake. Dialler: 4-byte opening ("NEW1", or 21 little-endian for
// the old one), 1-byte length and its name; the acceptor answers with its own
// name the same way. Failures can be injected per side.
class StubAuth : public marvok::engine::Auth {
 public:
  explicit StubAuth(std::string self) : self_(std::move(self)) {}

  std::string failNew;     // SendKey fails with this text (after dialling) when set
  std::string failOld;     // SendKeyOld fails with this text when set
  std::string refuseName;  // RecvKey refuses a dialler of this name
  // What an accepted handshake leaves to the engine to admit, if set.
  std::function<void(const std::string& name)> admit;
  std::atomic<int> recvCalls{0}, sendCalls{0}, sendOldCalls{0};

  marvok::engine::RecvKeyResult RecvKey(marvok::engine::Conn& c, const std::string&) override {
    ++recvCalls;
    c.SetDeadline(std::chrono::steady_clock::now() + 2s);
    marvok::engine::RecvKeyResult r;
    char open[4];
    if ((r.err = c.ReadFull(open, 4))) return r;
    r.isOldVersion = std::string(open, 4) == utils::Uint64ToBytes(21).substr(0, 4);
    auto [name, err] = ReadName(c);
    if (err) {
      r.err = err;
      return r;
    }
    if (name == refuseName) {
      r.err = utils::Error("refused");
      return r;
    }
    if ((r.err = WriteName(c))) return r;
    c.SetDeadline(std::nullopt);
    r.name = name;
    if (admit) r.admit = [f = admit, n = r.name] { f(n); };
    return r;
  }

  marvok::engine::SendKeyResult SendKey(marvok::engine::Conn& c, const std::shared_ptr<marvok::engine::Session>&,
                                     const std::string&) override {
    ++sendCalls;
    if (!failNew.empty()) return {{}, utils::Error(failNew)};
    return Dial(c, "NEW1");
  }

  marvok::engine::SendKeyResult SendKeyOld(marvok::engine::Conn& c,
                                        const std::shared_ptr<marvok::engine::Session>&,
                                        const std::string&) override {
    ++sendOldCalls;
    if (!failOld.empty()) return {{}, utils::Error(failOld)};
    return Dial(c, utils::Uint64ToBytes(21).substr(0, 4));
  }

  // The dialling side on a raw connection (for scripted peers).
  static utils::Error RawDial(marvok::engine::Conn& c, const std::string& name) {
    std::string out = "NEW1";
    out.push_back(static_cast<char>(name.size()));
    out += name;
    if (auto err = c.Write(out)) return err;
    char len;
    if (auto err = c.ReadFull(&len, 1)) return err;
    std::string peer(static_cast<unsigned char>(len), '\0');
    return c.ReadFull(peer.data(), peer.size());
  }

 private:
  utils::Result<std::string> Dial(marvok::engine::Conn& c, const std::string& open) {
    c.SetDeadline(std::chrono::steady_clock::now() + 2s);
    std::string out = open;
    out.push_back(static_cast<char>(self_.size()));
    out += self_;
    if (auto err = c.Write(out)) return {{}, err};
    auto r = ReadName(c);
    c.SetDeadline(std::nullopt);
    return r;
  }
  utils::Result<std::string> ReadName(marvok::engine::Conn& c) {
    char len;
    if (auto err = c.ReadFull(&len, 1)) return {{}, err};
    std::string name(static_cast<unsigned char>(len), '\0');
    if (auto err = c.ReadFull(name.data(), name.size())) return {{}, err};
    return {name, {}};
  }
  utils::Error WriteName(marvok::engine::Conn& c) {
    std::string out(1, static_cast<char>(self_.size()));
    out += self_;
    return c.Write(out);
  }

  std::string self_;
};

}  // namespace enginetest
