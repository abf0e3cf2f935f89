// The Area's own behaviour: creation, identity, the seed book, the port
// search, joining seeds, what a close means (super-peer switching, leaving
// the network, the backoff reconnect, one task at a time), Destroy, the
// registration kinds and the purge of the message cache.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "area_fixture.h"
#include "common/null_session.h"
#include "marvok/engine/socket.h"
#include "marvok/message_center/flood/flood.h"

namespace marvok::area_test {
namespace {

TEST(Area, NewAreaRefusesAWrongPassword) {
  TempDir dir;
  auto [a, err] = NewArea(kTestArea, std::make_shared<TestKeystore>(1), "wrong", ShortSettings(dir.Path()));
  EXPECT_EQ(err.Text(), keystore::ERROR_password_fail);
  EXPECT_FALSE(a);
}

TEST(Area, IdentityAgreesAndOfflineBeforeStart) {
  TestNet net;
  auto a = net.Make(1);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetNetId(), TestKeystore(1).Id());
  EXPECT_EQ(a->GetNetId(), a->GetIdInfo().Id);
  EXPECT_EQ(a->GetNetId(), a->GetNodeSelf().IdInfo.Id);
  EXPECT_TRUE(nodeStore::CheckIdInfo(a->GetIdInfo()));
  EXPECT_FALSE(a->CheckOnline());
  // Without a session every send is refused.
  EXPECT_EQ(a->SendP2pMsg(5000, TestKeystore(2).Id(), Bytes("x")).err.Text(), config::ERROR_offline);
  EXPECT_EQ(a->GetNodeMachineID(a->GetNetId()), 0);
}

TEST(Area, SetDiscoverPeerStoresEachTextOnce) {
  TestNet net;
  auto a = net.Make(1);
  ASSERT_TRUE(a);
  a->SetDiscoverPeer(std::vector<std::string>{});
  EXPECT_TRUE(a->AddrBook().Entries().Keys().empty());
  a->SetDiscoverPeer(std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:1", "127.0.0.1:2"});
  a->SetDiscoverPeer("127.0.0.1:2");
  auto keys = a->AddrBook().Entries().Keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.1:2"}));
}

TEST(Area, PortSearchWrapsPast65535) {
  EXPECT_EQ(PortSearchAt(19980, 0), 19980);
  EXPECT_EQ(PortSearchAt(19980, 1), 19981);
  EXPECT_EQ(PortSearchAt(65535, 1), 0);
  EXPECT_EQ(PortSearchAt(65500, 99), 63);
  EXPECT_EQ(PortSearchTries, 100u);
}

TEST(Area, FirstPortTakenListensOnTheNext) {
  auto [blocker, err] = engine::ListenTCP4("127.0.0.1", 21000);
  ASSERT_FALSE(err) << err.Text();
  TestNet net;
  auto a = net.Start(1, {}, 21000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->GetNodeSelf().TcpPort, 21001);
  EXPECT_EQ(a->SessionEngine->ListenPort(), 21001);
  blocker->Close();
}

TEST(Area, AllPortsTakenStillDialsTheSeeds) {
  std::vector<std::shared_ptr<engine::Listener>> blockers;
  for (uint16_t p = 21100; p < 21200; ++p) {
    auto [l, err] = engine::ListenTCP4("127.0.0.1", p);
    ASSERT_FALSE(err) << p << ": " << err.Text();
    blockers.push_back(l);
  }
  TestNet net;
  auto seed = net.Start(2, {});
  ASSERT_TRUE(seed);
  auto a = net.Start(1, {TestNet::Port(seed)}, 21100);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->SessionEngine->ListenPort(), 0);
  EXPECT_EQ(a->GetNodeSelf().TcpPort, 21100);
  EXPECT_TRUE(a->CheckOnline());
  for (auto& l : blockers) l->Close();
}

TEST(Area, FirstNodeListensAndDialsNothing) {
  TestNet net;
  auto seed = net.Start(2, {});
  auto a = net.Make(1);
  ASSERT_TRUE(seed && a);
  a->SetDiscoverPeer(HostPort(TestNet::Port(seed)));
  a->StartUP(true, "127.0.0.1", 0);
  EXPECT_NE(a->SessionEngine->ListenPort(), 0);
  EXPECT_EQ(a->GetNodeSelf().TcpPort, a->SessionEngine->ListenPort());
  EXPECT_FALSE(a->CheckOnline());
}

TEST(Area, SeedsOfOneselfMalformedOrConnectedAreSkipped) {
  TestNet net;
  auto seed = net.Start(2, {});
  auto a = net.Start(1, {});
  ASSERT_TRUE(seed && a);
  a->SetDiscoverPeer(std::vector<std::string>{HostPort(TestNet::Port(a)), "127.0.0.1", "127.0.0.1:port",
                                              "127.0.0.1:99999"});
  EXPECT_FALSE(a->startUp());
  EXPECT_FALSE(a->CheckOnline());
  EXPECT_FALSE(a->connectNet("127.0.0.1", TestNet::Port(a)));

  a->SetDiscoverPeer(HostPort(TestNet::Port(seed)));
  EXPECT_TRUE(a->ReconnectNet());
  EXPECT_TRUE(a->CheckOnline());
  // Every seed is now either oneself or connected: nothing is joined.
  EXPECT_FALSE(a->startUp());
  EXPECT_FALSE(a->ReconnectNet());
  EXPECT_EQ(a->SessionEngine->GetAllSession().size(), 1u);
}

TEST(Area, ASeedOfAnotherAreaLeavesTheSeedBook) {
  TestNet net;
  auto other = net.Make(3);
  ASSERT_TRUE(other);
  // A node of another area.
  TempDir dir;
  auto [z, zerr] = NewArea(Bytes(32, '\x01'), std::make_shared<TestKeystore>(4), kPwd, ShortSettings(dir.Path()));
  ASSERT_FALSE(zerr);
  z->SetNetTypeToTest();
  z->StartUP(true, "127.0.0.1", 0);
  const std::string zaddr = HostPort(z->GetNodeSelf().TcpPort);

  auto seed = net.Start(2, {});
  auto a = net.Make(1);
  ASSERT_TRUE(seed && a);
  a->SetDiscoverPeer(std::vector<std::string>{zaddr, HostPort(TestNet::Port(seed))});
  a->StartUP(false, "127.0.0.1", 0);
  EXPECT_TRUE(a->CheckOnline());
  EXPECT_FALSE(a->AddrBook().Entries().Has(zaddr));
  EXPECT_TRUE(a->AddrBook().Entries().Has(HostPort(TestNet::Port(seed))));
  z->Destroy();
}

TEST(Area, TheSeedJoinedLastIsTheSuperPeer) {
  TestNet net;
  auto s1 = net.Start(2, {});
  auto s2 = net.Start(3, {});
  ASSERT_TRUE(s1 && s2);
  auto a = net.Start(1, {TestNet::Port(s1), TestNet::Port(s2)});
  ASSERT_TRUE(a);
  auto order = a->AddrBook().LoadAddrForAll();
  ASSERT_FALSE(order.empty());
  const auto& last = order.back() == HostPort(TestNet::Port(s1)) ? s1 : s2;
  ASSERT_TRUE(a->GetSuperPeerId());
  EXPECT_EQ(*a->GetSuperPeerId(), last->GetNetId());
}

// A close reported for a peer whose newer session is still live forgets
// nothing.
TEST(Area, ACloseOfAReplacedSessionKeepsThePeer) {
  TestNet net;
  auto s = net.Start(2, {});
  auto a = net.Start(1, {TestNet::Port(s)});
  ASSERT_TRUE(s && a);
  ASSERT_TRUE(a->NodeManager->FindNode(s->GetNetId()));
  a->closeConnCallback(s->GetNetId());
  EXPECT_TRUE(a->NodeManager->FindNode(s->GetNetId()));
  ASSERT_TRUE(a->GetSuperPeerId());
  EXPECT_EQ(*a->GetSuperPeerId(), s->GetNetId());
  EXPECT_EQ(a->ReconnectTasksStarted(), 0u);
  // A close of a peer with no live session forgets it.
  a->SessionEngine->GetSession(s->GetNetId()).first->Close();
  EXPECT_FALSE(a->NodeManager->FindNode(s->GetNetId()));
}

TEST(Area, LosingTheSuperPeerSwitchesThenLeavesAndReconnectsByBackoff) {
  TestNet net;
  auto s1 = net.Start(2, {}, 21400);
  auto s2 = net.Start(3, {}, 21410);
  ASSERT_TRUE(s1 && s2);
  ASSERT_EQ(TestNet::Port(s1), 21400);
  auto a = net.Start(1, {TestNet::Port(s1), TestNet::Port(s2)});
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->GetSuperPeerId());
  auto first = *a->GetSuperPeerId() == s1->GetNetId() ? s1 : s2;
  auto second = first == s1 ? s2 : s1;
  ASSERT_TRUE(Eventually([&] { return a->NodeManager->GetLogicNodes().size() == 2; }));

