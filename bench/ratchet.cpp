// Ratchet throughput: encryptions and decryptions per second for 64 B, 1 KiB
// and 64 KiB contents, in order on one pipe (no skipped keys stored).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "marvok/message_center/security_signal/doubleratchet/session_he.h"

namespace dr = marvok::message_center::security_signal::doubleratchet;

namespace {

dr::Key Fill(uint8_t start) {
  dr::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(start + i);
  return k;
}

struct Pipe {
  std::shared_ptr<dr::SessionHE> send, recv;
  Pipe() {
    dr::DefaultCrypto c;
    auto pair = c.GenerateDH().value;
    send = dr::NewHE(Fill(1), Fill(2), Fill(3), pair).value;
    recv = dr::NewHEWithRemoteKey(Fill(1), Fill(2), Fill(3), pair.GetPublicKey()).value;
  }
};

void BM_RatchetEncrypt(benchmark::State& state) {
  Pipe p;
  const std::string content(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(p.send->RatchetEncrypt(content, ""));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_RatchetDecrypt(benchmark::State& state) {
  Pipe p;
  const std::string content(static_cast<size_t>(state.range(0)), 'x');
  std::vector<dr::MessageHE> batch;
  size_t next = 0;
  for (auto _ : state) {
    if (next == batch.size()) {
      state.PauseTiming();
      batch.clear();
      for (int i = 0; i < 256; ++i) batch.push_back(p.send->RatchetEncrypt(content, ""));
      next = 0;
      state.ResumeTiming();
    }
    auto r = p.recv->RatchetDecrypt(batch[next++], "");
    if (r.err) state.SkipWithError(r.err.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_RatchetEncrypt)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_RatchetDecrypt)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK_MAIN();
