// The node's local SQL store: its friends (`Friends`), a log of chat and file
// messages (`MsgLog`) and a cache of multicast messages by hash
// (`MessageCache`), in one SQLite file.
//
// A node keeps the file as "sqlite3.db" in its own configuration folder
// (`DBPathIn(confDir)`), so nodes with different working folders never share
// one. `Store` owns the connection; its three table objects carry the table
// operations. An update from a record writes only the fields that are not
// zero or empty. Every operation, and `Open`/`Close`, is safe from several
// threads: the connection is serialized and each operation runs whole under
// the store's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "marvok/sqlite3_db/engine.h"
#include "utils/result.h"

namespace marvok::sqlite3_db {

inline constexpr const char* ERROR_not_find = "not find";
inline constexpr const char* ERROR_msglog_not_found = "未查找到记录";

// File name of the store inside a node's configuration folder.
inline constexpr const char* SQLITE3DB_name = "sqlite3.db";
std::string DBPathIn(const std::string& confDir);

// Message-log states.
inline constexpr int64_t MsgLogReadNew = 1;
inline constexpr int64_t MsgLogReadDone = 2;
inline constexpr int64_t MsgLogPending = 1;
inline constexpr int64_t MsgLogDelivered = 2;
inline constexpr int64_t MsgLogFailed = 3;
// Rows per page of `MsgLogTable::GetPage`.
inline constexpr int64_t MsgLogPageSize = 10;

struct Friends {
  uint64_t Id = 0;
  std::string NodeId;
  std::string Nickname;
  std::string Notename;  // stored as null when cleared by UpdateNoteName
  std::string Basecoinaddr;
  std::string Note;
  int64_t Status = 0;
  int64_t IsAdd = 0;
  std::string Hello;
  int64_t Read = 0;

  static const TableDef& Table();
  Row ToRow() const;
  static Friends FromRow(const Row& r);
};

struct MessageCache {
  uint64_t Id = 0;
  utils::Bytes Hash;
  utils::Bytes Head;
  utils::Bytes Body;
  int64_t CreateTime = 0;  // Unix seconds, stamped on insert

  static const TableDef& Table();
  Row ToRow() const;
  static MessageCache FromRow(const Row& r);
};

struct MsgLog {
  int64_t Id = 0;
  std::string Sender;
  std::string Recipient;
  std::string Content;
  int64_t Read = 0;
  int64_t Successful = 0;
  std::string Path;
  int64_t Class = 0;
  int64_t PayStatus = 0;
  int64_t Size = 0;
  int64_t Rate = 0;
  int64_t Speed = 0;
  int64_t Index = 0;
  int64_t Toid = 0;
  std::string CreateTime;  // "YYYY-MM-DD hh:mm:ss" UTC, stamped on insert
  uint64_t UpdateTime = 0;  // Unix seconds, stamped on insert and every update

  static const TableDef& Table();
  Row ToRow() const;
  static MsgLog FromRow(const Row& r);
};

class FriendsTable {
 public:
  explicit FriendsTable(Engine& e) : e_(e) {}

  // Inserts `f` as a new row (a zero `Id` is allotted by the database).
  utils::Error Add(const Friends& f);
  // Deletes the rows whose node id is `nodeId`.
  utils::Error Del(const std::string& nodeId);
  // Writes the non-empty fields of `f` to the rows whose node id is f.NodeId.
  utils::Error Update(const Friends& f);
  // As Update, and writes the note name even when empty (as null).
  utils::Error UpdateNoteName(const Friends& f);
  utils::Result<std::vector<Friends>> Getall();
  // The first row for `nodeId`; none, without an error, when there is none.
  utils::Result<std::optional<Friends>> FindById(const std::string& nodeId);

 private:
  Engine& e_;
};

class MessageCacheTable {
 public:
  explicit MessageCacheTable(Engine& e) : e_(e) {}

  // Fails with the store's error when the hash is already cached.
  utils::Error Add(const utils::Bytes& hash, const utils::Bytes& head, const utils::Bytes& body);
  // ERROR_not_find when nothing is cached under `hash`.
  utils::Result<MessageCache> FindByHash(const utils::Bytes& hash);
  // Deletes the rows created before `unixSeconds`. Succeeds, doing nothing,
  // while the store is not open.
  utils::Error Remove(int64_t unixSeconds);

 private:
  Engine& e_;
};

class MsgLogTable {
 public:
  MsgLogTable(Engine& e, std::atomic<int64_t>& counter) : e_(e), generateMsgLogId_(counter) {}

  // Inserts a new row (read 1, successful 1) under the next free id and
  // returns that id; on failure returns 0 and the store's error.
  utils::Result<int64_t> Add(const std::string& sender, const std::string& recipient, const std::string& content,
                             const std::string& path, int64_t msgClass);
  utils::Error IsRead(int64_t id);        // read := 2
  utils::Error IsSuccessful(int64_t id);  // successful := 2
  utils::Error IsDefault(int64_t id);     // successful := 1
  utils::Error IsFalse(int64_t id);       // successful := 3
  utils::Error IsPaySuccess(int64_t id, int64_t status);
  // Transfer progress: index at most size, rate at most 100 (a rate above 100
  // leaves speed as it was); zero arguments leave their columns alone.
  utils::Error UpRate(int64_t id, int64_t toid, int64_t index, int64_t rate, int64_t speed, int64_t size);
  // Up to 10 rows of the conversation with `friendId`, newest first; with a
  // non-zero `startId`, only rows below it (pass the smallest id of the
  // previous page to page back).
  utils::Result<std::vector<MsgLog>> GetPage(const std::string& friendId, int64_t startId);
  // ERROR_msglog_not_found when there is no such row.
  utils::Result<MsgLog> FindById(int64_t id);
  utils::Error Remove(const std::vector<int64_t>& ids);
  utils::Error RemoveAllForFriend(const std::string& friendId);
  utils::Result<std::vector<MsgLog>> FindState(const std::vector<int64_t>& ids);
  // Sum of size over the delivered rows (successful 2) for `recipient`.
  utils::Result<int64_t> FindSize(const std::string& recipient);

 private:
  utils::Error Set(int64_t id, const MsgLog& fields);

  Engine& e_;
  std::atomic<int64_t>& generateMsgLogId_;
};

class Store {
 public:
  // `clock` stamps the rows' times (the system clock when empty).
  explicit Store(Engine::Clock clock = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens or creates the database at `path` and its three tables. The
  // message-log ids continue past the largest id already stored.
  utils::Error Open(const std::string& path);
  void Close();
  bool IsOpen() const;

  FriendsTable& friends() { return friends_; }
  MsgLogTable& msgLog() { return msgLog_; }
  MessageCacheTable& messageCache() { return messageCache_; }

 private:
  Engine engineDB_;
  std::atomic<int64_t> generateMsgLogId_{0};
  FriendsTable friends_;
  MsgLogTable msgLog_;
  MessageCacheTable messageCache_;
};

}  // namespace marvok::sqlite3_db
