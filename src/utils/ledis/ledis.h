// A Redis-like data-structure store kept in RocksDB.
//
// `Ledis` opens one data directory and offers a fixed number of logical
// databases (`Select`). Each `DB` holds four separate key spaces: plain keys,
// hashes, lists and sorted sets; a plain key "a" and a sorted set "a" are
// different things. Every key may carry an expiry; an expired key reads as
// absent to every command, the next write to it starts from nothing, and its
// rows are removed by the purge pass (run in the background every
// `purge_interval`, or by `PurgeExpired`).
//
// Keys, hash fields and sorted-set members are 1 to 1024 bytes; values may be
// empty. Sorted sets are ordered by (score, member bytes).
//
// Thread safety: every operation of `Ledis` and `DB` is safe from any number
// of threads. Each command is atomic: it runs under the lock of its key and
// commits one write batch, and a read sees one consistent state of its key
// (it looks its rows up, or opens its iterator, under the key's lock). Writes
// go through the write-ahead log, so a command that returned survives a crash
// of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/clock.h"
#include "utils/result.h"

namespace rocksdb {
class DB;
class Env;
class Snapshot;
class WriteBatch;
}  // namespace rocksdb

namespace utils::ledis {

inline constexpr const char* ERROR_KeySize = "invalid key size";
inline constexpr const char* ERROR_FieldSize = "invalid hash field size";
inline constexpr const char* ERROR_MemberSize = "invalid zset member size";
inline constexpr const char* ERROR_ValueSize = "invalid value size";
inline constexpr const char* ERROR_DBIndex = "invalid db index";
inline constexpr const char* ERROR_Databases = "invalid databases number";
inline constexpr const char* ERROR_DataDir = "invalid data dir";
inline constexpr const char* ERROR_DataFormat = "unsupported data format";
inline constexpr const char* ERROR_CorruptRow = "corrupt row";

inline constexpr size_t kMaxKeySize = 1024;
inline constexpr size_t kMaxFieldSize = 1024;
inline constexpr size_t kMaxMemberSize = 1024;
inline constexpr size_t kMaxValueSize = size_t{1} << 30;
inline constexpr int kMaxDatabases = 65536;

struct Config {
  std::string data_dir;
  // Number of logical databases, 1 to 65536.
  int databases = 1024;
  // Source of the current time for expiry; the system clock when null.
  std::shared_ptr<Clock> clock;
  // Period of the background purge of expired keys; zero turns it off.
  std::chrono::milliseconds purge_interval{1000};
  // fsync each write (survives power loss, not only a process crash).
  bool sync_writes = false;
  // Keep everything in memory (tests and fuzzing); data_dir is then only a name.
  bool in_memory = false;
};

struct ScorePair {
  int64_t score = 0;
  Bytes member;

  friend bool operator==(const ScorePair& a, const ScorePair& b) {
    return a.score == b.score && a.member == b.member;
  }
};

class Ledis;

// One logical database. Obtained from `Ledis::Select`; lives as long as its
// `Ledis`.
class DB {
 public:
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  int Index() const { return index_; }

  // Plain keys.
  Result<std::optional<Bytes>> Get(std::string_view key);
  // Replaces the value and drops any expiry.
  Error Set(std::string_view key, std::string_view value);
  // Number of keys that existed and were deleted.
  Result<int64_t> Del(std::string_view key);
  Result<int64_t> Del(const std::vector<Bytes>& keys);
  // 1 when the key exists, else 0.
  Result<int64_t> Exists(std::string_view key);
  // 1 when the key exists and now expires after `seconds`; 0 when there is no
  // such key. A non-positive duration deletes the key at once.
  Result<int64_t> Expire(std::string_view key, int64_t seconds);
  // Seconds left; -1 for a key without expiry, -2 for a missing key.
  Result<int64_t> TTL(std::string_view key);

