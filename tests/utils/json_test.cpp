/*
 * Pins the exact bytes the JSON writer puts out and the texts the reader takes or refuses, by
 * converting small records and loose values and comparing results. A record type offers a static
 * JsonFields table that ties keys to member pointers, and that table drives both Marshal and
 * Unmarshal. Filled and kFilled are a matched pair, one record and its canonical text: the writer
 * test goes from the first to the second, and the round-trip test reads the text back and writes
 * it again. A change to the fields of Rec, their order or their flags has to be carried into both,
 * and into the literals of the empty-record test.
 */
#include "utils/json.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace utils::json {
namespace {

using namespace std::string_literals;

// AppendString adds to the end of a caller's buffer, so starting from an empty one leaves just the
// quoted literal to compare.
std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonWriter, StringEscapesByteForByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  // Escapes here are fragile. A hex escape in C++ swallows all hex digits that follow it, and the
  // s suffix is what makes adding '\0' append a zero byte instead of moving a pointer. In the case
  // E2 82 x, the first two bytes begin a three-byte character that x cuts short, so each of them
  // becomes its own U+FFFD and x is kept.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c/d'e", R"("a\"b\\c/d'e")"},
      {"\n\r\t", R"("\n\r\t")"},
      // Other control characters, \b and \f included, as \u00xx in lower case.
      {"\b\f\x01\x1f\x1b"s + '\0' + "x", R"("\u0008\u000c\u0001\u001f\u001b\u0000x")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      // Valid UTF-8 of every length is kept as it is.
      {"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},  // U+10FFFF
      // U+2028 and U+2029 escaped, their neighbours not.
      {"\xE2\x80\xA8|\xE2\x80\xA9|\xE2\x80\xA7|\xE2\x80\xAA", "\"\\u2028|\\u2029|\xE2\x80\xA7|\xE2\x80\xAA\""},
      // Each byte outside valid UTF-8 becomes one U+FFFD.
      {"\xFF", "\"" + fffd + "\""},
      {"\x80", "\"" + fffd + "\""},
      {"a\xC3", "\"a" + fffd + "\""},
      {"\xC0\x80", "\"" + fffd + fffd + "\""},                   // overlong
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},        // surrogate
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
      {"\xE2\x82x", "\"" + fffd + fffd + "x\""},
      {"\xF0\x9F\x98", "\"" + fffd + fffd + fffd + "\""},
      {"\xC3\xA9\xC3", "\"\xC3\xA9" + fffd + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << "input of " << c.in.size() << " bytes";
}

TEST(JsonWriter, Base64Table) {
  // The lengths cover the three ways a text can end: one byte over gives two pad signs, two bytes
  // give one, and a full group gives none. The last case yields the sextets 0, 15, 63 and 62,
  // which pins the alphabet with plus and slash; its s suffix keeps the leading zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\x00\xff\xfe"s, "AP/+"},
  };
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(EncodeBase64(raw), text);
    auto [back, err] = DecodeBase64(text);
    EXPECT_FALSE(err) << text;
    EXPECT_EQ(back, raw) << text;
  }
  // Line breaks inside the text are skipped, so wrapped input decodes as if it were on one line.
  EXPECT_EQ(DecodeBase64("Zm9v\r\nYmFy").value, "foobar");
  // The h stands for 33, binary 100001. The byte needs its top two bits, 10, and the four left
  // over, 0001, are dropped, which gives the same f as "Zg==".
  EXPECT_EQ(DecodeBase64("Zh==").value, "f");  // unused low bits are not checked
  // In order: a group cut short, data after a pad sign, a single symbol that holds too few bits
  // for a byte, a second group after padding, a symbol outside the alphabet, and padding with no
  // data.
  for (const char* bad : {"Zm9", "Zm=v", "Z===", "Zg==Zg==", "Zm9v!A==", "===="})
    EXPECT_EQ(DecodeBase64(bad).err, ::utils::Error(ERROR_base64)) << bad;
}

