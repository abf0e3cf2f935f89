/*
 * Exercises the RocksDB-backed store in memory and on disk: command results, expiry, concurrent
 * use, reopening and sudden death of the process. Most tests build a Config through MemConfig or
 * DiskConfig, open it with MustOpen and work on a DB taken from Select, moving a manual clock to
 * make keys expire. The command table is a script instead: RunCommand parses a line, calls the DB
 * and renders the reply through Show, and the state carries over from row to row. The randomized
 * thread tests give each thread its own keys and its own part of a plain model, so the model needs
 * no lock. Several tests also count stored rows, so a change of the row layout changes their
 * numbers.
 */
#include "utils/ledis/ledis.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/eventually.h"
#include "utils/clock.h"

namespace utils::ledis {
// Has to be declared in the namespace of ScorePair: GoogleTest finds it by argument-dependent
// lookup when a failed assertion prints a pair.
void PrintTo(const ScorePair& p, std::ostream* os);
}  // namespace utils::ledis

namespace {

using utils::Bytes;
using utils::ledis::Config;
using utils::ledis::DB;
using utils::ledis::Ledis;
using utils::ledis::ScorePair;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Declare it before the store that lives in it. Locals are destroyed in reverse order, so the
// store closes before its directory is removed.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // The counter separates directories within one process, and the process id separates test
    // processes running side by side.
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("ledis_test_" + std::to_string(getpid()) + "_" + std::to_string(++n));
    // Clears what an earlier process with the same id may have left, since old rows would upset
    // the results. The directory itself is not created here.
    std::filesystem::remove_all(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// The zero interval keeps the background purge out, so expired rows stay until a test calls
// PurgeExpired. A null clock is stored as null here, whereas DiskConfig then keeps the clock
// Config comes with; the one caller that passes null expects Open to refuse the settings.
Config MemConfig(std::shared_ptr<utils::ManualClock> clock) {
  Config cfg;
  cfg.in_memory = true;
  cfg.clock = std::move(clock);
  cfg.purge_interval = std::chrono::milliseconds(0);
  return cfg;
}

// A store in dir, purged only when a test says so, on the test's clock when
// it has one.
Config DiskConfig(const TempDir& dir, std::shared_ptr<utils::ManualClock> clock = nullptr) {
  Config cfg;
  cfg.data_dir = dir.path.string();
  if (clock) cfg.clock = std::move(clock);
  cfg.purge_interval = std::chrono::milliseconds(0);
  return cfg;
}

// A failed open is recorded but does not stop the caller, since GoogleTest's fatal assertions
// cannot be used in a function that returns a value. The explicit move is needed because a
// structured binding is not moved implicitly on return and a unique_ptr cannot be copied.
std::unique_ptr<Ledis> MustOpen(Config cfg) {
  auto [l, err] = Ledis::Open(std::move(cfg));
  EXPECT_FALSE(err) << err.Text();
  return std::move(l);
}

// ---------------------------------------------------------------- command table

// A tiny command interpreter so the semantics read as a script. Tokens are
// split at blanks; "" is the empty string, <N*c> is N copies of c, \0 a zero
// byte, and "min"/"max" the extreme 64-bit numbers.
Bytes Token(const std::string& t) {
  if (t == "\"\"") return "";
  // For "<1024*k>" the star is at index 5, so the four characters after the bracket give the count
  // 1024 and index 6 gives the k. A token in angle brackets is expected to contain a star.
  if (t.size() > 3 && t.front() == '<' && t.back() == '>') {
    size_t star = t.find('*');
    return Bytes(std::stoul(t.substr(1, star - 1)), t[star + 1]);
  }
  Bytes out;
  for (size_t i = 0; i < t.size(); ++i) {
    // The table writes a\\0 in C++ source, which arrives here as a backslash and the digit 0. The
    // pair becomes one zero byte, so the key is two bytes long and differs from the plain "a".
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '0') {
      out.push_back('\0');
      ++i;
    } else {
      out.push_back(t[i]);
    }
  }
  return out;
}

// Other text must start with a number, because std::stoll throws when it finds none.
int64_t Num(const std::string& t) {
  if (t == "min") return kMin;
  if (t == "max") return kMax;
  return std::stoll(t);
}

std::string Show(const utils::Error& e) { return "ERR " + e.Text(); }
std::string Show(const utils::Result<int64_t>& r) { return r.err ? Show(r.err) : std::to_string(r.value); }
// An absent value shows as "(nil)" and an empty one as an empty string, so the table can tell a
// missing key from a key set to "".
std::string Show(const utils::Result<std::optional<Bytes>>& r) {
  return r.err ? Show(r.err) : r.value ? *r.value : "(nil)";
}
std::string Show(const utils::Result<std::optional<int64_t>>& r) {
  return r.err ? Show(r.err) : r.value ? std::to_string(*r.value) : "(nil)";
}
// An empty list and a list holding one empty value both render as an empty string. The table
// therefore follows such a LRANGE with LLEN, which tells them apart.
std::string Show(const utils::Result<std::vector<Bytes>>& r) {
  if (r.err) return Show(r.err);
  std::string s;
  for (const Bytes& b : r.value) s += (s.empty() ? "" : " ") + b;
  return s;
}
std::string Show(const utils::Result<std::vector<ScorePair>>& r) {
  if (r.err) return Show(r.err);
  std::string s;
  for (const ScorePair& p : r.value) s += (s.empty() ? "" : " ") + p.member + ":" + std::to_string(p.score);
  return s;
}

// db is passed by reference because SELECT switches the database for the lines that follow. A
// refused SELECT returns before the assignment, so the script goes on in the database it was in.
// The line must hold at least one word.
std::string RunCommand(Ledis& l, DB*& db, const std::string& line) {
  std::istringstream is(line);
  std::vector<std::string> t;
  for (std::string w; is >> w;) t.push_back(w);
  const std::string& c = t[0];
  // Decodes the words from a given index to the end, for commands that take a variable number of
  // keys, fields or values.
  auto rest = [&](size_t from) {
    std::vector<Bytes> v;
    for (size_t i = from; i < t.size(); ++i) v.push_back(Token(t[i]));
    return v;
  };
  if (c == "SELECT") {
    auto r = l.Select(static_cast<int>(Num(t[1])));
    if (r.err) return Show(r.err);
    db = r.value;
    return "OK";
  }
  if (c == "FLUSHALL") {
    auto e = l.FlushAll();
    return e ? Show(e) : "OK";
  }
  if (c == "GET") return Show(db->Get(Token(t[1])));
  if (c == "SET") {
    auto e = db->Set(Token(t[1]), Token(t[2]));
    return e ? Show(e) : "OK";
  }
  if (c == "DEL") return Show(db->Del(rest(1)));
  if (c == "EXISTS") return Show(db->Exists(Token(t[1])));
  if (c == "EXPIRE") return Show(db->Expire(Token(t[1]), Num(t[2])));
  if (c == "TTL") return Show(db->TTL(Token(t[1])));
  if (c == "HSET") return Show(db->HSet(Token(t[1]), Token(t[2]), Token(t[3])));
  if (c == "HGET") return Show(db->HGet(Token(t[1]), Token(t[2])));
  if (c == "HDEL") return Show(db->HDel(Token(t[1]), rest(2)));
  if (c == "HLEN") return Show(db->HLen(Token(t[1])));
  if (c == "RPUSH") return Show(db->RPush(Token(t[1]), rest(2)));
  if (c == "LRANGE") return Show(db->LRange(Token(t[1]), Num(t[2]), Num(t[3])));
  if (c == "LLEN") return Show(db->LLen(Token(t[1])));
  if (c == "ZADD") {
    std::vector<ScorePair> ps;
    // The score comes before the member, as in Redis: "ZADD z 3 c 1 a" gives the pairs 3 with c
    // and 1 with a.
    for (size_t i = 2; i + 1 < t.size(); i += 2) ps.push_back({Num(t[i]), Token(t[i + 1])});
    return Show(db->ZAdd(Token(t[1]), ps));
  }
  if (c == "ZADDNEXT") return Show(db->ZAddNext(Token(t[1]), Token(t[2]), Num(t[3])));
  if (c == "ZCARD") return Show(db->ZCard(Token(t[1])));
  if (c == "ZSCORE") return Show(db->ZScore(Token(t[1]), Token(t[2])));
  if (c == "ZRANK") return Show(db->ZRank(Token(t[1]), Token(t[2])));
  if (c == "ZRANGE") return Show(db->ZRange(Token(t[1]), Num(t[2]), Num(t[3])));
  if (c == "ZRANGEBYSCORE" || c == "ZREVRANGEBYSCORE") {
    // Without LIMIT the offset is 0 and the count -1, which means no limit. Seven words are the
    // command, the key, two bounds, LIMIT, the offset and the count. For the reverse form the
    // higher bound is given first.
    int64_t off = 0, cnt = -1;
    if (t.size() == 7 && t[4] == "LIMIT") off = Num(t[5]), cnt = Num(t[6]);
    return c == "ZRANGEBYSCORE" ? Show(db->ZRangeByScore(Token(t[1]), Num(t[2]), Num(t[3]), off, cnt))
                                : Show(db->ZRevRangeByScore(Token(t[1]), Num(t[2]), Num(t[3]), off, cnt));
  }
  if (c == "ZREM") return Show(db->ZRem(Token(t[1]), rest(2)));
  if (c == "ZREMRANGEBYSCORE") return Show(db->ZRemRangeByScore(Token(t[1]), Num(t[2]), Num(t[3])));
  if (c == "ZCLEAR") return Show(db->ZClear(Token(t[1])));
  if (c == "ZEXPIRE") return Show(db->ZExpire(Token(t[1]), Num(t[2])));
  if (c == "ZTTL") return Show(db->ZTTL(Token(t[1])));
  // This text equals no expected reply in the table, so a misspelt command makes its row fail.
  return "unknown command " + c;
}

struct Step {
  const char* cmd;
  const char* want;
};

// Each step runs on the state the previous ones left.
const Step kSemantics[] = {
    // Plain keys.
    {"GET k", "(nil)"},
    {"SET k v", "OK"},
    {"GET k", "v"},
    {"SET k w", "OK"},
    {"GET k", "w"},
    {"SET e \"\"", "OK"},
    {"GET e", ""},
    {"EXISTS e", "1"},
    {"EXISTS nope", "0"},
    {"DEL k e nope k", "2"},
    {"EXISTS k", "0"},
    {"DEL k", "0"},
    {"EXPIRE nope 10", "0"},
    {"TTL nope", "-2"},
    {"SET k v", "OK"},
    {"TTL k", "-1"},
    {"EXPIRE k 10", "1"},
    {"TTL k", "10"},
    {"SET k v2", "OK"},
    {"TTL k", "-1"},  // SET drops the expiry
    {"EXPIRE k 0", "1"},
    {"GET k", "(nil)"},  // a non-positive expiry deletes
    {"SET k v", "OK"},
    {"EXPIRE k -5", "1"},
    {"EXISTS k", "0"},
    {"SET k v", "OK"},
    {"EXPIRE k max", "1"},  // saturates instead of overflowing
    {"GET k", "v"},
    {"SET a\\0 zero", "OK"},
    {"GET a", "(nil)"},
    {"GET a\\0", "zero"},
    // Hashes: a key space of their own.
    {"HSET k f 1", "1"},
    {"HSET k f 2", "0"},
    {"HSET k g 3", "1"},
    {"HGET k f", "2"},
    {"HGET k nope", "(nil)"},
    {"HGET nope f", "(nil)"},
    {"HLEN k", "2"},
    {"GET k", "v"},
    {"HDEL k f nope", "1"},
    {"HDEL k g", "1"},
    {"HLEN k", "0"},
    {"HGET k g", "(nil)"},
    // Lists.
    {"RPUSH l a", "1"},
    {"RPUSH l b c", "3"},
    {"LRANGE l 0 -1", "a b c"},
    {"LRANGE l -2 -1", "b c"},
    {"LRANGE l 1 1", "b"},
    {"LRANGE l -100 100", "a b c"},
    {"LRANGE l 2 1", ""},
    {"LRANGE l 3 10", ""},
    {"LRANGE l -1 -3", ""},
    {"LRANGE l min max", "a b c"},
    {"LRANGE nope 0 -1", ""},
    {"LLEN l", "3"},
    {"RPUSH l \"\"", "4"},
    {"LRANGE l 3 3", ""},  // one empty value
    {"LLEN l", "4"},
    // Sorted sets: ordered by score, then by member bytes.
    {"ZADD z 3 c 1 a 2 b", "3"},
    {"ZADD z 5 a", "0"},  // re-scored, not new
    {"ZCARD z", "3"},
    {"ZSCORE z a", "5"},
    {"ZRANGE z 0 -1", "b:2 c:3 a:5"},
    {"ZRANK z b", "0"},
    {"ZRANK z a", "2"},
    {"ZRANK z nope", "(nil)"},
    {"ZRANK nope a", "(nil)"},
    {"ZADD z 7 d 7 d", "1"},  // a member named twice counts once
    {"ZADD t 1 b 1 a 1 c 0 z 1 ab", "5"},
    {"ZRANGE t 0 -1", "z:0 a:1 ab:1 b:1 c:1"},
    {"ZRANGEBYSCORE t 1 1", "a:1 ab:1 b:1 c:1"},
    {"ZRANGEBYSCORE t 1 1 LIMIT 1 2", "ab:1 b:1"},
    {"ZRANGEBYSCORE t 0 1 LIMIT 0 0", ""},
    {"ZRANGEBYSCORE t 0 1 LIMIT -1 5", ""},
    {"ZRANGEBYSCORE t 0 1 LIMIT 3 -1", "b:1 c:1"},
    {"ZRANGEBYSCORE t 5 1", ""},
    {"ZREVRANGEBYSCORE t 1 0", "c:1 b:1 ab:1 a:1 z:0"},
    {"ZREVRANGEBYSCORE t 1 0 LIMIT 0 2", "c:1 b:1"},
    {"ZREVRANGEBYSCORE t 0 1", ""},
    {"ZRANGE t -1 -1", "c:1"},
    {"ZRANGE t -2 -1", "b:1 c:1"},
    {"ZRANGE t 1 -2", "a:1 ab:1 b:1"},
    {"ZRANGE t 4 10", "c:1"},
    {"ZRANGE t 5 10", ""},
    {"ZRANGE t min max", "z:0 a:1 ab:1 b:1 c:1"},
    {"ZADD x max hi min lo -1 m 0 n", "4"},
    {"ZRANGEBYSCORE x min max", "lo:-9223372036854775808 m:-1 n:0 hi:9223372036854775807"},
    {"ZRANGEBYSCORE x min -1", "lo:-9223372036854775808 m:-1"},
    {"ZREVRANGEBYSCORE x max 0", "hi:9223372036854775807 n:0"},
    {"ZREM t a nope a", "1"},
    {"ZREMRANGEBYSCORE t 0 0", "1"},
    {"ZCARD t", "3"},
    {"ZRANGE t 0 -1", "ab:1 b:1 c:1"},
    {"ZCLEAR t", "3"},
    {"ZCARD t", "0"},
    {"ZCLEAR t", "0"},
    {"ZADD one 1 a", "1"},
    {"ZEXPIRE one 100", "1"},
    {"ZREM one a", "1"},
    {"ZTTL one", "-2"},  // an emptied set is gone, expiry and all
    {"ZADD one 1 a", "1"},
    {"ZTTL one", "-1"},
    {"ZADDNEXT n a 0", "1"},
    {"ZADDNEXT n b 0", "1"},
    {"ZADDNEXT n a 0", "0"},  // present: re-scored to ZCARD + 1
    {"ZRANGE n 0 -1", "b:2 a:3"},
    {"ZADDNEXT n c 60", "1"},
    {"ZTTL n", "60"},
    // The same name in every key space, and in another database.
    {"SET same kv", "OK"},
    {"HSET same f h", "1"},
    {"RPUSH same l", "1"},
    {"ZADD same 1 z", "1"},
    {"DEL same", "1"},
    {"HGET same f", "h"},
    {"LRANGE same 0 -1", "l"},
    {"ZRANGE same 0 -1", "z:1"},
    {"SELECT 1023", "OK"},
    {"HGET same f", "(nil)"},
    {"ZCARD same", "0"},
    {"SET same other", "OK"},
    {"SELECT 0", "OK"},
    {"GET same", "(nil)"},
    {"SELECT 1024", "ERR invalid db index"},
    {"SELECT -1", "ERR invalid db index"},
    // Sizes: 1 to 1024 bytes for keys, fields and members.
    {"SET <1024*k> v", "OK"},
    {"GET <1024*k>", "v"},
    {"SET <1025*k> v", "ERR invalid key size"},
    {"SET \"\" v", "ERR invalid key size"},
    {"GET \"\"", "ERR invalid key size"},
    {"DEL ok \"\"", "ERR invalid key size"},
    {"HSET h \"\" v", "ERR invalid hash field size"},
    {"HSET h <1025*f> v", "ERR invalid hash field size"},
    {"HSET h <1024*f> v", "1"},
    {"HGET <1025*k> f", "ERR invalid key size"},
    {"RPUSH \"\" v", "ERR invalid key size"},
    {"ZADD z 1 \"\"", "ERR invalid zset member size"},
    {"ZADD z 1 ok 2 <1025*m>", "ERR invalid zset member size"},
    {"ZSCORE z ok", "(nil)"},  // the refused command added nothing
    {"ZADD z 1 <1024*m>", "1"},
    {"ZRANK z <1025*m>", "ERR invalid zset member size"},
    {"ZREM z \"\"", "ERR invalid zset member size"},
    {"ZRANGE <1025*k> 0 -1", "ERR invalid key size"},
    // Everything goes, in every database.
    {"FLUSHALL", "OK"},
    {"GET <1024*k>", "(nil)"},
    {"ZCARD z", "0"},
    {"LLEN l", "0"},
    {"SELECT 1023", "OK"},
    {"GET same", "(nil)"},
    {"SELECT 0", "OK"},
    {"SET k v", "OK"},
    {"GET k", "v"},
};

TEST(LedisCommands, SemanticsTable) {
  auto clock = std::make_shared<utils::ManualClock>();
  auto l = MustOpen(MemConfig(clock));
  DB* db = l->Select(0).value;
  // A failed row does not stop the loop, so one wrong reply can bring down later rows that build
  // on it; look at the first failure first.
  for (const Step& s : kSemantics) EXPECT_EQ(RunCommand(*l, db, s.cmd), s.want) << s.cmd;
  // The script ends with FLUSHALL and one SET, so a larger count would mean that the flush left
  // data, index or meta rows behind.
  EXPECT_EQ(l->RowCount().value, 2);  // the format row and "k"
}

TEST(LedisCommands, OpenRefusesBadSettings) {
  // The null clock does no harm in this test, because both opens are expected to fail on the
  // database count. 65537 is one above two to the sixteenth.
  Config cfg = MemConfig(nullptr);
  cfg.databases = 0;
  EXPECT_EQ(Ledis::Open(cfg).err.Text(), utils::ledis::ERROR_Databases);
  cfg.databases = 65537;
  EXPECT_EQ(Ledis::Open(cfg).err.Text(), utils::ledis::ERROR_Databases);
  // A default Config is neither in memory nor given a directory, so Open has nowhere to put its
  // data.
  Config disk;
  EXPECT_EQ(Ledis::Open(disk).err.Text(), utils::ledis::ERROR_DataDir);
}

// ---------------------------------------------------------------- expiry

class LedisExpiry : public ::testing::Test {
 protected:
  // The order of these members matters: the store takes the clock, the databases come from the
  // store, and the row count is read last. Destruction runs the other way, so the store goes
  // before the fixture's hold on the clock.
  std::shared_ptr<utils::ManualClock> clock = std::make_shared<utils::ManualClock>();
  std::unique_ptr<Ledis> l = MustOpen(MemConfig(clock));
  DB* db = l->Select(0).value;
  DB* other = l->Select(1).value;
  // Rows a new store holds before a test writes anything. Tests add their own rows to this base,
  // so they do not depend on how many the store needs for itself.
  int64_t base_rows = l->RowCount().value;
};

TEST_F(LedisExpiry, ExpiredKeysReadAsAbsentToEveryCommand) {
  ASSERT_FALSE(db->Set("k", "v"));
  ASSERT_EQ(db->HSet("h", "f", "v").value, 1);
  ASSERT_EQ(db->RPush("l", {"a", "b"}).value, 2);
  ASSERT_EQ(db->ZAdd("z", {{1, "a"}, {2, "b"}}).value, 2);
  // The same key name in a second database, without an expiry; it has to outlive the first one.
  ASSERT_FALSE(other->Set("k", "kept"));
  EXPECT_EQ(db->Expire("k", 10).value, 1);
  EXPECT_EQ(db->HExpire("h", 10).value, 1);
  EXPECT_EQ(db->LExpire("l", 10).value, 1);
  EXPECT_EQ(db->ZExpire("z", 10).value, 1);

  // One millisecond is left: the keys are still readable, yet the time to live shows 0 because it
  // is given in whole seconds. A TTL of 0 thus does not mean that the key is gone.
  clock->Advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(db->Get("k").value, "v");
  EXPECT_EQ(db->ZCard("z").value, 2);
  EXPECT_EQ(db->ZTTL("z").value, 0);

  // Now exactly 10000 ms have passed. The expiry moment itself counts as expired, and no purge has
  // run, so the commands below have to hide rows that are still stored.
  clock->Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(db->Get("k").value, std::nullopt);
  EXPECT_EQ(db->Exists("k").value, 0);
  EXPECT_EQ(db->TTL("k").value, -2);
  // A dead key cannot be revived by giving it a new expiry; the answer is the same as for a key
  // that was never set.
  EXPECT_EQ(db->Expire("k", 10).value, 0);
  EXPECT_EQ(db->HGet("h", "f").value, std::nullopt);
  EXPECT_EQ(db->HLen("h").value, 0);
  EXPECT_TRUE(db->LRange("l", 0, -1).value.empty());
  EXPECT_EQ(db->LLen("l").value, 0);
  EXPECT_EQ(db->ZCard("z").value, 0);
  EXPECT_EQ(db->ZScore("z", "a").value, std::nullopt);
  EXPECT_EQ(db->ZRank("z", "a").value, std::nullopt);
  EXPECT_TRUE(db->ZRange("z", 0, -1).value.empty());
  EXPECT_TRUE(db->ZRangeByScore("z", kMin, kMax).value.empty());
  EXPECT_TRUE(db->ZRevRangeByScore("z", kMax, kMin).value.empty());
  EXPECT_EQ(db->ZRem("z", {"a"}).value, 0);
  EXPECT_EQ(db->ZClear("z").value, 0);
  EXPECT_EQ(other->Get("k").value, "kept");
}

TEST_F(LedisExpiry, ExpiredSetAddedToAgainStartsFresh) {
  // The first add creates the set with score 1 and a 30 second expiry, and the second gets score
  // 2. The negative score added after them needs to vanish as well.
  ASSERT_EQ(db->ZAddNext("s", "a", 30).value, 1);
  ASSERT_EQ(db->ZAddNext("s", "b", 30).value, 1);
  ASSERT_EQ(db->ZAdd("s", {{-4, "neg"}}).value, 1);
  clock->Advance(std::chrono::seconds(31));

  // No purge ran in between, so the write itself must discard or hide the old rows. Had b still
  // counted as a member the reply would be 0, and with the old size of 3 the score would be 4.
  EXPECT_EQ(db->ZAddNext("s", "b", 0).value, 1);  // new again, at score 1
  auto all = db->ZRange("s", 0, -1).value;
  EXPECT_EQ(all, (std::vector<ScorePair>{{1, "b"}}));
  EXPECT_EQ(db->ZTTL("s").value, -1);  // the old expiry went with the old set
  // Moves far beyond the old deadline, to show that no trace of the earlier expiry still acts on
  // the new set.
  clock->Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(db->ZCard("s").value, 1);

  ASSERT_EQ(db->RPush("l", {"old"}).value, 1);
  ASSERT_EQ(db->LExpire("l", 1).value, 1);
  clock->Advance(std::chrono::seconds(1));
  // The same rule for lists: the append may not continue after the dead element, so the list reads
  // back as "new" alone.
  EXPECT_EQ(db->RPush("l", {"new"}).value, 1);
  EXPECT_EQ(db->LRange("l", 0, -1).value, std::vector<Bytes>{"new"});

  ASSERT_EQ(db->HSet("h", "old", "1").value, 1);
  ASSERT_EQ(db->HExpire("h", 1).value, 1);
  clock->Advance(std::chrono::seconds(1));
  EXPECT_EQ(db->HSet("h", "new", "1").value, 1);
  EXPECT_EQ(db->HLen("h").value, 1);
  EXPECT_EQ(db->HGet("h", "old").value, std::nullopt);
}

TEST_F(LedisExpiry, SetAfterExpiryLeavesAKeyThatDoesNotExpire) {
  ASSERT_FALSE(db->Set("k", "v"));
  ASSERT_EQ(db->Expire("k", 5).value, 1);
  clock->Advance(std::chrono::seconds(6));
  ASSERT_FALSE(db->Set("k", "again"));
  EXPECT_EQ(db->TTL("k").value, -1);
  clock->Advance(std::chrono::hours(1000));
  // The earlier expiry was due at 5 seconds. If its index row had outlived the SET and were
  // trusted, this purge would delete the new value.
  ASSERT_EQ(l->PurgeExpired().value, 0);
  EXPECT_EQ(db->Get("k").value, "again");
}

TEST_F(LedisExpiry, PurgeRemovesEveryRowOfExpiredKeysOnly) {
  ASSERT_FALSE(db->Set("k", "v"));
  ASSERT_EQ(db->HSet("h", "f", "v").value, 1);
  ASSERT_EQ(db->RPush("l", {"a", "b", "c"}).value, 3);
  ASSERT_EQ(db->ZAdd("z", {{1, "a"}, {2, "b"}}).value, 2);
  ASSERT_EQ(db->Expire("k", 10).value, 1);
  ASSERT_EQ(db->HExpire("h", 10).value, 1);
  ASSERT_EQ(db->LExpire("l", 10).value, 1);
  ASSERT_EQ(db->ZExpire("z", 10).value, 1);
  // Each key has a meta or value row, its data rows and one expiry index row.
  const int64_t doomed = (1 + 1) + (1 + 1 + 1) + (1 + 3 + 1) + (1 + 2 * 2 + 1);
  // The doomed rows add up to 2 + 3 + 5 + 6 = 16. A sorted set takes two rows per member, hence
  // the 2 * 2, besides its meta row and its expiry index row.
  ASSERT_EQ(l->RowCount().value, base_rows + doomed);
  // Survivors: an expiry moved later, and one that SET dropped.
  ASSERT_FALSE(db->Set("moved", "v"));
  ASSERT_EQ(db->Expire("moved", 5).value, 1);
  // Moving an expiry must replace the old index row. If both stayed, the row count below would be
  // one too high and the purge at 10 seconds would meet an entry for a living key.
  ASSERT_EQ(db->Expire("moved", 100).value, 1);
  ASSERT_FALSE(db->Set("reset", "v"));
  ASSERT_EQ(db->Expire("reset", 5).value, 1);
  ASSERT_FALSE(db->Set("reset", "w"));
  // "moved" has a value row and one index row; "reset" has just its value row, since SET took the
  // index row away.
  const int64_t survivors = (1 + 1) + 1;
  ASSERT_EQ(l->RowCount().value, base_rows + doomed + survivors);

  clock->Advance(std::chrono::seconds(10));
  // The purge counts keys and not rows: four keys go, and sixteen rows with them.
  EXPECT_EQ(l->PurgeExpired().value, 4);
  EXPECT_EQ(l->RowCount().value, base_rows + survivors);
  EXPECT_EQ(db->Get("moved").value, "v");
  EXPECT_EQ(db->Get("reset").value, "w");
  EXPECT_EQ(l->PurgeExpired().value, 0);
}

TEST_F(LedisExpiry, PurgeWorksThroughManyKeys) {
  for (int i = 0; i < 2500; ++i) {
    ASSERT_FALSE(db->Set("k" + std::to_string(i), "v"));
    // The lifetimes cycle through 1, 2 and 3 seconds, so at the 3 second mark all 2500 keys are
    // due. A single PurgeExpired call has to clear them all, however many steps it takes inside.
    ASSERT_EQ(db->Expire("k" + std::to_string(i), 1 + i % 3).value, 1);
  }
  ASSERT_FALSE(db->Set("stay", "v"));
  clock->Advance(std::chrono::seconds(3));
  EXPECT_EQ(l->PurgeExpired().value, 2500);
  EXPECT_EQ(l->RowCount().value, base_rows + 1);
}

TEST(LedisPurge, BackgroundPassRemovesExpiredRows) {
  auto clock = std::make_shared<utils::ManualClock>();
  Config cfg = MemConfig(clock);
  // Replaces the zero set by MemConfig, which turns the background pass on.
  cfg.purge_interval = std::chrono::milliseconds(5);
  auto l = MustOpen(cfg);
  DB* db = l->Select(0).value;
  const int64_t base = l->RowCount().value;
  ASSERT_EQ(db->ZAdd("z", {{1, "a"}}).value, 1);
  ASSERT_EQ(db->ZExpire("z", 1).value, 1);
  clock->Advance(std::chrono::seconds(2));
  // Reads would hide the expired set even if nothing had removed it, so the test watches the row
  // count. It polls in real time because the pass runs on its own while the manual clock stands
  // still.
  test_common::Eventually([&] { return l->RowCount().value == base; }, std::chrono::seconds(5),
                          std::chrono::milliseconds(5));
  EXPECT_EQ(l->RowCount().value, base);
}

// ---------------------------------------------------------------- threads

TEST(LedisThreads, EightThreadsAddingToOneSetLoseNothing) {
  auto l = MustOpen(MemConfig(std::make_shared<utils::ManualClock>()));
  DB* db = l->Select(0).value;
  constexpr int kThreads = 8, kEach = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The thread number makes each name unique, as in "3-17", so each add must report exactly
        // one new entry.
        std::string m = std::to_string(t) + "-" + std::to_string(i);
        // The score is the set's size plus one, so reading the size and writing the member must be
        // one atomic step. If two threads saw the same size, they would give out the same score,
        // and the check at the end would find a duplicate.
        EXPECT_EQ(db->ZAddNext("next", m, 60).value, 1);
        EXPECT_EQ(db->ZAdd("plain", {{i, m}}).value, 1);
        EXPECT_EQ(db->HSet("hash", m, "v").value, 1);
        // The length returned depends on how the threads interleave, so just its sign is checked
        // here and the total after the join.
        EXPECT_GT(db->RPush("list", {m}).value, 0);
      }
    });
  for (auto& t : ts) t.join();
  constexpr int kAll = kThreads * kEach;
  EXPECT_EQ(db->ZCard("plain").value, kAll);
  EXPECT_EQ(db->ZRange("plain", 0, -1).value.size(), size_t{kAll});
  EXPECT_EQ(db->HLen("hash").value, kAll);
  EXPECT_EQ(db->LLen("list").value, kAll);
  EXPECT_EQ(db->LRange("list", 0, -1).value.size(), size_t{kAll});
  // With 8 * 300 = 2400 adds, the sorted scores have to run from 1 to 2400 without gap or repeat.
  auto next = db->ZRange("next", 0, -1).value;
  ASSERT_EQ(next.size(), size_t{kAll});
  for (int i = 0; i < kAll; ++i) EXPECT_EQ(next[i].score, i + 1) << "scores 1..n, each once";
}

