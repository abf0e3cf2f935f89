/*
 * Pins the exact bytes of the store's keys and the values of a few settings. A key is one prefix
 * byte followed by raw ids and, for some kinds, a version, written either as decimal text or as
 * the bytes VersionKeyBytes gives. Data saved under one layout is found again only while these
 * bytes stay the same, so a changed expectation here means existing stores need migrating.
 */
#include "velqim/imnew/imconfig/imconfig.h"

#include <gtest/gtest.h>

#include <set>

#include "velqim/config/config.h"
#include "velqim/test_util.h"

namespace velqim::imnew::imconfig {
namespace {

using testutil::H;
using testutil::Rep;

TEST(IMKeys, LayoutTable) {
  const AddressNet a = Rep('a', 32), b = Rep('b', 32);
  struct Case {
    utils::Bytes got, want;
  };
  // The numeric versions sit on the edges of UTF-8 lengths: 127 is the last one-byte value, 128
  // becomes c2 80, 65535 still takes three bytes and 65536 takes four.
  const Case cases[] = {
      {BuildDBKeyUserinfo(a), H("01") + a},
      {BuildDBKeyUserinfo(""), H("01")},
      {BuildDBKeyUserFriendList(a), H("02") + a},
      {BuildDBKeyUserMsgList(b), H("03") + b},
      {BuildDBKeyUserMsg(a, b), H("04") + a + b},
      {BuildDBKeyUserMsgReceipt(a, b), H("05") + a + b},
      {BuildDBKeyGroupinfo(a), H("08") + a},
      {BuildDBKeyGroupMsg(a, 0), H("0a") + a + "0"},
      {BuildDBKeyGroupMsg(a, 12), H("0a") + a + "12"},
      {BuildDBKeyGroupMsg(a, -3), H("0a") + a + "-3"},
      {BuildDBKeyGroupMemberMsgVer(a, b), H("0a") + a + b},
      {BuildDBKeyGroupMemberList(a), H("0c") + a},
      {BuildDBKeyUserMsgMember(a, b, 0), H("0d") + a + b + H("00")},
      {BuildDBKeyUserMsgMember(a, b, 127), H("0d") + a + b + H("7f")},
      {BuildDBKeyUserMsgMember(a, b, 128), H("0d") + a + b + H("c280")},
      {BuildDBKeyUserMsgMember(a, b, 65535), H("0d") + a + b + H("efbfbf")},
      {BuildDBKeyUserMsgMember(a, b, 65536), H("0d") + a + b + H("f0908080")},
      {BuildDBKeyUserMsgMember(a, b, 0x10ffff), H("0d") + a + b + H("f48fbfbf")},
      {BuildDBKeyGroupMsgMember(a, 3, 41), H("0d") + a + "341"},
      {BuildDBKeyGroupMsgMember(a, 0, 1), H("0d") + a + "01"},
      {BuildDBKeyGroupVersion(a), H("0e") + a},
      {BuildDBKeyGroupMsgVersion(a), H("0f") + a},
      {BuildDBKeyGroupList(a), H("11") + a},
  };
  // Rows carry no name, so the index printed on failure identifies the one that broke.
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(cases[i].got, cases[i].want) << i;
}

TEST(IMKeys, VersionsWithoutAScalarValueGetTheirOwnKey) {
  // Surrogates, values past U+10FFFF, negative code points and versions of
  // 2^32 and above do not collapse onto one key, nor onto a smaller version's.
  const uint64_t odd[] = {0xd800, 0xdfff, 0x110000, 0x80000000, 0xffffffff, (1ull << 32) + 65, UINT64_MAX};
  std::set<utils::Bytes> keys;
  for (uint64_t v : odd) {
    utils::Bytes k = VersionKeyBytes(v);
    // One ff marker plus the version as eight big-endian bytes. UTF-8 never contains ff, so these
    // keys cannot equal an encoded scalar value.
    EXPECT_EQ(k.size(), 9u);
    // Without the cast, a signed char would compare as -1, not 255.
    EXPECT_EQ(static_cast<unsigned char>(k[0]), 0xff);
    keys.insert(k);
  }
  // The set drops duplicates, so equal sizes prove the keys distinct.
  EXPECT_EQ(keys.size(), std::size(odd));
  EXPECT_EQ(VersionKeyBytes((1ull << 32) + 65), H("ff 0000000100000041"));
  // Cutting the version to 32 bits would turn 2^32 + 65 into 65.
  EXPECT_NE(VersionKeyBytes((1ull << 32) + 65), VersionKeyBytes(65));
  // The direct neighbours of the surrogate range keep their ordinary three-byte form.
  EXPECT_EQ(VersionKeyBytes(0xd7ff), H("ed9fbf"));
  EXPECT_EQ(VersionKeyBytes(0xe000), H("ee8080"));
}

TEST(IMSettings, Values) {
  EXPECT_STREQ(LEVELDB_name, "imdb");
  EXPECT_EQ(Page_count, 100);
  // Thirty days in seconds: 30 * 86400.
  EXPECT_EQ(Msg_expire, 2592000);
  EXPECT_EQ(Msg_MAX_limit, 1000u);
  EXPECT_EQ(Max_Group_Member_Len, 100u);
  EXPECT_EQ(ERROR_GROUP_MAX_LEN, 50001);
  EXPECT_EQ(DBKEYPRE_group_member_msg_ver, H("10"));
  EXPECT_EQ(config::MSGID_IMNEW_send_group_msg_recv, 8041u);
  EXPECT_EQ(config::MSGID_raft_group_logic_heart_recv, 9081u);
}

}  // namespace
}  // namespace velqim::imnew::imconfig