struct Inner {
  std::string Name;
  int64_t N = 0;
  // The table is a function-local static, built on the first call and then returned by reference,
  // so the reference stays valid for later callers.
  static const Fields<Inner>& JsonFields() {
    static const Fields<Inner> f = Fields<Inner>().Add("name", &Inner::Name).Add("n", &Inner::N);
    return f;
  }
};

// Keys deliberately out of alphabetical order; "Addr" stands for a field
// whose record declares no key of its own.
struct Rec {
  int64_t Id = 0;
  int Type = 0;
  std::string Text;
  bool Flag = false;
  ::utils::Bytes Data;
  // An absent value is written as null and an empty one as "", so the two states stay distinct in
  // the text.
  std::optional<std::string> Opt;
  std::vector<Inner> List;
  std::optional<std::vector<int>> MaybeList;
  std::map<std::string, std::string> Map;
  std::optional<::utils::Bytes> MaybeBytes;
  uint64_t Big = 0;
  // With kOmitEmpty the key itself disappears while the string is empty; the other empty fields
  // still write their keys.
  std::string Omit;
  std::string Addr;
  static const Fields<Rec>& JsonFields() {
    // The order of these Add calls is the order of keys in the output. kBytes switches a field
    // from escaped text to base64.
    static const Fields<Rec> f = Fields<Rec>()
                                     .Add("zid", &Rec::Id)
                                     .Add("type", &Rec::Type)
                                     .Add("text", &Rec::Text)
                                     .Add("flag", &Rec::Flag)
                                     .Add<kBytes>("data", &Rec::Data)
                                     .Add("opt", &Rec::Opt)
                                     .Add("list", &Rec::List)
                                     .Add("maybe", &Rec::MaybeList)
                                     .Add("map", &Rec::Map)
                                     .Add<kBytes>("mb", &Rec::MaybeBytes)
                                     .Add("big", &Rec::Big)
                                     .Add<kOmitEmpty>("omit", &Rec::Omit)
                                     .Add("Addr", &Rec::Addr);
    return f;
  }
};

TEST(JsonWriter, RecordEmptyAndAbsent) {
  Rec r;
  EXPECT_EQ(Marshal(r),
            R"({"zid":0,"type":0,"text":"","flag":false,"data":"","opt":null,"list":[],"maybe":null,"map":{},)"
            R"("mb":null,"big":0,"Addr":""})");
  // Assigning an empty value still engages the optional, so null turns into "" or []. Omit now
  // appears between big and Addr, its declared place.
  r.Opt = "";
  r.MaybeList = std::vector<int>{};
  r.MaybeBytes = "";
  r.Omit = "x";
  EXPECT_EQ(Marshal(r),
            R"({"zid":0,"type":0,"text":"","flag":false,"data":"","opt":"","list":[],"maybe":[],"map":{},)"
            R"("mb":"","big":0,"omit":"x","Addr":""})");
}

TEST(JsonWriter, NullForEmptyBytesWhenAsked) {
  struct R {
    ::utils::Bytes A, B;
    std::string T;
    static const Fields<R>& JsonFields() {
      static const Fields<R> f = Fields<R>()
                                     .Add<kBytes | kNullEmpty>("a", &R::A)
                                     .Add<kBytes | kNullEmpty>("b", &R::B)
                                     .Add<kNullEmpty>("t", &R::T);
      return f;
    }
  };
  R r;
  EXPECT_EQ(Marshal(r), R"({"a":null,"b":null,"t":null})");
  r.A = "\x01";
  r.T = "x";
  // The single byte 01 splits into the sextets 0 and 16, hence "AQ==".
  EXPECT_EQ(Marshal(r), R"({"a":"AQ==","b":null,"t":"x"})");
  // Null reads back as the empty value, so the text is written again alike.
  R back;
  // Null leaves a plain field as it was, so the old content stays. That is why the rewrite check
  // below starts from a fresh record: reading into this one would write B as data and not as null.
  back.B = "stale";
  ASSERT_FALSE(Unmarshal(R"({"a":"AQ==","b":null,"t":"x"})", back));
  EXPECT_EQ(back.B, "stale");
  R fresh;
  ASSERT_FALSE(Unmarshal(Marshal(r), fresh));
  EXPECT_EQ(Marshal(fresh), Marshal(r));
}

