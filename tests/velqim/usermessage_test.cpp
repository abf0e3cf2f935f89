/*
 * Pins the byte-exact encodings of a user message and of a list of them, and the signature checks
 * that rest on those encodings. A message has three layouts here: tagged wire bytes, JSON text and
 * a plain concatenation. Encoding tests compare against hand-written bytes and, for the two wire
 * codecs, parse the result back. Signing tests follow one order: fill the fields, leave Sign
 * empty, encode, sign those bytes, then store the signature. A signature made over one layout is
 * then shown to fail under the check for another.
 */
#include "velqim/imnew/bean/usermessage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "keystore/crypto/hash.h"
#include "velqim/test_util.h"

namespace velqim::imnew::bean {
namespace {

using testutil::H;
using testutil::Rep;

// Every field is non-default, so no field is left out of the encoding. Version is the largest
// uint64, which needs the longest varint, ten bytes. Sign is filler of the right length, not a
// real signature.
UserMessage Full() {
  UserMessage m;
  m.From = Rep(0x11, 32);
  m.To = Rep(0x22, 32);
  m.EDPuk = Rep(0x33, 32);
  m.CurPuk = Rep(0x44, 32);
  m.Sign = Rep(0x55, 64);
  m.Version = UINT64_MAX;
  m.Content = "hi";
  m.Time = 1700000000;
  return m;
}

// Default fields take no bytes, so an empty message encodes to an empty string. A tag is field
// number * 8 + wire type: Version is field 6 as varint, giving 0x30, and Time is field 8, giving
// 0x40. Varints put the low seven bits first: 300 = 2 * 128 + 44, so 0x2c with the continuation
// bit is ac, then 02.
TEST(UserMessage, EncodesByteForByte) {
  struct Case {
    UserMessage m;
    utils::Bytes want;
  };
  UserMessage v1;
  v1.Version = 1;
  UserMessage t300;
  t300.Time = 300;
  const Case cases[] = {
      {UserMessage{}, ""},
      {v1, H("30 01")},
      {t300, H("40 ac 02")},
      {Full(), H("0a20") + Rep(0x11, 32) + H("1220") + Rep(0x22, 32) + H("1a20") + Rep(0x33, 32) +
                   H("2220") + Rep(0x44, 32) + H("2a40") + Rep(0x55, 64) + H("30 ffffffffffffffffff01") +
                   H("3a02 6869") + H("40 80e2cfaa06")},
  };
  for (const auto& c : cases) {
    auto [bs, err] = c.m.Proto();
    ASSERT_FALSE(err);
    EXPECT_EQ(bs, c.want);
    auto [back, perr] = ParseUserMessage(bs);
    ASSERT_FALSE(perr);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.m);
  }
}

// Absent and empty input differ: nullopt is an error with no record, while zero bytes are a valid
// message with all defaults. The error text, leading blank included, is compared exactly.
TEST(UserMessage, AbsentEmptyAndRepeatedInput) {
  auto [none, err] = ParseUserMessage(std::nullopt);
  EXPECT_FALSE(none);
  EXPECT_EQ(err.Text(), " user is nil");

  auto [empty, eerr] = ParseUserMessage(utils::Bytes());
  ASSERT_FALSE(eerr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, UserMessage{});

  // A scalar field given twice keeps its last value, here 5 rather than 1.
  auto [twice, terr] = ParseUserMessage(H("30 01 30 05"));
  ASSERT_FALSE(terr);
  EXPECT_EQ(twice->Version, 5u);
}

TEST(UserMessage, UnknownFieldsAreDropped) {
  // Version 1, then field 9 (varint 3), then an unknown group 10 holding field 11.
  utils::Bytes in = H("30 01 48 03 53 58 01 54");
  // Skipping the group means reading its contents up to the matching end tag: 53 opens group 10,
  // 58 01 is field 11 inside it, 54 closes it. Re-encoding yields just the Version bytes, so
  // unknown data does not survive a parse.
  auto [m, err] = ParseUserMessage(in);
  ASSERT_FALSE(err);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, 1u);
  EXPECT_EQ(m->Proto().value, H("30 01"));
}

