#include "marvok/nodeStore/node_manager.h"

#include <mutex>

#include "marvok/engine/log.h"
#include "marvok/nodeStore/bigint.h"
#include "marvok/nodeStore/kademlia.h"
#include "marvok/nodeStore/logic_ids.h"
#include "utils/utils.h"

namespace marvok::nodeStore {

namespace {

bool IsLogicOrWhite(NodeClass c) { return c == Node_type_logic || c == Node_type_white_list; }

AddressNet Padded(std::string_view n) {
  return utils::FullHighPositionZero(TrimLeadingZeros(n), Addr_byte_length);
}

}  // namespace

utils::Result<std::shared_ptr<NodeManager>> NewNodeManager(const KeystoreInterface& key,
                                                           std::string_view password) {
  auto info = BuildIdinfo(key, password);
  if (info.err) return {nullptr, info.err};
  auto self = std::make_shared<Node>();
  self->IdInfo = std::move(info.value);
  self->MachineID = utils::GetRandomOneInt64();
  self->Version = Version_0;
  return {std::make_shared<NodeManager>(std::move(self)), {}};
}

NodeManager::NodeManager(std::shared_ptr<Node> self) : NodeSelf(std::move(self)) {}

bool NodeManager::AddNode(const Node& node) {
  auto copy = std::make_shared<Node>(node);
  const AddressNet& id = copy->IdInfo.Id;
  MLOG_I("add node: %s", B58String(id).c_str());
  if (id == NodeSelf->IdInfo.Id) return false;

  if (FindWhiteList(id)) {
    copy->Type.store(Node_type_white_list);
    std::unique_lock lk(nodesLock);
    nodes[id] = copy;
    return true;
  }

  std::vector<AddressNet> toClose;
  {
    std::unique_lock lk(nodesLock);
    Ids slots(NodeSelf->IdInfo.Id, nodeStore::NodeIdLevel);
    for (const auto& [k, n] : nodes)
      if (n->Type.load() == Node_type_logic) slots.AddId(k);
    auto offer = slots.AddId(id);
    if (!offer.changed) return false;

    copy->FlashOnlineTime();
    auto it = nodes.find(id);
    if (it != nodes.end()) {
      // Keep the stored record (its address and port) and reclass it.
      it->second->Type.store(Node_type_logic);
    } else {
      copy->Type.store(Node_type_logic);
      nodes.emplace(id, copy);
    }

    SetSuperPeerId(slots.GetIndex(0));

    for (const auto& rid : offer.removeIDs) {
      auto r = nodes.find(rid);
      if (r == nodes.end() || r->second->Type.load() == Node_type_white_list) continue;
      r->second->Type.store(Node_type_client);
      if (!FindWhiteList(rid)) toClose.push_back(rid);
    }
  }
  // Posts after the lock: they never wait, and a full queue drops the notice.
  HaveNewNode.TrySend(copy);
  for (auto& rid : toClose) OutCloseConnName.TrySend(std::move(rid));
  return true;
}

bool NodeManager::RoomForClientProxyLocked(const AddressNet& id) const {
  if (nodes.count(id)) return true;
  size_t n = 0;
  for (const auto& [k, v] : nodes) {
    NodeClass t = v->Type.load();
    n += t == Node_type_client || t == Node_type_proxy;
  }
  return n < MaxClientProxy.load();
}

void NodeManager::AddNodesClient(const Node& node) {
  auto copy = std::make_shared<Node>(node);
  MLOG_I("add client nodeid %s", B58String(copy->IdInfo.Id).c_str());
  copy->Type.store(Node_type_client);
  {
    std::unique_lock lk(nodesLock);
    if (!RoomForClientProxyLocked(copy->IdInfo.Id)) {
      lk.unlock();
      MLOG_W("client and proxy records full, client %s not recorded", B58String(copy->IdInfo.Id).c_str());
      return;
    }
    nodes[copy->IdInfo.Id] = copy;
  }
  HaveNewNode.TrySend(copy);
}

void NodeManager::AddProxyNode(const Node& node) {
  auto copy = std::make_shared<Node>(node);
  copy->Type.store(Node_type_proxy);
  std::unique_lock lk(nodesLock);
  if (!RoomForClientProxyLocked(copy->IdInfo.Id)) {
    lk.unlock();
    MLOG_W("client and proxy records full, proxy %s not recorded", B58String(copy->IdInfo.Id).c_str());
    return;
  }
  nodes[copy->IdInfo.Id] = copy;
}

void NodeManager::DelNode(const AddressNet& id) {
  std::unique_lock lk(nodesLock);
  nodes.erase(id);
}

NodeManager::NodeRef NodeManager::FindNode(const AddressNet& id) const {
  std::shared_lock lk(nodesLock);
  auto it = nodes.find(id);
  return it == nodes.end() ? nullptr : it->second;
}

NodeManager::NodeRef NodeManager::FindNodeInLogic(const AddressNet& id) const {
  std::shared_lock lk(nodesLock);
  auto it = nodes.find(id);
  if (it == nodes.end() || !IsLogicOrWhite(it->second->Type.load())) return nullptr;
  return it->second;
}

std::pair<NodeManager::NodeRef, bool> NodeManager::GetProxyNode(const std::string& id) const {
  std::shared_lock lk(nodesLock);
  auto it = nodes.find(id);
  if (it == nodes.end() || it->second->Type.load() != Node_type_proxy) return {nullptr, false};
  return {it->second, true};
}

template <class Pred>
std::vector<AddressNet> NodeManager::IdsWhere(Pred pred) const {
  std::vector<AddressNet> out;
  std::shared_lock lk(nodesLock);
  for (const auto& [k, n] : nodes)
    if (pred(n->Type.load())) out.push_back(k);
  return out;
}

std::vector<AddressNet> NodeManager::GetLogicNodes() const { return IdsWhere(IsLogicOrWhite); }

std::vector<AddressNet> NodeManager::GetNodesClient() const {
  return IdsWhere([](NodeClass c) { return c == Node_type_client; });
}

std::vector<AddressNet> NodeManager::GetProxyAll() const {
  return IdsWhere([](NodeClass c) { return c == Node_type_proxy; });
}

std::vector<AddressNet> NodeManager::GetWhiltListNodes() const {
  return IdsWhere([](NodeClass c) { return c == Node_type_white_list; });
}

std::vector<std::string> NodeManager::GetSuperNodeIps() const {
  std::vector<std::string> out;
  std::shared_lock lk(nodesLock);
  for (const auto& [k, n] : nodes)
    if (IsLogicOrWhite(n->Type.load())) out.push_back(n->Addr + ":" + std::to_string(n->TcpPort));
  return out;
}

template <class Pred>
std::optional<AddressNet> NodeManager::Nearest(const AddressNet& nodeId,
                                               const std::optional<AddressNet>& outId,
                                               bool includeSelf, Pred pred) const {
  // The nearest candidate by a single pass: the same answer as sorting them
  // all, since distances to one target are distinct.
  std::optional<AddressNet> best;
  auto offer = [&](const AddressNet& id) {
    if (!best || CompareDistance(id, *best, nodeId) < 0) best = id;
  };
  if (includeSelf) offer(NodeSelf->IdInfo.Id);
  {
    std::shared_lock lk(nodesLock);
    for (const auto& [k, n] : nodes) {
      if (!pred(n->Type.load())) continue;
      if (outId && k == *outId) continue;
      offer(k);
    }
  }
  if (!best) return std::nullopt;
  return Padded(*best);
}

std::optional<AddressNet> NodeManager::FindNearInSuper(const AddressNet& nodeId,
                                                       const std::optional<AddressNet>& outId,
                                                       bool includeSelf) const {
  return Nearest(nodeId, outId, includeSelf, IsLogicOrWhite);
}

std::optional<AddressNet> NodeManager::FindNearNodeId(const AddressNet& nodeId,
                                                      const std::optional<AddressNet>& outId,
                                                      bool includeSelf) const {
  return Nearest(nodeId, outId, includeSelf, [](NodeClass c) {
    return c == Node_type_logic || c == Node_type_proxy || c == Node_type_white_list;
  });
}

std::vector<AddressNet> NodeManager::GetIdsForFar(const AddressNet& id) const {
  Kademlia k;
  k.Add(NodeSelf->IdInfo.Id);
  k.Add(id);
  k.Add(GetLogicNodes());
  const auto& sorted = k.Get(id);
  const utils::Bytes self = TrimLeadingZeros(NodeSelf->IdInfo.Id);
  std::vector<AddressNet> out;
  bool after = false;
  for (const auto& n : sorted) {
    if (after) out.push_back(Padded(n));
    else if (n == self) after = true;
  }
  return out;
}

bool NodeManager::TakesSlotLocked(const AddressNet& id) const {
  Ids slots(NodeSelf->IdInfo.Id, nodeStore::NodeIdLevel);
  for (const auto& [k, n] : nodes)
    if (n->Type.load() == Node_type_logic) slots.AddId(k);
  return slots.AddId(id).changed;
}

bool NodeManager::CheckNeedNode(const AddressNet& id) const {
  std::vector<AddressNet> logic = GetLogicNodes();
  if (logic.empty()) return true;
  if (id == NodeSelf->IdInfo.Id) return false;
  Ids slots(NodeSelf->IdInfo.Id, nodeStore::NodeIdLevel);
  for (const auto& l : logic) slots.AddId(l);
  return slots.AddId(id).changed;
}

void NodeManager::CheckClientNodeIsLogicNode() {
  std::unique_lock lk(nodesLock);
  for (const auto& [k, n] : nodes) {
    if (n->Type.load() != Node_type_client || k == NodeSelf->IdInfo.Id) continue;
    if (FindWhiteList(k)) {
      n->Type.store(Node_type_white_list);
      continue;
    }
    // TakesSlotLocked offers the class-1 records of this moment (clients
    // promoted earlier in this pass included); with none, the first offer
    // always takes every slot.
    if (TakesSlotLocked(k)) n->Type.store(Node_type_logic);
  }
}

bool NodeManager::EqualLogicNodes(const std::vector<AddressNet>& ids) const {
  if (ids.size() != GetLogicNodes().size()) return true;
  std::shared_lock lk(nodesLock);
  for (const auto& id : ids)
    if (nodes.find(id) == nodes.end()) return true;
  return false;
}

bool NodeManager::AddWhiteList(const AddressNet& id) {
  {
    std::unique_lock wl(whiteLock);
    WhiteList.insert(id);
  }
  std::unique_lock lk(nodesLock);
  auto it = nodes.find(id);
  if (it == nodes.end()) return false;
  it->second->Type.store(Node_type_white_list);
  return true;
}

bool NodeManager::DelWhiteList(const AddressNet& id) {
  {
    std::unique_lock wl(whiteLock);
    WhiteList.erase(id);
  }
  std::unique_lock lk(nodesLock);
  auto it = nodes.find(id);
  if (it == nodes.end()) return false;
  it->second->Type.store(Node_type_logic);
  return true;
}

bool NodeManager::FindWhiteList(const AddressNet& id) const {
  std::shared_lock wl(whiteLock);
  return WhiteList.count(id) != 0;
}

std::optional<AddressNet> NodeManager::GetSuperPeerId() const {
  auto p = SuperPeerId.load();
  if (!p) return std::nullopt;
  return *p;
}

void NodeManager::SetSuperPeerId(const std::optional<AddressNet>& id) {
  SuperPeerId.store(id ? std::make_shared<const AddressNet>(*id) : nullptr);
}

}  // namespace marvok::nodeStore
