#include "velqim/imnew/imdb/imdb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "velqim/imnew/imconfig/imconfig.h"
#include "velqim/test_util.h"

namespace velqim::imnew::imdb {
namespace {

namespace cfg = imconfig;
using testutil::Rep;
using utils::Bytes;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("imdb_test_" + std::to_string(getpid()) + "_" + std::to_string(++n));
    std::filesystem::remove_all(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<utils::ManualClock>();
    utils::ledis::Config base;
    base.clock = clock_;
    base.purge_interval = std::chrono::milliseconds(0);
    auto [db, err] = utils::CreateLedisDB(dir_.path.string(), base);
    ASSERT_FALSE(err) << err.Text();
    db_ = db;
    store_ = std::make_unique<IMStore>(db_, clock_);
  }

  static UserMessage Msg(const AddressNet& from, const AddressNet& to, uint64_t version, std::string content = "") {
    UserMessage m;
    m.From = from;
    m.To = to;
    m.EDPuk = Rep('e', 32);
    m.Version = version;
    m.Content = content.empty() ? "m" + std::to_string(version) : content;
    m.Time = 1700000000;
    return m;
  }

  void Receipt(const AddressNet& from, const AddressNet& to, uint64_t version) {
    UserMessageList l;
    UserMessage r;
    r.From = from;
    r.To = to;
    r.Version = version;
    l.List.push_back(r);
    ASSERT_FALSE(store_->SaveUserMessageReceipt(l));
  }

  std::vector<uint64_t> Versions(const UserMessageList& l) {
    std::vector<uint64_t> out;
    for (const auto& m : l.List) out.push_back(m.Version);
    return out;
  }

  TempDir dir_;
  std::shared_ptr<utils::ManualClock> clock_;
  std::shared_ptr<utils::LedisDB> db_;
  std::unique_ptr<IMStore> store_;
  const AddressNet A = Rep('A', 32), B = Rep('B', 32), C = Rep('C', 32), T = Rep('T', 32);
};

std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i <= to; i++) v.push_back(i);
  return v;
}

// ---- users ----

TEST_F(StoreTest, UserInfoFriendListAndGroupList) {
  UserMessage info = Msg({}, A, 3, "profile");
  ASSERT_FALSE(store_->SaveUserInfo(info));
  auto [bs, err] = store_->FindUserInfo(A);
  ASSERT_FALSE(err);
  EXPECT_EQ(bs, info.Proto().value);
  EXPECT_EQ(db_->GetDB()->HGet("U", A).value, std::optional<Bytes>(A));

  // An empty owner goes under the bare prefix and stays out of "U".
  UserMessage anon = Msg({}, {}, 1, "x");
  ASSERT_FALSE(store_->SaveUserInfo(anon));
  EXPECT_EQ(db_->Find(Bytes("\x01", 1)).value, anon.Proto().value);
  EXPECT_EQ(db_->GetDB()->HLen("U").value, 1);

  auto [none, nerr] = store_->FindUserInfo(B);
  EXPECT_FALSE(nerr);
  EXPECT_TRUE(none.empty());

  UserMessage friends = Msg({}, A, 1, "friends");
  ASSERT_FALSE(store_->SaveUserFriendList(friends));
  EXPECT_EQ(store_->FindUserFriendList(A).value, friends.Proto().value);
  UserMessage groups = Msg({}, A, 1, "groups");
  ASSERT_FALSE(store_->SaveGroupList(groups));
  EXPECT_EQ(store_->FindGroupList(A).value, groups.Proto().value);
  EXPECT_TRUE(store_->FindGroupList(B).value.empty());
}

// ---- offline direct messages ----

