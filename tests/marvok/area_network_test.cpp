// Networks of real Areas on loopback in one process: two nodes, a chain of
// three, eight nodes joining through one seed; each ends with the logic
// nodes a full view of the network gives it and reports stability.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "area_fixture.h"
#include "marvok/config/config.h"
#include "marvok/message_center/flood/flood.h"

namespace marvok::area_test {
namespace {

constexpr uint64_t kPing = 5001;

// Answers kPing with "pong" and the own id.
void ServePing(const std::shared_ptr<Area>& a) {
  std::weak_ptr<Area> w = a;
  a->Register_p2p(kPing, [w](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                             const message_center::Message& m) {
    if (auto s = w.lock()) s->SendP2pReplyMsg(m, kPing + 1, Bytes("pong") + s->GetNetId());
  });
  a->Register_p2p(kPing + 1, [](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                const message_center::Message& m) {
    if (m.Body) message_center::flood::ResponseBytes(m.Body->Hash, m.Body->Content);
  });
}

bool Pings(const std::shared_ptr<Area>& from, const std::shared_ptr<Area>& to) {
  auto r = from->SendP2pMsgWaitRequest(kPing, to->GetNetId(), Bytes("ping"), 5s);
  return !r.err && r.reply && *r.reply == Bytes("pong") + to->GetNetId();
}

std::vector<Bytes> IdsOf(const std::vector<std::shared_ptr<Area>>& as) {
  std::vector<Bytes> out;
  for (const auto& a : as) out.push_back(a->GetNetId());
  return out;
}

// Every node holds exactly the logic nodes of a full view.
bool FullViews(const std::vector<std::shared_ptr<Area>>& as, std::string* why = nullptr) {
  const auto all = IdsOf(as);
  for (size_t i = 0; i < as.size(); ++i) {
    auto want = FullViewLogic(as[i]->GetNetId(), all);
    auto have = Sorted(as[i]->NodeManager->GetLogicNodes());
    if (want != have) {
      if (why) {
        auto index = [&](const Bytes& id) {
          for (size_t k = 0; k < all.size(); ++k)
            if (all[k] == id) return std::to_string(k);
          return std::string("?");
        };
        *why = "node " + std::to_string(i) + " has";
        for (const auto& id : have) *why += " " + index(id);
        *why += "; wants";
        for (const auto& id : want) *why += " " + index(id);
        for (const auto& w : want) {
          if (std::find(have.begin(), have.end(), w) != have.end()) continue;
          *why += "; known of " + index(w) + " by";
          for (size_t k = 0; k < as.size(); ++k)
            if (auto r = as[k]->NodeManager->FindNode(w)) *why += " " + std::to_string(k) + ":" + std::to_string(r->Type.load());
        }
        *why += "; classes";
        for (const auto& id : all) {
          auto r = as[i]->NodeManager->FindNode(id);
          *why += " " + index(id) + ":" + (r ? std::to_string(r->Type.load()) : "-") +
                  (as[i]->SessionEngine->GetSession(id).second ? "s" : "");
        }
      }
      return false;
    }
  }
  return true;
}

TEST(AreaNetwork, TwoNodesConnectRouteAndSettle) {
  TestNet net;
  auto a = net.Start(1, {});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->CheckOnline());
  auto b = net.Start(2, {TestNet::Port(a)});
  ASSERT_TRUE(b);
  ServePing(a);
  ServePing(b);

