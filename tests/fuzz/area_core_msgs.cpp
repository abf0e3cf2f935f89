// Arbitrary bytes as the content of a core node message, handed to the
// Area's handler of that number on a node with one peer (whose session
// drops every send). Input: one byte choosing the number, then the content.
// No content may crash a handler, and none that comes from this peer may
// change the node table: lists and records that do not decode, or name
// nodes that do not verify, end the handler with no change.
#include <sodium.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/null_session.h"
#include "common/test_keystore.h"
#include "marvok/area.h"
#include "marvok/engine/log.h"

namespace {

using namespace marvok;
using message_center::Message;
using utils::Bytes;

struct World {
  std::shared_ptr<Area> area;
  Bytes peer;
  std::shared_ptr<engine::Session> session;
  size_t logic = 0;

  World() {
    engine::Log().SetLevel(0);
    std::string tmpl = (std::filesystem::temp_directory_path() / "fuzz_area.XXXXXX").string();
    const std::string dir = mkdtemp(tmpl.data());
    AreaSettings s;
    s.confDir = dir;
    s.addrBook = std::make_shared<addr_manager::AddrBook>(dir, [] { return std::vector<std::string>{}; });
    s.msgChannl = std::make_shared<MessageVOChan>(MsgChannl_size);
    s.engine.dialTimeout = std::chrono::milliseconds(50);
    s.neighbourListBudget = std::chrono::seconds(1);
    auto [a, err] = NewArea(test_common::kTestArea, std::make_shared<test_common::TestKeystore>(1),
                            test_common::kPwd, s);
    if (err) std::abort();
    area = a;
    area->RegisterCoreMsg();
    test_common::TestKeystore pk(2);
    nodeStore::Node n;
    n.IdInfo = nodeStore::BuildIdinfo(pk, test_common::kPwd).value;
    n.Addr = "127.0.0.1";
    n.TcpPort = 1;
    peer = n.IdInfo.Id;
    area->NodeManager->AddNode(n);
    session = std::make_shared<test_common::NullSession>(peer);
    area->SessionEngine->sessions().storeSession(peer, session);
    logic = area->NodeManager->GetLogicNodes().size();
  }
};

constexpr uint64_t kNumbers[] = {config::MSGID_checkNodeOnline,     config::MSGID_checkNodeOnline_recv,
                                 config::MSGID_TextMsg,             config::MSGID_getNearSuperIP,
                                 config::MSGID_getNearSuperIP_recv, config::MSGID_multicast_online_recv,
                                 config::MSGID_ask_close_conn_recv, config::MSGID_TextMsg_recv,
                                 config::MSGID_search_node,         config::MSGID_search_node_recv};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World;
  if (size < 1) return 0;
  const uint64_t number = kNumbers[data[0] % (sizeof kNumbers / sizeof kNumbers[0])];
  Message m;
  m.Head.Sender = w->peer;
  m.Head.SenderSuperId = w->peer;
  m.Head.RecvId = w->area->GetNetId();
  m.Head.RecvSuperId = w->area->GetNetId();
  m.Body.emplace();
  m.Body->MessageId = number;
  if (size > 1) m.Body->Content = Bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  m.Body->Hash = Bytes(32, '\0');
  randombytes_buf(m.Body->Hash.data(), m.Body->Hash.size());
  engine::Packet p;
  p.Session = w->session;

  Area& a = *w->area;
  switch (number) {
    case config::MSGID_checkNodeOnline: a.findSuperID(nullptr, p, m); break;
    case config::MSGID_checkNodeOnline_recv: a.findSuperID_recv(nullptr, p, m); break;
    case config::MSGID_TextMsg: a.TextMsg(nullptr, p, m); break;
    case config::MSGID_getNearSuperIP: a.GetNearSuperAddr(nullptr, p, m); break;
    case config::MSGID_getNearSuperIP_recv: a.GetNearSuperAddr_recv(nullptr, p, m); break;
    case config::MSGID_multicast_online_recv: a.MulticastOnline_recv(nullptr, p, m); break;
    case config::MSGID_ask_close_conn_recv: a.AskCloseConn_recv(nullptr, p, m); break;
    case config::MSGID_TextMsg_recv: a.TextMsg_recv(nullptr, p, m); break;
    case config::MSGID_search_node: a.SearchNode(nullptr, p, m); break;
    case config::MSGID_search_node_recv: a.SearchNode_recv(nullptr, p, m); break;
    default: break;
  }
  if (a.NodeManager->GetLogicNodes().size() != w->logic) std::abort();
  while (a.MsgChannlOf().TryRecv()) {
  }
  return 0;
}
