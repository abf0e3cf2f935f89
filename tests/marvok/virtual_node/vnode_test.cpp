#include "marvok/virtual_node/vnode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "marvok/protos/vnode.pb.h"
#include "utils/utils.h"

namespace marvok::virtual_node {
namespace {

using namespace std::chrono_literals;

// A 32-byte id whose first byte is b (rest zero but the last).
utils::Bytes Id(uint8_t b, uint8_t last = 1) {
  utils::Bytes id(32, '\0');
  id[0] = static_cast<char>(b);
  id[31] = static_cast<char>(last);
  return id;
}

struct Settled : AutonomyFinish {
  void WaitAutonomyFinish() override {}
};

Settings Fast() {
  Settings s;
  s.SearchPeriod = 50ms;
  return s;
}

TEST(VnodeRecord, IdRule) {
  auto n = Id(0x42);
  auto v0 = BuildNodeinfo(0, n);
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->Vid, n);
  EXPECT_TRUE(v0->Check());

  auto v1 = BuildNodeinfo(1, n);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->Vid, utils::Hash_SHA3_256(utils::Uint64ToBytes(1) + n));
  EXPECT_EQ(v1->Vid.size(), 32u);
  EXPECT_TRUE(v1->Check());

  EXPECT_TRUE(BuildNodeinfo(max_vnode_index, n));
  EXPECT_FALSE(BuildNodeinfo(max_vnode_index + 1, n));

  struct Case {
    Vnodeinfo v;
    bool ok;
  } cases[] = {
      {{n, 0, n}, true},
      {{n, 0, n.substr(1)}, false},                  // wrong length
      {{n, 1, n}, false},                            // index 1 has a derived id
      {{n, 2, v1->Vid}, false},                      // id of another index
      {{n, max_vnode_index + 1, n}, false},          // above the limit
      {{Id(0x43), 1, v1->Vid}, false},               // id of another host
  };
  for (const auto& c : cases) EXPECT_EQ(c.v.Check(), c.ok) << c.v.Index;
  EXPECT_EQ(B58String(""), "");
  EXPECT_FALSE(B58String(n).empty());
}

TEST(VnodeRecord, WireBytes) {
  Vnodeinfo v{"N", 2, "V"};
  auto b = v.Proto();
  ASSERT_FALSE(b.err);
  EXPECT_EQ(b.value, utils::Bytes("\x0a\x01N\x10\x02\x1a\x01V", 8));

  // The empty target is written as a present, empty record.
  FindVnodeVO f{v, {}};
  auto fb = f.Proto();
  ASSERT_FALSE(fb.err);
  EXPECT_EQ(fb.value, utils::Bytes("\x0a\x08", 2) + b.value + utils::Bytes("\x12\x00", 2));
  auto back = ParseFindVnodeVO(fb.value);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value.Self, v);
  EXPECT_TRUE(back.value.Target.Nid.empty());

  // Without Self or Target, or not decodable: refused.
  EXPECT_TRUE(ParseFindVnodeVO(utils::Bytes("\x0a\x00", 2)).err);
  EXPECT_TRUE(ParseFindVnodeVO(utils::Bytes("\x12\x00", 2)).err);
  EXPECT_TRUE(ParseFindVnodeVO("").err);
  EXPECT_TRUE(ParseFindVnodeVO("\x0a\x05").err);

  auto list = VnodeinfosProto({v, {}, v});
  ASSERT_FALSE(list.err);
  EXPECT_EQ(list.value, utils::Bytes("\x0a\x08", 2) + b.value + utils::Bytes("\x0a\x00\x0a\x08", 4) + b.value);
  auto parsed = ParseVnodeinfos(list.value);
  ASSERT_FALSE(parsed.err);
  ASSERT_EQ(parsed.value.size(), 3u);
  EXPECT_EQ(parsed.value[2], v);
  EXPECT_TRUE(ParseVnodeinfos("\xff").err);
}