TEST_F(StoreTest, MessageBelowReadMarkLimitIsNotStored) {
  ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, 1500)));
  Receipt(A, T, 1500);
  ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, 501)));  // 1500 < 1501: stored
  ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, 500)));  // 1500 = 500 + 1000: refused
  EXPECT_EQ(db_->ZSetCard(cfg::BuildDBKeyUserMsg(A, T)), 2);
  EXPECT_TRUE(db_->Find(cfg::BuildDBKeyUserMsgMember(A, T, 500)).value.empty());

  // A refused message still places its sender in the receiver's set (here
  // after the set has expired).
  ASSERT_FALSE(store_->SaveUserMessage(Msg(B, T, 1)));
  clock_->Advance(std::chrono::seconds(cfg::Msg_expire + 1));
  ASSERT_FALSE(store_->SaveUserMessage(Msg(B, T, 2)));
  ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, 1)));
  EXPECT_EQ(db_->ZSetCard(cfg::BuildDBKeyUserMsg(A, T)), 2);
  EXPECT_EQ(db_->GetZSetByMember(cfg::BuildDBKeyUserMsgList(T), A).value, 1);
}

TEST_F(StoreTest, SameVersionTwiceKeepsOneEntryAndTheSecondBody) {
  ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, 127)));
  Receipt(A, T, 127);  // the page then starts at 128, whose body key ends in two bytes
  ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, 128, "first")));
  ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, 128, "second")));
  EXPECT_EQ(db_->ZSetCard(cfg::BuildDBKeyUserMsg(A, T)), 2);
  auto [l, err] = store_->GetUserMessage(T);
  ASSERT_FALSE(err);
  ASSERT_EQ(l->List.size(), 1u);
  EXPECT_EQ(l->List[0].Content, "second");
  EXPECT_EQ(db_->Find(cfg::BuildDBKeyUserMsgMember(A, T, 128)).value, Msg(A, T, 128, "second").Proto().value);
}

TEST_F(StoreTest, UnreadWalkNewestSenderFirstAndHoldsServedConversations) {
  for (const auto& s : {A, B, C}) {
    for (uint64_t v = 1; v <= 60; v++) ASSERT_FALSE(store_->SaveUserMessage(Msg(s, T, v)));
  }
  auto [first, err] = store_->GetUserMessage(T);
  ASSERT_FALSE(err);
  ASSERT_EQ(first->List.size(), 120u);
  EXPECT_EQ(first->List[0].From, C);
  EXPECT_EQ(first->List[59].From, C);
  EXPECT_EQ(first->List[60].From, B);
  EXPECT_EQ(first->List[119].Version, 60u);

  clock_->Advance(std::chrono::seconds(6000));
  auto [second, err2] = store_->GetUserMessage(T);
  ASSERT_FALSE(err2);
  ASSERT_EQ(second->List.size(), 120u);
  EXPECT_EQ(second->List[0].From, B);
  EXPECT_EQ(second->List[60].From, A);

  // Past the hold, C is served again.
  clock_->Advance(std::chrono::seconds(1));
  auto [third, err3] = store_->GetUserMessage(T);
  ASSERT_FALSE(err3);
  EXPECT_EQ(third->List.at(0).From, C);
}

TEST_F(StoreTest, PagesStartAfterTheReadMarkAndServedPagesAreHeld) {
  for (uint64_t v = 1; v <= 150; v++) ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, v)));
  // A page that fills the answer ends the walk before the hold is noted.
  EXPECT_EQ(Versions(*store_->GetUserMessage(T).value), Range(1, 100));
  EXPECT_EQ(Versions(*store_->GetUserMessage(T).value), Range(1, 100));

  Receipt(A, T, 100);
  EXPECT_EQ(Versions(*store_->GetUserMessage(T).value), Range(101, 150));
  // Held now: nothing until a receipt is stored or the hold runs out.
  EXPECT_TRUE(store_->GetUserMessage(T).value->List.empty());

  // A lower receipt or one of version 0 is skipped and keeps the hold; an
  // equal one is stored again and clears it.
  Receipt(A, T, 50);
  Receipt(A, T, 0);
  EXPECT_EQ(store_->unReadNum(A, T), 100u);
  EXPECT_TRUE(store_->GetUserMessage(T).value->List.empty());
  Receipt(A, T, 100);
  EXPECT_EQ(Versions(*store_->GetUserMessage(T).value), Range(101, 150));

  // No receipts list: nothing stored, no error.
  EXPECT_FALSE(store_->SaveUserMessageReceipt(std::nullopt));
}

