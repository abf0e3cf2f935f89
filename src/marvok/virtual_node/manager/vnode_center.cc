/*
 * Looks up virtual nodes near this node's own ones by asking other nodes, and answers the same
 * question when they ask. A background loop takes batches of lookups from the manager's channel,
 * sends each one and blocks until the reply or a timeout. Query and reply meet through a tag made
 * of the two ids, which the answering side echoes as the first two records. Records from a reply
 * enter the manager's tables after their ids pass a check. While isClose is set, new batches are
 * dropped and lookup queries get a reply without content.
 */
#include "marvok/virtual_node/manager/vnode_center.h"

#include <any>

#include "marvok/config/config.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/nodeStore/logic_ids.h"
#include "marvok/nodeStore/node_manager.h"
#include "marvok/nodeStore/settings.h"
#include "utils/go.h"
#include "utils/utils.h"

namespace marvok::virtual_node::manager {

namespace {

// The unsigned loop variable keeps the shifted index within 0 to 15 for bytes above 127; byte 0xAF
// becomes af.
std::string hexLower(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char ch : s) {
    out += d[ch >> 4];
    out += d[ch & 15];
  }
  return out;
}

const std::optional<utils::Bytes>& contentOf(const message_center::Message& m) {
  // Static, so the reference returned for a message without a body stays valid after the call.
  static const std::optional<utils::Bytes> none;
  return m.Body ? m.Body->Content : none;
}

}  // namespace

VnodeCenter::VnodeCenter(CenterNet n, std::shared_ptr<nodeStore::NodeManager> nm,
                         std::shared_ptr<engine::Engine> eng, std::shared_ptr<VnodeManager> v, utils::Context::Ptr c,
                         CenterSettings settings)
    : net(std::move(n)),
      sessionEngine(std::move(eng)),
      nodeManager(std::move(nm)),
      vm(std::move(v)),
      contextRoot(std::move(c)),
      settings_(settings) {}

// The order matters: the sender and the reply handler must both join self first and target second,
// or the waiter is not found.
std::string VnodeCenter::SearchTag(const Vnodeinfo& self, const Vnodeinfo& target) {
  return self.Vid + target.Vid;
}

void VnodeCenter::Start() {
  // The captured pointer keeps this object alive until the loop ends. It requires that a shared
  // pointer already owns the object, so this cannot run from the constructor.
  auto self = shared_from_this();
  utils::Go([self] { self->FindNearVnode(); });
}

void VnodeCenter::FindNearVnode() {
  auto ch = vm->GetFindVnodeChan();
  while (!contextRoot->Done()) {
    auto batch = ch->Recv(std::nullopt, contextRoot);
    if (!batch) return;
    // Batches are still received while closed, then discarded, so old lookups do not pile up in
    // the channel.
    if (isClose) continue;
    GetRemoteVnodeinfo(*batch);
  }
}

void VnodeCenter::GetRemoteVnodeinfo(const FindVnodeBatch& batch) {
  for (const auto& one : batch) {
    if (!one || contextRoot->Done()) return;
    auto tag = SearchTag(one->Self, one->Target);
    // Registered before sending, so that a quick reply already finds its waiter.
    message_center::flood::RegisterRequest(tag);
    auto content = one->Proto();
    utils::Error err = content.err;
    if (!err) {
      if (!one->Target.Nid.empty()) {
        err = net.send(config::MSGID_vnode_getNearSuperIP, one->Target.Nid, content.value);
      } else {
        for (const auto& id : nodeManager->GetLogicNodes())
          err = net.send(config::MSGID_vnode_getNearSuperIP, id, content.value);
      }
    }
    if (err) {
      message_center::flood::RemoveRequest(tag);
      MLOG_I("send GetRemoteVnodeinfo error:%s", err.Text().c_str());
      continue;
    }
    auto res = message_center::flood::WaitResponseItr(tag, settings_.ReplyTimeout);
    if (res.err) {
      MLOG_I("send GetRemoteVnodeinfo error:%s %s", res.err.Text().c_str(), hexLower(tag).c_str());
      continue;
    }
    // The pointer form gives null instead of throwing when another type was delivered. The first
    // two entries are the echoed pair, so a list of five carries three found records.
    const auto* list = std::any_cast<std::vector<Vnodeinfo>>(&res.value);
    if (!list || list->size() < 2) continue;
    // Only records whose id follows the id rule may enter a logical table:
    // an answer cannot point a virtual-node id at a host of its choosing.
    std::vector<Vnodeinfo> named;
    for (size_t i = 2; i < list->size(); ++i)
      if ((*list)[i].Check()) named.push_back((*list)[i]);
    vm->AddLogicVnodeinfos((*list)[0].Vid, named);
  }
}

void VnodeCenter::NoticeAddNode(const AddressNet& addr) {
  auto v = BuildNodeinfo(0, addr);
  if (v) vm->AddLogicVnodeinfo(*v);
}

void VnodeCenter::NoticeRemoveNode(const AddressNet& addr) { vm->DeleteNidAdditional(addr); }

void VnodeCenter::GetVnodeOpenState(const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                    const message_center::Message& m) {
  auto n = static_cast<uint64_t>(vm->GetVnodeNumber().size());
  net.reply(m, config::MSGID_vnode_getstate_recv, utils::Uint64ToBytes(n));
}

void VnodeCenter::GetVnodeOpenState_recv(const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                         const message_center::Message& m) {
  if (!m.Body) return;
  message_center::flood::ResponseBytes(m.Body->Hash, m.Body->Content);
}