// Heavy re-scoring and removal set off background compactions of the set's
// score rows while two threads keep writing and reading; every range read
// must still agree with a plain model, before and after the store is reopened.
TEST(LedisThreads, RangeScansAgreeWithModelThroughHeavyRescoring) {
  TempDir dir;
  Config cfg = DiskConfig(dir);
  constexpr int kMembers = 300, kRounds = 12000;
  std::map<Bytes, int64_t> model[2];
  // Rebuilds the expected order from the model as pairs of score and member, which sort by score
  // and then by member bytes like the store. The assertions return from this lambda alone, so the
  // calling thread carries on after a failure.
  auto check = [&](DB* db, int t) {
    std::set<std::pair<int64_t, Bytes>> order;
    for (const auto& [m, s] : model[t]) order.insert({s, m});
    const std::string key = "z" + std::to_string(t);
    ASSERT_EQ(db->ZCard(key).value, static_cast<int64_t>(order.size()));
    std::vector<ScorePair> all;
    for (const auto& [s, m] : order) all.push_back({s, m});
    EXPECT_EQ(db->ZRange(key, 0, -1).value, all);
    // Scores lie between 0 and 9999, so these bounds start a limited scan at the beginning, inside
    // and near the end of the score rows, where removed rows have to be skipped.
    for (int64_t min : {int64_t{0}, int64_t{2500}, int64_t{9000}}) {
      std::vector<ScorePair> want;
      for (const auto& p : all)
        if (p.score >= min && want.size() < 10) want.push_back(p);
      EXPECT_EQ(db->ZRangeByScore(key, min, kMax, 0, 10).value, want) << min;
    }
  };
  {
    auto l = MustOpen(cfg);
    DB* db = l->Select(0).value;
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; ++t)
      ts.emplace_back([&, t] {
        // A fixed seed gives each thread the same commands on each run; just the interleaving with
        // the other thread and the store's background work varies.
        std::mt19937 rng(t + 1);
        const std::string key = "z" + std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
          const Bytes m = "m" + std::to_string(rng() % kMembers);
          const auto s = static_cast<int64_t>(rng() % 10000);
          // Of the sixteen draws one removes a member, one removes a range of scores and fourteen
          // add. With 300 names and 12000 rounds most adds hit an existing member and move its
          // score row.
          switch (rng() % 16) {
            case 0:
              (void)db->ZRem(key, {m});
              model[t].erase(m);
              break;
            case 1:
              (void)db->ZRemRangeByScore(key, s, s + 200);
              // Both ends are inclusive, as in the store's command, so s to s + 200 covers 201
              // scores.
              std::erase_if(model[t], [&](const auto& e) { return e.second >= s && e.second <= s + 200; });
              break;
            default:
              (void)db->ZAdd(key, {{s, m}});
              model[t][m] = s;
          }
          // Checks after 3000, 6000, 9000 and 12000 rounds, while the other thread may still be
          // writing its own set.
          if (i % 3000 == 2999) check(db, t);
        }
      });
    for (auto& t : ts) t.join();
    for (int t = 0; t < 2; ++t) check(db, t);
  }
  // The block above has closed the first store, which is needed because an open store locks its
  // directory. These reads see what reached the disk.
  auto l = MustOpen(cfg);
  for (int t = 0; t < 2; ++t) check(l->Select(0).value, t);
}

