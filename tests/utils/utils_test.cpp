/*
 * Pins the results of small helpers for byte order, hex, formatting, hashing, random numbers,
 * counters, padding, time text and address checks. Fixed results are compared with literal values,
 * while random and concurrent ones are checked by range, order and uniqueness. The tests share no
 * objects, but the time test changes the TZ variable of the whole process and has to put it back.
 */
#include "utils/utils.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "common/hex.h"

namespace {

using test_common::Hex;

TEST(Codec, LittleEndian) {
  // The length is passed because the literal holds NUL bytes, at which a plain C string would end.
  EXPECT_EQ(utils::Uint64ToBytes(1), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(utils::BytesToUint64(std::string("\x01\0\0\0\0\0\0\0", 8)), 1u);
  // Seven bytes are too few, so the result is 0 although the first byte is 1.
  EXPECT_EQ(utils::BytesToUint64(std::string("\x01\0\0\0\0\0\0", 7)), 0u);
  EXPECT_EQ(utils::BytesToInt64(std::string(8, '\xff')), -1);
  // Bytes beyond the eighth are ignored.
  EXPECT_EQ(utils::BytesToUint64(std::string("\x02\0\0\0\0\0\0\0\xff\xff", 10)), 2u);
  EXPECT_EQ(utils::BytesToUint64(utils::Uint64ToBytes(0x0102030405060708ULL)), 0x0102030405060708ULL);
  // The round trip above would pass with either byte order; this line fixes the lowest byte first.
  EXPECT_EQ(Hex(utils::Uint64ToBytes(0x0102030405060708ULL)), "0807060504030201");
}

TEST(Codec, HexText) {
  EXPECT_EQ(utils::Hex(""), "");
  EXPECT_EQ(utils::Hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");  // NUL and high bytes too
}

// VFormat takes a va_list, which only a variadic function can supply, so the tests call it through
// this wrapper.
std::string Fmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = utils::VFormat(fmt, ap);
  va_end(ap);
  return s;
}

TEST(Text, VFormatAndBaseName) {
  EXPECT_EQ(Fmt("%s:%d", "a", 7), "a:7");
  const std::string long_(2000, 'x');  // longer than the first buffer
  EXPECT_EQ(Fmt("<%s>", long_.c_str()), "<" + long_ + ">");
  // BaseName's result is compared as text; EXPECT_EQ on C strings would compare pointers.
  EXPECT_STREQ(utils::BaseName("src/utils/utils.cc"), "utils.cc");
  EXPECT_STREQ(utils::BaseName("C:\\src\\b.cc"), "b.cc");
  EXPECT_STREQ(utils::BaseName("plain.cc"), "plain.cc");
}

// SHA3-256 and the earlier Keccak-256 differ only in their padding, so known digests are needed to
// tell them apart.
TEST(Sha3, Fips202NotKeccak) {
  EXPECT_EQ(Hex(utils::Hash_SHA3_256("")),
            "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(Hex(utils::Hash_SHA3_256("abc")),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
}

TEST(Random, Bounds) {
  EXPECT_EQ(utils::GetRandNum(0), 0);
  EXPECT_EQ(utils::GetRandNum(-5), 0);
  EXPECT_EQ(utils::GetRandNum(INT64_MIN), 0);
  for (int i = 0; i < 100; i++) EXPECT_EQ(utils::GetRandNum(1), 0);
  // Every value of a small range shows up, and nothing outside it.
  std::set<int64_t> seen;
  // With 2000 even draws from ten values, the chance that one never shows up is practically zero.
  for (int i = 0; i < 2000; i++) {
    int64_t v = utils::GetRandNum(10);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 10);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 10u);
  for (int i = 0; i < 100; i++) {
    EXPECT_GE(utils::GetRandomOneInt64(), 0);
    EXPECT_GE(utils::GetRandNum(INT64_MAX), 0);
  }
}

TEST(AccNumber, UniqueAcrossThreads) {
  constexpr int kThreads = 8, kEach = 2000;
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed.
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) got[t].push_back(utils::GetAccNumber());
    });
  for (auto& t : ts) t.join();
  std::set<uint64_t> all;
  for (const auto& g : got) {
    // Numbers rise strictly within a thread; across threads only uniqueness is checked, by the set
    // keeping all 16000.
    for (size_t i = 1; i < g.size(); i++) EXPECT_LT(g[i - 1], g[i]);
    all.insert(g.begin(), g.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_GE(*all.begin(), 1u);
}

// Zeros go in front, so 31 bytes become one NUL and then the input; input of 32 bytes or more
// comes back whole, never cut.
TEST(FullHighPositionZero, PadsOnlyShortInput) {
  std::string b31(31, '\x07');
  std::string p = utils::FullHighPositionZero(b31, 32);
  ASSERT_EQ(p.size(), 32u);
  EXPECT_EQ(p[0], '\0');
  EXPECT_EQ(p.substr(1), b31);
  std::string b33(33, '\x09');
  EXPECT_EQ(utils::FullHighPositionZero(b33, 32), b33);
  std::string b32(32, '\x05');
  EXPECT_EQ(utils::FullHighPositionZero(b32, 32), b32);
  EXPECT_EQ(utils::FullHighPositionZero("", 32), std::string(32, '\0'));
}

TEST(FormatTimeToSecond, LocalDateTimeForm) {
  std::string s = utils::FormatTimeToSecond(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << s;

  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  // The 999 ms must be dropped, not rounded: the text ends in 07, not 08.
  auto t = std::chrono::system_clock::from_time_t(1614834367) + std::chrono::milliseconds(999);
  EXPECT_EQ(utils::FormatTimeToSecond(t), "2021-03-04 05:06:07");
  // A variable that was not set is removed again, since an empty TZ is not the same as none.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// The check works on text, not on a parsed address: "192.0168" is not "192.168" and counts as
// public, while "172.016" is read as the number 16 and falls in the private range. A second part
// after 172 that is no valid integer gives false, but "172" alone gives true.
TEST(IsOnlyIp, Table) {
  struct Case {
    const char* addr;
    bool want;
  };
  const std::vector<Case> cases = {
      // special texts
      {"", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"127.0.0.1", false},
      {"localhost", false},
      // 192.168/16 by exact text of the second part
      {"192.168.1.1", false},
      {"192.169.0.1", true},
      {"192.0168.1.1", true},
      {"192", true},
      // 10/8
      {"10.1.2.3", false},
      {"10", false},
      // 172.16/12: the second part read as a whole decimal integer
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.1", true},
      {"172.15.0.1", true},
      {"172.016.0.1", false},
      {"172.+16.0.1", false},
      {"172.-16.0.1", true},
      {"172.x.0.1", false},
      {"172. 16.0.1", false},
      {"172.16abc.0.1", false},
      {"172..0.1", false},
      {"172.-.0.1", false},
      {"172.99999999999999999999.0.1", false},
      {"172", true},
      // everything else is public, host names too
      {"8.8.8.8", true},
      {"11.0.0.1", true},
      {"127.0.0.2", true},
      {"example.org", true},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::IsOnlyIp(c.addr), c.want) << '"' << c.addr << '"';
}

}  // namespace
