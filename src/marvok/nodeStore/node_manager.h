// The node table `NodeManager`: the own record and every connected peer's
// record with its class (logic, client, proxy, white list). It decides which
// super nodes take one of the 256 logic slots over the own id, which logic
// nodes they displace and which peer is the super peer (holder of slot 0), and
// answers the nearest-node queries of routing.
//
// Besides the records the table keeps ordered indexes of the ids of classes
// 1 and 5, of class 1 and of class 3, and the slot table over the class-1 ids,
// all updated with every change of a record or its class: the nearest-node
// queries descend an index instead of scanning every record, and AddNode
// compares the new id with the 256 slot holders instead of rebuilding the
// slots, so neither holds the lock for long. (A table holding an id that is
// not 32 bytes long falls back to scanning.)
//
// Every operation is safe from any thread. Records handed out are shared with
// the table as const records: only their atomic fields change afterwards (see
// node.h). Lists are fresh copies. Notices go to the bounded queues
// `HaveNewNode`, `OutCloseConnName` and `OutFindNode` without waiting; a full
// queue drops the notice. No callback, send or queue post runs under the
// table lock.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "marvok/nodeStore/addr.h"
#include "marvok/nodeStore/keystore_interface.h"
#include "marvok/nodeStore/node.h"
#include "marvok/nodeStore/settings.h"
#include "utils/chan.h"
#include "utils/result.h"
#include "utils/shared_mutex.h"
#include "utils/thread_annotations.h"

namespace marvok::nodeStore {

class NodeManager;

// A table whose own record is the key store's identity (BuildIdinfo), with a
// random machine id and version 0; BuildIdinfo's error otherwise.
utils::Result<std::shared_ptr<NodeManager>> NewNodeManager(const KeystoreInterface& key,
                                                           std::string_view password);

class NodeManager {
 public:
  using NodeRef = std::shared_ptr<const Node>;

  static constexpr size_t OutFindNode_size = 1000;
  static constexpr size_t OutCloseConnName_size = 1000;
  static constexpr size_t HaveNewNode_size = 100;
  // Client and proxy records held at once: every accepted peer adds one,
  // and they stay until its session's close removes them.
  static constexpr size_t MaxClientProxy_default = 10000;

  // A table over the given own record (not stored in the table).
  explicit NodeManager(std::shared_ptr<Node> self);

  NodeManager(const NodeManager&) = delete;
  NodeManager& operator=(const NodeManager&) = delete;

  // Admits a super node: true when it was white-listed or took a slot.
  bool AddNode(const Node& node);
  // Stores the record as a client (class 2), replacing any record of its id.
  // A new id beyond MaxClientProxy client and proxy records is dropped with a
  // warning, unless `admitted`: the handshake that admits a session has
  // checked for room (RoomForClientProxy) before its verdict, and its record
  // is written all the same, so that a live session always has one (past
  // the bound by at most the handshakes under way).
  void AddNodesClient(const Node& node, bool admitted = false);
  // Stores the record as a proxy (class 3), replacing any record of its id;
  // bounded as AddNodesClient.
  void AddProxyNode(const Node& node, bool admitted = false);
  // Whether a client or proxy record of this id can be written now.
  bool RoomForClientProxy(const AddressNet& id) const;
  void DelNode(const AddressNet& id);

  NodeRef FindNode(const AddressNet& id) const;
  // Only a record of class 1 or 5.
  NodeRef FindNodeInLogic(const AddressNet& id) const;
  // Only a record of class 3.
  std::pair<NodeRef, bool> GetProxyNode(const std::string& id) const;

  std::vector<AddressNet> GetLogicNodes() const;      // classes 1 and 5
  std::vector<AddressNet> GetNodesClient() const;     // class 2
  std::vector<AddressNet> GetProxyAll() const;        // class 3
  std::vector<AddressNet> GetWhiltListNodes() const;  // class 5
  // "Addr:port" of classes 1 and 5.
  std::vector<std::string> GetSuperNodeIps() const;

  // The id of classes 1 and 5 (and the own id when includeSelf) nearest to
  // nodeId, other than outId, as a 32-byte id; none without candidates.
  std::optional<AddressNet> FindNearInSuper(const AddressNet& nodeId,
                                            const std::optional<AddressNet>& outId,
                                            bool includeSelf) const;
  // The same over classes 1, 3 and 5.
  std::optional<AddressNet> FindNearNodeId(const AddressNet& nodeId,
                                           const std::optional<AddressNet>& outId,
                                           bool includeSelf) const;
  // Logic and white-listed ids farther from id than the own id, nearest first.
  std::vector<AddressNet> GetIdsForFar(const AddressNet& id) const;

