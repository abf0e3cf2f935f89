// The node table's indexes against a plain model that rebuilds the slot table
// and scans every record for each question, as the table's rules read: a
// seeded random mix of every operation must give the same answers and leave
// the same classes, super peer and close notices.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "marvok/engine/log.h"
#include "marvok/nodeStore/bigint.h"
#include "marvok/nodeStore/logic_ids.h"
#include "marvok/nodeStore/node_manager.h"

namespace marvok::nodeStore {
namespace {

// Keeps one class per id and derives everything else on demand. It holds no slot table between
// calls, so it cannot go stale as an index could.
struct Model {
  AddressNet self;
  std::map<AddressNet, NodeClass> nodes;
  std::set<AddressNet> white;
  // Set only when AddNode accepts an id through the slot table. Deleting that peer or changing its
  // class leaves the value as it was.
  std::optional<AddressNet> super;
  // Ids due a close notice, oldest first; the test empties it after each step.
  std::vector<AddressNet> closed;

  // A fresh slot table over class 1 (and 5) offered id: the offer's result.
  Ids::AddResult Offer(const AddressNet& id, bool withWhite, AddressNet* slot0 = nullptr) const {
    // Rebuilding in map order is fine because the final slots do not depend on the order of
    // offers. Only the last offer's result is returned, so removeIDs names just the ids that this
    // id pushed out.
    Ids t(self, NodeIdLevel);
    for (const auto& [k, c] : nodes)
      if (c == Node_type_logic || (withWhite && c == Node_type_white_list)) t.AddId(k);
    auto r = t.AddId(id);
    if (slot0) *slot0 = t.GetIndex(0);
    return r;
  }
  bool AddNode(const AddressNet& id) {
    if (id == self) return false;
    // White-listed ids skip the slot contest: they are always accepted, push nobody out and leave
    // the super peer alone.
    if (white.count(id)) {
      nodes[id] = Node_type_white_list;
      return true;
    }
    AddressNet slot0;
    auto offer = Offer(id, false, &slot0);
    // An id that is already logic is part of the rebuilt table, so adding it again changes nothing
    // and returns false.
    if (!offer.changed) return false;
    nodes[id] = Node_type_logic;
    // The holder of slot 0 after the offer, which need not be the id just added.
    super = slot0;
    for (const auto& rid : offer.removeIDs) {
      auto it = nodes.find(rid);
      if (it == nodes.end() || it->second == Node_type_white_list) continue;
      // An id that lost its last slot stays in the table as a client, and can be promoted again
      // later.
      it->second = Node_type_client;
      if (!white.count(rid)) closed.push_back(rid);
    }
    return true;
  }
  void CheckClients() {
    for (auto& [k, c] : nodes) {
      if (c != Node_type_client || k == self) continue;
      if (white.count(k)) {
        c = Node_type_white_list;
        continue;
      }
      // Unlike AddNode, a promotion here neither demotes the ids it displaces nor updates the
      // super peer.
      if (Offer(k, false).changed) c = Node_type_logic;
    }
  }
  bool CheckNeed(const AddressNet& id) const {
    bool any = false;
    for (const auto& [k, c] : nodes) any |= c == Node_type_logic || c == Node_type_white_list;
    // This test must precede the one for self: with no logic or white-listed node the answer is
    // true even for the node's own id.
    if (!any) return true;
    if (id == self) return false;
    // White-listed ids compete here but not in AddNode, so an id AddNode would accept may still be
    // reported as not needed.
    return Offer(id, true).changed;
  }
  std::optional<AddressNet> Near(const AddressNet& t, const std::optional<AddressNet>& out, bool self_too,
                                 bool proxies) const {
    std::optional<AddressNet> best;
    auto offer = [&](const AddressNet& id) {
      if (!best || CompareDistance(id, *best, t) < 0) best = id;
    };
    // The excluded id is looked at only for table entries, so self stays a candidate even when
    // `out` names it.
    if (self_too) offer(self);
    for (const auto& [k, c] : nodes) {
      bool ok = c == Node_type_logic || c == Node_type_white_list || (proxies && c == Node_type_proxy);
      if (ok && !(out && k == *out)) offer(k);
    }
    return best;
  }
};

AddressNet Random32(std::mt19937_64& rng, const AddressNet& near, int shared) {
  AddressNet id(32, '\0');
  // All 32 bytes are drawn before the prefix is copied over, so the generator advances equally for
  // each value of `shared`.
  for (auto& ch : id) ch = static_cast<char>(rng());
  // Often share a long prefix with `near`, so slots really compete.
  for (int i = 0; i < shared && i < 32; ++i) id[i] = near[i];
  return id;
}

TEST(NodeManagerModelTest, IndexesAgreeWithRebuildAndScan) {
  engine::Log().SetLevel(0);
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    std::mt19937_64 rng(seed);
    auto selfRec = std::make_shared<Node>();
    selfRec->IdInfo.Id = Random32(rng, AddressNet(32, '\0'), 0);
    NodeManager nm(selfRec);
    Model m;
    m.self = selfRec->IdInfo.Id;
    std::vector<AddressNet> pool;
    // With 121 ids for 1500 steps each id comes up about twelve times, so adds, deletes and class
    // changes hit existing records. Self is in the pool to exercise its special cases.
    for (int i = 0; i < 120; ++i) pool.push_back(Random32(rng, m.self, static_cast<int>(rng() % 4)));
    pool.push_back(m.self);
    auto pick = [&] { return pool[rng() % pool.size()]; };
    for (int step = 0; step < 1500; ++step) {
      const AddressNet id = pick();
      Node rec;
      rec.IdInfo.Id = id;
      // Each value is a tenth of the steps: adds get three, and 8 and 9 fall to the default.
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2:
          ASSERT_EQ(nm.AddNode(rec), m.AddNode(id)) << step;
          break;
        case 3:
          nm.AddNodesClient(rec);
          // Overwrites whatever class the id had, logic and white-listed included.
          m.nodes[id] = Node_type_client;
          break;
        case 4:
          nm.AddProxyNode(rec);
          m.nodes[id] = Node_type_proxy;
          break;
        case 5:
          nm.DelNode(id);
          m.nodes.erase(id);
          break;
        case 6:
          if (rng() % 2) {
            // The id is remembered even when no record exists, so a later AddNode finds it
            // white-listed. The return value tells whether there was a record.
            m.white.insert(id);
            bool had = m.nodes.count(id);
            if (had) m.nodes[id] = Node_type_white_list;
            ASSERT_EQ(nm.AddWhiteList(id), had);
          } else {
            m.white.erase(id);
            bool had = m.nodes.count(id);
            // Any existing record becomes logic, even a client or proxy, with no slot contest.
            if (had) m.nodes[id] = Node_type_logic;
            ASSERT_EQ(nm.DelWhiteList(id), had);
          }
          break;
        case 7: {
          // The pass visits clients in no particular order, and each
          // promotion changes the next one's chances: compared only where
          // the order cannot matter.
          int clients = 0;
          for (const auto& [k, c] : m.nodes) clients += c == Node_type_client;
          // Leaves only the switch; the questions below are still asked.
          if (clients > 1) break;
          nm.CheckClientNodeIsLogicNode();
          m.CheckClients();
          break;
        }
        default:
          ASSERT_EQ(nm.CheckNeedNode(id), m.CheckNeed(id)) << step;
      }
      // Questions after every step.
      const AddressNet target = Random32(rng, pick(), static_cast<int>(rng() % 3));
      std::optional<AddressNet> out;
      if (rng() % 2) out = pick();
      const bool self_too = rng() % 2;
      ASSERT_EQ(nm.FindNearInSuper(target, out, self_too), m.Near(target, out, self_too, false)) << step;
      // Differs from FindNearInSuper in that proxies are candidates too.
      ASSERT_EQ(nm.FindNearNodeId(target, out, self_too), m.Near(target, out, self_too, true)) << step;
      ASSERT_EQ(nm.GetSuperPeerId(), m.super) << step;
      std::vector<AddressNet> logic;
      for (const auto& [k, c] : m.nodes) {
        auto got = nm.FindNode(k);
        ASSERT_TRUE(got) << step;
        ASSERT_EQ(got->Type.load(), c) << step;
        if (c == Node_type_logic || c == Node_type_white_list) logic.push_back(k);
      }
      ASSERT_EQ(nm.GetLogicNodes().size(), logic.size());
      // The result is false when the list given matches the current logic and white-listed ids.
      ASSERT_FALSE(nm.EqualLogicNodes(logic)) << step;
      while (auto d = nm.OutCloseConnName.TryRecv()) {
        ASSERT_FALSE(m.closed.empty()) << step;
        ASSERT_EQ(*d, m.closed.front()) << step;
        m.closed.erase(m.closed.begin());
      }
      // The loop above catches a surplus or misordered notice; this catches a missing one.
      ASSERT_TRUE(m.closed.empty()) << step;
      // These notices are not compared, only drained so that they do not pile up over the steps.
      while (nm.HaveNewNode.TryRecv()) {
      }
    }
  }
}

}  // namespace
}  // namespace marvok::nodeStore
