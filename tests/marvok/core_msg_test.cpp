// The core node messages between real Areas on loopback: neighbour lists
// (113/114), super-peer replacement, close requests (128), friend text
// messages (112/129), online checks (110/111), machine ids (135/136), and
// input that does not decode or would hold the node up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "area_fixture.h"
#include "marvok/engine/session_conn.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/nodeStore/keystore_interface.h"
#include "marvok/protos/node.pb.h"

namespace marvok::area_test {
namespace {

using message_center::Message;

Bytes ListOf(const std::vector<nodeStore::Node>& nodes) {
  protos::NodeRepeated p;
  for (const auto& n : nodes) nodeStore::NodeToProto(n, p.add_nodes());
  return p.SerializeAsString();
}

// A received message as a handler sees it, from `sender`.
Message FromPeer(const Bytes& sender, uint64_t msgid, std::optional<Bytes> content) {
  Message m;
  m.Head.Sender = sender;
  m.Head.SenderSuperId = sender;
  m.Body.emplace();
  m.Body->MessageId = msgid;
  m.Body->Content = std::move(content);
  m.Body->Hash = Bytes(32, '\0');
  randombytes_buf(m.Body->Hash.data(), m.Body->Hash.size());
  m.Body->CreateTime = static_cast<uint64_t>(std::time(nullptr));
  return m;
}

// Captures the contents of one message number.
// Shared with the handler, which may still run while the areas shut down.
struct Capture : std::enable_shared_from_this<Capture> {
  std::mutex mu;
  std::vector<std::optional<Bytes>> got;
  // With `from`, only what that node sent.
  void On(const std::shared_ptr<Area>& a, uint64_t msgid, std::optional<Bytes> from = std::nullopt) {
    auto self = shared_from_this();
    a->Register_neighbor(msgid, [self, from](const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                             const Message& m) {
      if (from && m.Head.Sender != from) return;
      std::lock_guard lk(self->mu);
      self->got.push_back(m.Body ? m.Body->Content : std::nullopt);
    });
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return got.size();
  }
  std::optional<Bytes> Last() {
    std::lock_guard lk(mu);
    return got.back();
  }
};

TEST(CoreMsg, NeighbourRequestListsTheAskersSlotHolders) {
  TestNet net;
  auto a = net.Start(31, {});
  auto b = net.Start(32, {TestNet::Port(a)});
  ASSERT_TRUE(a && b);
  auto capture = std::make_shared<Capture>();
  auto& cap = *capture;
  // Only a's lists: once c has met a, c meets b too and sends it its own.
  cap.On(b, config::MSGID_getNearSuperIP_recv, a->GetNetId());
  // a knows no one but the asker: an empty list comes back.
  ASSERT_FALSE(b->SendNeighborMsg(config::MSGID_getNearSuperIP, a->GetNetId(), std::nullopt).err);
  ASSERT_TRUE(Eventually([&] { return cap.Count() >= 1; }, 20s));
  Bytes got = cap.Last().value_or(Bytes());
  auto [nodes, err] = nodeStore::ParseNodesProto(&got);
  EXPECT_FALSE(err);
  EXPECT_TRUE(nodes.empty());

  // With a third node known to a, the list carries it.
  auto c = net.Start(33, {TestNet::Port(a)});
  ASSERT_TRUE(c);
  ASSERT_TRUE(Eventually([&] { return a->NodeManager->FindNode(c->GetNetId()) != nullptr; }));
  const size_t before = cap.Count();
  ASSERT_FALSE(b->SendNeighborMsg(config::MSGID_getNearSuperIP, a->GetNetId(), std::nullopt).err);
  ASSERT_TRUE(Eventually([&] { return cap.Count() > before; }, 20s));
  got = cap.Last().value_or(Bytes());
  auto [nodes2, err2] = nodeStore::ParseNodesProto(&got);
  ASSERT_FALSE(err2);
  ASSERT_EQ(nodes2.size(), 1u);
  EXPECT_EQ(nodes2[0].IdInfo.Id, c->GetNetId());
  EXPECT_EQ(nodes2[0].TcpPort, TestNet::Port(c));
}

bool Nearer(const Bytes& to, const Bytes& x, const Bytes& y) {
  for (size_t i = 0; i < to.size(); ++i) {
    uint8_t dx = static_cast<uint8_t>(to[i] ^ x[i]), dy = static_cast<uint8_t>(to[i] ^ y[i]);
    if (dx != dy) return dx < dy;
  }
  return false;
}

TEST(CoreMsg, ASuperNodeTakesInAListButKeepsItsSuperPeer) {
  TestNet net;
  auto a = net.Start(41, {});
  auto b = net.Start(42, {TestNet::Port(a)});
  // The listed node must not be nearer to b than a, or the node table itself
  // would make it b's super peer (slot 0).
  uint32_t n = 43;
  while (!Nearer(TestKeystore(42).Id(), a->GetNetId(), TestKeystore(n).Id())) ++n;
  auto lone = net.Start(n, {});
  ASSERT_TRUE(a && b && lone);
  ASSERT_TRUE(b->GetNodeSelf().GetIsSuper());
  ASSERT_EQ(b->GetSuperPeerId(), std::optional<Bytes>(a->GetNetId()));
  ASSERT_TRUE(Eventually([&] { return a->SessionEngine->GetSession(b->GetNetId()).second; }));
  ASSERT_FALSE(a->SendNeighborMsg(config::MSGID_getNearSuperIP_recv, b->GetNetId(),
                                  ListOf({lone->GetNodeSelf()}))
                   .err);
  EXPECT_TRUE(Eventually([&] { return b->SessionEngine->GetSession(lone->GetNetId()).second; }));
  EXPECT_EQ(b->GetSuperPeerId(), std::optional<Bytes>(a->GetNetId()));
}

// A node that listens where its advertised address does not lead: peers
// find it unreachable and it stays a client.
void Unreachable(AreaSettings& s) {
  s.listenHost = "127.0.0.2";
  s.reconnectBackoff = {30s};
}

TEST(CoreMsg, AClientSwitchesToANearerSuperNode) {
  TestNet net;
  auto s1 = net.Start(51, {});
  auto s2 = net.Start(52, {});
  ASSERT_TRUE(s1 && s2);
  const Bytes clientId = TestKeystore(53).Id();
  auto near = Nearer(clientId, s1->GetNetId(), s2->GetNetId()) ? s1 : s2;
  auto far = near == s1 ? s2 : s1;
  auto x = net.Start(53, {TestNet::Port(far)}, 0, Unreachable);
  ASSERT_TRUE(x);
  ASSERT_FALSE(x->GetNodeSelf().GetIsSuper());
  ASSERT_EQ(x->GetSuperPeerId(), std::optional<Bytes>(far->GetNetId()));
  ASSERT_TRUE(Eventually([&] { return far->SessionEngine->GetSession(x->GetNetId()).second; }));
  ASSERT_FALSE(far->SendNeighborMsg(config::MSGID_getNearSuperIP_recv, x->GetNetId(),
                                    ListOf({near->GetNodeSelf()}))
                   .err);
  EXPECT_TRUE(Eventually([&] { return x->GetSuperPeerId() == std::optional<Bytes>(near->GetNetId()); }));
}

// The same through a node notice (122), which takes in one node.
TEST(CoreMsg, AClientSwitchesOnANodeNotice) {
  TestNet net;
  auto s1 = net.Start(54, {});
  auto s2 = net.Start(55, {});
  ASSERT_TRUE(s1 && s2);
  const Bytes clientId = TestKeystore(56).Id();
  auto near = Nearer(clientId, s1->GetNetId(), s2->GetNetId()) ? s1 : s2;
  auto far = near == s1 ? s2 : s1;
  auto x = net.Start(56, {TestNet::Port(far)}, 0, Unreachable);
  ASSERT_TRUE(x);
  ASSERT_EQ(x->GetSuperPeerId(), std::optional<Bytes>(far->GetNetId()));
  auto [bs, err] = near->GetNodeSelf().Proto();
  ASSERT_FALSE(err);
  x->MulticastOnline_recv(nullptr, {}, FromPeer(far->GetNetId(), config::MSGID_multicast_online_recv, bs));
  EXPECT_TRUE(x->SessionEngine->GetSession(near->GetNetId()).second);
  EXPECT_EQ(x->GetSuperPeerId(), std::optional<Bytes>(near->GetNetId()));
}

TEST(CoreMsg, ACloseRequestIsHonouredOnlyForPeersNotNeeded) {
  TestNet net;
  auto a = net.Start(61, {});
  auto logic = net.Start(62, {TestNet::Port(a)});
  auto client = net.Start(63, {TestNet::Port(a)}, 0, Unreachable);
  ASSERT_TRUE(a && logic && client);
  ASSERT_TRUE(Eventually([&] { return a->SessionEngine->GetSession(client->GetNetId()).second; }));
  // Two crossing dials of a and logic may leave a with its own dialled
  // session, whose record is written a little later.
  ASSERT_TRUE(Eventually([&] { return a->NodeManager->FindNodeInLogic(logic->GetNetId()) != nullptr; }));
  ASSERT_FALSE(a->NodeManager->FindNodeInLogic(client->GetNetId()));

  ASSERT_TRUE(Linked(a, logic));
  // The client may dial again at once (it still needs a), so the sessions
  // themselves are watched, not the names.
  auto closed = [](const std::shared_ptr<engine::Session>& s) {
    return dynamic_cast<engine::connSession&>(*s).Closed();
  };
  auto toClient = a->SessionEngine->GetSession(client->GetNetId()).first;
  auto toLogic = a->SessionEngine->GetSession(logic->GetNetId()).first;
  ASSERT_FALSE(logic->SendNeighborMsg(config::MSGID_ask_close_conn_recv, a->GetNetId(), std::nullopt).err);
  ASSERT_FALSE(client->SendNeighborMsg(config::MSGID_ask_close_conn_recv, a->GetNetId(), std::nullopt).err);
  EXPECT_TRUE(Eventually([&] { return closed(toClient); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(closed(toLogic));
  EXPECT_TRUE(a->NodeManager->FindNodeInLogic(logic->GetNetId()));
}

TEST(CoreMsg, TextMessagesByFriendState) {
  TestNet net;
  auto a = net.Start(71, {});
  auto b = net.Start(72, {TestNet::Port(a)});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Linked(a, b));
  const std::string bid = nodeStore::B58String(b->GetNetId());
  auto send = [&](const std::string& text) {
    auto r = b->SendP2pMsgHEWaitRequest(config::MSGID_TextMsg, a->GetNetId(), Bytes(text), 10s);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.reply;
  };
  auto nextVO = [&]() -> std::shared_ptr<MessageVO> {
    auto v = a->MsgChannlOf().RecvFor(10s);
    return v ? *v : nullptr;
  };

  // No friends row: one is made.
  EXPECT_EQ(send("hello"), std::optional<Bytes>("ok"));
  auto [row, err] = a->Store->friends().FindById(bid);
  ASSERT_FALSE(err);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, 2);
  EXPECT_EQ(row->IsAdd, 1);
  EXPECT_EQ(row->Hello, "hello");
  EXPECT_EQ(row->Read, 1);
  auto vo = nextVO();
  ASSERT_TRUE(vo);
  EXPECT_EQ(vo->Id, bid);
  EXPECT_EQ(vo->Content, "hello");
  EXPECT_EQ(vo->Cate, MsgTextId);
  EXPECT_EQ(vo->DBID, 0);
  EXPECT_EQ(vo->Time.size(), 19u);

  // A row of status 2: the greeting is replaced.
  EXPECT_EQ(send("again"), std::optional<Bytes>("ok"));
  EXPECT_EQ(a->Store->friends().FindById(bid).value->Hello, "again");
  ASSERT_TRUE(nextVO());

  // A friend (status 1): the text goes to the message log.
  sqlite3_db::Friends f;
  f.NodeId = bid;
  f.Status = 1;
  ASSERT_FALSE(a->Store->friends().Update(f));
  EXPECT_EQ(send("logged"), std::optional<Bytes>("ok"));
  vo = nextVO();
  ASSERT_TRUE(vo);
  EXPECT_NE(vo->DBID, 0);
  auto [logRow, lerr] = a->Store->msgLog().FindById(vo->DBID);
  ASSERT_FALSE(lerr);
  EXPECT_EQ(logRow.Sender, bid);
  EXPECT_EQ(logRow.Recipient, "self");
  EXPECT_EQ(logRow.Content, "logged");
  EXPECT_EQ(logRow.Class, 1);
  EXPECT_EQ(logRow.Successful, sqlite3_db::MsgLogDelivered);
  EXPECT_EQ(a->Store->friends().FindById(bid).value->Hello, "again");
}

// A friend text is the sender's only when it came end to end (class 6): in a
// clear class the head's sender is anyone's claim, and such a text would
// make or replace the friends row of whoever it names.
TEST(CoreMsg, TextMessagesOnlyEndToEnd) {
  TestNet net;
  auto a = net.Start(75, {});
  auto b = net.Start(76, {TestNet::Port(a)});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Linked(a, b));
  const std::string bid = nodeStore::B58String(b->GetNetId());
  for (uint64_t cls : {0, 1, 2, 3, 4, 5, 7, 8}) {
    auto m = FromPeer(b->GetNetId(), config::MSGID_TextMsg, Bytes("claimed"));
    m.msgid = cls;
    a->TextMsg(nullptr, engine::Packet{}, m);
    EXPECT_FALSE(a->Store->friends().FindById(bid).value) << cls;
  }
  EXPECT_FALSE(a->MsgChannlOf().TryRecv());

  // b's own text, end to end: taken, then one that claims b in the clear
  // does not replace its greeting.
  auto r = b->SendP2pMsgHEWaitRequest(config::MSGID_TextMsg, a->GetNetId(), Bytes("hello"), 10s);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.reply, std::optional<Bytes>("ok"));
  auto vo = a->MsgChannlOf().RecvFor(10s);
  ASSERT_TRUE(vo);
  EXPECT_EQ((*vo)->Content, "hello");
  auto m = FromPeer(b->GetNetId(), config::MSGID_TextMsg, Bytes("replaced"));
  m.msgid = message_center::version_p2p;
  a->TextMsg(nullptr, engine::Packet{}, m);
  auto [row, err] = a->Store->friends().FindById(bid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Hello, "hello");
  EXPECT_FALSE(a->MsgChannlOf().TryRecv());
}

// Friend texts over a real session: the queue holds at most its bytes (over
// them the newest texts are dropped, those queued stay), every text is still
// answered and stored, and the concurrent first texts of one sender make one
// friends row.
TEST(CoreMsg, FriendTextsAreBoundedInBytesAndMakeOneRowPerSender) {
  static constexpr size_t kBound = 64 * 1024;
  TestNet net;
  auto a = net.Start(73, {}, 0, [](AreaSettings& s) { s.msgChannl = std::make_shared<MessageVOChan>(100, kBound); });
  auto b = net.Start(74, {TestNet::Port(a)});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Linked(a, b));
  const std::string bid = nodeStore::B58String(b->GetNetId());
  auto rowsOf = [&](const std::string& id) {
    auto [all, err] = a->Store->friends().Getall();
    EXPECT_FALSE(err);
    return std::count_if(all.begin(), all.end(), [&](const sqlite3_db::Friends& f) { return f.NodeId == id; });
  };
  const std::string big(16 * 1024, 'x');
  for (int round = 0; round < 9; round++) {
    ASSERT_FALSE(a->Store->friends().Del(bid));  // b is new to a again
    std::vector<std::future<std::optional<Bytes>>> sends;
    for (int i = 0; i < 20; i++) {
      sends.push_back(std::async(std::launch::async, [&, round, i] {
        std::string text = "r" + std::to_string(round) + "-" + std::to_string(i) + big;
        return b->SendP2pMsgHEWaitRequest(config::MSGID_TextMsg, a->GetNetId(), Bytes(text), 10s).reply;
      }));
    }
    for (auto& f : sends) EXPECT_EQ(f.get(), std::optional<Bytes>("ok")) << round;
    EXPECT_EQ(rowsOf(bid), 1) << round;
    EXPECT_LE(a->MsgChannlOf().Bytes(), kBound);
  }
  // Only the first texts were kept: three of the first round fit.
  std::vector<std::string> kept;
  while (auto v = a->MsgChannlOf().TryRecv()) kept.push_back((*v)->Content.substr(0, 2));
  EXPECT_EQ(kept, std::vector<std::string>(3, "r0"));
  EXPECT_EQ(a->MsgChannlOf().Bytes(), 0u);
  // Drained, the queue takes texts again.
  auto r = b->SendP2pMsgHEWaitRequest(config::MSGID_TextMsg, a->GetNetId(), Bytes("after"), 10s);
  EXPECT_EQ(r.reply, std::optional<Bytes>("ok"));
  auto v = a->MsgChannlOf().RecvFor(10s);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->Content, "after");
  EXPECT_EQ(a->Store->friends().FindById(bid).value->Hello, "after");
}