Rec Filled() {
  Rec r;
  // Written as a subtraction because the literal 9223372036854775808 does not fit a signed 64-bit
  // type before the minus is applied.
  r.Id = -9223372036854775807 - 1;
  r.Type = 17;
  // The final FF is not valid UTF-8. It is written as U+FFFD, so this text cannot come back
  // unchanged from a round trip.
  r.Text = "say \"hi\" <b>&\n\xE2\x80\xA8\xFF";
  r.Flag = true;
  r.Data = "\x00\x01\xfe\xff"s;
  r.Opt = "o";
  r.List = {{"b", 2}, {"a", -1}};
  r.MaybeList = std::vector<int>{3, 1, 2};
  // Given out of order on purpose for the byte-wise sort: the empty key, Z (5A), a, aa, zz, and
  // last the key that starts with C3. A locale-aware or case-blind sort would give another order.
  r.Map = {{"zz", "1"}, {"a", "2"}, {"Z", "3"}, {"\xC3\xA9", "4"}, {"", "5"}, {"aa", "6"}};
  r.MaybeBytes = "\xff"s;
  r.Big = 18446744073709551615ULL;
  r.Addr = "VELQabc";
  return r;
}

// Data holds 00 01 FE FF: the first three bytes give "AAH+" and the last gives "/w==". The key
// omit is missing because Filled leaves that field empty.
const char* kFilled =
    "{\"zid\":-9223372036854775808,\"type\":17,\"text\":\"say \\\"hi\\\" \\u003cb\\u003e\\u0026\\n\\u2028\xEF\xBF\xBD\","
    "\"flag\":true,\"data\":\"AAH+/w==\",\"opt\":\"o\",\"list\":[{\"name\":\"b\",\"n\":2},{\"name\":\"a\",\"n\":-1}],"
    "\"maybe\":[3,1,2],\"map\":{\"\":\"5\",\"Z\":\"3\",\"a\":\"2\",\"aa\":\"6\",\"zz\":\"1\",\"\xC3\xA9\":\"4\"},"
    "\"mb\":\"/w==\",\"big\":18446744073709551615,\"Addr\":\"VELQabc\"}";

TEST(JsonWriter, RecordFieldsInDeclaredOrderMapsSorted) { EXPECT_EQ(Marshal(Filled()), kFilled); }

TEST(JsonReader, RoundTripGivesTheSameBytes) {
  Rec r;
  ASSERT_FALSE(Unmarshal(kFilled, r));
  EXPECT_EQ(Marshal(r), kFilled);
  EXPECT_EQ(r.Data, "\x00\x01\xfe\xff"s);
  // The replacement character was already in the text, so the reader returns its three bytes and
  // writing them again changes nothing. This is why the bytes are stable though the original
  // record is not restored.
  EXPECT_EQ(r.Text, "say \"hi\" <b>&\n\xE2\x80\xA8\xEF\xBF\xBD");
  // Any spacing and key order on input; the output is canonical.
  Rec s;
  ASSERT_FALSE(Unmarshal(" {\"Addr\" : \"x\", \"map\": {\"b\":\"1\", \"a\":\"2\"},\n \"zid\": 5 } ", s));
  EXPECT_EQ(s.Id, 5);
  EXPECT_EQ(Marshal(s.Map), R"({"a":"2","b":"1"})");
}

