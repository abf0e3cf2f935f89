/*
 * Tests the friends, message cache and message log tables through a Store on a real database file.
 * The fixture opens a fresh file for each test and gives the store a clock that reads now_, so a
 * test moves time by assigning to it. Calls go through the table objects, and a second raw
 * connection checks what their API does not show, such as the schema, NULLs and rows written by
 * someone else. A store must be open before use, and the restart test closes it and builds a new
 * one on the same file.
 */
#include "marvok/sqlite3_db/sqlite3_db.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "marvok/sqlite3_db/test_dir.h"

namespace marvok::sqlite3_db {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// As UTC this is 2023-11-14 22:13:20, the text that the CreateTime checks expect.
constexpr int64_t kT0 = 1700000000;  // a fixed "now" for every test

class StoreTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no test works on a store that
  // did not open.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    path_ = DBPathIn(dir_.path());
    store_ = NewStore();
    ASSERT_TRUE(store_->Open(path_).ok());
  }

  std::unique_ptr<Store> NewStore() {
    // The lambda reads now_ on each call and holds a pointer to the fixture, so the store must not
    // outlive it.
    return std::make_unique<Store>([this] { return system_clock::time_point(seconds(now_.load())); });
  }

  // A second connection to the file, for looking behind the table API.
  std::unique_ptr<SQLite::Database> Raw() {
    // Without OPEN_CREATE a missing file makes this throw, where otherwise an empty database would
    // appear and confuse the checks.
    return std::make_unique<SQLite::Database>(path_, SQLite::OPEN_READWRITE);
  }

  testdir::TempDir dir_;
  std::string path_;
  // Atomic because the thread test reads the clock from several threads through the store.
  std::atomic<int64_t> now_{kT0};
  // Declared last and so destroyed first: the database is let go while the clock value and the
  // folder still exist.
  std::unique_ptr<Store> store_;
};

// ---- schema ----

