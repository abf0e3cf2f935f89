// The IM store: users' info, friend and group lists, offline direct messages
// with their indexes and read receipts, and all group data (info, versioned
// member lists, group messages and read marks), kept in logical database 0 of
// one Redis-like store (`utils::LedisDB`) under the key families built by
// imconfig.
//
// `IMStore` is one store over one data directory; tests make their own over a
// temporary directory with a movable clock. The process keeps one, opened by
// `InitDB` on first call and reached through `Default()`.
//
// Thread safety: every operation is safe from any number of threads. Single
// store commands are atomic; the saves that hand out group message and
// member-list versions (read a counter, write it back) are serialised by one
// lock of the store so each version goes to one message or list only.
// `mapReceipt` has its own lock. No lock is held across a log call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/clock.h"
#include "utils/ledisdb.h"
#include "utils/plainlog.h"
#include "utils/result.h"
#include "velqim/imnew/bean/group_info.h"
#include "velqim/imnew/bean/usermessage.h"

namespace velqim::imnew::imdb {

using bean::AddressNet;
using bean::GroupInfo;
using bean::GroupMemberList;
using bean::ResultMsg;
using bean::UserMessage;
using bean::UserMessageList;

// A conversation served by `GetUserMessage` is not served again for this long
// unless a receipt for it is stored first.
inline constexpr int64_t kReceiptHoldSeconds = 6000;
// Senders one `GetUserMessage` walks, the newest first.
inline constexpr int64_t kSendersPerFetch = 1000;
// Conversations `mapReceipt` holds at once; past it the oldest marks go (a
// conversation whose mark went is only served again sooner).
inline constexpr size_t kReceiptMapMax = 100000;

// A group message whose `Time` lies before what the group's duplicate filter
// has let go of, or too far ahead of this node's clock, is not stored: it
// could not be told from a copy of one stored before.
inline constexpr const char* ERROR_group_msg_time = "group message time outside the duplicate window";

// How long the group-message duplicate filter remembers a message: from the
// later of its `Time` and its arrival; and how far ahead of this node's clock
// a message's `Time` may be.
struct GroupStoreSettings {
  int64_t dupWindowSeconds = 7 * 24 * 3600;
  int64_t aheadSeconds = 24 * 3600;
};

// Lines written for every pull of a group (each member pulls every 300 ms,
// from each serving node) go through PULL_LINE: each such line is written at
// most once per the limit interval (10 s), wherever it stands, so that a node
// at rest prints a few of them a minute however many groups and members it
// serves. Safe from any thread.
#define PULL_LINE(...)                                  \
  do {                                                  \
    static ::utils::plainlog::LineLimit pullLine_;      \
    if (pullLine_.Take()) __VA_ARGS__;                  \
  } while (0)

class IMStore {
 public:
  // `db` may be null or unopened: every operation then fails with the
  // wrapper's "ledis db not open". `clock` gives the Unix time of the
  // served-conversation map (the system clock when null), which holds at
  // most `receiptMapMax` conversations.
  explicit IMStore(std::shared_ptr<utils::LedisDB> db, std::shared_ptr<utils::Clock> clock = nullptr,
                   GroupStoreSettings groups = {}, size_t receiptMapMax = kReceiptMapMax);

  IMStore(const IMStore&) = delete;
  IMStore& operator=(const IMStore&) = delete;

  utils::LedisDB* Ledis() const { return db_.get(); }

  // Users.
  utils::Error SaveUserInfo(const UserMessage& m);
  utils::Result<utils::Bytes> FindUserInfo(const AddressNet& user);
  utils::Error SaveUserFriendList(const UserMessage& m);
  utils::Result<utils::Bytes> FindUserFriendList(const AddressNet& user);
  utils::Result<int64_t> AddUserList(std::string_view hashKey, const AddressNet& id);

  // Offline direct messages.
  utils::Error SaveUserMessage(const UserMessage& m);
  utils::Result<std::optional<UserMessageList>> GetUserMessage(const AddressNet& receiver);
  // An absent list stores nothing. An entry whose conversation holds no
  // stored message is left out; one above the conversation's last stored
  // version is kept as that version.
  utils::Error SaveUserMessageReceipt(const std::optional<UserMessageList>& l);
  // Conversations marked as served now (at most kReceiptMapMax).
  size_t ReceiptMapSize();
  utils::Result<std::optional<UserMessage>> GetMsgLastDB(const AddressNet& sender, const AddressNet& receiver);
  uint64_t unReadNum(const AddressNet& sender, const AddressNet& receiver);
  utils::Error addMsg(std::string_view indexKey, std::string_view bodyKey, const UserMessage& m, int64_t n);

