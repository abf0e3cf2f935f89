/*
 * Turns table descriptions and condition trees into SQLite statements, runs them on one connection
 * and hands back rows, counts or errors. An operation takes the mutex, checks that the database is
 * open, builds its text and its arguments side by side, then goes through Prepare, Bind and
 * execution. The private helpers take no lock and rely on the caller holding it; the mutex is not
 * recursive, so one public operation must not call another. Open comes first, then Sync for a
 * table the file may lack.
 */
#include "marvok/sqlite3_db/engine.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <climits>
#include <ctime>
#include <exception>
#include <filesystem>
#include <set>
#include <utility>

namespace marvok::sqlite3_db {

inline constexpr const char* ERROR_row_mismatch = "row does not match table";

namespace {

// Prepared statements kept for reuse; the cache is emptied when it grows past
// this (the set of statement texts is small, but IN lists vary in length).
constexpr size_t kMaxCachedStatements = 64;

// Identifiers come only from table descriptions; quoting keeps words such as
// "index" usable as column names.
std::string Quote(std::string_view ident) {
  std::string out = "\"";
  for (char c : ident) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// Builds one column definition for CREATE TABLE or ALTER TABLE. An auto-increment key named id
// gives "id" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL. SQLite does not enforce the length in
// VARCHAR(25), so longer texts are stored whole.
std::string Declaration(const Column& c) {
  std::string d = Quote(c.name) + " ";
  switch (c.type) {
    case ColumnType::Integer: d += "INTEGER"; break;
    case ColumnType::Text:
    // Shares the text declaration, so SQLite's text affinity stores a bound 7 as '7'; ReadColumn
    // turns it back into a number.
    case ColumnType::IntText:
      d += c.length > 0 ? "VARCHAR(" + std::to_string(c.length) + ")" : std::string("TEXT");
      break;
    case ColumnType::Blob: d += "BLOB"; break;
    case ColumnType::DateTime: d += "DATETIME"; break;
  }
  if (c.flags & kPrimaryKey) {
    d += " PRIMARY KEY";
    if (c.flags & kAutoIncrement) d += " AUTOINCREMENT";
  }
  if (c.flags & (kNotNull | kPrimaryKey)) d += " NOT NULL";
  return d;
}

// SQLiteCpp reports failures by throwing; this turns a throw into a Result with a default T and
// the message. Operations without a value use int as T and keep only the error.
template <class T, class F>
utils::Result<T> Guarded(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    return {T{}, utils::Error(e.what())};
  } catch (...) {
    return {T{}, utils::Error("unknown sqlite3 failure")};
  }
}

// Leaves a statement reset and unbound when an operation ends, so that a
// finished read never holds the WAL snapshot open.
class ResetOnExit {
 public:
  explicit ResetOnExit(SQLite::Statement& st) : st_(st) {}
  ~ResetOnExit() {
    st_.tryReset();
    // An exception that escaped from a destructor would end the process, so a failure to clear is
    // swallowed.
    try {
      st_.clearBindings();
    } catch (...) {
    }
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  SQLite::Statement& st_;
};

// Reads by the declared type, not by what SQLite stored, so AsInt, AsText and AsBytes find the
// kind they expect. NULL, as old rows have in a column added later, becomes 0, an empty blob or
// empty text.
Value ReadColumn(SQLite::Statement& st, int i, ColumnType type) {
  SQLite::Column c = st.getColumn(i);
  if (c.isNull()) {
    switch (type) {
      case ColumnType::Integer:
      case ColumnType::IntText: return int64_t{0};
      case ColumnType::Blob: return Blob{};
      default: return std::string();
    }
  }
  switch (type) {
    case ColumnType::Integer:
    case ColumnType::IntText: return c.getInt64();
    case ColumnType::Blob: return Blob{c.getString()};
    default: return c.getString();
  }
}

// The value of a created/updated column at now: DATETIME text or Unix seconds.
Value Stamp(ColumnType type, std::chrono::system_clock::time_point now) {
  if (type == ColumnType::DateTime) return FormatDateTime(now);
  return int64_t{std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()};
}

}  // namespace

int TableDef::ColumnIndex(std::string_view column) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == column) return static_cast<int>(i);
  }
  return -1;
}

