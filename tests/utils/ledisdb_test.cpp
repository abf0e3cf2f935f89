/*
 * Checks the LedisDB wrapper through its public calls: plain keys, sorted sets, lists, hashes,
 * expiry, concurrent adds, reopening and failed opens. Most tests share a fixture that builds a
 * fresh in-memory database for each test and drives expiry through a manual clock, so no test has
 * to sleep. The open tests use real paths under the temp directory instead, because they need data
 * or a failure that lives on disk. Errors are values that convert to true on failure, so
 * ASSERT_FALSE around a write means it succeeded.
 */
#include "utils/ledisdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "utils/clock.h"

namespace utils::ledis {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// ScorePair. A failed comparison then prints pairs such as c:3.
void PrintTo(const ScorePair& p, std::ostream* os) { *os << p.member << ":" << p.score; }
}  // namespace utils::ledis

namespace {

using utils::Bytes;
using utils::LedisDB;
using utils::ledis::ScorePair;

// Reserves a path without creating it. Process id plus counter keeps parallel runs and several
// instances apart, and clearing it on construction drops leftovers from a crashed run that had the
// same id.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("ledisdb_test_" + std::to_string(getpid()) + "_" + std::to_string(++n));
    std::filesystem::remove_all(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Drops the scores for checks where only membership and order matter.
std::vector<Bytes> Members(const std::vector<ScorePair>& v) {
  std::vector<Bytes> out;
  for (const auto& p : v) out.push_back(p.member);
  return out;
}

class LedisDBTest : public ::testing::Test {
 protected:
  // The clock's member initializer runs before this body, so it is ready to be passed in. EXPECT
  // is used because ASSERT returns from the function, which a constructor does not allow.
  LedisDBTest() {
    utils::ledis::Config base;
    base.in_memory = true;
    base.clock = clock;
    base.purge_interval = std::chrono::milliseconds(0);
    auto [l, err] = utils::CreateLedisDB("imdb", base);
    EXPECT_FALSE(err) << err.Text();
    db = l;
  }
  std::shared_ptr<utils::ManualClock> clock = std::make_shared<utils::ManualClock>();
  std::shared_ptr<LedisDB> db;
};

TEST_F(LedisDBTest, PlainKeys) {
  EXPECT_EQ(db->Find("k").value, "");  // missing: empty, no error
  EXPECT_FALSE(db->Find("k").err);
  EXPECT_TRUE(db->CheckNullDB("k").value);
  EXPECT_FALSE(db->CheckHashExist("k").value);

  ASSERT_FALSE(db->Save("k", "one"));
  ASSERT_FALSE(db->Save("k", "two"));
  EXPECT_EQ(db->Find("k").value, "two");
  EXPECT_FALSE(db->CheckNullDB("k").value);
  EXPECT_TRUE(db->CheckHashExist("k").value);

  ASSERT_FALSE(db->Save("k", std::nullopt));  // absent value: stored as empty
  EXPECT_EQ(db->Find("k").value, "");
  EXPECT_TRUE(db->CheckHashExist("k").value);

  ASSERT_FALSE(db->Remove("k"));
  EXPECT_TRUE(db->CheckNullDB("k").value);
  // Removing a key that is already gone is not an error.
  EXPECT_FALSE(db->Remove("k"));

  // The result counts keys that received an expiry: 0 for a missing key, 1 for a present one.
  EXPECT_EQ(db->SetExpire("nope", 10).value, 0);
  ASSERT_FALSE(db->Save("k", "v"));
  EXPECT_EQ(db->SetExpire("k", 10).value, 1);

  EXPECT_EQ(db->Save("", "v").Text(), utils::ledis::ERROR_KeySize);
  EXPECT_EQ(db->Find(Bytes(1025, 'k')).err.Text(), utils::ledis::ERROR_KeySize);
}

TEST_F(LedisDBTest, AutoincrementNumbersMembersInOrderOfAdding) {
  const std::string set = "\x03sender-set";
  ASSERT_FALSE(db->AddZSetAutoincrId(set, "a", 2592000));
  ASSERT_FALSE(db->AddZSetAutoincrId(set, "b", 2592000));
  ASSERT_FALSE(db->AddZSetAutoincrId(set, "c", 2592000));
  // Each new member scores count + 1, giving 1, 2, 3, and this call returns the highest first.
  EXPECT_EQ(db->GetZSetAll(set).value, (std::vector<ScorePair>{{3, "c"}, {2, "b"}, {1, "a"}}));
  // The arguments are lowest score, highest score and limit, with results ascending. In the next
  // check the limit of 2 cuts off "c".
  EXPECT_EQ(db->GetZSetPage(set, 2, 3, 10).value, (std::vector<ScorePair>{{2, "b"}, {3, "c"}}));
  EXPECT_EQ(db->GetZSetPage(set, 1, 3, 2).value, (std::vector<ScorePair>{{1, "a"}, {2, "b"}}));
  // This is the zero-based ascending position, not the score: "a" has score 1 but position 0. An
  // absent member gives -1.
  EXPECT_EQ(db->GetZSetByMember(set, "a").value, 0);
  EXPECT_EQ(db->GetZSetByMember(set, "zz").value, -1);
  // Range arguments are positions, and negative ones count from the end, so -1 is the last member.
  EXPECT_EQ(db->GetRangeZSet(set, -1, -1).value, (std::vector<ScorePair>{{3, "c"}}));
  EXPECT_EQ(db->ZSetCard(set), 3);

  // Adding a present member fails and moves it to count + 1.
  EXPECT_EQ(db->AddZSetAutoincrId(set, "a", 2592000).Text(), "add failt");
  EXPECT_EQ(db->GetRangeZSet(set, 0, -1).value, (std::vector<ScorePair>{{2, "b"}, {3, "c"}, {4, "a"}}));
  // Read-all covers scores 0 .. count (3), so "a" at 4 is left out.
  EXPECT_EQ(db->GetZSetAll(set).value, (std::vector<ScorePair>{{3, "c"}, {2, "b"}}));
  EXPECT_EQ(db->GetDB()->ZTTL(set).value, 2592000);
}

TEST_F(LedisDBTest, SortedSets) {
  ASSERT_FALSE(db->AddZSet("z", "b", 2));
  ASSERT_FALSE(db->AddZSet("z", "a", 2));
  ASSERT_FALSE(db->AddZSet("z", "ab", 2));
  ASSERT_FALSE(db->AddZSet("z", "neg", -1));
  EXPECT_EQ(db->AddZSet("z", "b", 3).Text(), "add failt");  // re-scored all the same
  // Equal scores: ascending member bytes.
  EXPECT_EQ(Members(db->GetZSetPage("z", 0, 10, 10).value), (std::vector<Bytes>{"a", "ab", "b"}));
  EXPECT_EQ(Members(db->GetZSetPage("z", 2, 2, 10).value), (std::vector<Bytes>{"a", "ab"}));
  // Only scores 0 .. count are read back; the negative one is left out.
  EXPECT_EQ(db->GetZSetAll("z").value, (std::vector<ScorePair>{{3, "b"}, {2, "ab"}, {2, "a"}}));
  EXPECT_EQ(db->ZSetCard("z"), 4);
  // Position 3, after "neg", "a" and "ab"; it merely coincides with the score of "b".
  EXPECT_EQ(db->GetZSetByMember("z", "b").value, 3);
  EXPECT_EQ(Members(db->GetRangeZSet("z", 0, -1).value), (std::vector<Bytes>{"neg", "a", "ab", "b"}));
  EXPECT_EQ(Members(db->GetRangeZSet("z", 1, -2).value), (std::vector<Bytes>{"a", "ab"}));

  // The bounds are scores here, so both "a" and "ab" go. Read as positions, 2 to 2 would remove
  // "ab" alone.
  ASSERT_FALSE(db->DelZSet("z", 2, 2));
  EXPECT_EQ(Members(db->GetRangeZSet("z", 0, -1).value), (std::vector<Bytes>{"neg", "b"}));
  // Absent members are skipped without an error.
  ASSERT_FALSE(db->DelZSetByMembers("z", {"neg", "nope"}));
  EXPECT_EQ(db->ZSetCard("z"), 1);
  ASSERT_FALSE(db->DelZSetAll("z"));
  EXPECT_EQ(db->ZSetCard("z"), 0);
  EXPECT_TRUE(db->GetZSetAll("z").value.empty());

  EXPECT_EQ(db->AddZSet("z", "", 1).Text(), utils::ledis::ERROR_MemberSize);
  EXPECT_EQ(db->GetZSetByMember("z", Bytes(1025, 'm')).err.Text(), utils::ledis::ERROR_MemberSize);
  EXPECT_EQ(db->ZSetCard(""), 0);  // errors read as 0
}

TEST_F(LedisDBTest, ListsAndHashes) {
  EXPECT_EQ(db->Rpush("l", "x").value, 1);
  EXPECT_EQ(db->Rpush("l", "y").value, 2);
  EXPECT_EQ(db->LRange("l", 0, -1).value, (std::vector<Bytes>{"x", "y"}));
  EXPECT_EQ(db->LRange("l", -1, -1).value, (std::vector<Bytes>{"y"}));
  EXPECT_TRUE(db->LRange("nope", 0, -1).value.empty());

  // Hashes are reached through the database handle.
  utils::ledis::DB* d = db->GetDB();
  ASSERT_NE(d, nullptr);
  // The escape ends at "g", which is not a hex digit; a name starting with a to f would be
  // swallowed into it. HSet returns 1 for a new field and 0 for an overwrite.
  EXPECT_EQ(d->HSet("\x0cgroup", "1", "list v1").value, 1);
  EXPECT_EQ(d->HSet("\x0cgroup", "1", "list v1'").value, 0);
  EXPECT_EQ(d->HGet("\x0cgroup", "1").value, "list v1'");
  // A missing field is nullopt, unlike Find, which gives an empty value for a missing key.
  EXPECT_EQ(d->HGet("\x0cgroup", "2").value, std::nullopt);
}

TEST_F(LedisDBTest, ExpiredSetStartsFreshAndSaveClearsExpiry) {
  ASSERT_FALSE(db->AddZSetAutoincrId("s", "a", 2592000));
  ASSERT_FALSE(db->AddZSetAutoincrId("s", "b", 2592000));
  // Advancing by exactly the lifetime is enough: a key counts as expired at its deadline, not just
  // after it.
  clock->Advance(std::chrono::seconds(2592000));
  EXPECT_TRUE(db->GetZSetAll("s").value.empty());
  EXPECT_EQ(db->ZSetCard("s"), 0);
  EXPECT_EQ(db->GetZSetByMember("s", "a").value, -1);
  // The expired members no longer count, so "b" is accepted again and numbering restarts at 1.
  ASSERT_FALSE(db->AddZSetAutoincrId("s", "b", 2592000));
  EXPECT_EQ(db->GetZSetAll("s").value, (std::vector<ScorePair>{{1, "b"}}));

  ASSERT_FALSE(db->Save("k", "v"));
  ASSERT_EQ(db->SetExpire("k", 60).value, 1);
  clock->Advance(std::chrono::seconds(60));
  EXPECT_TRUE(db->CheckNullDB("k").value);
  EXPECT_EQ(db->Find("k").value, "");
  ASSERT_FALSE(db->Save("k", "again"));
  // The earlier 60-second expiry must not carry over to the rewritten key, so it still reads back
  // a year later.
  clock->Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(db->Find("k").value, "again");
}

TEST_F(LedisDBTest, ConcurrentAutoincrementGivesEveryMemberItsOwnScore) {
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> ts;
  std::atomic<int> failed{0}, same_ok{0};
  // The thread number is captured by value because the loop changes it while workers run. Workers
  // only bump atomics, and the totals are checked after the joins.
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (db->AddZSetAutoincrId("s", std::to_string(t) + ":" + std::to_string(i), 60)) ++failed;
        // Everyone adds the same member too: exactly one of them succeeds.
        if (!db->AddZSetAutoincrId("same" + std::to_string(i), "m", 60)) ++same_ok;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(same_ok, kEach);
  auto all = db->GetZSetAll("s").value;
  // Reading the count and adding must act as one step, or two threads could take the same score.
  // 1600 distinct scores with minimum 1 and maximum 1600 leave no room for gaps or duplicates.
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  std::set<int64_t> scores;
  for (const auto& p : all) scores.insert(p.score);
  EXPECT_EQ(scores.size(), all.size());
  EXPECT_EQ(*scores.begin(), 1);
  EXPECT_EQ(*scores.rbegin(), kThreads * kEach);
}

TEST(LedisDBOpen, OpensOnceAndSurvivesReopen) {
  // Declared before the databases so that it is destroyed last, after the handles below are
  // released.
  TempDir dir;
  {
    auto [db, err] = utils::CreateLedisDB(dir.path.string());
    ASSERT_FALSE(err) << err.Text();
    utils::ledis::DB* first = db->GetDB();
    EXPECT_FALSE(db->InitDB());  // later calls do nothing
    EXPECT_EQ(db->GetDB(), first);
    EXPECT_EQ(db->GetDB()->Index(), 0);
    ASSERT_FALSE(db->Save("k", "v"));
    ASSERT_FALSE(db->AddZSetAutoincrId("s", "a", 3600));
    ASSERT_FALSE(db->AddZSetAutoincrId("s", "b", 3600));
    ASSERT_EQ(db->Rpush("l", "x").value, 1);
    ASSERT_EQ(db->GetDB()->HSet("h", "f", "v").value, 1);
  }
  auto [db, err] = utils::CreateLedisDB(dir.path.string());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(db->Find("k").value, "v");
  EXPECT_EQ(db->GetZSetAll("s").value, (std::vector<ScorePair>{{2, "b"}, {1, "a"}}));
  EXPECT_EQ(db->LRange("l", 0, -1).value, std::vector<Bytes>{"x"});
  EXPECT_EQ(db->GetDB()->HGet("h", "f").value, "v");
  // Numbering continues from the two stored members, so "c" gets 3.
  ASSERT_FALSE(db->AddZSetAutoincrId("s", "c", 3600));
  EXPECT_EQ(db->GetRangeZSet("s", -1, -1).value, (std::vector<ScorePair>{{3, "c"}}));
}

TEST(LedisDBOpen, FailedOpenIsReportedOnceAndLeavesNoDatabase) {
  TempDir dir;
  std::filesystem::create_directories(dir.path);
  const std::string file = (dir.path / "not-a-dir").string();
  // The temporary stream closes at the end of the statement, so a regular file already occupies
  // the path when the open is tried.
  std::ofstream(file) << "x";

  EXPECT_TRUE(utils::CreateLedisDB(file).err);

  LedisDB db(file);
  // Only the first call reports the failure. The second returns no error although nothing is open,
  // so a caller must look at GetDB for null.
  EXPECT_TRUE(db.InitDB());
  EXPECT_FALSE(db.InitDB());
  EXPECT_EQ(db.GetDB(), nullptr);
  EXPECT_EQ(db.Save("k", "v").Text(), utils::ERROR_LedisNotOpen);
  EXPECT_EQ(db.Find("k").err.Text(), utils::ERROR_LedisNotOpen);
  EXPECT_EQ(db.AddZSetAutoincrId("s", "a", 1).Text(), utils::ERROR_LedisNotOpen);
  EXPECT_EQ(db.GetZSetAll("s").err.Text(), utils::ERROR_LedisNotOpen);
  EXPECT_EQ(db.ZSetCard("s"), 0);
}

}  // namespace