TEST(JsonReader, KeysMatchIgnoringCaseExactFirst) {
  struct Two {
    std::string Lower, Upper;
    static const Fields<Two>& JsonFields() {
      static const Fields<Two> f = Fields<Two>().Add("name", &Two::Lower).Add("Name", &Two::Upper);
      return f;
    }
  };
  Two t;
  // "Name" and "name" go to their exact fields, then "NAME" folds to the first declared key and
  // overwrites L with X. "other" is ignored.
  ASSERT_FALSE(Unmarshal(R"({"Name":"U","name":"L","NAME":"X","other":1})", t));
  EXPECT_EQ(t.Lower, "X");  // "NAME" matches no key exactly; the first folding match is "name"
  EXPECT_EQ(t.Upper, "U");

  Rec r;
  // An unknown member is skipped together with its nested value. "ZID" folds to zid and stores 7
  // before the exact key stores 8.
  ASSERT_FALSE(Unmarshal(R"({"ZID":7,"Type":3,"addr":"a","unknown":{"deep":[1,2]},"zid":8})", r));
  EXPECT_EQ(r.Id, 8);  // later key wins
  EXPECT_EQ(r.Type, 3);
  EXPECT_EQ(r.Addr, "a");
}

TEST(JsonReader, NullLeavesFieldsAndClearsOptionals) {
  Rec r = Filled();
  ASSERT_FALSE(Unmarshal(R"({"zid":null,"text":null,"opt":null,"mb":null,"maybe":null,"list":null})", r));
  EXPECT_EQ(r.Id, Filled().Id);
  EXPECT_EQ(r.Text, Filled().Text);
  EXPECT_FALSE(r.Opt.has_value());
  EXPECT_FALSE(r.MaybeBytes.has_value());
  EXPECT_FALSE(r.MaybeList.has_value());
  // A list has no absent state, so null empties it, unlike the number and the string, which keep
  // their old values.
  EXPECT_TRUE(r.List.empty());
  Rec z;
  EXPECT_FALSE(Unmarshal("null", z));
}

TEST(JsonReader, WrongTypesAndBadTextsFail) {
  // Integers must be spelled without fraction or exponent, so 1e2 is refused although it equals
  // 100. 9223372036854775808 is one above the signed 64-bit maximum, and 3000000000 is too large
  // for a 32-bit int.
  const std::vector<std::string> bad = {
      R"({"zid":"5"})",          R"({"zid":1.5})",          R"({"zid":1e2})",
      R"({"zid":9223372036854775808})", R"({"type":3000000000})", R"({"big":-1})",
      R"({"flag":1})",           R"({"text":5})",           R"({"data":"!!"})",
      R"({"list":{}})",          R"({"list":[{"n":"x"}]})", R"({"map":[]})",
      R"({"map":{"a":1}})",      R"([])",                   R"("text")",
      R"({} x)",                 R"({"zid":1,})",           "{\"text\":\"\xFF\"}",
      R"({"text":"\ud800"})",    "",                        "{\"text\":\"a\x01\"}",
  };
  for (const auto& b : bad) {
    Rec r;
    EXPECT_TRUE(Unmarshal(b, r)) << b;
  }
  // Parse errors do not quote the input.
  Rec r;
  auto err = Unmarshal(R"({"text":"secret words" oops})", r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("oops"), std::string::npos) << err.Text();
}

TEST(JsonReader, IntegerLimits) {
  Rec r;
  ASSERT_FALSE(Unmarshal(R"({"zid":-9223372036854775808,"big":18446744073709551615,"type":-2147483648})", r));
  EXPECT_EQ(r.Id, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r.Big, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(r.Type, std::numeric_limits<int>::min());
  // One above the unsigned 64-bit maximum is an error; it does not wrap to zero.
  EXPECT_TRUE(Unmarshal(R"({"big":18446744073709551616})", r));
}

TEST(JsonReader, NestingIsBounded) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_FALSE(Parse(ok).err);
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  EXPECT_EQ(Parse(deep).err, ::utils::Error(ERROR_too_deep));
  // These brackets are also unclosed, yet the error is the depth one: the limit acts on the way
  // down, before the end of the text is reached.
  std::string open(200000, '[');
  EXPECT_EQ(Parse(open).err, ::utils::Error(ERROR_too_deep));
}

