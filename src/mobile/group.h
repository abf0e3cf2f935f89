// The SDK's group side: the group operations that the group HTTP service
// calls (create, read and change a group's info and member list, send a group
// message), the group-id derivation, group-record signatures, member tokens
// and the membership check they rest on, and the group message pullers.
//
// A `GroupSdk` belongs to one node and reaches that node (its identity, key
// store, network state, delivery queue, direct messages and the IM group
// client) only through the `GroupPeer` it is given; the program binds it to
// the SDK node, tests to a double. Requests arrive as the Base64 text of a
// `GroupBufMsg` envelope whose record carries ids as their Base58 text.
//
// Pullers hold no thread while they wait: each followed group is a record
// whose next pull round is a timer on the node's timer service; a round
// that falls due is queued for a few worker tasks (one a followed group up
// to `pullWorkers`, each ending when no round is queued), which run the
// rounds, since a round waits on the network. Each round signs a fresh pull
// request.
//
// Thread safety: every operation may run from several tasks at once (HTTP
// requests and pull rounds); `userNodeCache`, `msgGeter` and the pullers'
// schedule are guarded by the object's lock, which is never held across a
// call out. The `GroupPeer` must outlive the `GroupSdk`; the destructor
// stops the pullers and waits for them (each ends after its current round).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marvok/nodeStore/node.h"
#include "mobile/keystore/kstore.h"
#include "mobile/utils/utils.h"
#include "utils/clock.h"
#include "utils/context.h"
#include "utils/limiter.h"
#include "utils/result.h"
#include "velqim/imnew/bean/group_info.h"
#include "velqim/imnew/bean/usermessage.h"
#include "velqim/imnew/protos/group_info.pb.h"

namespace mobile {

using velqim::imnew::bean::GroupInfo;
using velqim::imnew::bean::GroupMember;
using velqim::imnew::bean::GroupMemberList;
using velqim::imnew::bean::ResultMsg;
using velqim::imnew::bean::UserMessage;
using velqim::imnew::bean::UserMessageList;
using GroupBufMsg = velqim::imnew::protos::GroupBufMsg;

inline constexpr const char* ERROR_params_error = "params error";
inline constexpr const char* ERROR_create_group_result_empty = "create group result empty";
inline constexpr const char* ERROR_failed_verifty_sign = "failed verifty sign";
inline constexpr const char* ERROR_get_groupinfo_empty = "get groupinfo empty";
inline constexpr const char* ERROR_get_group_member_list_empty = "get group member list empty";
inline constexpr const char* ERROR_member_list_edpuk_or_sign_empty = "get group member list edpuk or sign is empty";
inline constexpr const char* ERROR_member_list_sign_error = "get group member list sign error";
inline constexpr const char* ERROR_user_info_empty = "remote node get user info is empt";
// The user info fetched for a member is signed by a key whose address is not
// the member's id: no token is made for that key.
inline constexpr const char* ERROR_user_info_not_member = "remote node user info is not the member's key";
inline constexpr const char* ERROR_groupMemberList_is_empty = "getGroupMsg groupMemberList is empty";
// The IM client's answer to a pull that no serving node answered with a
// page (a node out of the group gets this too).
inline constexpr const char* ERROR_no_group_page = "no serving node answered with a page of the group";
// No address gave a group info signed by the key whose address is its owner.
inline constexpr const char* ERROR_group_info_not_checked = "group info does not verify";
// A member list given was not signed under the group's key.
inline constexpr const char* ERROR_member_list_not_checked = "member list does not verify under the group's key";
// A member list that no serving node took (none answered, or each refused
// it without a text of its own).
inline constexpr const char* ERROR_member_list_not_stored = "group member list not stored";
// Too many groups followed at once: the invitation is not acted on.
inline constexpr const char* ERROR_too_many_pullers = "too many group pullers";
// Too many invitations waiting for their group's first pull.
inline constexpr const char* ERROR_too_many_trials = "too many unconfirmed invitations";
// Too many group messages in their background send: the send is refused.
inline constexpr const char* ERROR_too_many_sends = "too many group sends in flight";

// The result code with which a serving node takes a member list.
inline constexpr int32_t kMemberListStored = 200;

// What the group operations need of their node.
class GroupPeer {
 public:
  virtual ~GroupPeer() = default;

