/*
 * Derives virtual-node ids, converts the records to and from protobuf, and keeps the neighbour
 * tables with their search loops. A VnodeManager holds a discovery Vnode at index 0 and a map of
 * additional ones, which all write their search batches into the one queue the manager creates.
 * Neighbours come back in through the AddLogicVnodeinfo methods; a changed table wakes its node's
 * loop for another batch, while a list that changes nothing marks the node it was meant for as
 * settled. The manager lock is taken before a Vnode's own mutex, never the other way round.
 */
#include "marvok/virtual_node/vnode.h"

#include <algorithm>

#include "keystore/base58/base58.h"
#include "marvok/nodeStore/kademlia.h"
#include "marvok/nodeStore/logic_ids.h"
#include "marvok/nodeStore/node_manager.h"
#include "marvok/nodeStore/settings.h"
#include "marvok/protos/vnode.pb.h"
#include "utils/go.h"
#include "utils/utils.h"

namespace marvok::virtual_node {

namespace {

// Index 0 is the node itself, so its Vid equals the node id. Any other index hashes the index
// bytes followed by the node id, so one node gets a different, reproducible id per index. The
// index 100000000 is still accepted, 100000001 is not.
std::optional<AddressNetExtend> buildVid(uint64_t index, const AddressNet& nid) {
  if (index > max_vnode_index) return std::nullopt;
  if (index == 0) return nid;
  utils::Bytes buf = utils::Uint64ToBytes(index);
  buf += nid;
  return utils::Hash_SHA3_256(buf);
}

void toProto(const Vnodeinfo& in, protos::Vnodeinfo* out) {
  out->set_nid(in.Nid);
  out->set_index(in.Index);
  out->set_vid(in.Vid);
}

Vnodeinfo fromProto(const protos::Vnodeinfo& in) { return Vnodeinfo{in.nid(), in.index(), in.vid()}; }

message_center::VnodeLocation toLocation(const Vnodeinfo& v) {
  return message_center::VnodeLocation{v.Nid, v.Index, v.Vid};
}

// Puts zero bytes in front until the id has 32 bytes: a 30-byte id gets two. Padding at the front
// keeps the value of the id when it is read as a big-endian number; ids of 32 bytes or more pass
// unchanged.
utils::Bytes pad32(const utils::Bytes& b) {
  if (b.size() >= 32) return b;
  return utils::Bytes(32 - b.size(), '\0') + b;
}

}  // namespace

std::string B58String(const AddressNetExtend& id) {
  if (id.empty()) return "";
  return keystore::base58::Encode(id);
}

std::optional<Vnodeinfo> BuildNodeinfo(uint64_t index, const AddressNet& addrNet) {
  auto vid = buildVid(index, addrNet);
  if (!vid) return std::nullopt;
  return Vnodeinfo{addrNet, index, *vid};
}

// Derives the Vid again from Index and Nid and compares, so a record with a changed host, index or
// id fails.
bool Vnodeinfo::Check() const {
  auto vid = buildVid(Index, Nid);
  return vid && *vid == Vid;
}

utils::Result<utils::Bytes> Vnodeinfo::Proto() const {
  protos::Vnodeinfo p;
  toProto(*this, &p);
  utils::Bytes out;
  if (!p.SerializeToString(&out)) return {{}, utils::Error("proto: serialize Vnodeinfo")};
  return {out, {}};
}

utils::Result<utils::Bytes> FindVnodeVO::Proto() const {
  protos::FindVnodeVO p;
  toProto(Self, p.mutable_self());
  // mutable_target marks the field as present even when Target is empty. A search without a target
  // therefore still passes the has_target test in ParseFindVnodeVO.
  toProto(Target, p.mutable_target());
  utils::Bytes out;
  if (!p.SerializeToString(&out)) return {{}, utils::Error("proto: serialize FindVnodeVO")};
  return {out, {}};
}

utils::Result<FindVnodeVO> ParseFindVnodeVO(const utils::Bytes& bs) {
  protos::FindVnodeVO p;
  if (!p.ParseFromString(bs)) return {{}, utils::Error("proto: cannot parse FindVnodeVO")};
  // Both messages must be present, but their fields may be empty: an empty target is a valid
  // search, a missing one is an error.
  if (!p.has_self() || !p.has_target()) return {{}, utils::Error(ERROR_vnode_undecodable)};
  return {FindVnodeVO{fromProto(p.self()), fromProto(p.target())}, {}};
}

utils::Result<utils::Bytes> VnodeinfosProto(const std::vector<Vnodeinfo>& list) {
  protos::VnodeinfoRepeated p;
  for (const auto& v : list) toProto(v, p.add_vnodes());
  utils::Bytes out;
  if (!p.SerializeToString(&out)) return {{}, utils::Error("proto: serialize VnodeinfoRepeated")};
  return {out, {}};
}

utils::Result<std::vector<Vnodeinfo>> ParseVnodeinfos(const utils::Bytes& bs) {
  protos::VnodeinfoRepeated p;
  if (!p.ParseFromString(bs)) return {{}, utils::Error("proto: cannot parse VnodeinfoRepeated")};
  std::vector<Vnodeinfo> out;
  out.reserve(p.vnodes_size());
  for (const auto& v : p.vnodes()) out.push_back(fromProto(v));
  return {out, {}};
}

// ---- Vnode ----

Vnode::Vnode(Vnodeinfo self, std::shared_ptr<FindVnodeChan> ch, const utils::Context::Ptr& c,
             std::shared_ptr<AutonomyFinish> af, Settings settings)
    : self_(std::move(self)),
      findVnodeChan(std::move(ch)),
      contextRoot(utils::Context::WithCancel(c)),
      autonomyFinish(std::move(af)),
      settings_(settings) {}

Vnode::~Vnode() { contextRoot->Cancel(); }

// The task holds a shared_ptr to the node, so the destructor cannot run while the loop is alive.
// Dropping the last outside reference does not end the loop; Destroy or the end of the parent
// context does.
void Vnode::Run() {
  auto self = shared_from_this();
  utils::Go([self] { self->SearchVnode(); });
}

void Vnode::Destroy() { contextRoot->Cancel(); }

void Vnode::SearchVnode() {
  if (autonomyFinish) autonomyFinish->WaitAutonomyFinish();
  while (!contextRoot->Done()) {
    // The result is ignored on purpose: a table change and the end of the period both lead to a
    // new batch. Only cancellation, tested next, ends the loop.
    findVnodeTag.Recv(std::chrono::steady_clock::now() + settings_.SearchPeriod, contextRoot);
    if (contextRoot->Done()) return;
    FindVnodeBatch batch;
    // The first entry has no target; each neighbour then adds one entry. A table of three
    // neighbours gives a batch of four.
    batch.push_back(std::make_shared<FindVnodeVO>(FindVnodeVO{self_, {}}));
    {
      // The lock covers only the copying. Send below can wait for room in the queue, and holding
      // the mutex there would block every reader and writer of the table.
      std::lock_guard<std::mutex> lk(mu_);
      for (const auto& [vid, v] : LogicalNode) batch.push_back(std::make_shared<FindVnodeVO>(FindVnodeVO{self_, v}));
    }
    if (!findVnodeChan->Send(std::move(batch), std::nullopt, contextRoot)) return;
  }
}

// Returns true only when the table changed. The node's own Vid is refused, so it never becomes its
// own neighbour.
bool Vnode::AddLogicVnodeinfo(const Vnodeinfo& v) {
  if (v.Vid == self_.Vid) return false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The id set is rebuilt from the current table on each offer, with the node's own Vid as its
    // centre. It decides whether the new id is worth keeping and which older ids it displaces.
    nodeStore::Ids ids(self_.Vid, nodeStore::NodeIdLevel);
    for (const auto& [vid, _] : LogicalNode) ids.AddId(vid);
    auto res = ids.AddId(v.Vid);
    if (!res.changed) return false;
    LogicalNode[v.Vid] = v;
    LogicalNodeIndexNID[v.Nid][v.Vid] = v;
    for (const auto& id : res.removeIDs) {
      // The record must be read before it is erased, since its Nid leads to the row in the index
      // by host. Both maps have to lose the id together.
      auto it = LogicalNode.find(id);
      if (it == LogicalNode.end()) continue;
      auto host = LogicalNodeIndexNID.find(it->second.Nid);
      if (host != LogicalNodeIndexNID.end()) {
        host->second.erase(id);
        // HasNid and DeleteNid go by the existence of the row, so an empty one would report a host
        // that has no virtual node left here.
        if (host->second.empty()) LogicalNodeIndexNID.erase(host);
      }
      LogicalNode.erase(it);
    }
  }
  // The channel holds one token and TrySend does not wait. Several changes while the loop is busy
  // thus merge into one extra round, which reads the table as it is by then.
  findVnodeTag.TrySend(true);
  return true;
}