// Insert uses this to spot an unset auto-increment key and Update to pick the fields to skip, so
// for both of them a zero means "not given".
bool IsZero(const Value& v) {
  if (std::holds_alternative<Null>(v)) return true;
  if (auto* i = std::get_if<int64_t>(&v)) return *i == 0;
  if (auto* s = std::get_if<std::string>(&v)) return s->empty();
  return std::get<Blob>(v).bytes.empty();
}

int64_t AsInt(const Value& v) {
  auto* i = std::get_if<int64_t>(&v);
  return i ? *i : 0;
}

std::string AsText(const Value& v) {
  auto* s = std::get_if<std::string>(&v);
  return s ? *s : std::string();
}

utils::Bytes AsBytes(const Value& v) {
  if (auto* b = std::get_if<Blob>(&v)) return b->bytes;
  return AsText(v);
}

// A Null value is rendered as = ? bound to NULL, which in SQL matches no row, not even one holding
// NULL.
Cond Cond::Eq(std::string column, Value v) {
  Cond c;
  c.op_ = Op::Eq;
  c.column_ = std::move(column);
  c.values_.push_back(std::move(v));
  return c;
}

Cond Cond::Lt(std::string column, Value v) {
  Cond c = Eq(std::move(column), std::move(v));
  c.op_ = Op::Lt;
  return c;
}

// An empty list renders as IN (), which SQLite accepts and which matches nothing, so a delete with
// no ids removes no row.
Cond Cond::In(std::string column, std::vector<Value> values) {
  Cond c;
  c.op_ = Op::In;
  c.column_ = std::move(column);
  c.values_ = std::move(values);
  return c;
}

// An empty side is dropped and the other returned unchanged. And and Or nodes therefore have
// exactly two non-empty children, which Render relies on.
Cond operator&&(Cond a, Cond b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  Cond c;
  c.op_ = Cond::Op::And;
  c.kids_.push_back(std::move(a));
  c.kids_.push_back(std::move(b));
  return c;
}

// The empty side is dropped here too: empty || x is x, not a condition that matches every row.
Cond operator||(Cond a, Cond b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  Cond c;
  c.op_ = Cond::Op::Or;
  c.kids_.push_back(std::move(a));
  c.kids_.push_back(std::move(b));
  return c;
}

// The fields have fixed width and run from year to second, so comparing two such texts orders them
// by time. 86399 seconds after the epoch gives 1970-01-01 23:59:59.
std::string FormatDateTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Engine::Engine(Clock clock, int busyTimeoutMs)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      busyTimeoutMs_(busyTimeoutMs) {}

Engine::~Engine() { Close(); }

utils::Error Engine::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_) return utils::Error(ERROR_db_already_open);
  auto r = Guarded<int>([&]() -> utils::Result<int> {
    namespace fs = std::filesystem;
    bool created = false;
    if (path != ":memory:") {
      std::error_code ec;
      fs::path p(path);
      if (p.has_parent_path()) {
        fs::create_directories(p.parent_path(), ec);
        if (ec) return {0, utils::Error(ec.message())};
      }
      // Must be asked before the database is opened, because opening creates the file and a new
      // one would look old.
      created = !fs::exists(p, ec);
    }
    auto db = std::make_unique<SQLite::Database>(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX, busyTimeoutMs_);
    if (created) {
      // Friends and message texts are private to the node's user. The -wal
      // and -shm files take the mode of the database file.
      std::error_code ec;
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    }
    {
      // Also the first read of the file: fails on a file that is not a database.
      SQLite::Statement wal(*db, "PRAGMA journal_mode=WAL");
      wal.executeStep();
    }
    db_ = std::move(db);
    return {0, {}};
  });
  return r.err;
}

void Engine::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Statements go first, since each is compiled against the connection and has to be finalized
  // before it closes.
  stmts_.clear();
  db_.reset();
}

bool Engine::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return db_ != nullptr;
}

// Returns the cached statement for this exact text, compiling it on first use; db_ must be set.
// Emptying a full cache destroys statements handed out earlier, so a returned reference holds only
// until the next Prepare, and an operation calls it once. A cached statement must have been left
// reset, because SQLite refuses to bind one that is still running.
SQLite::Statement& Engine::Prepare(const std::string& sql) {
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) return *it->second;
  if (stmts_.size() >= kMaxCachedStatements) stmts_.clear();
  auto st = std::make_unique<SQLite::Statement>(*db_, sql);
  return *stmts_.emplace(sql, std::move(st)).first->second;
}

