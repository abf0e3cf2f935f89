// The ratchet end to end: a NewHE sender and its NewHEWithRemoteKey reader,
// in order, out of order, both ways, at the skip limit, and with every kind
// of bad input leaving the reader's state as it was.
#include "marvok/message_center/security_signal/doubleratchet/session_he.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "marvok/message_center/security_signal/doubleratchet/errors.h"
#include "test_helpers.h"

namespace marvok::message_center::security_signal::doubleratchet {
namespace {

using testing::CountingRandom;
using testing::ExpectSameState;
using testing::FailingRandom;
using testing::Hex;
using testing::KeyFill;
using testing::KeyHex;
using testing::SnapshotOf;
using testing::StoredKeys;
using testing::WithRandom;

const Key kSharedKey = KeyFill(0x10);
const Key kSharedHka = KeyFill(0x40);
const Key kSharedNhkb = KeyFill(0x70);
const Key kIdentityPriv = KeyHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const Key kIdentityPub = KeyHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

std::string Text(int i) { return "message number " + std::to_string(i); }

class RatchetTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}, {}); }

  void Make(std::vector<option> aOpts, std::vector<option> bOpts) {
    auto a = NewHE(kSharedKey, kSharedHka, kSharedNhkb, DHPair(kIdentityPriv, kIdentityPub), aOpts);
    ASSERT_FALSE(a.err) << a.err.Text();
    auto b = NewHEWithRemoteKey(kSharedKey, kSharedHka, kSharedNhkb, kIdentityPub, bOpts);
    ASSERT_FALSE(b.err) << b.err.Text();
    A = a.value;
    B = b.value;
  }

  static std::vector<MessageHE> Send(const std::shared_ptr<SessionHE>& from, int n, int first = 0) {
    std::vector<MessageHE> out;
    for (int i = first; i < first + n; ++i) out.push_back(from->RatchetEncrypt(Text(i), ""));
    return out;
  }

  static void ExpectOpens(const std::shared_ptr<SessionHE>& at, const MessageHE& m, const std::string& want) {
    auto [plain, err] = at->RatchetDecrypt(m, "");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(plain, want);
  }

  static void ExpectOpensAd(const std::shared_ptr<SessionHE>& at, const MessageHE& m, const utils::Bytes& ad,
                            const std::string& want) {
    auto [plain, err] = at->RatchetDecrypt(m, ad);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(plain, want);
  }

  // Decrypting m at `at` fails with text and changes nothing.
  static void ExpectRefused(const std::shared_ptr<SessionHE>& at, const MessageHE& m, const std::string& text,
                            const utils::Bytes& ad = "") {
    State before = SnapshotOf(at);
    SkippedKeys stored = StoredKeys(before);
    EXPECT_EQ(at->RatchetDecrypt(m, ad).err.Text(), text);
    State after = SnapshotOf(at);
    ExpectSameState(before, after);
    EXPECT_EQ(StoredKeys(after), stored);
  }

  static MessageHeader HeaderOf(const MessageHE& m, const Key& hk) {
    DefaultCrypto c;
    auto [enc, err] = c.Decrypt(hk, m.Header, "");
    EXPECT_FALSE(err) << err.Text();
    auto [h, derr] = MessageEncHeader{enc}.Decode();
    EXPECT_FALSE(derr);
    return h;
  }

  std::shared_ptr<SessionHE> A, B;
};

TEST_F(RatchetTest, InOrderWithoutRatchetStep) {
  auto msgs = Send(A, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs[i].Header.size(), 88u);
    if (i > 0) {
      EXPECT_NE(msgs[i].Header.substr(0, 16), msgs[i - 1].Header.substr(0, 16));
    }
    EXPECT_EQ(msgs[i].Ciphertext.size(), Text(i).size() + 48);
    MessageHeader h = HeaderOf(msgs[i], kSharedHka);
    EXPECT_EQ(h.N, static_cast<uint32_t>(i));
    EXPECT_EQ(h.PN, 0u);
    EXPECT_EQ(h.DH, kIdentityPub);
    ExpectOpens(B, msgs[i], Text(i));
  }
  State b = SnapshotOf(B);
  EXPECT_EQ(b.DHr, kIdentityPub);  // no ratchet step
  EXPECT_EQ(b.RecvCh.N, 3u);
  EXPECT_EQ(b.KeysCount, 0u);
  EXPECT_TRUE(StoredKeys(b).empty());
}