void VnodeCenter::GetNearSuperAddr(const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                   const message_center::Message& m) {
  if (isClose) {
    net.reply(m, config::MSGID_vnode_getNearSuperIP_recv, std::nullopt);
    return;
  }
  auto parsed = ParseFindVnodeVO(contentOf(m).value_or(utils::Bytes()));
  if (parsed.err) {
    MLOG_I("proto格式化错误:%s", parsed.err.Text().c_str());
    return;
  }
  const auto& fvo = parsed.value;
  // Self must follow the id rule and be hosted by the node that sent the
  // request: nobody can make this node offer someone else's virtual node.
  if (!fvo.Self.Check() || (m.Head.Sender && *m.Head.Sender != fvo.Self.Nid)) {
    MLOG_I("验证发送方节点不合法");
    return;
  }
  bool answer = false;
  // A lookup that names a host is answered if the manager finds the target id among its own
  // virtual nodes; one without a host is answered if the asking node is known here.
  if (!fvo.Target.Nid.empty()) {
    answer = vm->FindInVnodeSelf(fvo.Target.Vid);
  } else {
    answer = nodeManager->FindNode(fvo.Self.Nid) != nullptr;
  }
  if (!answer) {
    MLOG_I("不在本节点中");
    return;
  }
  vm->AddLogicVnodeinfo(fvo.Self);
  nodeStore::Ids ids(fvo.Self.Vid, nodeStore::NodeIdLevel);
  for (const auto& [vid, _] : vm->GetVnodeAll())
    if (vid != fvo.Self.Vid) ids.AddId(vid);
  // The request's pair goes first so that the asker can rebuild its tag; found records follow from
  // index 2.
  std::vector<Vnodeinfo> list{fvo.Self, fvo.Target};
  // An id of 30 bytes gets two leading zero bytes before the lookup; ids with no record are left
  // out of the reply.
  for (const auto& id : ids.GetIds()) {
    // Holders come back in minimal bytes; the records are stored under 32 bytes.
    utils::Bytes vid = id.size() < 32 ? utils::Bytes(32 - id.size(), '\0') + id : id;
    if (auto rec = vm->FindVnodeinfoRecord(vid)) list.push_back(*rec);
  }
  auto bs = VnodeinfosProto(list);
  if (bs.err) return;
  net.reply(m, config::MSGID_vnode_getNearSuperIP_recv, bs.value);
}

void VnodeCenter::GetNearSuperAddr_recv(const std::shared_ptr<engine::Controller>&, const engine::Packet&,
                                        const message_center::Message& m) {
  const auto& content = contentOf(m);
  if (!content) return;
  auto parsed = ParseVnodeinfos(*content);
  if (parsed.err) {
    MLOG_I("不能解析proto错误:%s", parsed.err.Text().c_str());
    return;
  }
  auto& list = parsed.value;
  if (list.size() < 2) return;
  // Must be computed before the list is moved into the response.
  auto tag = SearchTag(list[0], list[1]);
  message_center::flood::ResponseItr(tag, std::any(std::move(list)));
}

void RegisterHandlers(message_center::MessageCenter& mc, const std::shared_ptr<VnodeCenter>& center) {
  // The registered handlers hold the center weakly, so they do not keep it alive; a message that
  // arrives after it is gone is ignored. The locked pointer holds it for the length of one call.
  std::weak_ptr<VnodeCenter> w = center;
  auto bind = [w](auto fn) {
    return [w, fn](const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                   const message_center::Message& m) {
      if (auto s = w.lock()) ((*s).*fn)(c, p, m);
    };
  };
  mc.Register_p2pHE(config::MSGID_vnode_getstate, bind(&VnodeCenter::GetVnodeOpenState));
  mc.Register_p2pHE(config::MSGID_vnode_getstate_recv, bind(&VnodeCenter::GetVnodeOpenState_recv));
  mc.Register_p2pHE(config::MSGID_vnode_getNearSuperIP, bind(&VnodeCenter::GetNearSuperAddr));
  mc.Register_p2pHE(config::MSGID_vnode_getNearSuperIP_recv, bind(&VnodeCenter::GetNearSuperAddr_recv));
}

std::shared_ptr<VnodeCenter> NewVnodeCenter(const std::shared_ptr<message_center::MessageCenter>& mc,
                                            std::shared_ptr<nodeStore::NodeManager> nodeManagerParam,
                                            std::shared_ptr<engine::Engine> sessionEngineParam,
                                            std::shared_ptr<VnodeManager> vm, utils::Context::Ptr c,
                                            CenterSettings settings) {
  // The center must not extend the message center's life either. Once that is gone, sends return
  // an error, which the lookup loop logs before moving on.
  std::weak_ptr<message_center::MessageCenter> wmc = mc;
  CenterNet net;
  net.send = [wmc](uint64_t msgid, const AddressNet& to, const utils::Bytes& content) -> utils::Error {
    auto m = wmc.lock();
    if (!m) return utils::Error("message center closed");
    return m->SendP2pMsgHE(msgid, to, content).err;
  };
  net.reply = [wmc](const message_center::Message& msg, uint64_t msgid,
                    const std::optional<utils::Bytes>& content) -> utils::Error {
    auto m = wmc.lock();
    if (!m) return utils::Error("message center closed");
    return m->SendP2pReplyMsgHE(msg, msgid, content);
  };
  auto center = std::make_shared<VnodeCenter>(std::move(net), std::move(nodeManagerParam),
                                              std::move(sessionEngineParam), std::move(vm), std::move(c), settings);
  // Handlers go in before the loop starts, so replies to its first lookups have somewhere to go.
  RegisterHandlers(*mc, center);
  center->LoopGetVnodeinfo();
  center->Start();
  return center;
}

}  // namespace marvok::virtual_node::manager
