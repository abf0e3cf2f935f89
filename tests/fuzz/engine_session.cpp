// Arbitrary bytes from a peer fed to a session's receive side: the session
// must hand every whole frame with a registered number to its handler, end
// exactly once at the first bad frame or the end of input, and never crash.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "marvok/engine/engine.h"
#include "marvok/engine/log.h"
#include "marvok/engine/packet.h"
#include "marvok/engine/session_conn.h"

namespace {

using namespace marvok::engine;

// A connection that yields the fuzz input, then the end of the stream.
class MemConn : public Conn {
 public:
  explicit MemConn(std::string in) : r_(std::move(in)) {}
  utils::Error ReadFull(char* buf, size_t n) override {
    if (closed_) return utils::Error(ERROR_closed_conn);
    return r_.ReadFull(buf, n);
  }
  utils::Error Write(std::string_view) override { return {}; }
  utils::Error WriteBatch(const std::vector<std::string_view>&) override { return {}; }
  void SetDeadline(std::optional<Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<Clock::time_point>) override {}
  void Close() override { closed_ = true; }
  bool Closed() const override { return closed_; }
  std::string RemoteAddr() const override { return "fuzz:1"; }
  std::string LocalAddr() const override { return "fuzz:2"; }

 private:
  StringReader r_;
  std::atomic<bool> closed_{false};
};

std::atomic<uint64_t> handled{0};
std::atomic<uint64_t> closes{0};

std::shared_ptr<Engine> TheEngine() {
  static std::shared_ptr<Engine> e = [] {
    Log().SetLevel(0);
    auto en = Engine::NewEngine("fuzz");
    for (uint64_t id = 1; id <= 10; ++id)
      en->RegisterMsg(id, [](const std::shared_ptr<Controller>&, const Packet&) { ++handled; });
    en->SetCloseCallback([](const std::string&) { ++closes; });
    return en;
  }();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto engine = TheEngine();
  bool old = data[0] & 1;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);

  // What the session should hand on: the frames up to the first bad one.
  uint64_t expect = 0;
  {
    Log().SetLevel(0);
    StringReader r(in);
    for (;;) {
      auto p = old ? RecvPackage_old(r) : RecvPackage(r);
      if (!p.ok()) break;
      if (p.value.MsgID >= 1 && p.value.MsgID <= 10) ++expect;
    }
  }

  handled = 0;
  closes = 0;
  auto s = ServerConn::New(engine, std::make_shared<MemConn>(in), "peer", old, engine->settings());
  engine->sessions().storeSession("peer", s);
  s->recv();
  if (!s->Closed() || closes.load() != 1 || engine->GetSession("peer").second) std::abort();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (handled.load() < expect) {
    if (std::chrono::steady_clock::now() > end) std::abort();
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  if (handled.load() != expect) std::abort();
  return 0;
}
