// The group protocol between a member's node and the nodes that serve a
// group: creating, changing, deleting and reading a group's info (801, 8012,
// 8013, 806), storing and reading versioned member lists (802, 808), sending
// group messages (804), pulling pages of them with read marks (812, 814),
// group lists (815, 816) and the election-state probe (1001).
//
// Requests go to the group id's responsible addresses 1, 2 and 3 as
// search-super messages; the nodes nearest to them run the handlers and keep
// the records in the IM store. `Group` is one node's side of it: the client
// operations and the handlers, over the node's network (`Net`), its IM store
// and its election table (`Election`).
//
// Records that change a group's stored state are checked against the keys
// the records carry: a group's info is taken only when signed under the key
// whose address is its `Owner`, and replaced only by a record of the key of
// the info already held; a member list is stored only for a group whose info
// is held here and only when signed under that info's key; a delete is taken
// only over the owner's own session; a deleted group's id is not taken up
// again; a group message is stored and handed on only when its `From` is the
// address of its key and names a member of the latest list held here; and a
// page is served only for a pull signed over its JSON form by the key whose
// address is its `From`. Every id a peer names is checked to be 32 bytes
// before it is used or logged.
//
// Each serving node numbers a group's messages in its own arrival order and
// keeps each member's read mark in that numbering. Client reads and pulls
// therefore go on to the next responsible address past one that fails, is
// silent or has nothing (a pull also past an empty page), and a node moves a
// member's mark only on the member's receipt for a page that node served it.
//
// Thread safety: every operation may be called from any number of threads.
// Client operations run in the caller's task and block for at most three
// waits. The pages served lately and the addresses that failed lately are
// kept in two small bounded maps, each under its own lock. Handlers hold no
// lock while they send or reply; the check and the store of a group's info
// are serialised by one lock (store I/O only).
//
// Lifetime: `RegisterGroupHandler` puts handlers into the network's router
// that hold the `Group` weakly; once it is gone they drop what they receive.
// The `Net`, the store and the `Election` must outlive the `Group`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "marvok/engine/packet.h"
#include "marvok/engine/session.h"
#include "marvok/message_center/hooks.h"
#include "marvok/message_center/message_center.h"
#include "utils/result.h"
#include "velqim/imnew/bean/group_info.h"
#include "velqim/imnew/bean/usermessage.h"
#include "velqim/imnew/imdb/imdb.h"

namespace velqim::imnew {
class IMNode;
}  // namespace velqim::imnew

namespace velqim::imnew::imraft {
class RaftCenter;
}  // namespace velqim::imnew::imraft

namespace velqim::imnew::group {

using bean::AddressNet;
using bean::GroupInfo;
using bean::GroupMemberList;
using bean::GroupReceiptMsg;
using bean::ResultMsg;
using bean::UserMessage;
using bean::UserMessageList;
using marvok::message_center::Message;
using marvok::message_center::MsgHandler;

inline constexpr const char* ERROR_convert_group_info = " 转换群信息失败 ";
inline constexpr const char* ERROR_failed_length = "failed length";
// No serving node answered that it kept a group message.
inline constexpr const char* ERROR_group_msg_not_kept = "no serving node kept the group message";
// A group message refused because the sends of earlier ones still run.
inline constexpr const char* ERROR_too_many_sends = "too many group sends in flight";
// The answer 1002 of a node that holds the group's election state.
inline constexpr const char* kRaftHeld = "11111";

// Answers of a refused member-list upload (802); 200 is success and 50001
// (`ERROR_GROUP_MAX_LEN`) a list over 100 entries.
inline constexpr int32_t ERROR_GROUP_SIGN = 50002;
inline constexpr const char* ERROR_GROUP_SIGN_Msg = "member list signature does not verify";
inline constexpr int32_t ERROR_GROUP_NOT_OWNER = 50003;
inline constexpr const char* ERROR_GROUP_NOT_OWNER_Msg = "member list is not signed by the group's key";
inline constexpr int32_t ERROR_GROUP_UNKNOWN = 50004;
inline constexpr const char* ERROR_GROUP_UNKNOWN_Msg = "group info is not held here";
inline constexpr int32_t ERROR_GROUP_BAD_ID = 50005;
inline constexpr const char* ERROR_GROUP_BAD_ID_Msg = "member list names an id that is not 32 bytes";
inline constexpr int32_t ERROR_GROUP_STORE = 50006;
inline constexpr const char* ERROR_GROUP_STORE_Msg = "member list could not be stored";

// The network operations the group protocol uses, as the IM layer's `Area`
// (or its message center) provides them. Implementations are thread-safe.
class Net {
 public:
  using Content = marvok::message_center::MessageCenter::Content;
  using Timeout = marvok::message_center::MessageCenter::Timeout;