// Receipts carry no signature: what a peer can do with one is bounded by
// what the conversation holds.
TEST_F(StoreTest, ReceiptsOnlyForHeldConversationsAndNeverPastTheirLastMessage) {
  for (uint64_t v = 1; v <= 3; v++) ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, v)));
  struct Case {
    const char* name;
    AddressNet from;
    uint64_t version;
    uint64_t mark;  // A's read mark afterwards
  };
  const Case cases[] = {
      {"no message of B to T: nothing kept", B, 2, 0},
      {"far past the last message: cut to it", A, uint64_t(1) << 62, 3},
      {"below the stored mark: skipped", A, 1, 3},
  };
  for (const auto& c : cases) {
    Receipt(c.from, T, c.version);
    EXPECT_EQ(store_->unReadNum(A, T), c.mark) << c.name;
  }
  EXPECT_TRUE(db_->Find(cfg::BuildDBKeyUserMsgReceipt(B, T)).value.empty());
  EXPECT_EQ(db_->GetZSetByMember(cfg::BuildDBKeyUserMsgList(T), B).value, -1);

  // The conversation goes on: the next message is kept and served.
  ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, 4)));
  EXPECT_EQ(Versions(*store_->GetUserMessage(T).value), (std::vector<uint64_t>{4}));

  // A flood of receipts for made-up conversations writes nothing.
  UserMessageList flood;
  for (int i = 0; i < 1000; i++) {
    UserMessage e;
    e.From = Rep('x', 28) + std::string(reinterpret_cast<const char*>(&i), 4);
    e.To = Rep('y', 28) + std::string(reinterpret_cast<const char*>(&i), 4);
    e.Version = 1;
    flood.List.push_back(e);
  }
  ASSERT_FALSE(store_->SaveUserMessageReceipt(flood));
  for (const auto& e : flood.List) {
    ASSERT_TRUE(db_->Find(cfg::BuildDBKeyUserMsgReceipt(e.From, e.To)).value.empty());
    ASSERT_EQ(db_->ZSetCard(cfg::BuildDBKeyUserMsgList(e.To)), 0);
  }
}

// One fetch walks at most kSendersPerFetch senders, the newest first.
TEST_F(StoreTest, UnreadWalkIsBoundedInSenders) {
  ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, 1)));  // the oldest sender, one unread message
  auto readOut = [&](int i) {
    const AddressNet s = Rep('r', 28) + std::string(reinterpret_cast<const char*>(&i), 4);
    ASSERT_FALSE(store_->SaveUserMessage(Msg(s, T, 1)));
    Receipt(s, T, 1);
  };
  for (int i = 0; i < kSendersPerFetch - 1; i++) readOut(i);
  auto within = store_->GetUserMessage(T).value;
  ASSERT_EQ(within->List.size(), 1u);
  EXPECT_EQ(within->List[0].From, A);

  clock_->Advance(std::chrono::seconds(kReceiptHoldSeconds + 1));
  readOut(kSendersPerFetch - 1);
  EXPECT_TRUE(store_->GetUserMessage(T).value->List.empty());
}

