// Virtual-node figures: one offer to a logical table (a 256-slot rebuild over
// everything the table holds) and FindNearVnode (the next-hop choice of
// virtual-node routing) after 16, 256 and 1024 offers of random ids.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "marvok/virtual_node/vnode.h"

using namespace marvok::virtual_node;

namespace {

// Uses one generator draw per byte and keeps its low 8 bits. The callers seed with constants, so
// each run sees the same ids.
utils::Bytes RandomId(std::mt19937_64& rng) {
  utils::Bytes id(32, '\0');
  for (auto& c : id) c = static_cast<char>(rng());
  return id;
}

// Returns at once, so a manager built on it never blocks waiting for autonomy to finish.
struct Settled : AutonomyFinish {
  void WaitAutonomyFinish() override {}
};

// The search period is far longer than a run, to keep periodic work out of the timing. The
// manager's own id is drawn first, then the n offered ones.
std::shared_ptr<VnodeManager> Filled(const utils::Context::Ptr& ctx, int n, std::mt19937_64& rng) {
  Settings s;
  s.SearchPeriod = std::chrono::hours(1);
  auto m = std::make_shared<VnodeManager>(RandomId(rng), ctx, std::make_shared<Settled>(), s);
  for (int i = 0; i < n; ++i) m->AddLogicVnodeinfo(*BuildNodeinfo(0, RandomId(rng)));
  return m;
}

void BM_AddLogicVnodeinfo(benchmark::State& state) {
  auto ctx = utils::Context::WithCancel(utils::Context::Background());
  std::mt19937_64 rng(1);
  auto m = Filled(ctx, static_cast<int>(state.range(0)), rng);
  // The argument is only the starting fill, since every iteration offers one more id. Making that
  // id is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(m->AddLogicVnodeinfo(*BuildNodeinfo(0, RandomId(rng))));
  ctx->Cancel();
}
BENCHMARK(BM_AddLogicVnodeinfo)->Arg(16)->Arg(256)->Arg(1024);

void BM_FindNearVnode(benchmark::State& state) {
  auto ctx = utils::Context::WithCancel(utils::Context::Background());
  std::mt19937_64 rng(2);
  auto m = Filled(ctx, static_cast<int>(state.range(0)), rng);
  for (auto _ : state) benchmark::DoNotOptimize(m->FindNearVnode(RandomId(rng), std::nullopt, false));
  ctx->Cancel();
}
BENCHMARK(BM_FindNearVnode)->Arg(16)->Arg(256)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