TEST(UserMessage, BadInputFailsWithNoRecord) {
  // Entries using field 9 (48 to 4f) show that an unknown field must still be well formed to be
  // skipped. The low three bits of a tag are the wire type, so 45 is field 8 with type 5, fixed32.
  const utils::Bytes bad[] = {
      H("08 01"),                           // From with wire type 0
      H("0a 05 61"),                        // From runs past the end
      H("32 00"),                           // Version as length-delimited
      H("45 00 00 00 00"),                  // Time as fixed32
      H("30"),                              // ends inside the value's varint
      H("30 ff ff ff ff ff ff ff ff ff ff 01"),  // varint of 11 bytes
      H("0c"),                              // end group where a field starts
      H("00 01"),                           // field number 0
      H("4e 00"),                           // wire type 6
      H("4f 00"),                           // wire type 7
      H("4b 50 01"),                        // group never closed
      H("0a ffffffffffffffffff01"),         // negative length
      H("49 00 00 00"),                     // fixed64 cut short
  };
  for (const auto& b : bad) {
    // Failure must give both an error and no record, so a caller cannot pick up a half-filled
    // message.
    auto [m, err] = ParseUserMessage(b);
    EXPECT_TRUE(err) << testing::PrintToString(b);
    EXPECT_FALSE(m);
  }
}

TEST(UserMessageList, EncodesAndDecodes) {
  struct Case {
    UserMessageList l;
    utils::Bytes want;
  };
  UserMessageList in;
  in.InGroup = true;
  UserMessageList neg;
  // A negative Read is written as its 64-bit two's complement, so -1 takes ten varint bytes.
  neg.Read = -1;
  UserMessageList one;
  // A message with all defaults still gets an entry of length zero, 0a 00; otherwise the list
  // would lose an element on the way back.
  one.List.push_back(UserMessage{});
  UserMessageList two;
  UserMessage a;
  a.Version = 1;
  UserMessage b;
  b.Time = 300;
  two.List = {a, b};
  two.Read = 150;
  const Case cases[] = {
      {UserMessageList{}, ""},
      {in, H("10 01")},
      {neg, H("18 ffffffffffffffffff01")},
      {one, H("0a 00")},
      {two, H("0a02 3001 0a03 40ac02 18 9601")},
  };
  for (const auto& c : cases) {
    auto [bs, err] = c.l.Proto();
    ASSERT_FALSE(err);
    EXPECT_EQ(bs, c.want);
    auto [back, perr] = ParseUserMessageList(bs);
    ASSERT_FALSE(perr);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.l);
  }
}

TEST(UserMessageList, AbsentAndBadInput) {
  // Unlike a single message, an absent list is no error: the caller gets neither a list nor an
  // error and has to test for both.
  auto [none, err] = ParseUserMessageList(std::nullopt);
  EXPECT_FALSE(none);
  EXPECT_FALSE(err);

  // A bad entry fails the whole list, as does a list field of the wrong type.
  for (const auto& b : {H("0a02 3001 0a02 0801"), H("08 01"), H("10 ffffffffffffffffffffff")}) {
    auto [l, lerr] = ParseUserMessageList(b);
    EXPECT_TRUE(lerr);
    EXPECT_FALSE(l);
  }
  // Any non-zero varint is true.
  auto [t, terr] = ParseUserMessageList(H("10 02"));
  ASSERT_FALSE(terr);
  EXPECT_TRUE(t->InGroup);
}

class Signed : public testing::Test {
 protected:
  // The key goes in before encoding because the signature covers EDPuk too. Sign is cleared first
  // because the filler from Full() would otherwise be part of the signed bytes.
  void SetUp() override {
    kp_ = testutil::Key();
    m_ = Full();
    m_.EDPuk = kp_.PublicKey;
    m_.Sign.clear();
    signed_bytes_ = m_.Proto().value;
    m_.Sign = testutil::SignWith(kp_, signed_bytes_);
  }
  keystore::crypto::Ed25519KeyPair kp_;
  UserMessage m_;
  utils::Bytes signed_bytes_;
};

TEST_F(Signed, WireFormSignatureVerifies) {
  EXPECT_TRUE(m_.Verify_UserMsg());
  // The signed bytes are the encoding with field 5 left out.
  UserMessage cleared = m_;
  cleared.Sign.clear();
  EXPECT_EQ(cleared.Proto().value, signed_bytes_);
  // Through the wire and back it still verifies.
  auto [back, err] = ParseUserMessage(m_.Proto().value);
  ASSERT_FALSE(err);
  EXPECT_TRUE(back->Verify_UserMsg());
  // The plain-layout check does not accept a wire-form signature.
  EXPECT_FALSE(m_.CheckSign());
}

