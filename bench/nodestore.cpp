// Node table figures: FindNearInSuper (the next-hop choice of routing, per
// message), AddNode and CheckNeedNode with 16, 4096 and 10^5 records, and
// FindNearInSuper on 4 threads while another adds and removes logic nodes
// (routing next to table changes).
//
// The table is filled with clients that are then reclassed as logic nodes
// (DelWhiteList reclasses any stored record), so every record is a candidate
// of FindNearInSuper and takes part in AddNode's slot rebuild: the worst case
// for both.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "marvok/engine/log.h"
#include "marvok/nodeStore/node_manager.h"

using namespace marvok::nodeStore;

namespace {

AddressNet RandomId(std::mt19937_64& rng) {
  AddressNet id(32, '\0');
  for (auto& c : id) c = static_cast<char>(rng());
  return id;
}

Node Peer(const AddressNet& id) {
  Node n;
  n.IdInfo.Id = id;
  n.Addr = "198.51.100.7";
  n.TcpPort = 19980;
  return n;
}

std::unique_ptr<NodeManager> FilledTable(size_t count, std::mt19937_64& rng) {
  marvok::engine::Log().SetLevel(0);
  auto self = std::make_shared<Node>();
  self->IdInfo.Id = RandomId(rng);
  auto nm = std::make_unique<NodeManager>(self);
  for (size_t i = 0; i < count; i++) {
    AddressNet id = RandomId(rng);
    nm->AddNodesClient(Peer(id));
    nm->DelWhiteList(id);
    nm->HaveNewNode.TryRecv();
  }
  return nm;
}

void BM_FindNearInSuper(benchmark::State& state) {
  std::mt19937_64 rng(1);
  auto nm = FilledTable(static_cast<size_t>(state.range(0)), rng);
  std::vector<AddressNet> targets;
  for (int i = 0; i < 64; i++) targets.push_back(RandomId(rng));
  size_t i = 0;
  for (auto _ : state) {
    auto r = nm->FindNearInSuper(targets[i++ % targets.size()], std::nullopt, true);
    benchmark::DoNotOptimize(r);
  }
}

void BM_AddNode(benchmark::State& state) {
  std::mt19937_64 rng(2);
  auto nm = FilledTable(static_cast<size_t>(state.range(0)), rng);
  for (auto _ : state) {
    AddressNet id = RandomId(rng);
    bool stored = nm->AddNode(Peer(id));
    benchmark::DoNotOptimize(stored);
    // Put the table back as it was: drop the new node, re-promote the ones it
    // displaced.
    state.PauseTiming();
    if (stored) nm->DelNode(id);
    while (auto d = nm->OutCloseConnName.TryRecv()) nm->DelWhiteList(*d);
    while (nm->HaveNewNode.TryRecv()) {
    }
    state.ResumeTiming();
  }
}

}  // namespace

void BM_CheckNeedNode(benchmark::State& state) {
  std::mt19937_64 rng(3);
  auto nm = FilledTable(static_cast<size_t>(state.range(0)), rng);
  for (auto _ : state) benchmark::DoNotOptimize(nm->CheckNeedNode(RandomId(rng)));
}

// Routing lookups on 4 threads while one thread keeps adding and removing
// logic nodes.
void BM_FindNearInSuperWhileAdding(benchmark::State& state) {
  static std::unique_ptr<NodeManager> nm;
  static std::atomic<bool> stop;
  static std::thread churn;
  if (state.thread_index() == 0) {
    std::mt19937_64 rng(4);
    nm = FilledTable(static_cast<size_t>(state.range(0)), rng);
    stop = false;
    churn = std::thread([] {
      std::mt19937_64 r(5);
      while (!stop) {
        AddressNet id = RandomId(r);
        if (nm->AddNode(Peer(id))) nm->DelNode(id);
        while (auto d = nm->OutCloseConnName.TryRecv()) nm->DelWhiteList(*d);
        while (nm->HaveNewNode.TryRecv()) {
        }
      }
    });
  }
  std::mt19937_64 rng(6 + state.thread_index());
  for (auto _ : state) benchmark::DoNotOptimize(nm->FindNearInSuper(RandomId(rng), std::nullopt, true));
  if (state.thread_index() == 0) {
    stop = true;
    churn.join();
    nm.reset();
  }
}

BENCHMARK(BM_FindNearInSuper)->Arg(16)->Arg(4096)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddNode)->Arg(16)->Arg(4096)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CheckNeedNode)->Arg(16)->Arg(4096)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindNearInSuperWhileAdding)->Arg(100000)->Threads(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
