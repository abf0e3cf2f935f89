// Arbitrary bytes as an arriving application packet: the message decoders and
// every routing-class handler of a super node with two peers and a client,
// which must route, deliver or drop without crashing. Layout of the input:
// class byte, flag byte (bit 0: this node is a super node), two-byte head
// length, head bytes, body bytes.
#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/null_session.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/message_center.h"

namespace {

using namespace marvok;
using namespace marvok::message_center;
using utils::Bytes;

using test_common::NullSession;

Bytes Id(uint8_t b) { return Bytes(32, static_cast<char>(b)); }

struct World {
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<MessageCenter> mc;
  std::shared_ptr<engine::Session> peer;

  World() {
    engine::Log().SetLevel(0);
    nodeStore::Node self;
    self.IdInfo.Id = Id(0x10);
    nm = std::make_shared<nodeStore::NodeManager>(std::make_shared<nodeStore::Node>(self));
    eng = engine::Engine::NewEngine("fuzz");
    for (uint8_t b : {0x30, 0x80}) {
      nodeStore::Node n;
      n.IdInfo.Id = Id(b);
      nm->AddWhiteList(n.IdInfo.Id);
      nm->AddNode(n);
      eng->sessions().storeSession(n.IdInfo.Id, std::make_shared<NullSession>(n.IdInfo.Id));
    }
    nodeStore::Node proxy;
    proxy.IdInfo.Id = Id(0x11);
    nm->AddProxyNode(proxy);
    eng->sessions().storeSession(proxy.IdInfo.Id, std::make_shared<NullSession>(proxy.IdInfo.Id));
    nm->SetSuperPeerId(Id(0x30));
    peer = eng->sessions().getSession(Id(0x30)).first;
    mc = MessageCenter::NewMessageCenter(nm, eng, nullptr, nullptr, nullptr);
    auto handler = [](const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message& m) {
      if (!m.Body) std::abort();  // handlers always get a parsed body
    };
    for (uint64_t n : {0, 1, 805, 806}) mc->Register_p2p(n, handler);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World;
  if (size < 4) return 0;
  const uint64_t version = data[0] % 11;
  w->nm->NodeSelf->SetIsSuper(data[1] & 1);
  size_t headLen = static_cast<size_t>(data[2]) | static_cast<size_t>(data[3]) << 8;
  const char* rest = reinterpret_cast<const char*>(data + 4);
  size_t restLen = size - 4;
  if (headLen > restLen) headLen = restLen;

  engine::Packet p;
  p.MsgID = version;
  p.Data.assign(rest, headLen);
  p.Dataplus.assign(rest + headLen, restLen - headLen);
  p.Session = w->peer;

  // The decoders alone: a parsed head re-encodes to a head that parses to
  // the same record.
  auto [m, err] = ParserMessageProto(p.Data, p.Dataplus, version);
  if (!err) {
    auto again = ParserMessageProto(m.Head.Proto(), "", version);
    if (again.err || !(again.value.Head == m.Head)) std::abort();
    if (!m.ParserContentProto()) {
      auto bs = m.Body->Proto();
      if (bs.err) std::abort();
      auto body = ParseMessageBody(bs.value);
      if (body.err || !(body.value == *m.Body)) std::abort();
    }
  }

  switch (version) {
    case 1: w->mc->NeighborHandler(nullptr, p); break;
    case 2: w->mc->multicastHandler(nullptr, p); break;
    case 3: w->mc->searchSuperHandler(nullptr, p); break;
    case 4: w->mc->searchAllHandler(nullptr, p); break;
    case 5: w->mc->p2pHandler(nullptr, p); break;
    case 6: w->mc->p2pHEHandler(nullptr, p); break;
    case 7: w->mc->vnodeSearchHandler(nullptr, p); break;
    case 8: w->mc->vnodeP2pHEHandler(nullptr, p); break;
    case 9: w->mc->multicastSyncHandler(nullptr, p); break;
    case 10: w->mc->multicastSyncRecvHandler(nullptr, p); break;
    default: break;
  }
  while (w->mc->msgchannl().TryRecv()) {
  }
  return 0;
}