TEST_F(Signed, TamperingFails) {
  std::vector<std::function<void(UserMessage&)>> edits = {
      [](UserMessage& m) { m.From[0] ^= 1; },
      [](UserMessage& m) { m.To.clear(); },
      [](UserMessage& m) { m.CurPuk += "x"; },
      [](UserMessage& m) { m.Version--; },
      [](UserMessage& m) { m.Content = "ho"; },
      [](UserMessage& m) { m.Time++; },
      [](UserMessage& m) { m.Sign[10] ^= 1; },
      [](UserMessage& m) { m.Sign.resize(63); },
      [](UserMessage& m) { m.Sign.clear(); },
      [](UserMessage& m) { m.EDPuk.resize(31); },
      [](UserMessage& m) { m.EDPuk = testutil::Key(9).PublicKey; },
  };
  // Each edit works on a fresh copy, so a failure is due to that edit alone, and the printed index
  // names it. The short signature and short key must come back as false, not as a crash.
  for (size_t i = 0; i < edits.size(); i++) {
    UserMessage t = m_;
    edits[i](t);
    EXPECT_FALSE(t.Verify_UserMsg()) << i;
  }
}

TEST_F(Signed, SignatureOverUnknownFieldFails) {
  // The sender signed bytes carrying field 9; the receiver drops it.
  UserMessage m = m_;
  m.Sign.clear();
  utils::Bytes withExtra = m.Proto().value + H("48 03");
  utils::Bytes sig = testutil::SignWith(kp_, withExtra);
  // 2a 40 is the tag of field 5 and the length 64. Sign comes last here, after field 9, and is
  // still parsed.
  utils::Bytes wire = withExtra + H("2a40") + sig;
  auto [back, err] = ParseUserMessage(wire);
  ASSERT_FALSE(err);
  EXPECT_EQ(back->Sign, sig);
  // The check encodes the parsed fields again, and without 48 03 those bytes differ from what was
  // signed.
  EXPECT_FALSE(back->Verify_UserMsg());
}

