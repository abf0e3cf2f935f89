// The group layer on a real IM node alone with a bare message center: after
// RegisterIM every group number resolves (807 and 8041 to one handler), and
// the client operations run through the node's own local delivery, the
// election table included.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/null_session.h"
#include "marvok/engine/engine.h"
#include "marvok/nodeStore/node_manager.h"
#include "velqim/config/config.h"
#include "velqim/group/records.h"
#include "velqim/imnew/group/group.h"
#include "velqim/imnew/imnew.h"
#include "velqim/imnew/imraft/raft.h"

namespace velqim::imnew::group {
namespace {

namespace cfg = velqim::config;
using testutil::Rep;

class OneGroupNode : public testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("group_register_" + std::to_string(getpid()) + "_" + std::to_string(++n));
    std::filesystem::create_directories(dir_);
    key_ = testutil::Key(5);
    marvok::nodeStore::Node self;
    self.IdInfo.Id = records::AddrOf(key_);
    nm_ = std::make_shared<marvok::nodeStore::NodeManager>(std::make_shared<marvok::nodeStore::Node>(self));
    nm_->NodeSelf->SetIsSuper(true);
    eng_ = marvok::engine::Engine::NewEngine("group_register_test");
    eng_->sessions().storeSession(Rep('p', 32), std::make_shared<test_common::NullSession>(Rep('p', 32)));
    mc_ = MessageCenter::NewMessageCenter(nm_, eng_, nullptr, nullptr, nullptr);
    IMSettings s;
    s.workDir = dir_.string();
    s.requestTimeout = std::chrono::seconds(2);
    node_ = IMNode::New(mc_, s);
    node_->RegisterIM();
  }
  void TearDown() override {
    // The sends still running in their tasks end first: one of them could
    // otherwise hold the node past this test.
    if (auto g = GroupOf(*node_)) EXPECT_TRUE(g->WaitTasksEnded());
    if (auto c = imraft::RaftOf(*node_)) c->Close();
    node_.reset();
    mc_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  keystore::crypto::Ed25519KeyPair key_;
  std::shared_ptr<marvok::nodeStore::NodeManager> nm_;
  std::shared_ptr<marvok::engine::Engine> eng_;
  std::shared_ptr<MessageCenter> mc_;
  std::shared_ptr<IMNode> node_;
};

using Fn = void (*)(const Group::Controller&, const Group::Packet&, const Message&);

TEST_F(OneGroupNode, RegisterIMMakesEveryGroupRegistration) {
  for (uint64_t n : {801, 8012, 8013, 8011, 802, 8021, 804, 8041, 806, 807, 808, 809, 812, 813, 816, 815, 8151,
                     1001, 1002, 814})
    EXPECT_TRUE(mc_->router().GetHandler(n)) << n;
  auto a = mc_->router().GetHandler(cfg::MSGID_imnew_get_group_info_recv);
  auto b = mc_->router().GetHandler(cfg::MSGID_IMNEW_send_group_msg_recv);
  ASSERT_NE(a.target<Fn>(), nullptr);
  ASSERT_NE(b.target<Fn>(), nullptr);
  EXPECT_EQ(*a.target<Fn>(), *b.target<Fn>());
  ASSERT_TRUE(GroupOf(*node_));
  // A second registration keeps the one object.
  EXPECT_EQ(RegisterGroupHandler(node_), GroupOf(*node_));
}

TEST_F(OneGroupNode, ClientOperationsThroughLocalDelivery) {
  auto& g = *GroupOf(*node_);
  const AddressNet gid = Rep(0x42, 32);
  const GroupInfo info = records::SignedInfo(key_, gid, "solo");
  auto [got, err] = g.CreateGroup(info);
  ASSERT_FALSE(err);
  EXPECT_EQ(got, info);
  // The create started the election here (901 to the candidates, all local).
  EXPECT_TRUE(imraft::RaftOf(*node_)->GetRaft(gid));
  auto [read, rerr] = g.GetGroupInfoMsg(gid);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, info);

  auto [r, lerr] = g.UpdateGroupMemberList(records::SignedList(key_, gid, {records::AddrOf(key_)}));
  ASSERT_FALSE(lerr);
  EXPECT_EQ(r.Code, 200);
  ASSERT_FALSE(g.SendGroupMsg(records::GroupMsg(key_, gid, "hello")));
  auto [page, perr] = g.GetGroupMsg(records::Pull(key_, gid));
  ASSERT_FALSE(perr) << perr.Text();
  ASSERT_TRUE(page);
  ASSERT_EQ(page->List.size(), 1u);
  EXPECT_EQ(page->List[0].Content, "hello");
  EXPECT_EQ(page->Read, 1);
}

}  // namespace
}  // namespace velqim::imnew::group
