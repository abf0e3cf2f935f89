/*
 * Checks how an address book merges seed addresses from three sources: its own map, a JSON file in
 * its directory and registered loader functions. Entries in the map are unique, while the lists
 * that loads return may repeat an address. Loading also writes the file's seeds into the map, so
 * several tests compare the returned list with the map's keys afterwards. Fixture tests each work
 * in their own temporary directory; the last test uses the book shared by the whole process.
 */
#include "marvok/addr_manager/addr_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

using marvok::addr_manager::AddrBook;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

class SeedBook : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps tests running in parallel processes out of each other's
    // directory.
    dir = std::filesystem::temp_directory_path() /
          ("seedbook-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void WriteSeeds(const std::string& text) {
    // Opening truncates, so a second call replaces the earlier text. The temporary stream closes
    // at the end of the statement, so the file is complete before a book reads it.
    std::ofstream(dir / "nodeEntry.json", std::ios::binary) << text;
  }
  std::filesystem::path dir;
};

TEST_F(SeedBook, WithoutAFileOnlyTheStoredSeedsComeBack) {
  AddrBook book(dir.string());
  EXPECT_EQ(book.Path_SuperPeerAddress(), (dir / "nodeEntry.json").string());
  EXPECT_TRUE(book.LoadAddrForAll().empty());
  book.AddSuperPeerAddr("1.2.3.4:19975");
  book.AddSuperPeerAddr("1.2.3.4:19975");
  book.AddSuperPeerAddr("[fd00::1]:19975");
  EXPECT_THAT(book.LoadAddrForAll(), UnorderedElementsAre("1.2.3.4:19975", "[fd00::1]:19975"));
}

TEST_F(SeedBook, FileSeedsAreAddedAndRepeatsKept) {
  WriteSeeds(R"({"1.2.3.4:19975": "", "5.6.7.8:19975": "anything"})");
  AddrBook book(dir.string());
  book.AddSuperPeerAddr("1.2.3.4:19975");
  EXPECT_THAT(book.LoadAddrForAll(), UnorderedElementsAre("1.2.3.4:19975", "1.2.3.4:19975", "5.6.7.8:19975"));
  // The file's seeds are now in the map too.
  EXPECT_TRUE(book.Entries().Has("5.6.7.8:19975"));
}

TEST_F(SeedBook, RemovedSeedReturnsWithTheNextLoad) {
  WriteSeeds(R"({"10.0.0.7:19975": ""})");
  AddrBook book(dir.string());
  book.LoadAddrForAll();
  // Removal touches the map but not the file, so the next load puts the address back.
  book.RemoveIP("10.0.0.7", 19975);
  EXPECT_FALSE(book.Entries().Has("10.0.0.7:19975"));
  book.LoadAddrForAll();
  EXPECT_TRUE(book.Entries().Has("10.0.0.7:19975"));
}

TEST_F(SeedBook, RemoveIPBracketsAnIPv6Host) {
  AddrBook book(dir.string());
  book.AddSuperPeerAddr("[fd00::7]:19975");
  book.AddSuperPeerAddr("10.0.0.7:19975");
  // Without brackets this is a different key: RemoveIP builds "[fd00::7]:19975" from the host and
  // port, so this entry survives.
  book.AddSuperPeerAddr("fd00::7:19975");
  book.RemoveIP("fd00::7", 19975);
  EXPECT_THAT(book.Entries().Keys(), UnorderedElementsAre("10.0.0.7:19975", "fd00::7:19975"));
  book.RemoveIP("10.0.0.7", 19975);
  EXPECT_THAT(book.Entries().Keys(), UnorderedElementsAre("fd00::7:19975"));
}

TEST_F(SeedBook, ASeedListThatIsNotAnObjectOfStringsIsRefusedWhole) {
  const char* bad[] = {
      R"({"1.1.1.1:1": "", "2.2.2.2:2": 5})",
      R"({"1.1.1.1:1": null})",
      R"(["1.1.1.1:1"])",
      R"({"1.1.1.1:1": ""  )",
      "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    WriteSeeds(text);
    AddrBook book(dir.string());
    book.AddSuperPeerAddr("9.9.9.9:9");
    ::testing::internal::CaptureStdout();
    auto got = book.LoadAddrForAll();
    std::string out = ::testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // and leaves the error detail free.
    EXPECT_EQ(out.rfind("解析超级节点地址列表失败 ", 0), 0u) << out;
    EXPECT_THAT(got, UnorderedElementsAre("9.9.9.9:9"));
    EXPECT_THAT(book.Entries().Keys(), UnorderedElementsAre("9.9.9.9:9"));
  }
}

TEST_F(SeedBook, BuiltInSeedsTakeThePlaceOfTheFile) {
  WriteSeeds(R"({"5.5.5.5:5": ""})");
  AddrBook book(dir.string(), [] { return std::vector<std::string>{"7.7.7.7:7", "7.7.7.7:7"}; });
  EXPECT_THAT(book.LoadSuperPeerEntry(), UnorderedElementsAre("7.7.7.7:7", "7.7.7.7:7"));
  EXPECT_THAT(book.Entries().Keys(), UnorderedElementsAre("7.7.7.7:7"));
}

TEST_F(SeedBook, LoadersRunInOrderAfterTheMap) {
  AddrBook book(dir.string());
  book.AddSuperPeerAddr("a:1");
  book.registerFunc([] { return std::vector<std::string>{"b:2", "c:3"}; });
  book.registerFunc([] { return std::vector<std::string>{"d:4"}; });
  // Order matters here, and a single map entry keeps the expected list independent of the map's
  // iteration order.
  EXPECT_EQ(book.LoadAddrForAll(), (std::vector<std::string>{"a:1", "b:2", "c:3", "d:4"}));
}

TEST(SeedBookDefault, ProcessWideBookUsesConf) {
  EXPECT_EQ(marvok::addr_manager::Path_SuperPeerAddress(), "conf/nodeEntry.json");
  marvok::addr_manager::AddSuperPeerAddr("3.3.3.3:3");
  EXPECT_TRUE(marvok::addr_manager::Sys_superNodeEntry().Has("3.3.3.3:3"));
  // Also leaves the shared book without this entry for later tests in the process.
  marvok::addr_manager::RemoveIP("3.3.3.3", 3);
  EXPECT_FALSE(marvok::addr_manager::Sys_superNodeEntry().Has("3.3.3.3:3"));
}

}  // namespace
