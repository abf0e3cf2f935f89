// A small data-access layer over one SQLite database file.
//
// Tables are described by `TableDef` (columns with their types, keys and
// indexes); `Engine` makes the tables from those descriptions and runs
// inserts, updates of the non-empty fields of a row, deletes, selects with
// conditions, ordering and limits, and sums. SQL text is built only from the
// table descriptions and "?" marks: every value, whatever its origin, is bound
// to a prepared statement, and a condition or ordering naming a column the
// table does not have is refused before any SQL is made.
//
// The engine holds one connection (opened in SQLite's serialized mode, WAL
// journal) behind a mutex held for the whole of each operation, so every
// operation is safe from several threads. Errors come back as `utils::Error`
// holding SQLite's own message; no exception leaves the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/result.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace marvok::sqlite3_db {

inline constexpr const char* ERROR_db_not_open = "sqlite3 db not open";
inline constexpr const char* ERROR_db_already_open = "sqlite3 db already open";
inline constexpr const char* ERROR_unknown_column = "unknown column";
inline constexpr const char* ERROR_value_too_big = "value too big";

// How a column is declared and how its values are read back.
enum class ColumnType {
  Integer,   // INTEGER, signed 64-bit
  Text,      // VARCHAR(length), or TEXT without a length
  IntText,   // VARCHAR(length) holding an integer (read back as an integer)
  Blob,      // BLOB, a byte string
  DateTime,  // DATETIME, a "YYYY-MM-DD hh:mm:ss" text in UTC
};

enum ColumnFlag : unsigned {
  kPrimaryKey = 1u << 0,
  kAutoIncrement = 1u << 1,  // with kPrimaryKey: left out of an insert while zero
  kNotNull = 1u << 2,
  kCreated = 1u << 3,  // set by the engine on insert, never updated
  kUpdated = 1u << 4,  // set by the engine on insert and on every update that writes
};

struct Column {
  std::string name;
  ColumnType type = ColumnType::Integer;
  int length = 0;
  unsigned flags = 0;
  std::string index;        // name of a plain index holding this column, or empty
  std::string uniqueIndex;  // name of a unique index holding this column, or empty
};

struct TableDef {
  std::string name;
  std::vector<Column> columns;

  // Position of a column, or -1.
  int ColumnIndex(std::string_view column) const;
};

// A value bound to, or read from, one column.
struct Null {};
struct Blob {
  utils::Bytes bytes;
};
using Value = std::variant<Null, int64_t, std::string, Blob>;
// One row, values in the column order of its table.
using Row = std::vector<Value>;

// Zero, empty text, empty byte string or null: what an update leaves alone.
bool IsZero(const Value& v);

// Typed readers; a value of another kind reads as zero or empty.
int64_t AsInt(const Value& v);
std::string AsText(const Value& v);
utils::Bytes AsBytes(const Value& v);

// A WHERE condition as a small tree; columns are checked against the table
// when the statement is made. The default condition matches every row.
class Cond {
 public:
  Cond() = default;
  static Cond Eq(std::string column, Value v);
  static Cond Lt(std::string column, Value v);
  static Cond In(std::string column, std::vector<Value> values);
  friend Cond operator&&(Cond a, Cond b);
  friend Cond operator||(Cond a, Cond b);

  bool empty() const { return op_ == Op::None; }

 private:
  friend class Engine;
  enum class Op { None, Eq, Lt, In, And, Or };
  Op op_ = Op::None;
  std::string column_;
  std::vector<Value> values_;
  std::vector<Cond> kids_;
};

struct OrderBy {
  std::string column;
  bool desc = false;
};

struct Query {
  Cond where;
  std::vector<OrderBy> order;
  int64_t limit = -1;  // -1: no limit
  int64_t offset = 0;
};

// UTC "YYYY-MM-DD hh:mm:ss", the form of DATETIME columns.
std::string FormatDateTime(std::chrono::system_clock::time_point t);

class Engine {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `clock` stamps created/updated columns (the system clock when empty); the
  // engine keeps it and calls it on every write, so what it captures must
  // outlive the engine.
  explicit Engine(Clock clock = {}, int busyTimeoutMs = 5000);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Opens (or creates, owner-only) the file at `path`, making its folder if
  // needed, and switches it to the WAL journal. ":memory:" opens a private
  // in-memory database.
  utils::Error Open(const std::string& path);
  void Close();
  bool IsOpen() const;

  // Creates the table and its indexes when missing, and adds columns that an
  // older file lacks.
  utils::Error Sync(const TableDef& t);

  // Inserts `row` (created/updated columns stamped, a zero auto-increment key
  // left to the database). Returns the new row id.
  utils::Result<int64_t> Insert(const TableDef& t, Row row);

  // Writes the non-zero values of `row` (never the primary key nor created
  // columns) to the rows matching `where`; columns named in `mustColumns` are
  // written whatever their value. With nothing to write, runs no statement.
  // Returns the number of rows changed.
  utils::Result<int64_t> Update(const TableDef& t, const Row& row, const Cond& where,
                                const std::vector<std::string>& mustColumns = {});

  utils::Result<int64_t> Delete(const TableDef& t, const Cond& where);
  utils::Result<std::vector<Row>> Find(const TableDef& t, const Query& q);
  // SUM of an integer column over the matching rows; 0 when none.
  utils::Result<int64_t> Sum(const TableDef& t, const std::string& column, const Cond& where);
  // Largest value of an integer column; 0 for an empty table.
  utils::Result<int64_t> Max(const TableDef& t, const std::string& column);

 private:
  SQLite::Statement& Prepare(const std::string& sql);
  static utils::Error Render(const TableDef& t, const Cond& c, std::string& sql, std::vector<Value>& args);
  // " WHERE " and the condition, when there is one.
  static utils::Error RenderWhere(const TableDef& t, const Cond& where, std::string& sql, std::vector<Value>& args);
  // Runs a statement that returns no rows; the number of rows it changed.
  utils::Result<int64_t> Exec(const std::string& sql, const std::vector<Value>& args);
  static utils::Error Bind(SQLite::Statement& st, const std::vector<Value>& args);

  Clock clock_;
  int busyTimeoutMs_;
  mutable std::mutex mu_;
  std::unique_ptr<SQLite::Database> db_;
  std::map<std::string, std::unique_ptr<SQLite::Statement>> stmts_;
};

}  // namespace marvok::sqlite3_db
