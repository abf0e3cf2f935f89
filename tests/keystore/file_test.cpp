// Atomic saves of the key-store file: modes, missing folders, stale
// temporary files, saves stopped at every step, concurrent saves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "keystore/file.h"
#include "keystore/keystore.h"
#include "temp_dir.h"

namespace {

using namespace keystore;
using keystore_test::ReadAll;
using keystore_test::TempDir;
using keystore_test::WriteAll;
namespace fs = std::filesystem;

unsigned Mode(const std::string& p) {
  struct stat st;
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SaveFile, CreatesPrivateFolderAndFile) {
  TempDir d;
  std::string name = d.Path("a/b/key.json");
  ASSERT_FALSE(SaveFile(name, "first"));
  EXPECT_EQ(ReadAll(name), "first");
  EXPECT_EQ(Mode(name), 0600u);
  EXPECT_EQ(Mode(d.Path("a")) & 077, 0u);
  EXPECT_EQ(Mode(d.Path("a/b")) & 077, 0u);
  // Over an existing file: replaced, and no temporary file is left.
  ASSERT_FALSE(SaveFile(name, "second, longer than the first"));
  EXPECT_EQ(ReadAll(name), "second, longer than the first");
  ASSERT_FALSE(SaveFile(name, "3"));
  EXPECT_EQ(ReadAll(name), "3");
  EXPECT_EQ(Names(d.Path("a/b")), std::vector<std::string>{"key.json"});
}

// Another process saving in the same second, a stale file of a crash or a
// planted link: a temporary name already taken is never written through.
TEST(SaveFile, ATakenTemporaryNameIsNeverWrittenThrough) {
  TempDir d;
  std::string name = d.Path("key.json");
  std::string outside = d.Path("outside");
  WriteAll(outside, "keep");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  for (int64_t s = now.count() - 1; s <= now.count() + 2; s++) {
    std::string tmp = name + "." + std::to_string(s);
    if (s % 2)
      WriteAll(tmp, std::string(4096, 'x'));
    else
      ASSERT_EQ(symlink(outside.c_str(), tmp.c_str()), 0);
  }
  ASSERT_FALSE(SaveFile(name, "[]"));
  EXPECT_EQ(ReadAll(name), "[]");
  EXPECT_EQ(Mode(name), 0600u);
  EXPECT_EQ(ReadAll(outside), "keep");
  for (int64_t s = now.count() - 1; s <= now.count() + 2; s++) {
    std::string tmp = name + "." + std::to_string(s);
    if (s % 2) EXPECT_EQ(ReadAll(tmp), std::string(4096, 'x'));
  }
}

TEST(SaveFile, Errors) {
  TempDir d;
  WriteAll(d.Path("plain"), "x");
  // A folder that cannot be made (a file is in the way).
  utils::Error err = SaveFile(d.Path("plain/key.json"), "secret-data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("secret-data"), std::string::npos);
  EXPECT_EQ(ReadAll(d.Path("plain")), "x");

  auto [exists, perr] = PathExists(d.Path("plain"));
  EXPECT_TRUE(exists);
  EXPECT_FALSE(perr);
  auto missing = PathExists(d.Path("nothing"));
  EXPECT_FALSE(missing.value);
  EXPECT_FALSE(missing.err);
  auto notDir = PathExists(d.Path("plain/below"));
  EXPECT_FALSE(notDir.value);
  EXPECT_TRUE(notDir.err);
}

TEST(SaveFile, ConcurrentSavesAreSerialised) {
  TempDir d;
  std::string name = d.Path("key.json");
  std::vector<std::string> contents;
  for (int i = 0; i < 8; i++) contents.push_back(std::string(1000 + i * 977, static_cast<char>('a' + i)));
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 5; k++) EXPECT_FALSE(SaveFile(name, contents[i]));
    });
  for (auto& t : ts) t.join();
  std::string got = ReadAll(name);
  EXPECT_NE(std::find(contents.begin(), contents.end(), got), contents.end());
  EXPECT_EQ(Names(d.Path()), std::vector<std::string>{"key.json"});
}

// A save stopped at any step, as by a crash, leaves a key.json that loads:
// the old one up to the rename, the new one from then on.
TEST(SaveFile, InterruptedSaveLeavesLoadableFile) {
  const SaveStep steps[] = {SaveStep::kDirReady, SaveStep::kTempOpened, SaveStep::kPartWritten,
                            SaveStep::kWritten,  SaveStep::kSynced,     SaveStep::kRenamed};
  for (SaveStep stop : steps) {
    SCOPED_TRACE(static_cast<int>(stop));
    TempDir d;
    auto ks = NewKeystore(d.Path("conf/key.json"), "IM");
    ASSERT_FALSE(ks->CreateNewWallet("pw"));
    ASSERT_FALSE(ks->Save());
    const std::string before = ReadAll(ks->FilePath());
    ASSERT_FALSE(ks->CreateNewWallet("pw"));  // the change being saved

    ks->SetSaveHook([stop](SaveStep s) { return s != stop; });
    EXPECT_EQ(ks->Save().Text(), ERROR_save_interrupted);
    auto after = NewKeystore(ks->FilePath(), "IM");
    ASSERT_FALSE(after->Load());
    size_t want = stop == SaveStep::kRenamed ? 2u : 1u;
    EXPECT_EQ(after->GetWallets().size(), want);
    if (want == 1) {
      EXPECT_EQ(ReadAll(ks->FilePath()), before);
    }
    EXPECT_FALSE(after->GetNetAddr("pw").err);

    // The next save goes through whatever the crash left.
    ks->SetSaveHook({});
    ASSERT_FALSE(ks->Save());
    auto last = NewKeystore(ks->FilePath(), "IM");
    ASSERT_FALSE(last->Load());
    EXPECT_EQ(last->GetWallets().size(), 2u);
    EXPECT_EQ(Mode(ks->FilePath()), 0600u);
  }
}

TEST(Keystore, SaveMakesMissingFolder) {
  TempDir d;
  auto ks = NewKeystore(d.Path("conf/deeper/key.json"), "IM");
  ASSERT_TRUE(ks->Load());
  ASSERT_FALSE(ks->CreateNewWallet("pw"));
  ASSERT_FALSE(ks->Save());
  EXPECT_EQ(Names(d.Path("conf/deeper")), std::vector<std::string>{"key.json"});
  EXPECT_EQ(Mode(d.Path("conf")) & 077, 0u);
}

}  // namespace