  // StartUP returned after the seed was tried: b is connected to a, and a is
  // its super peer.
  EXPECT_TRUE(b->CheckOnline());
  ASSERT_TRUE(b->GetSuperPeerId());
  EXPECT_EQ(*b->GetSuperPeerId(), a->GetNetId());
  EXPECT_TRUE(Eventually([&] { return a->CheckOnline(); }));
  // The handshake told the dialler's virtual-node center of its peer.
  auto peerVnode = virtual_node::BuildNodeinfo(0, a->GetNetId());
  ASSERT_TRUE(peerVnode);
  EXPECT_TRUE(b->Vm->FindVnodeinfoRecord(peerVnode->Vid));
  std::string why;
  EXPECT_TRUE(Eventually([&] { return FullViews({a, b}, &why); })) << why;
  EXPECT_TRUE(Pings(a, b));
  EXPECT_TRUE(Pings(b, a));
  EXPECT_TRUE(a->WaitAutonomyFinishFor(60s));
  EXPECT_TRUE(b->WaitAutonomyFinishFor(60s));
  // The latch stays set: later waiters pass at once.
  EXPECT_TRUE(b->WaitAutonomyFinishFor(1ms));
}

TEST(AreaNetwork, ChainOfThreeLearnsTheFarEnd) {
  TestNet net;
  auto a = net.Start(11, {});
  auto b = net.Start(12, {TestNet::Port(a)});
  auto c = net.Start(13, {TestNet::Port(b)});
  ASSERT_TRUE(a && b && c);
  for (auto& x : {a, b, c}) ServePing(x);
  std::string why;
  EXPECT_TRUE(Eventually([&] { return FullViews({a, b, c}, &why); })) << why;
  EXPECT_TRUE(Eventually([&] { return Pings(c, a); }, 30s));
  EXPECT_TRUE(Pings(a, c));
  for (auto& x : {a, b, c}) EXPECT_TRUE(x->WaitAutonomyFinishFor(60s));
}

TEST(AreaNetwork, EightNodesThroughOneSeedGetFullViewsAndSettle) {
  TestNet net;
  auto seed = net.Start(21, {});
  ASSERT_TRUE(seed);
  std::vector<std::shared_ptr<Area>> all{seed};
  for (uint32_t n = 22; n < 29; ++n) {
    auto x = net.Start(n, {TestNet::Port(seed)});
    ASSERT_TRUE(x);
    all.push_back(x);
  }
  for (auto& x : all) ServePing(x);
  std::string why;
  EXPECT_TRUE(Eventually([&] { return FullViews(all, &why); }, 90s)) << why;
  for (auto& x : all) EXPECT_TRUE(x->WaitAutonomyFinishFor(90s));
  // After the reports the views still hold, and requests cross the network.
  EXPECT_TRUE(FullViews(all, &why)) << why;
  EXPECT_TRUE(Eventually([&] { return Pings(all[7], all[1]); }, 30s));
  EXPECT_TRUE(Pings(all[3], all[6]));
}

}  // namespace
}  // namespace marvok::area_test

namespace marvok::area_test {
namespace {

TEST(AreaNetwork, ALoneNodeNeverReportsStability) {
  TestNet net;
  auto a = net.Start(41, {});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->WaitAutonomyFinishFor(500ms));
  EXPECT_EQ(a->AutonomyReports(), 0u);
}

// A close that changes the logic set ends the discovery loop's rest at once.
TEST(AreaNetwork, LosingALogicNeighbourEndsTheRest) {
  TestNet net;
  auto longRest = [](AreaSettings& s) { s.discoverRest = 120s; };
  auto a = net.Start(42, {}, 0, longRest);
  auto b = net.Start(43, {TestNet::Port(a)}, 0, longRest);
  auto c = net.Start(44, {TestNet::Port(a)}, 0, longRest);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(Eventually([&] { return a->NodeManager->FindNodeInLogic(c->GetNetId()) != nullptr; }));
  ASSERT_TRUE(Eventually([&] { return a->AutonomyReports() >= 1; }, 60s));
  // Resting now (or about to: a release before the rest begins ends it at
  // once); the report count moves only when the rest ends.
  const auto reports = a->AutonomyReports();
  c->Destroy();
  EXPECT_TRUE(Eventually([&] { return a->AutonomyReports() > reports; }, 60s));
}

// Stability is reported after two passes in a row without a change, not
// after one: the one neighbour has had two queries (113) by the report.
// After it the loop rests long, so a report after one pass would leave the
// neighbour with one query for the whole rest.
TEST(AreaNetwork, StabilityNeedsTwoUnchangedPasses) {
  TestNet net;
  auto a = net.Start(45, {}, 0, [](AreaSettings& s) { s.discoverRest = 120s; });
  auto p = net.Start(46, {}, 0, [](AreaSettings& s) { s.discoverRest = 120s; });
  ASSERT_TRUE(a && p);
  // p counts the queries a sends it (and answers none), from before the two
  // meet.
  auto asked = std::make_shared<std::atomic<int>>(0);
  const Bytes aId = a->GetNetId();
  p->Register_neighbor(config::MSGID_getNearSuperIP, [asked, aId](const std::shared_ptr<engine::Controller>&,
                                                                  const engine::Packet&,
                                                                  const message_center::Message& m) {
    if (m.Head.Sender && *m.Head.Sender == aId) asked->fetch_add(1);
  });
  p->SetDiscoverPeer(HostPort(TestNet::Port(a)));
  ASSERT_TRUE(p->ReconnectNet());
  ASSERT_TRUE(a->WaitAutonomyFinishFor(60s));
  EXPECT_EQ(a->AutonomyReports(), 1u);  // and resting now
  EXPECT_TRUE(Eventually([&] { return asked->load() >= 2; }, 10s)) << "queries before the report: " << asked->load();
}

}  // namespace
}  // namespace marvok::area_test