// Walks the tree depth first, adding text and values in the same left-to-right order, so the nth ?
// belongs to the nth argument. For id < 50 joined with sender a or recipient a it gives ("id" < ?)
// AND (("sender" = ?) OR ("recipient" = ?)) with 50, a, a. After an error both outputs are half
// built and must be dropped.
utils::Error Engine::Render(const TableDef& t, const Cond& c, std::string& sql, std::vector<Value>& args) {
  using Op = Cond::Op;
  switch (c.op_) {
    case Op::None: return {};
    case Op::And:
    case Op::Or: {
      sql += "(";
      if (auto err = Render(t, c.kids_[0], sql, args)) return err;
      sql += c.op_ == Op::And ? ") AND (" : ") OR (";
      if (auto err = Render(t, c.kids_[1], sql, args)) return err;
      sql += ")";
      return {};
    }
    default: break;
  }
  if (t.ColumnIndex(c.column_) < 0) return utils::Error(ERROR_unknown_column);
  sql += Quote(c.column_);
  if (c.op_ == Op::Eq) {
    sql += " = ?";
  } else if (c.op_ == Op::Lt) {
    sql += " < ?";
  } else {
    sql += " IN (";
    for (size_t i = 0; i < c.values_.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
  }
  args.insert(args.end(), c.values_.begin(), c.values_.end());
  return {};
}

utils::Error Engine::RenderWhere(const TableDef& t, const Cond& where, std::string& sql,
                                 std::vector<Value>& args) {
  // No condition means no WHERE at all: an Update or Delete given a default Cond reaches the whole
  // table.
  if (where.empty()) return {};
  sql += " WHERE ";
  return Render(t, where, sql, args);
}

utils::Result<int64_t> Engine::Exec(const std::string& sql, const std::vector<Value>& args) {
  SQLite::Statement& st = Prepare(sql);
  // Made before Bind, so that values already bound are cleared when a later one is refused.
  ResetOnExit reset(st);
  if (auto err = Bind(st, args)) return {0, err};
  return {st.exec(), {}};
}

utils::Error Engine::Bind(SQLite::Statement& st, const std::vector<Value>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers its marks from 1. Sizes are held to INT_MAX below because a larger one would
    // not survive the cast to int.
    const int at = static_cast<int>(i) + 1;
    const Value& v = args[i];
    if (std::holds_alternative<Null>(v)) {
      st.bind(at);
    } else if (auto* n = std::get_if<int64_t>(&v)) {
      st.bind(at, *n);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      if (s->size() > static_cast<size_t>(INT_MAX)) return utils::Error(ERROR_value_too_big);
      st.bind(at, *s);
    } else {
      const utils::Bytes& b = std::get<Blob>(v).bytes;
      if (b.size() > static_cast<size_t>(INT_MAX)) return utils::Error(ERROR_value_too_big);
      st.bind(at, b.data(), static_cast<int>(b.size()));
    }
  }
  return {};
}

