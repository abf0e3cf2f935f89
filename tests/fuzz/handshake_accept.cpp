// Arbitrary bytes from a dialler fed to the accepting side of the handshake
// over an in-memory connection: each run must end in an admission or an
// error, never crash, hang or read out of range.
//
// The seed corpus holds whole current and old handshakes of a dialler with a
// valid identity (seed byte 1, see MakeIdentity below), so that the fuzzer
// reaches the steps after the identity check. The acceptor runs as a release
// node seeing the loopback address, so it never dials out to probe.
#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "marvok/auth.h"
#include "marvok/config/config.h"
#include "marvok/engine/log.h"

namespace {

using marvok::engine::Conn;
using utils::Error;

// A connection whose reads come from a byte string and whose writes are kept.
class MemConn : public Conn {
 public:
  explicit MemConn(std::string in) : in_(std::move(in)) {}
  Error ReadFull(char* buf, size_t n) override {
    if (n == 0) return {};
    size_t left = in_.size() - pos_;
    if (left == 0) return Error(marvok::engine::ERROR_EOF);
    size_t k = std::min(n, left);
    std::memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k == n ? Error() : Error(marvok::engine::ERROR_unexpected_EOF);
  }
  Error Write(std::string_view data) override {
    out_.append(data);
    return {};
  }
  Error WriteBatch(const std::vector<std::string_view>& pieces) override {
    for (auto p : pieces) out_.append(p);
    return {};
  }
  void SetDeadline(std::optional<Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}
  void Close() override { closed_ = true; }
  bool Closed() const override { return closed_; }
  std::string RemoteAddr() const override { return "127.0.0.1:40000"; }
  std::string LocalAddr() const override { return "127.0.0.1:19980"; }

 private:
  std::string in_;
  size_t pos_ = 0;
  std::string out_;
  bool closed_ = false;
};

marvok::nodeStore::Node MakeIdentity(uint8_t seedByte) {
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::memset(seed, seedByte, sizeof seed);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  marvok::nodeStore::Node n;
  n.IdInfo.EPuk.assign(reinterpret_cast<char*>(pk), sizeof pk);
  n.IdInfo.Id = marvok::nodeStore::BuildAddr(n.IdInfo.EPuk);
  n.IdInfo.V = 7;
  n.IdInfo.SignDHPuk(std::string_view(reinterpret_cast<char*>(sk), sizeof sk));
  return n;
}

struct Fixture {
  std::shared_ptr<marvok::nodeStore::NodeManager> nm;
  std::shared_ptr<marvok::Auth> auth;
  Fixture() {
    if (sodium_init() < 0) std::abort();
    marvok::engine::Log().SetLevel(0);
    nm = std::make_shared<marvok::nodeStore::NodeManager>(
        std::make_shared<marvok::nodeStore::Node>(MakeIdentity(2)));
    nm->SetNetType(marvok::config::NetType_release);
    auth = marvok::Auth::NewAuth(std::string(32, '\x5a'), nm, {}, nullptr,
                                 std::make_shared<utils::Chan<bool>>(1));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  MemConn conn(std::string(reinterpret_cast<const char*>(data), size));
  auto r = f.auth->RecvKey(conn, "fuzz");
  if (r.err.ok()) {
    // Only a verified identity is ever admitted, and never the own one.
    if (r.name.size() != 32 || r.name == f.nm->NodeSelf->IdInfo.Id) std::abort();
    // The record is written when the engine stores the session.
    if (r.admit) r.admit();
    auto rec = f.nm->FindNode(r.name);
    if (!rec || !marvok::nodeStore::CheckIdInfo(rec->IdInfo)) std::abort();
    f.nm->DelNode(r.name);
  } else if (!r.name.empty()) {
    std::abort();
  }
  f.auth->isOnline->TryRecv();
  return 0;
}