  // The super peer goes away: the other super node takes its place.
  first->Destroy();
  ASSERT_TRUE(Eventually([&] { return a->GetSuperPeerId() == std::optional<Bytes>(second->GetNetId()); }));
  EXPECT_EQ(a->ReconnectTasksStarted(), 0u);

  // The last one goes: the node has left the network and retries its seeds.
  second->Destroy();
  ASSERT_TRUE(Eventually([&] { return a->Reconnecting(); }));
  EXPECT_FALSE(a->GetSuperPeerId());
  ASSERT_TRUE(Eventually([&] { return a->ReconnectAttempts() >= 3; }));
  // Another loss, or another start, runs no second task.
  a->closeConnCallback(TestKeystore(9).Id());
  a->reConnect(a->contextRoot);
  EXPECT_EQ(a->ReconnectTasksStarted(), 1u);

  // A seed comes back on the same port: the node joins it and stops.
  auto back = net.Start(4, {}, 21400);
  ASSERT_TRUE(back);
  ASSERT_EQ(TestNet::Port(back), 21400);
  EXPECT_TRUE(Eventually([&] { return !a->Reconnecting(); }));
  EXPECT_EQ(a->GetSuperPeerId(), std::optional<Bytes>(back->GetNetId()));
  EXPECT_EQ(a->ReconnectTasksStarted(), 1u);
}

