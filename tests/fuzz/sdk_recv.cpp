// The direct-message handler (message 1000) and the record readers on
// arbitrary content. The first byte chooses the input: the content as it
// stands, or a record this node signed for itself over the rest, with one
// byte of its JSON text changed. Never crashes, and a node whose IM layer is
// not registered queues nothing.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "marvok/engine/log.h"
#include "marvok/nodeStore/addr.h"
#include "mobile/mobile.h"
#include "mobile/sdk/sdk.h"
#include "utils/plainlog.h"

namespace {

std::shared_ptr<mobile::sdk::Sdk> Node() {
  static std::shared_ptr<mobile::sdk::Sdk> node = [] {
    utils::plainlog::SetOutput([](std::string_view) {});
    marvok::engine::Log().SetLevel(0);
    std::string tmpl = (std::filesystem::temp_directory_path() / "sdk_recv_fuzz.XXXXXX").string();
    static std::string dir = mkdtemp(tmpl.data());
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    auto s = std::make_shared<mobile::config::Settings>();
    s->LogToFile = false;
    auto n = mobile::sdk::Sdk::New(s);
    mobile::Init(*n, dir + "/conf", "IM", "fuzz password");
    if (!n->KStore()) abort();
    return n;
  }();
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto node = Node();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  marvok::message_center::Message m;
  m.Body.emplace();
  m.Body->MessageId = mobile::config::Msg_Text_ID;
  if (in.empty() || in[0] % 2 == 0) {
    m.Body->Content = std::string(in.substr(in.empty() ? 0 : 1));
    node->RecvMsgHandler(nullptr, {}, m);
  } else {
    auto id = node->Idinfo();
    auto built = node->BuildP2PMessage(1, marvok::nodeStore::B58String(id.Id),
                                       node->KStore()->Keypair.PublicKey.String(), std::string(in.substr(1)));
    if (built) {
      std::string json = built->record.Json();
      if (size >= 3) json[data[1] % json.size()] ^= static_cast<char>(data[2]);
      m.Head.Sender = id.Id;
      m.Body->Content = json;
      node->RecvMsgHandler(nullptr, {}, m);
    }
  }
  (void)mobile::sdk::ParseP2PMessage(in);
  (void)mobile::sdk::ParseP2PMessages(in);
  if (node->CH().Size() != 0) abort();  // not started: nothing is queued
  return 0;
}
