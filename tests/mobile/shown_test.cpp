#include "mobile/shown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keystore/crypto/hash.h"
#include "keystore/temp_dir.h"

namespace mobile {
namespace {

std::string M(int k) { return "message " + std::to_string(k); }

TEST(ShownSet, EachMessageOnceWithinTheCapacity) {
  ShownSet s(3, "");
  EXPECT_TRUE(s.Add(M(1)));
  EXPECT_FALSE(s.Add(M(1)));
  EXPECT_TRUE(s.Add(M(2)));
  EXPECT_TRUE(s.Add(M(3)));
  EXPECT_FALSE(s.Add(M(2)));
  // A fourth pushes out the oldest, which then counts as new again.
  EXPECT_TRUE(s.Add(M(4)));
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_FALSE(s.Add(M(3)));
  EXPECT_TRUE(s.Add(M(1)));
}

TEST(ShownSet, OutlastsARestartAndKeepsItsFileBounded) {
  keystore_test::TempDir dir;
  const std::string path = dir.Path("pulled");
  {
    ShownSet s(4, path);
    for (int k = 1; k <= 20; k++) EXPECT_TRUE(s.Add(M(k)));
    // Rewritten whenever it reached twice the capacity.
    EXPECT_LE(std::filesystem::file_size(path), 8u * 8);
  }
  ShownSet again(4, path);
  EXPECT_EQ(again.Size(), 4u);
  for (int k = 17; k <= 20; k++) EXPECT_FALSE(again.Add(M(k))) << k;
  EXPECT_TRUE(again.Add(M(16)));
}

TEST(ShownSet, AtItsBoundAcrossARestartItReadsOnlyTheLastRecordsWhenFirstAsked) {
  keystore_test::TempDir dir;
  const std::string path = dir.Path("pulled");
  {
    // Filled past its bound: the file holds between one and two capacities.
    ShownSet s(4, path);
    for (int k = 1; k <= 7; k++) EXPECT_TRUE(s.Add(M(k)));
    EXPECT_EQ(std::filesystem::file_size(path), 7u * 8);
  }
  ShownSet again(4, path);
  // Nothing is read before the set is asked.
  EXPECT_FALSE(again.Held());
  EXPECT_FALSE(again.Add(M(7)));
  EXPECT_TRUE(again.Held());
  EXPECT_EQ(again.Size(), 4u);
  for (int k = 4; k <= 6; k++) EXPECT_FALSE(again.Add(M(k))) << k;
  // The oldest three are past the bound: new again.
  EXPECT_TRUE(again.Add(M(3)));
  EXPECT_FALSE(again.Add(M(3)));
  // Reaching twice the capacity rewrote the file with the kept ones.
  EXPECT_EQ(std::filesystem::file_size(path), 4u * 8);
  EXPECT_TRUE(again.Add(M(1)));
  EXPECT_EQ(again.Size(), 4u);
}

TEST(ShownSet, AtRestItLetsGoOfItsDigestsAndReadsThemBackOnTheNextMessage) {
  keystore_test::TempDir dir;
  const auto later = ShownSet::Clock::now() + std::chrono::minutes(2);
  ShownSet s(100, dir.Path("pulled"), std::chrono::minutes(1));
  for (int k = 1; k <= 10; k++) EXPECT_TRUE(s.Add(M(k)));
  s.Rest();  // just added: kept
  EXPECT_TRUE(s.Held());
  s.Rest(later);
  EXPECT_FALSE(s.Held());
  EXPECT_FALSE(s.Add(M(3)));
  EXPECT_TRUE(s.Held());
  EXPECT_TRUE(s.Add(M(11)));
  EXPECT_EQ(s.Size(), 11u);
  // Without a file (or with one that cannot be used) nothing is let go of.
  ShownSet memory(100, "");
  EXPECT_TRUE(memory.Add(M(1)));
  memory.Rest(later);
  EXPECT_TRUE(memory.Held());
  EXPECT_FALSE(memory.Add(M(1)));
  ShownSet nowhere(100, dir.Path("no/such/folder/pulled"));
  EXPECT_TRUE(nowhere.Add(M(1)));
  nowhere.Rest(later);
  EXPECT_TRUE(nowhere.Held());
  EXPECT_FALSE(nowhere.Add(M(1)));
}

TEST(ShownSet, ADigestThatSharesItsShortFormWithOthersIsToldApart) {
  keystore_test::TempDir dir;
  const std::string path = dir.Path("pulled");
  // Records that agree with the message's digest in the two bytes kept in
  // memory, but differ in the rest.
  const std::string h = keystore::crypto::Sha256(M(1));
  uint64_t d = 0;
  std::memcpy(&d, h.data(), 8);
  {
    std::ofstream out(path, std::ios::binary);
    for (uint64_t x : std::vector<uint64_t>{d ^ 1, d ^ 0xff00, d ^ 0xffffffff}) out.write(reinterpret_cast<const char*>(&x), 8);
  }
  ShownSet s(10, path);
  EXPECT_TRUE(s.Add(M(1)));
  EXPECT_FALSE(s.Add(M(1)));
  EXPECT_EQ(s.Size(), 4u);
  ShownSet again(10, path);
  EXPECT_FALSE(again.Add(M(1)));
}

TEST(ShownSet, ATornLastRecordIsDroppedAndAnUnusableFileLeavesMemoryOnly) {
  keystore_test::TempDir dir;
  const std::string path = dir.Path("pulled");
  {
    ShownSet s(10, path);
    EXPECT_TRUE(s.Add(M(1)));
    EXPECT_TRUE(s.Add(M(2)));
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << "abc";  // killed in the middle of a record
  }
  ShownSet again(10, path);
  EXPECT_EQ(again.Size(), 2u);
  EXPECT_EQ(std::filesystem::file_size(path), 16u);
  EXPECT_FALSE(again.Add(M(2)));
  ShownSet nowhere(10, dir.Path("no/such/folder/pulled"));
  EXPECT_TRUE(nowhere.Add(M(1)));
  EXPECT_FALSE(nowhere.Add(M(1)));
}

}  // namespace
}  // namespace mobile
