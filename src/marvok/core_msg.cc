// The core node messages of the Area: online checks, neighbour lists, node
// notices, close requests, friend text messages and machine ids.
#include <ctime>

#include "marvok/area.h"
#include "marvok/engine/log.h"
#include "marvok/engine/socket.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/nodeStore/logic_ids.h"
#include "marvok/protos/node.pb.h"
#include "utils/utils.h"

namespace marvok {

using message_center::Message;
using message_center::Quick;
using utils::Bytes;
using utils::Error;

namespace {

const Bytes& contentOf(const Message& m) {
  static const Bytes empty;
  return (m.Body && m.Body->Content) ? *m.Body->Content : empty;
}

// A listed node worth dialling: a 32-byte id whose identity record verifies,
// an address and a port.
bool plausibleNode(const nodeStore::Node& n) {
  return n.IdInfo.Id.size() == config::Addr_byte_length && !n.Addr.empty() && n.TcpPort != 0 &&
         nodeStore::CheckIdInfo(n.IdInfo);
}

std::string localTimeText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

utils::Result<Bytes> Area::nodesProto(const std::vector<nodeStore::Node>& nodes) {
  protos::NodeRepeated p;
  for (const auto& n : nodes) nodeStore::NodeToProto(n, p.add_nodes());
  Bytes out;
  if (!p.SerializeToString(&out)) return {{}, Error(nodeStore::ERROR_proto_unmarshal)};
  return {std::move(out), {}};
}

void Area::RegisterCoreMsg() {
  MessageCenter->RegisterMsgVersion();
  std::weak_ptr<Area> weak = weak_from_this();
  using Fn = void (Area::*)(const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message&);
  auto bind = [weak](Fn f) -> MsgHandler {
    return [weak, f](const std::shared_ptr<engine::Controller>& c, const engine::Packet& p, const Message& m) {
      if (auto a = weak.lock()) ((*a).*f)(c, p, m);
    };
  };
  auto& mc = *MessageCenter;
  mc.Register_search_super(config::MSGID_checkNodeOnline, Quick(bind(&Area::findSuperID)));
  mc.Register_p2p(config::MSGID_checkNodeOnline_recv, Quick(bind(&Area::findSuperID_recv)));
  mc.Register_neighbor(config::MSGID_getNearSuperIP, Quick(bind(&Area::GetNearSuperAddr)));
  mc.Register_neighbor(config::MSGID_getNearSuperIP_recv, bind(&Area::GetNearSuperAddr_recv));
  mc.Register_multicast(config::MSGID_multicast_online_recv, bind(&Area::MulticastOnline_recv));
  mc.Register_neighbor(config::MSGID_ask_close_conn_recv, bind(&Area::AskCloseConn_recv));
  mc.Register_p2pHE(config::MSGID_TextMsg, bind(&Area::TextMsg));
  mc.Register_p2pHE(config::MSGID_TextMsg_recv, bind(&Area::TextMsg_recv));

  // The end-to-end set-up handlers of the session layer.
  std::shared_ptr<message_center::SecuritySession> s = Security;
  using SFn = void (message_center::SecuritySession::*)(const std::shared_ptr<engine::Controller>&,
                                                        const engine::Packet&, const Message&);
  auto sbind = [s](SFn f) -> MsgHandler {
    return [s, f](const std::shared_ptr<engine::Controller>& c, const engine::Packet& p, const Message& m) {
      ((*s).*f)(c, p, m);
    };
  };
  mc.Register_p2p(config::MSGID_SearchAddr, sbind(&message_center::SecuritySession::SearchAddress));
  mc.Register_p2p(config::MSGID_SearchAddr_recv, sbind(&message_center::SecuritySession::SearchAddress_recv));
  mc.Register_p2p(config::MSGID_security_create_pipe, sbind(&message_center::SecuritySession::CreatePipe));
  mc.Register_p2p(config::MSGID_security_create_pipe_recv,
                  sbind(&message_center::SecuritySession::CreatePipe_recv));
  mc.Register_p2pHE(config::MSGID_security_pipe_error, sbind(&message_center::SecuritySession::Pipe_error));

  mc.Register_p2p(config::MSGID_search_node, Quick(bind(&Area::SearchNode)));
  mc.Register_p2p(config::MSGID_search_node_recv, Quick(bind(&Area::SearchNode_recv)));
}

// 110: answer with the own node record.
void Area::findSuperID(const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message& m) {
  auto [bs, err] = GetNodeSelf().Proto();
  if (err) return;
  SendSearchSuperReplyMsg(m, config::MSGID_checkNodeOnline_recv, bs);
}

// 111: refresh the contact time of the node that answered.
void Area::findSuperID_recv(const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message& m) {
  auto [n, err] = nodeStore::ParseNodeProto(contentOf(m));
  if (err) return;
  if (auto rec = NodeManager->FindNode(n.IdInfo.Id)) rec->FlashOnlineTime();
}

// 113: the asker's slot holders among the known logic and client nodes.
void Area::GetNearSuperAddr(const std::shared_ptr<engine::Controller>&, const engine::Packet& p, const Message& m) {
  if (!m.Head.Sender) return;
  const AddressNet& asker = *m.Head.Sender;
  auto cands = NodeManager->GetLogicNodes();
  auto clients = NodeManager->GetNodesClient();
  cands.insert(cands.end(), clients.begin(), clients.end());
  nodeStore::Ids slots(asker, NodeManager->NodeIdLevel);
  for (const auto& c : cands)
    if (c != asker) slots.AddId(c);
  std::vector<nodeStore::Node> recs;
  for (const auto& h : slots.GetIds())
    if (auto r = NodeManager->FindNode(h)) recs.push_back(*r);
  auto [bs, err] = nodesProto(recs);
  if (err) return;
  SendNeighborReplyMsg(m, config::MSGID_getNearSuperIP_recv, bs, p.Session);
}

Area::TakeIn Area::takeInNode(const nodeStore::Node& node, const char* replaceText) {
  const AddressNet& id = node.IdInfo.Id;
  if (id == GetNetId()) return TakeIn::next;
  if (SessionEngine->GetSessionByHost(engine::JoinHostPort(node.Addr, node.TcpPort))) return TakeIn::next;
  if (!NodeManager->CheckNeedNode(id)) return TakeIn::next;
  if (!SessionEngine->GetSession(id).second) {
    if (destroy) return TakeIn::next;
    auto [s, err] = dialPeer(id, node.Addr, node.TcpPort);
    if (err) return TakeIn::next;
  }
  if (NodeManager->NodeSelf->GetIsSuper()) return TakeIn::next;
  auto nearest = NodeManager->FindNearInSuper(GetNetId(), std::nullopt, false);
  auto super = NodeManager->GetSuperPeerId();
  if (nearest && (!super || *nearest != *super)) {
    MLOG_I(replaceText, nodeStore::B58String(*nearest).c_str());
    NodeManager->SetSuperPeerId(*nearest);
  }
  return TakeIn::done;
}

// 114: take in a neighbour list, one list at a time.
void Area::GetNearSuperAddr_recv(const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                 const Message& m) {
  const Bytes& content = contentOf(m);
  auto [nodes, err] = nodeStore::ParseNodesProto(&content);
  if (err || nodes.empty()) return;
  if (nodes.size() > settings_.neighbourListMax) {
    MLOG_W("neighbour list of %zu nodes cut to %zu", nodes.size(), settings_.neighbourListMax);
    nodes.resize(settings_.neighbourListMax);
  }
  // Bounded waiting: a peer that floods lists cannot pile up tasks here.
  auto waiting = neighbourListsWaiting_.TryAcquire();
  if (!waiting) {
    MLOG_W("too many neighbour lists waiting; list dropped");
    return;
  }
  // Waiting for the previous list, and the dials, may take long: this
  // handler leaves its handler place to the quick ones first.
  engine::LongWait longWait;
  std::unique_lock lk(GetNearSuperAddr_recvLock, std::defer_lock);
  if (!lk.try_lock_for(settings_.neighbourListWait)) {
    MLOG_W("neighbour list dropped: the previous one is still being taken in");
    return;
  }
  const auto budgetEnd = std::chrono::steady_clock::now() + settings_.neighbourListBudget;
  for (const auto& n : nodes) {
    if (destroy) return;
    if (std::chrono::steady_clock::now() > budgetEnd) {
      MLOG_W("neighbour list took too long; the rest is skipped");
      return;
    }
    if (!plausibleNode(n)) continue;
    takeInNode(n, "Replace supernode id:%s");
  }
}

// 122: one node's online notice.
void Area::MulticastOnline_recv(const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                const Message& m) {
  auto [n, err] = nodeStore::ParseNodeProto(contentOf(m));
  if (err || !plausibleNode(n)) return;
  // Notices take no lock, so their dials are bounded in number instead.
  auto inFlight = onlineNoticesInFlight_.TryAcquire();
  if (!inFlight) {
    MLOG_W("too many node notices at once; notice dropped");
    return;
  }
  // Its dial (see AddClientConn) leaves the handler place as well.
  takeInNode(n, "更换超级节点id:%s");
}

// 128: a peer no longer needs us; close unless we need it.
void Area::AskCloseConn_recv(const std::shared_ptr<engine::Controller>&, const engine::Packet& p, const Message&) {
  if (!p.Session) return;
  const std::string name = p.Session->GetName();
  if (NodeManager->FindNodeInLogic(name) || NodeManager->FindWhiteList(name)) return;
  MLOG_I("Close this session");
  p.Session->Close();
}

// 112: a friend's text message.
void Area::TextMsg(const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message& m) {
  if (!m.Head.Sender) return;
  // Only a text that came through the sender's own pipe (class 6) is the
  // sender's: in a clear class the head's sender is anyone's claim.
  if (m.msgid != message_center::version_p2pHE) {
    MLOG_W_LIMITED("text message refused, it did not come end to end (class %llu)",
                   static_cast<unsigned long long>(m.msgid));
    return;
  }
  const std::string text = contentOf(m);
  const std::string sender = nodeStore::B58String(*m.Head.Sender);
  const std::time_t now = std::time(nullptr);
  auto vo = std::make_shared<MessageVO>();
  vo->Cate = MsgTextId;
  vo->Id = sender;
  vo->Index = static_cast<int64_t>(now);
  vo->Time = localTimeText(now);
  vo->Content = text;

  // The queue holds a bounded number of texts and bytes: over them the
  // newest text is dropped (it stays in the store all the same).
  auto post = [this, &vo] {
    if (msgChannl_->TrySend(vo)) return;
    uint64_t n = ++textsDropped_;
    if (n == 1 || n % 1000 == 0)
      MLOG_W("MsgChannl full (%zu texts, %zu bytes): friend text dropped (%llu so far)", msgChannl_->Size(),
             msgChannl_->Bytes(), static_cast<unsigned long long>(n));
  };

  auto [row, ferr] = Store->friends().FindById(sender);
  if (ferr) return;
  if (!row) {
    // The first texts of one sender may arrive at once: the test for its
    // row and the insert are one step, so it gets one row.
    std::unique_lock<std::mutex> first(friendRowLock_);
    auto [again, aerr] = Store->friends().FindById(sender);
    if (aerr) return;
    if (!again) {
      sqlite3_db::Friends f;
      f.NodeId = sender;
      f.Status = 2;
      f.IsAdd = 1;
      f.Hello = text;
      f.Read = 1;
      if (Store->friends().Add(f)) return;
      first.unlock();
      post();
      SendP2pReplyMsgHE(m, config::MSGID_TextMsg_recv, std::nullopt);
      return;
    }
    row = std::move(again);
  }
  if (row->Status == 2) {
    sqlite3_db::Friends f;
    f.NodeId = sender;
    f.Hello = text;
    f.Read = 1;
    if (Store->friends().Update(f)) return;
    post();
    SendP2pReplyMsgHE(m, config::MSGID_TextMsg_recv, std::nullopt);
    return;
  }
  if (SendP2pReplyMsgHE(m, config::MSGID_TextMsg_recv, std::nullopt)) return;
  auto [id, aerr] = Store->msgLog().Add(sender, "self", text, "", 1);
  if (!aerr) Store->msgLog().IsSuccessful(id);
  vo->DBID = id;
  post();
}

// 129: the answer to a text message.
void Area::TextMsg_recv(const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message& m) {
  if (!m.Body) return;
  message_center::flood::ResponseBytes(m.Body->Hash, Bytes("ok"));
}

// 135: answer once with the own machine id.
void Area::SearchNode(const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message& m) {
  if (!m.Body) return;
  if (CheckRepeatHash(m.Body->Hash)) return;
  const auto id = static_cast<uint64_t>(NodeManager->NodeSelf->MachineID);
  SendP2pReplyMsg(m, config::MSGID_search_node_recv, utils::Uint64ToBytes(id));
}

// 136: hand the machine id to the waiting request.
void Area::SearchNode_recv(const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message& m) {
  if (!m.Body) return;
  if (CheckRepeatHash(m.Body->ReplyHash)) return;
  message_center::flood::ResponseBytes(m.Body->Hash, m.Body->Content);
}

int64_t Area::GetNodeMachineID(const AddressNet& id) {
  auto r = SendP2pMsgWaitRequest(config::MSGID_search_node, id, std::nullopt, settings_.machineIdWait);
  if (r.err || r.handledHere || !r.sent || !r.reply) return 0;
  if (r.reply->size() < 8) return 0;
  return utils::BytesToInt64(*r.reply);
}

}  // namespace marvok