// The served-conversation map keeps the newest marks within its bound; a
// conversation whose mark went is only served again sooner.
TEST_F(StoreTest, ServedConversationsAreBounded) {
  IMStore small(db_, clock_, {}, 10);
  for (int i = 0; i < 8; i++) ASSERT_FALSE(small.SaveUserMessage(Msg(Rep('s', 31) + Bytes(1, char(i)), T, 1)));
  // Within the bound every served conversation is held.
  EXPECT_EQ(small.GetUserMessage(T).value->List.size(), 8u);
  EXPECT_TRUE(small.GetUserMessage(T).value->List.empty());
  EXPECT_EQ(small.ReceiptMapSize(), 8u);
  // Past it the oldest marks go first: the newest-first walk of 17 new
  // conversations pushes out the 8 held ones before it reaches them, so all
  // are served again, and so on every fetch while more are unread than the
  // bound holds.
  for (int i = 8; i < 25; i++) ASSERT_FALSE(small.SaveUserMessage(Msg(Rep('s', 31) + Bytes(1, char(i)), T, 1)));
  for (int fetch = 0; fetch < 2; fetch++) {
    EXPECT_EQ(small.GetUserMessage(T).value->List.size(), 25u) << fetch;
    EXPECT_EQ(small.ReceiptMapSize(), 10u) << fetch;
  }
}

TEST_F(StoreTest, LastVersionOfConversation) {
  auto [none, err] = store_->GetMsgLastDB(A, T);
  EXPECT_FALSE(err);
  EXPECT_FALSE(none);
  ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, 9)));
  ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, 3)));
  auto [last, lerr] = store_->GetMsgLastDB(A, T);
  ASSERT_FALSE(lerr);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, UserMessage{.Version = 9});
}

TEST_F(StoreTest, SenderSetExpiresAfterThirtyDays) {
  ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, 1)));
  ASSERT_FALSE(store_->SaveUserMessage(Msg(B, T, 1)));
  clock_->Advance(std::chrono::seconds(cfg::Msg_expire + 1));
  auto [gone, err] = store_->GetUserMessage(T);
  ASSERT_FALSE(err);
  EXPECT_TRUE(gone->List.empty());
  // The conversation's data stays: the next message brings its sender back
  // and its unread messages are served from the mark.
  ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, 2)));
  auto [back, berr] = store_->GetUserMessage(T);
  ASSERT_FALSE(berr);
  EXPECT_EQ(Versions(*back), (std::vector<uint64_t>{1, 2}));
}

TEST_F(StoreTest, VersionsWithoutScalarValueDoNotOverwriteOthers) {
  const uint64_t versions[] = {65, (1ull << 32) + 65, 0xd800, 0xd801};
  for (uint64_t v : versions) ASSERT_FALSE(store_->SaveUserMessage(Msg(A, T, v)));
  for (uint64_t v : versions) {
    EXPECT_EQ(db_->Find(cfg::BuildDBKeyUserMsgMember(A, T, v)).value, Msg(A, T, v).Proto().value) << v;
  }
  EXPECT_EQ(db_->ZSetCard(cfg::BuildDBKeyUserMsg(A, T)), 4);
  Receipt(A, T, 0xd7ff);
  EXPECT_EQ(Versions(*store_->GetUserMessage(T).value), (std::vector<uint64_t>{0xd800, 0xd801}));
}

TEST(IMStoreClosed, EveryOperationReportsTheClosedStore) {
  IMStore s(nullptr);
  const Bytes id(32, 'x');
  EXPECT_EQ(s.SaveUserInfo(UserMessage{.To = id}).Text(), utils::ERROR_LedisNotOpen);
  EXPECT_TRUE(s.FindUserInfo(id).err);
  EXPECT_TRUE(s.SaveUserMessage(UserMessage{.From = id, .To = id}));
  EXPECT_TRUE(s.GetUserMessage(id).err);
  EXPECT_TRUE(s.SaveGroupMsg_DB(UserMessage{.To = id}));
  EXPECT_TRUE(s.SaveGroupMemberList_DB(GroupMemberList{}).err);
  EXPECT_TRUE(s.FindGroupInfo_DB(id).err);
  auto [none, err] = s.GetGroupMsg_DB(UserMessage{.From = id, .To = id});
  EXPECT_FALSE(none);
}

