#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "marvok/engine/log.h"
#include "marvok/nodeStore/node_manager.h"
#include "test_ids.h"

namespace marvok::nodeStore {
namespace {

using testing::Id32;

// The own id is 0, so slot i's target is 2^i and distances are easy to read:
// A = 1 holds every slot but those that B = 6 or C = 4 take from it.
class NodeManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine::Log().SetLevel(0); }

  NodeManagerTest() : self(std::make_shared<Node>()) {
    self->IdInfo.Id = Id32(0);
    nm = std::make_unique<NodeManager>(self);
  }

  static Node Peer(uint64_t n, const std::string& addr = "198.51.100.1", uint16_t port = 19980) {
    Node p;
    p.IdInfo.Id = Id32(n);
    p.Addr = addr;
    p.TcpPort = port;
    p.SetIsSuper(true);
    return p;
  }

  static std::vector<AddressNet> Sorted(std::vector<AddressNet> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  template <class T>
  static std::vector<T> Drain(utils::Chan<T>& ch) {
    std::vector<T> out;
    while (auto v = ch.TryRecv()) out.push_back(std::move(*v));
    return out;
  }

  NodeClass ClassOf(uint64_t n) {
    auto r = nm->FindNode(Id32(n));
    return r ? r->Type.load() : -1;
  }

  std::shared_ptr<Node> self;
  std::unique_ptr<NodeManager> nm;
};

TEST_F(NodeManagerTest, FirstSuperNodeTakesAllSlots) {
  EXPECT_FALSE(nm->GetSuperPeerId());
  EXPECT_TRUE(nm->AddNode(Peer(1)));
  EXPECT_EQ(ClassOf(1), Node_type_logic);
  EXPECT_EQ(nm->GetSuperPeerId(), Id32(1));
  auto notices = Drain(nm->HaveNewNode);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]->IdInfo.Id, Id32(1));
  EXPECT_GT(nm->FindNode(Id32(1))->lastContactTimestamp.load(), 0);
  EXPECT_EQ(nm->GetSuperNodeIps(), std::vector<std::string>{"198.51.100.1:19980"});
}

TEST_F(NodeManagerTest, OwnIdAndKeptLogicNodeAreRefused) {
  EXPECT_FALSE(nm->AddNode(*self));
  EXPECT_FALSE(nm->FindNode(Id32(0)));
  ASSERT_TRUE(nm->AddNode(Peer(1, "old", 1)));
  Drain(nm->HaveNewNode);
  EXPECT_FALSE(nm->AddNode(Peer(1, "new", 2)));
  EXPECT_EQ(nm->FindNode(Id32(1))->Addr, "old");
  EXPECT_EQ(nm->HaveNewNode.Size(), 0u);
}

TEST_F(NodeManagerTest, TableKeepsItsOwnCopy) {
  Node p = Peer(1);
  ASSERT_TRUE(nm->AddNode(p));
  p.Type.store(Node_type_proxy);
  p.SetIsSuper(false);
  auto stored = nm->FindNode(Id32(1));
  EXPECT_EQ(stored->Type.load(), Node_type_logic);
  EXPECT_TRUE(stored->GetIsSuper());
}

TEST_F(NodeManagerTest, SecondLogicNodeDisplacesNobody) {
  ASSERT_TRUE(nm->AddNode(Peer(1)));
  ASSERT_TRUE(nm->AddNode(Peer(6)));  // takes slot 2 only
  EXPECT_EQ(Sorted(nm->GetLogicNodes()), Sorted({Id32(1), Id32(6)}));
  EXPECT_EQ(nm->OutCloseConnName.Size(), 0u);
  EXPECT_EQ(nm->GetSuperPeerId(), Id32(1));  // slot 0 stays with 1
  EXPECT_EQ(Drain(nm->HaveNewNode).size(), 2u);
}

TEST_F(NodeManagerTest, DisplacedLogicNodeBecomesClientAndIsQueuedOnce) {
  ASSERT_TRUE(nm->AddNode(Peer(1)));
  ASSERT_TRUE(nm->AddNode(Peer(6)));
  ASSERT_TRUE(nm->AddNode(Peer(4)));  // takes slot 2 from 6, its only slot
  EXPECT_EQ(ClassOf(6), Node_type_client);
  EXPECT_EQ(Sorted(nm->GetLogicNodes()), Sorted({Id32(1), Id32(4)}));
  EXPECT_EQ(nm->GetNodesClient(), std::vector<AddressNet>{Id32(6)});
  EXPECT_EQ(Drain(nm->OutCloseConnName), std::vector<AddressNet>{Id32(6)});
}