// A node whose seed refuses it (the seed holds a session under its id, as
// when a stranger presents its node record) and that holds no session dials
// the seed again by the backoff, and joins once the seed takes it.
TEST(Area, RefusedDialsAreTriedAgainByTheBackoff) {
  TestNet net;
  auto s = net.Start(2, {});
  ASSERT_TRUE(s);
  const Bytes aId = TestKeystore(1).Id();
  auto taken = std::make_shared<test_common::NullSession>(aId);
  ASSERT_TRUE(s->SessionEngine->sessions().storeSession(aId, taken));
  auto a = net.Start(1, {TestNet::Port(s)});
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->GetSuperPeerId());
  ASSERT_TRUE(Eventually([&] { return a->ReconnectAttempts() >= 2; }));
  EXPECT_FALSE(a->GetSuperPeerId());
  EXPECT_EQ(a->ReconnectTasksStarted(), 1u);

  // The name is free again: a later pass joins, and the task ends.
  s->SessionEngine->sessions().removeSession(aId, taken.get());
  ASSERT_TRUE(Eventually([&] { return a->GetSuperPeerId() == std::optional<Bytes>(s->GetNetId()); }));
  EXPECT_TRUE(Eventually([&] { return !a->Reconnecting(); }));
  EXPECT_TRUE(Linked(a, s));
  EXPECT_EQ(a->ReconnectTasksStarted(), 1u);
}

// A session is admitted only with its record: past the bound of client and
// proxy records the handshake is refused, and the refused node gets in once
// there is room.
TEST(Area, AdmissionNeedsRoomForTheRecord) {
  TestNet net;
  auto s = net.Start(2, {});
  ASSERT_TRUE(s);
  // Loopback diallers are then held as proxies, one at most.
  s->NodeManager->NetType.store(config::NetType_release);
  s->NodeManager->MaxClientProxy.store(1);
  auto d1 = net.Start(3, {TestNet::Port(s)});
  ASSERT_TRUE(d1 && Linked(d1, s));
  auto d2 = net.Start(4, {TestNet::Port(s)});
  ASSERT_TRUE(d2);
  ASSERT_TRUE(Eventually([&] { return d2->ReconnectAttempts() >= 2; }));
  EXPECT_FALSE(s->SessionEngine->GetSession(d2->GetNetId()).second);
  EXPECT_FALSE(s->NodeManager->FindNode(d2->GetNetId()));
  for (const auto& name : s->SessionEngine->sessions().getAllSessionName())
    EXPECT_TRUE(s->NodeManager->FindNode(name)) << nodeStore::B58String(name);

  // Room again: d2 gets in with its record.
  d1->Destroy();
  ASSERT_TRUE(Eventually([&] { return s->SessionEngine->GetSession(d2->GetNetId()).second; }));
  EXPECT_TRUE(Eventually([&] { return s->NodeManager->FindNode(d2->GetNetId()) != nullptr; }));
}

// A node that joined its seed at start runs no reconnect task.
TEST(Area, AJoinedNodeDoesNotReseed) {
  TestNet net;
  auto s = net.Start(2, {});
  auto a = net.Start(1, {TestNet::Port(s)});
  ASSERT_TRUE(s && a);
  ASSERT_TRUE(a->GetSuperPeerId());
  EXPECT_EQ(a->ReconnectTasksStarted(), 0u);
}