  // Hashes.
  // 1 when the field is new, 0 when its value was replaced.
  Result<int64_t> HSet(std::string_view key, std::string_view field, std::string_view value);
  Result<std::optional<Bytes>> HGet(std::string_view key, std::string_view field);
  Result<int64_t> HDel(std::string_view key, const std::vector<Bytes>& fields);
  Result<int64_t> HLen(std::string_view key);
  // Removes the whole hash; the number of fields it had.
  Result<int64_t> HClear(std::string_view key);
  Result<int64_t> HExpire(std::string_view key, int64_t seconds);
  Result<int64_t> HTTL(std::string_view key);

  // Lists.
  // Appends at the tail; the new length.
  Result<int64_t> RPush(std::string_view key, const std::vector<Bytes>& values);
  // Inclusive positions; negative ones count from the end (-1 is the last).
  Result<std::vector<Bytes>> LRange(std::string_view key, int64_t start, int64_t stop);
  Result<int64_t> LLen(std::string_view key);
  Result<int64_t> LClear(std::string_view key);
  Result<int64_t> LExpire(std::string_view key, int64_t seconds);
  Result<int64_t> LTTL(std::string_view key);

  // Sorted sets.
  // Adds or re-scores members; the number of members that are new. When a
  // member appears twice, its last score counts.
  Result<int64_t> ZAdd(std::string_view key, const std::vector<ScorePair>& pairs);
  // Adds the member with score ZCARD + 1 (a member already present is given
  // that score). When the member was new and seconds > 0, the set then
  // expires after `seconds`. 1 when the member was new, else 0. One command:
  // two concurrent calls never hand out one score twice.
  Result<int64_t> ZAddNext(std::string_view key, std::string_view member, int64_t seconds);
  Result<int64_t> ZCard(std::string_view key);
  Result<std::optional<int64_t>> ZScore(std::string_view key, std::string_view member);
  // 0-based ascending rank; nothing when the member is absent.
  Result<std::optional<int64_t>> ZRank(std::string_view key, std::string_view member);
  // Scores in [min, max], ascending; skip `offset` entries, return at most
  // `count` (a negative count means all).
  Result<std::vector<ScorePair>> ZRangeByScore(std::string_view key, int64_t min, int64_t max,
                                               int64_t offset = 0, int64_t count = -1);
  // Scores in [min, max], descending.
  Result<std::vector<ScorePair>> ZRevRangeByScore(std::string_view key, int64_t max, int64_t min,
                                                  int64_t offset = 0, int64_t count = -1);
  // By ascending rank, inclusive; negative ranks count from the end.
  Result<std::vector<ScorePair>> ZRange(std::string_view key, int64_t start, int64_t stop);
  Result<int64_t> ZRem(std::string_view key, const std::vector<Bytes>& members);
  Result<int64_t> ZRemRangeByScore(std::string_view key, int64_t min, int64_t max);
  // Removes the whole set; the number of members it had.
  Result<int64_t> ZClear(std::string_view key);
  Result<int64_t> ZExpire(std::string_view key, int64_t seconds);
  Result<int64_t> ZTTL(std::string_view key);

 private:
  friend class Ledis;
  struct Meta;
  DB(Ledis* owner, int index) : owner_(owner), index_(index) {}

  struct Batch;

  // Commits the batch; then the meta cache takes the meta rows it wrote.
  Error Write(Batch* batch);
  int64_t Now() const;
  // Reads the meta row from the store.
  Error LoadMeta(char type, std::string_view key, const rocksdb::Snapshot* snap, Meta* meta);
  // The same, for a caller holding the key's lock: from the meta cache when
  // it holds the key.
  Error LockedMeta(char type, std::string_view key, Meta* meta);
  void PutMeta(char type, std::string_view key, const Meta& meta, Batch* batch);
  Error DeleteKeyRows(char type, std::string_view key, const Meta& meta, Batch* batch);
  Error LoadLiveMeta(char type, std::string_view key, Meta* meta, Batch* batch);
  void SetExpireAt(char type, std::string_view key, Meta* meta, int64_t expire_at, Batch* batch);
  Result<int64_t> ClearKey(char type, std::string_view key);
  Result<int64_t> ExpireKey(char type, std::string_view key, int64_t seconds);
  Result<int64_t> TTLKey(char type, std::string_view key);
  Result<std::vector<ScorePair>> ZScoreRange(std::string_view key, int64_t min, int64_t max,
                                             int64_t offset, int64_t count, bool reverse);

