// Arbitrary bytes as the accepting node's answers to the dialling side of the
// handshake: the current one (SendKey), the old one (SendKeyOld) and the old
// reachability probe's reads (TryConnOld, over a loopback connection). Each
// run must end in an admission or an error, never crash, hang or read out of
// range; an admitted acceptor has a verified identity that is not our own,
// and a probe is reachable only when the dialler's own record answers.
//
// Layout: one byte choosing the side (0 current, 1 old, 2 probe), then the
// acceptor's bytes. With FUZZ_WRITE_SEEDS=<folder> the target writes its seed
// corpus there (whole valid answers) and exits.
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/seeds.h"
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
  std::string RemoteAddr() const override { return "127.0.0.1:19980"; }
  std::string LocalAddr() const override { return "127.0.0.1:40000"; }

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

// A loopback listener that answers each connection with the bytes of the
// current run and then closes it: the node a probe dials.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    lis_ = marvok::engine::ListenTCP4("127.0.0.1", 0).value;
    if (!lis_) std::abort();
    std::thread([this] {
      for (;;) {
        auto [c, err] = lis_->Accept();
        if (err) continue;
        std::string script;
        {
          std::lock_guard<std::mutex> lk(mu_);
          script = script_;
        }
        c->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(2));
        (void)c->Write(script);
        c->Close();
      }
    }).detach();
  }
  void Set(std::string s) {
    std::lock_guard<std::mutex> lk(mu_);
    script_ = std::move(s);
  }
  uint16_t Port() const { return lis_->Port(); }

 private:
  std::shared_ptr<marvok::engine::Listener> lis_;
  std::mutex mu_;
  std::string script_;
};

const std::string kArea(32, '\x5a');

struct Fixture {
  std::shared_ptr<marvok::nodeStore::NodeManager> nm;
  std::shared_ptr<marvok::Auth> auth;
  marvok::nodeStore::Node acceptor = MakeIdentity(2);
  marvok::nodeStore::Node dialler;
  ScriptedPeer* peer = nullptr;
  std::atomic<int> noticed{0};
  Fixture() {
    if (sodium_init() < 0) std::abort();
    marvok::engine::Log().SetLevel(0);
    dialler = MakeIdentity(1);
    nm = std::make_shared<marvok::nodeStore::NodeManager>(std::make_shared<marvok::nodeStore::Node>(dialler));
    nm->SetNetType(marvok::config::NetType_test);
    marvok::AuthSettings s;
    s.dialDeadline = std::chrono::seconds(1);
    s.acceptDeadline = std::chrono::seconds(1);
    s.probeDialTimeout = std::chrono::seconds(1);
    auth = marvok::Auth::NewAuth(kArea, nm, {}, [this](const marvok::nodeStore::AddressNet&) { ++noticed; },
                                 std::make_shared<utils::Chan<bool>>(1), s);
  }
};

Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

void WriteSeeds(const std::string& dir) {
  auto& f = F();
  auto acceptorFrame = marvok::NodeInfoFrame(f.acceptor).value;
  auto diallerFrame = marvok::NodeInfoFrame(f.dialler).value;
  const std::string verdict1("\x01\x00", 2), verdict0("\x00\x00", 2);
  const std::pair<const char*, std::string> seeds[] = {
      {"current_verdict1", std::string(1, 0) + "\x01\x01" + acceptorFrame + verdict1},
      {"current_verdict0", std::string(1, 0) + "\x01\x01" + acceptorFrame + verdict0},
      {"current_other_area", std::string(1, 0) + "\x02"},
      {"current_self", std::string(1, 0) + "\x01\x03"},
      {"current_online", std::string(1, 0) + "\x01\x02"},
      {"current_no_info", std::string(1, 0) + "\x01\x01" + std::string("\x00\x00", 2)},
      {"old_verdict1", std::string(1, 1) + acceptorFrame + verdict1},
      {"old_truncated", std::string(1, 1) + acceptorFrame.substr(0, acceptorFrame.size() / 2)},
      {"probe_reachable", std::string(1, 2) + "\x01\x01" + diallerFrame},
      {"probe_other_node", std::string(1, 2) + "\x01\x01" + acceptorFrame},
      {"probe_bad_answer", std::string(1, 2) + "\x02"},
  };
  for (const auto& [name, bytes] : seeds) fuzz_seeds::PutSeed(dir, name, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("FUZZ_WRITE_SEEDS")) {
    WriteSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& f = F();
  if (size < 1) return 0;
  const int side = data[0] % 3;
  std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (side == 2) {
    if (!f.peer) f.peer = new ScriptedPeer;
    f.peer->Set(in);
    marvok::nodeStore::Node target = f.dialler;
    target.Addr = "127.0.0.1";
    target.TcpPort = f.peer->Port();
    bool reachable = f.auth->TryConnOld(target, f.dialler, kArea,
                                        std::chrono::steady_clock::now() + std::chrono::seconds(1));
    // Only the dialler's own valid record, after the two answers 1 1, counts.
    if (reachable && (in.size() < 4 || in[0] != 1 || in[1] != 1)) std::abort();
    return 0;
  }
  MemConn conn(in);
  auto r = side == 0 ? f.auth->SendKey(conn, nullptr, "") : f.auth->SendKeyOld(conn, nullptr, "");
  if (r.err.ok()) {
    if (r.name.size() != 32 || r.name == f.nm->NodeSelf->IdInfo.Id) std::abort();
    if (r.admit) r.admit();
    auto rec = f.nm->FindNode(r.name);
    if (rec && !marvok::nodeStore::CheckIdInfo(rec->IdInfo)) std::abort();
    f.nm->DelNode(r.name);
  }
  return 0;
}