TEST(CoreMsg, OnlineCheckRefreshesTheContactTime) {
  TestNet net;
  auto a = net.Start(81, {});
  auto b = net.Start(82, {TestNet::Port(a)});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Linked(a, b));
  auto rec = b->NodeManager->FindNode(a->GetNetId());
  ASSERT_TRUE(rec);
  rec->lastContactTimestamp = 1;
  ASSERT_FALSE(b->SendSearchSuperMsg(config::MSGID_checkNodeOnline, a->GetNetId(), std::nullopt).err);
  EXPECT_TRUE(Eventually([&] { return rec->lastContactTimestamp.load() > 1; }, 20s));
}

TEST(CoreMsg, MachineIdRequestsAreAnsweredOnce) {
  TestNet net;
  auto a = net.Start(91, {});
  auto b = net.Start(92, {TestNet::Port(a)});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Linked(a, b));
  EXPECT_EQ(b->GetNodeMachineID(b->GetNetId()), 0);
  EXPECT_EQ(b->GetNodeMachineID(a->GetNetId()), a->GetNodeSelf().MachineID);

  auto counter = std::make_shared<std::atomic<int>>(0);
  auto& answers = *counter;
  b->Register_p2p(config::MSGID_search_node_recv,
                  [counter](const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message&) {
                    (*counter)++;
                  });
  Message req = FromPeer(b->GetNetId(), config::MSGID_search_node, std::nullopt);
  a->SearchNode(nullptr, engine::Packet{}, req);
  a->SearchNode(nullptr, engine::Packet{}, req);
  ASSERT_TRUE(Eventually([&] { return answers.load() >= 1; }, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(answers.load(), 1);
}

TEST(CoreMsg, UndecodableContentChangesNothing) {
  TestNet net;
  auto a = net.Start(101, {});
  auto b = net.Start(102, {TestNet::Port(a)});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Linked(a, b));
  const auto logic = Sorted(a->NodeManager->GetLogicNodes());
  const auto sessions = a->SessionEngine->GetAllSession().size();
  const auto super = a->GetSuperPeerId();
  for (const Bytes& junk : {Bytes("\xff\xff\xff\xff"), Bytes("\x0a\x05\x01"), Bytes("\x0a\xff\xff\xff\xff\x0f")}) {
    for (uint64_t id : {config::MSGID_checkNodeOnline_recv, config::MSGID_getNearSuperIP_recv,
                        config::MSGID_multicast_online_recv}) {
      Message m = FromPeer(b->GetNetId(), id, junk);
      if (id == config::MSGID_checkNodeOnline_recv) a->findSuperID_recv(nullptr, {}, m);
      if (id == config::MSGID_getNearSuperIP_recv) a->GetNearSuperAddr_recv(nullptr, {}, m);
      if (id == config::MSGID_multicast_online_recv) a->MulticastOnline_recv(nullptr, {}, m);
    }
  }
  // A node record whose identity does not verify is not dialled.
  nodeStore::Node forged = b->GetNodeSelf();
  forged.IdInfo.Id = TestKeystore(103).Id();
  a->MulticastOnline_recv(nullptr, {}, FromPeer(b->GetNetId(), config::MSGID_multicast_online_recv,
                                                forged.Proto().value));
  EXPECT_EQ(Sorted(a->NodeManager->GetLogicNodes()), logic);
  EXPECT_EQ(a->SessionEngine->GetAllSession().size(), sessions);
  EXPECT_EQ(a->GetSuperPeerId(), super);
}

