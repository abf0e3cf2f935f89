// What the election uses of the node's network, and its adapters: the
// node's Area (what the program uses) and a bare message center. Tests give
// a double (tests/common/mem_transport.h).
//
// A request goes out "awaited": its hash is handed to the caller before its
// first write (through the message center's `OnRequestHash`), so that its
// answer is registered before it can come back.
//
// Thread safety: the adapters are safe from any thread; a double must be
// too. Lifetimes: an adapter keeps its Area (or message center) alive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "marvok/message_center/hooks.h"
#include "marvok/message_center/message_center.h"
#include "marvok/nodeStore/addr.h"
#include "utils/result.h"

namespace marvok {
class Area;
}  // namespace marvok

namespace velqim::imnew::imraft {

using marvok::nodeStore::AddressNet;

class RaftTransport {
 public:
  using Content = std::optional<utils::Bytes>;
  virtual ~RaftTransport() = default;
  virtual AddressNet GetNetId() const = 0;
  virtual utils::Error SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) = 0;
  virtual marvok::message_center::WaitResult SendSearchSuperMsgWaitRequest(uint64_t msgid,
                                                                           const AddressNet& recvid,
                                                                           const Content& content,
                                                                           std::chrono::nanoseconds timeout) = 0;
  virtual utils::Error SendP2pMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) = 0;
  virtual marvok::message_center::P2pWaitResult SendP2pMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                                      const Content& content,
                                                                      std::chrono::nanoseconds timeout) = 0;
  virtual utils::Error SendP2pReplyMsg(const marvok::message_center::Message& request, uint64_t msgid,
                                       const Content& content) = 0;
  // Sends a request without waiting; the result is its hash, under which
  // its answer comes back (to `Recv_H` or `GroupLogicHeart_recv_H`). The
  // answer may arrive before the call returns (a request to this node).
  virtual utils::Result<utils::Bytes> SendP2pRequest(uint64_t msgid, const AddressNet& recvid,
                                                     const Content& content) = 0;
  virtual utils::Result<utils::Bytes> SendSearchSuperRequest(uint64_t msgid, const AddressNet& recvid,
                                                             const Content& content) = 0;
  // The same, calling before (when given) with the request's hash before
  // the request leaves, so that its answer is awaited before it can come.
  // A transport that cannot tell the hash first sends as above and never
  // calls before (the answer is then matched as it comes).
  using BeforeSend = std::function<void(const utils::Bytes& hash)>;
  virtual utils::Result<utils::Bytes> SendP2pRequestAwaited(uint64_t msgid, const AddressNet& recvid,
                                                            const Content& content, const BeforeSend& before) {
    (void)before;
    return SendP2pRequest(msgid, recvid, content);
  }
  virtual utils::Result<utils::Bytes> SendSearchSuperRequestAwaited(uint64_t msgid, const AddressNet& recvid,
                                                                    const Content& content,
                                                                    const BeforeSend& before) {
    (void)before;
    return SendSearchSuperRequest(msgid, recvid, content);
  }
  virtual void Register_search_super(uint64_t msgid, marvok::message_center::MsgHandler h) = 0;
  virtual void Register_p2p(uint64_t msgid, marvok::message_center::MsgHandler h) = 0;
};

// The transport of a node's Area, and one over a bare message center (the
// Area forwards to it unchanged).
std::shared_ptr<RaftTransport> AreaTransport(std::shared_ptr<marvok::Area> area);
std::shared_ptr<RaftTransport> MessageCenterTransport(std::shared_ptr<marvok::message_center::MessageCenter> mc);

}  // namespace velqim::imnew::imraft
