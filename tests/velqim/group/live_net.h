// A loopback network of real nodes in one process for the group tests and
// benchmark: each node a loopback Area (listening on 127.0.0.1 from a given
// port upwards), an IM node with its store in the node's folder and the
// election with shortened periods. Node k is given every earlier node as a seed, so
// the nodes form a full mesh of super nodes.
//
// Build and tear down from one thread; the nodes' own tasks run meanwhile.
#pragma once

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/loopback_net.h"
#include "common/stub_keystore.h"
#include "keystore/crypto/hash.h"
#include "keystore/keystore_interface.h"
#include "marvok/addr_manager/addr_manager.h"
#include "marvok/area.h"
#include "marvok/nodeStore/addr.h"
#include "marvok/nodeStore/node_manager.h"
#include "velqim/imnew/group/group.h"
#include "velqim/imnew/imnew.h"
#include "velqim/imnew/imraft/raft.h"

namespace velqim::imnew::group::live {

using namespace std::chrono_literals;

// A key store double: one Ed25519 signing key and one X25519 pair, both from
// a seed; any password opens it.
class SeedKeystore : public test_common::StubKeystore {
 public:
  explicit SeedKeystore(uint32_t seed) {
    if (sodium_init() < 0) std::abort();
    unsigned char s[32] = {};
    for (int i = 0; i < 4; i++) s[i] = static_cast<unsigned char>(seed >> (8 * i));
    s[31] = 0x9e;
    unsigned char pk[32], sk[64];
    crypto_sign_seed_keypair(pk, sk, s);
    net_.PublicKey.assign(reinterpret_cast<char*>(pk), 32);
    net_.PrivateKey.assign(reinterpret_cast<char*>(sk), 64);
    unsigned char xpk[32], xsk[32];
    crypto_box_seed_keypair(xpk, xsk, s);
    std::copy(std::begin(xpk), std::end(xpk), dh_.PublicKey.begin());
    std::copy(std::begin(xsk), std::end(xsk), dh_.PrivateKey.begin());
  }
  utils::Result<keystore::DHKeyPair> GetDHKeyPair() const override { return {keystore::DHKeyPair{1, dh_}, {}}; }
  utils::Result<keystore::NetKey> GetNetAddr(std::string_view) const override { return {net_, {}}; }

  const keystore::NetKey& Net() const { return net_; }

 private:
  keystore::NetKey net_;
  keystore::crypto::dh::KeyPair dh_;
};

// The node id a key store of this seed gives.
inline AddressNet SeedId(uint32_t seed) { return marvok::nodeStore::BuildAddr(SeedKeystore(seed).Net().PublicKey); }

// True when, for n nodes of the seeds from base on, each node's table keeps
// every other as a logic node, in either order of arrival: then the whole
// network can meet as super nodes.
inline bool FitsFullMesh(int n, uint32_t base) {
  std::vector<AddressNet> ids;
  for (int k = 0; k < n; k++) ids.push_back(SeedId(base + static_cast<uint32_t>(k)));
  for (int order = 0; order < 2; order++)
    for (int k = 0; k < n; k++) {
      marvok::nodeStore::Node self;
      self.IdInfo.Id = ids[static_cast<size_t>(k)];
      marvok::nodeStore::NodeManager nm(std::make_shared<marvok::nodeStore::Node>(self));
      for (int j = 0; j < n; j++) {
        const int other = order == 0 ? j : n - 1 - j;
        if (other == k) continue;
        marvok::nodeStore::Node peer;
        peer.IdInfo.Id = ids[static_cast<size_t>(other)];
        nm.AddNode(peer);
      }
      if (nm.GetLogicNodes().size() + 1 != static_cast<size_t>(n)) return false;
    }
  return true;
}

// The first seed base from `start` (in steps of n) whose nodes fit a full mesh.
inline uint32_t FullMeshSeedBase(int n, uint32_t start) {
  for (uint32_t b = start; b < start + 1000u * static_cast<uint32_t>(n); b += static_cast<uint32_t>(n))
    if (FitsFullMesh(n, b)) return b;
  return start;
}

struct LiveNode {
  std::shared_ptr<SeedKeystore> key;
  std::unique_ptr<test_common::LoopbackArea> net;
  std::shared_ptr<marvok::Area> area;
  std::shared_ptr<IMNode> im;
  std::shared_ptr<Group> group;