TEST(IMStoreProcess, OpensOnceOnTheGivenDirectory) {
  TempDir a, b;
  utils::ledis::Config base;
  base.purge_interval = std::chrono::milliseconds(0);
  base.in_memory = true;  // the process keeps it open past the test
  EXPECT_TRUE(Default().SaveUserInfo(UserMessage{.To = Bytes(32, 'u')}));
  ASSERT_FALSE(InitDB(a.path.string(), base));
  ASSERT_FALSE(Default().SaveUserInfo(UserMessage{.To = Bytes(32, 'u'), .Version = 1}));
  EXPECT_FALSE(InitDB(b.path.string(), base));
  EXPECT_EQ(Default().Ledis()->Path(), a.path.string());
  EXPECT_FALSE(std::filesystem::exists(b.path));
}

// ---- groups ----

class GroupStoreTest : public StoreTest {
 protected:
  const AddressNet G = Rep('G', 32);

  GroupMemberList List(std::vector<AddressNet> members) {
    GroupMemberList l;
    l.GroupId = G;
    l.Sign = Rep('s', 64);
    for (const auto& m : members) {
      bean::GroupMember e;
      e.GroupId = G;
      e.MemberId = m;
      e.MemberStatus = bean::GroupMember_MASSES;
      l.List.push_back(e);
    }
    return l;
  }

  void Store(const GroupMemberList& l, int64_t wantVersion) {
    auto [r, err] = store_->SaveGroupMemberList_DB(l);
    ASSERT_FALSE(err);
    EXPECT_EQ(r, (ResultMsg{200, ""}));
    EXPECT_EQ(store_->getGroupMemberVer(G), wantVersion);
  }

  void Send(int n, int from = 1) {
    for (int i = from; i < from + n; i++) ASSERT_FALSE(store_->SaveGroupMsg_DB(Msg(A, G, 0, "g" + std::to_string(i))));
  }

  UserMessageList Pull(const AddressNet& m) {
    auto [l, err] = store_->GetGroupMsg_DB(UserMessage{.From = m, .To = G});
    EXPECT_FALSE(err);
    EXPECT_TRUE(l);
    return l.value_or(UserMessageList{});
  }

  std::vector<std::string> Contents(const UserMessageList& l) {
    std::vector<std::string> out;
    for (const auto& m : l.List) out.push_back(m.Content);
    return out;
  }
};

TEST_F(GroupStoreTest, MemberListsAreVersionedAndLimited) {
  std::vector<AddressNet> hundred;
  for (int i = 0; i < 100; i++) hundred.push_back(Rep(static_cast<char>(i), 32));
  Store(List(hundred), 1);

  auto longer = hundred;
  longer.push_back(Rep('z', 32));
  auto [r, err] = store_->SaveGroupMemberList_DB(List(longer));
  ASSERT_FALSE(err);
  EXPECT_EQ(r, (ResultMsg{50001, "成员最大数量超出限制(100)"}));
  EXPECT_EQ(store_->getGroupMemberVer(G), 1);

  GroupMemberList q;
  q.GroupId = G;
  auto [bs, ferr] = store_->FindGroupMemberList_DB(q);
  ASSERT_FALSE(ferr);
  EXPECT_EQ(q.Version, 1);
  auto stored = *bean::ParseGroupMemberList(bs).value;
  EXPECT_EQ(stored.Version, 1);
  EXPECT_EQ(stored.Sign, Rep('s', 64));
  EXPECT_EQ(stored.List.size(), 100u);

  Store(List({}), 2);
  EXPECT_EQ(db_->LRange(cfg::BuildDBKeyGroupVersion(G), 0, -1).value, (std::vector<Bytes>{"1", "2"}));
  // Asking for an older version by number.
  q.Version = 1;
  EXPECT_EQ(store_->FindGroupMemberList_DB(q).value, bs);
  // A pull of a group whose list is empty: not in the group.
  Send(1);
  auto p = Pull(A);
  EXPECT_FALSE(p.InGroup);
  EXPECT_TRUE(p.List.empty());
}

