// What the message center needs of the layers built on top of it, as
// interfaces those layers install: the virtual-node look-ups (`VnodeView`),
// the end-to-end sessions of the encrypted point-to-point class (`E2EHooks`)
// and the content side of multicast (`MulticastHooks`). Each one is optional:
// without it the center behaves as a node that has no virtual nodes, no
// end-to-end sessions and no multicast cache, and fails or drops cleanly.
//
// Also the application handler type `MsgHandler` and the multicast notice
// `MsgHolderOne`. Implementations must be safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "marvok/engine/packet.h"
#include "marvok/engine/session.h"
#include "marvok/message_center/message.h"
#include "utils/result.h"

namespace marvok::message_center {

// The handler of one application number: the controller of the session the
// packet came on (none for a local delivery), the packet as received (empty
// for a local delivery) and the parsed message with its body.
using MsgHandler =
    std::function<void(const std::shared_ptr<engine::Controller>&, const engine::Packet&, const Message&)>;

// One virtual node: its hosting node, its index there and its id.
struct VnodeLocation {
  AddressNet Nid;
  uint64_t Index = 0;
  AddressNetExtend Vid;
};

// The virtual-node manager as routing sees it.
class VnodeView {
 public:
  virtual ~VnodeView() = default;
  // True when id is one of this node's own virtual nodes.
  virtual bool FindInVnodeSelf(const AddressNetExtend& id) const = 0;
  // The own record whose Vid is id.
  virtual std::optional<VnodeLocation> FindInVnodeinfoSelf(const AddressNetExtend& id) const = 0;
  // The known virtual node nearest to nodeId other than outId (own ones
  // included when includeSelf); empty when there is none.
  virtual AddressNetExtend FindNearVnode(const AddressNetExtend& nodeId,
                                         const std::optional<AddressNetExtend>& outId,
                                         bool includeSelf) const = 0;
  // The record of a known virtual node.
  virtual std::optional<VnodeLocation> FindVnodeinfo(const AddressNetExtend& vid) const = 0;
  // The id of the discovery virtual node.
  virtual AddressNetExtend GetVnodeDiscover() const = 0;
  // The own virtual nodes.
  virtual std::vector<VnodeLocation> GetVnodeSelf() const = 0;
};

// The end-to-end sessions of class 6.
struct E2EHooks {
  // Ensures a sending pipe to recvid, encrypts content (absent: already
  // replaced by one zero byte) and returns the hashed class-6 message.
  std::function<utils::Result<Message>(uint64_t msgid, const AddressNet& recvid,
                                       const std::optional<utils::Bytes>& content)>
      loadRatchet;
  // The delivery step of a class-6 message routed to this node: decrypts and
  // calls the application handler (or answers that no pipe exists).
  std::function<void(const std::shared_ptr<engine::Controller>&, const engine::Packet&, Message&)> deliver;
};

// One multicast announcement: the announced hash, the peer that announced it
// (its session's name), the parsed notice and the session.
struct MsgHolderOne {
  utils::Bytes MsgHash;
  AddressNet Addr;
  Message message;
  std::shared_ptr<engine::Session> Session;
};

// The content side of multicast (its receive loop consumes the center's
// notice queue on its own).
struct MulticastHooks {
  // A content request (class 9), to be answered on its session.
  std::function<void(const std::shared_ptr<engine::Controller>&, const engine::Packet&)> syncRequest;
};

}  // namespace marvok::message_center
