/*
 * Checks two length-prefixed framings of a packet (MsgID, Data, Dataplus) against hand-built
 * bytes. MarshalPacket and RecvPackage use a body length followed by a protobuf record; the _old
 * pair uses a total length, a head length, a fixed four-byte value and the id, then the payloads.
 * Frames are read through a Reader, and the wrappers defined here split its reads or record their
 * size, while the generated protobuf class is the reference for unusual bodies. The last test
 * hands body buffers back between reads to see that no earlier bytes show through.
 */
#include "marvok/engine/packet.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "marvok/engine/frame_budget.h"
#include "marvok/engine/protos/packet.pb.h"
#include "utils/utils.h"

namespace {

using marvok::engine::Packet;
using marvok::engine::StringReader;
using utils::Bytes;

// Takes ints so that values such as 0xff can be listed without a narrowing error where char is
// signed.
Bytes H(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<char>(x));
  return b;
}
// Builds the length prefixes and the old framing's id, eight bytes each. The smallest old frame is
// therefore 8 + 8 + 4 + 8 = 28 bytes.
Bytes Le(uint64_t n) { return utils::Uint64ToBytes(n); }

TEST(Framing, WorkedExampleBothFramings) {
  Bytes ab = "ab";
  auto [neu, err] = marvok::engine::MarshalPacket(5, &ab, nullptr);
  ASSERT_TRUE(err.ok());
  // 08 05 is field 1 as varint 5; 12 02 opens field 2 with two bytes, 61 62 being "ab". That makes
  // a body of 6, and the prefix does not count itself.
  EXPECT_EQ(neu, Le(6) + H({0x08, 0x05, 0x12, 0x02, 0x61, 0x62}));
  Bytes empty;
  // An empty Dataplus must encode like a null one, with no field 3 in the body.
  EXPECT_EQ(marvok::engine::MarshalPacket(5, &ab, &empty).value, neu);

  Bytes old = marvok::engine::MarshalPacket_old(5, &ab, nullptr);
  // Here the total counts its own prefix: 8 + 8 + 4 + 8 + 2 = 30. The head length covers the
  // four-byte value, the id and Data: 4 + 8 + 2 = 14.
  EXPECT_EQ(old, Le(30) + Le(14) + H({0x15, 0, 0, 0}) + Le(5) + "ab");
  EXPECT_EQ(marvok::engine::MarshalPacket_old(5, &ab, &empty), old);

  StringReader rn(neu);
  auto pn = marvok::engine::RecvPackage(rn);
  ASSERT_TRUE(pn.ok()) << pn.err.Text();
  EXPECT_EQ(pn.value.MsgID, 5u);
  EXPECT_EQ(pn.value.Data, "ab");
  EXPECT_EQ(pn.value.Dataplus, "");
  EXPECT_EQ(pn.value.Size, 6u);

  StringReader ro(old);
  auto po = marvok::engine::RecvPackage_old(ro);
  ASSERT_TRUE(po.ok()) << po.err.Text();
  EXPECT_EQ(po.value.MsgID, 5u);
  EXPECT_EQ(po.value.Data, "ab");
  EXPECT_EQ(po.value.Dataplus, "");
  // Size follows each framing's own prefix: 30 is the whole old frame, while the 6 above is the
  // new framing's body without its eight-byte prefix.
  EXPECT_EQ(po.value.Size, 30u);
}

TEST(Framing, RoundTripWithBothPayloads) {
  // 300 needs a two-byte varint length, the zero byte in dp would cut short any C-string handling,
  // and the id 1 << 40 does not fit in 32 bits.
  Bytes d(300, 'x'), dp = H({0, 1, 2});
  StringReader rn(marvok::engine::MarshalPacket(1ull << 40, &d, &dp).value);
  auto pn = marvok::engine::RecvPackage(rn);
  ASSERT_TRUE(pn.ok());
  EXPECT_EQ(pn.value.MsgID, 1ull << 40);
  EXPECT_EQ(pn.value.Data, d);
  EXPECT_EQ(pn.value.Dataplus, dp);
  StringReader ro(marvok::engine::MarshalPacket_old(7, &d, &dp));
  auto po = marvok::engine::RecvPackage_old(ro);
  ASSERT_TRUE(po.ok());
  EXPECT_EQ(po.value.Data, d);
  EXPECT_EQ(po.value.Dataplus, dp);
}

