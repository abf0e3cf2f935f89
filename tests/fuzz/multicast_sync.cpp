// Arbitrary bytes as a content request (class 9) to a node with a message
// cache, and as the content of a content reply: the request handler must
// answer or drop, and the decoders must fail cleanly. Layout of the input:
// two-byte head length, head bytes, body bytes.
#include <unistd.h>

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <cstdlib>

#include "common/null_session.h"
#include "fuzz/seeds.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/message_center.h"
#include "marvok/message_center/multicast.h"

namespace {

using namespace marvok;
using namespace marvok::message_center;
using utils::Bytes;

using test_common::NullSession;

struct World {
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<MessageCenter> mc;
  std::shared_ptr<sqlite3_db::Store> store = std::make_shared<sqlite3_db::Store>();
  std::shared_ptr<Multicast> multicast;
  std::shared_ptr<engine::Session> peer = std::make_shared<NullSession>(Bytes(32, '\x30'));

  World() {
    engine::Log().SetLevel(0);
    nodeStore::Node self;
    self.IdInfo.Id = Bytes(32, '\x10');
    nm = std::make_shared<nodeStore::NodeManager>(std::make_shared<nodeStore::Node>(self));
    nm->NodeSelf->SetIsSuper(true);
    nm->AddWhiteList(peer->GetName());
    eng = engine::Engine::NewEngine("fuzz");
    eng->sessions().storeSession(peer->GetName(), peer);
    mc = MessageCenter::NewMessageCenter(nm, eng, nullptr, nullptr, nullptr);
    std::string path = "/tmp/multicast_sync_fuzz_" + std::to_string(::getpid()) + ".db";
    ::unlink(path.c_str());
    store->Open(path);
    // One cached message under the hash of 32 'a' bytes.
    store->messageCache().Add(Bytes(32, 'a'), "head", "body");
    multicast = Multicast::New(mc, store);
  }
};

}  // namespace

// With FUZZ_WRITE_SEEDS=<folder> the target writes its seed corpus there and
// exits: requests for the cached hash and for another, and a content reply.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("FUZZ_WRITE_SEEDS");
  if (!dir) return 0;
  auto put = [&](const std::string& name, const std::string& head, const std::string& body) {
    std::string len{static_cast<char>(head.size() >> 8), static_cast<char>(head.size() & 0xff)};
    fuzz_seeds::PutSeed(dir, name, len + head + body);
  };
  Message m;
  m.Head.Sender = Bytes(32, '\x30');
  m.Head.SenderSuperId = Bytes(32, '\x30');
  m.Body = NewMessageBody(0, Bytes(32, 'a'), 0, {}, 0);
  (void)m.BuildHash();
  put("request_cached", m.Head.Proto(), m.Body->Proto().value);
  m.Body = NewMessageBody(0, Bytes(32, 'b'), 0, {}, 0);
  (void)m.BuildHash();
  put("request_unknown", m.Head.Proto(), m.Body->Proto().value);
  protos::MessageMulticast mm;
  mm.set_head(m.Head.Proto());
  mm.set_body(m.Body->Proto().value);
  put("reply_record", "", mm.SerializeAsString());
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 2) return 0;
  size_t headLen = (static_cast<size_t>(data[0]) << 8) | data[1];
  const char* rest = reinterpret_cast<const char*>(data + 2);
  size_t restLen = size - 2;
  if (headLen > restLen) headLen = restLen;
  engine::Packet p;
  p.MsgID = version_multicast_sync;
  p.Data.assign(rest, headLen);
  p.Dataplus.assign(rest + headLen, restLen - headLen);
  p.Session = w->peer;
  w->mc->multicastSyncHandler(nullptr, p);
  protos::MessageMulticast mm;
  if (mm.ParseFromString(p.Dataplus)) {
    auto r = ParserMessageProto(mm.head(), mm.body(), 0);
    if (!r.err) r.value.ParserContentProto();
  }
  return 0;
}