  virtual ~Net() = default;
  virtual void Register_search_super(uint64_t msgid, MsgHandler h) = 0;
  virtual marvok::message_center::SendResult SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid,
                                                                const Content& content) = 0;
  virtual marvok::message_center::WaitResult SendSearchSuperMsgWaitRequest(uint64_t msgid,
                                                                           const AddressNet& recvid,
                                                                           const Content& content,
                                                                           Timeout timeout) = 0;
  virtual utils::Error SendP2pReplyMsg(const Message& message, uint64_t msgid, const Content& content) = 0;
};

// A `Net` over any object with the `Area`'s send API (the `Area` itself or a
// message center); the object must outlive this adapter.
template <class A>
class NetOf final : public Net {
 public:
  explicit NetOf(std::shared_ptr<A> a) : a_(std::move(a)) {}
  void Register_search_super(uint64_t msgid, MsgHandler h) override { a_->Register_search_super(msgid, std::move(h)); }
  marvok::message_center::SendResult SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid,
                                                        const Content& content) override {
    return a_->SendSearchSuperMsg(msgid, recvid, content);
  }
  marvok::message_center::WaitResult SendSearchSuperMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                                   const Content& content,
                                                                   Timeout timeout) override {
    return a_->SendSearchSuperMsgWaitRequest(msgid, recvid, content, timeout);
  }
  utils::Error SendP2pReplyMsg(const Message& message, uint64_t msgid, const Content& content) override {
    return a_->SendP2pReplyMsg(message, msgid, content);
  }

 private:
  std::shared_ptr<A> a_;
};

// What the group protocol needs of the node's election table.
// Implementations are thread-safe.
class Election {
 public:
  virtual ~Election() = default;
  // Starts the group's election on its candidate nodes (901).
  virtual utils::Error RaftInit(const AddressNet& group) = 0;
  // Whether this node holds the group's election state.
  virtual bool GetRaft(const AddressNet& group) = 0;
  // Hands a group message to the group's cluster (907). Absent: this node
  // holds no election state for the message's group; otherwise the
  // hand-over's error (the message failed to encode) or none.
  virtual std::optional<utils::Error> SendRaftMessage(const UserMessage& m, const AddressNet& recvId) = 0;
};

struct GroupSettings {
  // Wait for each answer of a client request.
  std::chrono::nanoseconds waitTimeout = std::chrono::seconds(5);
  // How long after serving a page a read receipt for it is acted on; a
  // later one is dropped and the page served again.
  std::chrono::nanoseconds receiptWindow = std::chrono::seconds(5);
  // How long a responsible address whose pull failed is passed over.
  std::chrono::nanoseconds failedAddressCooldown = std::chrono::seconds(15);
  // A group message goes to its three addresses side by side, and
  // SendGroupMsg returns once one send got out; false: one after another,
  // returning after the last (single-threaded doubles of the network).
  bool concurrentSends = true;
  // Address sends (three a message) running at once, those still running
  // after SendGroupMsg returned included. A message that would pass the
  // bound waits for room, at most sendRoomWait, then is refused with
  // ERROR_too_many_sends.
  size_t maxSendTasks = 12;
  std::chrono::milliseconds sendRoomWait{5000};
};

// A page of a pull and the responsible address (1, 2 or 3) that served it;
// 0 when no address gave messages.
struct GroupMsgPage {
  UserMessageList list;
  int from = 0;
};