TEST_F(RatchetTest, EmptyPlaintextAndAssociatedData) {
  MessageHE m = A->RatchetEncrypt("", "");
  EXPECT_EQ(m.Ciphertext.size(), 48u);
  ExpectOpens(B, m, "");
  MessageHE withAd = A->RatchetEncrypt("x", "bound");
  ExpectRefused(B, withAd, "can't decrypt: invalid signature", "other");
  auto [plain, err] = B->RatchetDecrypt(withAd, "bound");
  EXPECT_FALSE(err);
  EXPECT_EQ(plain, "x");
}

// Turns of several messages each; every reply moves both sides to new ratchet keys.
TEST_F(RatchetTest, BothWays) {
  Key lastDH = kIdentityPub;
  for (int round = 0; round < 4; ++round) {
    auto fromA = Send(A, 3, round * 10);
    MessageHeader h = HeaderOf(fromA[0], SnapshotOf(A).HKs);
    if (round == 0) {
      EXPECT_EQ(h.DH, kIdentityPub);
    } else {
      EXPECT_NE(h.DH, lastDH);  // A ratcheted on B's reply
      EXPECT_EQ(h.PN, 3u);
    }
    lastDH = h.DH;
    for (int i = 0; i < 3; ++i) ExpectOpens(B, fromA[i], Text(round * 10 + i));
    auto fromB = Send(B, 2, round * 10 + 5);
    for (int i = 0; i < 2; ++i) ExpectOpens(A, fromB[i], Text(round * 10 + 5 + i));
  }
  EXPECT_TRUE(StoredKeys(SnapshotOf(A)).empty());
  EXPECT_TRUE(StoredKeys(SnapshotOf(B)).empty());
}

TEST_F(RatchetTest, OutOfOrderFromSkippedKeys) {
  auto msgs = Send(A, 6);
  ExpectOpens(B, msgs[4], Text(4));
  State b = SnapshotOf(B);
  EXPECT_EQ(b.RecvCh.N, 5u);
  EXPECT_EQ(b.KeysCount, 4u);
  SkippedKeys stored = StoredKeys(b);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored.begin()->first, kSharedHka);  // filed under the header key
  EXPECT_EQ(stored.begin()->second.size(), 4u);
  for (int i : {2, 0, 3, 1}) {
    ExpectOpens(B, msgs[i], Text(i));
    EXPECT_EQ(b.MkSkipped->Get(kSharedHka, static_cast<uint64_t>(i)).value.found, false);
  }
  EXPECT_TRUE(StoredKeys(SnapshotOf(B)).empty());
  ExpectOpens(B, msgs[5], Text(5));
  // A used key is gone: opening it again is a replay.
  ExpectRefused(B, msgs[2], "can't skip current chain message keys: " + std::string(ERROR_bad_until));
}

TEST_F(RatchetTest, SequenceNumbersOfSkippedKeys) {
  auto msgs = Send(A, 6);
  ExpectOpens(B, msgs[2], Text(2));  // skips 0, 1 with seq 0, 1
  ExpectOpens(B, msgs[5], Text(5));  // skips 3, 4 with seq 2, 3
  auto* impl = dynamic_cast<sessionHE*>(B.get());
  State b = impl->Snapshot();
  EXPECT_EQ(b.KeysCount, 4u);
  // Dropping seq <= 1 removes exactly the keys of messages 0 and 1.
  b.MkSkipped->DeleteOldMks(SkippedKeysSessionID, 1);
  EXPECT_EQ(StoredKeys(b).at(kSharedHka).size(), 2u);
  ExpectOpens(B, msgs[3], Text(3));
  ExpectRefused(B, msgs[0], "can't skip current chain message keys: " + std::string(ERROR_bad_until));
}

// B lags behind while A ratchets: the rest of A's old chain is skipped on the
// step and read later.
TEST_F(RatchetTest, OutOfOrderAcrossRatchetStep) {
  auto old = Send(A, 3);
  ExpectOpens(B, old[0], Text(0));
  auto reply = Send(B, 1, 100);
  ExpectOpens(A, reply[0], Text(100));
  auto fresh = Send(A, 2, 3);
  Key oldHk = SnapshotOf(B).HKr;
  ExpectOpens(B, fresh[1], Text(4));
  State b = SnapshotOf(B);
  SkippedKeys stored = StoredKeys(b);
  EXPECT_EQ(stored.at(oldHk).size(), 2u);     // messages 1, 2 of the old chain
  EXPECT_EQ(stored.at(b.HKr).size(), 1u);     // message 0 of the new one
  ExpectOpens(B, old[2], Text(2));
  ExpectOpens(B, fresh[0], Text(3));
  ExpectOpens(B, old[1], Text(1));
  EXPECT_TRUE(StoredKeys(SnapshotOf(B)).empty());
}

