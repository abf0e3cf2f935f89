#include "mobile/shown.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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