// Rows that expect an error stop at err; the members after it keep their defaults and are compared
// only on success.
struct Case {
  const char* name;
  bool old;
  Bytes input;
  const char* err;  // nullptr: success
  uint64_t msgid = 0;
  Bytes data{}, dataplus{};
};

// Input that ends before the first byte gives "EOF"; input that ends inside a frame gives
// "unexpected EOF". The limit of 1073741824 is itself allowed, so that row fails only for lack of
// bytes. One more is refused from the prefix alone, since no body follows it in the input.
TEST(Framing, ReaderTable) {
  // In the old framing the head length must lie between 12 and the total less 16, so a total of 28
  // admits only 12. The row with ~0ull guards the range check against overflow: 16 + (2^64 - 1)
  // wraps to 15, which would look as if it fitted in 28.
  const std::vector<Case> cases = {
      {"new empty body", false, Le(0), nullptr, 0, "", ""},
      {"new only field 1", false, Le(2) + H({0x08, 0x07}), nullptr, 7, "", ""},
      {"new unknown field kept out", false, Le(4) + H({0x08, 0x07, 0x20, 0x01}), nullptr, 7, "", ""},
      {"new present empty bytes", false, Le(2) + H({0x12, 0x00}), nullptr, 0, "", ""},
      {"new at limit, truncated body", false, Le(1073741824), "unexpected EOF"},
      {"new over limit", false, Le(1073741825), "packet size too big"},
      {"new header alone partial", false, H({1, 2, 3}), "unexpected EOF"},
      {"new nothing", false, "", "EOF"},
      {"new truncated body", false, Le(6) + H({0x08, 0x05}), "unexpected EOF"},
      {"new garbage body", false, Le(2) + H({0xff, 0xff}), "proto: cannot parse invalid wire-format data"},
      {"old smallest", true, Le(28) + Le(12) + H({21, 0, 0, 0}) + Le(9), nullptr, 9, "", ""},
      {"old too small", true, Le(27) + Bytes(19, '\0'), "Packet header error packet length too small"},
      {"old too long", true, Le(1073741825), "Packet header error packet length greater than maximum"},
      {"old at limit, truncated", true, Le(1073741824) + Le(12), "unexpected EOF"},
      {"old bad netid", true, Le(28) + Le(12) + H({22, 0, 0, 0}) + Le(9), "netid error"},
      {"old head below 12", true, Le(28) + Le(11) + H({21, 0, 0, 0}) + Le(9),
       "Packet header error head length out of range"},
      {"old head past frame", true, Le(28) + Le(13) + H({21, 0, 0, 0}) + Le(9),
       "Packet header error head length out of range"},
      {"old huge head", true, Le(28) + Le(~0ull) + H({21, 0, 0, 0}) + Le(9),
       "Packet header error head length out of range"},
      {"old closed mid frame", true, Le(40) + Le(12) + H({21, 0, 0}), "unexpected EOF"},
      {"old nothing", true, "", "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader r(c.input);
    auto res = c.old ? marvok::engine::RecvPackage_old(r) : marvok::engine::RecvPackage(r);
    if (c.err) {
      EXPECT_EQ(res.err.Text(), c.err);
    } else {
      ASSERT_TRUE(res.ok()) << res.err.Text();
      EXPECT_EQ(res.value.MsgID, c.msgid);
      EXPECT_EQ(res.value.Data, c.data);
      EXPECT_EQ(res.value.Dataplus, c.dataplus);
    }
  }
}

// Bodies the encoder never writes still read as the record parser reads them:
// fields out of order or repeated, unknown fields, odd varints, lengths that
// run past the body. Each is also fed one byte per read.
TEST(Framing, AnyBodyReadsAsTheRecordParserReadsIt) {
  // Both strings are four bytes long, to match the 0x04 lengths in the rows. "data twice" uses dp
  // as the second value, so it shows which occurrence is kept.
  const Bytes d = "data", dp = "plus";
  const std::vector<std::pair<const char*, Bytes>> bodies = {
      {"all three in order", H({0x08, 0x09, 0x12, 0x04}) + d + H({0x1a, 0x04}) + dp},
      {"data first", H({0x12, 0x04}) + d + H({0x08, 0x09})},
      {"dataplus before data", H({0x1a, 0x04}) + dp + H({0x12, 0x04}) + d},
      {"number twice", H({0x08, 0x01, 0x08, 0x02})},
      {"data twice", H({0x12, 0x04}) + d + H({0x12, 0x04}) + dp},
      {"unknown field between", H({0x08, 0x01, 0x28, 0x05, 0x12, 0x04}) + d},
      {"unknown field at the end", H({0x12, 0x04}) + d + H({0x1a, 0x04}) + dp + H({0x30, 0x01})},
      {"unknown length field", H({0x22, 0x02, 0x61, 0x62, 0x08, 0x03})},
      {"largest number", H({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"number of eleven bytes", H({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"number with high tenth byte", H({0x08, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f})},
      {"number cut at the end", H({0x08, 0x80})},
      {"long-form length", H({0x12, 0x84, 0x00}) + d},
      {"length past the body", H({0x12, 0x09}) + d},
      {"length cut at the end", H({0x12})},
      {"number sent as bytes", H({0x0a, 0x01, 0x05})},
      {"data sent as a varint", H({0x10, 0x05})},
      {"explicit zero number", H({0x08, 0x00, 0x12, 0x00})},
      {"empty data then dataplus", H({0x12, 0x00, 0x1a, 0x04}) + dp},
      {"tag zero", H({0x00, 0x01})},
  };
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    marvok::engine::protos::Packet ref;
    // The rows carry no expected result: the generated parser decides both whether a body is valid
    // and what its fields hold.
    bool refOk = ref.ParseFromString(body);
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(bytewise ? "one byte per read" : "whole");
      class Bytewise : public marvok::engine::Reader {
       public:
        explicit Bytewise(Bytes b) : r_(std::move(b)) {}
        // Keeps the Reader convention for a short input: a failure on the first byte passes
        // through unchanged, and one after some bytes have been delivered becomes "unexpected
        // EOF". A plain loop would report "EOF" in the middle of a read.
        utils::Error ReadFull(char* buf, size_t n) override {
          for (size_t i = 0; i < n; ++i)
            if (auto err = r_.ReadFull(buf + i, 1)) return i ? utils::Error("unexpected EOF") : err;
          return {};
        }
        StringReader r_;
      };
      // The prefix states the body's true size, so a varint or length cut at the end is a parse
      // error inside a complete frame, not an end of input.
      StringReader whole(Le(body.size()) + body);
      Bytewise parts(Le(body.size()) + body);
      // The cast gives both branches the common base type; StringReader and Bytewise do not
      // convert to each other.
      marvok::engine::Reader& r = bytewise ? static_cast<marvok::engine::Reader&>(parts) : whole;
      auto res = marvok::engine::RecvPackage(r);
      ASSERT_EQ(res.ok(), refOk) << res.err.Text();
      if (!refOk) {
        EXPECT_EQ(res.err.Text(), "proto: cannot parse invalid wire-format data");
        continue;
      }
      EXPECT_EQ(res.value.MsgID, ref.msgid());
      EXPECT_EQ(res.value.Data, ref.data());
      EXPECT_EQ(res.value.Dataplus, ref.dataplus());
      // Size counts the body as sent, including unknown fields and repeated values that were
      // replaced.
      EXPECT_EQ(res.value.Size, body.size());
    }
  }
}

// Serves a fixed prefix, then ends; records the largest single read asked.
class CountingReader : public marvok::engine::Reader {
 public:
  explicit CountingReader(Bytes data) : r_(std::move(data)) {}
  utils::Error ReadFull(char* buf, size_t n) override {
    // Recorded before the read, so a request that then fails for lack of bytes still counts.
    largest = std::max(largest, n);
    return r_.ReadFull(buf, n);
  }
  size_t largest = 0;

 private:
  StringReader r_;
};

TEST(Framing, AnnouncedLengthAloneCommitsNoMemory) {
  // A peer announces the largest frame and sends 100 KiB of it: the reader
  // asks for (and allocates) about what arrived, never the announced 1 GiB.
  Bytes some(100 * 1024, 'x');
  {
    CountingReader r(Le(1073741824) + some);
    EXPECT_EQ(marvok::engine::RecvPackage(r).err.Text(), "unexpected EOF");
    // 262144 leaves room for a read larger than the 102400 bytes present, while a single read for
    // the whole announced body would exceed it about 4096 times over.
    EXPECT_LE(r.largest, 256u * 1024);
  }
  {
    // A head length of 12 leaves no room for Data, so this announces a frame whose bulk is
    // Dataplus.
    CountingReader r(Le(1073741824) + Le(12) + H({21, 0, 0, 0}) + some);
    EXPECT_EQ(marvok::engine::RecvPackage_old(r).err.Text(), "unexpected EOF");
    EXPECT_LE(r.largest, 256u * 1024);
  }
}

TEST(Framing, RecycledBodyBuffersCarryOnlyTheirNewBody) {
  // Bodies read into buffers handed back by earlier packets: each packet
  // holds exactly its own bytes, whatever sizes came before; the kept
  // buffers stay few whatever is handed back.
  auto budget = marvok::engine::FrameBudget::New(size_t(64) << 20, size_t(64) << 10);
  marvok::engine::BodyGate gate;
  // The gate holds a plain pointer and budget keeps ownership. Declaring budget first means it is
  // destroyed after the gate.
  gate.budget = budget.get();
  // Sizes fall and rise so that short bodies follow long ones and the reverse. Each size gives its
  // own fill letter (70000 % 26 = 8 gives 'i', 20000 % 26 = 6 gives 'g'), so bytes left from an
  // earlier body would break the comparison.
  for (size_t n : {size_t(70000), size_t(20000), size_t(65536), size_t(100), size_t(300000), size_t(16384)}) {
    Bytes d(n, static_cast<char>('a' + n % 26)), dp(n / 3, static_cast<char>('A' + n % 26));
    StringReader r(marvok::engine::MarshalPacket(9, &d, &dp).value);
    auto got = marvok::engine::RecvPackage(r, &gate);
    ASSERT_TRUE(got.err.ok()) << got.err.Text();
    EXPECT_EQ(got.value.Data, d) << n;
    EXPECT_EQ(got.value.Dataplus, dp) << n;
    // The buffers are moved out only after both comparisons, because got must not be read for its
    // payloads afterwards.
    marvok::engine::RecycleBody(std::move(got.value.Data));
    marvok::engine::RecycleBody(std::move(got.value.Dataplus));
  }
  // Hands back far more buffers than the 8 allowed below, each of a different size, so the bound
  // cannot hold merely because sizes match.
  for (int i = 0; i < 40; ++i) marvok::engine::RecycleBody(Bytes(20000 + i, 'z'));
  marvok::engine::RecycleBody(Bytes(8u << 20, 'z'));  // too large to keep
  EXPECT_LE(marvok::engine::RecycledBodies(), 8u);
}

}  // namespace