TEST_F(NodeManagerTest, NodeThatWouldHoldNoSlotIsNotStored) {
  ASSERT_TRUE(nm->AddNode(Peer(1)));
  ASSERT_TRUE(nm->AddNode(Peer(4)));
  // 5 = 0b101 is nearer than 1 or 4 to no target.
  EXPECT_FALSE(nm->CheckNeedNode(Id32(5)));
  EXPECT_FALSE(nm->AddNode(Peer(5)));
  EXPECT_FALSE(nm->FindNode(Id32(5)));
}

TEST_F(NodeManagerTest, ClientThatTakesASlotIsReclassedAndKept) {
  nm->AddNodesClient(Peer(1, "old", 1));
  ASSERT_TRUE(nm->AddNode(Peer(1, "new", 2)));
  auto stored = nm->FindNode(Id32(1));
  EXPECT_EQ(stored->Type.load(), Node_type_logic);
  EXPECT_EQ(stored->Addr, "old");
  EXPECT_EQ(stored->TcpPort, 1);
  auto notices = Drain(nm->HaveNewNode);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0]->Addr, "old");  // from AddNodesClient
  EXPECT_EQ(notices[1]->Addr, "new");  // AddNode's copy
}

TEST_F(NodeManagerTest, WhiteListedNodeIsStoredWithoutSlotOrNotice) {
  ASSERT_TRUE(nm->AddNode(Peer(1)));
  Drain(nm->HaveNewNode);
  nm->AddWhiteList(Id32(5));  // would take no slot
  EXPECT_TRUE(nm->FindWhiteList(Id32(5)));
  EXPECT_TRUE(nm->AddNode(Peer(5)));
  EXPECT_EQ(ClassOf(5), Node_type_white_list);
  EXPECT_EQ(nm->GetSuperPeerId(), Id32(1));
  EXPECT_EQ(nm->HaveNewNode.Size(), 0u);
  EXPECT_EQ(nm->GetWhiltListNodes(), std::vector<AddressNet>{Id32(5)});
  EXPECT_NE(nm->FindNodeInLogic(Id32(5)), nullptr);
}

TEST_F(NodeManagerTest, WhiteListedRecordIsNotDemoted) {
  ASSERT_TRUE(nm->AddNode(Peer(1)));
  ASSERT_TRUE(nm->AddNode(Peer(6)));
  EXPECT_TRUE(nm->AddWhiteList(Id32(6)));
  EXPECT_FALSE(nm->AddWhiteList(Id32(77)));  // listed, no record
  ASSERT_TRUE(nm->AddNode(Peer(4)));
  EXPECT_EQ(ClassOf(6), Node_type_white_list);
  EXPECT_EQ(nm->OutCloseConnName.Size(), 0u);
}

TEST_F(NodeManagerTest, FullQueuesDropNoticesAndTheOperationGoesOn) {
  for (size_t i = 0; i < NodeManager::HaveNewNode_size; i++)
    ASSERT_TRUE(nm->HaveNewNode.TrySend(std::make_shared<Node>()));
  for (size_t i = 0; i < NodeManager::OutCloseConnName_size; i++)
    ASSERT_TRUE(nm->OutCloseConnName.TrySend(Id32(999)));
  EXPECT_TRUE(nm->AddNode(Peer(1)));
  EXPECT_TRUE(nm->AddNode(Peer(6)));
  EXPECT_TRUE(nm->AddNode(Peer(4)));  // displaces 6
  nm->AddNodesClient(Peer(9));
  EXPECT_EQ(nm->HaveNewNode.Size(), NodeManager::HaveNewNode_size);
  EXPECT_EQ(nm->OutCloseConnName.Size(), NodeManager::OutCloseConnName_size);
  EXPECT_EQ(ClassOf(6), Node_type_client);
  EXPECT_EQ(ClassOf(4), Node_type_logic);
  EXPECT_EQ(ClassOf(9), Node_type_client);
  auto queued = Drain(nm->OutCloseConnName);
  EXPECT_EQ(std::count(queued.begin(), queued.end(), Id32(6)), 0);
}

TEST_F(NodeManagerTest, ClientReplacesLogicRecordAndLeavesTheSlots) {
  ASSERT_TRUE(nm->AddNode(Peer(1)));
  nm->AddNodesClient(Peer(1, "c", 7));
  EXPECT_EQ(ClassOf(1), Node_type_client);
  EXPECT_EQ(nm->FindNode(Id32(1))->Addr, "c");
  // With 1 out of the slot rebuild, 5 takes every slot.
  EXPECT_TRUE(nm->AddNode(Peer(5)));
  EXPECT_EQ(nm->GetSuperPeerId(), Id32(5));
}