// Hundreds of listed nodes that cannot be reached: the lists are cut, bounded
// in time, and the node keeps serving other requests meanwhile.
TEST(CoreMsg, AListOfUnreachableNodesDoesNotHoldTheNodeUp) {
  TestNet net;
  auto slow = [](AreaSettings& s) {
    s.engine.dialTimeout = 300ms;
    s.neighbourListBudget = 3s;
    s.neighbourListWait = 500ms;
  };
  auto a = net.Start(111, {}, 0, slow);
  auto b = net.Start(112, {TestNet::Port(a)});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Linked(a, b));
  std::vector<nodeStore::Node> list;
  for (uint32_t i = 0; i < 300; ++i) {
    TestKeystore ks(10000 + i);
    nodeStore::Node n;
    n.IdInfo = nodeStore::BuildIdinfo(ks, kPwd).value;
    n.Addr = i % 2 ? "10.255.255.1" : "127.0.0.1";
    n.TcpPort = 22999;
    list.push_back(n);
  }
  const Message m = FromPeer(b->GetNetId(), config::MSGID_getNearSuperIP_recv, ListOf(list));
  const auto start = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] { a->GetNearSuperAddr_recv(nullptr, {}, m); });
  auto second = std::async(std::launch::async, [&] { a->GetNearSuperAddr_recv(nullptr, {}, m); });
  // Other messages are served while the lists are taken in.
  EXPECT_EQ(b->GetNodeMachineID(a->GetNetId()), a->GetNodeSelf().MachineID);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(a->SessionEngine->GetAllSession().size(), 1u);
}