TEST_F(GroupStoreTest, GroupWithoutMemberList) {
  GroupMemberList q;
  q.GroupId = G;
  auto [bs, err] = store_->FindGroupMemberList_DB(q);
  EXPECT_FALSE(err);
  EXPECT_TRUE(bs.empty());
  auto [l, lerr] = store_->GetGroupMsg_DB(UserMessage{.From = A, .To = G});
  EXPECT_FALSE(lerr);
  EXPECT_FALSE(l);
  Send(1);
  EXPECT_EQ(db_->ZSetCard(cfg::BuildDBKeyGroupMsg(G, 0)), 1);
  EXPECT_EQ(db_->Find(cfg::BuildDBKeyGroupMsgVersion(G)).value, "1");
}

TEST_F(GroupStoreTest, PullsWalkPagesFromTheMarkTheReceiptsMove) {
  Store(List({A, B}), 1);
  Send(150);
  auto p1 = Pull(A);
  ASSERT_EQ(p1.List.size(), 100u);
  EXPECT_EQ(p1.List.front().Content, "g1");
  EXPECT_EQ(p1.List.back().Content, "g100");
  EXPECT_EQ(p1.Read, 100);
  EXPECT_TRUE(p1.InGroup);
  // Serving does not move the mark: a page whose answer was lost comes again.
  EXPECT_EQ(store_->getGroupMsgMemberVer(G, A), 0);
  EXPECT_EQ(Contents(Pull(A)), Contents(p1));

  store_->AddGroupMsgMemberVer(G, A, p1.Read);
  EXPECT_EQ(store_->getGroupMsgMemberVer(G, A), 101);
  auto p2 = Pull(A);
  ASSERT_EQ(p2.List.size(), 50u);
  EXPECT_EQ(p2.List.front().Content, "g101");
  EXPECT_EQ(p2.Read, 150);

  store_->AddGroupMsgMemberVer(G, A, p2.Read);
  auto p3 = Pull(A);
  EXPECT_TRUE(p3.List.empty());
  EXPECT_EQ(p3.Read, 0);
  EXPECT_TRUE(p3.InGroup);
  EXPECT_EQ(store_->getGroupMsgMemberVer(G, A), 151);

  // Not a member: nothing, and the mark is left alone.
  auto other = Pull(C);
  EXPECT_FALSE(other.InGroup);
  EXPECT_TRUE(other.List.empty());
  EXPECT_EQ(other.Read, 0);
  EXPECT_EQ(store_->getGroupMsgMemberVer(G, C), 0);

  // A read receipt with Read r: the next page starts at r + 1.
  store_->AddGroupMsgMemberVer(G, B, 120);
  EXPECT_EQ(db_->Find(cfg::BuildDBKeyGroupMemberMsgVer(G, B)).value, "121");
  auto pb = Pull(B);
  EXPECT_EQ(pb.List.front().Content, "g121");
  EXPECT_EQ(pb.Read, 150);
}