  AddressNet Id() const { return area->GetNetId(); }
};

struct LiveSettings {
  int nodes = 5;
  uint16_t basePort = 27000;
  uint32_t seedBase = 1000;
  std::chrono::milliseconds probePeriod = 2000ms;
  std::chrono::nanoseconds requestTimeout = 5s;
  // The commit's acknowledgement poll (100 ms in the running node).
  std::chrono::milliseconds ackPoll = 10ms;
};

class LiveNet {
 public:
  explicit LiveNet(LiveSettings s) : s_(s) {
    std::vector<std::string> seeds;
    for (int k = 0; k < s.nodes; k++) {
      auto n = std::make_unique<LiveNode>();
      n->key = std::make_shared<SeedKeystore>(s.seedBase + k);
      n->net = std::make_unique<test_common::LoopbackArea>(keystore::crypto::Sha256("velq"), n->key, "pw",
                                                           LivePeriods, "group_live");
      if (!n->net->area()) {
        error_ = n->net->Error();
        return;
      }
      n->area = n->net->area();
      n->net->Start(seeds, static_cast<uint16_t>(s.basePort + 10 * k));
      seeds.push_back(n->net->Addr());

      IMSettings is;
      is.workDir = n->net->Dir();
      is.requestTimeout = s.requestTimeout;
      n->im = IMNode::New(n->area, is);
      imraft::RaftSettings rs;
      rs.probePeriod = s.probePeriod;
      rs.closeWait = 10s;
      rs.ackPoll = s.ackPoll;
      imraft::SetRaftSettings(*n->im, rs);
      n->im->RegisterIM();
      n->group = GroupOf(*n->im);
      nodes_.push_back(std::move(n));
    }
  }

  // The election's tasks end first on every node (they send through the
  // Areas), then each Area with its tasks.
  ~LiveNet() {
    for (auto& n : nodes_) {
      if (auto c = imraft::RaftOf(*n->im)) c->Close();
    }
    for (auto& n : nodes_) n->net->Stop();
    for (auto& n : nodes_) {
      n->group.reset();
      n->im.reset();
      n->area.reset();
      n->net.reset();
    }
    nodes_.clear();
  }

  const std::string& Error() const { return error_; }
  size_t Size() const { return nodes_.size(); }
  LiveNode& operator[](size_t k) { return *nodes_[k]; }

  // Waits until every node is online and the node tables have stopped
  // changing for `settle`; with `full`, also until every node holds every
  // other one as a super node (a small network: requests then end at the
  // same nearest node wherever they start). A large network keeps in each
  // table only the peers it has room for.
  bool WaitMesh(std::chrono::seconds limit, std::chrono::milliseconds settle = 1500ms, bool full = true) {
    test_common::MeshWait w;
    w.limit = limit;
    w.settle = settle;
    w.full = full;
    w.period = 50ms;
    if (test_common::WaitMesh(Areas(), w)) return true;
    std::fprintf(stderr, "%s", test_common::MeshReport(Areas()).c_str());
    return false;
  }

  // The highest message version any node stores for a group.
  int64_t MaxStored(const AddressNet& gid) {
    int64_t best = 0;
    for (auto& n : nodes_) best = std::max(best, n->im->store().getGroupMsgVersion(gid));
    return best;
  }

  // The node nearest (XOR) to an address among all nodes: the one the
  // network delivers a search-super message to.
  LiveNode& NearestTo(const AddressNet& a) {
    LiveNode* best = nodes_[0].get();
    for (auto& n : nodes_)
      if (Closer(n->Id(), best->Id(), a)) best = n.get();
    return *best;
  }

 private:
  static bool Closer(const AddressNet& x, const AddressNet& y, const AddressNet& t) {
    for (size_t i = 0; i < t.size() && i < x.size() && i < y.size(); i++) {
      unsigned char dx = static_cast<unsigned char>(x[i] ^ t[i]);
      unsigned char dy = static_cast<unsigned char>(y[i] ^ t[i]);
      if (dx != dy) return dx < dy;
    }
    return false;
  }

  std::vector<marvok::Area*> Areas() const {
    return test_common::AreasOf(nodes_, [](const auto& n) { return n->area.get(); });
  }

  // The network's periods, shortened for tests.
  static void LivePeriods(marvok::AreaSettings& as) {
    as.discoverPace = 200ms;
    as.discoverRest = 5s;
    as.reconnectBackoff = {200ms, 500ms, 1s};
    as.auth.dialDeadline = 3s;
    as.auth.acceptDeadline = 3s;
    as.auth.probeDialTimeout = 1s;
    as.engine.sendTimeout = 3s;
  }

  LiveSettings s_;
  std::vector<std::unique_ptr<LiveNode>> nodes_;
  std::string error_;
};

}  // namespace velqim::imnew::group::live
