// Two nodes on 127.0.0.1 joined by the real handshake: the dialling side's
// handshake tells its virtual-node center of the peer, which enters the
// discovery virtual node's logical table, and a count request (600) travels
// to the other node and its answer (601) back to the waiting send.
#include <gtest/gtest.h>
#include <sodium.h>

#include "marvok/auth.h"
#include "marvok/config/config.h"
#include "marvok/message_center/message_center.h"
#include "marvok/message_center/test_util.h"
#include "marvok/test_node.h"
#include "marvok/virtual_node/manager/vnode_center.h"

namespace marvok::virtual_node::manager {
namespace {

using namespace std::chrono_literals;
using nodeStore::Node;
using utils::Bytes;

const Bytes kArea(32, '\x43');

Node MakeIdentity(uint8_t seedByte) { return marvok::test_node::MakeTestIdentity(seedByte); }

struct Settled : AutonomyFinish {
  void WaitAutonomyFinish() override {}
};

struct LiveNode {
  utils::Context::Ptr ctx = utils::Context::WithCancel(utils::Context::Background());
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<message_center::MessageCenter> mc;
  std::shared_ptr<VnodeManager> vm;
  std::shared_ptr<VnodeCenter> center;
  uint16_t port = 0;

  explicit LiveNode(const Node& identity) {
    nm = marvok::test_node::NewTestNodeManager(identity);
    eng = marvok::test_node::NewTestEngine(*nm);
    Settings s;
    s.SearchPeriod = 1h;
    vm = NewVnodeManager(*nm, ctx, std::make_shared<Settled>(), s);
    mc = message_center::MessageCenter::NewMessageCenter(nm, eng, vm, nullptr, nullptr);
    mc->RegisterMsgVersion();
    center = NewVnodeCenter(mc, nm, eng, vm, ctx);
    std::weak_ptr<VnodeCenter> wc = center;
    auto notice = [wc](const nodeStore::AddressNet& id) {
      if (auto c = wc.lock()) c->NoticeAddNode(id);
    };
    eng->SetAuth(marvok::Auth::NewAuth(kArea, nm, eng, notice, nullptr, marvok::test_node::ShortAuthSettings()));
    port = marvok::test_node::ListenOnLoopback(*nm, *eng);
  }
  ~LiveNode() {
    ctx->Cancel();
    mc->Destroy();
    eng->Destroy();
  }
  const Bytes& Id() const { return nm->NodeSelf->IdInfo.Id; }
};

TEST(VnodeLoopback, HandshakeNoticeAndCountRequest) {
  LiveNode a(MakeIdentity(7)), b(MakeIdentity(8));
  ASSERT_FALSE(a.eng->AddClientConn("127.0.0.1", b.port, false).err);
  ASSERT_TRUE(message_center::testing::Eventually([&] {
    return b.eng->GetSession(a.Id()).second && a.nm->NodeSelf->GetIsSuper() && b.nm->NodeSelf->GetIsSuper();
  }));
  // The dialling side learnt the peer's discovery virtual node.
  ASSERT_TRUE(message_center::testing::Eventually([&] { return a.vm->FindVnodeinfo(b.Id()).has_value(); }));
  EXPECT_EQ(a.vm->FindVnodeinfo(b.Id())->Nid, b.Id());
  EXPECT_EQ(a.vm->FindNearVnode(b.Id(), std::nullopt, false), b.Id());

  // 600 from a to b: b answers with its number of additional virtual nodes.
  auto r = a.mc->SendP2pMsgWaitRequest(config::MSGID_vnode_getstate, b.Id(), std::nullopt, 5s);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.reply, Bytes(8, '\0'));
}

}  // namespace
}  // namespace marvok::virtual_node::manager