TEST_F(GroupStoreTest, UnreadMessagesOfOlderListVersionsAreStillServed) {
  // A and B in list 1; list 2 keeps A, drops B, adds C; list 3 adds B back.
  Store(List({A, B}), 1);
  Send(3);
  store_->AddGroupMsgMemberVer(G, A, 1);  // A has read g1
  Store(List({A, C}), 2);
  Send(2, 4);
  EXPECT_EQ(db_->ZSetCard(cfg::BuildDBKeyGroupMsg(G, 1)), 3);
  EXPECT_EQ(db_->Find(cfg::BuildDBKeyGroupMsgMember(G, 2, 4)).value, Msg(A, G, 0, "g4").Proto().value);
  // A: what it had not read under list 1, then list 2's, in version order.
  auto pa = Pull(A);
  EXPECT_EQ(Contents(pa), (std::vector<std::string>{"g2", "g3", "g4", "g5"}));
  EXPECT_EQ(pa.Read, 5);
  // C joined with list 2: list 1's messages are not its to read.
  auto pc = Pull(C);
  EXPECT_EQ(Contents(pc), (std::vector<std::string>{"g4", "g5"}));
  EXPECT_EQ(pc.Read, 5);
  // B is out of the current list: not in the group at all.
  EXPECT_FALSE(Pull(B).InGroup);
  // Back in list 3: list 1's and list 3's messages, not list 2's.
  Store(List({A, B, C}), 3);
  Send(1, 6);
  EXPECT_EQ(Contents(Pull(B)), (std::vector<std::string>{"g1", "g2", "g3", "g6"}));
  // A page is at most 100 messages across the versions, in order.
  Send(120, 7);
  store_->AddGroupMsgMemberVer(G, A, 0);
  auto big = Pull(A);
  ASSERT_EQ(big.List.size(), 100u);
  EXPECT_EQ(big.List.front().Content, "g1");
  EXPECT_EQ(big.List.back().Content, "g100");
  EXPECT_EQ(big.Read, 100);
}

TEST_F(GroupStoreTest, SameMessageIsStoredOnceWhateverTheListVersion) {
  Store(List({A}), 1);
  UserMessage m = Msg(A, G, 0, "once");
  ASSERT_FALSE(store_->SaveGroupMsg_DB(m));
  ASSERT_FALSE(store_->SaveGroupMsg_DB(m));
  EXPECT_EQ(store_->getGroupMsgVersion(G), 1);
  // The same message arriving after a list change is not stored again.
  Store(List({A, B}), 2);
  ASSERT_FALSE(store_->SaveGroupMsg_DB(m));
  EXPECT_EQ(store_->getGroupMsgVersion(G), 1);
  EXPECT_EQ(db_->ZSetCard(cfg::BuildDBKeyGroupMsg(G, 2)), 0);
  EXPECT_EQ(Contents(Pull(A)), (std::vector<std::string>{"once"}));
  // Another group takes the same body as its own message.
  UserMessage other = m;
  other.To = Rep('H', 32);
  ASSERT_FALSE(store_->SaveGroupMsg_DB(other));
  EXPECT_EQ(store_->getGroupMsgVersion(other.To), 1);
}

TEST_F(GroupStoreTest, ConcurrentSavesGetDistinctVersions) {
  Store(List({A}), 1);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        EXPECT_FALSE(store_->SaveGroupMsg_DB(Msg(A, G, 0, std::to_string(t) + "/" + std::to_string(i))));
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(store_->getGroupMsgVersion(G), 80);
  auto p = Pull(A);
  auto contents = Contents(p);
  std::set<std::string> seen(contents.begin(), contents.end());
  EXPECT_EQ(p.List.size(), 80u);
  EXPECT_EQ(seen.size(), 80u);
}

TEST_F(GroupStoreTest, InfoAndDeletion) {
  GroupInfo g;
  g.GroupId = G;
  g.Version = 1;
  g.NickName = "team";
  ASSERT_FALSE(store_->SaveGroupInfo_DB(g));
  EXPECT_EQ(store_->FindGroupInfo_DB(G).value, g.Proto().value);
  g.Version = 2;
  g.NickName = "crew";
  ASSERT_FALSE(store_->UpdateGroupInfo_DB(g));
  EXPECT_EQ(bean::ParseGroupInfo(store_->FindGroupInfo_DB(G).value).value->NickName, "crew");

  Store(List({A}), 1);
  Send(2);
  ASSERT_FALSE(store_->DelGroup_DB(G));
  auto [gone, err] = store_->FindGroupInfo_DB(G);
  EXPECT_FALSE(err);
  EXPECT_TRUE(gone.empty());
  EXPECT_EQ(Pull(A).List.size(), 2u);
}

}  // namespace
}  // namespace velqim::imnew::imdb