TEST_F(RatchetTest, SkipLimit) {
  auto msgs = Send(A, 1003);
  ExpectOpens(B, msgs[0], Text(0));
  // Receiving chain at 1: message 1002 would skip 1001 keys.
  ExpectRefused(B, msgs[1002], "can't skip current chain message keys: too many messages");
  ExpectOpens(B, msgs[1001], Text(1001));  // exactly 1000 skipped
  EXPECT_EQ(SnapshotOf(B).KeysCount, 1000u);
  EXPECT_EQ(SnapshotOf(B).MkSkipped->Count(kSharedHka).value, 1000u);
  ExpectOpens(B, msgs[1002], Text(1002));
  ExpectOpens(B, msgs[1], Text(1));
  ExpectOpens(B, msgs[1000], Text(1000));
}

TEST_F(RatchetTest, SkipLimitOnPreviousChain) {
  auto old = Send(A, 1002);
  ExpectOpens(B, old[0], Text(0));
  ExpectOpens(A, B->RatchetEncrypt("reply", ""), "reply");
  auto fresh = Send(A, 1, 2000);
  // The header says the old chain had 1002 messages; B is at 1 there.
  EXPECT_EQ(HeaderOf(fresh[0], SnapshotOf(B).NHKr).PN, 1002u);
  ExpectRefused(B, fresh[0], "can't skip previous chain message keys: too many messages");
  ExpectOpens(B, old[1], Text(1));
  ExpectOpens(B, fresh[0], Text(2000));
}

TEST_F(RatchetTest, Replay) {
  auto msgs = Send(A, 2);
  ExpectOpens(B, msgs[0], Text(0));
  ExpectRefused(B, msgs[0], "can't skip current chain message keys: " + std::string(ERROR_bad_until));
  ExpectOpens(B, msgs[1], Text(1));
}

