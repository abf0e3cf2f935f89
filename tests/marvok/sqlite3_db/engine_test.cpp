/*
 * Exercises the engine that the record tables run on: opening files, limiting names in SQL to
 * known columns, adding columns to an older table and formatting times. Databases live in memory
 * or in a temporary folder of the test. Raw SQLite connections prepare a file or inspect the
 * result, so the engine is not the only witness to its own work.
 */
#include "marvok/sqlite3_db/engine.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "marvok/sqlite3_db/sqlite3_db.h"
#include "marvok/sqlite3_db/test_dir.h"

namespace marvok::sqlite3_db {
namespace {

// Insert and Update below take their values in this column order: id, who, n.
TableDef Notes() {
  return TableDef{"notes",
                  {
                      Column{"id", ColumnType::Integer, 0, kPrimaryKey | kAutoIncrement, {}, {}},
                      Column{"who", ColumnType::Text, 25, 0, "who_ix", {}},
                      Column{"n", ColumnType::Integer, 0, 0, {}, {}},
                  }};
}

TEST(Engine, OpenMakesTheFolderAnOwnerOnlyFileAndTheWalJournal) {
  testdir::TempDir dir;
  const std::string path = DBPathIn(dir.path() + "/node1/conf");
  Engine e;
  ASSERT_TRUE(e.Open(path).ok());
  EXPECT_EQ(e.Open(path), utils::Error(ERROR_db_already_open));
  ASSERT_TRUE(e.Sync(Notes()).ok());
  e.Close();

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that stat also reports in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SQLite::Database raw(path, SQLite::OPEN_READONLY);
  // WAL mode is recorded in the database file, so a new connection still reports it after the
  // engine has closed.
  EXPECT_EQ(raw.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST(Engine, OpenRefusesAFileThatIsNotADatabase) {
  testdir::TempDir dir;
  const std::string path = dir.path() + "/junk.db";
  // SQLite opens a file without reading it, so junk is noticed only when the content is first
  // used. Open must therefore get that far before it reports success, and a failure leaves the
  // engine closed.
  std::ofstream(path) << "this is certainly not an SQLite database file, only some text";
  Engine e;
  EXPECT_FALSE(e.Open(path).ok());
  EXPECT_FALSE(e.IsOpen());
}

TEST(Engine, ConditionsAndOrdersNameOnlyKnownColumns) {
  Engine e;
  ASSERT_TRUE(e.Open(":memory:").ok());
  const TableDef t = Notes();
  ASSERT_TRUE(e.Sync(t).ok());
  ASSERT_TRUE(e.Insert(t, {int64_t{0}, std::string("a"), int64_t{1}}).ok());

  const utils::Error unknown(ERROR_unknown_column);
  Query q;
  // SQL parameters can stand for values but not for column names, so a name has to match a column
  // of the table or the call fails.
  q.where = Cond::Eq("who = who OR 1", std::string("x"));
  EXPECT_EQ(e.Find(t, q).err, unknown);
  q.where = Cond();
  q.order.push_back({"n; DROP TABLE notes", false});
  EXPECT_EQ(e.Find(t, q).err, unknown);
  // The first half of the condition matches the stored row, yet the unknown name in the second
  // half stops the whole delete.
  EXPECT_EQ(e.Delete(t, Cond::Eq("id", int64_t{1}) || Cond::Lt("nope", int64_t{1})).err, unknown);
  EXPECT_EQ(e.Sum(t, "nope", {}).err, unknown);
  EXPECT_EQ(e.Update(t, {int64_t{0}, std::string("b"), int64_t{0}}, {}, {"nope"}).err, unknown);
  EXPECT_EQ(e.Find(t, {}).value.size(), 1u);
}

TEST(Engine, SyncAddsColumnsMissingFromAnOlderFile) {
  testdir::TempDir dir;
  const std::string path = DBPathIn(dir.path());
  {
    SQLite::Database raw(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    raw.exec("CREATE TABLE friends (id INTEGER PRIMARY KEY AUTOINCREMENT, nodeid VARCHAR(25), hello VARCHAR(25))");
    raw.exec("INSERT INTO friends (nodeid, hello) VALUES ('old', 'from before')");
  }
  Store s;
  ASSERT_TRUE(s.Open(path).ok());
  auto old = s.friends().FindById("old").value;
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->Hello, "from before");
  // The old row never had a value for the added column, and it reads back as 0.
  EXPECT_EQ(old->Status, 0);
  Friends f;
  f.NodeId = "new";
  f.Basecoinaddr = "coin";
  ASSERT_TRUE(s.friends().Add(f).ok());
  EXPECT_EQ(s.friends().FindById("new").value->Basecoinaddr, "coin");
}

TEST(Engine, DateTimeIsUtc) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDateTime(system_clock::time_point(seconds(0))), "1970-01-01 00:00:00");
  // 2000 is divisible by 400, so it is a leap year and February 29 exists.
  EXPECT_EQ(FormatDateTime(system_clock::time_point(seconds(951782400))), "2000-02-29 00:00:00");
}

}  // namespace
}  // namespace marvok::sqlite3_db