class VnodeTest : public ::testing::Test {
 protected:
  utils::Context::Ptr ctx = utils::Context::WithCancel(utils::Context::Background());
  std::shared_ptr<FindVnodeChan> ch = std::make_shared<FindVnodeChan>(1000);
  void TearDown() override { ctx->Cancel(); }
};

TEST_F(VnodeTest, OffersAndHosts) {
  Settings s;
  s.SearchPeriod = 1h;  // only wake-ups make batches
  auto vn = NewVnode(0, Id(0x00, 0), ch, ctx, std::make_shared<Settled>(), s);
  ASSERT_TRUE(vn);
  EXPECT_FALSE(vn->AddLogicVnodeinfo(vn->GetSelfVnodeinfo()));

  auto far = *BuildNodeinfo(0, Id(0xC0, 0));
  EXPECT_TRUE(vn->AddLogicVnodeinfo(far));
  auto b = ch->RecvFor(5s);  // woken by the change
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 2u);
  EXPECT_TRUE((*b)[0]->Target.Nid.empty());
  EXPECT_EQ((*b)[1]->Target, far);

  EXPECT_FALSE(vn->AddLogicVnodeinfo(far));  // same again: no change, no wake-up
  EXPECT_FALSE(ch->RecvFor(100ms));

  // top takes the top slot, low every other: far holds none and is forgotten,
  // and its host leaves the index.
  auto top = *BuildNodeinfo(0, Id(0x80, 0));
  auto low = *BuildNodeinfo(0, Id(0x00, 1));
  EXPECT_TRUE(vn->AddLogicVnodeinfo(top));
  EXPECT_TRUE(vn->FindVnodeinfo(far.Vid));
  EXPECT_TRUE(vn->AddLogicVnodeinfo(low));
  EXPECT_FALSE(vn->FindVnodeinfo(far.Vid));
  EXPECT_FALSE(vn->HasNid(far.Nid));
  EXPECT_FALSE(vn->DeleteNid(far.Nid));
  EXPECT_TRUE(vn->EqualLogicNodes({far}));
  EXPECT_FALSE(vn->EqualLogicNodes({low, top}));
  EXPECT_FALSE(vn->EqualLogicNodes({}));

  EXPECT_TRUE(vn->DeleteNid(low.Nid));
  ASSERT_EQ(vn->GetVnodeinfoAllNotSelf().size(), 1u);
  // Dropping does not bring back the displaced; offered again, far holds slots.
  EXPECT_FALSE(vn->FindVnodeinfo(far.Vid));
  EXPECT_TRUE(vn->AddLogicVnodeinfo(far));
}

TEST_F(VnodeTest, SearchLoopPeriodAndSettleToken) {
  auto vn = NewVnode(0, Id(0x10), ch, ctx, std::make_shared<Settled>(), Fast());
  auto b = ch->RecvFor(5s);  // the period passes with an empty table
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0]->Self, vn->GetSelfVnodeinfo());
  EXPECT_TRUE((*b)[0]->Target.Nid.empty());

  vn->SetAutonomyFinish();
  vn->SetAutonomyFinish();  // never blocks
  vn->WaitAutonomyFinish();
  vn->WaitAutonomyFinish();  // the token was put back

  vn->Destroy();
  while (ch->TryRecv()) {
  }
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(ch->TryRecv());  // the loop ended
}