TEST_F(StoreTest, TablesHaveTheRecordsColumnsTypesAndKeys) {
  using Col = std::tuple<std::string, std::string, int>;  // name, declared type, primary key
  // The lengths are only part of the declared type; SQLite does not cut or refuse longer text in a
  // VARCHAR(25) column.
  const std::vector<std::pair<std::string, std::vector<Col>>> want = {
      {"friends",
       {{"id", "INTEGER", 1},
        {"nodeid", "VARCHAR(25)", 0},
        {"nick_name", "VARCHAR(25)", 0},
        {"note_name", "VARCHAR(25)", 0},
        {"basecoinaddr", "VARCHAR(100)", 0},
        {"note", "VARCHAR(25)", 0},
        {"status", "INTEGER", 0},
        {"isadd", "INTEGER", 0},
        {"hello", "VARCHAR(25)", 0},
        {"read", "INTEGER", 0}}},
      {"msg_log",
       {{"id", "INTEGER", 1},
        {"sender", "VARCHAR(25)", 0},
        {"recipient", "VARCHAR(25)", 0},
        {"content", "VARCHAR(25)", 0},
        {"read", "INTEGER", 0},
        {"successful", "INTEGER", 0},
        {"path", "VARCHAR(25)", 0},
        {"class", "VARCHAR(25)", 0},
        {"paystatus", "INTEGER", 0},
        {"size", "INTEGER", 0},
        {"rate", "INTEGER", 0},
        {"speed", "INTEGER", 0},
        {"index", "INTEGER", 0},
        {"toid", "INTEGER", 0},
        {"createtime", "DATETIME", 0},
        {"updated", "INTEGER", 0}}},
      {"message_cache",
       {{"id", "INTEGER", 1},
        {"hash", "BLOB", 0},
        {"head", "BLOB", 0},
        {"body", "BLOB", 0},
        {"createtime", "INTEGER", 0}}},
  };
  auto db = Raw();
  for (const auto& [table, cols] : want) {
    // cid is the position of a column in its table, so comparing the lists checks the column order
    // as well.
    SQLite::Statement st(*db, "SELECT name, type, pk FROM pragma_table_info(?) ORDER BY cid");
    st.bind(1, table);
    std::vector<Col> got;
    while (st.executeStep()) got.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getString(), st.getColumn(2).getInt());
    EXPECT_EQ(got, cols) << table;
  }

  // Row ids of friends and the cache come from the database, never reused.
  for (std::string table : {"friends", "message_cache"}) {
    // The table info cannot tell AUTOINCREMENT from a plain integer key, so the stored CREATE
    // statement is searched. Without that word SQLite may give out the id of a deleted last row
    // again. msg_log is not in the list because the store allots its ids.
    SQLite::Statement st(*db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?");
    st.bind(1, table);
    ASSERT_TRUE(st.executeStep());
    EXPECT_THAT(st.getColumn(0).getString(), ::testing::HasSubstr("AUTOINCREMENT")) << table;
  }

  using Ix = std::tuple<std::string, std::string, int, std::string>;  // table, index, unique, column
  std::vector<Ix> indexes;
  // Origin 'c' keeps the indexes made by CREATE INDEX and leaves out those SQLite makes for UNIQUE
  // or PRIMARY KEY constraints.
  SQLite::Statement ix(*db,
                       "SELECT m.name, l.name, l.\"unique\", i.name FROM sqlite_master m, pragma_index_list(m.name) l, "
                       "pragma_index_info(l.name) i WHERE m.type = 'table' AND l.origin = 'c' ORDER BY 1, 2");
  while (ix.executeStep()) {
    indexes.emplace_back(ix.getColumn(0).getString(), ix.getColumn(1).getString(), ix.getColumn(2).getInt(),
                         ix.getColumn(3).getString());
  }
  // In msg_log the index called recipient covers the sender column, and msg_log_recipient covers
  // the recipient column. The plan check below relies on both names.
  EXPECT_EQ(indexes, (std::vector<Ix>{{"message_cache", "hash", 1, "hash"},
                                       {"msg_log", "msg_log_recipient", 0, "recipient"},
                                       {"msg_log", "recipient", 0, "sender"}}));

  // A conversation page looks up both halves of its condition by index.
  SQLite::Statement plan(*db,
                         "EXPLAIN QUERY PLAN SELECT * FROM \"msg_log\" WHERE (\"sender\" = 'f' OR \"recipient\" = 'f') "
                         "ORDER BY \"createtime\" DESC, \"id\" DESC LIMIT 10");
  // Column 3 of a query plan row is the readable description; the ones before it are numbers.
  std::string steps;
  while (plan.executeStep()) steps += plan.getColumn(3).getString() + "\n";
  // SQLite can serve an OR from indexes only when both sides have one. Losing either index would
  // turn each page request into a scan of the whole log.
  EXPECT_THAT(steps, ::testing::HasSubstr("INDEX recipient (sender=?)")) << steps;
  EXPECT_THAT(steps, ::testing::HasSubstr("INDEX msg_log_recipient (recipient=?)")) << steps;
}

// ---- Friends ----

TEST_F(StoreTest, FriendMissingGivesNoneAndNoError) {
  // Not found and failed are separate answers, so a caller checks the error first and then whether
  // there is a value.
  auto [f, err] = store_->friends().FindById("nobody");
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_FALSE(f.has_value());
}

TEST_F(StoreTest, FriendAddFindAndUpdateWritesOnlyNonEmptyFields) {
  auto& t = store_->friends();
  Friends f;
  f.NodeId = "A";
  f.Nickname = "nick";
  f.Notename = "noted";
  f.Basecoinaddr = "coin";
  f.Status = 2;
  f.IsAdd = 1;
  f.Hello = "hello";
  f.Read = 1;
  ASSERT_TRUE(t.Add(f).ok());

  auto [got, err] = t.FindById("A");
  ASSERT_TRUE(err.ok()) << err.Text();
  ASSERT_TRUE(got.has_value());
  // The record was added without an id, so this one was assigned by the database.
  EXPECT_NE(got->Id, 0u);
  EXPECT_EQ(got->Nickname, "nick");
  EXPECT_EQ(got->Notename, "noted");
  EXPECT_EQ(got->Basecoinaddr, "coin");
  EXPECT_EQ(got->Status, 2);
  EXPECT_EQ(got->IsAdd, 1);
  EXPECT_EQ(got->Hello, "hello");
  EXPECT_EQ(got->Read, 1);

  // Zero and empty fields are left alone: only Hello changes, even though the
  // record passed back carries its row id.
  Friends u;
  u.Id = got->Id;
  u.NodeId = "A";
  u.Hello = "again";
  ASSERT_TRUE(t.Update(u).ok());
  auto after = t.FindById("A").value;
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Hello, "again");
  EXPECT_EQ(after->Status, 2);
  EXPECT_EQ(after->Nickname, "nick");
  EXPECT_EQ(after->Notename, "noted");
  EXPECT_EQ(after->Read, 1);

  // An update with nothing to write changes nothing and does not fail.
  Friends none;
  none.NodeId = "A";
  EXPECT_TRUE(t.Update(none).ok());
  EXPECT_EQ(t.FindById("A").value->Hello, "again");
}

