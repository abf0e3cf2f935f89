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
// member's mark only on the member's receipt for a page that node served it,
// never back. The receipt goes to the address that served the page.
//
// Every read or send to a group's three addresses uses one memory per group
// of the addresses that failed lately: such an address is asked last (reads
// take the first good answer before it) or not at all (a group message, while
// another address kept it) until its cool-down ends; then it is asked in its
// place again with a short wait until it answers. A read does not wait on an
// address longer than that short wait before it asks the next one beside it.
// So a stuck address costs a group one request wait (a read one short wait),
// not one per message or page.
//
// A pull is served only when its Time is within a few minutes of this node's
// clock and its signature was not used at this address before (a bounded
// memory of the signatures seen within that window).
//
// Thread safety: every operation may be called from any number of threads.
// Client operations run in the caller's task and block for at most three
// waits. The pages served lately, the addresses that failed lately and the
// pull signatures seen are kept in small bounded maps, each under its own
// lock. Handlers hold no lock while they send or reply; the check and the
// store of a group's info are serialised by one lock (store I/O only).
//
// Lifetime: `RegisterGroupHandler` puts handlers into the network's router
// that hold the `Group` weakly; once it is gone they drop what they receive.
// The `Net`, the store and the `Election` must outlive the `Group`.
#pragma once