  // Groups.
  utils::Error SaveGroupInfo_DB(const GroupInfo& g);
  utils::Error UpdateGroupInfo_DB(const GroupInfo& g);
  utils::Result<utils::Bytes> FindGroupInfo_DB(const AddressNet& group);
  utils::Error DelGroup_DB(const AddressNet& group);
  // A group whose owner deleted it on this node: the mark (the deleted
  // info's key) stays, so that the id is not taken up again here.
  utils::Error MarkGroupDeleted(const AddressNet& group, const utils::Bytes& edpuk);
  utils::Result<bool> IsGroupDeleted(const AddressNet& group);
  // Numbers the list as the group's next version and stores it; a signed
  // list stored before (the same encoding but for `Version`) is taken as it
  // stands (200, no new version). The error is the store's.
  utils::Result<ResultMsg> SaveGroupMemberList_DB(GroupMemberList l);
  // Version 0 asks for the latest; the resolved version is written back.
  utils::Result<utils::Bytes> FindGroupMemberList_DB(GroupMemberList& q);
  bool isExistMemberByGroup(const AddressNet& group, const AddressNet& member, int64_t listVersion);
  void addGroupMemberVer(const AddressNet& group, int64_t version);
  int64_t getGroupMemberVer(const AddressNet& group);
  // Every member-list version of the group, ascending.
  std::vector<int64_t> groupMemberVersions(const AddressNet& group);
  int64_t getGroupMsgVersion(const AddressNet& group);
  void addGroupMsgVersion(const AddressNet& group, int64_t version);
  // Stores a message once: one that the duplicate filter still remembers is
  // taken as stored; one older than what the filter has let go of (or too
  // far ahead) fails with ERROR_group_msg_time.
  utils::Error SaveGroupMsg_DB(UserMessage msg);
  // The member's next page: up to 100 messages from its read mark on, of
  // the current list version and of older ones the member was also listed
  // in. Read is the last served version; the mark itself is not moved for
  // what is served, only past older versions' messages that are not the
  // member's to read.
  utils::Result<std::optional<UserMessageList>> GetGroupMsg_DB(UserMessage msg);
  int64_t getGroupMsgMemberVer(const AddressNet& group, const AddressNet& member);
  void AddGroupMsgMemberVer(const AddressNet& group, const AddressNet& member, int64_t version);
  utils::Error SaveGroupList(const UserMessage& m);
  utils::Result<utils::Bytes> FindGroupList(const AddressNet& user);

 private:
  int64_t NowUnix() const;
  // "sender-b58 - receiver-b58"
  static std::string Conversation(const AddressNet& sender, const AddressNet& receiver);

  // The list versions that hold messages, with the first message version of
  // each (built from the stored indexes for a store that has none yet). The
  // caller holds group_save_mu_.
  utils::Error ensureStretches(const AddressNet& group);
  // Drops the oldest stretches that every member of their list has read
  // past. The caller holds group_save_mu_.
  void pruneStretches(const AddressNet& group);
  // Lets go of the filter entries older than the window; the caller holds
  // group_save_mu_.
  void pruneDupFilter(const AddressNet& group, int64_t now);

  std::shared_ptr<utils::LedisDB> db_;
  std::shared_ptr<utils::Clock> clock_;
  const GroupStoreSettings groups_;
  const size_t receiptMapMax_;

  // Marks a conversation as served now, within the bound.
  void markServed(const std::string& conversation);

  std::mutex receipt_mu_;
  std::unordered_map<std::string, int64_t> mapReceipt_;
  // The marks in the order written, for dropping the oldest.
  std::deque<std::pair<std::string, int64_t>> receiptOrder_;

  std::mutex group_save_mu_;
};

// Opens the process-wide store on the directory once; later calls return no
// error and neither reopen nor retry. `base` supplies store settings besides
// the directory (tests).
utils::Error InitDB(const std::string& dir, utils::ledis::Config base = {});

// The process-wide store: before `InitDB`, or after a failed open, one whose
// operations fail with "ledis db not open".
IMStore& Default();

}  // namespace velqim::imnew::imdb
