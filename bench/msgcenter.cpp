// Message-center figures: hashing a request (one encoding and one SHA3-256)
// by content size, and the relay's work per packet (head decode, next-hop
// choice over 256 logic nodes, head re-encode) with the send on a real
// loopback session (BM_RelayDecision) and with a session that drops it
// (BM_RelayDecisionNoSend), so the send's share shows.
#include <benchmark/benchmark.h>

#include <any>
#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

#include "common/name_auth.h"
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

// realSend: every next hop's session is one real loopback session to a peer
// engine that counts what arrives; else each is a session that drops it.
void RelayDecision(benchmark::State& state, bool realSend) {
  engine::Log().SetLevel(0);
  std::mt19937_64 rng(2);
  nodeStore::Node self;
  self.IdInfo.Id = RandomId(rng);
  self.SetIsSuper(true);
  auto nm = std::make_shared<nodeStore::NodeManager>(std::make_shared<nodeStore::Node>(self));
  auto eng = engine::Engine::NewEngine("bench");
  std::shared_ptr<engine::Engine> peer;
  std::shared_ptr<engine::Session> toPeer;
  std::atomic<uint64_t> arrived{0};
  if (realSend) {
    peer = engine::Engine::NewEngine("peer");
    peer->SetAuth(std::make_shared<test_common::NameAuth>("peer"));
    peer->RegisterMsg(version_p2p, [&arrived](const std::shared_ptr<engine::Controller>&, const engine::Packet&) {
      arrived.fetch_add(1);
    });
    eng->SetAuth(std::make_shared<test_common::NameAuth>("bench"));
    if (peer->Listen("127.0.0.1", 0, true)) std::abort();
    auto dialled = eng->AddClientConn("127.0.0.1", peer->ListenPort(), false);
    if (dialled.err) std::abort();
    toPeer = dialled.value;
  }
  for (int i = 0; i < 256; ++i) {
    nodeStore::Node n;
    n.IdInfo.Id = RandomId(rng);
    nm->AddWhiteList(n.IdInfo.Id);
    nm->AddNode(n);
    eng->sessions().storeSession(n.IdInfo.Id,
                                 realSend ? toPeer : std::make_shared<NullSession>(n.IdInfo.Id));
  }
  MessageHead h;
  h.RecvId = h.RecvSuperId = RandomId(rng);
  h.Sender = h.SenderSuperId = self.IdInfo.Id;
  h.Accurate = true;
  const Bytes head = h.Proto(), body(1024, 'b');
  for (auto _ : state) {
    auto [m, err] = ParserMessageProto(head, body, version_p2p);
    auto r = IsSendToOtherSuperToo(m.Head, *m.DataPlus, version_p2p, std::nullopt, *nm, *eng, {});
    if (realSend && (!r.first || r.second)) state.SkipWithError("the relay did not send");
    benchmark::DoNotOptimize(r);
  }
  if (realSend) state.counters["arrived"] = static_cast<double>(arrived.load());
  eng->Destroy();
  if (peer) peer->Destroy();
}

void BM_RelayDecision(benchmark::State& state) { RelayDecision(state, true); }
void BM_RelayDecisionNoSend(benchmark::State& state) { RelayDecision(state, false); }
BENCHMARK(BM_RelayDecision)->UseRealTime();
BENCHMARK(BM_RelayDecisionNoSend);

}  // namespace

BENCHMARK_MAIN();