  Ledis* owner_;
  int index_;
};

class Ledis {
 public:
  static Result<std::unique_ptr<Ledis>> Open(Config cfg);
  ~Ledis();

  Ledis(const Ledis&) = delete;
  Ledis& operator=(const Ledis&) = delete;

  // The logical database 0 .. databases-1.
  Result<DB*> Select(int index);

  // Removes the rows of every key whose expiry has passed; the number of keys
  // removed.
  Result<int64_t> PurgeExpired();

  // Removes every key of every database. Runs while holding every key lock,
  // so no command sees it half done; on a crash part of it may be lost.
  Error FlushAll();

  // Total rows in the underlying store (tests and diagnostics).
  Result<int64_t> RowCount();

  const Config& config() const { return cfg_; }

 private:
  friend class DB;
  class MetaCache;

  explicit Ledis(Config cfg);
  size_t StripeOf(char type, int db, std::string_view key) const;
  // The lock of the key's stripe; it also turns RocksDB's per-thread perf counters
  // off for the calling thread (plain-key reads, which take no lock, do so in LoadMeta).
  std::mutex& LockFor(char type, int db, std::string_view key);
  void PurgeLoop();
  // Re-scoring and removing members leaves deleted score rows that range
  // scans must step over. Once a set has shed a quarter of the rows it holds
  // (at least kTidyMin), its score rows are compacted in the background, so
  // scans stay about as fast as on a fresh set.
  // `held` is the key's stripe lock, which the caller holds.
  void NoteDeadScores(std::mutex& held, const std::string& score_prefix, int64_t dead, int64_t live);
  void TidyLoop();
  // Whether the plain key may carry an expiry (a false "yes" only costs a read).
  bool KVMayExpire(int db, std::string_view key) const;
  // Called under the key's lock when a plain key's expiry index row is written.
  void NoteKVExpiring(int db, std::string_view key);
  size_t ExpiringBit(int db, std::string_view key) const;

  static constexpr size_t kStripes = 1024;
  static constexpr int kExpiringLog2 = 20;
  static constexpr size_t kExpiringBits = size_t{1} << kExpiringLog2;
  // Expiry index rows read at open to mark plain keys with an expiry; past
  // this many, every plain key counts as possibly expiring.
  static constexpr size_t kExpiringScanMax = size_t{1} << 20;
  static constexpr int64_t kTidyMin = 1024;
  static constexpr size_t kTidyPendingMax = 256;

  Config cfg_;
  std::unique_ptr<rocksdb::Env> mem_env_;
  rocksdb::DB* rdb_ = nullptr;
  std::vector<std::unique_ptr<DB>> dbs_;
  std::unique_ptr<std::mutex[]> stripes_;
  // Meta rows of recently used hashes, lists and sorted sets, one small cache
  // per key stripe, guarded by that stripe's lock. An entry always equals the
  // row in the store: every write of a meta row runs under the key's lock and
  // updates the entry once its batch has committed (or drops it on failure).
  std::unique_ptr<MetaCache[]> meta_cache_;
  // One bit per hash of (db, plain key), set for every plain key that may
  // carry an expiry: set before a key is given one, marked at open from the
  // expiry index, cleared only by a FLUSHALL that completed. SET, which drops
  // any expiry, reads the old row (for its expiry index row) only when the
  // key's bit is set; most SETs then write without reading.
  std::unique_ptr<std::atomic<uint64_t>[]> kv_expiring_;

  std::mutex purge_mu_;
  std::condition_variable purge_cv_;
  bool stopping_ = false;
  std::thread purge_thread_;

  // Deleted score rows since the last tidy, per key stripe (keys sharing a
  // stripe share a counter: at worst a set is tidied early).
  std::unique_ptr<int64_t[]> dead_scores_;  // guarded by the key's stripe lock
  std::mutex tidy_mu_;
  std::condition_variable tidy_cv_;
  bool tidy_stopping_ = false;
  std::vector<std::string> tidy_pending_;  // score prefixes, at most kTidyPendingMax
  std::thread tidy_thread_;
};

}  // namespace utils::ledis
