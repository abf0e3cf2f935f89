// `LedisDB`: the small wrapper over the data-structure store through which the
// IM store keeps its plain keys, sorted sets and lists. It opens the store
// once in a data directory with 1024 logical databases and works on database
// 0; `GetDB` hands out that database for the commands the wrapper does not
// cover (hashes among them).
//
// Thread safety: every operation is safe from any number of threads, and
// each is a single atomic store command (`Save` and `AddZSetAutoincrId`
// included), except `GetZSetAll`, which reads the count and then the range.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ledis/ledis.h"
#include "utils/result.h"

namespace utils {

inline constexpr const char* ERROR_add_failt = "add failt";
inline constexpr const char* ERROR_LedisNotOpen = "ledis db not open";

inline constexpr int kLedisDatabases = 1024;

class LedisDB {
 public:
  // `base` supplies settings besides the directory and the database count
  // (tests pass a manual clock through it).
  explicit LedisDB(std::string path, ledis::Config base = {});

  LedisDB(const LedisDB&) = delete;
  LedisDB& operator=(const LedisDB&) = delete;

  // Opens the store once. The call that opens returns the opening's error;
  // later calls do nothing and return no error.
  Error InitDB();

  // Database 0, or null when the store is not open.
  ledis::DB* GetDB() const { return db_.load(); }
  const std::string& Path() const { return path_; }

  // Sets the key to the value (an absent value is stored as empty), dropping
  // any expiry it had.
  Error Save(std::string_view key, std::optional<std::string_view> value);
  // The value; empty with no error for a missing key.
  Result<Bytes> Find(std::string_view key);
  Error Remove(std::string_view key);
  // True when the key does not exist.
  Result<bool> CheckNullDB(std::string_view key);
  // True when the key exists.
  Result<bool> CheckHashExist(std::string_view key);

  // Adds a new member; ERROR_add_failt when it was already present (it then
  // has the new score).
  Error AddZSet(std::string_view name, std::string_view member, int64_t score);
  // Adds the member with score ZCARD + 1 and, when it was new, makes the set
  // expire after `seconds` (none set when seconds <= 0). A member already
  // present gets that score and the call fails with ERROR_add_failt.
  Error AddZSetAutoincrId(std::string_view name, std::string_view member, int64_t seconds);
  // 0-based ascending rank, -1 when absent.
  Result<int64_t> GetZSetByMember(std::string_view name, std::string_view member);
  // Scores in [min, max] ascending (ties by member bytes), at most count.
  Result<std::vector<ledis::ScorePair>> GetZSetPage(std::string_view name, int64_t min, int64_t max,
                                                    int64_t count);
  // Scores in [0, ZCARD] descending, at most ZCARD of them.
  Result<std::vector<ledis::ScorePair>> GetZSetAll(std::string_view name);
  Error DelZSet(std::string_view name, int64_t min, int64_t max);
  Error DelZSetByMembers(std::string_view name, const std::vector<Bytes>& members);
  Error DelZSetAll(std::string_view name);
  // By ascending rank, inclusive; negative ranks count from the end.
  Result<std::vector<ledis::ScorePair>> GetRangeZSet(std::string_view name, int64_t start, int64_t stop);
  // EXPIRE on a plain key: 1 when set, 0 when there is no such key.
  Result<int64_t> SetExpire(std::string_view key, int64_t seconds);
  // Appends at the tail; the new length.
  Result<int64_t> Rpush(std::string_view key, std::string_view value);
  Result<std::vector<Bytes>> LRange(std::string_view key, int32_t start, int32_t end);
  // The member count; 0 on any error.
  int64_t ZSetCard(std::string_view name);

 private:
  std::string path_;
  ledis::Config base_;
  std::unique_ptr<ledis::Ledis> store_;
  std::atomic<ledis::DB*> db_{nullptr};
  std::once_flag once_;
};

// Makes the wrapper for a data directory and opens it; no wrapper and the
// error when the store cannot be opened.
Result<std::shared_ptr<LedisDB>> CreateLedisDB(const std::string& path, ledis::Config base = {});

}  // namespace utils