// Identities from `from` on whose nodes a's table, already holding `held`,
// would keep every one as a logic node, all together.
std::vector<uint32_t> NeededTogether(const Bytes& self, const std::vector<Bytes>& held, size_t count, uint32_t from) {
  for (uint32_t base = from; base < from + 2000; base += static_cast<uint32_t>(count)) {
    nodeStore::Node me;
    me.IdInfo.Id = self;
    nodeStore::NodeManager nm(std::make_shared<nodeStore::Node>(me));
    for (const auto& h : held) {
      nodeStore::Node n;
      n.IdInfo.Id = h;
      nm.AddNode(n);
    }
    for (size_t k = 0; k < count; ++k) {
      nodeStore::Node n;
      n.IdInfo.Id = TestKeystore(base + static_cast<uint32_t>(k)).Id();
      nm.AddNode(n);
    }
    if (nm.GetLogicNodes().size() == held.size() + count) {
      std::vector<uint32_t> out;
      for (size_t k = 0; k < count; ++k) out.push_back(base + static_cast<uint32_t>(k));
      return out;
    }
  }
  return {};
}

// A listed node is dialled only when its identity record verifies: its
// signature over the key index and the X25519 key, and its id from its key.
// The listed node itself is real and listening, so a record let through
// would end in a session.
TEST(CoreMsg, AListedNodeWhoseIdentityDoesNotVerifyIsNotDialled) {
  using Change = std::function<void(nodeStore::IdInfo&)>;
  const std::vector<std::pair<const char*, Change>> cases = {
      {"as sent", [](nodeStore::IdInfo&) {}},
      {"signature altered", [](nodeStore::IdInfo& i) { i.Sign[7] = static_cast<char>(i.Sign[7] ^ 0x20); }},
      {"signature empty", [](nodeStore::IdInfo& i) { i.Sign.clear(); }},
      {"key index not the signed one", [](nodeStore::IdInfo& i) { i.V ^= 1; }},
      {"X25519 key not the signed one", [](nodeStore::IdInfo& i) { i.CPuk[0] ^= 1; }},
  };
  for (const auto& [what, change] : cases) {
    SCOPED_TRACE(what);
    TestNet net;
    auto a = net.Start(121, {});
    auto b = net.Start(122, {TestNet::Port(a)});
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(Linked(a, b));
    auto ids = NeededTogether(a->GetNetId(), {b->GetNetId()}, 1, 3000);
    ASSERT_EQ(ids.size(), 1u);
    auto c = net.Start(ids[0], {});
    ASSERT_TRUE(c);
    nodeStore::Node listed = c->GetNodeSelf();
    change(listed.IdInfo);
    const bool genuine = std::string(what) == "as sent";
    a->GetNearSuperAddr_recv(nullptr, {},
                             FromPeer(b->GetNetId(), config::MSGID_getNearSuperIP_recv, ListOf({listed})));
    EXPECT_EQ(a->SessionEngine->GetSession(c->GetNetId()).second, genuine);
    EXPECT_EQ(a->NodeManager->FindNode(c->GetNetId()) != nullptr, genuine);
  }
}