#include <array>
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
#include "utils/clock.h"
#include "utils/limiter.h"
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
// A pull that no responsible address answered with a page: the group's
// serving nodes hold nothing of it now (restarting, empty, or not the group's
// at all). Not a leave: the puller tries again.
inline constexpr const char* ERROR_no_group_page = "no serving node answered with a page of the group";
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
  // later one is stale: dropped, and the page served again. Longer than a
  // member's membership check after its pull (three waits at most).
  std::chrono::nanoseconds receiptWindow = std::chrono::seconds(60);
  // How long a responsible address that failed is asked last (or skipped).
  std::chrono::nanoseconds failedAddressCooldown = std::chrono::seconds(15);
  // The wait for such an address once its cool-down ended, until it answers
  // again: a live node answers well within it. An address asked and not
  // answering for this long is passed over as a failed one is.
  std::chrono::nanoseconds probeWait = std::chrono::seconds(1);
  // A pull whose Time is further than this from this node's clock is
  // refused; its signature is remembered as used for as long.
  std::chrono::seconds pullFreshness = std::chrono::seconds(300);
  // The wall clock for pull times (tests move a manual one).
  std::shared_ptr<utils::Clock> clock = utils::SystemClock::Instance();
  // A group message goes to its three addresses side by side, and
  // SendGroupMsg returns once one serving node kept it; false: one after
  // another (single-threaded doubles of the network).
  bool concurrentSends = true;
  // Address sends running at once, those still running after SendGroupMsg
  // returned included. A message that would pass the bound waits for room,
  // at most sendRoomWait, then is refused with ERROR_too_many_sends.
  size_t maxSendTasks = 12;
  std::chrono::milliseconds sendRoomWait{5000};
  // Reads (pulls, info and member-list reads) ask the next address beside
  // one that has not answered within probeWait; asks of this object running
  // in tasks at once. With no room a read asks one address after another.
  size_t maxAskTasks = 32;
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
  // Waits until the address sends and asks still running in their tasks have
  // ended (each is bounded by its request wait), at most two request waits
  // and a probe wait; true when none runs. The node calls it before its store
  // and network go: those tasks reach both.
  bool WaitTasksEnded();

  // Client operations.
  utils::Result<GroupInfo> CreateGroup(const GroupInfo& g);
  utils::Error UpdateGroupInfo(const GroupInfo& g);
  // Checks of a record an address gave: false passes on to the next
  // address as if it had none. Called in the caller's task.
  using InfoCheck = std::function<bool(const GroupInfo&)>;
  using ListCheck = std::function<bool(const GroupMemberList&)>;
  // The group's info from the first address that gives one (that take
  // accepts, when given).
  utils::Result<std::optional<GroupInfo>> GetGroupInfoMsg(const AddressNet& group, const InfoCheck& take = nullptr);
  utils::Result<ResultMsg> UpdateGroupMemberList(const GroupMemberList& l);
  // The latest (or the named) member list from the first address that
  // holds it (and that take accepts); the failure only when none gave a list
  // and one failed.
  utils::Result<std::optional<GroupMemberList>> GetGroupMemberListRemote(const GroupMemberList& q,
                                                                         const ListCheck& take = nullptr);
  // The message to the addresses; no error once one serving node answered
  // that it kept it, else the first failure (see GroupSettings).
  utils::Error SendGroupMsg(const UserMessage& m);
  // A pull and its read receipts (814) in one call.
  utils::Result<std::optional<UserMessageList>> GetGroupMsg(const UserMessage& req);
  // The pull alone: the first page with messages from the addresses in
  // turn. InGroup is false only when every address that answered with a
  // page said so; when no address answered with a page, the failure (or
  // ERROR_no_group_page) is returned.
  utils::Result<GroupMsgPage> GetGroupMsgPage(const UserMessage& req);
  // The receipt of a page the member has handled (814); nothing for read 0.
  // It goes to the address that served the page when this object pulled it
  // lately, else to the addresses 1, 2 and 3. The error of the last send.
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
  // Whether a pull is fresh and its signature new at this address; notes it.
  bool FreshPull(const UserMessage& req, const AddressNet& recvId);

  // The group's memory of failed addresses. How an address is asked:
  // in its place with the full wait; in its place with the short wait (its
  // cool-down ended, it has not answered since); or last, when needed.
  enum class Ask { Normal, Probe, Cooling };
  struct Asked {
    int i;
    Ask how;
  };
  // The addresses 1, 2 and 3 in the order to ask them.
  std::vector<Asked> Order(const AddressNet& group);
  std::chrono::nanoseconds WaitFor(Ask how) const;
  // Asks the group's addresses (msgid, content) in the order of Order: the
  // next one once the one before has answered and take passed its answer
  // on, or failed, or has not answered within the probe wait (then both
  // run side by side, so that a stuck address or route costs a read the
  // probe wait, not a request wait). skip (may be null) passes an address
  // over just before it would be asked. take and skip run in the caller's
  // task, answers in the order they came. Once every address was asked,
  // settled (may be null) true ends the read without the answers still out
  // past the probe wait. The address take took; 0 when it took none, -1 when
  // an ask was still unanswered at the end of its wait.
  using Take = std::function<bool(int i, marvok::message_center::WaitResult& w)>;
  int AskInTurn(const AddressNet& group, uint64_t msgid, const utils::Bytes& content,
                const std::function<bool(const Asked&)>& skip, const Take& take,
                const std::function<bool()>& settled = nullptr);
  // An ask of an address begins, and ends answered (ok) or failed.
  void BeginAsk(const AddressNet& group, int i);
  void EndAsk(const AddressNet& group, int i, bool ok);
  // Whether a cooling address that a read or send passes over is to be sent
  // the same request in the background now, with the short wait: it failed
  // (not a page that never moves on), no ask of it is out and none began
  // within the short wait. Notes the probe. Its answer only ends the
  // cooling (or not): a node that was cut off for a moment, or reached
  // over a route through a stuck node, is asked in its place again as soon
  // as it answers, rather than after the cool-down, and a group message
  // still reaches its store.
  bool TakeProbe(const AddressNet& group, int i);
  // Starts fn in a task when one of the places bounded by maxAskTasks is
  // free; false (nothing started) when none is.
  bool Detach(std::function<void()> fn);
  // The page a pull got from an address, to see one that never moves on.
  void NoteRepeat(const UserMessage& req, int i, int64_t top);
  struct LastPage {
    int from = 0;
    int64_t top = 0;
    int repeats = 0;
  };
  static constexpr int kStuckRepeats = 3;

  struct Served {
    int64_t top;
    std::chrono::steady_clock::time_point at;
  };
  struct AddressState {
    bool failed = false;
    std::chrono::steady_clock::time_point at;  // of the failure
    int pending = 0;                           // asks without an answer yet
    std::chrono::steady_clock::time_point pendingSince;
    std::chrono::steady_clock::time_point stuckUntil;  // serves a page that never moves on
    std::chrono::steady_clock::time_point probed;      // the last background probe
  };
  static constexpr size_t kMaxServed = 4096;
  static constexpr size_t kServedPerMember = 4;
  static constexpr size_t kMaxFailedAddresses = 1024;
  static constexpr size_t kMaxPullSigns = 1 << 16;

  std::shared_ptr<Net> net_;
  std::shared_ptr<imdb::IMStore> store_;
  std::shared_ptr<Election> election_;
  GroupSettings settings_;
  std::mutex info_mu_;  // check and store of a group's info, store I/O only
  std::atomic<uint64_t> droppedGroupMsgs_{0};
  std::mutex served_mu_;
  std::map<utils::Bytes, std::vector<Served>> served_;
  // Address sends and AskInTurn's asks running in tasks; shared with the
  // tasks, which give their places back.
  const std::shared_ptr<utils::Limiter> sendTasks_ =
      std::make_shared<utils::Limiter>("group address sends", settings_.maxSendTasks);
  const std::shared_ptr<utils::Limiter> askTasks_ =
      std::make_shared<utils::Limiter>("group read asks", settings_.maxAskTasks);
  std::mutex pull_mu_;
  std::map<AddressNet, std::array<AddressState, 4>> addresses_;  // by group
  std::map<utils::Bytes, LastPage> lastPage_;  // by group and member
  std::mutex signs_mu_;
  std::map<utils::Bytes, int64_t> pullSigns_;               // address and signature: Time
  std::multimap<int64_t, utils::Bytes> pullSignsByTime_;   // the same, oldest first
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