class Group : public std::enable_shared_from_this<Group> {
 public:
  static std::shared_ptr<Group> New(std::shared_ptr<Net> net, std::shared_ptr<imdb::IMStore> store,
                                    std::shared_ptr<Election> election, GroupSettings settings = {});

  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // The registrations of the group level, in protocol order (807 and 8041
  // share one reply handler).
  void RegisterGroupHandler();

  // Client operations.
  utils::Result<GroupInfo> CreateGroup(const GroupInfo& g);
  utils::Error UpdateGroupInfo(const GroupInfo& g);
  utils::Result<std::optional<GroupInfo>> GetGroupInfoMsg(const AddressNet& group);
  utils::Result<ResultMsg> UpdateGroupMemberList(const GroupMemberList& l);
  // The latest (or the named) member list from the first address that
  // holds it; the failure only when none gave a list and one failed.
  utils::Result<std::optional<GroupMemberList>> GetGroupMemberListRemote(const GroupMemberList& q);
  // The message to the three addresses; the error only when no send got
  // out (see GroupSettings::concurrentSends).
  utils::Error SendGroupMsg(const UserMessage& m);
  // A pull and its read receipts (814) in one call.
  utils::Result<std::optional<UserMessageList>> GetGroupMsg(const UserMessage& req);
  // The pull alone: the first page with messages from the addresses in
  // turn. InGroup is false only when every address that answered said so;
  // a failure at every address is returned.
  utils::Result<GroupMsgPage> GetGroupMsgPage(const UserMessage& req);
  // The receipt of a page the member has handled (814 to the addresses 1, 2
  // and 3); nothing for read 0. The error of the send to address 3.
  utils::Error SetGroupMsgReceipt(const UserMessage& req, int64_t read);

  // Handlers (engine controller, packet, parsed message).
  using Controller = std::shared_ptr<marvok::engine::Controller>;
  using Packet = marvok::engine::Packet;
  void CreateGroup_H(const Controller& c, const Packet& p, const Message& m);
  void UpdateGroupInfo_H(const Controller& c, const Packet& p, const Message& m);
  void DelGroupInfo_H(const Controller& c, const Packet& p, const Message& m);
  void UploadGroupMember_H(const Controller& c, const Packet& p, const Message& m);
  void SendGroupMsg_H(const Controller& c, const Packet& p, const Message& m);
  void GetGroupInfoMsg_H(const Controller& c, const Packet& p, const Message& m);
  void GetGroupMember_H(const Controller& c, const Packet& p, const Message& m);
  void GetGroupMsg_H(const Controller& c, const Packet& p, const Message& m);
  void UpdateGroupList_H(const Controller& c, const Packet& p, const Message& m);
  void GetGroupList_H(const Controller& c, const Packet& p, const Message& m);
  void GetRaft_H(const Controller& c, const Packet& p, const Message& m);
  void SetGrpupReceipt_H(const Controller& c, const Packet& p, const Message& m);

  imdb::IMStore& Store() const { return *store_; }

  // Group messages (804) refused since this object was made: a `From` that
  // is not the address of the message's key, a sender that is not in the
  // latest member list held here, or a group of which this node holds no
  // info or member list.
  uint64_t DroppedGroupMsgs() const { return droppedGroupMsgs_.load(std::memory_order_relaxed); }

 private:
  Group(std::shared_ptr<Net> net, std::shared_ptr<imdb::IMStore> store, std::shared_ptr<Election> election,
        GroupSettings settings);

