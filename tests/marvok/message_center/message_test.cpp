// The message model: wire forms, parsing of received packets and the two
// hashes. The expected hashes were computed outside this code, with Python's
// hashlib.sha3_256 over bytes encoded by hand from the wire rules (fields in
// ascending order, zero and empty fields left out, head and body always
// present in the hashed record).
#include <gtest/gtest.h>

#include <string>

#include "marvok/message_center/message.h"
#include "marvok/protos/message.pb.h"

namespace marvok::message_center {
namespace {

using utils::Bytes;

Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

const Bytes A(32, '\x11'), B(32, '\x22'), C(32, '\x33'), D(32, '\x44');

Message Request() {
  MessageHead h;
  h.RecvId = A;
  h.RecvSuperId = B;
  h.Sender = C;
  h.SenderSuperId = D;
  h.Accurate = true;
  MessageBody b = NewMessageBody(805, Bytes("hello"), 0, {}, 7);
  return NewMessage(h, b);
}

TEST(MessageHash, RequestAndReplyMatchIndependentVectors) {
  Message m = Request();
  ASSERT_FALSE(m.BuildHash(1700000000));
  EXPECT_EQ(m.Body->SendRand, 7u);  // preset counter kept
  EXPECT_EQ(m.Body->RecvRand, 0u);
  EXPECT_EQ(m.Body->CreateTime, 1700000000u);
  EXPECT_EQ(m.Body->Hash, Hex("c1778c186b09c81720db837e0255236415fe6fc96d24a4fe02c00ad5b725089f"));

  // The reply: head turned round, its own number and content, the request's
  // time, hash and counter, and its own counter.
  MessageHead rh;
  rh.RecvId = C;
  rh.RecvSuperId = D;
  rh.Sender = A;
  rh.SenderSuperId = B;
  rh.Accurate = true;
  Message r = NewMessage(rh, NewMessageBody(806, Bytes("ok"), 1700000000, m.Body->Hash, 7));
  r.Body->RecvRand = 9;
  ASSERT_FALSE(r.BuildReplyHash(1700000000, m.Body->Hash, 7, 1700000005));
  EXPECT_EQ(r.Body->Hash, m.Body->Hash);
  EXPECT_EQ(r.Body->ReplyTime, 1700000005u);
  EXPECT_EQ(r.Body->ReplyHash, Hex("bca8aac784f10f9d27e7c35443a623efba02139a8ac467db187bfa606530e49f"));
  EXPECT_NE(r.Body->ReplyHash, r.Body->Hash);
}

TEST(MessageHash, WireRecordHoldsEmptyHeadAndLargeVarints) {
  // An empty head is still written (key and length 0).
  Message e = NewMessage(MessageHead{}, NewMessageBody(0, std::nullopt, 0, {}, 1));
  ASSERT_FALSE(e.BuildHash(5));
  Message unhashed = e;
  unhashed.Body->Hash.clear();
  EXPECT_EQ(unhashed.Proto().value, Hex("0a00120410053001"));
  EXPECT_EQ(e.Body->Hash, Hex("b1c924dcac65efc661a10583c9deb4b3531e24d2840ad764e172a885e4e63aa7"));

  Message v = NewMessage(NewMessageHeadVnode(C, Bytes(32, '\x66'), Bytes(32, '\x55'), false),
                         NewMessageBody(UINT64_MAX, Bytes(1, '\0'), 0, {}, uint64_t{1} << 40));
  ASSERT_FALSE(v.BuildHash(300));
  EXPECT_EQ(v.Body->Hash, Hex("2610d59d2b58940b0585c37057223a7532471234c948c2b0b1d7b42cfa64fb7e"));
}

TEST(MessageHash, BuildHashOnceAndCountersDiffer) {
  Message m = Request();
  m.Body->SendRand = 0;
  ASSERT_FALSE(m.BuildHash());
  Message again = m;
  ASSERT_FALSE(again.BuildHash(1));  // already hashed: nothing changes
  EXPECT_EQ(again.Body->CreateTime, m.Body->CreateTime);
  EXPECT_EQ(again.Body->Hash, m.Body->Hash);
  EXPECT_NE(m.Body->SendRand, 0u);

  // Equal requests hashed in the same second differ by their counters.
  Message x = Request(), y = Request();
  x.Body->SendRand = y.Body->SendRand = 0;
  ASSERT_FALSE(x.BuildHash(100));
  ASSERT_FALSE(y.BuildHash(100));
  EXPECT_NE(x.Body->SendRand, y.Body->SendRand);
  EXPECT_NE(x.Body->Hash, y.Body->Hash);

  // A request's RecvRand is always cleared.
  Message z = Request();
  z.Body->RecvRand = 55;
  ASSERT_FALSE(z.BuildHash(100));
  EXPECT_EQ(z.Body->RecvRand, 0u);

  Message noBody;
  EXPECT_TRUE(noBody.BuildHash());
  EXPECT_TRUE(noBody.BuildReplyHash(0, {}, 0));
}

TEST(MessageParse, HeadIdsOnlyWhenNonEmptyAndBodyFromDataplus) {
  protos::MessageHead ph;
  ph.set_recvid("");  // present but empty on the wire is the same as absent
  ph.set_sender(C);
  ph.set_accurate(true);
  Bytes head;
  ASSERT_TRUE(ph.SerializeToString(&head));
  // A head written with explicitly empty fields.
  head += Hex("1200") + Hex("2a00");
  auto [m, err] = ParserMessageProto(head, "", 5);
  ASSERT_FALSE(err);
  EXPECT_FALSE(m.Head.RecvId);
  EXPECT_FALSE(m.Head.RecvSuperId);
  EXPECT_FALSE(m.Head.SenderSuperId);
  EXPECT_EQ(m.Head.Sender, C);
  EXPECT_TRUE(m.Head.Accurate);
  EXPECT_FALSE(m.Head.Check());
  EXPECT_EQ(m.msgid, 5u);
  ASSERT_TRUE(m.DataPlus);
  EXPECT_FALSE(m.Body);

  // An empty Dataplus is an all-zero body without content.
  ASSERT_FALSE(m.ParserContentProto());
  ASSERT_TRUE(m.Body);
  EXPECT_EQ(m.Body->MessageId, 0u);
  EXPECT_FALSE(m.Body->Content);

  // Round trip of a full body.
  Message full = Request();
  ASSERT_FALSE(full.BuildHash(9));
  auto [bs, berr] = full.Body->Proto();
  ASSERT_FALSE(berr);
  auto [g, gerr] = ParserMessageProto(full.Head.Proto(), bs, 3);
  ASSERT_FALSE(gerr);
  ASSERT_FALSE(g.ParserContentProto());
  EXPECT_EQ(g.Head, full.Head);
  EXPECT_TRUE(g.Head.Check());
  EXPECT_EQ(*g.Body, *full.Body);

  // No DataPlus: nothing happens.
  Message built = Request();
  built.Body.reset();
  EXPECT_FALSE(built.ParserContentProto());
  EXPECT_FALSE(built.Body);
}

TEST(MessageParse, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"truncated length", Hex("0a05aa")},
      {"varint over 64 bits", Hex("38ffffffffffffffffffff01")},
      {"field number 0", Hex("0001")},
      {"stray end group", Hex("0c")},
      {"wrong wire type for a defined field", Hex("0801")},  // RecvId as a varint
      {"ends inside a varint", Hex("3880")},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(ParserMessageProto(c.bytes, "", 1).err) << c.name;
  }
  // Bodies: the same faults, and MessageId sent as bytes. A failed decode
  // leaves the body as it was.
  for (const Bytes& bad : {Hex("4205aa"), Hex("10ffffffffffffffffffff01"), Hex("0001"), Hex("0c"), Hex("0a0101")}) {
    Message m;
    m.DataPlus = bad;
    m.Body = MessageBody{};
    m.Body->MessageId = 77;
    EXPECT_TRUE(m.ParserContentProto());
    EXPECT_EQ(m.Body->MessageId, 77u);
  }
  // Unknown fields are accepted.
  EXPECT_FALSE(ParserMessageProto(Hex("5001"), "", 1).err);
  EXPECT_FALSE(ParseMessageBody(Hex("5001")).err);
}

}  // namespace
}  // namespace marvok::message_center
