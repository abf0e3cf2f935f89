// Real nodes for the election tests: an Area on 127.0.0.1 (test network,
// its own temporary folder, seed book and text queue), the IM layer started
// on it with its own store, and the election center with shortened periods.
// Also signed group messages, group ids chosen so that the cluster falls on
// given nodes, a polling wait, and a read-back of a store's group messages.
#pragma once

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/loopback_net.h"
#include "common/stub_keystore.h"
#include "keystore/crypto/dh/dh.h"
#include "keystore/crypto/ed25519.h"
#include "keystore/keystore_interface.h"
#include "marvok/addr_manager/addr_manager.h"
#include "marvok/area.h"
#include "marvok/nodeStore/bigint.h"
#include "velqim/imnew/imconfig/imconfig.h"
#include "velqim/imnew/imdb/imdb.h"
#include "velqim/imnew/imnew.h"
#include "velqim/imnew/imraft/raft.h"

// Benchmarks include this without GoogleTest: failures are then printed.
#ifdef RAFT_LIVE_NO_GTEST
#include <cstdio>
#define RAFT_LIVE_FAIL(text) std::fprintf(stderr, "%s\n", std::string(text).c_str())
#else
#include <gtest/gtest.h>
#define RAFT_LIVE_FAIL(text) ADD_FAILURE() << (text)
#endif

namespace velqim::imnew::imraft::live {

using namespace std::chrono_literals;
using utils::Bytes;

inline const Bytes kAreaName(32, '\x5a');

// The 32 seed bytes of a numbered test identity.
inline Bytes SeedBytes(uint32_t seed) {
  Bytes b(32, '\x17');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(seed >> (8 * i));
  return b;
}

// The network id of a numbered test identity.
inline AddressNet IdOfSeed(uint32_t seed) {
  auto [kp, err] = keystore::crypto::Ed25519FromSeed(SeedBytes(seed));
  if (err) std::abort();
  return marvok::nodeStore::BuildAddr(kp.PublicKey);
}

// A key store of one fixed signing key and one X25519 key.
class TestKeystore : public test_common::StubKeystore {
 public:
  explicit TestKeystore(uint32_t seed) {
    auto [kp, err] = keystore::crypto::Ed25519FromSeed(SeedBytes(seed));
    if (err) std::abort();
    net_.PrivateKey = kp.PrivateKey;
    net_.PublicKey = kp.PublicKey;
    Bytes dhSeed = SeedBytes(seed);
    dhSeed[31] = '\x5c';
    auto [dh, derr] = keystore::crypto::dh::GenerateKeyPair(dhSeed);
    if (derr) std::abort();
    dh_.KeyPair = dh;
  }
  utils::Result<keystore::DHKeyPair> GetDHKeyPair() const override { return {dh_, {}}; }
  utils::Result<keystore::NetKey> GetNetAddr(std::string_view) const override { return {net_, {}}; }

 private:
  keystore::NetKey net_;
  keystore::DHKeyPair dh_;
};

// The protocol's periods scaled by a quarter, in their proportions:
// heartbeat 3 : request wait 5 : time-out 7 (750 : 1250 : 1750 ms), the
// election's wait equal to the request wait as in the protocol. Only the
// probe period (not part of those proportions) is cut further, so that a
// test sees several passes.
inline constexpr double kScale = 0.25;
inline RaftSettings FastSettings(double scale = kScale) {
  RaftSettings s;
  auto scaled = [scale](std::chrono::milliseconds d) {
    return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(d.count()) * scale));
  };
  const RaftSettings protocol;
  s.probePeriod = 3000ms;
  s.electionTimeOut = scaled(protocol.electionTimeOut);
  s.heartBeatTimeout = scaled(protocol.heartBeatTimeout);
  s.heartBeatTimes = scaled(protocol.heartBeatTimes);
  s.requestWait = scaled(protocol.requestWait);
  s.candidatePause = scaled(protocol.candidatePause);
  // A wider spread than the protocol's, so that two candidates standing at
  // once drift apart soon.
  s.candidatePauseSpread = 1000ms;
  s.ackPoll = 100ms;
  s.closeWait = 20s;
  return s;
}

// The live election tests' bound: 20 s, asked every 10 ms.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = 20000ms, std::chrono::milliseconds step = 10ms) {
  return test_common::Eventually(pred, limit, step);
}

struct Node {
  std::unique_ptr<test_common::LoopbackArea> net;
  std::shared_ptr<marvok::Area> area;
  std::shared_ptr<IMNode> im;
  std::shared_ptr<RaftCenter> raft;
  uint16_t port = 0;
  bool down = false;

