// Outside JSON (message records, queue items): reading never crashes, and
// whatever reads writes a canonical text that reads back and writes to the
// same bytes. Any bytes written as a string read back as valid text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace json = utils::json;

namespace {

struct Item {
  int64_t Id = 0;
  int Type = 0;
  std::string From;
  bool Protobuf = false;
  std::string Data;
  std::optional<std::vector<uint32_t>> List;
  std::map<std::string, json::Value> Extra;
  static const json::Fields<Item>& JsonFields() {
    static const json::Fields<Item> f = json::Fields<Item>()
                                            .Add("id", &Item::Id)
                                            .Add("type", &Item::Type)
                                            .Add("from", &Item::From)
                                            .Add("protobuf", &Item::Protobuf)
                                            .Add<json::kBytes>("data", &Item::Data)
                                            .Add("list", &Item::List)
                                            .Add("extra", &Item::Extra);
    return f;
  }
};

template <class T>
void RoundTrip(std::string_view text) {
  T v{};
  if (json::Unmarshal(text, v)) return;
  std::string once = json::Marshal(v);
  T w{};
  if (json::Unmarshal(once, w)) std::abort();
  if (json::Marshal(w) != once) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  RoundTrip<json::Value>(s);
  RoundTrip<Item>(s);
  RoundTrip<std::vector<Item>>(s);

  // A string of any bytes is valid JSON; reading it and writing it again
  // gives the same text.
  std::string lit;
  json::AppendString(lit, s);
  std::string back;
  if (json::Unmarshal(lit, back)) std::abort();
  std::string again;
  json::AppendString(again, back);
  if (again != lit) std::abort();
  return 0;
}
