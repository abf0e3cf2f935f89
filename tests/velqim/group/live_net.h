// A loopback network of real nodes in one process for the group tests and
// benchmark: each node an Area (test network, listening on 127.0.0.1 from a
// given port upwards), an IM node with its own store folder and the election
// with shortened periods. Node k is given every earlier node as a seed, so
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
  std::filesystem::path dir;
  std::shared_ptr<SeedKeystore> key;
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
    root_ = std::filesystem::temp_directory_path() / ("group_live_" + std::to_string(getpid()) + "_" +
                                                      std::to_string(s.basePort));
    std::filesystem::remove_all(root_);
    std::vector<std::string> seeds;
    for (int k = 0; k < s.nodes; k++) {
      auto n = std::make_unique<LiveNode>();
      n->dir = root_ / ("n" + std::to_string(k));
      std::filesystem::create_directories(n->dir);
      n->key = std::make_shared<SeedKeystore>(s.seedBase + k);
      marvok::AreaSettings as;
      as.listenHost = "127.0.0.1";
      as.confDir = n->dir.string();
      as.addrBook = std::make_shared<marvok::addr_manager::AddrBook>(n->dir.string(),
                                                                      [] { return std::vector<std::string>{}; });
      as.msgChannl = std::make_shared<marvok::MessageVOChan>(marvok::MsgChannl_size);
      as.discoverPace = 200ms;
      as.discoverRest = 5s;
      as.reconnectBackoff = {200ms, 500ms, 1s};
      as.auth.dialDeadline = 3s;
      as.auth.acceptDeadline = 3s;
      as.auth.probeDialTimeout = 1s;
      as.engine.sendTimeout = 3s;
      auto [area, err] = marvok::Area::NewArea(keystore::crypto::Sha256("velq"), n->key, "pw", as);
      if (err) {
        error_ = "NewArea: " + err.Text();
        return;
      }
      n->area = area;
      area->SetNetTypeToTest();
      area->SetDiscoverPeer(seeds);
      area->StartUP(k == 0, "127.0.0.1", static_cast<uint16_t>(s.basePort + 10 * k));
      seeds.push_back("127.0.0.1:" + std::to_string(area->GetNodeSelf().TcpPort));

      IMSettings is;
      is.workDir = n->dir.string();
      is.requestTimeout = s.requestTimeout;
      n->im = IMNode::New(area, is);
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

  ~LiveNet() {
    for (auto& n : nodes_) {
      if (auto c = imraft::RaftOf(*n->im)) c->Close();
    }
    for (auto& n : nodes_) n->area->Destroy();
    for (auto& n : nodes_) {
      n->group.reset();
      n->im.reset();
      n->area.reset();
    }
    nodes_.clear();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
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
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + limit;
    std::vector<size_t> last;
    auto stableSince = began;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::chrono::steady_clock::now() - began > 10s) HealOneSidedSessions();
      std::vector<size_t> now;
      bool ready = true;
      for (auto& n : nodes_) {
        auto& nm = *n->area->NodeManager;
        const size_t logic = nm.GetLogicNodes().size();
        now.push_back(logic * 100 + nm.GetNodesClient().size());
        if (!n->area->CheckOnline() || logic == 0) ready = false;
        if (full && (logic + 1 != nodes_.size() || !n->area->GetNodeSelf().GetIsSuper())) ready = false;
      }
      if (now != last || !ready) {
        last = now;
        stableSince = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - stableSince >= settle) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    for (auto& n : nodes_) {
      auto& nm = *n->area->NodeManager;
      std::fprintf(stderr, "node %s: logic %zu client %zu online %d\n", marvok::nodeStore::B58String(n->Id()).c_str(),
                   nm.GetLogicNodes().size(), nm.GetNodesClient().size(), n->area->CheckOnline() ? 1 : 0);
      // Which peers it lacks, and whether a session of each is held on either side.
      for (auto& m : nodes_) {
        if (m.get() == n.get() || nm.FindNodeInLogic(m->Id())) continue;
        const bool here = n->area->SessionEngine->sessions().getSession(m->Id()).second;
        const bool there = m->area->SessionEngine->sessions().getSession(n->Id()).second;
        std::fprintf(stderr, "  lacks %s: session here %d, there %d\n", marvok::nodeStore::B58String(m->Id()).c_str(),
                     here ? 1 : 0, there ? 1 : 0);
      }
    }
    return false;
  }

  // On a loaded machine a handshake can end with the accepting side keeping
  // a session that the dialling side dropped; the acceptor then refuses
  // every new dial from that peer and the two never meet. Closing the
  // one-sided session lets the next dial through (a network-layer matter;
  // the group tests need the whole network).
  void HealOneSidedSessions() {
    for (auto& a : nodes_)
      for (auto& b : nodes_) {
        if (a.get() == b.get()) continue;
        auto [ab, abOk] = a->area->SessionEngine->sessions().getSession(b->Id());
        auto [ba, baOk] = b->area->SessionEngine->sessions().getSession(a->Id());
        if (ab && !ba) ab->Close();
      }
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

  LiveSettings s_;
  std::filesystem::path root_;
  std::vector<std::unique_ptr<LiveNode>> nodes_;
  std::string error_;
};

}  // namespace velqim::imnew::group::live