TEST_F(StoreTest, UpdateNoteNameClearsToNull) {
  auto& t = store_->friends();
  Friends f;
  f.NodeId = "A";
  f.Notename = "old";
  f.Nickname = "nick";
  ASSERT_TRUE(t.Add(f).ok());

  Friends u;
  u.NodeId = "A";
  u.Nickname = "renamed";
  // Unlike Update, this call writes the note name even when it is empty, which makes it the way to
  // clear one. The nickname is written along with it.
  ASSERT_TRUE(t.UpdateNoteName(u).ok());
  auto got = t.FindById("A").value;
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Notename, "");
  EXPECT_EQ(got->Nickname, "renamed");
  // FindById shows NULL and empty text alike as "", so only a raw query can tell which of them was
  // stored.
  EXPECT_EQ(Raw()->execAndGet("SELECT note_name IS NULL FROM friends WHERE nodeid = 'A'").getInt(), 1);

  u.Notename = "new";
  ASSERT_TRUE(t.UpdateNoteName(u).ok());
  EXPECT_EQ(t.FindById("A").value->Notename, "new");
}

TEST_F(StoreTest, FriendsGetallAndDelTreatIdsAsData) {
  auto& t = store_->friends();
  // Pasted into a quoted SQL string, this id would make the condition true for each row: FindById
  // could return the wrong friend and Del would empty the table. That "A" survives both deletes
  // shows that ids are compared as plain values.
  const std::string hostile = "x' OR '1'='1";
  for (const std::string& id : std::vector<std::string>{"A", "B", hostile}) {
    Friends f;
    f.NodeId = id;
    f.Hello = "hi " + id;
    ASSERT_TRUE(t.Add(f).ok());
  }
  auto [all, err] = t.Getall();
  ASSERT_TRUE(err.ok());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].NodeId, "A");
  EXPECT_EQ(all[2].NodeId, hostile);

  EXPECT_FALSE(t.FindById("' OR 1=1 --").value.has_value());
  EXPECT_EQ(t.FindById(hostile).value->Hello, "hi " + hostile);

  ASSERT_TRUE(t.Del(hostile).ok());
  ASSERT_TRUE(t.Del("B").ok());
  all = t.Getall().value;
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].NodeId, "A");
}

// ---- MessageCache ----

TEST_F(StoreTest, MessageCacheKeepsBytesAndRefusesARepeatedHash) {
  auto& c = store_->messageCache();
  // The explicit lengths keep the zero bytes. Here three escaped bytes, a space, the four letters
  // and a last zero make 9.
  const utils::Bytes hash("\x00\x01\xff hash\x00", 9);
  const utils::Bytes head("\x00head", 5);
  const utils::Bytes body("b\x00\x00y", 4);
  ASSERT_TRUE(c.Add(hash, head, body).ok());

  auto [m, err] = c.FindByHash(hash);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(m.Hash, hash);
  EXPECT_EQ(m.Head, head);
  EXPECT_EQ(m.Body, body);
  // The cache stores its time as a number of seconds, not as text like the creation time in
  // msg_log.
  EXPECT_EQ(m.CreateTime, kT0);

  // The unique index on hash refuses the second row, and Add does not replace the first: its head
  // is unchanged afterwards.
  auto dup = c.Add(hash, "other", "other");
  EXPECT_FALSE(dup.ok());
  EXPECT_THAT(dup.Text(), ::testing::HasSubstr("UNIQUE"));
  EXPECT_EQ(c.FindByHash(hash).value.Head, head);

  // A hash that is a prefix of a stored one, or the same bytes as text, is another hash.
  EXPECT_EQ(c.FindByHash(hash.substr(0, 3)).err, utils::Error(ERROR_not_find));
  EXPECT_EQ(c.FindByHash("missing").err, utils::Error(ERROR_not_find));
}

