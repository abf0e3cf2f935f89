#include "marvok/virtual_node/manager/vnode_center.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "common/eventually.h"
#include "marvok/config/config.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/nodeStore/node_manager.h"
#include "../message_center/test_util.h"
#include "utils/go.h"
#include "utils/utils.h"

namespace marvok::virtual_node::manager {
namespace {

using namespace std::chrono_literals;
using message_center::Message;

utils::Bytes Id(uint8_t b) {
  utils::Bytes id(32, '\0');
  id[0] = static_cast<char>(b);
  id[31] = 1;
  return id;
}

struct Settled : AutonomyFinish {
  void WaitAutonomyFinish() override {}
};

struct Reply {
  uint64_t msgid;
  std::optional<utils::Bytes> content;
};

// Nodes joined by a fake network: a send calls the receiver's handler in a
// task of its own; replies go back to the sender's handler and are recorded.
struct Net {
  std::mutex mu;
  std::map<utils::Bytes, std::shared_ptr<VnodeCenter>> centers;
  std::vector<Reply> replies;
  std::atomic<int> sends{0};

  void Dispatch(const std::shared_ptr<VnodeCenter>& c, uint64_t msgid, const Message& m) {
    switch (msgid) {
      case config::MSGID_vnode_getstate: c->GetVnodeOpenState(nullptr, {}, m); break;
      case config::MSGID_vnode_getstate_recv: c->GetVnodeOpenState_recv(nullptr, {}, m); break;
      case config::MSGID_vnode_getNearSuperIP: c->GetNearSuperAddr(nullptr, {}, m); break;
      case config::MSGID_vnode_getNearSuperIP_recv: c->GetNearSuperAddr_recv(nullptr, {}, m); break;
    }
  }
  std::shared_ptr<VnodeCenter> Of(const utils::Bytes& id) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = centers.find(id);
    return it == centers.end() ? nullptr : it->second;
  }

  CenterNet For(const utils::Bytes& self) {
    CenterNet n;
    n.send = [this, self](uint64_t msgid, const AddressNet& to, const utils::Bytes& content) -> utils::Error {
      ++sends;
      auto c = Of(to);
      if (!c) return utils::Error("node offline");
      Message m;
      m.Head.Sender = self;
      m.Body = message_center::MessageBody{};
      m.Body->Content = content;
      utils::Go([this, c, msgid, m] { Dispatch(c, msgid, m); });
      return {};
    };
    n.reply = [this](const Message& req, uint64_t msgid, const std::optional<utils::Bytes>& content) -> utils::Error {
      {
        std::lock_guard<std::mutex> lk(mu);
        replies.push_back({msgid, content});
      }
      auto c = req.Head.Sender ? Of(*req.Head.Sender) : nullptr;
      if (!c) return {};
      Message m;
      m.Body = message_center::MessageBody{};
      m.Body->Content = content;
      Dispatch(c, msgid, m);
      return {};
    };
    return n;
  }
  std::vector<Reply> Replies() {
    std::lock_guard<std::mutex> lk(mu);
    return replies;
  }
};

struct Node {
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::shared_ptr<VnodeManager> vm;
  std::shared_ptr<VnodeCenter> center;

  Node(Net& net, const utils::Bytes& id, const utils::Context::Ptr& ctx, bool start) {
    nodeStore::Node self;
    self.IdInfo.Id = id;
    nm = std::make_shared<nodeStore::NodeManager>(std::make_shared<nodeStore::Node>(self));
    Settings s;
    s.SearchPeriod = start ? std::chrono::steady_clock::duration(100ms) : std::chrono::hours(1);
    vm = NewVnodeManager(*nm, ctx, std::make_shared<Settled>(), s);
    CenterSettings cs;
    cs.ReplyTimeout = 300ms;
    center = std::make_shared<VnodeCenter>(net.For(id), nm, nullptr, vm, ctx, cs);
    {
      std::lock_guard<std::mutex> lk(net.mu);
      net.centers[id] = center;
    }
    if (start) center->Start();
  }
  void Know(const utils::Bytes& id) {
    nodeStore::Node n;
    n.IdInfo.Id = id;
    nm->AddWhiteList(id);
    nm->AddNode(n);
  }
};

template <class F>
bool Eventually(F f) {
  return test_common::Eventually(f, 5s, 10ms);
}

class CenterTest : public ::testing::Test {
 protected:
  utils::Context::Ptr ctx = utils::Context::WithCancel(utils::Context::Background());
  Net net;
  void TearDown() override {
    ctx->Cancel();
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> lk(net.mu);
    net.centers.clear();
  }