// Every way of spoiling a message that would skip two keys: nothing is stored,
// nothing advances, and the genuine messages still open afterwards.
TEST_F(RatchetTest, TamperedMessagesChangeNothing) {
  auto msgs = Send(A, 4);
  const MessageHE& m = msgs[2];
  const std::string badHeader = "can't decrypt header: invalid header";
  const std::string badBody = "can't decrypt: invalid signature";
  struct Case {
    const char* name;
    MessageHE msg;
    std::string text;
  };
  auto flip = [](std::string s, size_t i) {
    s[i] ^= 0x20;
    return s;
  };
  std::vector<Case> cases = {
      {"header IV", {flip(m.Header, 0), m.Ciphertext}, badHeader},
      {"header body", {flip(m.Header, 20), m.Ciphertext}, badHeader},
      {"header tag", {flip(m.Header, 87), m.Ciphertext}, badHeader},
      {"short header", {m.Header.substr(0, 47), m.Ciphertext}, badHeader},
      {"no header", {"", m.Ciphertext}, badHeader},
      {"ciphertext IV", {m.Header, flip(m.Ciphertext, 3)}, badBody},
      {"ciphertext body", {m.Header, flip(m.Ciphertext, 17)}, badBody},
      {"ciphertext tag", {m.Header, flip(m.Ciphertext, m.Ciphertext.size() - 1)}, badBody},
      {"other message's body", {m.Header, msgs[3].Ciphertext}, badBody},
      {"short ciphertext", {m.Header, m.Ciphertext.substr(0, 47)},
       "can't decrypt: encrypted message must be at least 48 bytes, 47 given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(B, c.msg, c.text);
  }
  EXPECT_TRUE(StoredKeys(SnapshotOf(B)).empty());
  for (int i = 0; i < 4; ++i) ExpectOpens(B, msgs[i], Text(i));
}

TEST_F(RatchetTest, TamperedSkippedMessageKeepsItsKey) {
  auto msgs = Send(A, 3);
  ExpectOpens(B, msgs[2], Text(2));
  MessageHE bad = msgs[1];
  bad.Ciphertext[20] ^= 1;
  ExpectRefused(B, bad, "can't decrypt skipped message: invalid signature");
  EXPECT_EQ(StoredKeys(SnapshotOf(B)).at(kSharedHka).size(), 2u);
  ExpectOpens(B, msgs[1], Text(1));
  ExpectOpens(B, msgs[0], Text(0));
}

// Headers sealed under a receiving header key but not 40 bytes long.
TEST_F(RatchetTest, HeaderKeyErrorPaths) {
  DefaultCrypto c;
  auto msgs = Send(A, 1);
  auto forged = [&](const Key& hk, size_t len) {
    return MessageHE{c.Encrypt(hk, std::string(len, 'h'), ""), msgs[0].Ciphertext};
  };
  // Under HKr (sharedHka) and under NHKr (sharedNhkb) at B.
  ExpectRefused(B, forged(kSharedHka, 39), "can't decrypt header: encoded message header must be 40 bytes, 39 given");
  ExpectRefused(B, forged(kSharedNhkb, 41), "can't decrypt header: encoded message header must be 40 bytes, 41 given");
  // Under a header key of stored skipped keys: the text names the key and a message number.
  auto more = Send(A, 3, 1);
  ExpectOpens(B, more[2], Text(3));  // keys 0..2 stored under sharedHka
  ExpectRefused(B, forged(kSharedHka, 39),
                "can't decode header " + std::string(39, 'h') + " for skipped message key under (" +
                    kSharedHka.String() + ", 0)");
  // A header under an unknown key.
  ExpectRefused(B, forged(KeyFill(0x99), 40), "can't decrypt header: invalid header");
  ExpectOpens(B, msgs[0], Text(0));
}

// Once 2000 keys have been skipped in a session, only the newest 1999 stay.
TEST_F(RatchetTest, SkippedKeyCap) {
  auto msgs = Send(A, 2002);
  ExpectOpens(B, msgs[1000], Text(1000));  // skips 0..999
  ExpectOpens(B, msgs[2001], Text(2001));  // skips 1001..2000
  State b = SnapshotOf(B);
  EXPECT_EQ(b.KeysCount, 2000u);
  EXPECT_EQ(b.MkSkipped->Count(kSharedHka).value, 1999u);
  EXPECT_FALSE(b.MkSkipped->Get(kSharedHka, 0).value.found);
  ExpectRefused(B, msgs[0], "can't skip current chain message keys: " + std::string(ERROR_bad_until));
  ExpectOpens(B, msgs[1], Text(1));
  ExpectOpens(B, msgs[2000], Text(2000));
}

TEST(RatchetCreateTest, Errors) {
  const DHPair pair(kIdentityPriv, kIdentityPub);
  EXPECT_EQ(NewHE(Key{}, kSharedHka, kSharedNhkb, pair).err.Text(), "sharedKey mustn't be empty");
  EXPECT_EQ(NewHEWithRemoteKey(Key{}, kSharedHka, kSharedNhkb, kIdentityPub).err.Text(),
            "sharedKey mustn't be empty");
  option failing = [](State&) { return utils::Error("boom"); };
  option tighten = [](State& s) {
    s.MaxSkip = 5;
    return utils::Error();
  };
  auto r = NewHE(kSharedKey, kSharedHka, kSharedNhkb, pair, {tighten, failing});
  EXPECT_EQ(r.err.Text(), "failed to apply option: boom");
  EXPECT_EQ(r.value, nullptr);
  EXPECT_EQ(NewHEWithRemoteKey(kSharedKey, kSharedHka, kSharedNhkb, kIdentityPub, {WithRandom(FailingRandom())})
                .err.Text(),
            "can't generate key pair: couldn't generate privKey: no entropy");
  // Options apply to the session made.
  auto s = NewHEWithRemoteKey(kSharedKey, kSharedHka, kSharedNhkb, kIdentityPub, {tighten});
  ASSERT_FALSE(s.err);
  EXPECT_EQ(SnapshotOf(s.value).MaxSkip, 5u);
}

// The node's identity pair comes as the key store's KeyPair (public key
// first); a session made from it is the one made from the same two keys.
TEST(RatchetCreateTest, TakesKeyStoreKeyPair) {
  keystore::crypto::dh::KeyPair identity{kIdentityPub, kIdentityPriv};
  auto fromKeyPair = NewHE(kSharedKey, kSharedHka, kSharedNhkb, identity);
  auto fromDHPair = NewHE(kSharedKey, kSharedHka, kSharedNhkb, DHPair(kIdentityPriv, kIdentityPub));
  ASSERT_FALSE(fromKeyPair.err);
  ASSERT_FALSE(fromDHPair.err);
  EXPECT_EQ(SnapshotOf(fromKeyPair.value).DHs, DHPair(kIdentityPriv, kIdentityPub));
  MessageHE m1 = fromKeyPair.value->RatchetEncrypt("hi", "");
  MessageHE m2 = fromDHPair.value->RatchetEncrypt("hi", "");
  EXPECT_EQ(m1.Header, m2.Header);
  EXPECT_EQ(m1.Ciphertext, m2.Ciphertext);
}

TEST_F(RatchetTest, FailedRatchetStepChangesNothing) {
  Make({WithRandom(FailingRandom())}, {});
  ExpectOpens(B, A->RatchetEncrypt("hi", ""), "hi");
  MessageHE reply = B->RatchetEncrypt("reply", "");
  ExpectRefused(A, reply,
                "can't perform ratchet step: failed to generate dh pair: couldn't generate privKey: no entropy");
  ExpectOpens(B, A->RatchetEncrypt("still here", ""), "still here");
}

// Fixed wire bytes for fixed secrets and ratchet keys drawn from a fixed
// stream (checked against a separate model of the construction): any change
// to the construction shows here. b0 comes after a set-up with a generated
// pair; a1 after A's DH ratchet step, sealed under the next header key.
TEST_F(RatchetTest, GoldenVectors) {
  Make({WithRandom(CountingRandom(1))}, {WithRandom(CountingRandom(2))});
  MessageHE a0 = A->RatchetEncrypt("hello", "ad");
  ExpectOpensAd(B, a0, "ad", "hello");
  MessageHE b0 = B->RatchetEncrypt("world", "");
  ExpectOpensAd(A, b0, "", "world");
  MessageHE a1 = A->RatchetEncrypt("again", "");
  ExpectOpensAd(B, a1, "", "again");
  EXPECT_EQ(Hex(a0.Header), 
            "1afdbbf8bd848b732a301c4905e81595eb3ab385f7359c7825aaff4663eeb4a527e66ef60b860b001179c19a"
            "d98d84597424304393675660b789430704b6d9e2b46a6d592a9e6a3494dbd03b8df81a1d9c46b1faa35da94a");
  EXPECT_EQ(Hex(a0.Ciphertext), 
            "11f5341ff1825ee74fa0406228ad4bb5d7d9fb63b054698005f5d"
            "c07f7421ed887325907adcea4bd5ebeb6c44ae25e1d581aa968bc");
  EXPECT_EQ(Hex(b0.Header), 
            "c2653965711eb1cad47d579c133a86b0faf7a002df8a0e0942247a9bbbda061ffca10c852d853dbb70a3d929"
            "01da160fcbe2960cc77128567e22176f797d2fcaf7ab2b3f0349dfd628aeb4720bfa8725f6d47e72d816a39e");
  EXPECT_EQ(Hex(b0.Ciphertext), 
            "19f3be1ac2e4bbf02125314e64af1d89ce68998599d0931b88fc3"
            "5c595a640478a8f87778ed47931c169850683b0bc36cab0c0293e");
  EXPECT_EQ(Hex(a1.Header), 
            "7d1b52eab9bb3f1f73c0f4acb7cbea6fadd24f84a2d3eefd6d202f35cf527c859c9842791f3e45c23f93fc29"
            "a6aae0d349b796218887dbbfc766ea9dda04605e19143c266f414bfb3038d14d62d28c3a14e418e8bb671d82");
  EXPECT_EQ(Hex(a1.Ciphertext), 
            "be57ef2d732e8d894c2c26bd22b5eb1c3948902c1435cbd5c69d3"
            "fdd275d711a1963a21fe53aab890895e146c45d3454042b5b25ac");
}

// Several threads on one pair of sessions: every message opens exactly once.
TEST_F(RatchetTest, ConcurrentUse) {
  constexpr int kThreads = 4, kEach = 50;
  std::mutex mu;
  std::vector<MessageHE> sent;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        MessageHE m = A->RatchetEncrypt(Text(t * kEach + i), "");
        std::lock_guard<std::mutex> lock(mu);
        sent.push_back(std::move(m));
      }
    });
  }
  for (auto& th : ts) th.join();
  ts.clear();
  std::shuffle(sent.begin(), sent.end(), std::mt19937(7));
  std::vector<std::string> got;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (size_t i = t; i < sent.size(); i += kThreads) {
        auto [plain, err] = B->RatchetDecrypt(sent[i], "");
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_FALSE(err) << err.Text();
        got.push_back(plain);
      }
    });
  }
  for (auto& th : ts) th.join();
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int i = 0; i < kThreads * kEach; ++i) want.push_back(Text(i));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_TRUE(StoredKeys(SnapshotOf(B)).empty());
}

}  // namespace
}  // namespace marvok::message_center::security_signal::doubleratchet