  // Network state (SDK network start).
  virtual void WaitP2pStart() = 0;
  virtual bool CheckOnline() = 0;
  virtual bool ReConnect() = 0;
  virtual marvok::nodeStore::IdInfo Idinfo() = 0;
  virtual std::shared_ptr<const keystore::Kstore> KStore() = 0;
  virtual std::string PassWord() = 0;
  // Puts one item on the delivery queue, waiting while it is full.
  virtual void PutCH(int type, utils::Bytes msg) = 0;
  // A signed, encrypted direct text message (its send runs in a task).
  virtual bool SendMsg(int64_t msgid, const std::string& toid, const std::string& topuk,
                       const std::string& content) = 0;

  // The IM client.
  virtual utils::Result<std::optional<GroupInfo>> CreateGroup(const GroupInfo& g) = 0;
  virtual utils::Error UpdateGroupInfo(const GroupInfo& g) = 0;
  virtual utils::Result<std::optional<GroupInfo>> GetGroupInfoMsg(const marvok::nodeStore::AddressNet& gid) = 0;
  virtual utils::Result<ResultMsg> UpdateGroupMemberList(const GroupMemberList& l) = 0;
  virtual utils::Result<std::optional<GroupMemberList>> GetGroupMemberListRemote(const GroupMemberList& q) = 0;
  // As the two reads above, asking the group's addresses in turn until one
  // gives a record that take accepts (none: no record). The default asks
  // once and checks that one answer.
  using InfoCheck = std::function<bool(const GroupInfo&)>;
  using ListCheck = std::function<bool(const GroupMemberList&)>;
  virtual utils::Result<std::optional<GroupInfo>> FindGroupInfo(const marvok::nodeStore::AddressNet& gid,
                                                                  const InfoCheck& take);
  virtual utils::Result<std::optional<GroupMemberList>> FindGroupMemberList(const GroupMemberList& q,
                                                                              const ListCheck& take);
  virtual utils::Error SendGroupMsg(const UserMessage& m) = 0;
  // One pull: the first page with messages from the group's serving nodes
  // (no read receipt is sent).
  virtual utils::Result<UserMessageList> GetGroupMsg(const UserMessage& req) = 0;
  // The read receipt of a page the puller has handled.
  virtual utils::Error SetGroupMsgReceipt(const UserMessage& req, int64_t read) = 0;
  virtual utils::Result<std::optional<UserMessage>> GetUserInfoRemote(const marvok::nodeStore::AddressNet& id) = 0;
};

// A member met by the token step.
struct userNode {
  std::string Address;  // Base58 id
  utils::Bytes Edpuk;
  utils::Bytes CurPk;
};

// The decoded envelope, or "base64 data error: %s" logged and the error.
utils::Result<GroupBufMsg> parseContentProto(std::string_view data);
// The envelope's standard Base64 text; empty (and "proto error: %s") when it
// cannot be encoded.
std::string groupBufMsgToBase64(const GroupBufMsg& gbf);
// The 13-entry map of a group record whose ids are already Base58 texts.
utils::json::Value::Map groupInfoToMap(const GroupInfo& group);

class GroupSdk {
 public:
  struct Settings {
    std::chrono::milliseconds emptyPagePause{300};  // after a page without messages
    std::chrono::milliseconds failedPullPause{1000};  // after a failed pull
    size_t maxPullers = 1000;                         // groups followed at once
    size_t pullWorkers = 8;  // pull rounds running at once, for all groups
    // Rounds in a row whose page could not be shown because the own token
    // in a checked member list does not decrypt; then the page is skipped.
    size_t tokenTries = 5;
    size_t maxSends = 4;      // group message sends in flight at once
    size_t maxTrials = 8;     // pullers of invitations not yet confirmed
    size_t trialFailures = 5;  // failed pulls that end an unconfirmed puller
    size_t trialBacklog = 1024;  // trial starts waiting for room
    // Messages each puller remembers as shown, so that one offered again is
    // not shown twice; kept in a file per group in this folder when set.
    size_t shownCapacity = 20000;
    std::string shownDir;
    // The pullers' time: their pauses, due rounds and the waits of trial
    // admission (a virtual clock in tests; null: the real one).
    std::shared_ptr<utils::SteadyClock> clock;
    // The node's timer service, on which the rounds fall due (through a
    // scope that Stop ends); when set, its clock is the pullers' (`clock`
    // is not read). Null: one made from `clock`.
    std::shared_ptr<utils::TimerService> timers;
  };
  // Called once, from the puller's task, when a pull first says that the
  // node is in the group (gid: the puller's group id text).
  using JoinedFn = std::function<void(const std::string& gid)>;

