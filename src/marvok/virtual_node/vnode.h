// Virtual nodes: further identities of a node in the node-id space, each with
// its own logical table of neighbouring virtual nodes and its own search loop,
// and the manager `VnodeManager` that owns a node's virtual nodes and answers
// the nearest-virtual-node queries of routing (as the message center's
// `VnodeView`).
//
// Records (`Vnodeinfo`, `FindVnodeVO`) are plain values. `Vnode` and
// `VnodeManager` are safe from any thread; no lock is held while a queue is
// written with waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "marvok/message_center/hooks.h"
#include "marvok/nodeStore/addr.h"
#include "utils/chan.h"
#include "utils/context.h"
#include "utils/result.h"

namespace marvok::nodeStore {
class NodeManager;
}

namespace marvok::virtual_node {

using AddressNet = nodeStore::AddressNet;
using AddressNetExtend = utils::Bytes;

inline constexpr uint64_t max_vnode_index = 100000000;
inline constexpr const char* ERROR_vnode_undecodable = "FindVnodeVO without Self or Target";

// The Base58 text of a virtual-node id; empty for an empty id.
std::string B58String(const AddressNetExtend& id);

struct Vnodeinfo {
  AddressNet Nid;
  uint64_t Index = 0;
  AddressNetExtend Vid;

  // False for an index above the limit or a Vid that does not follow the id rule.
  bool Check() const;
  utils::Result<utils::Bytes> Proto() const;
  friend bool operator==(const Vnodeinfo&, const Vnodeinfo&) = default;
};

// The record of index on addrNet; none when index exceeds max_vnode_index.
std::optional<Vnodeinfo> BuildNodeinfo(uint64_t index, const AddressNet& addrNet);

struct FindVnodeVO {
  Vnodeinfo Self;
  Vnodeinfo Target;  // empty Nid: no target
  utils::Result<utils::Bytes> Proto() const;
};

utils::Result<FindVnodeVO> ParseFindVnodeVO(const utils::Bytes& bs);

// A list of virtual nodes as VnodeinfoRepeated, and back.
utils::Result<utils::Bytes> VnodeinfosProto(const std::vector<Vnodeinfo>& list);
utils::Result<std::vector<Vnodeinfo>> ParseVnodeinfos(const utils::Bytes& bs);

using FindVnodeBatch = std::vector<std::shared_ptr<FindVnodeVO>>;
using FindVnodeChan = utils::Chan<FindVnodeBatch>;

// The area's settle signal: blocks until its neighbour discovery has settled.
class AutonomyFinish {
 public:
  virtual ~AutonomyFinish() = default;
  virtual void WaitAutonomyFinish() = 0;
};

struct Settings {
  // A search loop hands over a batch at the latest this long after its last one.
  std::chrono::steady_clock::duration SearchPeriod = std::chrono::seconds(60);
  size_t FindVnodeChanSize = 1000;
};

class Vnode : public std::enable_shared_from_this<Vnode> {
 public:
  Vnode(Vnodeinfo self, std::shared_ptr<FindVnodeChan> ch, const utils::Context::Ptr& c,
        std::shared_ptr<AutonomyFinish> af, Settings settings);
  ~Vnode();

  void Run();
  void Destroy();

  bool AddLogicVnodeinfo(const Vnodeinfo& vnode);
  bool AddLogicVnodeinfos(const std::vector<Vnodeinfo>& list);
  bool DeleteNid(const AddressNet& nid);
  Vnodeinfo GetSelfVnodeinfo() const { return self_; }
  std::vector<Vnodeinfo> GetVnodeinfoAllNotSelf() const;
  std::optional<Vnodeinfo> FindVnodeinfo(const AddressNetExtend& vid) const;
  bool EqualLogicNodes(const std::vector<Vnodeinfo>& old) const;
  // True when the host nid is listed in the index by host.
  bool HasNid(const AddressNet& nid) const;

  void SetAutonomyFinish();
  // Waits for the settle token (bounded by the scope) and puts it back.
  void WaitAutonomyFinish();

 private:
  void SearchVnode();