  Message Request(const utils::Bytes& from, const FindVnodeVO& f) {
    Message m;
    m.Head.Sender = from;
    m.Body = message_center::MessageBody{};
    m.Body->Content = f.Proto().value;
    return m;
  }
};

// Searches between nodes fill the logical tables on both sides.
TEST_F(CenterTest, LookupLearnsNeighbours) {
  Node a(net, Id(0x10), ctx, true), b(net, Id(0x90), ctx, false), c(net, Id(0xC0), ctx, false);
  // b knows a and c; a is connected to b (its logic node) only.
  b.Know(a.nm->NodeSelf->IdInfo.Id);
  b.center->NoticeAddNode(Id(0xC0));
  a.Know(Id(0x90));
  a.center->NoticeAddNode(Id(0x90));
  // a's discovery node asks b and learns c from the answer.
  EXPECT_TRUE(Eventually([&] { return a.vm->FindVnodeinfoRecord(Id(0xC0)).has_value(); }));
  // b learnt a from the request.
  EXPECT_TRUE(b.vm->FindVnodeinfoRecord(Id(0x10)).has_value());
  // The answers settle a's discovery node once nothing new comes.
  std::thread t([&] { a.vm->WaitAutonomyFinish(); });
  t.join();
}

TEST_F(CenterTest, AnswerRules) {
  Node b(net, Id(0x90), ctx, false);
  auto asker = *BuildNodeinfo(0, Id(0x10));
  auto known = *BuildNodeinfo(0, Id(0xC0));
  b.center->NoticeAddNode(known.Nid);

  struct Case {
    const char* name;
    FindVnodeVO req;
    bool knowAsker;
    bool replied;
  } cases[] = {
      {"no target, unknown asker", {asker, {}}, false, false},
      {"target is own, unknown asker", {asker, *BuildNodeinfo(0, Id(0x90))}, false, true},
      {"target not own", {asker, known}, false, false},
      {"bad self id", {{Id(0x10), 1, Id(0x10)}, *BuildNodeinfo(0, Id(0x90))}, false, false},
      {"index above limit", {{Id(0x10), max_vnode_index + 1, Id(0x10)}, *BuildNodeinfo(0, Id(0x90))}, false, false},
      {"no target, known asker", {asker, {}}, true, true},
  };
  // A request whose Self is not hosted by its sender: no reply.
  {
    size_t before = net.Replies().size();
    b.center->GetNearSuperAddr(nullptr, {}, Request(Id(0x77), {asker, *BuildNodeinfo(0, Id(0x90))}));
    EXPECT_EQ(net.Replies().size(), before);
    EXPECT_FALSE(b.vm->FindVnodeinfoRecord(asker.Vid));
  }
  for (const auto& k : cases) {
    if (k.knowAsker) b.Know(asker.Nid);
    size_t before = net.Replies().size();
    b.center->GetNearSuperAddr(nullptr, {}, Request(Id(0x10), k.req));
    auto r = net.Replies();
    ASSERT_EQ(r.size() - before, k.replied ? 1u : 0u) << k.name;
    if (!k.replied) continue;
    EXPECT_EQ(r.back().msgid, config::MSGID_vnode_getNearSuperIP_recv);
    ASSERT_TRUE(r.back().content);
    auto list = ParseVnodeinfos(*r.back().content);
    ASSERT_FALSE(list.err);
    ASSERT_GE(list.value.size(), 3u) << k.name;
    EXPECT_EQ(list.value[0], k.req.Self);
    EXPECT_EQ(list.value[1], k.req.Target);
    bool ownListed = false;
    for (size_t i = 2; i < list.value.size(); ++i) {
      EXPECT_NE(list.value[i].Vid, asker.Vid) << k.name;
      if (list.value[i].Vid == Id(0x90)) ownListed = true;
    }
    EXPECT_TRUE(ownListed) << k.name;  // the answering node's discovery node
  }
  // Undecodable content: no reply.
  Message bad;
  bad.Body = message_center::MessageBody{};
  bad.Body->Content = "\x0a\x05";
  size_t before = net.Replies().size();
  b.center->GetNearSuperAddr(nullptr, {}, bad);
  EXPECT_EQ(net.Replies().size(), before);

  // A closed center answers with an empty 603; 600 is still answered.
  b.center->Close();
  b.center->GetNearSuperAddr(nullptr, {}, Request(Id(0x10), {asker, {}}));
  ASSERT_EQ(net.Replies().size(), before + 1);
  EXPECT_FALSE(net.Replies().back().content);
  b.center->GetVnodeOpenState(nullptr, {}, Message{});
  EXPECT_EQ(net.Replies().back().msgid, config::MSGID_vnode_getstate_recv);
  EXPECT_EQ(net.Replies().back().content, utils::Bytes(8, '\0'));
}

TEST_F(CenterTest, AnswersAreCheckedAndMatchedByTag) {
  Node a(net, Id(0x10), ctx, false), b(net, Id(0x90), ctx, false);
  auto self = *BuildNodeinfo(0, Id(0x10));
  auto good = *BuildNodeinfo(0, Id(0xC0));
  Vnodeinfo forged{Id(0x66), 0, Id(0xD0)};  // id of another host
  // b is asked about a virtual node it does not run: it stays silent.
  Vnodeinfo target{Id(0x90), 0, Id(0x91)};

  // No waiter, or fewer than 2 entries: nothing happens.
  Message m;
  m.Body = message_center::MessageBody{};
  m.Body->Content = VnodeinfosProto({self, target, good}).value;
  a.center->GetNearSuperAddr_recv(nullptr, {}, m);
  m.Body->Content = VnodeinfosProto({self}).value;
  a.center->GetNearSuperAddr_recv(nullptr, {}, m);
  EXPECT_FALSE(a.vm->FindVnodeinfoRecord(good.Vid));

  auto tag = VnodeCenter::SearchTag(self, target);
  std::thread t([&] {
    FindVnodeBatch batch{std::make_shared<FindVnodeVO>(FindVnodeVO{self, {Id(0x44), 0, Id(0x44)}}),  // offline
                         std::make_shared<FindVnodeVO>(FindVnodeVO{self, target})};
    a.center->GetRemoteVnodeinfo(batch);
  });
  ASSERT_TRUE(Eventually([&] { return message_center::flood::IsRegistered(tag); }));
  m.Body->Content = VnodeinfosProto({self, target, good, forged}).value;
  a.center->GetNearSuperAddr_recv(nullptr, {}, m);
  t.join();
  EXPECT_TRUE(a.vm->FindVnodeinfoRecord(good.Vid));
  EXPECT_FALSE(a.vm->FindVnodeinfoRecord(forged.Vid));  // fails the id rule

  // A search without logic nodes sends nothing and times out.
  int before = net.sends;
  a.center->GetRemoteVnodeinfo({std::make_shared<FindVnodeVO>(FindVnodeVO{self, {}})});
  EXPECT_EQ(net.sends, before);
}

TEST_F(CenterTest, NoticesAndCounts) {
  Node a(net, Id(0x10), ctx, false);
  a.center->NoticeAddNode(Id(0x90));
  EXPECT_TRUE(a.vm->FindVnodeinfoRecord(Id(0x90)));
  auto extra = a.vm->AddVnode();
  a.center->NoticeAddNode(Id(0x91));
  // Removal leaves the discovery node's table unchanged.
  a.center->NoticeRemoveNode(Id(0x90));
  EXPECT_TRUE(a.vm->GetDiscoverVnode()->FindVnodeinfo(Id(0x90)));
  a.center->GetVnodeOpenState(nullptr, {}, Message{});
  EXPECT_EQ(net.Replies().back().content, utils::Uint64ToBytes(1));
  EXPECT_EQ(extra.Index, 1u);
}

}  // namespace
}  // namespace marvok::virtual_node::manager


namespace marvok::virtual_node::manager {
namespace {

// With a real message center: the four numbers are registered, and a lookup
// whose class-6 send cannot go out (no end-to-end sessions here) is logged
// and the loop goes on.
TEST(CenterWiring, RegistersHandlersAndSurvivesSendErrors) {
  auto ctx = utils::Context::WithCancel(utils::Context::Background());
  {
    message_center::testing::FakeNode node(Id(0x10), true);
    node.AddSuper(Id(0x90));
    Settings s;
    s.SearchPeriod = std::chrono::milliseconds(20);
    auto vm = NewVnodeManager(*node.nm, ctx, std::make_shared<Settled>(), s);
    auto center = NewVnodeCenter(node.mc, node.nm, node.eng, vm, ctx);
    for (uint64_t id : {config::MSGID_vnode_getstate, config::MSGID_vnode_getstate_recv,
                        config::MSGID_vnode_getNearSuperIP, config::MSGID_vnode_getNearSuperIP_recv})
      EXPECT_TRUE(node.mc->router().GetHandler(id)) << id;
    // Several passes of the search loop, each send failing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(vm->GetVnodeSelf().size(), 1u);
    ctx->Cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace
}  // namespace marvok::virtual_node::manager