TEST_F(NodeManagerTest, ProxyLookupsAndClassChanges) {
  nm->AddProxyNode(Peer(3));
  nm->AddNodesClient(Peer(8));
  auto [p, ok] = nm->GetProxyNode(Id32(3));
  EXPECT_TRUE(ok);
  EXPECT_EQ(p->Type.load(), Node_type_proxy);
  auto [c, cok] = nm->GetProxyNode(Id32(8));
  EXPECT_FALSE(cok);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(nm->GetProxyAll(), std::vector<AddressNet>{Id32(3)});
  EXPECT_EQ(nm->FindNodeInLogic(Id32(3)), nullptr);
  // Proxy found by FindNearNodeId but not by FindNearInSuper.
  EXPECT_EQ(nm->FindNearNodeId(Id32(2), std::nullopt, false), Id32(3));
  EXPECT_FALSE(nm->FindNearInSuper(Id32(2), std::nullopt, false));

  EXPECT_TRUE(nm->DelWhiteList(Id32(3)));  // any class becomes logic
  EXPECT_EQ(ClassOf(3), Node_type_logic);
  EXPECT_FALSE(nm->DelWhiteList(Id32(55)));

  nm->DelNode(Id32(3));
  EXPECT_FALSE(nm->FindNode(Id32(3)));
  nm->DelNode(Id32(3));  // absent: nothing happens
}

TEST_F(NodeManagerTest, FindNearInSuper) {
  EXPECT_EQ(nm->FindNearInSuper(Id32(9), std::nullopt, true), Id32(0));
  EXPECT_FALSE(nm->FindNearInSuper(Id32(9), std::nullopt, false));
  ASSERT_TRUE(nm->AddNode(Peer(1)));
  EXPECT_FALSE(nm->FindNearInSuper(Id32(9), Id32(1), false));
  ASSERT_TRUE(nm->AddNode(Peer(4)));
  EXPECT_EQ(nm->FindNearInSuper(Id32(5), std::nullopt, false), Id32(4));
  EXPECT_EQ(nm->FindNearInSuper(Id32(5), Id32(4), false), Id32(1));
  EXPECT_EQ(nm->FindNearInSuper(Id32(0), std::nullopt, true), Id32(0));
  // The own id is a candidate even when it is outId.
  EXPECT_EQ(nm->FindNearInSuper(Id32(0), Id32(0), true), Id32(0));
  auto r = nm->FindNearInSuper(Id32(4), std::nullopt, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 32u);
}

TEST_F(NodeManagerTest, GetIdsForFar) {
  ASSERT_TRUE(nm->AddNode(Peer(1)));
  ASSERT_TRUE(nm->AddNode(Peer(6)));
  // To 4: the id itself at 0, 6 at 2, own id at 4, 1 at 5.
  EXPECT_EQ(nm->GetIdsForFar(Id32(4)), std::vector<AddressNet>{Id32(1)});
  // To the own id everything is farther.
  EXPECT_EQ(nm->GetIdsForFar(Id32(0)), (std::vector<AddressNet>{Id32(1), Id32(6)}));
}

TEST_F(NodeManagerTest, CheckNeedNode) {
  EXPECT_TRUE(nm->CheckNeedNode(Id32(0)));  // no logic nodes: anything is needed
  EXPECT_TRUE(nm->CheckNeedNode(Id32(5)));
  ASSERT_TRUE(nm->AddNode(Peer(1)));
  EXPECT_FALSE(nm->CheckNeedNode(Id32(0)));
  EXPECT_FALSE(nm->CheckNeedNode(Id32(1)));
  EXPECT_TRUE(nm->CheckNeedNode(Id32(6)));
}

TEST_F(NodeManagerTest, CheckClientNodeIsLogicNode) {
  nm->AddNodesClient(Peer(1));
  nm->AddNodesClient(Peer(6));
  nm->AddWhiteList(Id32(10));
  nm->AddNodesClient(Peer(10));
  nm->AddNodesClient(*self);  // the own id is never promoted
  nm->CheckClientNodeIsLogicNode();
  // Whichever of 1 and 6 is examined first takes every slot; the other still
  // takes one (6 slot 2, or 1 every slot but 2).
  EXPECT_EQ(ClassOf(1), Node_type_logic);
  EXPECT_EQ(ClassOf(6), Node_type_logic);
  EXPECT_EQ(ClassOf(10), Node_type_white_list);
  EXPECT_EQ(ClassOf(0), Node_type_client);
  // Nothing else happens: no notice, no super peer.
  EXPECT_FALSE(nm->GetSuperPeerId());
  EXPECT_EQ(nm->OutCloseConnName.Size(), 0u);
  EXPECT_EQ(Drain(nm->HaveNewNode).size(), 4u);  // the four AddNodesClient only
}

TEST_F(NodeManagerTest, CheckClientNodeIsLogicNodeWithTwoClients) {
  nm->AddNodesClient(Peer(5));
  nm->AddNodesClient(Peer(0x77));
  nm->CheckClientNodeIsLogicNode();
  // The first examined takes every slot, the second as one of two ids always
  // takes at least one.
  EXPECT_EQ(ClassOf(5), Node_type_logic);
  EXPECT_EQ(ClassOf(0x77), Node_type_logic);
}