  explicit GroupSdk(GroupPeer& peer) : GroupSdk(peer, Settings{}) {}
  GroupSdk(GroupPeer& peer, Settings s);
  ~GroupSdk();
  GroupSdk(const GroupSdk&) = delete;
  GroupSdk& operator=(const GroupSdk&) = delete;

  GroupPeer& Peer() { return peer_; }

  // Group operations.
  // Signs the message and sends it to the group's serving nodes; the error
  // when it could not be signed or no send got out.
  utils::Error SendGroupMsgSync(std::string_view contentByte, std::string_view toAddr);
  utils::Result<std::string> CreateGroupInfoSync(std::string_view contentByte);
  utils::Error UpdateGroupInfoSync(std::string_view contentByte);
  utils::Result<utils::json::Value::Map> GetGroupInfoSync(std::string_view contentByte);
  utils::Result<std::vector<std::string>> GetGroupMemberListRemoteSync(std::string_view addrNet);
  utils::Error UpdateGroupMemberListSync(std::string_view contentByte);

  // Pullers: one per group id text of the envelope's comma-separated list.
  // With joined, each puller it starts runs on trial (for an invitation, a
  // claim of any peer): joined is called when a pull first says the node is
  // in the group; a trial puller that a pull finds out of the group, or whose
  // first `trialFailures` pulls all fail, ends without calling it, and at
  // most `maxTrials` run at once.
  bool GetGroupMsgSync(std::string_view contentByte, JoinedFn joined = nullptr);
  // Waits up to d for room for one more puller on trial and holds it for
  // the next start with joined; false (nothing held) when none came.
  bool AdmitTrial(std::chrono::steady_clock::duration d);
  // Runs start (which starts a puller on trial) in a task once there is
  // room for it, without waiting: with no room, start waits in a backlog of
  // at most `trialBacklog`, taken in arrival order by one task; false (start
  // dropped) when the backlog is full too.
  bool QueueTrial(std::function<void()> start);
  // Starts the puller of a group id text (nothing when one already runs for
  // it); its rounds run until a pull says the node has left the group, or
  // the object stops.
  void pullGroupMsg(const std::string& gid);

  // Group ids, signatures, tokens, membership.
  utils::Error generateGroupId(GroupInfo& groupInfo);
  utils::Error signGroupInfo(GroupInfo& groupInfo);
  // Checks Sign by Edpuk over the record with Sign empty; the record itself
  // keeps its signature.
  bool veriftyGroupInfoSign(const GroupInfo& groupInfo);
  utils::Error makegroupMemberEncryptToken(std::vector<GroupMember>& data);
  // Whether the own id is in the group's latest member list: true when a
  // list signed under the key of the group's signed info names it with a
  // token that decrypts; false only when every address that answered gave
  // such a list without it; otherwise the error ("could not check").
  utils::Result<bool> userInGroup(const marvok::nodeStore::AddressNet& groupAddr);