  // True when the id would take a slot (a snapshot answer).
  bool CheckNeedNode(const AddressNet& id) const;
  // Promotes clients that are white-listed (class 5) or would take a slot
  // (class 1).
  void CheckClientNodeIsLogicNode();
  // True when the logic-node set has CHANGED since `ids` was taken from
  // GetLogicNodes: another count, or a listed id no longer stored.
  bool EqualLogicNodes(const std::vector<AddressNet>& ids) const;

  // Lists the id; true when a stored record was reclassed to 5.
  bool AddWhiteList(const AddressNet& id);
  // Unlists the id; true when a stored record was reclassed to 1.
  bool DelWhiteList(const AddressNet& id);
  bool FindWhiteList(const AddressNet& id) const;

  void SetNetType(NetModel t) { NetType.store(t); }

  std::optional<AddressNet> GetSuperPeerId() const;
  void SetSuperPeerId(const std::optional<AddressNet>& id);

  // The own record; its address, port and IsSuper are filled in by the area
  // and the handshake.
  const std::shared_ptr<Node> NodeSelf;

  utils::Chan<AddressNet> OutFindNode{OutFindNode_size};
  utils::Chan<AddressNet> OutCloseConnName{OutCloseConnName_size};
  utils::Chan<NodeRef> HaveNewNode{HaveNewNode_size};

  const uint32_t NodeIdLevel = nodeStore::NodeIdLevel;
  std::atomic<NetModel> NetType{NetType_release};
  std::atomic<size_t> MaxClientProxy{MaxClientProxy_default};

 private:
  using Map = std::unordered_map<AddressNet, std::shared_ptr<Node>>;

  template <class Pred>
  std::vector<AddressNet> IdsWhere(Pred pred) const EXCLUDES(nodesLock);
  template <class Pred>
  std::optional<AddressNet> Nearest(const AddressNet& nodeId, const std::optional<AddressNet>& outId,
                                    bool includeSelf, Pred pred) const EXCLUDES(nodesLock);
  // Class-1 ids offered to a fresh slot table over the own id, then `id`:
  // whether that last offer changed a slot. Caller holds nodesLock.
  bool TakesSlotLocked(const AddressNet& id) const REQUIRES_SHARED(nodesLock);
  // False when id is new and the client and proxy records are at their bound.
  bool RoomForClientProxyLocked(const AddressNet& id) const REQUIRES_SHARED(nodesLock);

  // Every change of `nodes` or of a stored record's class goes through these
  // (caller holds nodesLock for writing), which keep the indexes below.
  void PutLocked(const AddressNet& id, std::shared_ptr<Node> rec) REQUIRES(nodesLock);
  void EraseLocked(const AddressNet& id) REQUIRES(nodesLock);
  void SetClassLocked(Node& rec, const AddressNet& id, NodeClass c) REQUIRES(nodesLock);
  void IndexAddLocked(const AddressNet& id, NodeClass c) REQUIRES(nodesLock);
  void IndexRemoveLocked(const AddressNet& id, NodeClass c) REQUIRES(nodesLock);
  // True when every stored id and the own id are 32 bytes: the indexes then
  // answer the queries.
  bool IndexedLocked() const REQUIRES_SHARED(nodesLock);
  // Whether id would take a slot of the class-1 slot table, and the holders it
  // would leave with no slot (indexed form of an Ids offer).
  bool OfferLocked(const AddressNet& id, std::vector<AddressNet>* removeIDs) const REQUIRES_SHARED(nodesLock);

  // The white list's lock is taken inside nodesLock (never the other way).
  mutable utils::SharedMutex nodesLock;
  Map nodes GUARDED_BY(nodesLock);

  using Index = std::set<AddressNet>;
  Index superIdx GUARDED_BY(nodesLock);  // classes 1 and 5
  Index logicIdx GUARDED_BY(nodesLock);  // class 1
  Index proxyIdx GUARDED_BY(nodesLock);  // class 3
  size_t clientProxyCount GUARDED_BY(nodesLock) = 0;
  size_t oddIds GUARDED_BY(nodesLock) = 0;  // stored ids not 32 bytes long
  // The own id the targets were made from, and the own id with bit i flipped
  // (when it is 32 bytes).
  AddressNet slotRoot GUARDED_BY(nodesLock);
  std::vector<AddressNet> slotTargets GUARDED_BY(nodesLock);
  // Holder of each slot over logicIdx; empty when logicIdx is.
  std::vector<AddressNet> slots GUARDED_BY(nodesLock);

  mutable utils::SharedMutex whiteLock ACQUIRED_AFTER(nodesLock);
  std::unordered_set<AddressNet> WhiteList GUARDED_BY(whiteLock);

  std::atomic<std::shared_ptr<const AddressNet>> SuperPeerId;
};

}  // namespace marvok::nodeStore
