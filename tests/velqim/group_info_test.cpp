/*
 * Pins the wire bytes of the group records and checks that parsing gives the same values back.
 * Records built in memory are encoded with Proto() and compared with hand-written protobuf hex,
 * then read by the Parse functions, which also get absent, empty and malformed input. The exact
 * bytes matter because signatures are made over them: a verifier must rebuild from the parsed
 * record what the signer encoded.
 */
#include "velqim/imnew/bean/group_info.h"

#include <gtest/gtest.h>

#include "utils/json.h"
#include "velqim/imnew/protos/group_info.pb.h"
#include "velqim/imnew/protos/wire.h"
#include "velqim/test_util.h"

namespace velqim::imnew::bean {
namespace {

using testutil::H;
using testutil::Rep;

// Each field has a non-default value, since defaults are left out of the encoding and a lost field
// would not show in the round trip. A field added to GroupInfo needs a value here too.
GroupInfo FullInfo() {
  GroupInfo g;
  g.GroupId = Rep('G', 32);
  g.Sender = "S";
  g.Owner = "O";
  g.NickName = "nick";
  g.Img = "img";
  g.Announcement = "ann";
  g.Notices = "not";
  g.QrCode = "qr";
  g.Edpuk = Rep('E', 32);
  g.CurPuk = Rep('C', 32);
  g.Sign = Rep('X', 64);
  g.Version = 7;
  g.Content = "c";
  g.CreateTime = 1700000000;
  return g;
}

// GroupId stays empty, so the encoded entry starts at field 2 (0x12), as the expected bytes below
// assume.
GroupMember Masses(char id) {
  GroupMember m;
  m.MemberId = Rep(id, 32);
  m.MemberStatus = GroupMember_MASSES;
  return m;
}

TEST(GroupInfo, EncodesEveryFieldInOrder) {
  // A tag byte is field number * 8 + wire type: 0x0a is field 1 with a length, 0x60 is field 12 as
  // a varint.
  const utils::Bytes want = H("0a20") + Rep('G', 32) + H("1201 53 1a01 4f 2204") + "nick" + H("2a03") + "img" +
                            H("3203") + "ann" + H("3a03") + "not" + H("4202") + "qr" + H("4a20") + Rep('E', 32) +
                            H("5220") + Rep('C', 32) + H("5a40") + Rep('X', 64) + H("6007 6a01 63 70 80e2cfaa06");
  auto [bs, err] = FullInfo().Proto();
  ASSERT_FALSE(err);
  EXPECT_EQ(bs.size(), 210u);
  EXPECT_EQ(bs, want);
  auto [back, perr] = ParseGroupInfo(bs);
  ASSERT_FALSE(perr);
  EXPECT_EQ(*back, FullInfo());

  // Defaults encode to nothing, so zero bytes are a valid empty record, whereas nullopt means no
  // record and is an error.
  EXPECT_EQ(GroupInfo{}.Proto().value, "");
  auto [empty, eerr] = ParseGroupInfo(utils::Bytes());
  ASSERT_FALSE(eerr);
  EXPECT_EQ(*empty, GroupInfo{});
  auto [none, nerr] = ParseGroupInfo(std::nullopt);
  EXPECT_FALSE(none);
  EXPECT_EQ(nerr.Text(), " group info is nil");

  // A field the schema lacks (15) is read and not written back.
  auto [extra, xerr] = ParseGroupInfo(H("6003 7a02 6869"));
  ASSERT_FALSE(xerr);
  EXPECT_EQ(extra->Version, 3);
  EXPECT_EQ(extra->Proto().value, H("6003"));
}

TEST(GroupMemberList, EntriesAndRoles) {
  GroupMember masses = Masses('m');
  GroupMember owner = masses;
  owner.MemberStatus = GroupMember_OWNER;
  GroupMemberList l;
  l.Version = 3;
  l.List = {masses};

  // Dropping two bytes works only while the entry is shorter than 128 bytes; a longer one needs a
  // second length byte.
  auto one = [](const GroupMember& m) {
    GroupMemberList x;
    x.List = {m};
    auto bs = x.Proto().value;
    return bs.substr(2);  // the entry without its 0x3a, length prefix
  };
  EXPECT_EQ(one(masses), H("1220") + Rep('m', 32) + H("1802"));
  // The owner role is the zero value, so its entry carries no role field at all.
  EXPECT_EQ(one(owner), H("1220") + Rep('m', 32));

  auto [bs, err] = l.Proto();
  ASSERT_FALSE(err);
  EXPECT_EQ(bs, H("1003 3a24 1220") + Rep('m', 32) + H("1802"));

  // A role outside the list passes both ways; negative ones take 10 bytes.
  auto [seven, serr] = ParseGroupMemberList(H("3a02 1807"));
  ASSERT_FALSE(serr);
  EXPECT_EQ(seven->List.at(0).MemberStatus, 7);
  EXPECT_EQ(seven->Proto().value, H("3a02 1807"));
  GroupMemberList neg;
  neg.List = {GroupMember{}};
  neg.List[0].MemberStatus = -1;
  neg.Version = -2;
  auto nb = neg.Proto().value;
  EXPECT_EQ(nb, H("10 feffffffffffffffff01 3a0b 18 ffffffffffffffffff01"));
  EXPECT_EQ(*ParseGroupMemberList(nb).value, neg);
}

TEST(GroupMemberList, OrderAndAllFieldsSurvive) {
  GroupMemberList l;
  l.GroupId = Rep('g', 32);
  l.Version = 9;
  l.Sender = "s";
  l.Edpuk = "e";
  l.CurPuk = "c";
  l.Sign = "x";
  // The ids are not in sorted order, so a codec that sorted the entries would fail the comparison.
  for (char c : {'c', 'a', 'b'}) {
    GroupMember m = Masses(c);
    m.GroupId = l.GroupId;
    m.MemberImg = "i";
    m.NickName = "n";
    m.MemberEdpuk = "k";
    m.EncryptToken = "t";
    m.CreateTime = 42;
    l.List.push_back(m);
  }
  auto [back, err] = ParseGroupMemberList(l.Proto().value);
  ASSERT_FALSE(err);
  EXPECT_EQ(*back, l);

  // Unlike ParseGroupInfo, an absent list gives neither a value nor an error, so a caller must
  // check the value before using it.
  auto [none, nerr] = ParseGroupMemberList(std::nullopt);
  EXPECT_FALSE(none);
  EXPECT_FALSE(nerr);
  auto [empty, eerr] = ParseGroupMemberList(utils::Bytes());
  ASSERT_FALSE(eerr);
  EXPECT_TRUE(empty->List.empty());

  // A bad entry fails the whole list; so does a defined field of the wrong
  // wire type inside an entry.
  for (const auto& b : {H("3a02 1807 3a01"), H("3a02 1001"), H("3a03 1a0100"), H("12 01")}) {
    auto [l2, lerr] = ParseGroupMemberList(b);
    EXPECT_TRUE(lerr);
    EXPECT_FALSE(l2);
  }
}

TEST(GroupRecords, SignaturesRestOnTheCanonicalBytes) {
  auto kp = testutil::Key();
  GroupInfo g = FullInfo();
  g.Edpuk = kp.PublicKey;
  g.Sign.clear();
  // The argument is encoded before the assignment, while Sign is still empty; verify clears Sign
  // to get the same bytes.
  g.Sign = testutil::SignWith(kp, g.Proto().value);
  auto verify = [&](const GroupInfo& x) {
    GroupInfo c = x;
    utils::Bytes sig = c.Sign;
    c.Sign.clear();
    return keystore::crypto::Ed25519Verify(c.Edpuk, c.Proto().value, sig);
  };
  auto parsed = *ParseGroupInfo(g.Proto().value).value;
  EXPECT_TRUE(verify(parsed));
  GroupInfo t = parsed;
  t.GroupId[0] ^= 1;
  EXPECT_FALSE(verify(t));
  t = parsed;
  t.Version = 8;
  EXPECT_FALSE(verify(t));
  t = parsed;
  t.NickName = "other";
  EXPECT_FALSE(verify(t));

  // The uploader signs with version 0; the store sets the version; a
  // verifier clears both.
  GroupMemberList l;
  l.GroupId = Rep('g', 32);
  l.Edpuk = kp.PublicKey;
  l.List = {Masses('a'), Masses('b')};
  l.Sign = testutil::SignWith(kp, l.Proto().value);
  l.Version = 12;
  auto stored = *ParseGroupMemberList(l.Proto().value).value;
  auto check = [&](GroupMemberList c) {
    utils::Bytes sig = c.Sign;
    c.Sign.clear();
    c.Version = 0;
    return keystore::crypto::Ed25519Verify(c.Edpuk, c.Proto().value, sig);
  };
  EXPECT_TRUE(check(stored));
  stored.List[1].MemberStatus = GroupMember_ADMIN;
  EXPECT_FALSE(check(stored));
}

TEST(GroupBufMsg, EnvelopeEncoding) {
  protos::GroupBufMsg env;
  env.set_body("hello");
  env.set_cmd("2");
  auto [bs, err] = protos::Marshal(env);
  ASSERT_FALSE(err);
  EXPECT_EQ(bs, H("0a05 68656c6c6f 1201 32"));

  protos::GroupBufMsg empty;
  EXPECT_EQ(protos::Marshal(empty).value, "");
  EXPECT_EQ(utils::json::EncodeBase64(""), "");

  // Texts are not checked for UTF-8; fields the schema lacks are kept and
  // written back after the known ones.
  protos::GroupBufMsg back;
  utils::Bytes in = H("7a01 41 1202 ff fe 0a01 62");
  ASSERT_FALSE(protos::Unmarshal(in, &back));
  EXPECT_EQ(back.cmd(), H("fffe"));
  EXPECT_EQ(protos::Marshal(back).value, H("0a01 62 1202 fffe 7a01 41"));
  // A varint in the text field cmd is an error, and the failed call leaves back empty, without the
  // body and cmd of the earlier parse.
  EXPECT_TRUE(protos::Unmarshal(H("10 01"), &back));
  EXPECT_EQ(protos::Marshal(back).value, "");
}

TEST(ResultAndReceipt, Encodings) {
  ResultMsg ok{200, ""};
  EXPECT_EQ(ok.Proto().value, H("08 c801"));
  const std::string text = "成员最大数量超出限制(100)";
  ResultMsg full{50001, text};
  auto fb = full.Proto().value;
  // The length counts bytes, not characters: ten Chinese characters of 3 bytes and 5 ASCII ones
  // make 35 (0x23); with 4 bytes for the code and 2 of header that is 41.
  EXPECT_EQ(fb.size(), 41u);
  EXPECT_EQ(fb, H("08 d18603 1223") + text);
  EXPECT_EQ(*ParseReusltMsg(fb).value, full);
  ResultMsg negative{-1, ""};
  EXPECT_EQ(negative.Proto().value, H("08 ffffffffffffffffff01"));
  EXPECT_EQ(ParseReusltMsg(negative.Proto().value).value->Code, -1);

  GroupReceiptMsg r{Rep('g', 32), Rep('m', 32), 5};
  auto rb = r.Proto().value;
  EXPECT_EQ(rb.size(), 70u);
  EXPECT_EQ(rb, H("0a20") + Rep('g', 32) + H("1220") + Rep('m', 32) + H("1805"));
  EXPECT_EQ(*ParseGroupReceiptMsg(rb).value, r);
  r.Read = 0;
  EXPECT_EQ(r.Proto().value.size(), 68u);

  auto [er, eerr] = ParseReusltMsg(utils::Bytes());
  ASSERT_FALSE(eerr);
  EXPECT_EQ(*er, ResultMsg{});
  auto [eg, gerr] = ParseGroupReceiptMsg(utils::Bytes());
  ASSERT_FALSE(gerr);
  EXPECT_EQ(*eg, GroupReceiptMsg{});

  auto [nr, nrerr] = ParseReusltMsg(std::nullopt);
  EXPECT_FALSE(nr);
  EXPECT_EQ(nrerr.Text(), " ResultMsg message is nil");
  auto [ng, ngerr] = ParseGroupReceiptMsg(std::nullopt);
  EXPECT_FALSE(ng);
  EXPECT_EQ(ngerr.Text(), " group receipt message is nil");

  // The parsers can fail on the same bytes for different reasons: 08 c8 is a cut-off varint for
  // ResultMsg but the wrong wire type for the receipt's field 1, which holds an id.
  for (const auto& b : {H("0a01"), H("08 c8"), H("10 01")}) {
    EXPECT_TRUE(ParseReusltMsg(b).err);
    EXPECT_TRUE(ParseGroupReceiptMsg(b).err);
  }
}

}  // namespace
}  // namespace velqim::imnew::bean