// Brings the table up to its description in one transaction; a throw before the commit rolls
// everything back. Columns come before indexes, as an index may name a column just added. Nothing
// is removed or retyped: columns that the description has dropped or changed stay as they are in
// the file.
utils::Error Engine::Sync(const TableDef& t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return utils::Error(ERROR_db_not_open);
  return Guarded<int>([&]() -> utils::Result<int> {
           SQLite::Transaction tx(*db_);
           std::string sql = "CREATE TABLE IF NOT EXISTS " + Quote(t.name) + " (";
           for (size_t i = 0; i < t.columns.size(); ++i) {
             if (i) sql += ", ";
             sql += Declaration(t.columns[i]);
           }
           sql += ")";
           db_->exec(sql);

           // A file made by an older build may lack columns added since.
           std::set<std::string> have;
           {
             SQLite::Statement info(*db_, "SELECT name FROM pragma_table_info(?)");
             info.bind(1, t.name);
             while (info.executeStep()) have.insert(info.getColumn(0).getString());
           }
           for (const Column& c : t.columns) {
             // SQLite cannot add a primary key to an existing table, so a missing one is passed
             // over.
             if (have.count(c.name) || (c.flags & kPrimaryKey)) continue;
             Column added = c;
             added.flags &= ~kNotNull;  // an added column must accept the old rows
             db_->exec("ALTER TABLE " + Quote(t.name) + " ADD COLUMN " + Declaration(added));
           }

           // Indexes by name, columns in table order.
           std::vector<std::pair<std::string, bool>> names;
           std::map<std::pair<std::string, bool>, std::vector<std::string>> cols;
           for (const Column& c : t.columns) {
             for (auto key : {std::make_pair(c.index, false), std::make_pair(c.uniqueIndex, true)}) {
               if (key.first.empty()) continue;
               if (!cols.count(key)) names.push_back(key);
               cols[key].push_back(c.name);
             }
           }
           for (const auto& key : names) {
             // IF NOT EXISTS looks at the name alone, so giving an index other columns under its
             // old name changes nothing in an existing file. Index names are shared by the whole
             // database; two tables must not use the same one.
             std::string ix = std::string("CREATE ") + (key.second ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                              Quote(key.first) + " ON " + Quote(t.name) + " (";
             const auto& list = cols[key];
             for (size_t i = 0; i < list.size(); ++i) ix += (i ? ", " : "") + Quote(list[i]);
             ix += ")";
             db_->exec(ix);
           }
           tx.commit();
           return {0, {}};
         })
      .err;
}

utils::Result<int64_t> Engine::Insert(const TableDef& t, Row row) {
  const auto now = clock_();  // read outside the lock: the clock is the caller's code
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return {0, utils::Error(ERROR_db_not_open)};
  if (row.size() != t.columns.size()) return {0, utils::Error(ERROR_row_mismatch)};
  return Guarded<int64_t>([&]() -> utils::Result<int64_t> {
    std::string names, marks;
    std::vector<Value> args;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const Column& c = t.columns[i];
      Value v = std::move(row[i]);
      // With the key left out SQLite allots the id, whereas a bound zero would be stored as id 0.
      // A key without kAutoIncrement is written as given.
      if ((c.flags & kPrimaryKey) && (c.flags & kAutoIncrement) && IsZero(v)) continue;
      if (c.flags & (kCreated | kUpdated)) v = Stamp(c.type, now);
      if (!args.empty()) {
        names += ", ";
        marks += ", ";
      }
      names += Quote(c.name);
      marks += "?";
      args.push_back(std::move(v));
    }
    auto [n, err] = Exec("INSERT INTO " + Quote(t.name) + " (" + names + ") VALUES (" + marks + ")", args);
    if (err) return {0, err};
    // This id belongs to the connection, not the statement; the mutex keeps another thread's
    // insert from replacing it in between.
    return {db_->getLastInsertRowid(), {}};
  });
}

utils::Result<int64_t> Engine::Update(const TableDef& t, const Row& row, const Cond& where,
                                      const std::vector<std::string>& mustColumns) {
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return {0, utils::Error(ERROR_db_not_open)};
  if (row.size() != t.columns.size()) return {0, utils::Error(ERROR_row_mismatch)};
  for (const auto& m : mustColumns) {
    if (t.ColumnIndex(m) < 0) return {0, utils::Error(ERROR_unknown_column)};
  }
  return Guarded<int64_t>([&]() -> utils::Result<int64_t> {
    std::string sets;
    std::vector<Value> args;
    int updated = -1;
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const Column& c = t.columns[i];
      // Tested before mustColumns is consulted, so naming a key or created column there does not
      // make it writable.
      if (c.flags & (kPrimaryKey | kCreated)) continue;
      if (c.flags & kUpdated) {
        updated = static_cast<int>(i);
        continue;
      }
      bool must = false;
      for (const auto& m : mustColumns) must = must || m == c.name;
      // Setting a number back to 0 or clearing a text therefore needs its column in mustColumns.
      if (!must && IsZero(row[i])) continue;
      sets += (args.empty() ? "" : ", ") + Quote(c.name) + " = ?";
      args.push_back(row[i]);
    }
    // Without this a row with nothing new would still get a fresh update stamp.
    if (args.empty()) return {0, {}};
    if (updated >= 0) {
      const Column& c = t.columns[updated];
      sets += ", " + Quote(c.name) + " = ?";
      args.push_back(Stamp(c.type, now));
    }
    std::string sql = "UPDATE " + Quote(t.name) + " SET " + sets;
    if (auto err = RenderWhere(t, where, sql, args)) return {0, err};
    return Exec(sql, args);
  });
}

