// Building blocks for tests of real Areas on 127.0.0.1 in one process: a key
// store with a fixed identity per number, short settings, a folder per node,
// and polling with generous deadlines. Every Area made here is destroyed by
// the `TestNet` that made it.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "common/loopback_net.h"
#include "keystore/crypto/dh/dh.h"
#include "keystore/keystore_interface.h"
#include "keystore/records.h"
#include "marvok/area.h"
#include "marvok/nodeStore/logic_ids.h"
#include "utils/utils.h"
#include "common/test_keystore.h"

namespace marvok::area_test {

using namespace std::chrono_literals;
using utils::Bytes;

using test_common::kPwd;
using test_common::kTestArea;
using test_common::TestKeystore;

using test_common::TempDir;

// Polls cond every 20 ms until it holds or d (60 s unless said) passes.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::steady_clock::duration d = 60s) {
  return test_common::Eventually(cond, d, 20ms);
}

// Both nodes hold a session with each other (the accepting side stores its
// session a little after the dialler's StartUP returns).
inline bool Linked(const std::shared_ptr<Area>& x, const std::shared_ptr<Area>& y) {
  return Eventually([&] {
    return x->SessionEngine->GetSession(y->GetNetId()).second && y->SessionEngine->GetSession(x->GetNetId()).second;
  });
}

// Short periods for tests.
inline void ShortPeriods(AreaSettings& s) {
  s.discoverPace = 30ms;
  s.discoverRest = 1s;
  s.reconnectBackoff = {100ms, 200ms, 400ms};
  s.machineIdWait = 5s;
  s.engine.dialTimeout = 2000ms;
  s.engine.sendTimeout = 5s;
  s.auth.dialDeadline = 5s;
  s.auth.acceptDeadline = 5s;
  s.auth.probeDialTimeout = 2s;
  s.vnode.SearchPeriod = 5s;
}

// The loopback settings with short periods for tests.
inline AreaSettings ShortSettings(const std::string& dir) {
  AreaSettings s = test_common::LoopbackSettings(dir);
  ShortPeriods(s);
  return s;
}

inline std::string HostPort(uint16_t port) { return test_common::LoopbackAddr(port); }

// The logic nodes a node would hold with a full view: the distinct slot
// holders over its id among all other ids.
inline std::vector<Bytes> FullViewLogic(const Bytes& self, const std::vector<Bytes>& all) {
  nodeStore::Ids slots(self, nodeStore::NodeIdLevel);
  for (const auto& id : all)
    if (id != self) slots.AddId(id);
  auto out = slots.GetIds();
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<Bytes> Sorted(std::vector<Bytes> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Areas of one test; destroyed at the end.
class TestNet {
 public:
  ~TestNet() { DestroyAll(); }
  void DestroyAll() {
    for (auto& n : nodes_) n->Stop();
  }

  // A new Area with identity n, not started.
  std::shared_ptr<Area> Make(uint32_t n, std::function<void(AreaSettings&)> tweak = nullptr) {
    auto node = std::make_unique<test_common::LoopbackArea>(
        kTestArea, std::make_shared<TestKeystore>(n), kPwd,
        [&](AreaSettings& s) {
          ShortPeriods(s);
          if (tweak) tweak(s);
        },
        "area_test");
    EXPECT_TRUE(node->Error().empty()) << node->Error();
    if (!node->area()) return nullptr;
    areas_.push_back(node->area());
    nodes_.push_back(std::move(node));
    return areas_.back();
  }

  // Started on loopback, port from the system (or `port`), joining seeds.
  std::shared_ptr<Area> Start(uint32_t n, const std::vector<uint16_t>& seeds, uint16_t port = 0,
                              std::function<void(AreaSettings&)> tweak = nullptr) {
    auto a = Make(n, std::move(tweak));
    if (!a) return nullptr;
    std::vector<std::string> hosts;
    for (auto p : seeds) hosts.push_back(HostPort(p));
    nodes_.back()->Start(hosts, port);
    return a;
  }

  static uint16_t Port(const std::shared_ptr<Area>& a) { return a->GetNodeSelf().TcpPort; }

  const std::vector<std::shared_ptr<Area>>& Areas() const { return areas_; }

 private:
  std::vector<std::unique_ptr<test_common::LoopbackArea>> nodes_;
  std::vector<std::shared_ptr<Area>> areas_;
};

}  // namespace marvok::area_test