// A list longer than its bound is cut to its first entries: only those are
// dialled, though every listed node is real and needed.
TEST(CoreMsg, ANeighbourListIsCutToItsBound) {
  TestNet net;
  auto a = net.Start(131, {}, 0, [](AreaSettings& s) { s.neighbourListMax = 2; });
  auto b = net.Start(132, {TestNet::Port(a)});
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Linked(a, b));
  auto ids = NeededTogether(a->GetNetId(), {b->GetNetId()}, 3, 4000);
  ASSERT_EQ(ids.size(), 3u);
  std::vector<std::shared_ptr<Area>> listed;
  std::vector<nodeStore::Node> list;
  for (uint32_t n : ids) {
    listed.push_back(net.Start(n, {}));
    ASSERT_TRUE(listed.back());
    list.push_back(listed.back()->GetNodeSelf());
  }
  a->GetNearSuperAddr_recv(nullptr, {}, FromPeer(b->GetNetId(), config::MSGID_getNearSuperIP_recv, ListOf(list)));
  EXPECT_TRUE(a->SessionEngine->GetSession(listed[0]->GetNetId()).second);
  EXPECT_TRUE(a->SessionEngine->GetSession(listed[1]->GetNetId()).second);
  EXPECT_FALSE(a->SessionEngine->GetSession(listed[2]->GetNetId()).second);
  EXPECT_FALSE(a->NodeManager->FindNode(listed[2]->GetNetId()));
}

}  // namespace
}  // namespace marvok::area_test
