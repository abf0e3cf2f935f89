// The election layer's pure parts: candidate ids, the identity's wire form,
// answers read as booleans, majorities over cluster sizes.
#include "velqim/imnew/imraft/raft.h"

#include <gtest/gtest.h>

#include "velqim/test_util.h"

namespace velqim::imnew::imraft {
namespace {

using testutil::H;
using testutil::Rep;

TEST(Candidates, FiveIdsXorMultiplesOfAFifth) {
  auto zero = GetCandidateAddrNetByAddrNet(Rep(0, 32));
  ASSERT_EQ(zero.size(), 5u);
  EXPECT_EQ(zero[0], Rep(0, 32));
  EXPECT_EQ(zero[1], Rep('\x33', 32));
  EXPECT_EQ(zero[2], Rep('\x66', 32));
  EXPECT_EQ(zero[3], Rep('\x99', 32));
  EXPECT_EQ(zero[4], Rep('\xcc', 32));

  // Byte by byte for any 32-byte id; a result with leading zeros keeps 32 bytes.
  utils::Bytes id = Rep('\x33', 32);
  id[31] = '\x01';
  auto c = GetCandidateAddrNetByAddrNet(id);
  EXPECT_EQ(c[0], id);
  utils::Bytes want1(31, '\0');
  want1.push_back('\x32');
  EXPECT_EQ(c[1], want1);
  for (int k = 1; k <= 4; ++k) {
    ASSERT_EQ(c[k].size(), 32u);
    for (int i = 0; i < 32; ++i)
      EXPECT_EQ(static_cast<uint8_t>(c[k][i]), static_cast<uint8_t>(id[i]) ^ static_cast<uint8_t>(0x33 * k));
  }
}

TEST(GroupRaftNodeWire, GroupAndIdOnlyAndNilContent) {
  GroupRaftNode n{Rep(1, 32), Rep(2, 32), Rep(3, 32)};
  auto [bs, err] = n.Proto();
  ASSERT_FALSE(err);
  EXPECT_EQ(bs, H("0a 20") + Rep(1, 32) + H("12 20") + Rep(2, 32));

  auto [back, perr] = ParseGroupRaft(bs);
  ASSERT_FALSE(perr);
  EXPECT_EQ(back->Group_ID, n.Group_ID);
  EXPECT_EQ(back->ID, n.ID);
  EXPECT_TRUE(back->CurrentNetAddr.empty());

  auto [none, nerr] = ParseGroupRaft(std::nullopt);
  EXPECT_FALSE(none);
  EXPECT_EQ(nerr.Text(), " NodeInfo is nil");
  auto [bad, berr] = ParseGroupRaft(H("0a 05 01"));
  EXPECT_FALSE(bad);
  EXPECT_TRUE(berr);
  // A defined field with the wrong wire type is refused.
  auto [wrong, werr] = ParseGroupRaft(H("08 01"));
  EXPECT_FALSE(wrong);
  EXPECT_TRUE(werr);
  // Present and empty: an empty identity.
  auto [empty, eerr] = ParseGroupRaft(std::string_view());
  ASSERT_FALSE(eerr);
  EXPECT_TRUE(empty->Group_ID.empty());
}

TEST(Answers, ReadAsBooleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseBoolAnswer(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False", "yes", "tRUE", " true", "2"})
    EXPECT_FALSE(ParseBoolAnswer(f)) << f;
}

TEST(Majorities, OverClusterSizesOneToFive) {
  struct Case {
    int64_t size;
    int64_t votesToWin;    // the candidate's own vote included
    int64_t acksToCommit;  // answers besides the committing node
  };
  const Case cases[] = {{0, 1, 0}, {1, 1, 0}, {2, 2, 1}, {3, 2, 1}, {4, 3, 2}, {5, 3, 2}};
  for (const auto& c : cases) {
    EXPECT_FALSE(VoteWins(c.votesToWin - 1, c.size)) << c.size;
    EXPECT_TRUE(VoteWins(c.votesToWin, c.size)) << c.size;
    EXPECT_EQ(CommitThreshold(c.size), c.acksToCommit) << c.size;
  }
}

}  // namespace
}  // namespace velqim::imnew::imraft