  const Vnodeinfo self_;
  mutable std::mutex mu_;  // guards both maps; offers are serialised
  std::map<utils::Bytes, Vnodeinfo> LogicalNode;
  std::map<utils::Bytes, std::map<utils::Bytes, Vnodeinfo>> LogicalNodeIndexNID;
  std::shared_ptr<FindVnodeChan> findVnodeChan;
  utils::Context::Ptr contextRoot;
  utils::Chan<bool> findVnodeTag{1};
  std::shared_ptr<AutonomyFinish> autonomyFinish;
  utils::Chan<bool> autonomyFinishChan{1};
  const Settings settings_;
};

std::shared_ptr<Vnode> NewVnode(uint64_t index, const AddressNet& addrNet,
                                std::shared_ptr<FindVnodeChan> ch, const utils::Context::Ptr& c,
                                std::shared_ptr<AutonomyFinish> af, Settings settings = {});

class VnodeManager : public message_center::VnodeView {
 public:
  VnodeManager(const AddressNet& self, const utils::Context::Ptr& c, std::shared_ptr<AutonomyFinish> af,
               Settings settings);
  ~VnodeManager() override;

  std::shared_ptr<FindVnodeChan> GetFindVnodeChan() const { return findNearVnodeChan; }
  std::shared_ptr<Vnode> GetDiscoverVnode() const;
  std::vector<Vnodeinfo> GetVnodeNumber() const;
  std::vector<Vnodeinfo> GetVnodeSelfInfos() const;
  std::map<utils::Bytes, Vnodeinfo> GetVnodeAll() const;
  std::optional<Vnodeinfo> FindVnodeinfoRecord(const AddressNetExtend& vid) const;
  std::vector<Vnodeinfo> FindLogicInVnodeSelf(const AddressNetExtend& id) const;
  bool AddLogicVnodeinfo(const Vnodeinfo& vnode);
  void AddLogicVnodeinfos(const AddressNetExtend& nodeVid, const std::vector<Vnodeinfo>& list);
  std::optional<AddressNetExtend> FindNearVnodeInSelf(const AddressNetExtend& nodeId) const;
  void WaitAutonomyFinish();
  // DeleteNid on each additional virtual node (not the discovery one).
  void DeleteNidAdditional(const AddressNet& nid);

  Vnodeinfo AddVnode();
  std::optional<Vnodeinfo> AddVnodeByIndex(uint64_t index);
  void DelVnodeByIndex(uint64_t index);
  std::optional<Vnodeinfo> DelVnode();
  void SetupVnodeNumber(size_t n);
  void Close() {}

  // VnodeView
  bool FindInVnodeSelf(const AddressNetExtend& id) const override;
  std::optional<message_center::VnodeLocation> FindInVnodeinfoSelf(const AddressNetExtend& id) const override;
  AddressNetExtend FindNearVnode(const AddressNetExtend& nodeId, const std::optional<AddressNetExtend>& outId,
                                 bool includeSelf) const override;
  std::optional<message_center::VnodeLocation> FindVnodeinfo(const AddressNetExtend& vid) const override;
  AddressNetExtend GetVnodeDiscover() const override;
  std::vector<message_center::VnodeLocation> GetVnodeSelf() const override;

 private:
  uint64_t firstFreeIndex() const;
  std::shared_ptr<Vnode> newVnode(uint64_t index);

  mutable std::shared_mutex lock;
  std::shared_ptr<Vnode> DiscoverVnodes;
  std::map<uint64_t, std::shared_ptr<Vnode>> VnodeMap;
  std::shared_ptr<FindVnodeChan> findNearVnodeChan;
  const AddressNet selfId;
  utils::Context::Ptr contextRoot;
  std::shared_ptr<AutonomyFinish> autonomyFinish;
  const Settings settings_;
};

std::shared_ptr<VnodeManager> NewVnodeManager(const nodeStore::NodeManager& nodeManager,
                                              const utils::Context::Ptr& c, std::shared_ptr<AutonomyFinish> af,
                                              Settings settings = {});

}  // namespace marvok::virtual_node