// The meta rows of hashes, lists and sorted sets are cached per key stripe.
// Four threads write and read their own keys: a few hot ones and many more
// than the cache holds (so entries are evicted and keys share stripes), with
// expiry, clearing and a purge pass running beside them; every answer must
// agree with a plain model, and so must every key after the store is
// reopened (the cache starts empty) and after a flush.
TEST(LedisThreads, CachedMetaRowsAgreeWithModelThroughPurgeAndReopen) {
  TempDir dir;
  auto clock = std::make_shared<utils::ManualClock>();
  Config cfg = DiskConfig(dir, clock);
  // Each thread has 3000 possible keys, six of them hot. The large number makes cached entries
  // give way to others, and the hot ones make cached rows be changed again and again.
  constexpr int kThreads = 4, kKeys = 3000, kHot = 6, kPhases = 4, kOps = 1500;

  struct Keys {  // one thread's keys; an absent entry is an absent key
    // exp is the expiry in Unix milliseconds; 0 means the key has none. The other two kinds follow
    // the same rule.
    struct H { std::map<Bytes, Bytes> f; int64_t exp = 0; };
    struct L { std::vector<Bytes> v; int64_t exp = 0; };
    struct Z { std::map<Bytes, int64_t> m; int64_t exp = 0; };
    std::map<Bytes, H> h;
    std::map<Bytes, L> l;
    std::map<Bytes, Z> z;
  };
  std::vector<Keys> model(kThreads);
  auto now = [&] { return clock->NowUnixMs(); };
  // Returns the entry, or null when it is absent or expired, with the deadline itself counted as
  // expired. It also erases an expired entry, so a later operator[] starts a new one without the
  // old content or expiry. Call it before the model is changed. The explicit return type is needed
  // because the branches return both nullptr and a pointer.
  auto live = [&](auto& m, const Bytes& k) -> decltype(&m.begin()->second) {
    auto it = m.find(k);
    if (it == m.end()) return nullptr;
    if (it->second.exp != 0 && it->second.exp <= now()) {
      m.erase(it);
      return nullptr;
    }
    return &it->second;
  };
  // Rounds to the nearest second: with 1500 ms left it gives 2, and with 499 ms left it gives 0.
  // Callers pass living keys and use -2 themselves for absent ones.
  auto ttl = [&](int64_t exp) { return exp == 0 ? -1 : (exp - now() + 500) / 1000; };
  auto zorder = [](const Keys::Z& z) {
    std::set<std::pair<int64_t, Bytes>> o;
    for (const auto& [m, s] : z.m) o.insert({s, m});
    std::vector<ScorePair> out;
    for (const auto& [s, m] : o) out.push_back({s, m});
    return out;
  };
  // Every key of thread t as the store has it.
  auto check_all = [&](DB* db, int t) {
    Keys& k = model[t];
    for (int i = 0; i < kKeys; ++i) {
      const Bytes key = "t" + std::to_string(t) + "k" + std::to_string(i);
      const auto* h = live(k.h, key);
      ASSERT_EQ(db->HLen(key).value, h ? static_cast<int64_t>(h->f.size()) : 0) << key;
      ASSERT_EQ(db->HTTL(key).value, h ? ttl(h->exp) : -2) << key;
      const auto* l = live(k.l, key);
      ASSERT_EQ(db->LRange(key, 0, -1).value, l ? l->v : std::vector<Bytes>{}) << key;
      const auto* z = live(k.z, key);
      ASSERT_EQ(db->ZRange(key, 0, -1).value, z ? zorder(*z) : std::vector<ScorePair>{}) << key;
      ASSERT_EQ(db->ZTTL(key).value, z ? ttl(z->exp) : -2) << key;
    }
  };
  auto run = [&](DB* db, int t, int phase) {
    // The seed differs for each phase and thread, for example 2003 for thread 3 in phase 2, so a
    // phase does not replay the one before it.
    std::mt19937 rng(1000 * phase + t);
    Keys& k = model[t];
    for (int i = 0; i < kOps; ++i) {
      // About half of the commands go to the six hot keys; the rest are spread over all 3000.
      const int n = rng() % 2 ? static_cast<int>(rng() % kHot) : static_cast<int>(rng() % kKeys);
      const Bytes key = "t" + std::to_string(t) + "k" + std::to_string(n);
      // Just twelve member names, so commands often overwrite or remove existing ones and small
      // collections really become empty.
      const Bytes item = "m" + std::to_string(rng() % 12);
      const auto score = static_cast<int64_t>(rng() % 50);
      // Expiries of 1 to 3 seconds meet a clock step of 1.5 seconds after each phase: 1 second is
      // over at the first step, while 2 and 3 seconds last until the second.
      const int64_t secs = static_cast<int64_t>(rng() % 4);  // 0 deletes
      // Expiry and clearing act alike on the three kinds.
      auto expire = [&](auto& kind, auto call) {
        // The model is asked before the store is called, so the expected answer reflects the state
        // before the command. The clock stands still while the threads run, so both sides judge
        // expiry at the same moment.
        auto* e = live(kind, key);
        ASSERT_EQ(call(), e ? 1 : 0) << key;
        if (e && secs <= 0) kind.erase(key);
        else if (e) e->exp = now() + secs * 1000;
      };
      // The store answers with the number of elements removed. The model entry is erased last,
      // because e points into it.
      auto clear = [&](auto& kind, auto size, auto call) {
        auto* e = live(kind, key);
        ASSERT_EQ(call(), e ? static_cast<int64_t>(size(*e)) : 0) << key;
        kind.erase(key);
      };
      switch (rng() % 16) {
        case 0: {
          auto* h = live(k.h, key);
          const bool is_new = !h || !h->f.count(item);
          ASSERT_EQ(db->HSet(key, item, key + item).value, is_new ? 1 : 0) << key;
          // Since live has removed an expired entry, this creates a fresh hash with no expiry; on
          // a living hash the expiry stays as it is.
          k.h[key].f[item] = key + item;
          break;
        }
        case 1: {
          auto* h = live(k.h, key);
          const int64_t had = h ? static_cast<int64_t>(h->f.erase(item)) : 0;
          ASSERT_EQ(db->HDel(key, {item}).value, had) << key;
          // Removing the last field removes the key and its expiry. Leaving an empty hash in the
          // model would make the later time to live wrong. The sorted set cases below do the same.
          if (h && h->f.empty()) k.h.erase(key);
          break;
        }
        case 2:
          expire(k.h, [&] { return db->HExpire(key, secs).value; });
          break;
        case 3:
          clear(k.h, [](const auto& e) { return e.f.size(); }, [&] { return db->HClear(key).value; });
          break;
        case 4: {
          auto* l = live(k.l, key);
          ASSERT_EQ(db->RPush(key, {item}).value, l ? static_cast<int64_t>(l->v.size()) + 1 : 1) << key;
          k.l[key].v.push_back(item);
          break;
        }
        case 5:
          expire(k.l, [&] { return db->LExpire(key, secs).value; });
          break;
        case 6:
          clear(k.l, [](const auto& e) { return e.v.size(); }, [&] { return db->LClear(key).value; });
          break;
        case 7:
        case 8: {
          auto* z = live(k.z, key);
          const bool is_new = !z || !z->m.count(item);
          ASSERT_EQ(db->ZAdd(key, {{score, item}}).value, is_new ? 1 : 0) << key;
          k.z[key].m[item] = score;
          break;
        }
        case 9: {
          auto* z = live(k.z, key);
          const int64_t had = z ? static_cast<int64_t>(z->m.erase(item)) : 0;
          ASSERT_EQ(db->ZRem(key, {item}).value, had) << key;
          if (z && z->m.empty()) k.z.erase(key);
          break;
        }
        case 10: {
          auto* z = live(k.z, key);
          int64_t gone = 0;
          if (z) gone = std::erase_if(z->m, [&](const auto& e) { return e.second >= score && e.second <= score + 10; });
          ASSERT_EQ(db->ZRemRangeByScore(key, score, score + 10).value, gone) << key;
          if (z && z->m.empty()) k.z.erase(key);
          break;
        }
        case 11: {
          auto* z = live(k.z, key);
          const bool is_new = !z || !z->m.count(item);
          // Taken before the insert, and an existing member counts too: in a set of two, adding a
          // present member again gives it score 3.
          const int64_t next = z ? static_cast<int64_t>(z->m.size()) + 1 : 1;
          ASSERT_EQ(db->ZAddNext(key, item, secs).value, is_new ? 1 : 0) << key;
          auto& nz = k.z[key];
          nz.m[item] = next;
          // The expiry is set just when the member is new and the seconds are positive; a re-score
          // leaves it alone. Here 0 means no expiry, while for the expire commands it deletes the
          // key.
          if (is_new && secs > 0) nz.exp = now() + secs * 1000;
          break;
        }
        case 12:
          expire(k.z, [&] { return db->ZExpire(key, secs).value; });
          break;
        case 13:
          clear(k.z, [](const auto& e) { return e.m.size(); }, [&] { return db->ZClear(key).value; });
          break;
        default: {  // reads
          auto* h = live(k.h, key);
          ASSERT_EQ(db->HLen(key).value, h ? static_cast<int64_t>(h->f.size()) : 0) << key;
          // The reads compare one field, the counts, a short range and a rank with the model, so a
          // stale cached meta row shows up close to the command that caused it.
          auto hv = db->HGet(key, item).value;
          ASSERT_EQ(hv.has_value(), h && h->f.count(item)) << key;
          auto* l = live(k.l, key);
          ASSERT_EQ(db->LLen(key).value, l ? static_cast<int64_t>(l->v.size()) : 0) << key;
          auto* z = live(k.z, key);
          const std::vector<ScorePair> all = z ? zorder(*z) : std::vector<ScorePair>{};
          std::vector<ScorePair> want;
          for (const auto& p : all)
            if (p.score >= score && want.size() < 3) want.push_back(p);
          ASSERT_EQ(db->ZRangeByScore(key, score, kMax, 0, 3).value, want) << key;
          ASSERT_EQ(db->ZCard(key).value, static_cast<int64_t>(all.size())) << key;
          auto rank = db->ZRank(key, item).value;
          std::optional<int64_t> want_rank;
          for (size_t r = 0; r < all.size(); ++r)
            if (all[r].member == item) want_rank = static_cast<int64_t>(r);
          ASSERT_EQ(rank, want_rank) << key;
        }
      }
    }
  };

  auto l = MustOpen(cfg);
  for (int phase = 0; phase < kPhases; ++phase) {
    // Fetched anew in each phase, because a reopen destroys the store that the previous pointer
    // came from.
    DB* db = l->Select(0).value;
    std::atomic<bool> done{false};
    // Purges without pause while the writers run. It may remove just what has expired, so no
    // answer a writer gets should change because of it.
    std::thread purger([&] {
      while (!done) (void)l->PurgeExpired();
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) ts.emplace_back([&, t] { run(db, t, phase); });
    for (auto& t : ts) t.join();
    // Set after the writers have ended, so the purge overlaps all their work. The purge thread
    // uses l and has to be joined before the store can be reset below.
    done = true;
    purger.join();
    // A fatal assertion in a thread leaves just its own function, so the main thread asks here
    // whether one failed and stops before more phases add follow-up errors.
    if (::testing::Test::HasFatalFailure()) return;
    // Moved while no test thread is running. If the clock moved during the phases, the model and
    // the store could disagree about whether a key has expired.
    clock->Advance(std::chrono::milliseconds(1500));  // some keys expire
    // Phases 1 and 3 reopen the store and check with an empty cache; phases 0 and 2 check with the
    // cache the writers left.
    if (phase % 2 == 1) {
      // The old store must be closed first: assigning directly would open the new one while the
      // directory is still locked.
      l.reset();
      l = MustOpen(cfg);
    }
    for (int t = 0; t < kThreads; ++t) {
      check_all(l->Select(0).value, t);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  ASSERT_FALSE(l->FlushAll());
  // After the flush the model is empty too, so the check shows that no key is answered from rows
  // cached before the flush.
  model.assign(kThreads, Keys{});
  for (int t = 0; t < kThreads; ++t) check_all(l->Select(0).value, t);
}

// ---------------------------------------------------------------- persistence

TEST(LedisPersistence, RefusesADirectoryHoldingOtherData) {
  TempDir dir;
  {
    rocksdb::Options opts;
    opts.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(opts, dir.path.string(), &raw).ok());
    ASSERT_TRUE(raw->Put(rocksdb::WriteOptions(), "foreign", "row").ok());
    // Closes the database and releases its lock. Otherwise the open below would fail because of
    // the lock and not because of the foreign row.
    delete raw;
  }
  Config cfg;
  cfg.data_dir = dir.path.string();
  EXPECT_EQ(Ledis::Open(cfg).err.Text(), utils::ledis::ERROR_DataFormat);
}

TEST(LedisPersistence, DataSurvivesReopen) {
  TempDir dir;
  auto clock = std::make_shared<utils::ManualClock>();
  Config cfg = DiskConfig(dir, clock);
  {
    auto l = MustOpen(cfg);
    DB* db = l->Select(0).value;
    ASSERT_FALSE(db->Set("k", "v"));
    ASSERT_EQ(db->HSet("h", "f", "v").value, 1);
    ASSERT_EQ(db->RPush("l", {"a", "b"}).value, 2);
    ASSERT_EQ(db->ZAdd("z", {{2, "b"}, {1, "a"}}).value, 2);
    ASSERT_EQ(db->ZExpire("z", 100).value, 1);
    // Database 1023 is the last valid index, so this covers the upper end of the key layout as
    // well.
    ASSERT_FALSE(l->Select(1023).value->Set("k", "last db"));
    // The store is locked while open.
    EXPECT_TRUE(Ledis::Open(cfg).err);
  }
  auto l = MustOpen(cfg);
  DB* db = l->Select(0).value;
  EXPECT_EQ(db->Get("k").value, "v");
  EXPECT_EQ(db->HGet("h", "f").value, "v");
  EXPECT_EQ(db->LRange("l", 0, -1).value, (std::vector<Bytes>{"a", "b"}));
  EXPECT_EQ(db->ZRange("z", 0, -1).value, (std::vector<ScorePair>{{1, "a"}, {2, "b"}}));
  // Still the full 100 seconds, because both stores use the same manual clock and it has not
  // moved.
  EXPECT_EQ(db->ZTTL("z").value, 100);
  EXPECT_EQ(l->Select(1023).value->Get("k").value, "last db");
  // The append has to go on behind the two stored elements, so the list's state must have been
  // read back from disk.
  EXPECT_EQ(db->RPush("l", {"c"}).value, 3);
  clock->Advance(std::chrono::seconds(100));
  EXPECT_EQ(db->ZCard("z").value, 0);
}

TEST(LedisPersistence, SetDropsAnExpiryGivenBeforeReopen) {
  TempDir dir;
  auto clock = std::make_shared<utils::ManualClock>();
  Config cfg = DiskConfig(dir, clock);
  {
    auto l = MustOpen(cfg);
    for (int d : {0, 7}) {
      DB* db = l->Select(d).value;
      ASSERT_FALSE(db->Set("reset", "v"));
      ASSERT_EQ(db->Expire("reset", 10).value, 1);
      ASSERT_FALSE(db->Set("doomed", "v"));
      ASSERT_EQ(db->Expire("doomed", 10).value, 1);
    }
  }
  auto l = MustOpen(cfg);
  // Counted before the SETs: the format row, four value rows and four expiry index rows, nine in
  // all. The SETs take it to 7, and the purge of two doomed keys with two rows each takes it to 3.
  const int64_t rows = l->RowCount().value;
  for (int d : {0, 7}) {
    DB* db = l->Select(d).value;
    ASSERT_FALSE(db->Set("reset", "w"));
    EXPECT_EQ(db->TTL("reset").value, -1);
  }
  // Each SET took its key's expiry index row with it.
  EXPECT_EQ(l->RowCount().value, rows - 2);
  clock->Advance(std::chrono::seconds(10));
  EXPECT_EQ(l->PurgeExpired().value, 2);
  EXPECT_EQ(l->RowCount().value, rows - 2 - 4);
  for (int d : {0, 7}) {
    EXPECT_EQ(l->Select(d).value->Get("reset").value, "w");
    EXPECT_EQ(l->Select(d).value->Get("doomed").value, std::nullopt);
  }
}

// Runs in the death-test child: commands return, then the process is killed
// without any chance to flush or close.
void WriteThenDie(const Config& cfg) {
  // The exit codes tell which step failed. The parent accepts nothing but death by SIGKILL, so
  // each of them fails the test. std::_Exit runs no destructors, so a failed child does not close
  // the store tidily either.
  auto opened = Ledis::Open(cfg);
  if (opened.err) std::_Exit(3);
  DB* db = opened.value->Select(0).value;
  for (int i = 0; i < 200; ++i) {
    if (db->Set("k" + std::to_string(i), "v" + std::to_string(i))) std::_Exit(4);
    if (db->ZAddNext("z", "m" + std::to_string(i), 0).err) std::_Exit(5);
  }
  // SIGKILL cannot be caught, so the store's destructor does not run. What was handed to the
  // operating system survives this, so the test covers a killed process and not a loss of power.
  kill(getpid(), SIGKILL);
}

TEST(LedisPersistence, DataSurvivesKillNine) {
  // The child re-runs this test from the start in a new process, so it finds
  // the parent's directory through the environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  const char* inherited = std::getenv("LEDIS_KILL9_DIR");
  // The child also makes a TempDir, but its path contains another process id. It has to use the
  // inherited path, or the parent would open a directory without the child's data.
  const std::string dir = inherited ? inherited : tmp.path.string();
  // Set before the death test starts, so that the child process inherits it.
  if (!inherited) setenv("LEDIS_KILL9_DIR", dir.c_str(), 1);
  Config cfg;
  cfg.data_dir = dir;
  cfg.purge_interval = std::chrono::milliseconds(0);
  EXPECT_EXIT(WriteThenDie(cfg), ::testing::KilledBySignal(SIGKILL), "");
  // Removed again so that a repeated run in this process takes its own new directory instead of
  // acting like a child.
  unsetenv("LEDIS_KILL9_DIR");
  auto l = MustOpen(cfg);
  DB* db = l->Select(0).value;
  for (int i = 0; i < 200; ++i) EXPECT_EQ(db->Get("k" + std::to_string(i)).value, "v" + std::to_string(i));
  EXPECT_EQ(db->ZCard("z").value, 200);
  // m199 was the 200th member added, so its score of 200 shows that the size stayed correct up to
  // the last write before the kill.
  EXPECT_EQ(db->ZScore("z", "m199").value, 200);
}

}  // namespace