TEST_F(StoreTest, MessageCacheRemoveDeletesOnlyRowsOlderThanTheTime) {
  auto& c = store_->messageCache();
  const std::vector<std::pair<std::string, int64_t>> rows = {
      {"two days", kT0 - 2 * 86400}, {"a day and a second", kT0 - 86401}, {"exactly a day", kT0 - 86400}, {"recent", kT0 - 10}};
  for (const auto& [hash, at] : rows) {
    // Add takes the creation time from the clock, so the clock is set back before each row to give
    // it its age.
    now_ = at;
    ASSERT_TRUE(c.Add(hash, "h", "b").ok());
  }
  now_ = kT0;
  // The bound is strict. The row at kT0 - 86401 is below kT0 - 86400 and goes, while the row at
  // exactly kT0 - 86400 stays.
  ASSERT_TRUE(c.Remove(kT0 - 86400).ok());
  EXPECT_TRUE(c.FindByHash("two days").err);
  EXPECT_TRUE(c.FindByHash("a day and a second").err);
  EXPECT_TRUE(c.FindByHash("exactly a day").ok());
  EXPECT_TRUE(c.FindByHash("recent").ok());
}

TEST(StoreClosed, CachePurgeSucceedsOtherOperationsFail) {
  Store s;
  EXPECT_FALSE(s.IsOpen());
  // The purge reports success even without an open database, so its result alone does not prove
  // that rows were deleted.
  EXPECT_TRUE(s.messageCache().Remove(kT0).ok());
  EXPECT_EQ(s.messageCache().Add("h", "h", "b"), utils::Error(ERROR_db_not_open));
  EXPECT_EQ(s.messageCache().FindByHash("h").err, utils::Error(ERROR_db_not_open));
  EXPECT_EQ(s.friends().FindById("A").err, utils::Error(ERROR_db_not_open));
  auto [id, err] = s.msgLog().Add("a", "b", "c", "", 1);
  EXPECT_EQ(err, utils::Error(ERROR_db_not_open));
  // Log ids start at 1, so 0 cannot be mistaken for a real row when Add fails.
  EXPECT_EQ(id, 0);
}

// ---- MsgLog ----

TEST_F(StoreTest, MsgLogAddAllotsIdsAndStampsTimes) {
  auto& l = store_->msgLog();
  for (int64_t want = 1; want <= 3; ++want) {
    auto [id, err] = l.Add("S", "self", "text", "", 1);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(id, want);
  }
  auto [m, err] = l.FindById(2);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(m.Id, 2);
  EXPECT_EQ(m.Sender, "S");
  EXPECT_EQ(m.Recipient, "self");
  EXPECT_EQ(m.Content, "text");
  EXPECT_EQ(m.Path, "");
  EXPECT_EQ(m.Class, 1);
  EXPECT_EQ(m.Read, MsgLogReadNew);
  EXPECT_EQ(m.Successful, MsgLogPending);
  // Both times come from the same clock reading of kT0, but the creation time is kept as UTC text
  // and the update time as seconds.
  EXPECT_EQ(m.CreateTime, "2023-11-14 22:13:20");
  EXPECT_EQ(m.UpdateTime, static_cast<uint64_t>(kT0));

  // A missing message is reported as an error, while a missing friend is an empty result without
  // one.
  EXPECT_EQ(l.FindById(99).err, utils::Error(ERROR_msglog_not_found));
}

