/*
 * Drives the logging code from two sides: the shared levelled logger through GlobalInit,
 * SetLogPath and the MLOG macros, and LogQueue through Post and FormatLine. Tests that write point
 * the logger or queue at a file in a fresh temporary directory, emit lines, then read the file
 * back and compare its text. The logger's level and output outlive a test, so tests that change
 * the level set it back to debug before they end. LineForm likewise swaps the TZ variable and
 * restores it.
 */
#include "marvok/engine/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "common/eventually.h"

namespace {

namespace fs = std::filesystem;
using marvok::engine::Log;

// mkdtemp overwrites the XXXXXX inside tmpl's own buffer, so tmpl already holds the created path
// when it is returned. The caller removes the directory. A failure is recorded by the EXPECT, but
// the test runs on.
fs::path TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "logtest-XXXXXX").string();
  char* d = mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return fs::path(tmpl);
}

// A file that cannot be opened reads as an empty string, so a test may poll with this before the
// file exists.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Log, LevelWords) {
  fs::path dir = TempDir();
  const std::string cfg = marvok::engine::FileOutputConfig((dir / "levels.txt").string());
  struct Case {
    const char* word;
    int want;  // level after the call
    bool ok;
  };
  // Rows run in order against one shared logger, so a refused word expects the level the row
  // before it left: after "warn", the three refusals all still want LevelWarning. "INFO" is one of
  // them, so the words are case-sensitive.
  const std::vector<Case> cases = {
      {"warn", marvok::engine::LevelWarning, true},
      {"verbose", marvok::engine::LevelWarning, false},
      {"", marvok::engine::LevelWarning, false},
      {"INFO", marvok::engine::LevelWarning, false},
      {"info", marvok::engine::LevelInformational, true},
      {"error", marvok::engine::LevelError, true},
      {"debug", marvok::engine::LevelDebug, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto err = marvok::engine::GlobalInit("file", cfg, c.word, 1);
    if (c.ok) EXPECT_TRUE(err.ok()) << err.Text();
    else EXPECT_EQ(err.Text(), "Unprocessed logging level");
    EXPECT_EQ(Log().Level(), c.want);
  }
  // An output the logger refuses leaves the level as it was.
  Log().SetLevel(marvok::engine::LevelWarning);
  // Both calls pass the valid word "debug", so a level applied before the output was accepted
  // would show here as LevelDebug.
  EXPECT_FALSE(marvok::engine::GlobalInit("file", "not json", "debug", 1).ok());
  EXPECT_FALSE(marvok::engine::GlobalInit("nosuchkind", "", "debug", 1).ok());
  EXPECT_EQ(Log().Level(), marvok::engine::LevelWarning);
  Log().SetLevel(marvok::engine::LevelDebug);
  fs::remove_all(dir);
}

TEST(Log, SetLogPathWithQuoteAndBackslashWritesThatFile) {
  fs::path dir = TempDir();
  fs::path file = dir / "odd \"name\\ here.txt";
  std::string cfg = marvok::engine::FileOutputConfig(file.string());
  // Parsing gives back the exact name only if the quote and the backslash were escaped when the
  // JSON was built.
  EXPECT_EQ(nlohmann::json::parse(cfg).at("filename").get<std::string>(), file.string());

  Log().SetLevel(marvok::engine::LevelInformational);
  marvok::engine::SetLogPath(file.string());
  EXPECT_EQ(Log().Level(), marvok::engine::LevelInformational);  // level kept
  MLOG_I("hello %d %s", 42, "there");
  // Debug is more detailed than the informational level set above, so this line must be dropped;
  // the failing third getline below proves that just two lines were written.
  MLOG_D("not written at level %d", 6);
  MLOG_E("failure:%s", "x");
  Log().SetLevel(marvok::engine::LevelDebug);

  std::string text = ReadAll(file);
  std::istringstream lines(text);
  std::string l1, l2, l3;
  std::getline(lines, l1);
  std::getline(lines, l2);
  EXPECT_FALSE(std::getline(lines, l3)) << text;
  const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )";
  EXPECT_TRUE(std::regex_match(l1, std::regex(ts + R"(\[I\] \[log_test\.cpp:\d+\] hello 42 there)"))) << l1;
  EXPECT_TRUE(std::regex_match(l2, std::regex(ts + R"(\[E\] \[log_test\.cpp:\d+\] failure:x)"))) << l2;
  fs::remove_all(dir);
}