// The pull request's JSON form: keys in field order, Base64 bytes, null for
// empty ones.
std::string JsonForm(const UserMessage& m) {
  // Base64 by OpenSSL, apart from the codec under test.
  auto b = [](const utils::Bytes& v) {
    if (v.empty()) return std::string("null");
    // Base64 gives four characters for every three bytes begun, plus one for the NUL that
    // EVP_EncodeBlock writes. For 32 bytes that is 4 * 11 + 1 = 45, cut to 44 by the resize below.
    std::string out(4 * ((v.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(v.data()), static_cast<int>(v.size()));
    out.resize(static_cast<size_t>(n));
    return "\"" + out + "\"";
  };
  return "{\"From\":" + b(m.From) + ",\"To\":" + b(m.To) + ",\"EDPuk\":" + b(m.EDPuk) +
         ",\"CurPuk\":" + b(m.CurPuk) + ",\"Sign\":" + b(m.Sign) + ",\"Version\":" +
         std::to_string(m.Version) + ",\"Content\":" + b(m.Content) + ",\"Time\":" + std::to_string(m.Time) +
         "}";
}

TEST_F(Signed, JsonFormSignatureFailsWireCheck) {
  UserMessage pull;
  pull.From = Rep(1, 32);
  pull.To = Rep(2, 32);
  pull.EDPuk = kp_.PublicKey;
  pull.CurPuk = Rep(3, 32);
  pull.Time = 1700000000;
  // JsonForm runs before the assignment, so the signed text holds "Sign":null.
  pull.Sign = testutil::SignWith(kp_, JsonForm(pull));
  EXPECT_FALSE(pull.Verify_UserMsg());
}

TEST(UserMessage, JsonFormByteForByte) {
  UserMessage pull;
  pull.From = Rep(1, 32);
  pull.To = Rep(2, 32);
  pull.EDPuk = Rep(3, 32);
  pull.CurPuk = Rep(4, 32);
  pull.Time = 1700000000;
  const UserMessage cases[] = {UserMessage{}, pull, Full()};
  for (const auto& m : cases) EXPECT_EQ(m.Json(), JsonForm(m));
  // A literal as well, so that the helper and the codec cannot agree on the same mistake.
  EXPECT_EQ(UserMessage{}.Json(),
            R"({"From":null,"To":null,"EDPuk":null,"CurPuk":null,"Sign":null,"Version":0,"Content":null,"Time":0})");
  UserMessage small;
  // These bytes need both + and / and one padding character, which tells the standard alphabet
  // from the URL one. Version is a bare decimal number at full 64-bit precision.
  small.From = "\xfb\xff";
  small.Content = "<a>";
  small.Version = 18446744073709551615ULL;
  EXPECT_EQ(small.Json(), R"({"From":"+/8=","To":null,"EDPuk":null,"CurPuk":null,"Sign":null,)"
                          R"("Version":18446744073709551615,"Content":"PGE+","Time":0})");
  // The writer's own rule for an empty byte field is "", which the form does
  // not use: a record written through the writer as a value gives null.
  EXPECT_EQ(utils::json::Marshal(pull), JsonForm(pull));
}

TEST_F(Signed, JsonFormSignatureVerifiesOnlyUnderJsonCheck) {
  UserMessage pull;
  pull.EDPuk = kp_.PublicKey;
  // The address is computed from EDPuk, so the key must be set first.
  pull.From = pull.GetFromAddr();
  pull.To = Rep(2, 32);
  pull.CurPuk = Rep(3, 32);
  pull.Time = 1700000000;
  pull.Sign = testutil::SignWith(kp_, JsonForm(pull));
  EXPECT_TRUE(pull.VerifyJson());
  EXPECT_FALSE(pull.Verify_UserMsg());
  // Through the wire and back it still verifies.
  auto [back, err] = ParseUserMessage(pull.Proto().value);
  ASSERT_FALSE(err);
  EXPECT_TRUE(back->VerifyJson());
  // A wire-form signature does not pass the JSON check.
  EXPECT_FALSE(m_.VerifyJson());
  // Signing "" where the form has null gives a signature that fails.
  UserMessage quoted = pull;
  quoted.Sign.clear();
  std::string text = JsonForm(quoted);
  auto at = text.find("\"Sign\":null");
  // The 11 characters replaced are "Sign":null, quotes included.
  text.replace(at, 11, "\"Sign\":\"\"");
  quoted.Sign = testutil::SignWith(kp_, text);
  EXPECT_FALSE(quoted.VerifyJson());

  std::vector<std::function<void(UserMessage&)>> edits = {
      [](UserMessage& m) { m.From[0] ^= 1; },
      [](UserMessage& m) { m.To.clear(); },
      [](UserMessage& m) { m.CurPuk += "x"; },
      [](UserMessage& m) { m.Version = 1; },
      [](UserMessage& m) { m.Content = "x"; },
      [](UserMessage& m) { m.Time++; },
      [](UserMessage& m) { m.Sign[10] ^= 1; },
      [](UserMessage& m) { m.Sign.resize(63); },
      [](UserMessage& m) { m.Sign.clear(); },
      [](UserMessage& m) { m.EDPuk.resize(31); },
      [](UserMessage& m) { m.EDPuk = testutil::Key(9).PublicKey; },
  };
  for (size_t i = 0; i < edits.size(); i++) {
    UserMessage t = pull;
    edits[i](t);
    EXPECT_FALSE(t.VerifyJson()) << i;
  }
}

// The plain layout joins the fields in order with no tags or lengths, and writes both integers as
// eight little-endian bytes: 0x0102 becomes 02 01 and six zeros. Sign is part of it.
TEST(UserMessage, PlainLayoutAndItsSignature) {
  UserMessage m;
  m.From = "F";
  m.To = "TT";
  m.EDPuk = "E";
  m.CurPuk = "C";
  m.Sign = "S";
  m.Version = 0x0102;
  m.Content = "body";
  m.Time = 5;
  utils::Bytes want = "FTTECS" + H("0201000000000000") + "body" + H("0500000000000000");
  EXPECT_EQ(m.Serialize(), want);
  EXPECT_EQ(m.GetSign(), want);

  auto kp = testutil::Key();
  m.EDPuk = kp.PublicKey;
  // Serialize would include the old "S", so Sign is emptied before the bytes to sign are taken.
  m.Sign.clear();
  m.Sign = testutil::SignWith(kp, m.Serialize());
  EXPECT_TRUE(m.CheckSign());
  EXPECT_FALSE(m.Verify_UserMsg());
  m.Content = "bodx";
  EXPECT_FALSE(m.CheckSign());
  // Content is restored so that the short key is the one remaining reason to fail.
  m.Content = "body";
  m.EDPuk.resize(31);
  EXPECT_FALSE(m.CheckSign());
}

TEST(UserMessage, FromAddrIsDoubleSha256OfKey) {
  UserMessage m;
  m.EDPuk = Rep(0x33, 32);
  EXPECT_EQ(m.GetFromAddr(), keystore::crypto::Sha256(keystore::crypto::Sha256(m.EDPuk)));
  EXPECT_EQ(m.GetFromAddr().size(), 32u);
}

}  // namespace
}  // namespace velqim::imnew::bean