TEST_F(StoreTest, MsgLogStateMarks) {
  auto& l = store_->msgLog();
  const int64_t id = l.Add("S", "self", "text", "", 1).value;
  const int64_t other = l.Add("S", "self", "other", "", 1).value;
  struct Case {
    const char* name;
    std::function<utils::Error()> op;
    int64_t read, successful;
  };
  // The cases run in this order on one row, so each expectation includes what came before. Read
  // goes to 2 in the first case and stays there, while the last three change only Successful, to
  // 2, 3 and back to 1.
  const std::vector<Case> cases = {
      {"IsRead", [&] { return l.IsRead(id); }, 2, 1},
      {"IsSuccessful", [&] { return l.IsSuccessful(id); }, 2, 2},
      {"IsFalse", [&] { return l.IsFalse(id); }, 2, 3},
      {"IsDefault", [&] { return l.IsDefault(id); }, 2, 1},
  };
  for (const auto& c : cases) {
    // Moving the clock before each mark lets the check tell a new update time from the one left by
    // the previous case.
    now_ += 5;
    ASSERT_TRUE(c.op().ok()) << c.name;
    auto m = l.FindById(id).value;
    EXPECT_EQ(m.Read, c.read) << c.name;
    EXPECT_EQ(m.Successful, c.successful) << c.name;
    EXPECT_EQ(m.UpdateTime, static_cast<uint64_t>(now_.load())) << c.name;
    EXPECT_EQ(m.CreateTime, "2023-11-14 22:13:20") << c.name;
  }
  // The second row shows that a mark reaches only the id it was given.
  auto untouched = l.FindById(other).value;
  EXPECT_EQ(untouched.Read, 1);
  EXPECT_EQ(untouched.Successful, 1);
  EXPECT_EQ(untouched.UpdateTime, static_cast<uint64_t>(kT0));

  // A mark on a missing row changes nothing and is not an error.
  EXPECT_TRUE(l.IsRead(99).ok());
}

TEST_F(StoreTest, MsgLogPayStatusZeroIsNotWritten) {
  auto& l = store_->msgLog();
  const int64_t id = l.Add("S", "self", "text", "", 1).value;
  now_ += 10;
  ASSERT_TRUE(l.IsPaySuccess(id, 5).ok());
  now_ += 10;
  // A status of 0 counts as empty and the whole write is skipped. The clock now stands at kT0 +
  // 20, yet the update time remains kT0 + 10, so this call cannot set a status back to 0.
  ASSERT_TRUE(l.IsPaySuccess(id, 0).ok());
  auto m = l.FindById(id).value;
  EXPECT_EQ(m.PayStatus, 5);
  EXPECT_EQ(m.UpdateTime, static_cast<uint64_t>(kT0 + 10));
}

TEST_F(StoreTest, MsgLogUpRateClampsAndKeepsZeroFields) {
  auto& l = store_->msgLog();
  const int64_t id = l.Add("S", "F", "", "/tmp/file", 2).value;
  struct Case {
    const char* name;
    int64_t toid, index, rate, speed, size;  // arguments
    int64_t wToid, wIndex, wRate, wSpeed, wSize;  // stored afterwards
  };
  // The cases build on each other through the same row. In the second, index 2000 is above size
  // 1500 and becomes 1500, rate 120 becomes 100, speed 999 is dropped so that 300 remains, and the
  // zero toid leaves 7 in place. A rate of exactly 100 is not above the limit, so the third case
  // does write its speed, 444.
  const std::vector<Case> cases = {
      {"plain", 7, 50, 40, 300, 1000, 7, 50, 40, 300, 1000},
      {"rate above 100 keeps speed, index above size becomes size", 0, 2000, 120, 999, 1500, 7, 1500, 100, 300, 1500},
      {"rate of exactly 100 writes speed", 0, 10, 100, 444, 1500, 7, 10, 100, 444, 1500},
      {"all zero changes nothing", 0, 0, 0, 0, 0, 7, 10, 100, 444, 1500},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(l.UpRate(id, c.toid, c.index, c.rate, c.speed, c.size).ok()) << c.name;
    auto m = l.FindById(id).value;
    EXPECT_EQ(m.Toid, c.wToid) << c.name;
    EXPECT_EQ(m.Index, c.wIndex) << c.name;
    EXPECT_EQ(m.Rate, c.wRate) << c.name;
    EXPECT_EQ(m.Speed, c.wSpeed) << c.name;
    EXPECT_EQ(m.Size, c.wSize) << c.name;
  }
  auto m = l.FindById(id).value;
  EXPECT_EQ(m.Path, "/tmp/file");
  EXPECT_EQ(m.Class, 2);
}

