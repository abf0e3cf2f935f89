/*
 * Maps friends, message log entries and cached messages to three SQLite tables and offers reads
 * and writes on them. Each record type keeps its table description beside ToRow and FromRow, and
 * all three must list the fields in the same order. The table classes turn their arguments into
 * such rows and conditions and pass them to the one Engine they share. Store::Open has to run
 * first: it opens the file, brings the tables up to date and raises the message id counter to the
 * largest stored id.
 */
#include "marvok/sqlite3_db/sqlite3_db.h"

#include <algorithm>
#include <filesystem>
#include <utility>

namespace marvok::sqlite3_db {

namespace {

// Ids per statement in list operations, well below SQLite's bound-value limit.
constexpr size_t kMaxIdsPerStatement = 500;

Column Int(std::string name, unsigned flags = 0) { return Column{std::move(name), ColumnType::Integer, 0, flags, {}, {}}; }
Column Text(std::string name, int length) { return Column{std::move(name), ColumnType::Text, length, 0, {}, {}}; }

std::vector<Value> IdValues(const std::vector<int64_t>& ids, size_t from, size_t to) {
  std::vector<Value> out;
  out.reserve(to - from);
  for (size_t i = from; i < to; ++i) out.emplace_back(ids[i]);
  return out;
}

}  // namespace

std::string DBPathIn(const std::string& confDir) {
  return (std::filesystem::path(confDir) / SQLITE3DB_name).string();
}

// ---- records ----

const TableDef& Friends::Table() {
  // Positions here are the contract with ToRow and FromRow, and UpdateNoteName relies on note_name
  // being at 3. A new column goes to the same place in all three. Nothing in this description
  // makes nodeid unique.
  static const TableDef t{"friends",
                          {
                              Int("id", kPrimaryKey | kAutoIncrement),
                              Text("nodeid", 25),
                              Text("nick_name", 25),
                              Text("note_name", 25),
                              Text("basecoinaddr", 100),
                              Text("note", 25),
                              Int("status"),
                              Int("isadd"),
                              Text("hello", 25),
                              Int("read"),
                          }};
  return t;
}

Row Friends::ToRow() const {
  return {static_cast<int64_t>(Id), NodeId, Nickname, Notename, Basecoinaddr, Note, Status, IsAdd, Hello, Read};
}

// Expects a full row as Find returns it, since r is indexed without a length check. NULLs have
// already become zero or empty text.
Friends Friends::FromRow(const Row& r) {
  Friends f;
  f.Id = static_cast<uint64_t>(AsInt(r[0]));
  f.NodeId = AsText(r[1]);
  f.Nickname = AsText(r[2]);
  f.Notename = AsText(r[3]);
  f.Basecoinaddr = AsText(r[4]);
  f.Note = AsText(r[5]);
  f.Status = AsInt(r[6]);
  f.IsAdd = AsInt(r[7]);
  f.Hello = AsText(r[8]);
  f.Read = AsInt(r[9]);
  return f;
}

const TableDef& MessageCache::Table() {
  // The unique index on hash makes a second insert of the same hash fail. createtime is an integer
  // column, so the engine stamps it in Unix seconds, the unit Remove compares with.
  static const TableDef t{"message_cache",
                          {
                              Int("id", kPrimaryKey | kAutoIncrement),
                              Column{"hash", ColumnType::Blob, 0, 0, {}, "hash"},
                              Column{"head", ColumnType::Blob, 0, 0, {}, {}},
                              Column{"body", ColumnType::Blob, 0, 0, {}, {}},
                              Int("createtime", kCreated),
                          }};
  return t;
}

Row MessageCache::ToRow() const {
  return {static_cast<int64_t>(Id), Blob{Hash}, Blob{Head}, Blob{Body}, CreateTime};
}

MessageCache MessageCache::FromRow(const Row& r) {
  MessageCache m;
  m.Id = static_cast<uint64_t>(AsInt(r[0]));
  m.Hash = AsBytes(r[1]);
  m.Head = AsBytes(r[2]);
  m.Body = AsBytes(r[3]);
  m.CreateTime = AsInt(r[4]);
  return m;
}

const TableDef& MsgLog::Table() {
  // The id has no auto-increment because MsgLogTable::Add allots it. createtime is stamped as UTC
  // text but updated as Unix seconds. The index on sender is named recipient; under a new name
  // Sync would build a second one in existing files.
  static const TableDef t{"msg_log",
                          {
                              Int("id", kPrimaryKey | kNotNull),
                              Column{"sender", ColumnType::Text, 25, 0, "recipient", {}},
                              // A page reads the rows of a friend as sender or as recipient:
                              // with an index on each, neither half is a full scan.
                              Column{"recipient", ColumnType::Text, 25, 0, "msg_log_recipient", {}},
                              Text("content", 25),
                              Int("read"),
                              Int("successful"),
                              Text("path", 25),
                              Column{"class", ColumnType::IntText, 25, 0, {}, {}},
                              Int("paystatus"),
                              Int("size"),
                              Int("rate"),
                              Int("speed"),
                              Int("index"),
                              Int("toid"),
                              Column{"createtime", ColumnType::DateTime, 0, kCreated, {}, {}},
                              Int("updated", kUpdated),
                          }};
  return t;
}

Row MsgLog::ToRow() const {
  return {Id,   Sender, Recipient, Content, Read,  Successful, Path,       Class,
          PayStatus, Size,  Rate,      Speed,   Index, Toid,       CreateTime, static_cast<int64_t>(UpdateTime)};
}

MsgLog MsgLog::FromRow(const Row& r) {
  MsgLog m;
  m.Id = AsInt(r[0]);
  m.Sender = AsText(r[1]);
  m.Recipient = AsText(r[2]);
  m.Content = AsText(r[3]);
  m.Read = AsInt(r[4]);
  m.Successful = AsInt(r[5]);
  m.Path = AsText(r[6]);
  m.Class = AsInt(r[7]);
  m.PayStatus = AsInt(r[8]);
  m.Size = AsInt(r[9]);
  m.Rate = AsInt(r[10]);
  m.Speed = AsInt(r[11]);
  m.Index = AsInt(r[12]);
  m.Toid = AsInt(r[13]);
  m.CreateTime = AsText(r[14]);
  m.UpdateTime = static_cast<uint64_t>(AsInt(r[15]));
  return m;
}

// ---- Friends ----

utils::Error FriendsTable::Add(const Friends& f) { return e_.Insert(Friends::Table(), f.ToRow()).err; }

utils::Error FriendsTable::Del(const std::string& nodeId) {
  return e_.Delete(Friends::Table(), Cond::Eq("nodeid", nodeId)).err;
}

// The row is found by NodeId, not by Id. Empty and zero fields keep their stored values, so this
// call cannot clear a field.
utils::Error FriendsTable::Update(const Friends& f) {
  return e_.Update(Friends::Table(), f.ToRow(), Cond::Eq("nodeid", f.NodeId)).err;
}

utils::Error FriendsTable::UpdateNoteName(const Friends& f) {
  Row row = f.ToRow();
  // An emptied name is stored as NULL and reads back as empty text. Naming note_name in the call
  // gets it written although it counts as zero; other non-empty fields of f are written as well.
  if (f.Notename.empty()) row[3] = Null{};
  return e_.Update(Friends::Table(), row, Cond::Eq("nodeid", f.NodeId), {"note_name"}).err;
}

utils::Result<std::vector<Friends>> FriendsTable::Getall() {
  Query q;
  q.order.push_back({"id", false});
  auto [rows, err] = e_.Find(Friends::Table(), q);
  if (err) return {{}, err};
  std::vector<Friends> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(Friends::FromRow(r));
  return {std::move(out), {}};
}

// An absent friend is an empty optional without an error, unlike the lookups by hash and by
// message id. If several rows share the nodeid, the lowest id wins.
utils::Result<std::optional<Friends>> FriendsTable::FindById(const std::string& nodeId) {
  Query q;
  q.where = Cond::Eq("nodeid", nodeId);
  q.order.push_back({"id", false});
  q.limit = 1;
  auto [rows, err] = e_.Find(Friends::Table(), q);
  if (err) return {std::nullopt, err};
  if (rows.empty()) return {std::nullopt, {}};
  return {Friends::FromRow(rows[0]), {}};
}

// ---- MessageCache ----

utils::Error MessageCacheTable::Add(const utils::Bytes& hash, const utils::Bytes& head, const utils::Bytes& body) {
  MessageCache m;
  m.Hash = hash;
  m.Head = head;
  m.Body = body;
  return e_.Insert(MessageCache::Table(), m.ToRow()).err;
}

utils::Result<MessageCache> MessageCacheTable::FindByHash(const utils::Bytes& hash) {
  Query q;
  // Blob has the value bound as a byte string; SQLite does not find text equal to a blob, even
  // with the same bytes.
  q.where = Cond::Eq("hash", Blob{hash});
  q.limit = 1;
  auto [rows, err] = e_.Find(MessageCache::Table(), q);
  if (err) return {{}, err};
  if (rows.empty()) return {{}, utils::Error(ERROR_not_find)};
  return {MessageCache::FromRow(rows[0]), {}};
}

utils::Error MessageCacheTable::Remove(int64_t unixSeconds) {
  // Only strictly older rows go: with 1000 given, a row stamped 999 is deleted and one stamped
  // 1000 stays.
  auto err = e_.Delete(MessageCache::Table(), Cond::Lt("createtime", unixSeconds)).err;
  // The hourly purge may run before the store is opened.
  if (err == utils::Error(ERROR_db_not_open)) return {};
  return err;
}

// ---- MsgLog ----

utils::Result<int64_t> MsgLogTable::Add(const std::string& sender, const std::string& recipient,
                                        const std::string& content, const std::string& path, int64_t msgClass) {
  MsgLog m;
  // fetch_add returns the value before the addition, so a counter at 41 gives id 42, and two
  // threads cannot get the same one. If the insert then fails the id is spent, which leaves a gap.
  m.Id = generateMsgLogId_.fetch_add(1) + 1;
  m.Sender = sender;
  m.Recipient = recipient;
  m.Content = content;
  m.Path = path;
  m.Class = msgClass;
  m.Read = MsgLogReadNew;
  m.Successful = MsgLogPending;
  auto err = e_.Insert(MsgLog::Table(), m.ToRow()).err;
  if (err) return {0, err};
  return {m.Id, {}};
}

// Common path of the setters below, which fill in the fields to change and count on Update
// skipping zero and empty ones. An id with no row is not an error, because the number of changed
// rows is dropped.
utils::Error MsgLogTable::Set(int64_t id, const MsgLog& fields) {
  return e_.Update(MsgLog::Table(), fields.ToRow(), Cond::Eq("id", id)).err;
}

utils::Error MsgLogTable::IsRead(int64_t id) {
  MsgLog m;
  m.Read = MsgLogReadDone;
  return Set(id, m);
}

utils::Error MsgLogTable::IsSuccessful(int64_t id) {
  MsgLog m;
  m.Successful = MsgLogDelivered;
  return Set(id, m);
}

utils::Error MsgLogTable::IsDefault(int64_t id) {
  MsgLog m;
  m.Successful = MsgLogPending;
  return Set(id, m);
}

utils::Error MsgLogTable::IsFalse(int64_t id) {
  MsgLog m;
  m.Successful = MsgLogFailed;
  return Set(id, m);
}

utils::Error MsgLogTable::IsPaySuccess(int64_t id, int64_t status) {
  MsgLog m;
  m.PayStatus = status;
  return Set(id, m);
}

utils::Error MsgLogTable::UpRate(int64_t id, int64_t toid, int64_t index, int64_t rate, int64_t speed, int64_t size) {
  MsgLog m;
  m.Toid = toid;
  // Caps both values: an index of 120 with size 100 is stored as 100, and so is a rate of 130.
  m.Index = std::min(index, size);
  m.Rate = std::min<int64_t>(rate, 100);
  m.Size = size;
  m.Speed = rate <= 100 ? speed : 0;
  return Set(id, m);
}

utils::Result<std::vector<MsgLog>> MsgLogTable::GetPage(const std::string& friendId, int64_t startId) {
  Query q;
  q.where = Cond::Eq("sender", friendId) || Cond::Eq("recipient", friendId);
  // A startId of 0 asks for the newest page, while 120 limits the page to ids up to 119. The old
  // condition is moved into a by-value parameter, so the new one is complete before q.where is
  // assigned.
  if (startId != 0) q.where = Cond::Lt("id", startId) && std::move(q.where);
  // Rows written within one second share a time; the id keeps their order
  // fixed so that paging by id neither skips nor repeats them.
  q.order = {{"createtime", true}, {"id", true}};
  q.limit = MsgLogPageSize;
  auto [rows, err] = e_.Find(MsgLog::Table(), q);
  if (err) return {{}, err};
  std::vector<MsgLog> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(MsgLog::FromRow(r));
  return {std::move(out), {}};
}

utils::Result<MsgLog> MsgLogTable::FindById(int64_t id) {
  Query q;
  q.where = Cond::Eq("id", id);
  q.limit = 1;
  auto [rows, err] = e_.Find(MsgLog::Table(), q);
  if (err) return {{}, err};
  if (rows.empty()) return {{}, utils::Error(ERROR_msglog_not_found)};
  return {MsgLog::FromRow(rows[0]), {}};
}

utils::Error MsgLogTable::Remove(const std::vector<int64_t>& ids) {
  // 1200 ids go as 500, 500 and 200. Each batch is a statement of its own, so a failure leaves the
  // earlier batches deleted. An empty list runs no statement.
  for (size_t from = 0; from < ids.size(); from += kMaxIdsPerStatement) {
    size_t to = std::min(ids.size(), from + kMaxIdsPerStatement);
    if (auto err = e_.Delete(MsgLog::Table(), Cond::In("id", IdValues(ids, from, to))).err) return err;
  }
  return {};
}

utils::Error MsgLogTable::RemoveAllForFriend(const std::string& friendId) {
  return e_.Delete(MsgLog::Table(), Cond::Eq("sender", friendId) || Cond::Eq("recipient", friendId)).err;
}

// Ids without a row are missing from the result, so it cannot be matched to ids by position. Rows
// ascend by id within a batch but not across batches, and an id repeated in two batches comes back
// twice.
utils::Result<std::vector<MsgLog>> MsgLogTable::FindState(const std::vector<int64_t>& ids) {
  std::vector<MsgLog> out;
  for (size_t from = 0; from < ids.size(); from += kMaxIdsPerStatement) {
    size_t to = std::min(ids.size(), from + kMaxIdsPerStatement);
    Query q;
    q.where = Cond::In("id", IdValues(ids, from, to));
    q.order.push_back({"id", false});
    auto [rows, err] = e_.Find(MsgLog::Table(), q);
    if (err) return {{}, err};
    for (const Row& r : rows) out.push_back(MsgLog::FromRow(r));
  }
  return {std::move(out), {}};
}

utils::Result<int64_t> MsgLogTable::FindSize(const std::string& recipient) {
  // Both conditions must hold, so entries in another delivery state add nothing to the sum.
  return e_.Sum(MsgLog::Table(), "size", Cond::Eq("recipient", recipient) && Cond::Eq("successful", MsgLogDelivered));
}

// ---- Store ----

Store::Store(Engine::Clock clock)
    : engineDB_(std::move(clock)),
      friends_(engineDB_),
      msgLog_(engineDB_, generateMsgLogId_),
      messageCache_(engineDB_) {}

Store::~Store() = default;

utils::Error Store::Open(const std::string& path) {
  if (auto err = engineDB_.Open(path)) return err;
  for (const TableDef* t : {&Friends::Table(), &MsgLog::Table(), &MessageCache::Table()}) {
    if (auto err = engineDB_.Sync(*t)) {
      // The engine refuses to open twice, so it is closed here to let a later Open try again.
      engineDB_.Close();
      return err;
    }
  }
  // Ids allotted after a restart must not meet the rows already stored.
  auto [largest, err] = engineDB_.Max(MsgLog::Table(), "id");
  if (err) {
    engineDB_.Close();
    return err;
  }
  // Raises the counter but never lowers it: at 3 with a largest stored id of 40 it becomes 40 and
  // the next Add gets 41, while at 50 it stays. A failed exchange reloads cur, so a value changed
  // by another thread is compared afresh.
  int64_t cur = generateMsgLogId_.load();
  while (cur < largest && !generateMsgLogId_.compare_exchange_weak(cur, largest)) {
  }
  return {};
}

void Store::Close() { engineDB_.Close(); }

bool Store::IsOpen() const { return engineDB_.IsOpen(); }

}  // namespace marvok::sqlite3_db
