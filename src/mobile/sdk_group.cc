/*
 * Passes the group operations on to one SDK node. State, queue and direct-message calls go
 * straight to the Sdk, while group requests go to the IM group client, looked up anew for each
 * call. Those requests do not wait for the network: until the IM layer is registered they return
 * ERROR_group_layer_not_started, so a caller that needs them calls WaitP2pStart first.
 */
#include "mobile/sdk_group.h"

#include "velqim/imnew/group/group.h"
#include "velqim/imnew/imnew.h"

namespace mobile {

// Compared as string_view because == on plain char pointers would compare addresses; changing only
// one of the texts stops the build.
static_assert(std::string_view(ERROR_no_group_page) == velqim::imnew::group::ERROR_no_group_page,
              "the puller reads the IM client's text");

namespace {

// Null until the IM node is registered, which each caller must test. The inner call is fully
// qualified to reach the IM layer's function of the same name.
std::shared_ptr<velqim::imnew::group::Group> GroupOf(sdk::Sdk& s) {
  auto im = s.IM();
  if (!im) return nullptr;
  return velqim::imnew::group::GroupOf(*im);
}

}  // namespace

// The result is dropped, so this also returns when the node was closed and does not prove that the
// network is up.
void SdkGroupPeer::WaitP2pStart() { s_.waitP2pStart(); }
bool SdkGroupPeer::CheckOnline() { return s_.CheckOnline(); }
bool SdkGroupPeer::ReConnect() { return s_.ReConnect(); }
marvok::nodeStore::IdInfo SdkGroupPeer::Idinfo() { return s_.Idinfo(); }
std::shared_ptr<const keystore::Kstore> SdkGroupPeer::KStore() { return s_.KStore(); }
std::string SdkGroupPeer::PassWord() { return s_.Settings().PassWord.Get(); }
// Blocks the caller while the queue is full; on a closed queue the notice is dropped without an
// error.
void SdkGroupPeer::PutCH(int type, utils::Bytes msg) { s_.CH().Put(sdk::CHMsg{type, std::move(msg)}); }
bool SdkGroupPeer::SendMsg(int64_t msgid, const std::string& toid, const std::string& topuk,
                           const std::string& content) {
  return s_.SendMsg(msgid, toid, topuk, content);
}

utils::Result<std::optional<GroupInfo>> SdkGroupPeer::CreateGroup(const GroupInfo& g) {
  auto grp = GroupOf(s_);
  if (!grp) return {std::nullopt, utils::Error(ERROR_group_layer_not_started)};
  auto [r, err] = grp->CreateGroup(g);
  if (err) return {std::nullopt, err};
  return {std::move(r), {}};
}

utils::Error SdkGroupPeer::UpdateGroupInfo(const GroupInfo& g) {
  auto grp = GroupOf(s_);
  if (!grp) return utils::Error(ERROR_group_layer_not_started);
  return grp->UpdateGroupInfo(g);
}

utils::Result<std::optional<GroupInfo>> SdkGroupPeer::GetGroupInfoMsg(const marvok::nodeStore::AddressNet& gid) {
  auto grp = GroupOf(s_);
  if (!grp) return {std::nullopt, utils::Error(ERROR_group_layer_not_started)};
  return grp->GetGroupInfoMsg(gid);
}

utils::Result<ResultMsg> SdkGroupPeer::UpdateGroupMemberList(const GroupMemberList& l) {
  auto grp = GroupOf(s_);
  if (!grp) return {{}, utils::Error(ERROR_group_layer_not_started)};
  return grp->UpdateGroupMemberList(l);
}

utils::Result<std::optional<GroupMemberList>> SdkGroupPeer::GetGroupMemberListRemote(const GroupMemberList& q) {
  auto grp = GroupOf(s_);
  if (!grp) return {std::nullopt, utils::Error(ERROR_group_layer_not_started)};
  return grp->GetGroupMemberListRemote(q);
}

utils::Result<std::optional<GroupInfo>> SdkGroupPeer::FindGroupInfo(const marvok::nodeStore::AddressNet& gid,
                                                                      const InfoCheck& take) {
  auto grp = GroupOf(s_);
  if (!grp) return {std::nullopt, utils::Error(ERROR_group_layer_not_started)};
  // The overload with take hands the caller's check to the IM client; nothing is filtered here.
  return grp->GetGroupInfoMsg(gid, take);
}

utils::Result<std::optional<GroupMemberList>> SdkGroupPeer::FindGroupMemberList(const GroupMemberList& q,
                                                                                  const ListCheck& take) {
  auto grp = GroupOf(s_);
  if (!grp) return {std::nullopt, utils::Error(ERROR_group_layer_not_started)};
  return grp->GetGroupMemberListRemote(q, take);
}

utils::Error SdkGroupPeer::SendGroupMsg(const UserMessage& m) {
  auto grp = GroupOf(s_);
  if (!grp) return utils::Error(ERROR_group_layer_not_started);
  return grp->SendGroupMsg(m);
}

utils::Result<UserMessageList> SdkGroupPeer::GetGroupMsg(const UserMessage& req) {
  auto grp = GroupOf(s_);
  if (!grp) return {{}, utils::Error(ERROR_group_layer_not_started)};
  // Only the page's list is handed up. A failure also gives an empty list, so callers must test
  // the error first.
  auto [page, err] = grp->GetGroupMsgPage(req);
  if (err) return {{}, err};
  return {std::move(page.list), {}};
}

utils::Error SdkGroupPeer::SetGroupMsgReceipt(const UserMessage& req, int64_t read) {
  auto grp = GroupOf(s_);
  if (!grp) return utils::Error(ERROR_group_layer_not_started);
  return grp->SetGroupMsgReceipt(req, read);
}

utils::Result<std::optional<UserMessage>> SdkGroupPeer::GetUserInfoRemote(const marvok::nodeStore::AddressNet& id) {
  // User info comes from the IM node itself, not its group client, but a missing node gives the
  // same error.
  auto im = s_.IM();
  if (!im) return {std::nullopt, utils::Error(ERROR_group_layer_not_started)};
  return im->GetUserInfoRemote(id);
}

GroupSdk& GroupDefault() {
  // Must come before g, whose initializer uses it. Neither object is deleted, so the returned
  // reference stays valid through static destruction.
  static SdkGroupPeer* peer = new SdkGroupPeer(sdk::Default());
  static GroupSdk* g = [] {
    // Filled once, at the first call: a later change of Conf does not reach shownDir.
    GroupSdk::Settings s;
    // The pullers remember what they showed beside the key store.
    s.shownDir = sdk::Default().Settings().Conf.Get();
    // The rounds fall due on the node's timer service.
    s.timers = sdk::Default().Executors().timers;
    return new GroupSdk(*peer, s);
  }();
  return *g;
}

}  // namespace mobile