TEST_F(StoreTest, MsgLogFindSizeSumsDeliveredRowsOfTheRecipient) {
  auto& l = store_->msgLog();
  // Add takes no size, so UpRate sets it; the zeros passed with it leave the other fields alone.
  // Mark 1 leaves the row pending, as Add made it. The lambda must return nothing because a
  // failing ASSERT leaves it with a plain return.
  auto add = [&](const std::string& recipient, int64_t size, int mark) {
    const int64_t id = l.Add("self", recipient, "", "/f", 2).value;
    ASSERT_TRUE(l.UpRate(id, 0, 0, 0, 0, size).ok());
    if (mark == 2) {
      ASSERT_TRUE(l.IsSuccessful(id).ok());
    }
    if (mark == 3) {
      ASSERT_TRUE(l.IsFalse(id).ok());
    }
  };
  add("R", 100, 2);
  add("R", 50, 1);
  add("R", 7, 3);
  add("R", 30, 2);
  add("Q", 1000, 2);
  auto [sum, err] = l.FindSize("R");
  ASSERT_TRUE(err.ok()) << err.Text();
  // Only the delivered rows for R count: 100 + 30. The pending 50, the failed 7 and the 1000 sent
  // to Q stay out.
  EXPECT_EQ(sum, 130);
  // In SQL a SUM over no rows is NULL; here it arrives as 0 and without an error.
  EXPECT_EQ(l.FindSize("nobody").value, 0);
  EXPECT_TRUE(l.FindSize("nobody").ok());
}

TEST_F(StoreTest, MsgLogGetPagePagesBackAcrossEqualTimes) {
  auto& l = store_->msgLog();
  std::vector<int64_t> convo;
  for (int i = 0; i < 25; ++i) {
    // Messages 0 to 3 share a second, then 4 to 7, and so on. The first page runs from m24 to m15
    // and ends inside the group 12 to 15, so paging by time alone would skip or repeat rows there.
    if (i % 4 == 0) now_ += 1;  // rows come in groups that share one second
    const bool in = i % 2 == 0;
    auto [id, err] = l.Add(in ? "F" : "self", in ? "self" : "F", "m" + std::to_string(i), "", 1);
    ASSERT_TRUE(err.ok());
    convo.push_back(id);
    // These rows of another friend take ids in between, so the ids of the conversation have gaps
    // and a page cannot be found by counting back from an id.
    if (i % 5 == 0) {
      ASSERT_TRUE(l.Add("G", "self", "other", "", 1).ok());
    }
  }
  std::reverse(convo.begin(), convo.end());  // newest first

  std::vector<int64_t> seen;
  // A start of 0 asks for the newest page; any other value is the id of a row already seen.
  int64_t start = 0;
  std::vector<size_t> sizes;
  // The limit of five rounds ends the loop even if paging stops advancing. The 25 rows need three
  // pages, and a fourth, empty one marks the end.
  for (int page = 0; page < 5; ++page) {
    auto [rows, err] = l.GetPage("F", start);
    ASSERT_TRUE(err.ok()) << err.Text();
    sizes.push_back(rows.size());
    if (rows.empty()) break;
    for (const auto& r : rows) {
      EXPECT_TRUE(r.Sender == "F" || r.Recipient == "F");
      seen.push_back(r.Id);
    }
    // The smallest id of a page is the start of the next. That row itself is not returned again,
    // or seen would hold it twice.
    start = std::min_element(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.Id < b.Id; })->Id;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5, 0}));
  // Equality of the whole lists rules out gaps, repeats and a wrong order across pages.
  EXPECT_EQ(seen, convo);
}