bool Vnode::AddLogicVnodeinfos(const std::vector<Vnodeinfo>& list) {
  bool changed = false;
  // Every entry is offered, even after one has changed the table; the result tells whether at
  // least one did.
  for (const auto& v : list)
    if (AddLogicVnodeinfo(v)) changed = true;
  return changed;
}

bool Vnode::DeleteNid(const AddressNet& nid) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto host = LogicalNodeIndexNID.find(nid);
    if (host == LogicalNodeIndexNID.end()) return false;
    // The row of the host lists exactly the ids to remove from the main table, so it is dropped
    // only after this loop has read it.
    for (const auto& [vid, _] : host->second) LogicalNode.erase(vid);
    LogicalNodeIndexNID.erase(host);
  }
  findVnodeTag.TrySend(true);
  return true;
}

bool Vnode::HasNid(const AddressNet& nid) const {
  std::lock_guard<std::mutex> lk(mu_);
  return LogicalNodeIndexNID.count(nid) > 0;
}

std::vector<Vnodeinfo> Vnode::GetVnodeinfoAllNotSelf() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Vnodeinfo> out;
  for (const auto& [_, v] : LogicalNode) out.push_back(v);
  return out;
}

std::optional<Vnodeinfo> Vnode::FindVnodeinfo(const AddressNetExtend& vid) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = LogicalNode.find(vid);
  if (it == LogicalNode.end()) return std::nullopt;
  return it->second;
}

