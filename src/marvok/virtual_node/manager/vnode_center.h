// The virtual-node center: the network side of a node's virtual nodes. Its
// lookup task works off the search batches of the virtual nodes (message 602,
// answer 603 awaited per entry), its handlers answer other nodes' searches
// and the count of virtual nodes (600, 601), and it passes the coming and
// going of peers on to the virtual nodes.
//
// Every operation is safe from any thread; handlers run in the engine's
// per-packet tasks, the lookup task works one entry at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "marvok/message_center/message_center.h"
#include "marvok/virtual_node/vnode.h"
#include "utils/context.h"

namespace marvok::virtual_node::manager {

struct CenterSettings {
  // How long one search waits for its answer.
  std::chrono::nanoseconds ReplyTimeout = std::chrono::seconds(10);
};

// How the center reaches other nodes: a class-6 request to a node id and a
// class-5 answer to a received message. The message center provides both;
// tests can put something in between. The center keeps both and calls them
// from its own loops until it is closed: what they capture must outlive that.
struct CenterNet {
  std::function<utils::Error(uint64_t msgid, const AddressNet& to, const utils::Bytes& content)> send;
  std::function<utils::Error(const message_center::Message& m, uint64_t msgid,
                             const std::optional<utils::Bytes>& content)>
      reply;
};

class VnodeCenter : public std::enable_shared_from_this<VnodeCenter> {
 public:
  VnodeCenter(CenterNet net, std::shared_ptr<nodeStore::NodeManager> nodeManager,
              std::shared_ptr<engine::Engine> sessionEngine, std::shared_ptr<VnodeManager> vm,
              utils::Context::Ptr c, CenterSettings settings);

  void FindNearVnode();
  void GetRemoteVnodeinfo(const FindVnodeBatch& batch);
  void LoopGetVnodeinfo() {}
  void NoticeAddNode(const AddressNet& addr);
  void NoticeRemoveNode(const AddressNet& addr);
  void Close() { isClose = true; }

  void GetVnodeOpenState(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                         const message_center::Message& m);
  void GetVnodeOpenState_recv(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                              const message_center::Message& m);
  void GetNearSuperAddr(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                        const message_center::Message& m);
  void GetNearSuperAddr_recv(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                             const message_center::Message& m);

  // Starts the lookup task (ends with the root context).
  void Start();
  // The search tag of an entry: Self's Vid, then Target's Vid when not empty.
  static std::string SearchTag(const Vnodeinfo& self, const Vnodeinfo& target);

 private:
  CenterNet net;
  std::shared_ptr<engine::Engine> sessionEngine;
  std::shared_ptr<nodeStore::NodeManager> nodeManager;
  std::shared_ptr<VnodeManager> vm;
  utils::Context::Ptr contextRoot;
  std::atomic<bool> isClose{false};
  const CenterSettings settings_;
};

// Registers the handlers of 600 to 603 with the message center and starts the
// lookup task.
std::shared_ptr<VnodeCenter> NewVnodeCenter(const std::shared_ptr<message_center::MessageCenter>& messageCenterParam,
                                            std::shared_ptr<nodeStore::NodeManager> nodeManagerParam,
                                            std::shared_ptr<engine::Engine> sessionEngineParam,
                                            std::shared_ptr<VnodeManager> vm, utils::Context::Ptr c,
                                            CenterSettings settings = {});

// Registers the four handlers of center with mc's router.
void RegisterHandlers(message_center::MessageCenter& mc, const std::shared_ptr<VnodeCenter>& center);

}  // namespace marvok::virtual_node::manager