TEST_F(VnodeTest, ManagerLookups) {
  auto self = Id(0x80);
  VnodeManager m(self, ctx, std::make_shared<Settled>(), Fast());
  EXPECT_EQ(m.GetVnodeDiscover(), self);
  EXPECT_TRUE(m.GetVnodeNumber().empty());
  ASSERT_EQ(m.GetVnodeSelf().size(), 1u);
  EXPECT_TRUE(m.FindInVnodeSelf(self));
  EXPECT_FALSE(m.FindInVnodeSelf(Id(0x01)));

  // Every known virtual node has index 0 (the normal case).
  utils::Bytes low(32, '\0');
  low[30] = 5;  // starts with zero bytes
  auto a = *BuildNodeinfo(0, low), b = *BuildNodeinfo(0, Id(0xA0)), c = *BuildNodeinfo(0, Id(0xC0));
  for (auto& v : {a, b, c}) m.AddLogicVnodeinfo(v);
  ASSERT_TRUE(m.FindVnodeinfo(b.Vid));
  EXPECT_EQ(m.FindVnodeinfo(b.Vid)->Nid, b.Nid);
  EXPECT_EQ(m.FindVnodeinfo(self)->Nid, self);
  EXPECT_FALSE(m.FindVnodeinfo(Id(0x33)));

  struct Case {
    utils::Bytes target;
    std::optional<utils::Bytes> out;
    bool includeSelf;
    utils::Bytes want;
  } cases[] = {
      {Id(0xA1), std::nullopt, false, b.Vid},
      {Id(0x81), std::nullopt, false, b.Vid},  // never the own one
      {b.Vid, std::nullopt, false, b.Vid},     // equal to the target
      {b.Vid, b.Vid, false, c.Vid},            // left out
      {Id(0x00, 0), std::nullopt, false, a.Vid},
      {Id(0x41), std::nullopt, true, ""},      // index 0 only: nothing
  };
  for (const auto& k : cases) {
    auto got = m.FindNearVnode(k.target, k.out, k.includeSelf);
    EXPECT_EQ(got, k.want);
    if (!got.empty()) {
      EXPECT_EQ(got.size(), 32u);
    }
  }
  EXPECT_EQ(m.FindNearVnodeInSelf(Id(0x01)), self);

  // Additional virtual nodes: included with includeSelf, never when excluded.
  auto v1 = m.AddVnode();
  EXPECT_EQ(v1.Index, 1u);
  EXPECT_EQ(m.GetVnodeNumber().size(), 1u);
  EXPECT_TRUE(m.FindInVnodeSelf(v1.Vid));
  EXPECT_EQ(m.FindNearVnode(v1.Vid, std::nullopt, true), v1.Vid);
  EXPECT_NE(m.FindNearVnode(v1.Vid, std::nullopt, false), v1.Vid);
  EXPECT_FALSE(m.AddVnodeByIndex(1));
  EXPECT_FALSE(m.AddVnodeByIndex(max_vnode_index + 1));
  ASSERT_TRUE(m.AddVnodeByIndex(3));
  EXPECT_EQ(m.AddVnode().Index, 2u);
  m.SetupVnodeNumber(5);
  EXPECT_EQ(m.GetVnodeNumber().size(), 5u);
  m.DelVnodeByIndex(3);
  EXPECT_EQ(m.GetVnodeNumber().size(), 4u);
  m.SetupVnodeNumber(1);
  EXPECT_EQ(m.GetVnodeNumber().size(), 1u);
  EXPECT_TRUE(m.DelVnode());
  EXPECT_FALSE(m.DelVnode());
  EXPECT_EQ(m.GetVnodeSelf().size(), 1u);
}

TEST_F(VnodeTest, AnswersSettleTheDiscoveryNode) {
  auto self = Id(0x80);
  VnodeManager m(self, ctx, std::make_shared<Settled>(), Fast());
  auto a = *BuildNodeinfo(0, Id(0x40));
  m.AddLogicVnodeinfos(self, {a});  // something new: no token yet
  std::atomic<bool> done{false};
  std::thread t([&] {
    m.WaitAutonomyFinish();
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done);
  m.AddLogicVnodeinfos(self, {a});  // nothing new: settled
  t.join();
  EXPECT_TRUE(done);
  m.WaitAutonomyFinish();  // passes at once now
}

}  // namespace
}  // namespace marvok::virtual_node
