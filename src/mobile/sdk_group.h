// The group side bound to an SDK node: `SdkGroupPeer` gives the group
// operations the node's identity, key store, network state, delivery queue
// and direct messages, and the IM group client of the node's IM layer.
//
// The process default (`GroupDefault()`) is bound to `sdk::Default()` and
// lives until the process ends. Thread safety: as GroupPeer; the SDK node
// must outlive the peer.
#pragma once

#include "mobile/group.h"
#include "mobile/sdk/sdk.h"

namespace mobile {

inline constexpr const char* ERROR_group_layer_not_started = "group layer not started";

class SdkGroupPeer : public GroupPeer {
 public:
  explicit SdkGroupPeer(sdk::Sdk& s) : s_(s) {}

  void WaitP2pStart() override;
  bool CheckOnline() override;
  bool ReConnect() override;
  marvok::nodeStore::IdInfo Idinfo() override;
  std::shared_ptr<const keystore::Kstore> KStore() override;
  std::string PassWord() override;
  void PutCH(int type, utils::Bytes msg) override;
  bool SendMsg(int64_t msgid, const std::string& toid, const std::string& topuk,
               const std::string& content) override;

  utils::Result<std::optional<GroupInfo>> CreateGroup(const GroupInfo& g) override;
  utils::Error UpdateGroupInfo(const GroupInfo& g) override;
  utils::Result<std::optional<GroupInfo>> GetGroupInfoMsg(const marvok::nodeStore::AddressNet& gid) override;
  utils::Result<ResultMsg> UpdateGroupMemberList(const GroupMemberList& l) override;
  utils::Result<std::optional<GroupMemberList>> GetGroupMemberListRemote(const GroupMemberList& q) override;
  utils::Result<std::optional<GroupInfo>> FindGroupInfo(const marvok::nodeStore::AddressNet& gid,
                                                          const InfoCheck& take) override;
  utils::Result<std::optional<GroupMemberList>> FindGroupMemberList(const GroupMemberList& q,
                                                                      const ListCheck& take) override;
  utils::Error SendGroupMsg(const UserMessage& m) override;
  utils::Result<UserMessageList> GetGroupMsg(const UserMessage& req) override;
  utils::Error SetGroupMsgReceipt(const UserMessage& req, int64_t read) override;
  utils::Result<std::optional<UserMessage>> GetUserInfoRemote(const marvok::nodeStore::AddressNet& id) override;

 private:
  sdk::Sdk& s_;
};

// The group side of the process default SDK node.
GroupSdk& GroupDefault();

}  // namespace mobile
