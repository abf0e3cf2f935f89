/*
 * Holds the peer records in one map and steers each change of a record or its class through
 * PutLocked, EraseLocked and SetClassLocked, which keep the indexes, counters and slots in step.
 * AddNode first asks OfferLocked whether an id wins a slot, then stores or reclasses it, turns
 * holders left without a slot into clients, and posts its notices once the lock is released.
 * Queries ask IndexedLocked whether the indexes can answer and otherwise scan the map. An index
 * entry must be removed under the class it was added with, so the old class is read before it is
 * overwritten.
 */
#include "marvok/nodeStore/node_manager.h"

#include <bit>
#include <iterator>

#include "marvok/engine/log.h"
#include "marvok/nodeStore/bigint.h"
#include "marvok/nodeStore/kademlia.h"
#include "marvok/nodeStore/logic_ids.h"
#include "utils/utils.h"

namespace marvok::nodeStore {

namespace {

bool IsLogicOrWhite(NodeClass c) { return c == Node_type_logic || c == Node_type_white_list; }

// Brings an id to the fixed width that the byte-wise helpers below and the callers of the
// nearest-node queries expect.
AddressNet Padded(std::string_view n) {
  return utils::FullHighPositionZero(TrimLeadingZeros(n), Addr_byte_length);
}

constexpr size_t kIdBytes = 32;

// For 32-byte ids: a XOR t < b XOR t.
bool Nearer32(std::string_view a, std::string_view b, std::string_view t) {
  // The first byte where the two distances differ decides, as in comparing big-endian numbers.
  // With first bytes a = 05, b = 06 and t = 04 the distances start 01 and 02, so a is nearer.
  for (size_t i = 0; i < kIdBytes; ++i) {
    const auto x = static_cast<uint8_t>(a[i] ^ t[i]), y = static_cast<uint8_t>(b[i] ^ t[i]);
    if (x != y) return x < y;
  }
  // Equal ids are not nearer than each other, so a slot holder offered again never displaces
  // itself.
  return false;
}

// Leading bits two 32-byte ids share (256 when equal).
int CommonPrefixBits(const AddressNet& a, const AddressNet& b) {
  for (size_t i = 0; i < kIdBytes; ++i) {
    // For ids equal in byte 0 with 0x12 and 0x1A in byte 1, the XOR is 0x08 with four leading
    // zeros, giving 8 + 4 = 12 shared bits.
    const auto x = static_cast<uint8_t>(a[i] ^ b[i]);
    if (x != 0) return static_cast<int>(i * 8) + std::countl_zero(x);
  }
  return 256;
}

// Bit 0 is the top bit of byte 0, the numbering CommonPrefixBits uses; bit 10 is read from byte 1
// with a shift of 5.
bool BitAt(std::string_view a, int bit) { return (static_cast<uint8_t>(a[bit / 8]) >> (7 - bit % 8)) & 1; }

// The id of idx nearest to the 32-byte target t, other than *skip; null when
// there is none. Descends the binary trie that the sorted ids form: at each
// branching, into the half whose next bit is the target's (a half holding only
// *skip counts as empty). O(log^2 n) for n ids.
const AddressNet* NearestIn(const std::set<AddressNet>& idx, const AddressNet& t, const AddressNet* skip) {
  // [lo, hi) is the range still in play. The result points into the set, so callers must copy the
  // id before that entry can be erased.
  auto lo = idx.begin(), hi = idx.end();
  if (lo == hi) return nullptr;
  for (;;) {
    auto last = std::prev(hi);
    // The last id standing can be *skip only when the set held nothing else, since the descent
    // below leaves a half that contains just *skip.
    if (lo == last) return skip && *lo == *skip ? nullptr : &*lo;
    // lo and last first differ at bit c: lo has 0 there, last has 1.
    const int c = CommonPrefixBits(*lo, *last);
    // Builds the smallest id with lo's first c bits and a 1 at bit c, which is where the upper
    // half starts. For bytes 0x12 and 0x1A, c % 8 is 4: 0x12 | 0x08 gives 0x1A, and the mask
    // clears the bits below to leave 0x18.
    AddressNet split = *lo;
    split[c / 8] = static_cast<char>((static_cast<uint8_t>(split[c / 8]) | (0x80 >> (c % 8))) & (0xFF00 >> (c % 8 + 1)));
    for (size_t i = static_cast<size_t>(c / 8) + 1; i < kIdBytes; ++i) split[i] = 0;
    auto mid = idx.lower_bound(split);
    // All ids in the range agree before bit c, so any id matching the target there is nearer than
    // any that does not. The a range is that matching half and the b range the other; neither is
    // empty, as one holds lo and the other last.
    const bool one = BitAt(t, c);
    auto a0 = one ? mid : lo, a1 = one ? hi : mid;
    auto b0 = one ? lo : mid, b1 = one ? mid : hi;
    if (skip && std::next(a0) == a1 && *a0 == *skip) {
      lo = b0;
      hi = b1;
    } else {
      lo = a0;
      hi = a1;
    }
  }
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

NodeManager::NodeManager(std::shared_ptr<Node> self) : NodeSelf(std::move(self)) {
  slotRoot = NodeSelf->IdInfo.Id;
  // With an own id of another length the targets stay empty, IndexedLocked stays false and the
  // queries scan.
  if (slotRoot.size() == kIdBytes) {
    slotTargets.reserve(nodeStore::NodeIdLevel);
    // Nearer32 reads 32 bytes of each target, so the flipped ids are padded to full width.
    for (uint32_t i = 0; i < nodeStore::NodeIdLevel; ++i) slotTargets.push_back(Padded(FlipBit(slotRoot, i)));
  }
}

bool NodeManager::IndexedLocked() const {
  // NodeSelf's record can be changed from outside, so its id is compared with the one the targets
  // were made from; after a change the stale slots are no longer used.
  return oddIds == 0 && slotTargets.size() == nodeStore::NodeIdLevel && NodeSelf->IdInfo.Id == slotRoot;
}

void NodeManager::IndexAddLocked(const AddressNet& id, NodeClass c) {
  // Counted before the length test, so ids of other lengths also use up room. The id must not be
  // indexed already: the sets would ignore a repeat, but the counters would not.
  if (c == Node_type_client || c == Node_type_proxy) ++clientProxyCount;
  if (id.size() != kIdBytes) {
    ++oddIds;
    return;
  }
  // A white-listed id enters superIdx but not logicIdx, so it is found by the nearest-node queries
  // yet holds no slot. A client is in no index and is only counted.
  if (IsLogicOrWhite(c)) superIdx.insert(id);
  if (c == Node_type_proxy) proxyIdx.insert(id);
  if (c != Node_type_logic) return;
  logicIdx.insert(id);
  if (slotTargets.empty()) return;
  if (slots.empty()) {
    slots.assign(slotTargets.size(), id);  // the first id holds every slot
    return;
  }
  for (size_t i = 0; i < slots.size(); ++i)
    if (Nearer32(id, slots[i], slotTargets[i])) slots[i] = id;
}

void NodeManager::IndexRemoveLocked(const AddressNet& id, NodeClass c) {
  // c must be the class the id was indexed under: a different one would leave stale index entries
  // or take an unsigned counter below zero.
  if (c == Node_type_client || c == Node_type_proxy) --clientProxyCount;
  if (id.size() != kIdBytes) {
    --oddIds;
    return;
  }
  if (IsLogicOrWhite(c)) superIdx.erase(id);
  if (c == Node_type_proxy) proxyIdx.erase(id);
  if (c != Node_type_logic) return;
  // Erased before the slots are refilled, or NearestIn could hand a slot back to the departing id.
  logicIdx.erase(id);
  // With no id left NearestIn would return null, which the refill below dereferences, so the slots
  // are emptied instead.
  if (logicIdx.empty()) {
    slots.clear();
    return;
  }
  // Only the slots it held change: each goes to the nearest remaining id.
  for (size_t i = 0; i < slots.size(); ++i)
    if (slots[i] == id) slots[i] = *NearestIn(logicIdx, slotTargets[i], nullptr);
}

void NodeManager::PutLocked(const AddressNet& id, std::shared_ptr<Node> rec) {
  // Read now because rec is moved into the map before the index is updated. The id may be a
  // reference into that same record; callers keep their own pointer to it, so it stays valid.
  const NodeClass c = rec->Type.load();
  auto it = nodes.find(id);
  if (it != nodes.end()) {
    // The replaced record leaves the indexes under its old class. It is swapped out, not modified,
    // so readers still holding it see it intact.
    IndexRemoveLocked(id, it->second->Type.load());
    it->second = std::move(rec);
  } else {
    nodes.emplace(id, std::move(rec));
  }
  IndexAddLocked(id, c);
}

void NodeManager::EraseLocked(const AddressNet& id) {
  auto it = nodes.find(id);
  if (it == nodes.end()) return;
  // Must come before the erase, since the class to remove is read from the stored record.
  IndexRemoveLocked(id, it->second->Type.load());
  nodes.erase(it);
}

void NodeManager::SetClassLocked(Node& rec, const AddressNet& id, NodeClass c) {
  const NodeClass old = rec.Type.load();
  if (old == c) return;
  // The order is remove, store, add. Moving an id from class 1 to 2 takes it out of superIdx and
  // logicIdx, hands its slots to the nearest remaining ids and raises clientProxyCount by one.
  IndexRemoveLocked(id, old);
  rec.Type.store(c);
  IndexAddLocked(id, c);
}

bool NodeManager::OfferLocked(const AddressNet& id, std::vector<AddressNet>* removeIDs) const {
  // Nothing is changed here: the caller's later IndexAddLocked repeats the same comparisons and
  // really takes the slots. No holder exists in this case, so removeIDs stays empty.
  if (logicIdx.empty()) return true;  // the first offer takes every slot
  std::vector<bool> taken(slots.size());
  std::vector<AddressNet> displaced;
  bool changed = false;
  for (size_t i = 0; i < slots.size(); ++i) {
    // Each slot already has the nearest class-1 id, so an id that is class 1 already wins nothing
    // and the offer returns false.
    if (!Nearer32(id, slots[i], slotTargets[i])) continue;
    taken[i] = true;
    changed = true;
    // One holder can lose many slots but must be listed once.
    if (std::find(displaced.begin(), displaced.end(), slots[i]) == displaced.end()) displaced.push_back(slots[i]);
  }
  for (auto& d : displaced) {
    bool holds = false;
    // A displaced holder is reported only if no untaken slot is still its own. With slots A, A, B
    // and an id taking the first and third, A keeps the second and only B is reported.
    for (size_t i = 0; i < slots.size() && !holds; ++i) holds = !taken[i] && slots[i] == d;
    if (!holds) removeIDs->push_back(std::move(d));
  }
  return changed;
}

bool NodeManager::AddNode(const Node& node) {
  // The table stores its own copy, so later changes to the caller's record do not reach it.
  auto copy = std::make_shared<Node>(node);
  const AddressNet& id = copy->IdInfo.Id;
  MLOG_I("add node: %s", B58String(id).c_str());
  if (id == NodeSelf->IdInfo.Id) return false;

  // A white-listed id skips the slot contest, replaces any record stored under it and displaces
  // nobody. The lookup comes before nodesLock is taken.
  if (FindWhiteList(id)) {
    copy->Type.store(Node_type_white_list);
    utils::WriterMutexLock lk(nodesLock);
    PutLocked(id, copy);
    return true;
  }

  std::vector<AddressNet> toClose;
  {
    utils::WriterMutexLock lk(nodesLock);
    std::vector<AddressNet> removeIDs;
    AddressNet slot0;
    // IndexedLocked speaks only for stored ids, so the new id's length needs its own test before
    // Nearer32 may read it.
    const bool indexed = IndexedLocked() && id.size() == kIdBytes;
    if (indexed) {
      if (!OfferLocked(id, &removeIDs)) return false;
    } else {
      // Without usable indexes the slot table is rebuilt from the class-1 records, and the new id
      // is offered last so that the result shows what it alone changed.
      Ids table(NodeSelf->IdInfo.Id, nodeStore::NodeIdLevel);
      for (const auto& [k, n] : nodes)
        if (n->Type.load() == Node_type_logic) table.AddId(k);
      auto offer = table.AddId(id);
      if (!offer.changed) return false;
      removeIDs = std::move(offer.removeIDs);
      slot0 = table.GetIndex(0);
    }

    copy->FlashOnlineTime();
    auto it = nodes.find(id);
    if (it != nodes.end()) {
      // Keep the stored record (its address and port) and reclass it.
      SetClassLocked(*it->second, id, Node_type_logic);
    } else {
      copy->Type.store(Node_type_logic);
      PutLocked(id, copy);
    }

    // Must follow the reclassing above: only then do the slots include the new id, and with at
    // least one class-1 id slots[0] exists.
    SetSuperPeerId(indexed ? slots[0] : slot0);

    for (const auto& rid : removeIDs) {
      auto r = nodes.find(rid);
      if (r == nodes.end() || r->second->Type.load() == Node_type_white_list) continue;
      SetClassLocked(*r->second, rid, Node_type_client);
      // AddWhiteList lists an id before it takes nodesLock, so a holder may be listed while its
      // record is still class 1. Its connection is kept open, and AddWhiteList sets class 5 once
      // it gets the lock.
      if (!FindWhiteList(rid)) toClose.push_back(rid);
    }
  }
  // Posts after the lock: they never wait, and a full queue drops the notice.
  HaveNewNode.TrySend(copy);
  for (auto& rid : toClose) OutCloseConnName.TrySend(std::move(rid));
  return true;
}

bool NodeManager::RoomForClientProxyLocked(const AddressNet& id) const {
  // A stored id gets its record replaced, so it has room even at the bound; for new ids the record
  // that brings the count up to MaxClientProxy is the last accepted.
  if (nodes.count(id)) return true;
  return clientProxyCount < MaxClientProxy.load();
}

bool NodeManager::RoomForClientProxy(const AddressNet& id) const {
  // The answer holds only while the lock does: another thread may take the last place before the
  // caller writes its record.
  utils::ReaderMutexLock lk(nodesLock);
  return RoomForClientProxyLocked(id);
}

void NodeManager::AddNodesClient(const Node& node, bool admitted) {
  auto copy = std::make_shared<Node>(node);
  MLOG_I("add client nodeid %s", B58String(copy->IdInfo.Id).c_str());
  copy->Type.store(Node_type_client);
  {
    utils::WriterMutexLock lk(nodesLock);
    // The check and the write share one exclusive lock, so two threads cannot both take the last
    // place.
    if (!admitted && !RoomForClientProxyLocked(copy->IdInfo.Id)) {
      // Released early so that formatting and logging the warning do not hold up the table.
      lk.Unlock();
      MLOG_W_LIMITED("client and proxy records full, client %s not recorded", B58String(copy->IdInfo.Id).c_str());
      return;
    }
    // If the id was a logic node, the replacement also removes it from the slot table and its
    // slots pass to others.
    PutLocked(copy->IdInfo.Id, copy);
  }
  HaveNewNode.TrySend(copy);
}

// Follows the same steps as AddNodesClient with class 3, but posts nothing to HaveNewNode.
void NodeManager::AddProxyNode(const Node& node, bool admitted) {
  auto copy = std::make_shared<Node>(node);
  copy->Type.store(Node_type_proxy);
  utils::WriterMutexLock lk(nodesLock);
  if (!admitted && !RoomForClientProxyLocked(copy->IdInfo.Id)) {
    lk.Unlock();
    MLOG_W_LIMITED("client and proxy records full, proxy %s not recorded", B58String(copy->IdInfo.Id).c_str());
    return;
  }
  PutLocked(copy->IdInfo.Id, copy);
}

void NodeManager::DelNode(const AddressNet& id) {
  utils::WriterMutexLock lk(nodesLock);
  EraseLocked(id);
}

NodeManager::NodeRef NodeManager::FindNode(const AddressNet& id) const {
  utils::ReaderMutexLock lk(nodesLock);
  auto it = nodes.find(id);
  // The shared pointer keeps the record alive after the lock is released, even if the table then
  // drops or replaces it.
  return it == nodes.end() ? nullptr : it->second;
}

NodeManager::NodeRef NodeManager::FindNodeInLogic(const AddressNet& id) const {
  utils::ReaderMutexLock lk(nodesLock);
  auto it = nodes.find(id);
  // The class is tested under the lock but is atomic and may change as soon as the record is
  // returned.
  if (it == nodes.end() || !IsLogicOrWhite(it->second->Type.load())) return nullptr;
  return it->second;
}

std::pair<NodeManager::NodeRef, bool> NodeManager::GetProxyNode(const std::string& id) const {
  utils::ReaderMutexLock lk(nodesLock);
  auto it = nodes.find(id);
  if (it == nodes.end() || it->second->Type.load() != Node_type_proxy) return {nullptr, false};
  return {it->second, true};
}

// The predicate runs with nodesLock held, so it must not call back into the table. The ids come in
// the hash map's order, which means nothing.
template <class Pred>
std::vector<AddressNet> NodeManager::IdsWhere(Pred pred) const {
  std::vector<AddressNet> out;
  utils::ReaderMutexLock lk(nodesLock);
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
  utils::ReaderMutexLock lk(nodesLock);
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
  // Copies the id, so best stays valid after the lock is released and the index entry it came from
  // is gone.
  auto offer = [&](const AddressNet& id) {
    if (!best || CompareDistance(id, *best, nodeId) < 0) best = id;
  };
  if (includeSelf) offer(NodeSelf->IdInfo.Id);
  {
    utils::ReaderMutexLock lk(nodesLock);
    // A target of fewer than 32 bytes is padded with zeros in front for the index search. One with
    // more than 32 significant bytes cannot be, so it goes to the scan.
    const utils::Bytes trimmed = TrimLeadingZeros(nodeId);
    if (IndexedLocked() && trimmed.size() <= kIdBytes) {
      const AddressNet target = Padded(trimmed);
      // On this path each stored id is 32 bytes long, so an outId of another length matches none
      // and can be dropped.
      const AddressNet* skip = outId && outId->size() == kIdBytes ? &*outId : nullptr;
      // superIdx is searched without asking pred, and class 2 has no index. A predicate must
      // therefore accept classes 1 and 5 and refuse class 2, or this path and the scan would
      // disagree.
      for (const Index* idx : {&superIdx, &proxyIdx}) {
        if (idx == &proxyIdx && !pred(Node_type_proxy)) continue;
        if (const AddressNet* n = NearestIn(*idx, target, skip)) offer(*n);
      }
      lk.Unlock();
      if (!best) return std::nullopt;
      return Padded(*best);
    }
    for (const auto& [k, n] : nodes) {
      if (!pred(n->Type.load())) continue;
      if (outId && k == *outId) continue;
      offer(k);
    }
  }
  if (!best) return std::nullopt;
  // Padded here too, as on the scan path the winner may be a stored id of another length.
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
  // The sorted ids are compared in trimmed form, so the own id is trimmed to match and the results
  // are padded again on the way out.
  const utils::Bytes self = TrimLeadingZeros(NodeSelf->IdInfo.Id);
  std::vector<AddressNet> out;
  bool after = false;
  // Sorting is by distance to id, so what follows the own id is farther away. With three-bit ids,
  // id 000, own 010 and peers 001 and 100 lie at distances 0, 2, 1 and 4, and only 100 is
  // returned.
  for (const auto& n : sorted) {
    if (after) out.push_back(Padded(n));
    else if (n == self) after = true;
  }
  return out;
}

bool NodeManager::TakesSlotLocked(const AddressNet& id) const {
  // The local slots hides the member of that name, which cannot be relied on when this scanning
  // form is used.
  Ids slots(NodeSelf->IdInfo.Id, nodeStore::NodeIdLevel);
  for (const auto& [k, n] : nodes)
    if (n->Type.load() == Node_type_logic) slots.AddId(k);
  return slots.AddId(id).changed;
}

bool NodeManager::CheckNeedNode(const AddressNet& id) const {
  if (id.size() == kIdBytes) {
    // The slot table over classes 1 and 5 holds, in slot i, the id nearest to
    // target i: the id takes a slot when it is nearer than that one.
    utils::ReaderMutexLock lk(nodesLock);
    if (IndexedLocked()) {
      // White-listed ids count as holders here, while AddNode contests only class-1 ids, so this
      // can answer false for an id AddNode would take. The empty case is settled first, which also
      // lets the loop below dereference NearestIn.
      if (superIdx.empty()) return true;
      if (id == NodeSelf->IdInfo.Id) return false;
      for (const AddressNet& t : slotTargets)
        if (Nearer32(id, *NearestIn(superIdx, t, nullptr), t)) return true;
      return false;
    }
  }
  // GetLogicNodes takes the read lock itself, so the lock above must already be released here.
  std::vector<AddressNet> logic = GetLogicNodes();
  if (logic.empty()) return true;
  if (id == NodeSelf->IdInfo.Id) return false;
  Ids slots(NodeSelf->IdInfo.Id, nodeStore::NodeIdLevel);
  for (const auto& l : logic) slots.AddId(l);
  return slots.AddId(id).changed;
}

void NodeManager::CheckClientNodeIsLogicNode() {
  // Held exclusively for the whole pass, because each promotion changes the slots the next client
  // is measured against. The map's order therefore influences which clients are promoted.
  utils::WriterMutexLock lk(nodesLock);
  for (const auto& [k, n] : nodes) {
    if (n->Type.load() != Node_type_client || k == NodeSelf->IdInfo.Id) continue;
    if (FindWhiteList(k)) {
      SetClassLocked(*n, k, Node_type_white_list);
      continue;
    }
    // The slot table over the class-1 records of this moment (clients
    // promoted earlier in this pass included); with none, the first offer
    // always takes every slot. Class changes touch the indexes, not `nodes`.
    bool takes;
    if (IndexedLocked() && k.size() == kIdBytes) {
      // The displaced holders are not used: unlike AddNode, this pass demotes nobody and posts no
      // notices.
      std::vector<AddressNet> unused;
      takes = OfferLocked(k, &unused);
    } else {
      takes = TakesSlotLocked(k);
    }
    if (takes) SetClassLocked(*n, k, Node_type_logic);
  }
}

bool NodeManager::EqualLogicNodes(const std::vector<AddressNet>& ids) const {
  std::optional<size_t> logic;
  {
    utils::ReaderMutexLock lk(nodesLock);
    // superIdx holds exactly the classes GetLogicNodes lists, so its size gives the count without
    // building the list.
    if (IndexedLocked()) logic = superIdx.size();
  }
  if (ids.size() != (logic ? *logic : GetLogicNodes().size())) return true;
  utils::ReaderMutexLock lk(nodesLock);
  // Catches a swap that leaves the count alone: for ids A and B, if B was deleted and C added,
  // both counts are 2 but B is not found.
  for (const auto& id : ids)
    if (nodes.find(id) == nodes.end()) return true;
  return false;
}

bool NodeManager::AddWhiteList(const AddressNet& id) {
  {
    // The inner scope releases whiteLock before nodesLock is requested; holding both in this order
    // could deadlock with AddNode, which takes whiteLock inside nodesLock.
    utils::WriterMutexLock wl(whiteLock);
    WhiteList.insert(id);
  }
  utils::WriterMutexLock lk(nodesLock);
  auto it = nodes.find(id);
  // The id stays listed without a record, and AddNode gives it class 5 when the peer arrives.
  if (it == nodes.end()) return false;
  // A class-1 record gives up its slots to the nearest remaining class-1 ids but stays in
  // superIdx.
  SetClassLocked(*it->second, id, Node_type_white_list);
  return true;
}

bool NodeManager::DelWhiteList(const AddressNet& id) {
  {
    utils::WriterMutexLock wl(whiteLock);
    WhiteList.erase(id);
  }
  utils::WriterMutexLock lk(nodesLock);
  auto it = nodes.find(id);
  if (it == nodes.end()) return false;
  // No slot contest comes first: the record becomes class 1 and takes whichever slots it is
  // nearest to, possibly none.
  SetClassLocked(*it->second, id, Node_type_logic);
  return true;
}

bool NodeManager::FindWhiteList(const AddressNet& id) const {
  // Takes only whiteLock, so it may be called with or without nodesLock held.
  utils::ReaderMutexLock wl(whiteLock);
  return WhiteList.count(id) != 0;
}

std::optional<AddressNet> NodeManager::GetSuperPeerId() const {
  // The loaded pointer keeps its id alive while it is copied, even if another thread stores a new
  // one meanwhile.
  auto p = SuperPeerId.load();
  if (!p) return std::nullopt;
  return *p;
}

void NodeManager::SetSuperPeerId(const std::optional<AddressNet>& id) {
  // Each call publishes a fresh immutable id, or null for none, so readers need no lock and never
  // see a half-written id.
  SuperPeerId.store(id ? std::make_shared<const AddressNet>(*id) : nullptr);
}

}  // namespace marvok::nodeStore