TEST_F(StoreTest, MsgLogRemoveFindStateAndRemoveAllForFriend) {
  auto& l = store_->msgLog();
  std::vector<int64_t> f, g;
  for (int i = 0; i < 3; ++i) {
    f.push_back(l.Add("F", "self", "in", "", 1).value);
    f.push_back(l.Add("self", "F", "out", "", 1).value);
    g.push_back(l.Add("G", "self", "in", "", 1).value);
  }
  ASSERT_TRUE(l.IsSuccessful(g[1]).ok());

  // Lists longer than one statement takes, with ids that do not exist.
  std::vector<int64_t> many;
  // The 1200 unused ids come first and the two real ones last, so code that handled only the
  // beginning of a long list would find neither.
  for (int64_t i = 1000; i < 2200; ++i) many.push_back(i);
  many.push_back(g[1]);
  many.push_back(g[2]);
  auto [state, err] = l.FindState(many);
  ASSERT_TRUE(err.ok()) << err.Text();
  // Ids without a row are left out of the result and cause no error, so the result can be shorter
  // than the list asked for.
  ASSERT_EQ(state.size(), 2u);
  EXPECT_EQ(state[0].Id, g[1]);
  EXPECT_EQ(state[0].Successful, 2);
  EXPECT_EQ(state[1].Id, g[2]);
  EXPECT_TRUE(l.FindState({}).value.empty());

  ASSERT_TRUE(l.Remove(many).ok());
  EXPECT_EQ(l.FindById(g[1]).err, utils::Error(ERROR_msglog_not_found));
  EXPECT_TRUE(l.FindById(g[0]).ok());
  // An empty list must delete nothing. If it became a delete without a condition, the check on
  // g[0] at the end would fail.
  EXPECT_TRUE(l.Remove({}).ok());

  // Both directions go: the rows F sent and the rows sent to F. The rows of G remain.
  ASSERT_TRUE(l.RemoveAllForFriend("F").ok());
  for (int64_t id : f) EXPECT_TRUE(l.FindById(id).err) << id;
  EXPECT_TRUE(l.FindById(g[0]).ok());
}

// ---- restart ----

TEST_F(StoreTest, ReopenKeepsRowsAndIdsContinuePastTheLargest) {
  Friends f;
  f.NodeId = "A";
  f.Hello = "hi";
  ASSERT_TRUE(store_->friends().Add(f).ok());
  ASSERT_TRUE(store_->messageCache().Add("h1", "head", "body").ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->msgLog().Add("A", "self", "t", "", 1).ok());
  store_->Close();
  EXPECT_FALSE(store_->IsOpen());

  store_ = NewStore();  // a new process: the counter starts from the file
  ASSERT_TRUE(store_->Open(path_).ok());
  EXPECT_EQ(store_->friends().FindById("A").value->Hello, "hi");
  EXPECT_EQ(store_->messageCache().FindByHash("h1").value.Body, "body");
  EXPECT_EQ(store_->msgLog().GetPage("A", 0).value.size(), 3u);

  auto [id, err] = store_->msgLog().Add("A", "self", "after restart", "", 1);
  ASSERT_TRUE(err.ok()) << err.Text();
  // Ids 1 to 3 are already in the file. A counter that started again at 1 would collide with them.
  EXPECT_EQ(id, 4);
  EXPECT_EQ(store_->msgLog().FindById(1).value.Content, "t");
}

TEST_F(StoreTest, MsgLogFailedInsertReturnsItsErrorNotAnId) {
  // Another writer took the next id behind this store's back.
  Raw()->exec("INSERT INTO msg_log (id, sender, recipient, content) VALUES (1, 'X', 'self', 'taken')");
  // The store opened an empty table, so its next id is 1, the one the raw insert has just taken.
  // The insert fails on the key, and the other writer's row is left as it was.
  auto [id, err] = store_->msgLog().Add("A", "self", "mine", "", 1);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("UNIQUE"));
  EXPECT_EQ(id, 0);
  EXPECT_EQ(store_->msgLog().FindById(1).value.Content, "taken");

  auto next = store_->msgLog().Add("A", "self", "mine", "", 1);
  ASSERT_TRUE(next.ok()) << next.err.Text();
  // The id of the failed insert is used up and not tried again, so the next call moves on to 2 and
  // succeeds.
  EXPECT_EQ(next.value, 2);
}

// ---- threads ----

TEST_F(StoreTest, SeveralThreadsShareTheStore) {
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  // The outer vector has its full size before the threads start, and each thread appends only to
  // its own inner one, so no lock is needed. The main thread reads them after the joins.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto [id, err] = store_->msgLog().Add("T" + std::to_string(t), "self", "x", "", 1);
        if (err) ++failures;
        ids[t].push_back(id);
        const std::string hash = std::to_string(t) + ":" + std::to_string(i);
        if (store_->messageCache().Add(hash, "h", "b")) ++failures;
        if (store_->messageCache().FindByHash(hash).err) ++failures;
        // Nobody is called "T", so this expects an empty answer without an error while other
        // threads are writing.
        if (store_->friends().FindById("T").err) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int64_t> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // 160 different ids with 1 as the lowest and 160 as the highest leave no room for a gap, so
  // concurrent calls neither shared nor lost an id.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

}  // namespace
}  // namespace marvok::sqlite3_db