TEST(JsonReader, MembersByNameAndUnsignedLiterals) {
  // The parsed node keeps members that differ only in case, so the choice between them is made at
  // lookup. "-0" and "1.0" equal whole numbers but fail the unsigned test, which looks at the
  // spelling.
  auto [n, err] = Parse(R"({"Seed":1,"seed":2,"SEED":3,"x":-0,"y":0,"z":18446744073709551615,"w":1.0})");
  ASSERT_FALSE(err);
  EXPECT_EQ(FindMember(n, "seed", KeyRule::kExact)->i, 2);
  EXPECT_EQ(FindMember(n, "seed", KeyRule::kFoldLast)->i, 3);  // the last one in any case
  EXPECT_EQ(FindMember(n, "seeds", KeyRule::kFoldLast), nullptr);
  EXPECT_EQ(FindMember(n.items[0], "seed", KeyRule::kExact), nullptr);  // not an object
  EXPECT_FALSE(IsUnsignedInteger(*FindMember(n, "x", KeyRule::kExact)));  // "-0"
  EXPECT_TRUE(IsUnsignedInteger(*FindMember(n, "y", KeyRule::kExact)));
  EXPECT_TRUE(IsUnsignedInteger(*FindMember(n, "z", KeyRule::kExact)));
  EXPECT_FALSE(IsUnsignedInteger(*FindMember(n, "w", KeyRule::kExact)));
}

TEST(JsonValue, MapsSortedRecordsInOrderNested) {
  Value::Map inner = {{"y", 1}, {"x", Value::Bytes("\x01\x02")}};
  // Map keys sort by bytes, so capital B (42) comes before a (61), and nested maps are sorted in
  // the same way.
  Value::Map m = {{"b", true}, {"a", nullptr}, {"c", Value(inner)}, {"B", "t<"},
                  {"\xC3\xA9", std::vector<Value>{1, "2", Value::Map{{"k2", 2}, {"k1", 1}}}}};
  EXPECT_EQ(Marshal(Value(m)),
            "{\"B\":\"t\\u003c\",\"a\":null,\"b\":true,\"c\":{\"x\":\"AQI=\",\"y\":1},"
            "\"\xC3\xA9\":[1,\"2\",{\"k1\":1,\"k2\":2}]}");
  // Value::Fields keeps the order given, z before a, while the map nested in it is still sorted.
  Value rec = Value::Fields({{"z", 1}, {"a", Value::Map{{"q", 2}, {"p", 3}}}, {"m", -5}});
  EXPECT_EQ(Marshal(rec), R"({"z":1,"a":{"p":3,"q":2},"m":-5})");
  Inner in{"n<", 3};
  EXPECT_EQ(Marshal(std::vector<Value>{Value::Of(in), Value::Of(std::vector<Inner>{in})}),
            R"([{"name":"n\u003c","n":3},[{"name":"n\u003c","n":3}]])");
}

TEST(JsonValue, ReadBackAndWriteAgainGivesTheSameBytes) {
  // These texts are already canonical, with sorted keys and no optional spacing, which is why
  // writing them back must match byte for byte.
  const std::vector<std::string> texts = {
      R"({"a":"\u003c\u003e\u0026","b":[1,-2,18446744073709551615,true,false,null],"c":{}})",
      R"("\u2028\u2029 \n\r\t\u0000\u001f")",
      "{\"\":\"\xE4\xB8\x96\",\"Z\":[[],{}]}",
  };
  for (const auto& t : texts) {
    Value v;
    ASSERT_FALSE(Unmarshal(t, v)) << t;
    EXPECT_EQ(Marshal(v), t);
  }
  // Other spellings of the same values come back canonical.
  Value v;
  ASSERT_FALSE(Unmarshal(R"({"b":"\u0062\/\u00e9\b\f","a":"<"})", v));
  EXPECT_EQ(Marshal(v), "{\"a\":\"\\u003c\",\"b\":\"b/\xC3\xA9\\u0008\\u000c\"}");
  EXPECT_TRUE(Unmarshal("[1.5]", v));
}

}  // namespace
}  // namespace utils::json