  // A handler that runs `fn` on this group while it lives.
  MsgHandler Bind(void (Group::*fn)(const Controller&, const Packet&, const Message&));
  void Reply(const Message& m, uint64_t msgid, std::optional<utils::Bytes> content);
  // Whether g may be stored as its group's info (801; 8012 with mustExist,
  // which never creates one). Call under info_mu_.
  bool InfoMayReplace(const GroupInfo& g, bool mustExist);
  // Whether the sender of m is a member of the latest list of its group held
  // here; logs the reason of a refusal.
  bool FromMember(const UserMessage& m);
  // Pages served lately, by group and member, for their receipts.
  void NoteServed(const AddressNet& group, const AddressNet& member, int64_t top);
  bool TakeServed(const AddressNet& group, const AddressNet& member, int64_t read);
  // The responsible addresses to pull from, in order, each with whether it
  // is cooling down after a failure.
  std::vector<std::pair<int, bool>> PullOrder(const std::vector<AddressNet>& addrs);
  void NoteFailed(const AddressNet& addr, bool failed);
  // The page a pull got from an address, to see one that never moves on.
  void NoteRepeat(const UserMessage& req, const AddressNet& addr, int64_t top);
  struct LastPage {
    AddressNet addr;
    int64_t top = 0;
    int repeats = 0;
  };
  static constexpr int kStuckRepeats = 3;

  struct Served {
    int64_t top;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr size_t kMaxServed = 4096;
  static constexpr size_t kServedPerMember = 4;
  static constexpr size_t kMaxFailedAddresses = 1024;

  std::shared_ptr<Net> net_;
  std::shared_ptr<imdb::IMStore> store_;
  std::shared_ptr<Election> election_;
  GroupSettings settings_;
  std::mutex info_mu_;  // check and store of a group's info, store I/O only
  std::atomic<uint64_t> droppedGroupMsgs_{0};
  std::mutex served_mu_;
  std::map<utils::Bytes, std::vector<Served>> served_;
  struct SendTasks {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  std::shared_ptr<SendTasks> sendTasks_ = std::make_shared<SendTasks>();
  std::mutex pull_mu_;
  std::map<AddressNet, std::chrono::steady_clock::time_point> failedAt_;
  std::map<utils::Bytes, LastPage> lastPage_;
};

// ---- the IM node's group layer ----------------------------------------------

// Makes the node's group object over the node's network, store and election
// table, registers its handlers and keeps it as the node's state. RegisterIM
// calls it once, after the store is open; a later call returns the same
// object and registers nothing.
std::shared_ptr<Group> RegisterGroupHandler(const std::shared_ptr<IMNode>& node);
// The node's group object; null before RegisterGroupHandler.
std::shared_ptr<Group> GroupOf(IMNode& node);

// An `Election` over a node's election table, looked up on each use (the
// table may be made after the group layer). center may return null: no
// election state then, and RaftInit fails.
std::shared_ptr<Election> RaftElection(std::function<std::shared_ptr<imraft::RaftCenter>()> center);

// The client operations on the process default IM node (imnew::Default());
// before RegisterIM they fail with ERROR_group_not_started.
inline constexpr const char* ERROR_group_not_started = "group layer not started";
utils::Result<GroupInfo> CreateGroup(const GroupInfo& g);
utils::Error UpdateGroupInfo(const GroupInfo& g);
utils::Result<std::optional<GroupInfo>> GetGroupInfoMsg(const AddressNet& group);
utils::Result<ResultMsg> UpdateGroupMemberList(const GroupMemberList& l);
utils::Result<std::optional<GroupMemberList>> GetGroupMemberListRemote(const GroupMemberList& q);
utils::Error SendGroupMsg(const UserMessage& m);
utils::Result<std::optional<UserMessageList>> GetGroupMsg(const UserMessage& req);

// The reply handlers: hand the answer's content to the request waiting under
// the answer's hash. Stateless.
void GetGroupInfoRecvMsg_H(const Group::Controller& c, const Group::Packet& p, const Message& m);
void UploadGroupInfoRecv_H(const Group::Controller& c, const Group::Packet& p, const Message& m);
void UploadGroupMemberRecv_H(const Group::Controller& c, const Group::Packet& p, const Message& m);
void GetGroupMemberRecv_H(const Group::Controller& c, const Group::Packet& p, const Message& m);
void GetGroupMsgRecvMsg_H(const Group::Controller& c, const Group::Packet& p, const Message& m);
void GetGroupListRecv_H(const Group::Controller& c, const Group::Packet& p, const Message& m);
void GetRaftRecv_H(const Group::Controller& c, const Group::Packet& p, const Message& m);

}  // namespace velqim::imnew::group
