// Three nodes on 127.0.0.1 joined by the real handshake in a chain A - B - C
// (A and C do not know each other): a request from A to C travels hop by hop
// through B, C answers, and the answer finds its way back to A's waiting
// send. B relays both without handing them to its own handlers.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "marvok/auth.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/message_center/message_center.h"
#include "marvok/message_center/test_util.h"
#include "marvok/nodeStore/bigint.h"
#include "marvok/test_node.h"

namespace marvok::message_center {
namespace {

using namespace std::chrono_literals;
using nodeStore::Node;
using utils::Bytes;

const Bytes kArea(32, '\x42');

Node MakeIdentity(uint8_t seedByte) { return test_node::MakeTestIdentity(seedByte); }

struct LiveNode {
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<MessageCenter> mc;
  uint16_t port = 0;

  explicit LiveNode(const Node& identity, engine::EngineSettings es = {}) {
    nm = test_node::NewTestNodeManager(identity);
    eng = test_node::NewTestEngine(*nm, es);
    eng->SetAuth(Auth::NewAuth(kArea, nm, eng, nullptr, nullptr, test_node::ShortAuthSettings()));
    mc = MessageCenter::NewMessageCenter(nm, eng, nullptr, nullptr, nullptr);
    mc->RegisterMsgVersion();
    port = test_node::ListenOnLoopback(*nm, *eng);
  }
  ~LiveNode() {
    mc->Destroy();
    eng->Destroy();
  }
  const Bytes& Id() const { return nm->NodeSelf->IdInfo.Id; }
};

// Seeds whose ids make B the nearer one to A than C is, and to C than A is,
// so that both directions go through B.
std::array<uint8_t, 3> ChainSeeds() {
  std::vector<Node> ids;
  for (int s = 1; s < 40; ++s) ids.push_back(MakeIdentity(static_cast<uint8_t>(s)));
  for (size_t a = 0; a < ids.size(); ++a)
    for (size_t b = 0; b < ids.size(); ++b)
      for (size_t c = 0; c < ids.size(); ++c) {
        if (a == b || b == c || a == c) continue;
        const auto &A = ids[a].IdInfo.Id, &B = ids[b].IdInfo.Id, &C = ids[c].IdInfo.Id;
        if (nodeStore::CompareDistance(B, C, A) < 0 && nodeStore::CompareDistance(B, A, C) < 0)
          return {static_cast<uint8_t>(a + 1), static_cast<uint8_t>(b + 1), static_cast<uint8_t>(c + 1)};
      }
  ADD_FAILURE() << "no chain of ids among the seeds";
  return {1, 2, 3};
}

TEST(LoopbackChain, RequestRelayedHopByHopAndAnsweredThroughWaitRequest) {
  auto seeds = ChainSeeds();
  LiveNode a(MakeIdentity(seeds[0])), b(MakeIdentity(seeds[1])), c(MakeIdentity(seeds[2]));
  ASSERT_FALSE(a.eng->AddClientConn("127.0.0.1", b.port, false).err);
  ASSERT_FALSE(b.eng->AddClientConn("127.0.0.1", c.port, false).err);
  ASSERT_TRUE(testing::Eventually([&] {
    return b.eng->GetSession(a.Id()).second && c.eng->GetSession(b.Id()).second &&
           a.nm->NodeSelf->GetIsSuper() && b.nm->NodeSelf->GetIsSuper() && c.nm->NodeSelf->GetIsSuper();
  }));
  ASSERT_FALSE(a.eng->GetSession(c.Id()).second);

  std::atomic<int> relayed{0};
  auto count = [&](const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message&) { ++relayed; };
  b.mc->Register_p2p(805, count);
  b.mc->Register_p2p(806, count);

  std::atomic<int> askedAtC{0};
  Bytes senderSeen;
  MessageCenter* cmc = c.mc.get();  // the router holds the handler: no owning capture
  c.mc->Register_p2p(805, [&, cmc](const std::shared_ptr<engine::Controller>& ctl, const engine::Packet& p,
                                   const Message& m) {
    ++askedAtC;
    senderSeen = m.Head.Sender.value_or("");
    EXPECT_TRUE(ctl != nullptr);
    EXPECT_EQ(p.MsgID, version_p2p);
    EXPECT_FALSE(cmc->SendP2pReplyMsg(m, 806, "pong:" + m.Body->Content.value_or("")));
  });
  a.mc->Register_p2p(806, [](const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message& m) {
    flood::ResponseBytes(m.Body->Hash, m.Body->Content);
  });

  auto r = a.mc->SendP2pMsgWaitRequest(805, c.Id(), Bytes("ping"), 5s);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.reply, Bytes("pong:ping"));
  EXPECT_TRUE(r.sent);
  EXPECT_FALSE(r.handledHere);
  EXPECT_EQ(askedAtC.load(), 1);
  EXPECT_EQ(senderSeen, a.Id());
  EXPECT_EQ(relayed.load(), 0);

