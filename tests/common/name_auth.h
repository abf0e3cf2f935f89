// The smallest handshake, for engines in benchmarks and tests that need no
// keys: each side sends its name after a length byte.
#pragma once

#include <memory>
#include <string>

#include "marvok/engine/engine.h"

namespace test_common {

// Swaps names over a connection in one round, with the same code for whichever side calls it. All
// three handshake entry points run Exchange, which writes the own name and then reads the peer's;
// the session and the string arguments are ignored. The own name must fit in 255 bytes, as its
// length travels in one byte.
class NameAuth : public marvok::engine::Auth {
 public:
  explicit NameAuth(std::string self) : self_(std::move(self)) {}
  marvok::engine::RecvKeyResult RecvKey(marvok::engine::Conn& c, const std::string&) override {
    marvok::engine::RecvKeyResult r;
    auto n = Exchange(c);
    r.name = n.value;
    r.err = n.err;
    return r;
  }
  marvok::engine::SendKeyResult SendKey(marvok::engine::Conn& c, const std::shared_ptr<marvok::engine::Session>&,
                                     const std::string&) override {
    return Exchange(c);
  }
  marvok::engine::SendKeyResult SendKeyOld(marvok::engine::Conn& c, const std::shared_ptr<marvok::engine::Session>&,
                                        const std::string&) override {
    return Exchange(c);
  }

 private:
  utils::Result<std::string> Exchange(marvok::engine::Conn& c) {
    std::string out(1, static_cast<char>(self_.size()));
    out += self_;
    // Both sides write before they read, so neither waits for the other to begin.
    if (auto err = c.Write(out)) return {{}, err};
    char len;
    if (auto err = c.ReadFull(&len, 1)) return {{}, err};
    // Through unsigned char a length of 200 stays 200; a signed char would make it negative and
    // the size huge.
    std::string name(static_cast<unsigned char>(len), '\0');
    if (auto err = c.ReadFull(name.data(), name.size())) return {{}, err};
    return {name, {}};
  }
  std::string self_;
};

}  // namespace test_common
