/*
 * Checks how node identities and node records are built, signed, encoded as protobuf bytes and
 * parsed back. KeyFromSeed gives repeatable Ed25519 keys and SignedInfo turns one into a valid
 * IdInfo, so a test can start from a good record, change one thing and watch CheckIdInfo refuse
 * it. Wire tests go through Proto and the Parse functions, or fill a protobuf message by hand when
 * they need bytes the encoder would not write. The tests share no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

#include "marvok/nodeStore/addr.h"
#include "marvok/nodeStore/node.h"
#include "marvok/protos/node.pb.h"
#include "test_ids.h"

namespace marvok::nodeStore {
namespace {

using testing::Hex;

struct Ed25519 {
  utils::Bytes pk, sk;
};

// The same seed byte gives the same pair on each run, because crypto_sign_seed_keypair derives
// both keys from the 32-byte seed alone. Calling sodium_init again is allowed: it returns 1 once
// the library is set up and -1 on failure, hence the check for 0 or more.
Ed25519 KeyFromSeed(uint8_t s) {
  EXPECT_GE(sodium_init(), 0);
  unsigned char seed[32], pk[32], sk[64];
  std::fill(std::begin(seed), std::end(seed), s);
  crypto_sign_seed_keypair(pk, sk, seed);
  // The lengths are passed because a key may contain zero bytes, and a string built from the
  // pointer alone would stop at the first one.
  return {utils::Bytes(reinterpret_cast<char*>(pk), 32), utils::Bytes(reinterpret_cast<char*>(sk), 64)};
}

// The signature covers V and CPuk, so SignDHPuk comes last; changing either field afterwards
// leaves a signature that no longer matches. Id must be derived from the same key that is stored
// in EPuk.
IdInfo SignedInfo(const Ed25519& k, uint32_t v) {
  IdInfo info;
  info.Id = BuildAddr(k.pk);
  info.EPuk = k.pk;
  for (size_t i = 0; i < info.CPuk.size(); i++) info.CPuk[i] = static_cast<uint8_t>(i + 1);
  info.V = v;
  info.SignDHPuk(k.sk);
  return info;
}

TEST(Addr, BuildAddrIsDoubleSha256) {
  // SHA-256(SHA-256("")).
  EXPECT_EQ(BuildAddr(""), Hex("5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"));
  auto k = KeyFromSeed(1);
  EXPECT_EQ(BuildAddr(k.pk).size(), 32u);
  EXPECT_EQ(BuildAddr(k.pk), BuildAddr(k.pk));
  EXPECT_TRUE(CheckPukAddr(k.pk, BuildAddr(k.pk)));
  EXPECT_FALSE(CheckPukAddr(KeyFromSeed(2).pk, BuildAddr(k.pk)));
}

TEST(Addr, Base58RoundTripAndBadCharacter) {
  AddressNet id = BuildAddr("x");
  EXPECT_EQ(AddressFromB58String(B58String(id)), id);
  // Base58 writes each leading zero byte as one "1", so two zero bytes become "11" and not an
  // empty string.
  EXPECT_EQ(B58String(Hex("0000")), "11");
  EXPECT_EQ(AddressFromB58String("3yQ0"), "");  // "0" is not in the alphabet
}

TEST(IdInfo, SignedMessageIsVLittleEndianThenCPuk) {
  IdInfo info;
  // The four bytes differ, so the order shows: little-endian puts 04 first and 01 last. With the
  // 32 bytes of CPuk the message is 36 bytes long.
  info.V = 0x01020304;
  info.CPuk.fill(0xaa);
  utils::Bytes m = info.SignedMessage();
  ASSERT_EQ(m.size(), 36u);
  EXPECT_EQ(m.substr(0, 4), Hex("04030201"));
  EXPECT_EQ(m.substr(4), utils::Bytes(32, '\xaa'));
}

TEST(IdInfo, ValidRecordAndEachTamperedField) {
  auto k = KeyFromSeed(7);
  auto other = KeyFromSeed(8);
  IdInfo good = SignedInfo(k, 2);
  // The unchanged record has to pass first, otherwise a case below could be refused for a reason
  // unrelated to its change.
  ASSERT_EQ(good.Sign.size(), 64u);
  ASSERT_TRUE(good.CheckSignDHPuk());
  ASSERT_TRUE(CheckIdInfo(good));

  struct Case {
    const char* name;
    std::function<void(IdInfo&)> tamper;
  };
  // Some cases stay well formed and fail only on the link between fields: a signature by the other
  // key has the right length but does not fit EPuk, and the other key's Id is a real address but
  // not the one derived from EPuk. The length cases go one byte below and one above the exact
  // size.
  const Case cases[] = {
      {"one byte of CPuk", [](IdInfo& i) { i.CPuk[5] ^= 1; }},
      {"V", [](IdInfo& i) { i.V++; }},
      {"another node's EPuk", [&](IdInfo& i) { i.EPuk = other.pk; }},
      {"EPuk of 31 bytes", [](IdInfo& i) { i.EPuk.resize(31); }},
      {"EPuk of 33 bytes", [](IdInfo& i) { i.EPuk.push_back('\0'); }},
      {"empty EPuk", [](IdInfo& i) { i.EPuk.clear(); }},
      {"Sign of 63 bytes", [](IdInfo& i) { i.Sign.resize(63); }},
      {"Sign of 65 bytes", [](IdInfo& i) { i.Sign.push_back('\0'); }},
      {"empty Sign", [](IdInfo& i) { i.Sign.clear(); }},
      {"one byte of Sign", [](IdInfo& i) { i.Sign[10] ^= 0x40; }},
      {"signature by another key", [&](IdInfo& i) { i.SignDHPuk(other.sk); }},
      {"Id not derived from EPuk", [](IdInfo& i) { i.Id[0] ^= 1; }},
      {"Id of the other key", [&](IdInfo& i) { i.Id = BuildAddr(other.pk); }},
      {"short Id", [](IdInfo& i) { i.Id.resize(31); }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the changes from adding up, so a refusal is due to that
    // case alone.
    IdInfo bad = good;
    c.tamper(bad);
    EXPECT_FALSE(CheckIdInfo(bad)) << c.name;
  }
}

TEST(IdInfo, SignWithWrongLengthKeyLeavesNoSignature) {
  auto k = KeyFromSeed(3);
  IdInfo info = SignedInfo(k, 1);
  // The record already holds a good signature, so an empty Sign shows that a failed call clears
  // the old value and does not leave it standing.
  info.SignDHPuk(k.sk.substr(0, 63));
  EXPECT_TRUE(info.Sign.empty());
  EXPECT_FALSE(CheckIdInfo(info));
  info.SignDHPuk(k.sk);
  EXPECT_TRUE(CheckIdInfo(info));
}

TEST(IdInfo, SignatureIsDeterministic) {
  auto k = KeyFromSeed(4);
  // Ed25519 derives its nonce from the key and the message, so no randomness enters and equal
  // input gives equal bytes.
  EXPECT_EQ(SignedInfo(k, 9).Sign, SignedInfo(k, 9).Sign);
}

TEST(IdInfo, WireRoundTripKeepsValidity) {
  IdInfo good = SignedInfo(KeyFromSeed(5), 77);
  auto [bytes, err] = good.Proto();
  ASSERT_FALSE(err);
  auto parsed = ParseIdInfo(bytes);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed.value, good);
  EXPECT_TRUE(CheckIdInfo(parsed.value));
}

TEST(IdInfo, WireCPukIsCutOrPaddedTo32) {
  // With 5 bytes the result is 1 to 5 followed by 27 zeros; with 40 only the first 32 are kept.
  // Neither length is a parse error.
  for (size_t n : {0u, 5u, 32u, 40u}) {
    protos::IdInfo p;
    utils::Bytes c;
    for (size_t i = 0; i < n; i++) c.push_back(static_cast<char>(i + 1));
    p.set_cpuk(c);
    auto r = ParseIdInfo(p.SerializeAsString());
    ASSERT_TRUE(r.ok());
    for (size_t i = 0; i < 32; i++)
      EXPECT_EQ(r.value.CPuk[i], i < n ? i + 1 : 0) << "n=" << n << " byte " << i;
  }
}

TEST(Node, EmptyIdentityStillEncodesFieldOne) {
  Node n;
  auto [bytes, err] = n.Proto();
  ASSERT_FALSE(err);
  // Field 1 with 34 bytes: CPuk's tag 0x1a, length 32, 32 zero bytes.
  EXPECT_EQ(bytes, Hex("0a221a20") + utils::Bytes(32, '\0'));
}

TEST(Node, WireRoundTrip) {
  Node n;
  n.IdInfo = SignedInfo(KeyFromSeed(6), 3);
  n.SetIsSuper(true);
  n.Addr = "203.0.113.9";
  n.TcpPort = 19980;
  n.IsApp = true;
  n.MachineID = -42;
  n.Version = 1;
  // The class and contact time get values other than their defaults, so finding the defaults after
  // parsing proves that they were left out of the bytes.
  n.Type.store(Node_type_logic);
  n.FlashOnlineTime();
  auto [bytes, err] = n.Proto();
  ASSERT_FALSE(err);
  auto r = ParseNodeProto(bytes);
  ASSERT_TRUE(r.ok());
  const Node& m = r.value;
  EXPECT_EQ(m.IdInfo, n.IdInfo);
  EXPECT_TRUE(m.GetIsSuper());
  EXPECT_EQ(m.Addr, n.Addr);
  EXPECT_EQ(m.TcpPort, 19980);
  EXPECT_TRUE(m.IsApp);
  EXPECT_EQ(m.MachineID, -42);
  EXPECT_EQ(m.Version, 1u);
  // Neither the class nor the contact time travel.
  EXPECT_EQ(m.Type.load(), Node_type_all);
  EXPECT_EQ(m.lastContactTimestamp.load(), 0);
}

TEST(Node, WireFieldRules) {
  // TcpPort keeps its low 16 bits.
  protos::Node p;
  // 65616 is 65536 + 80, so the low 16 bits are 80.
  p.set_tcpport(65616);
  p.set_issuper(true);
  auto r = ParseNodeProto(p.SerializeAsString());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.TcpPort, 80);
  EXPECT_EQ(r.value.IsSuper.load(), 1u);

  p.set_issuper(false);
  EXPECT_EQ(ParseNodeProto(p.SerializeAsString()).value.IsSuper.load(), 0u);

  // Any IsSuper other than 1 encodes as false.
  Node n;
  n.IsSuper.store(2);
  protos::Node out;
  ASSERT_TRUE(out.ParseFromString(n.Proto().value));
  EXPECT_FALSE(out.issuper());
  n.SetIsSuper(true);
  // ParseFromString clears the message before it reads, so reusing out carries nothing over from
  // the parse above.
  ASSERT_TRUE(out.ParseFromString(n.Proto().value));
  EXPECT_TRUE(out.issuper());
}

// A missing identity is no parse error. Parsing and checking are separate steps, so a caller that
// needs a valid identity must call CheckIdInfo itself.
TEST(Node, WithoutIdentityParsesAndFailsTheCheck) {
  protos::Node p;
  p.set_addr("h");
  auto r = ParseNodeProto(p.SerializeAsString());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.Addr, "h");
  EXPECT_FALSE(CheckIdInfo(r.value.IdInfo));
}

TEST(Node, UnknownFieldsAreIgnoredAndBadBytesFail) {
  Node n;
  n.Addr = "a";
  // Field 99, varint 1, after the known fields.
  utils::Bytes withUnknown = n.Proto().value + Hex("b80601");
  auto r = ParseNodeProto(withUnknown);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.Addr, "a");

  // All four inputs end too early: a tag with no length, a length whose varint is unfinished, a
  // tag whose varint is unfinished, and a field that announces five bytes but has three.
  for (const utils::Bytes& bad : {Hex("0a"), Hex("0aff"), Hex("ff"), Hex("1a05616263")}) {
    auto b = ParseNodeProto(bad);
    EXPECT_TRUE(b.err);
    EXPECT_EQ(b.err.Text(), ERROR_proto_unmarshal);
    EXPECT_TRUE(ParseIdInfo(bad).err);
  }
}

TEST(Nodes, ParseListKeepsOrder) {
  protos::NodeRepeated rep;
  for (int i = 0; i < 3; i++) {
    Node n;
    n.TcpPort = static_cast<uint16_t>(1000 + i);
    NodeToProto(n, rep.add_nodes());
  }
  utils::Bytes bytes = rep.SerializeAsString();
  auto r = ParseNodesProto(&bytes);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.size(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(r.value[i].TcpPort, 1000 + i);

  // A null pointer and an empty string both count as an empty list, while broken bytes give an
  // error and no partial list.
  auto absent = ParseNodesProto(nullptr);
  EXPECT_TRUE(absent.ok());
  EXPECT_TRUE(absent.value.empty());
  utils::Bytes empty;
  auto none = ParseNodesProto(&empty);
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
  utils::Bytes bad = Hex("0a05");
  auto b = ParseNodesProto(&bad);
  EXPECT_TRUE(b.err);
  EXPECT_TRUE(b.value.empty());
}

TEST(Node, CopyTakesAtomicFields) {
  Node a;
  a.SetIsSuper(true);
  a.Type.store(Node_type_proxy);
  a.FlashOnlineTime();
  // A std::atomic cannot be copied by itself, so these values reach b only because copying a Node
  // carries them over explicitly.
  Node b = a;
  EXPECT_TRUE(b.GetIsSuper());
  EXPECT_EQ(b.Type.load(), Node_type_proxy);
  EXPECT_EQ(b.lastContactTimestamp.load(), a.lastContactTimestamp.load());
  EXPECT_GT(b.lastContactTimestamp.load(), 0);
}

}  // namespace
}  // namespace marvok::nodeStore
