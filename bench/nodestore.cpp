// Node table figures: FindNearInSuper (next-hop choice) and AddNode (slot
// rebuild under the write lock) with 16, 256 and 4096 records in the table.
//
// The table is filled with clients that are then reclassed as logic nodes
// (DelWhiteList reclasses any stored record), so every record is a candidate
// of FindNearInSuper and takes part in AddNode's slot rebuild: the worst case
// for both.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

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

BENCHMARK(BM_FindNearInSuper)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(BM_AddNode)->Arg(16)->Arg(256)->Arg(4096)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
