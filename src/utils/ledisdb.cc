/*
 * Opens a store at one path and passes key, list and sorted-set calls to its database 0. InitDB
 * publishes the database pointer in db_, and the operations load it first, so a call made before a
 * successful open gets ERROR_LedisNotOpen (ZSetCard gives 0) instead of using a null pointer.
 * CreateLedisDB joins construction and opening. The methods take no lock themselves; they mostly
 * turn missing keys, absent members and counts into plain results.
 */
#include "utils/ledisdb.h"

namespace utils {

LedisDB::LedisDB(std::string path, ledis::Config base) : path_(std::move(path)), base_(std::move(base)) {}

Error LedisDB::InitDB() {
  Error result;
  // Concurrent callers wait here until the first has finished, so db_ is settled when InitDB
  // returns to any of them. A failed open also uses up once_: the lambda returns normally, db_
  // stays null, and another try needs a new LedisDB.
  std::call_once(once_, [&] {
    ledis::Config cfg = base_;
    cfg.data_dir = path_;
    cfg.databases = kLedisDatabases;
    auto [store, err] = ledis::Ledis::Open(std::move(cfg));
    if (err) {
      result = err;
      return;
    }
    auto [db, serr] = store->Select(0);
    if (serr) {
      result = serr;
      return;
    }
    // The object owns the store before db_ is published, so a thread that loads a non-null pointer
    // never depends on the local variable. After a failed Select that local goes at the return and
    // nothing is published.
    store_ = std::move(store);
    db_.store(db);
  });
  return result;
}

Result<std::shared_ptr<LedisDB>> CreateLedisDB(const std::string& path, ledis::Config base) {
  auto l = std::make_shared<LedisDB>(path, std::move(base));
  if (Error err = l->InitDB()) return {nullptr, err};
  return {std::move(l), {}};
}

// Binds `db` to the open database, or returns `fail` when there is none.
#define LEDIS_REQUIRE_DB(fail)        \
  ledis::DB* db = db_.load();         \
  if (db == nullptr) return fail

Error LedisDB::Save(std::string_view key, std::optional<std::string_view> value) {
  LEDIS_REQUIRE_DB(Error(ERROR_LedisNotOpen));
  // SET replaces the value and its expiry in one step: the same outcome as
  // DEL then SET, without a moment in which the key is missing.
  return db->Set(key, value.value_or(std::string_view()));
}

Result<Bytes> LedisDB::Find(std::string_view key) {
  // The extra parentheses keep the comma inside the braces from splitting the macro argument in
  // two.
  LEDIS_REQUIRE_DB((Result<Bytes>{{}, Error(ERROR_LedisNotOpen)}));
  auto [v, err] = db->Get(key);
  if (err) return {{}, err};
  return {v.value_or(Bytes()), {}};
}

Error LedisDB::Remove(std::string_view key) {
  LEDIS_REQUIRE_DB(Error(ERROR_LedisNotOpen));
  return db->Del(key).err;
}

Result<bool> LedisDB::CheckNullDB(std::string_view key) {
  LEDIS_REQUIRE_DB((Result<bool>{false, Error(ERROR_LedisNotOpen)}));
  auto [n, err] = db->Exists(key);
  if (err) return {false, err};
  return {n == 0, {}};
}

Result<bool> LedisDB::CheckHashExist(std::string_view key) {
  LEDIS_REQUIRE_DB((Result<bool>{false, Error(ERROR_LedisNotOpen)}));
  auto [n, err] = db->Exists(key);
  if (err) return {false, err};
  return {n != 0, {}};
}

Error LedisDB::AddZSet(std::string_view name, std::string_view member, int64_t score) {
  LEDIS_REQUIRE_DB(Error(ERROR_LedisNotOpen));
  auto [n, err] = db->ZAdd(name, {ledis::ScorePair{score, Bytes(member)}});
  if (err) return err;
  // n counts new members only: 1 for a new one, 0 when the member was there and just had its score
  // changed. The error thus reports a duplicate, not an untouched set.
  if (n != 1) return Error(ERROR_add_failt);
  return {};
}

Error LedisDB::AddZSetAutoincrId(std::string_view name, std::string_view member, int64_t seconds) {
  LEDIS_REQUIRE_DB(Error(ERROR_LedisNotOpen));
  auto [n, err] = db->ZAddNext(name, member, seconds);
  if (err) return err;
  if (n != 1) return Error(ERROR_add_failt);
  return {};
}

Result<int64_t> LedisDB::GetZSetByMember(std::string_view name, std::string_view member) {
  LEDIS_REQUIRE_DB((Result<int64_t>{-1, Error(ERROR_LedisNotOpen)}));
  auto [rank, err] = db->ZRank(name, member);
  if (err) return {-1, err};
  // Rank 0 is the first member, so absence needs a value outside the ranks.
  return {rank.value_or(-1), {}};
}

Result<std::vector<ledis::ScorePair>> LedisDB::GetZSetPage(std::string_view name, int64_t min,
                                                           int64_t max, int64_t count) {
  LEDIS_REQUIRE_DB((Result<std::vector<ledis::ScorePair>>{{}, Error(ERROR_LedisNotOpen)}));
  return db->ZRangeByScore(name, min, max, 0, count);
}

Result<std::vector<ledis::ScorePair>> LedisDB::GetZSetAll(std::string_view name) {
  LEDIS_REQUIRE_DB((Result<std::vector<ledis::ScorePair>>{{}, Error(ERROR_LedisNotOpen)}));
  auto [n, err] = db->ZCard(name);
  if (err) return {{}, err};
  if (n == 0) return {{}, {}};
  // The count doubles as the highest score, which fits scores numbered from 1 as AddZSetAutoincrId
  // gives them: with scores 1, 2 and 3, n is 3 and the result runs 3, 2, 1. A member with score 10
  // in that set is left out.
  return db->ZRevRangeByScore(name, n, 0, 0, n);
}

Error LedisDB::DelZSet(std::string_view name, int64_t min, int64_t max) {
  LEDIS_REQUIRE_DB(Error(ERROR_LedisNotOpen));
  return db->ZRemRangeByScore(name, min, max).err;
}

Error LedisDB::DelZSetByMembers(std::string_view name, const std::vector<Bytes>& members) {
  LEDIS_REQUIRE_DB(Error(ERROR_LedisNotOpen));
  return db->ZRem(name, members).err;
}

Error LedisDB::DelZSetAll(std::string_view name) {
  LEDIS_REQUIRE_DB(Error(ERROR_LedisNotOpen));
  return db->ZClear(name).err;
}

Result<std::vector<ledis::ScorePair>> LedisDB::GetRangeZSet(std::string_view name, int64_t start,
                                                            int64_t stop) {
  LEDIS_REQUIRE_DB((Result<std::vector<ledis::ScorePair>>{{}, Error(ERROR_LedisNotOpen)}));
  return db->ZRange(name, start, stop);
}

Result<int64_t> LedisDB::SetExpire(std::string_view key, int64_t seconds) {
  LEDIS_REQUIRE_DB((Result<int64_t>{0, Error(ERROR_LedisNotOpen)}));
  return db->Expire(key, seconds);
}

Result<int64_t> LedisDB::Rpush(std::string_view key, std::string_view value) {
  LEDIS_REQUIRE_DB((Result<int64_t>{0, Error(ERROR_LedisNotOpen)}));
  return db->RPush(key, {Bytes(value)});
}

Result<std::vector<Bytes>> LedisDB::LRange(std::string_view key, int32_t start, int32_t end) {
  LEDIS_REQUIRE_DB((Result<std::vector<Bytes>>{{}, Error(ERROR_LedisNotOpen)}));
  return db->LRange(key, start, end);
}

int64_t LedisDB::ZSetCard(std::string_view name) {
  ledis::DB* db = db_.load();
  if (db == nullptr) return 0;
  auto [n, err] = db->ZCard(name);
  return err ? 0 : n;
}

#undef LEDIS_REQUIRE_DB

}  // namespace utils