// Returns true when at least one entry of old is no longer in the table, and false otherwise. New
// neighbours do not count: old {A, B} against table {A, B, C} gives false, against {A, C} true. An
// empty old gives false.
bool Vnode::EqualLogicNodes(const std::vector<Vnodeinfo>& old) const {
  std::lock_guard<std::mutex> lk(mu_);
  for (const auto& v : old)
    if (!LogicalNode.count(v.Vid)) return true;
  return false;
}

void Vnode::SetAutonomyFinish() { autonomyFinishChan.TrySend(true); }

void Vnode::WaitAutonomyFinish() {
  // Putting the token back lets the next waiter through as well, so one settle signal serves all
  // of them. When the context ends first, there is no token to return.
  if (autonomyFinishChan.Recv(std::nullopt, contextRoot)) autonomyFinishChan.TrySend(true);
}

std::shared_ptr<Vnode> NewVnode(uint64_t index, const AddressNet& addrNet, std::shared_ptr<FindVnodeChan> ch,
                                const utils::Context::Ptr& c, std::shared_ptr<AutonomyFinish> af,
                                Settings settings) {
  auto info = BuildNodeinfo(index, addrNet);
  if (!info) return nullptr;
  auto v = std::make_shared<Vnode>(*info, std::move(ch), c, std::move(af), settings);
  // Run needs shared_from_this, which works only once a shared_ptr owns the object. That is why
  // the loop starts here and not in the constructor.
  v->Run();
  return v;
}

// ---- VnodeManager ----

VnodeManager::VnodeManager(const AddressNet& self, const utils::Context::Ptr& c,
                           std::shared_ptr<AutonomyFinish> af, Settings settings)
    : findNearVnodeChan(std::make_shared<FindVnodeChan>(settings.FindVnodeChanSize)),
      selfId(self),
      contextRoot(c),
      autonomyFinish(std::move(af)),
      settings_(settings) {
  // Created in the body because newVnode uses the queue, id, context and settings members, which
  // must be initialised first.
  DiscoverVnodes = newVnode(0);
}

VnodeManager::~VnodeManager() {
  // Each search task keeps its own node alive, so releasing the pointers would not stop the loops;
  // they have to be cancelled.
  DiscoverVnodes->Destroy();
  for (auto& [_, v] : VnodeMap) v->Destroy();
}

std::shared_ptr<Vnode> VnodeManager::newVnode(uint64_t index) {
  return NewVnode(index, selfId, findNearVnodeChan, contextRoot, autonomyFinish, settings_);
}

// Takes the manager lock exclusively, and that lock is not recursive. A method that already holds
// it, even shared, must use DiscoverVnodes directly.
std::shared_ptr<Vnode> VnodeManager::GetDiscoverVnode() const {
  std::unique_lock lk(lock);
  return DiscoverVnodes;
}

AddressNetExtend VnodeManager::GetVnodeDiscover() const { return GetDiscoverVnode()->GetSelfVnodeinfo().Vid; }

std::vector<Vnodeinfo> VnodeManager::GetVnodeNumber() const {
  std::shared_lock lk(lock);
  std::vector<Vnodeinfo> out;
  for (const auto& [_, v] : VnodeMap) out.push_back(v->GetSelfVnodeinfo());
  return out;
}

std::vector<Vnodeinfo> VnodeManager::GetVnodeSelfInfos() const {
  std::shared_lock lk(lock);
  std::vector<Vnodeinfo> out{DiscoverVnodes->GetSelfVnodeinfo()};
  for (const auto& [_, v] : VnodeMap) out.push_back(v->GetSelfVnodeinfo());
  return out;
}

