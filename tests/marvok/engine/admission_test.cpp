// How the engine stores a handshaken session and runs its admission (the
// writing of the peer's record): under the peer's lock, and only once the
// test for a live session of that peer has passed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "marvok/engine/engine.h"
#include "marvok/engine/session_conn.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using enginetest::StubAuth;
using enginetest::WaitUntil;
using marvok::engine::Engine;

struct Acceptor {
  std::shared_ptr<Engine> engine = Engine::NewEngine("node-a");
  std::shared_ptr<StubAuth> auth = std::make_shared<StubAuth>("node-a");
  uint16_t port = 0;
  Acceptor() {
    engine->SetAuth(auth);
    EXPECT_TRUE(engine->Listen("127.0.0.1", 0, true).ok());
    port = engine->ListenPort();
  }
  ~Acceptor() { engine->Destroy(); }
};

// A second handshake of a peer whose session is live is refused, and its
// admission never runs: the record of the live session stays as written.
TEST(Admission, ARefusedSecondHandshakeWritesNoRecord) {
  Acceptor a;
  std::atomic<int> admits{0};
  a.auth->admit = [&](const std::string&) { ++admits; };
  auto b = Engine::NewEngine("node-b");
  b->SetAuth(std::make_shared<StubAuth>("node-b"));
  ASSERT_TRUE(b->AddClientConn("127.0.0.1", a.port, false).err.ok());
  ASSERT_TRUE(WaitUntil([&] { return a.engine->GetSession("node-b").second; }));
  EXPECT_EQ(admits.load(), 1);
  auto [raw, err] = marvok::engine::DialTimeout("127.0.0.1", a.port, 3000ms);
  ASSERT_TRUE(err.ok());
  ASSERT_TRUE(StubAuth::RawDial(*raw, "node-b").ok());
  raw->SetDeadline(std::chrono::steady_clock::now() + 5s);
  char c;
  EXPECT_TRUE(raw->ReadFull(&c, 1));  // closed by the acceptor
  EXPECT_EQ(a.auth->recvCalls.load(), 2);
  EXPECT_EQ(admits.load(), 1);
  auto live = std::dynamic_pointer_cast<marvok::engine::connSession>(a.engine->GetSession("node-b").first);
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->Closed());
  b->Destroy();
}

// The admission runs under the peer's lock, and the session is stored
// before the lock is given back: whoever takes the lock (the close callback
// does) sees the record and the session together, never one of them alone.
TEST(Admission, RecordAndSessionAreWrittenUnderThePeersLock) {
  Acceptor a;
  std::atomic<bool> inAdmit{false}, admitted{false};
  std::atomic<int> sawAdmitted{-1}, sawSession{-1};
  a.auth->admit = [&](const std::string&) {
    inAdmit = true;
    std::this_thread::sleep_for(100ms);
    admitted = true;
  };
  std::thread checker([&] {
    if (!WaitUntil([&] { return inAdmit.load(); }, 10000ms)) return;
    auto lk = a.engine->PeerLock("node-b");
    sawAdmitted = admitted.load();
    sawSession = a.engine->GetSession("node-b").second;
  });
  auto b = Engine::NewEngine("node-b");
  b->SetAuth(std::make_shared<StubAuth>("node-b"));
  EXPECT_TRUE(b->AddClientConn("127.0.0.1", a.port, false).err.ok());
  checker.join();
  EXPECT_EQ(sawAdmitted.load(), 1);
  EXPECT_EQ(sawSession.load(), 1);
  b->Destroy();
}

}  // namespace
