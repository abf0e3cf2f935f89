// The SDK's JSON on the message path: writing a direct-message-sized record
// (done twice per message: to sign and to verify), reading it back, and
// writing a 1 KiB text with many escapes.
#include <benchmark/benchmark.h>

#include <string>

#include "utils/json.h"

namespace json = utils::json;

namespace {

struct Msg {
  int64_t Id = 1;
  int Type = 5;
  std::string From, To, Reach, EDPuk, CurPuk, Sign, Message;
  int64_t Time = 1700000000;
  bool Protobuf = false;
  // The field table is a function-local static: the first call builds it and later ones return the
  // same object, so the loops do not pay for it on each record.
  static const json::Fields<Msg>& JsonFields() {
    static const json::Fields<Msg> f = json::Fields<Msg>()
                                           .Add("id", &Msg::Id)
                                           .Add("type", &Msg::Type)
                                           .Add("from", &Msg::From)
                                           .Add("to", &Msg::To)
                                           .Add("reach", &Msg::Reach)
                                           .Add("edpuk", &Msg::EDPuk)
                                           .Add("curpuk", &Msg::CurPuk)
                                           .Add("sign", &Msg::Sign)
                                           .Add("message", &Msg::Message)
                                           .Add("time", &Msg::Time)
                                           .Add("protobuf", &Msg::Protobuf);
    return f;
  }
};

// Only the message length varies; the other filled strings add up to 344 characters, so 64 gives
// 408 characters of text and 2048 gives 2392. Reach stays empty.
Msg Sample(size_t messageLen) {
  Msg m;
  m.From = std::string(44, 'F');
  m.To = std::string(44, 'T');
  m.EDPuk = std::string(64, 'a');
  m.CurPuk = std::string(64, 'b');
  m.Sign = std::string(128, 'c');
  m.Message = std::string(messageLen, 'd');
  return m;
}

void BM_WriteRecord(benchmark::State& state) {
  Msg m = Sample(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(json::Marshal(m));
  // Throughput counts the JSON produced, not the struct. The extra Marshal that measures it runs
  // after the loop, outside the timing.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(json::Marshal(m).size()));
}
BENCHMARK(BM_WriteRecord)->Arg(64)->Arg(2048);

void BM_ReadRecord(benchmark::State& state) {
  std::string text = json::Marshal(Sample(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    // A new record each time keeps strings from an earlier read from lending their capacity; its
    // construction is part of the measured time.
    Msg m;
    benchmark::DoNotOptimize(json::Unmarshal(text, m));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadRecord)->Arg(64)->Arg(2048);

void BM_WriteEscapedText(benchmark::State& state) {
  // The 24-byte piece mixes quotes, markup characters, a three-byte UTF-8 character, whitespace
  // and a control byte. It is added whole, so the text ends at 43 * 24 = 1032 bytes.
  std::string s;
  while (s.size() < 1024) s += "<a href=\"x\">\xE4\xB8\x96\n\t&\x01</a> ";
  for (auto _ : state) {
    std::string out;
    json::AppendString(out, s);
    benchmark::DoNotOptimize(out);
  }
  // Counts the bytes read from s, not the longer escaped output.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_WriteEscapedText);

}  // namespace

BENCHMARK_MAIN();
