/*
 * Pins the exact texts and error values of the SDK's small helpers: JSON results, hex coding,
 * argument checks, the loading of the password and path joining. Most expectations are whole
 * literal strings, so a change in key order, escaping or error wording fails here. The password
 * tests work on process-wide state, the environment variables and config::PassWord. Their fixture
 * therefore clears both before each test and puts the saved password back afterwards.
 */
#include "mobile/utils/utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "mobile/config/config.h"

namespace mobile::sdkutil {
namespace {

using namespace std::string_literals;

// The order of the Add calls is the key order in the expected texts, and the Text member travels
// under the key "message".
struct Msg {
  int64_t Id = 0;
  std::string Text;
  bool Protobuf = false;
  static const json::Fields<Msg>& JsonFields() {
    static const json::Fields<Msg> f =
        json::Fields<Msg>().Add("id", &Msg::Id).Add("message", &Msg::Text).Add("protobuf", &Msg::Protobuf);
    return f;
  }
};

TEST(Out, ResultTextsExactly) {
  using json::Value;
  EXPECT_EQ(Out(config::OutStatusOK, config::OutStatusOkText), R"({"code":200,"data":"ok"})");
  EXPECT_EQ(Out(config::OutStatusFail, config::OutStatusFailText), R"({"code":500,"data":"fail"})");
  EXPECT_EQ(Out(500, nullptr), R"({"code":500,"data":null})");
  EXPECT_EQ(Out(500, "strconv.ParseInt: parsing \"abc\": invalid syntax"),
            R"({"code":500,"data":"strconv.ParseInt: parsing \"abc\": invalid syntax"})");
  // A map lists its keys in ascending byte order whatever the insertion order.
  Value::Map init;
  init["nodeid"] = "N1";
  init["edpub"] = "e0";
  init["curpub"] = "c0";
  EXPECT_EQ(Out(200, init), R"({"code":200,"data":{"curpub":"c0","edpub":"e0","nodeid":"N1"}})");
  EXPECT_EQ(Out(200, Value::Map{{"Puk", "ab"}, {"Addr", "VELQ1"}}), R"({"code":200,"data":{"Addr":"VELQ1","Puk":"ab"}})");
  // Bytes are written as base64 text, so 01 02 becomes AQI=, unlike a string, which is only
  // escaped.
  EXPECT_EQ(Out(200, Value::Bytes("\x01\x02")), R"({"code":200,"data":"AQI="})");
  EXPECT_EQ(Out(200, "a<b>&c"), R"({"code":200,"data":"a\u003cb\u003e\u0026c"})");
  Msg m{9876, "x:y", true};
  EXPECT_EQ(Out(200, Value::Of(m)), R"({"code":200,"data":{"id":9876,"message":"x:y","protobuf":true}})");
  // The second element is a default Msg: zero, empty and false fields are still written out, not
  // left out.
  EXPECT_EQ(Out(200, Value::Of(std::vector<Msg>{m, {}})),
            R"({"code":200,"data":[{"id":9876,"message":"x:y","protobuf":true},{"id":0,"message":"","protobuf":false}]})");
  DataInfo d;
  d.Code = 200;
  d.Data = "ok";
  EXPECT_EQ(d.Json(), Out(200, "ok"));
  EXPECT_EQ(ToByte(m), R"({"id":9876,"message":"x:y","protobuf":true})");
}

TEST(Out, ReadsBackCaseInsensitively) {
  DataInfo d;
  // Unmarshal returns an error that tests true on failure, so false means it parsed. "Code" and
  // "DATA" match despite their case. The nested map then comes out sorted, with its escape decoded
  // and written again.
  ASSERT_FALSE(json::Unmarshal(R"({"Code":500,"DATA":{"b":1,"a":"\u003c"}})", d));
  EXPECT_EQ(d.Code, 500);
  EXPECT_EQ(d.Json(), R"({"code":500,"data":{"a":"\u003c","b":1}})");
}

TEST(Hex, EncodeAndDecodeStopsAtTheFirstFault) {
  // The s suffix gives the literal its length; as a plain C string it would end at the leading
  // zero byte.
  EXPECT_EQ(HextoString("\x00\xab\xff"s), "00abff");
  EXPECT_EQ(HextoString(""), "");
  struct Case {
    std::string in;
    utils::Bytes want;
    std::string err;
  };
  // Decoding goes pair by pair and keeps the bytes before the fault. A bad character outranks an
  // odd length: "abc" yields ab and the odd length error, while "abg", just as long, reports the
  // g.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"00ff", "\x00\xff"s, ""},
      {"ABcd", "\xab\xcd", ""},
      {"abz0", "\xab", "encoding/hex: invalid byte: U+007A 'z'"},
      {"ab0z", "\xab", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "\xab", "encoding/hex: odd length hex string"},
      {"abg", "\xab", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zz", "", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0\n", "", "encoding/hex: invalid byte: U+000A"},
  };
  for (const auto& c : cases) {
    auto [b, err] = DecodeHex(c.in);
    EXPECT_EQ(b, c.want) << c.in;
    EXPECT_EQ(err.Text(), c.err) << c.in;
    // HexFromString gives the same decoded prefix but has no way to report the error.
    EXPECT_EQ(HexFromString(c.in), c.want) << c.in;
  }
}

