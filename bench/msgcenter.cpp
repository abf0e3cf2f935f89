// Message-center figures: hashing a request (one encoding and one SHA3-256)
// by content size, and the relay's work per packet (head decode, next-hop
// choice over 256 logic nodes, head re-encode) without a real send.
#include <benchmark/benchmark.h>

#include <any>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "common/null_session.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/message_center.h"

using namespace marvok;
using namespace marvok::message_center;
using utils::Bytes;

namespace {

Bytes RandomId(std::mt19937_64& rng) {
  Bytes id(32, '\0');
  for (auto& c : id) c = static_cast<char>(rng());
  return id;
}

using test_common::NullSession;

void BM_BuildHash(benchmark::State& state) {
  std::mt19937_64 rng(1);
  MessageHead h;
  h.RecvId = h.RecvSuperId = RandomId(rng);
  h.Sender = h.SenderSuperId = RandomId(rng);
  h.Accurate = true;
  Bytes content(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    Message m = NewMessage(h, NewMessageBody(805, content, 0, {}, 0));
    benchmark::DoNotOptimize(m.BuildHash());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildHash)->Arg(0)->Arg(1024)->Arg(64 * 1024);

void BM_RelayDecision(benchmark::State& state) {
  engine::Log().SetLevel(0);
  std::mt19937_64 rng(2);
  nodeStore::Node self;
  self.IdInfo.Id = RandomId(rng);
  self.SetIsSuper(true);
  auto nm = std::make_shared<nodeStore::NodeManager>(std::make_shared<nodeStore::Node>(self));
  auto eng = engine::Engine::NewEngine("bench");
  for (int i = 0; i < 256; ++i) {
    nodeStore::Node n;
    n.IdInfo.Id = RandomId(rng);
    nm->AddWhiteList(n.IdInfo.Id);
    nm->AddNode(n);
    eng->sessions().storeSession(n.IdInfo.Id, std::make_shared<NullSession>(n.IdInfo.Id));
  }
  MessageHead h;
  h.RecvId = h.RecvSuperId = RandomId(rng);
  h.Sender = h.SenderSuperId = self.IdInfo.Id;
  h.Accurate = true;
  const Bytes head = h.Proto(), body(1024, 'b');
  for (auto _ : state) {
    auto [m, err] = ParserMessageProto(head, body, version_p2p);
    benchmark::DoNotOptimize(
        IsSendToOtherSuperToo(m.Head, *m.DataPlus, version_p2p, std::nullopt, *nm, *eng, {}));
  }
  eng->Destroy();
}
BENCHMARK(BM_RelayDecision);

}  // namespace

BENCHMARK_MAIN();
