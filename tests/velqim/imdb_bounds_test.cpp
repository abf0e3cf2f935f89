// What the group store keeps about a group's past stays bounded, and no
// message is stored twice or lost for it: the duplicate filter lets go of
// entries by age, the record of where each list version's messages begin lets
// go of what every listed member has read past, and a store laid out before
// either was kept opens and serves as it did.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "utils/utils.h"
#include "velqim/imnew/imconfig/imconfig.h"
#include "velqim/imnew/imdb/imdb.h"
#include "velqim/test_util.h"

namespace velqim::imnew::imdb {
namespace {

namespace cfg = imconfig;
using testutil::Rep;
using utils::Bytes;
using namespace std::chrono_literals;

class BoundsTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("imdb_bounds_" + std::to_string(getpid()) + "_" +
                                                       testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(path_);
    clock_ = std::make_shared<utils::ManualClock>();
    utils::ledis::Config base;
    base.clock = clock_;
    base.purge_interval = std::chrono::milliseconds(0);
    auto [db, err] = utils::CreateLedisDB(path_.string(), base);
    ASSERT_FALSE(err) << err.Text();
    db_ = db;
    store_ = std::make_unique<IMStore>(db_, clock_);
  }
  void TearDown() override {
    store_.reset();
    db_.reset();
    std::filesystem::remove_all(path_);
  }

  int64_t Now() const { return clock_->NowUnixMs() / 1000; }

  UserMessage Msg(const std::string& content, int64_t time = 0) const {
    UserMessage m;
    m.From = A;
    m.To = G;
    m.EDPuk = Rep('e', 32);
    m.Content = content;
    m.Time = static_cast<uint64_t>(time ? time : Now());
    return m;
  }

  // Each list its own signed record, so that none is taken for a replay.
  void NewList(std::vector<AddressNet> members) {
    GroupMemberList l;
    l.GroupId = G;
    l.Sign = Rep('s', 64);
    l.Sign[0] = static_cast<char>(++lists_);
    l.Sign[1] = static_cast<char>(lists_ >> 8);
    for (const auto& m : members) {
      bean::GroupMember e;
      e.GroupId = G;
      e.MemberId = m;
      l.List.push_back(e);
    }
    auto [r, err] = store_->SaveGroupMemberList_DB(l);
    ASSERT_FALSE(err);
    ASSERT_EQ(store_->getGroupMemberVer(G), lists_);
  }

  // Pulls with receipts until a pull brings nothing and moves nothing.
  std::vector<std::string> ReadAll(const AddressNet& who) {
    std::vector<std::string> got;
    for (int i = 0; i < 50; i++) {
      const int64_t before = store_->getGroupMsgMemberVer(G, who);
      auto [l, err] = store_->GetGroupMsg_DB(UserMessage{.From = who, .To = G});
      EXPECT_FALSE(err);
      if (!l || !l->InGroup) break;
      for (const auto& m : l->List) got.push_back(m.Content);
      if (l->Read > 0) store_->AddGroupMsgMemberVer(G, who, l->Read);
      if (l->List.empty() && store_->getGroupMsgMemberVer(G, who) == before) break;
    }
    return got;
  }

  Bytes Key(char prefix) const {
    Bytes k(1, prefix);
    k.append(G);
    return k;
  }