utils::Result<int64_t> Engine::Delete(const TableDef& t, const Cond& where) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return {0, utils::Error(ERROR_db_not_open)};
  return Guarded<int64_t>([&]() -> utils::Result<int64_t> {
    std::string sql = "DELETE FROM " + Quote(t.name);
    std::vector<Value> args;
    if (auto err = RenderWhere(t, where, sql, args)) return {0, err};
    return Exec(sql, args);
  });
}

// Columns are selected by name in table order, so value i of a row belongs to t.columns[i] even if
// an older file holds its columns in another order.
utils::Result<std::vector<Row>> Engine::Find(const TableDef& t, const Query& q) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return {{}, utils::Error(ERROR_db_not_open)};
  return Guarded<std::vector<Row>>([&]() -> utils::Result<std::vector<Row>> {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < t.columns.size(); ++i) sql += (i ? ", " : "") + Quote(t.columns[i].name);
    sql += " FROM " + Quote(t.name);
    std::vector<Value> args;
    if (auto err = RenderWhere(t, q.where, sql, args)) return {{}, err};
    for (size_t i = 0; i < q.order.size(); ++i) {
      if (t.ColumnIndex(q.order[i].column) < 0) return {{}, utils::Error(ERROR_unknown_column)};
      sql += (i ? ", " : " ORDER BY ") + Quote(q.order[i].column) + (q.order[i].desc ? " DESC" : " ASC");
    }
    // SQLite takes OFFSET only after LIMIT and reads a negative limit as none: limit -1 with
    // offset 20 gives LIMIT -1 OFFSET 20.
    if (q.limit >= 0 || q.offset > 0) {
      sql += " LIMIT ? OFFSET ?";
      args.push_back(q.limit >= 0 ? q.limit : int64_t{-1});
      args.push_back(q.offset);
    }
    SQLite::Statement& st = Prepare(sql);
    ResetOnExit reset(st);
    if (auto err = Bind(st, args)) return {{}, err};
    std::vector<Row> rows;
    while (st.executeStep()) {
      Row r;
      r.reserve(t.columns.size());
      for (size_t i = 0; i < t.columns.size(); ++i) r.push_back(ReadColumn(st, static_cast<int>(i), t.columns[i].type));
      rows.push_back(std::move(r));
    }
    return {std::move(rows), {}};
  });
}

// SUM over no rows is NULL, hence the COALESCE. SQLite raises an error when an integer sum passes
// 64 bits, and Guarded returns it.
utils::Result<int64_t> Engine::Sum(const TableDef& t, const std::string& column, const Cond& where) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return {0, utils::Error(ERROR_db_not_open)};
  if (t.ColumnIndex(column) < 0) return {0, utils::Error(ERROR_unknown_column)};
  return Guarded<int64_t>([&]() -> utils::Result<int64_t> {
    std::string sql = "SELECT COALESCE(SUM(" + Quote(column) + "), 0) FROM " + Quote(t.name);
    std::vector<Value> args;
    if (auto err = RenderWhere(t, where, sql, args)) return {0, err};
    SQLite::Statement& st = Prepare(sql);
    ResetOnExit reset(st);
    if (auto err = Bind(st, args)) return {0, err};
    st.executeStep();
    return {st.getColumn(0).getInt64(), {}};
  });
}

utils::Result<int64_t> Engine::Max(const TableDef& t, const std::string& column) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!db_) return {0, utils::Error(ERROR_db_not_open)};
  if (t.ColumnIndex(column) < 0) return {0, utils::Error(ERROR_unknown_column)};
  return Guarded<int64_t>([&]() -> utils::Result<int64_t> {
    SQLite::Statement& st = Prepare("SELECT COALESCE(MAX(" + Quote(column) + "), 0) FROM " + Quote(t.name));
    ResetOnExit reset(st);
    // An aggregate without GROUP BY yields exactly one row, so a single step is enough, even on an
    // empty table.
    st.executeStep();
    return {st.getColumn(0).getInt64(), {}};
  });
}

}  // namespace marvok::sqlite3_db