TEST(Helpers, IsEmptyAndBoolToString) {
  // One empty string among the arguments is enough. Numbers, false and a literal nullptr don't
  // count as empty, and no arguments at all gives false.
  EXPECT_TRUE(IsEmpty(std::string("a"), "", 5));
  EXPECT_TRUE(IsEmpty(utils::Bytes()));
  EXPECT_TRUE(IsEmpty(std::string_view()));
  EXPECT_FALSE(IsEmpty("a", 0, false, nullptr, std::string("b")));
  EXPECT_FALSE(IsEmpty());
  // A null held in a const char* does count as empty, unlike the bare nullptr above.
  const char* none = nullptr;
  const char* text = "t";
  EXPECT_TRUE(IsEmpty(text, none));
  EXPECT_FALSE(IsEmpty(text));
  EXPECT_STREQ(BoolToString(true), "true");
  EXPECT_STREQ(BoolToString(false), "false");
}

class PassWordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = config::PassWord.Get();
    unsetenv(config::PasswordEnv);
    unsetenv(config::PasswordFileEnv);
    config::PassWord.Set("");
    // The process id in the name keeps test processes running at the same time off each other's
    // file.
    file_ = (std::filesystem::temp_directory_path() / ("pwd_test_" + std::to_string(getpid()))).string();
  }
  void TearDown() override {
    unsetenv(config::PasswordEnv);
    unsetenv(config::PasswordFileEnv);
    config::PassWord.Set(saved_);
    std::filesystem::remove(file_);
  }
  // The temporary stream closes at the end of the statement, so the text is on file before
  // LoadPassWord reads it. Binary mode keeps the line endings as given.
  void WriteFile(const std::string& s) { std::ofstream(file_, std::ios::binary) << s; }
  std::string saved_, file_;
};

TEST_F(PassWordTest, NoBuiltInValue) {
  EXPECT_EQ(config::PassWord.Get(), "");
  EXPECT_EQ(config::LoadPassWord(), utils::Error(config::ERROR_password_not_supplied));
  // A variable that is set but empty counts as not supplied.
  setenv(config::PasswordEnv, "", 1);
  EXPECT_EQ(config::LoadPassWord(), utils::Error(config::ERROR_password_not_supplied));
  EXPECT_EQ(config::PassWord.Get(), "");
}

TEST_F(PassWordTest, FromEnvironmentOrFile) {
  WriteFile("from file\r\n");
  setenv(config::PasswordFileEnv, file_.c_str(), 1);
  EXPECT_FALSE(config::LoadPassWord());
  EXPECT_EQ(config::PassWord.Get(), "from file");
  // Only the line ending at the very end is cut; the one between the two lines belongs to the
  // password.
  WriteFile("two\nlines\n");
  EXPECT_FALSE(config::LoadPassWord());
  EXPECT_EQ(config::PassWord.Get(), "two\nlines");
  setenv(config::PasswordEnv, "from env", 1);  // the variable comes first
  EXPECT_FALSE(config::LoadPassWord());
  EXPECT_EQ(config::PassWord.Get(), "from env");
}

TEST_F(PassWordTest, UnreadableOrEmptyFileRefused) {
  setenv(config::PasswordFileEnv, (file_ + ".missing").c_str(), 1);
  EXPECT_EQ(config::LoadPassWord(), utils::Error(config::ERROR_password_file_unreadable));
  // A file holding just a line ending is empty once that is cut, which is a different error from
  // having no source at all.
  WriteFile("\n");
  setenv(config::PasswordFileEnv, file_.c_str(), 1);
  EXPECT_EQ(config::LoadPassWord(), utils::Error(config::ERROR_password_empty));
  EXPECT_EQ(config::PassWord.Get(), "");
}

TEST(Config, JoinPath) {
  // A slash is added only when the folder is not empty and doesn't already end in one.
  EXPECT_EQ(config::JoinPath("conf", "key.json"), "conf/key.json");
  EXPECT_EQ(config::JoinPath("conf/", "key.json"), "conf/key.json");
  EXPECT_EQ(config::JoinPath("", "key.json"), "key.json");
}

}  // namespace
}  // namespace mobile::sdkutil