  // Messages shown by the group's running puller; none when no puller runs.
  std::optional<int64_t> PulledCount(const std::string& gid);
  std::optional<userNode> CachedUser(const std::string& b58);
  size_t RunningPullers();
  size_t SendsInFlight();
  // Tasks running pull rounds now (at most `pullWorkers`).
  size_t PullTasks();
  // Waits up to d (real time) until the pullers have nothing to do before
  // their clock moves on: no round runs and none is due. For tests that step
  // a virtual clock; false when d passed first.
  bool WaitPullersIdle(std::chrono::steady_clock::duration d);

  // Runs fn in a task of its own that Stop waits for.
  void Spawn(std::function<void()> fn);

  // Ends every puller (after its current pull) and waits up to d (real
  // time, whatever the pullers' clock) for every task started here.
  bool Stop(std::chrono::steady_clock::duration d = std::chrono::seconds(30));

 private:
  void reconnectStep();
  utils::Result<utils::Bytes> sign(std::string_view text);
  // Test and creation in one step; the refusal's reason when none starts.
  const char* startPuller(const std::string& gid, JoinedFn joined, bool& started);
  void endPuller(const std::string& gid);
  void pullWith(const std::string& gid, JoinedFn joined);
  struct Puller;
  enum class Membership { In, Out, Unchecked, TokenFails };
  // The membership check, with the group's key cached in key (read from the
  // group's info when empty, dropped when no list verified under it).
  Membership checkMembership(const marvok::nodeStore::AddressNet& group, std::optional<utils::Bytes>& key,
                             utils::Error& why);
  // One round of a puller: the pause before its next round, none when the
  // puller ends.
  std::optional<std::chrono::steady_clock::duration> pullRound(Puller& p);
  // Sets a round's timer (call under mu_); when it falls due the round is
  // queued and a worker starts while there are fewer than followed groups,
  // up to the bound.
  void scheduleLocked(std::shared_ptr<Puller> p, std::chrono::steady_clock::time_point at);
  void roundDue(std::chrono::steady_clock::time_point at, const Puller* p);
  // Runs due rounds until none is queued; gives place back under mu_ as it
  // ends.
  void pullWorker(const utils::Limiter::SharedGuard& place);
  // Ends the pullers whose rounds are queued (the object stops).
  void dropQueuedLocked();
  // The puller's verdicts while on trial: a pull that says the node is in
  // the group (calls joined once), and a failed pull (true: the trial ends).
  void trialJoined(const std::string& gid);
  bool trialFailed(const std::string& gid);

  bool pullersIdleLocked();
  void roundDoneLocked();

  GroupPeer& peer_;
  const Settings settings_;
  const std::shared_ptr<utils::TimerService> timers_;  // the pullers' scope
  const std::shared_ptr<utils::SteadyClock> clock_;
  utils::Context::Ptr ctx_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, userNode> userNodeCache;
  std::map<std::string, int64_t> msgGeter;
  // Pullers on trial and admissions not yet started, each holding a place;
  // taken and given back under mu_ only (AdmitTrial waits on cv_).
  utils::Limiter trialRoom_{"group pullers on trial", settings_.maxTrials};
  struct Trial {
    JoinedFn joined;
    size_t failures = 0;
    utils::Limiter::Guard place;
  };
  std::map<std::string, Trial> trials_;  // pullers on trial, by group id text
  std::vector<utils::Limiter::Guard> trialsAdmitted_;  // admitted and not yet started
  std::deque<std::function<void()>> trialBacklog_;
  bool backlogTask_ = false;  // a task takes the backlog
  utils::Limiter sends_{"group sends in flight", settings_.maxSends};
  // Pull rounds by the time they are due (each with its timer), the rounds
  // that fell due in their order, and the workers that run them.
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Puller>> due_;
  std::deque<std::shared_ptr<Puller>> ready_;
  // Workers running, each while its place is held (taken and given back
  // under mu_, beside the due rounds); at most one a followed group.
  utils::Limiter pullWorkers_{"group pull workers", settings_.pullWorkers};
  size_t roundsRunning_ = 0;
  size_t tasks_ = 0;  // tasks started by spawn and not yet ended
};

}  // namespace mobile
