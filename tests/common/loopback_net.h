// Real Areas on 127.0.0.1 in one process, the part every in-process network
// test shares: a folder per node, the loopback listener with the node's own
// seed book and text queue, the test-network setting (so loopback peers are
// probed), start-up with seeds and a port from the system, a bounded wait
// until the nodes have met, and an end that waits for every task of the
// node. A suite keeps its own periods and the layers it puts on top.
//
// No GoogleTest here (benchmarks include it): errors are returned. Build,
// wait and tear down from one thread; the nodes' own tasks run meanwhile.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "keystore/keystore_interface.h"
#include "marvok/addr_manager/addr_manager.h"
#include "marvok/area.h"
#include "marvok/nodeStore/addr.h"
#include "utils/utils.h"

namespace test_common {

// A fresh folder under the system's temporary one (prefix, process id and
// a random tail), removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "test") {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        (std::string(prefix) + "_" + std::to_string(getpid()) + ".XXXXXX"))
                           .string();
    if (mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The settings of a loopback node in folder dir: listener on 127.0.0.1, SQL
// store there, a seed book of its own with no built-in seeds and a text
// queue of its own. Periods stay the running node's: the suite sets them.
inline marvok::AreaSettings LoopbackSettings(const std::string& dir, size_t textQueue = marvok::MsgChannl_size) {
  marvok::AreaSettings s;
  s.listenHost = "127.0.0.1";
  s.confDir = dir;
  s.addrBook = std::make_shared<marvok::addr_manager::AddrBook>(dir, [] { return std::vector<std::string>{}; });
  s.msgChannl = std::make_shared<marvok::MessageVOChan>(textQueue);
  return s;
}

inline std::string LoopbackAddr(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// One node of a loopback network: its folder and its Area (test network).
// Stop (or the destructor) destroys the Area, which ends or waits for every
// task it started; the folder goes last.
class LoopbackArea {
 public:
  using Tweak = std::function<void(marvok::AreaSettings&)>;

  // A new Area, not started, in a fresh folder named after prefix. tweak
  // sets the suite's periods on the loopback settings. On failure area() is
  // null and Error() says why.
  LoopbackArea(const utils::Bytes& areaName, std::shared_ptr<keystore::KeystoreInterface> key,
               const std::string& pwd, const Tweak& tweak, std::string_view prefix = "live",
               size_t textQueue = marvok::MsgChannl_size)
      : dir_(prefix) {
    marvok::AreaSettings s = LoopbackSettings(dir_.Path(), textQueue);
    if (tweak) tweak(s);
    auto [a, err] = marvok::Area::NewArea(areaName, std::move(key), pwd, s);
    if (err || !a) {
      error_ = "NewArea: " + err.Text();
      return;
    }
    area_ = a;
    area_->SetNetTypeToTest();
  }
  ~LoopbackArea() { Stop(); }
  LoopbackArea(const LoopbackArea&) = delete;
  LoopbackArea& operator=(const LoopbackArea&) = delete;

  // Listens on 127.0.0.1 (port, or one from the system when 0) and dials
  // the seeds ("host:port"); with none it is the network's first node.
  void Start(const std::vector<std::string>& seeds, uint16_t port = 0) {
    if (!area_) return;
    if (!seeds.empty()) area_->SetDiscoverPeer(seeds);
    area_->StartUP(seeds.empty(), "127.0.0.1", port);
  }

  // Ends the Area and its tasks. Idempotent; the Area object stays readable.
  void Stop() {
    if (area_ && !stopped_) area_->Destroy();
    stopped_ = true;
  }

  const std::shared_ptr<marvok::Area>& area() const { return area_; }
  const std::string& Dir() const { return dir_.Path(); }
  const std::string& Error() const { return error_; }
  bool Stopped() const { return stopped_; }
  uint16_t Port() const { return area_->GetNodeSelf().TcpPort; }
  std::string Addr() const { return LoopbackAddr(Port()); }

 private:
  TempDir dir_;
  std::shared_ptr<marvok::Area> area_;
  std::string error_;
  bool stopped_ = false;
};

// On a loaded machine a handshake can end with the accepting side keeping a
// session that the dialling side dropped; the acceptor then refuses every
// new dial from that peer ("This link already exists") and the two never
// meet. Closing the one-sided session lets the next dial through. (A matter
// of the network layer; tests over a whole network need every pair.)
// Null entries are skipped.
inline int HealOneSidedSessions(const std::vector<marvok::Area*>& areas) {
  int closed = 0;
  for (auto* a : areas)
    for (auto* b : areas) {
      if (a == b || !a || !b) continue;
      auto [ab, abOk] = a->SessionEngine->sessions().getSession(b->GetNetId());
      auto [ba, baOk] = b->SessionEngine->sessions().getSession(a->GetNetId());
      if (ab && !ba) {
        ab->Close();
        ++closed;
      }
    }
  return closed;
}

// What WaitMesh waits for. By default: every node online, a super node and
// holding every other as a logic node (a small network: a request then ends
// at the same nearest node wherever it starts).
struct MeshWait {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(60);
  // One-sided sessions are closed on every pass from this long after the
  // start of the wait.
  std::chrono::steady_clock::duration healAfter = std::chrono::seconds(10);
  // The tables must also stay unchanged this long (0: no settling).
  std::chrono::steady_clock::duration settle = std::chrono::seconds(0);
  std::chrono::steady_clock::duration period = std::chrono::milliseconds(20);
  // Every node holds every other as a logic node; false: at least one.
  bool full = true;
  // Every node is a super node (with full).
  bool super = true;
  // Every pair holds a session with each other (with full).
  bool sessions = false;
};

// Waits, bounded by w.limit, until the nodes have met as w says. Null
// entries (nodes without an Area) are skipped. A single node has nobody
// to meet (it is never online alone).
inline bool WaitMesh(const std::vector<marvok::Area*>& areas, const MeshWait& w = {}) {
  using Clock = std::chrono::steady_clock;
  std::vector<marvok::Area*> live;
  for (auto* a : areas)
    if (a) live.push_back(a);
  const size_t n = live.size();
  const auto began = Clock::now();
  std::vector<size_t> last;
  auto stableSince = began;
  for (;;) {
    const auto now = Clock::now();
    if (now - began >= w.healAfter && HealOneSidedSessions(live) > 0)
      std::fprintf(stderr, "closing a one-sided session\n");
    std::vector<size_t> shape;
    bool ready = true;
    for (auto* a : live) {
      auto& nm = *a->NodeManager;
      const size_t logic = nm.GetLogicNodes().size();
      shape.push_back(logic * 100 + nm.GetNodesClient().size());
      if (n == 1) continue;
      if (!a->CheckOnline() || logic == 0) ready = false;
      if (!w.full) continue;
      if (logic + 1 < n || (w.super && !a->GetNodeSelf().GetIsSuper())) ready = false;
      if (w.sessions)
        for (auto* b : live)
          if (a != b && !a->SessionEngine->GetSession(b->GetNetId()).second) ready = false;
    }
    if (shape != last || !ready) {
      last = std::move(shape);
      stableSince = Clock::now();
    } else if (Clock::now() - stableSince >= w.settle) {
      return true;
    }
    if (Clock::now() - began >= w.limit) return false;
    std::this_thread::sleep_for(w.period);
  }
}

// Each node's table as one line (for a failed wait): its logic and client
// nodes, online and super, and for every peer it lacks whether a session
// is held on either side.
inline std::string MeshReport(const std::vector<marvok::Area*>& areas) {
  std::string out;
  for (auto* a : areas) {
    if (!a) continue;
    auto& nm = *a->NodeManager;
    out += "node " + marvok::nodeStore::B58String(a->GetNetId()) + ": logic " +
           std::to_string(nm.GetLogicNodes().size()) + " client " + std::to_string(nm.GetNodesClient().size()) +
           (a->CheckOnline() ? " online" : " offline") + (a->GetNodeSelf().GetIsSuper() ? " super" : " client") +
           "\n";
    for (auto* b : areas) {
      if (!b || a == b || nm.FindNodeInLogic(b->GetNetId())) continue;
      const bool here = a->SessionEngine->sessions().getSession(b->GetNetId()).second;
      const bool there = b->SessionEngine->sessions().getSession(a->GetNetId()).second;
      out += "  lacks " + marvok::nodeStore::B58String(b->GetNetId()) + ": session here " +
             std::to_string(here ? 1 : 0) + ", there " + std::to_string(there ? 1 : 0) + "\n";
    }
  }
  return out;
}

// The Areas of a list of things that hold one (as `->area()` or `->area`),
// for WaitMesh and the heal.
template <class Range, class Get>
std::vector<marvok::Area*> AreasOf(const Range& nodes, Get get) {
  std::vector<marvok::Area*> out;
  for (const auto& n : nodes) out.push_back(get(n));
  return out;
}

}  // namespace test_common