  std::filesystem::path path_;
  std::shared_ptr<utils::ManualClock> clock_;
  std::shared_ptr<utils::LedisDB> db_;
  std::unique_ptr<IMStore> store_;
  int lists_ = 0;
  const AddressNet A = Rep('A', 32), B = Rep('B', 32), C = Rep('C', 32), G = Rep('G', 32);
};

TEST_F(BoundsTest, TheDuplicateFilterLetsGoByAgeAndAnOldCopyIsStillStoredOnce) {
  NewList({A});
  const UserMessage old = Msg("old");
  ASSERT_FALSE(store_->SaveGroupMsg_DB(old));
  ASSERT_FALSE(store_->SaveGroupMsg_DB(old));  // remembered: taken as stored
  EXPECT_EQ(store_->getGroupMsgVersion(G), 1);

  // Messages over three weeks, a few a day: the filter holds about a week.
  for (int day = 0; day < 21; day++) {
    clock_->Advance(24h);
    for (int i = 0; i < 5; i++) ASSERT_FALSE(store_->SaveGroupMsg_DB(Msg("d" + std::to_string(day) + "/" + std::to_string(i))));
    EXPECT_LE(db_->ZSetCard(Key('\x21')), 5 * 8) << day;
  }
  EXPECT_EQ(store_->getGroupMsgVersion(G), 1 + 21 * 5);

  // The first message's entry is long gone; a copy of it is still not
  // stored again, and neither is one dated before what the filter let go of.
  EXPECT_EQ(store_->SaveGroupMsg_DB(old).Text(), ERROR_group_msg_time);
  EXPECT_EQ(store_->SaveGroupMsg_DB(Msg("dated last month", Now() - 30 * 86400)).Text(), ERROR_group_msg_time);
  EXPECT_EQ(store_->getGroupMsgVersion(G), 1 + 21 * 5);
  // A sender whose clock is a few hours behind or ahead is stored; one dated
  // beyond a day ahead is not (its entry would outlive the window).
  EXPECT_FALSE(store_->SaveGroupMsg_DB(Msg("slow clock", Now() - 5 * 3600)));
  EXPECT_FALSE(store_->SaveGroupMsg_DB(Msg("fast clock", Now() + 5 * 3600)));
  EXPECT_EQ(store_->SaveGroupMsg_DB(Msg("far ahead", Now() + 2 * 86400)).Text(), ERROR_group_msg_time);
  EXPECT_EQ(store_->getGroupMsgVersion(G), 1 + 21 * 5 + 2);

  auto got = ReadAll(A);
  ASSERT_EQ(got.size(), static_cast<size_t>(1 + 21 * 5 + 2));
  EXPECT_EQ(std::count(got.begin(), got.end(), "old"), 1);
}

TEST_F(BoundsTest, AMemberOfOldListVersionsGetsItsUnreadMessagesOnceAndTheRecordShrinksOnceReadPast) {
  // A reads nothing for 40 list changes; B keeps up; each version has one
  // member of its own, who reads nothing either, until it is dropped.
  std::vector<std::string> sent;
  for (int v = 1; v <= 40; v++) {
    NewList({A, B, Rep(static_cast<char>(v), 32)});
    for (int i = 0; i < 3; i++) {
      sent.push_back("v" + std::to_string(v) + "/" + std::to_string(i));
      ASSERT_FALSE(store_->SaveGroupMsg_DB(Msg(sent.back())));
    }
    EXPECT_EQ(ReadAll(B).size(), 3u) << v;
  }
  // Every stretch is still wanted by someone (plus the built mark).
  EXPECT_EQ(db_->ZSetCard(Key('\x22')), 41);

  // C joins at list 41: it gets only what comes after, within a few pulls,
  // although 40 older versions lie before its mark.
  NewList({A, B, C});
  sent.push_back("to all");
  ASSERT_FALSE(store_->SaveGroupMsg_DB(Msg(sent.back())));
  EXPECT_EQ(ReadAll(C), (std::vector<std::string>{"to all"}));

  // A gets every message once, in order, across all the versions.
  EXPECT_EQ(ReadAll(A), sent);
  EXPECT_EQ(ReadAll(B), (std::vector<std::string>{"to all"}));

  // Once the versions' own members have read past them too, the next list
  // changes let the record of the old stretches go, a few at a time.
  for (int v = 1; v <= 40; v++) store_->AddGroupMsgMemberVer(G, Rep(static_cast<char>(v), 32), 1000);
  NewList({A, B, C});
  ASSERT_FALSE(store_->SaveGroupMsg_DB(Msg("after")));
  EXPECT_LT(db_->ZSetCard(Key('\x22')), 43);
  for (int k = 0; k < 3; k++) {
    NewList({A, B, C});
    ASSERT_FALSE(store_->SaveGroupMsg_DB(Msg("more " + std::to_string(k))));
  }
  // The built mark and the four versions nobody has read yet.
  EXPECT_EQ(db_->ZSetCard(Key('\x22')), 5);
  EXPECT_EQ(ReadAll(A), (std::vector<std::string>{"after", "more 0", "more 1", "more 2"}));
  EXPECT_EQ(ReadAll(C), (std::vector<std::string>{"after", "more 0", "more 1", "more 2"}));
}

TEST_F(BoundsTest, AStoreLaidOutBeforeTheBoundsOpensAndServesAsBefore) {
  // The earlier layout: member lists and their history, indexes and bodies
  // per list version, the counter, and a duplicate filter hash of whole
  // SHA3-256 digests; no stretch record, no bounded filter.
  NewList({A, B});
  NewList({A, C});
  auto* db = db_->GetDB();
  Bytes legacy(1, '\x09');
  legacy.append(G);
  auto put = [&](int64_t listVersion, int64_t v, const std::string& content) {
    UserMessage m = Msg(content);
    Bytes bs = m.Proto().value;
    ASSERT_FALSE(db_->Save(cfg::BuildDBKeyGroupMsgMember(G, listVersion, v), bs));
    ASSERT_FALSE(db->ZAdd(cfg::BuildDBKeyGroupMsg(G, listVersion), {{v, cfg::Decimal(v)}}).err);
    ASSERT_FALSE(db->HSet(legacy, utils::Hash_SHA3_256(bs), cfg::Decimal(v)).err);
    ASSERT_FALSE(db_->Save(cfg::BuildDBKeyGroupMsgVersion(G), cfg::Decimal(v)));
  };
  put(1, 1, "l1");
  put(1, 2, "l2");
  put(2, 3, "l3");
  ASSERT_EQ(db_->ZSetCard(Key('\x22')), 0);

  // Served as before: A was in both lists, C only in the second; B is not in
  // the current list.
  EXPECT_EQ(ReadAll(A), (std::vector<std::string>{"l1", "l2", "l3"}));
  EXPECT_EQ(ReadAll(C), (std::vector<std::string>{"l3"}));
  auto [b, berr] = store_->GetGroupMsg_DB(UserMessage{.From = B, .To = G});
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->InGroup);
  // A message the old filter knows is not stored again; new ones go on from
  // the old counter.
  EXPECT_FALSE(store_->SaveGroupMsg_DB(Msg("l2")));
  EXPECT_EQ(store_->getGroupMsgVersion(G), 3);
  ASSERT_FALSE(store_->SaveGroupMsg_DB(Msg("new")));
  EXPECT_EQ(store_->getGroupMsgVersion(G), 4);
  EXPECT_EQ(ReadAll(A), (std::vector<std::string>{"new"}));
  EXPECT_EQ(ReadAll(C), (std::vector<std::string>{"new"}));
}

TEST_F(BoundsTest, ALaggingMemberIsServedAcrossManyListVersionsInBoundedWalks) {
  for (int v = 1; v <= 300; v++) {
    NewList({A, B});
    ASSERT_FALSE(store_->SaveGroupMsg_DB(Msg("m" + std::to_string(v))));
  }
  // One pull looks at the stretch holding the mark and the next 32 only
  // (a member without a mark: the first 32).
  auto [page, err] = store_->GetGroupMsg_DB(UserMessage{.From = A, .To = G});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->List.size(), 32u);
  EXPECT_EQ(page->List.front().Content, "m1");
  EXPECT_EQ(page->Read, 32);
  store_->AddGroupMsgMemberVer(G, A, 32);
  auto [next, nerr] = store_->GetGroupMsg_DB(UserMessage{.From = A, .To = G});
  ASSERT_TRUE(next);
  ASSERT_EQ(next->List.size(), 33u);
  EXPECT_EQ(next->List.front().Content, "m33");
  store_->AddGroupMsgMemberVer(G, A, 0);
  auto all = ReadAll(A);
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all.back(), "m300");
}

}  // namespace
}  // namespace velqim::imnew::imdb