  // withRaft false: an Area without the IM layer (it answers no election
  // message).
  Node(uint32_t seed, uint16_t basePort, const std::vector<std::string>& seeds, RaftSettings rs,
       bool withRaft = true) {
    net = std::make_unique<test_common::LoopbackArea>(kAreaName, std::make_shared<TestKeystore>(seed), "",
                                                      LivePeriods, "raft_live", 1000);
    if (!net->area()) {
      RAFT_LIVE_FAIL(net->Error());
      return;
    }
    area = net->area();
    net->Start(seeds, basePort);
    port = net->Port();
    if (!withRaft) return;
    IMSettings is;
    is.workDir = net->Dir();
    im = IMNode::New(area, is);
    SetRaftSettings(*im, rs);
    im->RegisterIM();
    raft = RaftOf(*im);
  }
  ~Node() { Down(); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Ends the node: its election tasks, then its Area.
  void Down() {
    if (down) return;
    down = true;
    if (raft) raft->Close();
    if (net) net->Stop();
    raft.reset();
    im.reset();
    area.reset();
    net.reset();
  }
  AddressNet Id() const { return area->GetNetId(); }
  std::string Addr() const { return test_common::LoopbackAddr(port); }

  // The network's periods, shortened for tests.
  static void LivePeriods(marvok::AreaSettings& as) {
    as.discoverPace = 200ms;
    as.discoverRest = 2s;
    as.reconnectBackoff = {200ms, 400ms, 800ms};
    as.machineIdWait = 2s;
    as.engine.sendTimeout = 3s;
    as.auth.dialDeadline = 3s;
    as.auth.acceptDeadline = 3s;
    as.auth.probeDialTimeout = 1s;
  }
};

inline std::vector<marvok::Area*> AreasOf(const std::vector<std::unique_ptr<Node>>& nodes) {
  return test_common::AreasOf(nodes, [](const std::unique_ptr<Node>& n) { return n->area.get(); });
}

// Nodes of the given identities, each seeded with all before it, so that
// they form a full mesh. withRaft: per node, as for Node (default all).
inline std::vector<std::unique_ptr<Node>> StartNodes(const std::vector<uint32_t>& ids, uint16_t basePort,
                                                     RaftSettings rs = FastSettings(),
                                                     std::vector<bool> withRaft = {}) {
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::string> seeds;
  for (size_t i = 0; i < ids.size(); ++i) {
    nodes.push_back(std::make_unique<Node>(ids[i], static_cast<uint16_t>(basePort + 10 * i), seeds, rs,
                                           i < withRaft.size() ? withRaft[i] : true));
    seeds.push_back(nodes.back()->Addr());
  }
  // Every node online and its neighbour set settled, so that a search for
  // any id ends at the node nearest to it.
  for (auto& n : nodes) {
    if (!n->area) continue;
    if (!Eventually([&] { return n->area->CheckOnline() || nodes.size() == 1; })) RAFT_LIVE_FAIL("node offline");
    if (!n->area->WaitAutonomyFinishFor(20s)) RAFT_LIVE_FAIL("neighbours not settled");
  }
  // Most often every node ends up knowing, and holding a session with, every
  // other; give them a moment (a node whose only session leads to a node
  // that a test then ends is cut off until it reconnects).
  test_common::MeshWait w;
  w.limit = 10000ms;
  w.healAfter = 4s;
  w.super = false;
  w.sessions = true;
  w.period = 10ms;
  test_common::WaitMesh(AreasOf(nodes), w);
  return nodes;
}

// The node nearest to target among ids (its index).
inline size_t Nearest(const std::vector<AddressNet>& ids, const AddressNet& target) {
  size_t best = 0;
  for (size_t i = 1; i < ids.size(); ++i)
    if (marvok::nodeStore::CompareDistance(ids[i], ids[best], target) < 0) best = i;
  return best;
}

// The group of the cluster tests.
inline AddressNet TestGroup() {
  std::mt19937_64 rng(777);
  Bytes g(32, '\0');
  for (auto& c : g) c = static_cast<char>(rng());
  return g;
}

// Identities for the cluster of a group: one per listed candidate index,
// each sharing its candidate's first byte (so it is the node nearest to that
// candidate whatever the others are). Distinct, deterministic.
inline std::vector<uint32_t> SeedsNearCandidates(const AddressNet& group, const std::vector<int>& candidates,
                                                 uint32_t from = 1) {
  const auto cands = GetCandidateAddrNetByAddrNet(group);
  std::vector<uint32_t> out;
  uint32_t next = from;
  for (int k : candidates) {
    for (uint32_t s = next;; ++s) {
      if (IdOfSeed(s)[0] == cands[k][0]) {
        out.push_back(s);
        next = s + 1;
        break;
      }
    }
  }
  return out;
}

// An identity that, beside the given ones, is nearest to none of the group's
// candidates.
inline uint32_t SeedNearNone(const AddressNet& group, const std::vector<uint32_t>& others, uint32_t from = 1) {
  std::vector<AddressNet> ids;
  for (auto s : others) ids.push_back(IdOfSeed(s));
  ids.push_back({});
  for (uint32_t s = from; s < from + 100000; ++s) {
    ids.back() = IdOfSeed(s);
    bool none = true;
    for (const auto& c : GetCandidateAddrNetByAddrNet(group)) none = none && Nearest(ids, c) != ids.size() - 1;
    if (none) return s;
  }
  RAFT_LIVE_FAIL("no identity outside the cluster");
  return from;
}

// The address of the author key of SignedGroupMsg.
inline AddressNet AuthorId(char keySeed = 9) {
  auto [kp, err] = keystore::crypto::Ed25519FromSeed(Bytes(32, keySeed));
  if (err) std::abort();
  return marvok::nodeStore::BuildAddr(kp.PublicKey);
}

// Makes a store hold a group: its info and a member list of the given
// members (by default the author of SignedGroupMsg).
inline void HoldGroup(imdb::IMStore& st, const AddressNet& group, std::vector<AddressNet> members = {}) {
  if (members.empty()) members.push_back(AuthorId());
  bean::GroupInfo info;
  info.GroupId = group;
  info.Owner = members[0];
  info.Edpuk = Bytes(32, '\x31');
  if (auto err = st.SaveGroupInfo_DB(info)) RAFT_LIVE_FAIL(err.Text());
  bean::GroupMemberList l;
  l.GroupId = group;
  l.Edpuk = info.Edpuk;
  for (const auto& m : members) {
    bean::GroupMember e;
    e.GroupId = group;
    e.MemberId = m;
    l.List.push_back(e);
  }
  auto [r, err] = st.SaveGroupMemberList_DB(l);
  if (err || r.Code != 200) RAFT_LIVE_FAIL("member list not stored");
}

// A group message signed over its wire form by a fixed author key.
inline bean::UserMessage SignedGroupMsg(const AddressNet& group, const std::string& text, char keySeed = 9) {
  auto [kp, err] = keystore::crypto::Ed25519FromSeed(Bytes(32, keySeed));
  if (err) std::abort();
  bean::UserMessage m;
  m.From = marvok::nodeStore::BuildAddr(kp.PublicKey);
  m.To = group;
  m.EDPuk = kp.PublicKey;
  m.CurPuk = Bytes(32, '\x21');
  m.Content = text;
  m.Time = 1700000000;
  auto [bs, perr] = m.Proto();
  if (perr) std::abort();
  auto [sig, serr] = keystore::crypto::Ed25519Sign(kp.PrivateKey, bs);
  if (serr) std::abort();
  m.Sign = sig;
  return m;
}

// The group messages a store holds under the group's latest member list.
inline std::vector<bean::UserMessage> StoredGroupMsgs(imdb::IMStore& st, const AddressNet& group) {
  std::vector<bean::UserMessage> out;
  const int64_t n = st.getGroupMsgVersion(group);
  const int64_t lv = st.getGroupMemberVer(group);
  for (int64_t v = 1; v <= n; ++v) {
    auto [body, err] = st.Ledis()->Find(imconfig::BuildDBKeyGroupMsgMember(group, lv, v));
    if (err || body.empty()) continue;
    auto [m, perr] = bean::ParseUserMessage(body);
    if (!perr) out.push_back(*m);
  }
  return out;
}

// The index of the one node that leads and whom every other listed node
// follows (the leader's id as idOf gives it); -1 when there is none.
template <class N, class IdOf>
int FollowedLeaderBy(const std::vector<N*>& nodes, const AddressNet& g, IdOf idOf) {
  int leader = -1;
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto rf = nodes[i]->raft->GetRaft(g);
    if (!rf) return -1;
    if (rf->State() == state_leader) {
      if (leader >= 0) return -1;
      leader = static_cast<int>(i);
    }
  }
  if (leader < 0) return -1;
  for (size_t i = 0; i < nodes.size(); ++i)
    if (static_cast<int>(i) != leader && nodes[i]->raft->GetRaft(g)->CurrentLeader() != idOf(*nodes[leader]))
      return -1;
  return leader;
}

// By network id, as heartbeats name the leader.
inline int FollowedLeader(const std::vector<Node*>& nodes, const AddressNet& g) {
  return FollowedLeaderBy(nodes, g, [](const Node& n) { return n.Id(); });
}

}  // namespace velqim::imnew::imraft::live