TEST_F(NodeManagerTest, EqualLogicNodesAnswersChanged) {
  ASSERT_TRUE(nm->AddNode(Peer(1)));
  ASSERT_TRUE(nm->AddNode(Peer(6)));
  auto ids = nm->GetLogicNodes();
  std::reverse(ids.begin(), ids.end());
  EXPECT_FALSE(nm->EqualLogicNodes(ids));

  // Same count, a listed node became a client and another a logic node:
  // presence in the table is all that counts.
  nm->AddNodesClient(Peer(6));
  nm->AddProxyNode(Peer(0x40));
  nm->DelWhiteList(Id32(0x40));  // class 1
  EXPECT_FALSE(nm->EqualLogicNodes(ids));

  // Same count, a listed node left the table and another took its place.
  nm->DelNode(Id32(6));
  EXPECT_TRUE(nm->EqualLogicNodes(ids));

  // Another count.
  nm->DelNode(Id32(0x40));
  EXPECT_TRUE(nm->EqualLogicNodes(ids));

  NodeManager empty(self);
  EXPECT_FALSE(empty.EqualLogicNodes({}));
}

TEST_F(NodeManagerTest, SuperPeerIdAndNetType) {
  nm->SetSuperPeerId(Id32(3));
  EXPECT_EQ(nm->GetSuperPeerId(), Id32(3));
  nm->SetSuperPeerId(std::nullopt);
  EXPECT_FALSE(nm->GetSuperPeerId());
  EXPECT_EQ(nm->NetType.load(), NetType_release);
  nm->SetNetType(NetType_test);
  EXPECT_EQ(nm->NetType.load(), NetType_test);
  EXPECT_EQ(nm->OutFindNode.Capacity(), 1000u);
  EXPECT_EQ(nm->OutCloseConnName.Capacity(), 1000u);
  EXPECT_EQ(nm->HaveNewNode.Capacity(), 100u);
}

// Records and lists handed out stay usable while other tasks reshape the
// table (run under the sanitizer build, this catches use after free).
TEST_F(NodeManagerTest, HandedOutRecordsSurviveConcurrentChanges) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; w++) {
    writers.emplace_back([&, w] {
      for (uint64_t i = 0; i < 800; i++) {
        uint64_t id = (i * 7 + w) % 24 + 1;
        switch (i % 5) {
          case 0: nm->AddNode(Peer(id)); break;
          case 1: nm->AddNodesClient(Peer(id)); break;
          case 2: nm->AddProxyNode(Peer(id)); break;
          case 3: nm->DelNode(Id32(id)); break;
          case 4: nm->CheckClientNodeIsLogicNode(); break;
        }
        nm->HaveNewNode.TryRecv();
        nm->OutCloseConnName.TryRecv();
      }
    });
  }
  std::thread reader([&] {
    uint64_t seen = 0;
    while (!stop.load()) {
      for (uint64_t id = 1; id <= 24; id++) {
        if (auto r = nm->FindNode(Id32(id))) {
          r->FlashOnlineTime();
          r->SetIsSuper(!r->GetIsSuper());
          seen += r->Proto().value.size() + r->Addr.size() + r->Type.load();
        }
      }
      for (const auto& id : nm->GetLogicNodes()) seen += id.size();
      if (auto n = nm->FindNearInSuper(Id32(33), std::nullopt, true)) seen += n->size();
      seen += nm->GetIdsForFar(Id32(17)).size();
    }
    EXPECT_GT(seen, 0u);
  });
  for (auto& t : writers) t.join();
  stop.store(true);
  reader.join();
}

// Every accepted peer adds a client or proxy record: past their bound a new
// id is not recorded, a known one is still replaced, and room comes back
// once records go.
TEST_F(NodeManagerTest, ClientAndProxyRecordsAreBounded) {
  nm->MaxClientProxy = 5;
  for (uint64_t i = 100; i < 110; ++i) {
    if (i % 2)
      nm->AddProxyNode(Peer(i));
    else
      nm->AddNodesClient(Peer(i));
  }
  EXPECT_EQ(nm->GetProxyAll().size() + nm->GetNodesClient().size(), 5u);
  EXPECT_EQ(ClassOf(109), -1);
  nm->AddProxyNode(Peer(100));  // known: replaced, now a proxy
  EXPECT_EQ(ClassOf(100), Node_type_proxy);
  EXPECT_TRUE(nm->AddNode(Peer(1)));  // logic nodes are not counted
  nm->DelNode(Id32(100));
  nm->AddProxyNode(Peer(109));
  EXPECT_EQ(ClassOf(109), Node_type_proxy);
}

}  // namespace
}  // namespace marvok::nodeStore