  // A search-super message for C's id is taken by C, the node nearest to it.
  // Only A's counts: B may probe its quiet next hop C with the same message.
  std::atomic<int> searched{0};
  const Bytes aID = a.Id();
  c.mc->Register_search_super(110, [&, aID](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                            const Message& m) {
    if (m.Head.Sender.value_or("") == aID) ++searched;
  });
  ASSERT_FALSE(a.mc->SendSearchSuperMsg(110, c.Id(), std::nullopt).err);
  EXPECT_TRUE(testing::Eventually([&] { return searched.load() == 1; }));

  // Neighbour messages do not route: A has no session with C.
  EXPECT_EQ(a.mc->SendNeighborMsg(113, c.Id(), std::nullopt).err.Text(), config::ERROR_get_node_conn_fail);
}

// Engine settings of a node with two handler tasks, both for one session.
engine::EngineSettings TwoHandlerTasks() {
  engine::EngineSettings few;
  few.handlerTasks = 2;
  few.handlerTasksPerSession = 2;
  return few;
}

// a dials b; both hold the session and are super nodes.
void ConnectSupers(LiveNode& a, LiveNode& b) {
  ASSERT_FALSE(a.eng->AddClientConn("127.0.0.1", b.port, false).err);
  ASSERT_TRUE(testing::Eventually([&] {
    return b.eng->GetSession(a.Id()).second && a.nm->NodeSelf->GetIsSuper() && b.nm->NodeSelf->GetIsSuper();
  }));
}

// Every handler task of B waits for an answer from A, and more of A's
// requests queue behind them on the same session: A's answers are handled as
// they are read, so every request ends well within its wait.
TEST(LoopbackPair, AnswersReachHandlersThatHoldEveryTask) {
  LiveNode a(MakeIdentity(1)), b(MakeIdentity(2), TwoHandlerTasks());
  ASSERT_NO_FATAL_FAILURE(ConnectSupers(a, b));
  MessageCenter* amc = a.mc.get();
  MessageCenter* bmc = b.mc.get();
  a.mc->Register_p2p(807, [amc](const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message& m) {
    EXPECT_FALSE(amc->SendP2pReplyMsg(m, 808, m.Body->Content));
  });
  b.mc->Register_p2p(808, [](const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message& m) {
    flood::ResponseBytes(m.Body->Hash, m.Body->Content);
  });
  std::atomic<int> answered{0};
  const Bytes aId = a.Id();
  b.mc->Register_p2p(805, [bmc, aId, &answered](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                                const Message& m) {
    auto r = bmc->SendP2pMsgWaitRequest(807, aId, m.Body->Content, 20s);
    if (!r.err && r.reply == m.Body->Content) ++answered;
  });
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(a.mc->SendP2pMsg(805, b.Id(), Bytes("q") + std::to_string(i)).err);
  // Well before one request's own wait (20 s) would end.
  EXPECT_TRUE(testing::Eventually([&] { return answered.load() == 40; }, 10s));
}

// A handler registered as quick runs as its packet is read: with every
// handler task of the node held by handlers that block, a quick request is
// still answered at once, and the blocked ones go on once let go.
TEST(LoopbackPair, QuickHandlersRunWhileEveryHandlerTaskIsHeld) {
  LiveNode a(MakeIdentity(1)), b(MakeIdentity(2), TwoHandlerTasks());
  ASSERT_NO_FATAL_FAILURE(ConnectSupers(a, b));
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> held{0}, done{0};
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& released;
    ~Release() {
      std::lock_guard<std::mutex> lk(mu);
      released = true;
      cv.notify_all();
    }
  } release{mu, cv, released};
  b.mc->Register_p2p(805, [&](const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message&) {
    ++held;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, 30s, [&] { return released; });
    ++done;
  });
  MessageCenter* bmc = b.mc.get();
  b.mc->Register_p2p(809, Quick([bmc](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                      const Message& m) {
    EXPECT_FALSE(bmc->SendP2pReplyMsg(m, 810, m.Body->Content));
  }));
  a.mc->Register_p2p(810, Quick([](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                   const Message& m) { flood::ResponseBytes(m.Body->Hash, m.Body->Content); }));
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(a.mc->SendP2pMsg(805, b.Id(), Bytes("hold")).err);
  ASSERT_TRUE(testing::Eventually([&] { return held.load() == 2; }, 10s));
  for (int i = 0; i < 3; ++i) {
    auto r = a.mc->SendP2pMsgWaitRequest(809, b.Id(), Bytes("q") + std::to_string(i), 10s);
    EXPECT_FALSE(r.err) << i;
    EXPECT_EQ(r.reply, Bytes("q") + std::to_string(i));
  }
  EXPECT_EQ(held.load(), 2) << "the held handlers still hold their tasks";
  {
    std::lock_guard<std::mutex> lk(mu);
    released = true;
    cv.notify_all();
  }
  EXPECT_TRUE(testing::Eventually([&] { return done.load() == 4; }, 10s));
}

}  // namespace
}  // namespace marvok::message_center
