// Ratchet cost next to the raw cipher and MAC work it cannot avoid.
//
// BM_RawSealOpen: AES-256-CTR of the content and HMAC-SHA256 over ad and the
// ciphertext, then the MAC check and the decryption, straight on OpenSSL with
// contexts made once and reset between uses: the best a message can cost.
// BM_RatchetRoundTrip: RatchetEncrypt then RatchetDecrypt of the same content
// on one pipe, in order (no skipped keys). At the end the ratio of the two is
// printed for each size; repetitions of all of them run in random order.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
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

void BM_RatchetRoundTrip(benchmark::State& state) {
  Pipe p;
  const std::string content(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto r = p.recv->RatchetDecrypt(p.send->RatchetEncrypt(content, ""), "");
    if (r.err) state.SkipWithError(r.err.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

// The raw work: seal and open with reused OpenSSL contexts.
void BM_RawSealOpen(benchmark::State& state) {
  const std::string content(static_cast<size_t>(state.range(0)), 'x');
  const dr::Key enc = Fill(4), auth = Fill(5);
  uint8_t iv[16] = {1, 2, 3};
  EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_MAC_CTX* m = EVP_MAC_CTX_new(hmac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_CTX_set_params(m, params);
  // The cipher is set once: given again, it would make the library replace
  // the context's cipher state at every use.
  EVP_EncryptInit_ex2(c, aes, nullptr, nullptr, nullptr);
  const std::string ad = "associated";
  for (auto _ : state) {
    // Seal: iv || ciphertext || tag.
    std::string sealed(16 + content.size() + 32, '\0');
    auto* out = reinterpret_cast<uint8_t*>(sealed.data());
    std::copy_n(iv, 16, out);
    int n = 0;
    EVP_EncryptInit_ex2(c, nullptr, enc.data(), iv, nullptr);
    EVP_EncryptUpdate(c, out + 16, &n, reinterpret_cast<const uint8_t*>(content.data()),
                      static_cast<int>(content.size()));
    size_t tl = 0;
    EVP_MAC_init(m, auth.data(), auth.size(), nullptr);
    EVP_MAC_update(m, reinterpret_cast<const uint8_t*>(ad.data()), ad.size());
    EVP_MAC_update(m, out, 16 + content.size());
    EVP_MAC_final(m, out + 16 + content.size(), &tl, 32);
    // Open: check the tag, then decrypt.
    uint8_t tag[32];
    EVP_MAC_init(m, auth.data(), auth.size(), nullptr);
    EVP_MAC_update(m, reinterpret_cast<const uint8_t*>(ad.data()), ad.size());
    EVP_MAC_update(m, out, 16 + content.size());
    EVP_MAC_final(m, tag, &tl, 32);
    if (CRYPTO_memcmp(tag, out + 16 + content.size(), 32) != 0) state.SkipWithError("tag");
    std::string plain(content.size(), '\0');
    EVP_EncryptInit_ex2(c, nullptr, enc.data(), out, nullptr);  // CTR: the same operation
    EVP_EncryptUpdate(c, reinterpret_cast<uint8_t*>(plain.data()), &n, out + 16, static_cast<int>(content.size()));
    benchmark::DoNotOptimize(plain);
    ++iv[15];
  }
  EVP_MAC_CTX_free(m);
  EVP_CIPHER_CTX_free(c);
  EVP_MAC_free(hmac);
  EVP_CIPHER_free(aes);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_RatchetEncrypt)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_RatchetDecrypt)->Arg(64)->Arg(1024)->Arg(64 * 1024);
BENCHMARK(BM_RawSealOpen)->Arg(64)->Arg(1024);
BENCHMARK(BM_RatchetRoundTrip)->Arg(64)->Arg(1024);

namespace {

// Keeps the time per iteration of each run to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The median of repetitions when there are some, else the one run.
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !ns_.count(r.run_name.str()))
        ns_[r.run_name.str()] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        ns_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const char* size : {"64", "1024"}) {
      auto raw = ns_.find(std::string("BM_RawSealOpen/") + size);
      auto ours = ns_.find(std::string("BM_RatchetRoundTrip/") + size);
      if (raw == ns_.end() || ours == ns_.end()) continue;
      std::printf("%5s B: raw seal+open %8.0f ns, ratchet encrypt+decrypt %8.0f ns, ratio %.2f\n", size,
                  raw->second, ours->second, ours->second / raw->second);
    }
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions of the raw loop and of the ratchet run in random order
  // unless told otherwise, so that a change of the shared machine's speed
  // during the run weighs on both medians of a ratio alike, not on one.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  std::vector<char*> args(argv, argv + argc);
  bool given = false;
  for (int i = 1; i < argc; ++i)
    given = given || std::string_view(argv[i]).starts_with("--benchmark_enable_random_interleaving");
  if (!given) args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