std::vector<message_center::VnodeLocation> VnodeManager::GetVnodeSelf() const {
  std::vector<message_center::VnodeLocation> out;
  for (const auto& v : GetVnodeSelfInfos()) out.push_back(toLocation(v));
  return out;
}

// Own records and neighbours share one map keyed by Vid, so a virtual node known to several tables
// appears once.
std::map<utils::Bytes, Vnodeinfo> VnodeManager::GetVnodeAll() const {
  std::shared_lock lk(lock);
  std::map<utils::Bytes, Vnodeinfo> out;
  auto addOne = [&](const std::shared_ptr<Vnode>& v) {
    auto self = v->GetSelfVnodeinfo();
    out[self.Vid] = self;
    for (const auto& e : v->GetVnodeinfoAllNotSelf()) out[e.Vid] = e;
  };
  addOne(DiscoverVnodes);
  for (const auto& [_, v] : VnodeMap) addOne(v);
  return out;
}

// Looks at the discovery node's own record, then its table, then the tables of the additional
// nodes by rising index; the first hit wins. FindInVnodeinfoSelf is the lookup for own records.
std::optional<Vnodeinfo> VnodeManager::FindVnodeinfoRecord(const AddressNetExtend& vid) const {
  std::shared_lock lk(lock);
  auto self = DiscoverVnodes->GetSelfVnodeinfo();
  if (self.Vid == vid) return self;
  if (auto v = DiscoverVnodes->FindVnodeinfo(vid)) return v;
  for (const auto& [_, vn] : VnodeMap)
    if (auto v = vn->FindVnodeinfo(vid)) return v;
  return std::nullopt;
}

std::optional<message_center::VnodeLocation> VnodeManager::FindVnodeinfo(const AddressNetExtend& vid) const {
  auto v = FindVnodeinfoRecord(vid);
  if (!v) return std::nullopt;
  return toLocation(*v);
}

bool VnodeManager::FindInVnodeSelf(const AddressNetExtend& id) const { return FindInVnodeinfoSelf(id).has_value(); }

std::optional<message_center::VnodeLocation> VnodeManager::FindInVnodeinfoSelf(const AddressNetExtend& id) const {
  for (const auto& v : GetVnodeSelfInfos())
    if (v.Vid == id) return toLocation(v);
  return std::nullopt;
}

// The id only decides whether there is an answer: for any own id it is the discovery node's table,
// for a foreign id an empty list.
std::vector<Vnodeinfo> VnodeManager::FindLogicInVnodeSelf(const AddressNetExtend& id) const {
  if (!FindInVnodeSelf(id)) return {};
  return GetDiscoverVnode()->GetVnodeinfoAllNotSelf();
}

bool VnodeManager::AddLogicVnodeinfo(const Vnodeinfo& vnode) {
  std::shared_lock lk(lock);
  bool changed = DiscoverVnodes->AddLogicVnodeinfo(vnode);
  for (const auto& [_, v] : VnodeMap)
    if (v->AddLogicVnodeinfo(vnode)) changed = true;
  return changed;
}

void VnodeManager::AddLogicVnodeinfos(const AddressNetExtend& nodeVid, const std::vector<Vnodeinfo>& list) {
  std::shared_lock lk(lock);
  // The discovery node's Vid equals its Nid, so this tests for an answer to the discovery search.
  // The additional nodes are offered the list too, but only the discovery node can settle by it.
  if (nodeVid == DiscoverVnodes->GetSelfVnodeinfo().Nid) {
    // A list that brings nothing new means the search has converged. An empty list also counts as
    // no change and settles the node.
    if (!DiscoverVnodes->AddLogicVnodeinfos(list)) DiscoverVnodes->SetAutonomyFinish();
    for (const auto& [_, v] : VnodeMap) v->AddLogicVnodeinfos(list);
    return;
  }
  DiscoverVnodes->AddLogicVnodeinfos(list);
  for (const auto& [_, v] : VnodeMap) {
    if (v->GetSelfVnodeinfo().Vid != nodeVid) continue;
    if (!v->AddLogicVnodeinfos(list)) v->SetAutonomyFinish();
  }
}

