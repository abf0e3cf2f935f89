/*
 * Checks the arithmetic and the tables that decide which node ids are near to each other. Ids are
 * byte strings read as big-endian unsigned numbers, and distance is their XOR, also read as a
 * number. On that base the tests cover sorting by distance, the slot targets made by flipping one
 * bit of a root id, the slot table that keeps the nearest offered id for each target, and the four
 * addresses spread over the id space for one id. Small cases are worked by hand; larger ones use
 * fixed random seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

#include "marvok/nodeStore/bigint.h"
#include "marvok/nodeStore/kademlia.h"
#include "marvok/nodeStore/logic_ids.h"
#include "marvok/nodeStore/quarter.h"
#include "test_ids.h"

namespace marvok::nodeStore {
namespace {

using testing::Fill32;
using testing::Hex;
using testing::Id32;

TEST(Distance, CompareDistanceTable) {
  struct Case {
    std::string a, b, target;
    int sign;
  };
  const Case cases[] = {
      {"01", "02", "00", -1},            // 1 < 2
      {"02", "01", "03", -1},            // 2^3=1 < 1^3=2
      {"0001", "01", "ff", 0},           // same number, any length
      {"", "00", "05", 0},               // zero written two ways
      {"0100", "ff", "00", 1},           // 256 > 255 despite the first byte
      {"ff", "0100", "0100", 1},         // 255^256=511 > 0
      {"80" + std::string(62, '0'), "01", "00", 1},  // 2^255 is far from 0
      {"7f" + std::string(62, 'f'), "80" + std::string(62, '0'), "80" + std::string(62, '0'), 1},
  };
  for (const auto& c : cases) {
    int got = CompareDistance(Hex(c.a), Hex(c.b), Hex(c.target));
    // Only the sign of the result is compared, so it is reduced to -1, 0 or 1 first. Swapping the
    // two ids must negate it, and 0 must stay 0.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b << " to " << c.target;
    int back = CompareDistance(Hex(c.b), Hex(c.a), Hex(c.target));
    EXPECT_EQ((back > 0) - (back < 0), -c.sign) << "antisymmetry " << c.a << " " << c.b;
  }
}

TEST(Distance, ArithmeticTable) {
  // Operands are aligned at their low end: 0x000f ^ 0xff00 = 0xff0f.
  EXPECT_EQ(XorUint(Hex("0f"), Hex("ff00")), Hex("ff0f"));
  EXPECT_EQ(XorUint(Hex("ff"), Hex("00ff")), "");  // zero has no bytes
  EXPECT_EQ(FlipBit(Hex(""), 0), Hex("01"));
  EXPECT_EQ(FlipBit(Hex("01"), 0), "");
  // Setting a high bit grows the number to the bytes it needs, here from zero to 32 bytes.
  EXPECT_EQ(FlipBit(Hex("00"), 255), Hex("80" + std::string(62, '0')));
  EXPECT_EQ(FlipBit(Fill32(0xff), 255), Hex("7f" + std::string(62, 'f')));
  // 65535 / 4 is 16383 (0x3fff) with the remainder dropped, and 16383 * 3 is 49149 (0xbffd).
  EXPECT_EQ(DivSmall(Hex("ffff"), 4), Hex("3fff"));
  EXPECT_EQ(MulSmall(Hex("3fff"), 3), Hex("bffd"));
  EXPECT_EQ(MulSmall(Hex("ff"), 0x10000), Hex("ff0000"));
  EXPECT_LT(CompareUint(Hex("00ff"), Hex("0100")), 0);
  EXPECT_EQ(CompareUint(Hex("0000"), Hex("")), 0);
}

TEST(Kademlia, DeduplicatesByValue) {
  Kademlia k(4);
  // Three spellings of the number 1 in one call, then a fourth add through the single-id overload:
  // one entry remains.
  k.Add({Hex("0001"), Hex("01"), Hex("000001")});
  k.Add(Hex("01"));
  ASSERT_EQ(k.Len(), 1u);
  k.Add({Hex("02"), Hex("0002")});
  EXPECT_EQ(k.Len(), 2u);
}

TEST(Kademlia, SortsNearestFirstWithStrictComparator) {
  // Distances 5, 1 and 3 from target 0x10.
  Kademlia k(3);
  k.Add({Hex("15"), Hex("11"), Hex("13")});
  // Less takes two indexes and no target, so the target is set by hand before it is called.
  // Sorting needs an element never to be less than itself.
  k.findNode = Hex("10");
  for (size_t i = 0; i < k.Len(); i++) EXPECT_FALSE(k.Less(i, i)) << "Less must be strict";
  const auto& got = k.Get(Hex("10"));
  EXPECT_EQ(got, (std::vector<utils::Bytes>{Hex("11"), Hex("13"), Hex("15")}));
}

TEST(Kademlia, LargeSetMatchesPairwiseOrder) {
  std::mt19937_64 rng(7);
  Kademlia k(500);
  std::vector<utils::Bytes> ids;
  for (int i = 0; i < 500; i++) {
    utils::Bytes id(32, '\0');
    for (auto& c : id) c = static_cast<char>(rng());
    ids.push_back(id);
  }
  k.Add(ids);
  // The target is one of the ids, so its own distance is 0 and it must come first. It is compared
  // in trimmed form because the table gives ids back without leading zero bytes.
  utils::Bytes target = ids[17];
  const auto& got = k.Get(target);
  ASSERT_EQ(got.size(), 500u);
  EXPECT_EQ(got[0], TrimLeadingZeros(target));
  // Checking neighbours is enough, since the order is transitive. Strictly less also shows that no
  // value occurs twice.
  for (size_t i = 1; i < got.size(); i++) EXPECT_LT(CompareDistance(got[i - 1], got[i], target), 0);
}

TEST(LogicNumBuider, TargetsAreRootWithOneBitFlipped) {
  LogicNumBuider b(Id32(0), 256);
  auto t = b.GetNodeNetworkNum();
  ASSERT_EQ(t->size(), 256u);
  EXPECT_EQ((*t)[0], Hex("01"));  // minimal bytes, not padded
  // Bit 9 of a zero root is 2^9 = 512, which takes two bytes.
  EXPECT_EQ((*t)[9], Hex("0200"));
  EXPECT_EQ((*t)[255], Hex("80" + std::string(62, '0')));
  EXPECT_EQ(b.GetNodeNetworkNum().get(), t.get()) << "targets are cached per root";
}

// Root 0 with 4-bit ids and 4 slots (targets 1, 2, 4, 8).
TEST(Ids, SmallExample) {
  Ids ids(Hex("00"), 4);
  EXPECT_TRUE(ids.GetIds().empty());

  // The first id fills the empty table, so 01 holds all four slots.
  auto r1 = ids.AddId(Hex("01"));
  EXPECT_TRUE(r1.changed);
  EXPECT_TRUE(r1.removeIDs.empty());
  EXPECT_EQ(ids.GetIds(), std::vector<utils::Bytes>{Hex("01")});

  // 03 wins slot 1 alone: its distance to target 2 is 1, against 3 for 01. At target 4 it loses
  // with 7 against 5, and at target 8 with 11 against 9. 01 keeps the other slots, so nothing is
  // removed.
  auto r3 = ids.AddId(Hex("03"));
  EXPECT_TRUE(r3.changed);
  EXPECT_TRUE(r3.removeIDs.empty());
  EXPECT_EQ(ids.GetIndex(1), Hex("03"));

  // 02 equals the target of slot 1 and takes it from 03. That was the last slot of 03, so 03 is
  // reported as removed; an id is reported only once it holds no slot at all.
  auto r2 = ids.AddId(Hex("02"));
  EXPECT_TRUE(r2.changed);
  EXPECT_EQ(r2.removeIDs, std::vector<utils::Bytes>{Hex("03")});
  const char* want[] = {"01", "02", "01", "01"};
  for (int i = 0; i < 4; i++) EXPECT_EQ(ids.GetIndex(i), Hex(want[i])) << "slot " << i;
  // Three offers changed the table, yet only 01 and 02 still hold slots: the count is not the
  // number of ids held.
  EXPECT_EQ(ids.Count(), 3);
}

TEST(Ids, FirstOfferTakesAllSlotsAndRepeatChangesNothing) {
  Ids ids(Id32(0x1234), 256);
  auto first = ids.AddId(Id32(99));
  EXPECT_TRUE(first.changed);
  EXPECT_TRUE(first.removeIDs.empty());
  for (size_t i = 0; i < 256; i++) ASSERT_EQ(ids.GetIndex(i), Id32(99));
  auto again = ids.AddId(Id32(99));
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(ids.Count(), 1);
  // An index past the last slot gives an empty id.
  EXPECT_EQ(ids.GetIndex(256), "");
}

// Two ids X then Y, h the highest bit in which they differ.
TEST(Ids, TwoIds) {
  const utils::Bytes root = Id32(0);
  // X = 0x30, Y = 0x10: h = 5. Y is nearer to the root: it takes every slot
  // but slot 5.
  {
    Ids ids(root, 256);
    ids.AddId(Id32(0x30));
    // Slot 5 has target 0x20: 0x30 is at distance 0x10 and 0x10 at distance 0x30, so X stays
    // there. In the other slots bit 5 of the target is 0, which favours Y.
    auto r = ids.AddId(Id32(0x10));
    EXPECT_TRUE(r.changed);
    EXPECT_TRUE(r.removeIDs.empty());
    for (size_t i = 0; i < 256; i++)
      EXPECT_EQ(ids.GetIndex(i), Id32(i == 5 ? 0x30 : 0x10)) << "slot " << i;
  }
  // Swapped: Y = 0x30 is farther and takes slot 5 alone.
  {
    Ids ids(root, 256);
    ids.AddId(Id32(0x10));
    auto r = ids.AddId(Id32(0x30));
    EXPECT_TRUE(r.changed);
    EXPECT_TRUE(r.removeIDs.empty());
    for (size_t i = 0; i < 256; i++)
      EXPECT_EQ(ids.GetIndex(i), Id32(i == 5 ? 0x30 : 0x10)) << "slot " << i;
  }
}

// Distinct ids are never equally far from a target under XOR, so each slot has a single nearest id
// whatever the order of offers.
TEST(Ids, FinalSlotsDoNotDependOnOfferOrder) {
  std::mt19937_64 rng(11);
  utils::Bytes root(32, '\0');
  for (auto& c : root) c = static_cast<char>(rng());
  std::vector<utils::Bytes> offered;
  for (int i = 0; i < 40; i++) {
    utils::Bytes id = root;
    // Share a random-length prefix with the root so that many slots compete.
    size_t keep = rng() % 32;
    // At most 31 bytes are shared, so the last byte at least is drawn anew.
    for (size_t j = keep; j < 32; j++) id[j] = static_cast<char>(rng());
    offered.push_back(id);
  }
  auto slotsAfter = [&](std::vector<utils::Bytes> order) {
    Ids ids(root, 256);
    for (const auto& id : order) ids.AddId(id);
    std::vector<utils::Bytes> out;
    for (size_t i = 0; i < 256; i++) out.push_back(ids.GetIndex(i));
    return out;
  };
  auto base = slotsAfter(offered);
  std::reverse(offered.begin(), offered.end());
  EXPECT_EQ(slotsAfter(offered), base);
  std::shuffle(offered.begin(), offered.end(), rng);
  EXPECT_EQ(slotsAfter(offered), base);
}

TEST(Quarter, Offsets) {
  ASSERT_EQ(Number_quarter().size(), 3u);
  // The offsets are 1, 2 and 3 times (2^256 - 1) / 4, rounded down. As 3f...ff ends in ones,
  // doubling it ends in fe and tripling it in fd.
  EXPECT_EQ(Number_quarter()[0], Hex("3f" + std::string(62, 'f')));
  EXPECT_EQ(Number_quarter()[1], Hex("7f" + std::string(60, 'f') + "fe"));
  EXPECT_EQ(Number_quarter()[2], Hex("bf" + std::string(60, 'f') + "fd"));
  ASSERT_EQ(Number_interval().size(), 15u);
  EXPECT_EQ(Number_interval()[0], Hex("0f" + std::string(62, 'f')));
  // n parts need n - 1 offsets, so one part has none; zero parts must give an empty list as well.
  EXPECT_TRUE(initData(1).empty());
  EXPECT_TRUE(initData(0).empty());
}

TEST(Quarter, ResponsibleAddressesOfZeroAndAllOnes) {
  auto zero = GetQuarterLogicAddrNetByAddrNet(Fill32(0));
  ASSERT_EQ(zero.size(), 4u);
  EXPECT_EQ(zero[0], Fill32(0));
  EXPECT_EQ(zero[1], Hex("3f" + std::string(62, 'f')));
  EXPECT_EQ(zero[2], Hex("7f" + std::string(60, 'f') + "fe"));
  EXPECT_EQ(zero[3], Hex("bf" + std::string(60, 'f') + "fd"));

  auto ones = GetQuarterLogicAddrNetByAddrNet(Fill32(0xff));
  ASSERT_EQ(ones.size(), 4u);
  EXPECT_EQ(ones[0], Fill32(0xff));
  // The first entry is the id itself and the rest are the id XOR each offset. With all ones that
  // is the complement of the offset: 3f...ff becomes c0...00.
  EXPECT_EQ(ones[1], Hex("c0" + std::string(62, '0')));
  EXPECT_EQ(ones[2], Hex("80" + std::string(60, '0') + "01"));
  EXPECT_EQ(ones[3], Hex("40" + std::string(60, '0') + "02"));
  for (const auto& a : ones) EXPECT_EQ(a.size(), 32u);
}

TEST(Quarter, ResultIsLeftPaddedTo32Bytes) {
  // The id equal to q gives zero for the first offset: 32 zero bytes.
  auto r = GetQuarterLogicAddrNetByAddrNet(Hex("3f" + std::string(62, 'f')));
  // XorUint gives no bytes at all for zero, so without padding this entry would not be a 32-byte
  // id.
  EXPECT_EQ(r[1], Fill32(0));
}

}  // namespace
}  // namespace marvok::nodeStore
