// The in-memory store of skipped keys, and its two pruning rules.
#include "marvok/message_center/security_signal/doubleratchet/keys_storage.h"

#include <gtest/gtest.h>

#include "test_helpers.h"

namespace marvok::message_center::security_signal::doubleratchet {
namespace {

using testing::KeyFill;

const Key kH1 = KeyFill(1), kH2 = KeyFill(2);

TEST(KeysStorageInMemoryTest, PutGetCountDelete) {
  KeysStorageInMemory s;
  EXPECT_FALSE(s.Get(kH1, 0).value.found);
  EXPECT_EQ(s.Count(kH1).value, 0u);
  ASSERT_FALSE(s.Put("S", kH1, 0, KeyFill(10), 0));
  ASSERT_FALSE(s.Put("S", kH1, 1, KeyFill(11), 1));
  ASSERT_FALSE(s.Put("S", kH1, 1, KeyFill(12), 2));  // replaces
  ASSERT_FALSE(s.Put("S", kH2, 5, KeyFill(13), 3));
  EXPECT_EQ(s.Count(kH1).value, 2u);
  auto got = s.Get(kH1, 1).value;
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.mk, KeyFill(12));

  SkippedKeys all = s.All().value;
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[kH2][5], KeyFill(13));
  all[kH1].clear();  // a copy: the store is untouched
  EXPECT_EQ(s.Count(kH1).value, 2u);

  EXPECT_FALSE(s.DeleteMk(kH2, 99));
  EXPECT_FALSE(s.DeleteMk(KeyFill(77), 0));
  EXPECT_FALSE(s.DeleteMk(kH2, 5));
  EXPECT_EQ(s.All().value.count(kH2), 0u);  // emptied table removed
  EXPECT_FALSE(s.Get(kH2, 5).value.found);
}

TEST(KeysStorageInMemoryTest, TruncateKeepsNewestOfSession) {
  KeysStorageInMemory s;
  for (uint64_t i = 0; i < 6; ++i) s.Put("S", i % 2 ? kH1 : kH2, i, KeyFill(static_cast<uint8_t>(i)), 10 + i);
  s.Put("other", kH1, 100, KeyFill(99), 0);
  EXPECT_FALSE(s.TruncateMks("S", 6));
  EXPECT_EQ(s.Count(kH1).value + s.Count(kH2).value, 7u);
  EXPECT_FALSE(s.TruncateMks("S", 2));
  SkippedKeys all = s.All().value;
  // Sequence numbers 14 and 15 (messages 4 and 5) stay, and the other session's key.
  EXPECT_EQ(all[kH2].size(), 1u);
  EXPECT_EQ(all[kH2].count(4), 1u);
  EXPECT_EQ(all[kH1].size(), 2u);
  EXPECT_EQ(all[kH1].count(5), 1u);
  EXPECT_EQ(all[kH1].count(100), 1u);
  EXPECT_FALSE(s.TruncateMks("S", 0));
  all = s.All().value;
  EXPECT_EQ(all[kH2].size(), 0u);  // emptied inner tables stay in place
  EXPECT_EQ(all.count(kH2), 1u);
  EXPECT_EQ(all[kH1].size(), 1u);
}

TEST(KeysStorageInMemoryTest, DeleteOldMksUpToAndIncluding) {
  KeysStorageInMemory s;
  for (uint64_t i = 0; i < 5; ++i) s.Put("S", kH1, i, KeyFill(static_cast<uint8_t>(i)), i);
  s.Put("T", kH1, 50, KeyFill(50), 0);
  EXPECT_FALSE(s.DeleteOldMks("S", 2));
  SkippedKeys all = s.All().value;
  EXPECT_EQ(all[kH1].size(), 3u);
  EXPECT_EQ(all[kH1].count(2), 0u);
  EXPECT_EQ(all[kH1].count(3), 1u);
  EXPECT_EQ(all[kH1].count(50), 1u);
}

}  // namespace
}  // namespace marvok::message_center::security_signal::doubleratchet