AddressNetExtend VnodeManager::FindNearVnode(const AddressNetExtend& nodeId,
                                             const std::optional<AddressNetExtend>& outId, bool includeSelf) const {
  auto all = GetVnodeAll();
  if (includeSelf) {
    // With own nodes included, all index 0 records drop out, those of neighbours too, leaving only
    // additional virtual nodes. Without them, own records go and the neighbours' index 0 records
    // stay.
    std::erase_if(all, [](const auto& kv) { return kv.second.Index == 0; });
  } else {
    for (const auto& v : GetVnodeSelfInfos()) all.erase(v.Vid);
  }
  if (outId) all.erase(*outId);
  // An empty id tells the caller that no candidate is left after the exclusions.
  if (all.empty()) return {};
  nodeStore::Kademlia k(all.size());
  for (const auto& [vid, _] : all) k.Add(vid);
  const auto& sorted = k.Get(nodeId);
  if (sorted.empty()) return {};
  return pad32(sorted.front());
}

std::optional<AddressNetExtend> VnodeManager::FindNearVnodeInSelf(const AddressNetExtend& nodeId) const {
  auto own = GetVnodeSelfInfos();
  if (own.empty()) return std::nullopt;
  nodeStore::Kademlia k(own.size());
  for (const auto& v : own) k.Add(v.Vid);
  const auto& sorted = k.Get(nodeId);
  if (sorted.empty()) return std::nullopt;
  return pad32(sorted.front());
}

void VnodeManager::WaitAutonomyFinish() {
  GetDiscoverVnode()->WaitAutonomyFinish();
  // The pointers are copied so that the waiting happens without the lock. Otherwise adding or
  // deleting a virtual node would block until all have settled.
  std::vector<std::shared_ptr<Vnode>> extra;
  {
    std::shared_lock lk(lock);
    for (const auto& [_, v] : VnodeMap) extra.push_back(v);
  }
  for (const auto& v : extra) v->WaitAutonomyFinish();
}

void VnodeManager::DeleteNidAdditional(const AddressNet& nid) {
  std::shared_lock lk(lock);
  for (const auto& [_, v] : VnodeMap) v->DeleteNid(nid);
}

// The caller must hold the lock. Counting starts at 1 because 0 belongs to the discovery node;
// with 1, 2 and 4 in use the result is 3.
uint64_t VnodeManager::firstFreeIndex() const {
  uint64_t i = 1;
  while (VnodeMap.count(i)) ++i;
  return i;
}

Vnodeinfo VnodeManager::AddVnode() {
  // The exclusive lock spans choosing the index and storing the node, so two callers cannot pick
  // the same index.
  std::unique_lock lk(lock);
  auto v = newVnode(firstFreeIndex());
  VnodeMap[v->GetSelfVnodeinfo().Index] = v;
  return v->GetSelfVnodeinfo();
}

std::optional<Vnodeinfo> VnodeManager::AddVnodeByIndex(uint64_t index) {
  std::unique_lock lk(lock);
  if (index == 0 || index > max_vnode_index || VnodeMap.count(index)) return std::nullopt;
  auto v = newVnode(index);
  if (!v) return std::nullopt;
  VnodeMap[index] = v;
  return v->GetSelfVnodeinfo();
}

void VnodeManager::DelVnodeByIndex(uint64_t index) {
  std::unique_lock lk(lock);
  auto it = VnodeMap.find(index);
  if (it == VnodeMap.end()) return;
  // Erasing alone would leave the loop running, as its task still owns the node.
  it->second->Destroy();
  VnodeMap.erase(it);
}

std::optional<Vnodeinfo> VnodeManager::DelVnode() {
  std::unique_lock lk(lock);
  if (VnodeMap.empty()) return std::nullopt;
  // The highest index goes first: the counterpart of AddVnode's lowest free index.
  auto it = std::prev(VnodeMap.end());
  auto info = it->second->GetSelfVnodeinfo();
  it->second->Destroy();
  VnodeMap.erase(it);
  return info;
}

// Brings the count of additional nodes to n; the discovery node is not counted. From indexes 1, 2
// and 5, n = 2 removes 5, while n = 4 adds 3 and 4.
void VnodeManager::SetupVnodeNumber(size_t n) {
  std::unique_lock lk(lock);
  while (VnodeMap.size() > n) {
    auto it = std::prev(VnodeMap.end());
    it->second->Destroy();
    VnodeMap.erase(it);
  }
  while (VnodeMap.size() < n) {
    auto v = newVnode(firstFreeIndex());
    VnodeMap[v->GetSelfVnodeinfo().Index] = v;
  }
}

std::shared_ptr<VnodeManager> NewVnodeManager(const nodeStore::NodeManager& nodeManager,
                                              const utils::Context::Ptr& c, std::shared_ptr<AutonomyFinish> af,
                                              Settings settings) {
  return std::make_shared<VnodeManager>(nodeManager.NodeSelf->IdInfo.Id, c, std::move(af), settings);
}

}  // namespace marvok::virtual_node
