/*
 * Checks the exact text the log macros write, by installing an in-memory sink as the output and
 * matching the lines it collected. The output, the flags and the limit interval are set through
 * free functions and outlast a test, so a test that changes one sets it again before it ends. The
 * sink is a local object that the installed writer points to, so it is detached before the test
 * returns. Async lines are compared only once FlushAsync has reported success.
 */
#include "utils/plainlog.h"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The writer captures this, so a Capture must neither move nor die while its writer is installed.
// The mutex lets lines arrive from other threads while a test reads.
class Capture {
 public:
  utils::plainlog::Writer Writer() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(l);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Five calls must give five lines: text that already ends in a line end gets no second one, and a
// call without operands still writes the prefix and a line end.
TEST(PlainLog, DateTimeShortFilePrefix) {
  Capture cap;
  utils::plainlog::SetOutput(cap.Writer());
  utils::plainlog::SetFlags(utils::plainlog::Ldate | utils::plainlog::Ltime | utils::plainlog::Lshortfile);
  PLOG("coinbase %s %d", "IMabc", 7);
  PLOGLN("UpdateUserInfo", true, 12);
  PLOG("ends with a line end\n");
  PLOGLN();
  // New flags apply from the next call on, so only the last line lacks the file name.
  utils::plainlog::SetFlags(utils::plainlog::LstdFlags);
  PLOG("no file");
  utils::plainlog::SetOutput(nullptr);

  auto l = cap.Lines();
  ASSERT_EQ(l.size(), 5u);
  const std::string pre = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} plainlog_test\.cpp:\d+: )";
  EXPECT_TRUE(std::regex_match(l[0], std::regex(pre + "coinbase IMabc 7\n"))) << l[0];
  EXPECT_TRUE(std::regex_match(l[1], std::regex(pre + "UpdateUserInfo true 12\n"))) << l[1];
  EXPECT_TRUE(std::regex_match(l[2], std::regex(pre + "ends with a line end\n"))) << l[2];
  EXPECT_TRUE(std::regex_match(l[3], std::regex(pre + "\n"))) << l[3];
  EXPECT_TRUE(std::regex_match(l[4], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} no file\n)"))) << l[4];
}

// With flags 0 there is no prefix, so the whole line can be compared: 5000 letters, then "|1" and
// the line end.
TEST(PlainLog, LongMessageIsWhole) {
  Capture cap;
  utils::plainlog::SetOutput(cap.Writer());
  utils::plainlog::SetFlags(0);
  std::string big(5000, 'z');
  PLOG("%s|%d", big.c_str(), 1);
  utils::plainlog::SetFlags(utils::plainlog::LstdFlags);
  utils::plainlog::SetOutput(nullptr);
  ASSERT_EQ(cap.Lines().size(), 1u);
  EXPECT_EQ(cap.Lines()[0], big + "|1\n");
}

TEST(PlainLog, AsyncLinesJoinOperandsAndKeepFormatTextLiteral) {
  Capture cap;
  utils::plainlog::SetAsyncOutput(cap.Writer());
  ALOG_INFO(" GetGroupMsg_DB group_id , group_version , msg_ver %s - %s | %d %d", "G", "M", 3, 4);
  ALOG_INFO("收到回复: %t \n", false);
  ASSERT_TRUE(utils::plainlog::FlushAsync(5s));
  utils::plainlog::SetAsyncOutput(nullptr);

  auto l = cap.Lines();
  ASSERT_EQ(l.size(), 2u);
  // The field after the level may be any text without a space, even an empty one.
  const std::string pre = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} - \[INFO\] - [^ ]* - plainlog_test\.cpp:\d+ - )";
  EXPECT_TRUE(std::regex_match(
      l[0], std::regex(pre + R"( GetGroupMsg_DB group_id , group_version , msg_ver %s - %s \| %d %d G M 3 4\n)")))
      << l[0];
  EXPECT_TRUE(std::regex_match(l[1], std::regex(pre + "收到回复: %t \n false\n"))) << l[1];
}

}  // namespace

namespace {

// Lines a peer can trigger: each call site prints at most one per interval,
// and the next one printed after some were held back comes after a line
// that counts them; the line's own text is unchanged.
TEST(PlainLog, LimitedLinesOncePerIntervalWithTheCountHeldBack) {
  Capture cap;
  utils::plainlog::SetOutput(cap.Writer());
  utils::plainlog::SetFlags(0);
  utils::plainlog::SetLimitInterval(1h);
  // The limit belongs to the place where the macro stands, so the lambda makes all calls, from
  // every thread, count as one site.
  auto site = [](int i) { PLOGLN_LIMITED("decode error", i); };
  auto other = [] { PLOG_LIMITED("refused %s", "x"); };
  for (int i = 0; i < 100; i++) site(i);
  other();
  other();
  // Many threads at one site within the interval: none printed, all counted.
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; i++) site(-1);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"decode error 0\n", "refused x\n"}));

  // The interval over: the count first, then the line as it reads.
  utils::plainlog::SetLimitInterval(0s);
  site(7);
  site(8);  // nothing held back since the last line of this site
  utils::plainlog::SetLimitInterval(10s);
  utils::plainlog::SetOutput(nullptr);
  auto l = cap.Lines();
  ASSERT_EQ(l.size(), 5u);
  // 99 held back in the first loop plus 8 * 1000 from the threads; the line held back at the other
  // site is not counted here.
  EXPECT_EQ(l[2], "8099 lines like the next one held back\n");
  EXPECT_EQ(l[3], "decode error 7\n");
  EXPECT_EQ(l[4], "decode error 8\n");
  utils::plainlog::SetFlags(utils::plainlog::LstdFlags);
}

TEST(PlainLog, LimitedAsyncLines) {
  Capture cap;
  utils::plainlog::SetAsyncOutput(cap.Writer());
  utils::plainlog::SetLimitInterval(1h);
  auto site = [] { ALOG_INFO_LIMITED("获取群成员版本:", 3); };
  for (int i = 0; i < 50; i++) site();
  utils::plainlog::SetLimitInterval(0s);
  site();
  utils::plainlog::SetLimitInterval(10s);
  ASSERT_TRUE(utils::plainlog::FlushAsync(10s));
  utils::plainlog::SetAsyncOutput(nullptr);
  auto l = cap.Lines();
  // Of 50 calls one is printed and 49 are held back; the call after the interval drops to zero
  // adds the count line and its own.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_NE(l[0].find(" - 获取群成员版本: 3\n"), std::string::npos) << l[0];
  EXPECT_NE(l[1].find(" - 49 lines like the next one held back\n"), std::string::npos) << l[1];
  EXPECT_NE(l[2].find(" - 获取群成员版本: 3\n"), std::string::npos) << l[2];
}

}  // namespace