TEST(LogQueue, LineForm) {
  using marvok::engine::LogOne;
  // setenv may invalidate what getenv returned, so the value is copied first. The null case is
  // remembered through old, so that a variable that was unset is unset again and not left empty.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  // 1614834367 seconds is 2021-03-04 05:06:07 UTC, and the 9 ms must be padded to .009. TZ=UTC0
  // with tzset makes local time equal UTC, whatever the machine's zone.
  auto t = std::chrono::system_clock::from_time_t(1614834367) + std::chrono::milliseconds(9);
  struct Case {
    int level;
    const char* tag;
  };
  for (auto c : {Case{1, " [I] "}, Case{2, " [D] "}, Case{3, " [W] "}, Case{4, " [E] "}, Case{9, " [?] "}}) {
    LogOne e{t, c.level, 0, "msg 1"};
    EXPECT_EQ(marvok::engine::LogQueue::FormatLine(e), std::string("2021-03-04 05:06:07.009") + c.tag + "msg 1\n");
  }
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(LogQueue, FileKindAppendsLines) {
  fs::path dir = TempDir();
  fs::path file = dir / "q.txt";
  {
    auto q = marvok::engine::NewLog(marvok::engine::LOG_file, file.string());
    EXPECT_TRUE(q->Post({std::chrono::system_clock::now(), marvok::engine::log_level_warning, 0, "one"}));
    EXPECT_TRUE(q->Post({std::chrono::system_clock::now(), marvok::engine::log_level_error, 0, "two"}));
    // The test does not assume that a line is in the file once Post returns, so it polls for the
    // second one. The result is ignored because the checks after the block report a missing line.
    test_common::Eventually([&] { return ReadAll(file).find("two") != std::string::npos; },
                            std::chrono::seconds(5), std::chrono::milliseconds(1));
  }
  std::string text = ReadAll(file);
  EXPECT_NE(text.find(" [W] one\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" [E] two\n"), std::string::npos) << text;
  EXPECT_LT(text.find("one"), text.find("two"));
  fs::remove_all(dir);
}

}  // namespace

namespace {

// A limited line of the levelled logger: at most one per interval from its
// call site, the count of those held back before the next one printed; a
// line below the logger's level is neither printed nor counted.
TEST(Log, LimitedLinesOncePerIntervalWithTheCountHeldBack) {
  fs::path dir = TempDir();
  const fs::path file = dir / "limited.txt";
  ASSERT_TRUE(marvok::engine::GlobalInit("file", marvok::engine::FileOutputConfig(file.string()), "warn", 1).ok());
  utils::plainlog::SetLimitInterval(std::chrono::hours(1));
  // Limits are kept per call site, so each macro sits in one lambda and all passes of the loop
  // reach the same site.
  auto warn = [](int i) { MLOG_W_LIMITED("签名验证失败 %d", i); };
  auto info = [] { MLOG_I_LIMITED("below the level"); };
  for (int i = 0; i < 50; i++) {
    warn(i);
    info();
  }
  // Of the 50 warnings, number 0 was printed and 49 were held back. With a zero interval the next
  // warning prints at once, after a line giving that count. The info lines were below the level
  // and not counted, so the later one prints without a count line: four lines in all.
  utils::plainlog::SetLimitInterval(std::chrono::seconds(0));
  warn(50);
  Log().SetLevel(marvok::engine::LevelDebug);
  info();
  utils::plainlog::SetLimitInterval(std::chrono::seconds(10));

  std::vector<std::string> lines;
  std::istringstream in(ReadAll(file));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 4u) << ReadAll(file);
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(\[W\] \[log_test\.cpp:\d+\] 签名验证失败 0$)"))) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(\[W\] \[log_test\.cpp:\d+\] 49 lines like the next one held back$)")))
      << lines[1];
  EXPECT_TRUE(std::regex_search(lines[2], std::regex(R"(\[W\] \[log_test\.cpp:\d+\] 签名验证失败 50$)"))) << lines[2];
  EXPECT_TRUE(std::regex_search(lines[3], std::regex(R"(\[I\] \[log_test\.cpp:\d+\] below the level$)"))) << lines[3];
}

}  // namespace