TEST(Area, AfterDestroyNothingReconnects) {
  TestNet net;
  auto s = net.Start(2, {});
  auto a = net.Start(1, {TestNet::Port(s)}, 0, [](AreaSettings& st) { st.reconnectBackoff = {50ms}; });
  ASSERT_TRUE(s && a);
  s->Destroy();
  ASSERT_TRUE(Eventually([&] { return a->ReconnectAttempts() >= 2; }));
  a->Destroy();
  const auto attempts = a->ReconnectAttempts();
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(a->ReconnectAttempts(), attempts + 1);
  const auto settled = a->ReconnectAttempts();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a->ReconnectAttempts(), settled);
}

TEST(Area, DestroyIsFinalAndReleasesWaiters) {
  TestNet net;
  auto a = net.Start(1, {});
  ASSERT_TRUE(a);
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    a->WaitAutonomyFinish();
    released = true;
  });
  a->Destroy();
  EXPECT_TRUE(Eventually([&] { return released.load(); }, 10s));
  waiter.join();
  EXPECT_TRUE(a->Destroyed());
  EXPECT_FALSE(a->WaitAutonomyFinishFor(1s));
  a->WaitAutonomyFinish();  // returns at once
  a->Destroy();             // a second Destroy does nothing
  EXPECT_TRUE(a->SessionEngine->Destroyed());
  // Nothing restarts a destroyed area.
  auto b = net.Make(2);
  ASSERT_TRUE(b);
  b->Destroy();
  b->StartUP(true, "127.0.0.1", 0);
  EXPECT_EQ(b->SessionEngine->ListenPort(), 0);
}

constexpr uint64_t kProbe = 7001;

TEST(Area, RegistrationKindsShareOneRouterAndRepliesAreClassFive) {
  TestNet net;
  auto s = net.Start(2, {});
  auto a = net.Start(1, {TestNet::Port(s)});
  ASSERT_TRUE(s && a);
  ASSERT_TRUE(Linked(s, a));
  // Shared with the handlers, which may still run while the areas shut down.
  struct Counts {
    std::atomic<int> first{0}, second{0};
    std::atomic<uint64_t> replyClass{0};
  };
  auto counts = std::make_shared<Counts>();
  auto& first = counts->first;
  auto& second = counts->second;
  auto& replyClass = counts->replyClass;
  std::weak_ptr<Area> ws = s;
  s->Register_search_super(kProbe, [counts, ws](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                                const message_center::Message& m) {
    counts->first++;
    if (auto s = ws.lock()) s->SendSearchSuperReplyMsg(m, kProbe + 1, Bytes("r1"));
  });
  a->Register_p2p(kProbe + 1, [counts](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                       const message_center::Message& m) {
    counts->replyClass = m.msgid;
    if (m.Body) message_center::flood::ResponseBytes(m.Body->Hash, m.Body->Content);
  });
  auto r = a->SendP2pMsgWaitRequest(kProbe, s->GetNetId(), Bytes("q"), 5s);
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.reply, std::optional<Bytes>("r1"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(replyClass, message_center::version_p2p);

  s->Register_p2p(kProbe, [counts, ws](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                       const message_center::Message& m) {
    counts->second++;
    if (auto s = ws.lock()) s->SendSearchAllReplyMsg(m, kProbe + 1, Bytes("r2"));
  });
  replyClass = 0;
  r = a->SendP2pMsgWaitRequest(kProbe, s->GetNetId(), Bytes("q"), 5s);
  EXPECT_EQ(r.reply, std::optional<Bytes>("r2"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(replyClass, message_center::version_p2p);
}

TEST(Area, OldMessageCacheRowsArePurged) {
  TestNet net;
  auto a = net.Make(1, [](AreaSettings& s) {
    s.cleanMessageCachePeriod = 200ms;
    s.msgCacheTimeOver = 1;
  });
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Store->IsOpen());
  ASSERT_FALSE(a->Store->messageCache().Add(Bytes(32, '\x07'), Bytes("h"), Bytes("b")));
  ASSERT_FALSE(a->Store->messageCache().FindByHash(Bytes(32, '\x07')).err);
  a->StartUP(true, "127.0.0.1", 0);
  EXPECT_TRUE(Eventually([&] { return bool(a->Store->messageCache().FindByHash(Bytes(32, '\x07')).err); }, 30s));
}

}  // namespace
}  // namespace marvok::area_test
