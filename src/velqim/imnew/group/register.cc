// The group layer on an IM node: its network through the node, its store,
// its election table, and the process default's free operations.
#include <mutex>

#include "marvok/engine/log.h"
#include "velqim/imnew/group/group.h"
#include "velqim/imnew/imnew.h"
#include "velqim/imnew/imraft/raft.h"

namespace velqim::imnew::group {

namespace {

// The node's sends and registrations. The node owns the group object (as its
// state), so a plain pointer back to it is safe.
class NodeNet final : public Net {
 public:
  explicit NodeNet(IMNode* node) : node_(node) {}
  void Register_search_super(uint64_t msgid, MsgHandler h) override { node_->Register_search_super(msgid, std::move(h)); }
  marvok::message_center::SendResult SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid,
                                                        const Content& content) override {
    return node_->Send(msgid, recvid, content);
  }
  marvok::message_center::WaitResult SendSearchSuperMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                                   const Content& content, Timeout timeout) override {
    return node_->mc().SendSearchSuperMsgWaitRequest(msgid, recvid, content, timeout);
  }
  utils::Error SendP2pReplyMsg(const Message& message, uint64_t msgid, const Content& content) override {
    return node_->Reply(message, msgid, content);
  }

 private:
  IMNode* node_;
};

class CenterElection final : public Election {
 public:
  explicit CenterElection(std::function<std::shared_ptr<imraft::RaftCenter>()> center) : center_(std::move(center)) {}

  utils::Error RaftInit(const AddressNet& group) override {
    auto c = center_();
    if (!c) return utils::Error(ERROR_group_not_started);
    return c->RaftInit(group);
  }
  bool GetRaft(const AddressNet& group) override {
    auto c = center_();
    return c && c->GetRaft(group) != nullptr;
  }
  std::optional<utils::Error> SendRaftMessage(const UserMessage& m, const AddressNet& recvId) override {
    auto c = center_();
    if (!c) return std::nullopt;
    auto rf = c->GetRaft(m.To);
    if (!rf) return std::nullopt;
    return c->SendRaftMessage(m, recvId, rf);
  }

 private:
  std::function<std::shared_ptr<imraft::RaftCenter>()> center_;
};

// The node's slot for its group object.
struct GroupSlot {
  std::mutex mu;
  std::shared_ptr<Group> group;
  // The slot goes with its node, before the node's store: the group's sends
  // still running in their tasks end first.
  ~GroupSlot() {
    if (group && !group->WaitTasksEnded()) MLOG_W("group tasks still running as the node closes");
  }
};

std::shared_ptr<Group> DefaultGroup() {
  auto node = imnew::Default();
  return node ? GroupOf(*node) : nullptr;
}

}  // namespace

std::shared_ptr<Election> RaftElection(std::function<std::shared_ptr<imraft::RaftCenter>()> center) {
  return std::make_shared<CenterElection>(std::move(center));
}

std::shared_ptr<Group> RegisterGroupHandler(const std::shared_ptr<IMNode>& node) {
  auto slot = node->State<GroupSlot>();
  std::lock_guard<std::mutex> lk(slot->mu);
  if (slot->group) return slot->group;
  IMNode* n = node.get();
  // Non-owning: the store lives as long as the node, which owns the group.
  std::shared_ptr<imdb::IMStore> store(std::shared_ptr<imdb::IMStore>{}, &n->store());
  GroupSettings gs;
  gs.waitTimeout = n->settings().requestTimeout;
  // The receipt of a page comes within the member's wait for it; a silent
  // address is passed over for three such waits.
  gs.receiptWindow = gs.waitTimeout;
  gs.failedAddressCooldown = 3 * gs.waitTimeout;
  auto election = RaftElection([n]() -> std::shared_ptr<imraft::RaftCenter> { return imraft::RaftOf(*n); });
  slot->group = Group::New(std::make_shared<NodeNet>(n), std::move(store), std::move(election), gs);
  slot->group->RegisterGroupHandler();
  return slot->group;
}

std::shared_ptr<Group> GroupOf(IMNode& node) {
  auto slot = node.State<GroupSlot>();
  std::lock_guard<std::mutex> lk(slot->mu);
  return slot->group;
}

// Runs f on the process default's group object, else gives `failed`.
template <class R, class F>
R OnDefault(R failed, F f) {
  auto g = DefaultGroup();
  return g ? f(*g) : failed;
}

utils::Result<GroupInfo> CreateGroup(const GroupInfo& info) {
  return OnDefault(utils::Result<GroupInfo>{{}, utils::Error(ERROR_group_not_started)},
                   [&](Group& g) { return g.CreateGroup(info); });
}
utils::Error UpdateGroupInfo(const GroupInfo& info) {
  return OnDefault(utils::Error(ERROR_group_not_started), [&](Group& g) { return g.UpdateGroupInfo(info); });
}
utils::Result<std::optional<GroupInfo>> GetGroupInfoMsg(const AddressNet& group) {
  return OnDefault(utils::Result<std::optional<GroupInfo>>{std::nullopt, utils::Error(ERROR_group_not_started)},
                   [&](Group& g) { return g.GetGroupInfoMsg(group); });
}
utils::Result<ResultMsg> UpdateGroupMemberList(const GroupMemberList& l) {
  return OnDefault(utils::Result<ResultMsg>{{}, utils::Error(ERROR_group_not_started)},
                   [&](Group& g) { return g.UpdateGroupMemberList(l); });
}
utils::Result<std::optional<GroupMemberList>> GetGroupMemberListRemote(const GroupMemberList& q) {
  return OnDefault(
      utils::Result<std::optional<GroupMemberList>>{std::nullopt, utils::Error(ERROR_group_not_started)},
      [&](Group& g) { return g.GetGroupMemberListRemote(q); });
}
utils::Error SendGroupMsg(const UserMessage& m) {
  return OnDefault(utils::Error(ERROR_group_not_started), [&](Group& g) { return g.SendGroupMsg(m); });
}
utils::Result<std::optional<UserMessageList>> GetGroupMsg(const UserMessage& req) {
  return OnDefault(
      utils::Result<std::optional<UserMessageList>>{std::nullopt, utils::Error(ERROR_group_not_started)},
      [&](Group& g) { return g.GetGroupMsg(req); });
}
utils::Result<GroupMsgPage> GetGroupMsgPage(const UserMessage& req) {
  return OnDefault(utils::Result<GroupMsgPage>{{}, utils::Error(ERROR_group_not_started)},
                   [&](Group& g) { return g.GetGroupMsgPage(req); });
}
utils::Error SetGroupMsgReceipt(const UserMessage& req, int64_t read) {
  return OnDefault(utils::Error(ERROR_group_not_started), [&](Group& g) { return g.SetGroupMsgReceipt(req, read); });
}

}  // namespace velqim::imnew::group
