// The application message of an area: a head (who sends it, where it goes)
// and a body (application number, times, identifiers, content), their wire
// forms in message.proto, the parsing of a received packet, the request and
// reply hashes, and the first-hop steps `Send`, `sendNormal`, `forward` and
// `Reply`.
//
// On the wire one message is one engine packet: its number is the routing
// class, `Data` the encoded head and `Dataplus` the encoded body. A relay
// re-encodes only the head and passes the body bytes on unchanged.
//
// A `Message` belongs to the one task that builds or handles it; its
// operations are not meant to run on one message from two tasks at once. The
// functions hold no lock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <utility>

#include "marvok/nodeStore/addr.h"
#include "utils/result.h"

namespace marvok::engine {
class Engine;
class Session;
}  // namespace marvok::engine
namespace marvok::nodeStore {
class NodeManager;
}  // namespace marvok::nodeStore

namespace marvok::message_center {

class VnodeView;
class MessageCenter;

// Runs fn once, with the hash of the first message that the calling thread
// hashes (BuildHash) while the scope lives: a caller that sends a request
// without waiting in the send registers its answer there, before the
// request leaves, so that an answer that comes at once is already awaited.
// Scopes do not nest; the hook runs in the sending thread.
class OnRequestHash {
 public:
  explicit OnRequestHash(std::function<void(const utils::Bytes& hash)> fn);
  ~OnRequestHash();
  OnRequestHash(const OnRequestHash&) = delete;
  OnRequestHash& operator=(const OnRequestHash&) = delete;

 private:
  std::function<void(const utils::Bytes&)>* prev_;
  std::function<void(const utils::Bytes&)> fn_;
};

using nodeStore::AddressNet;
// A virtual-node id: a byte string in the same space as node ids.
using AddressNetExtend = utils::Bytes;

// Decoding failures of head and body.
inline constexpr const char* ERROR_proto_unmarshal = "proto: cannot parse invalid wire-format data";
inline constexpr const char* ERROR_proto_marshal = "proto: cannot encode message";
// A hash asked of a message that has no body.
inline constexpr const char* ERROR_no_body = "message has no body";

struct MessageHead {
  std::optional<AddressNet> RecvId;         // the receiver
  std::optional<AddressNet> RecvSuperId;    // its super node; RecvId when addressed directly
  std::optional<AddressNetExtend> RecvVnode;
  std::optional<AddressNet> Sender;         // the originator
  std::optional<AddressNet> SenderSuperId;  // its super node; itself on a super node
  std::optional<AddressNetExtend> SenderVnode;
  bool Accurate = false;  // only the exact receiver may take it

  // The wire head: every set, non-empty id, then Accurate when true.
  utils::Bytes Proto() const;
  // True when RecvId, RecvSuperId, Sender and SenderSuperId are all set.
  bool Check() const;
  // Both SenderVnode and RecvVnode set.
  bool VnodeAddressed() const;

  friend bool operator==(const MessageHead&, const MessageHead&) = default;
};

struct MessageBody {
  uint64_t MessageId = 0;   // application number, the key of the router
  uint64_t CreateTime = 0;  // Unix second the request was hashed
  uint64_t ReplyTime = 0;   // Unix second the reply was hashed; 0 in a request
  utils::Bytes Hash;        // the request's 32-byte id
  utils::Bytes ReplyHash;   // the reply's 32-byte id; empty in a request
  uint64_t SendRand = 0;
  uint64_t RecvRand = 0;
  std::optional<utils::Bytes> Content;

  utils::Result<utils::Bytes> Proto() const;

  friend bool operator==(const MessageBody&, const MessageBody&) = default;
};

struct Message {
  uint64_t msgid = 0;  // routing class it arrived in; 0 when built here
  MessageHead Head;
  std::optional<MessageBody> Body;        // absent until parsed
  std::optional<utils::Bytes> DataPlus;   // the body bytes as received
  // The session a request awaiting its answer left on (set by the first
  // hop; empty when it went out another way or ended here).
  std::weak_ptr<engine::Session> askedOn;

  // The wire Message (Head and Body always present, DataPlus when set and
  // non-empty): the input of the hashes.
  utils::Result<utils::Bytes> Proto() const;

  // Decodes DataPlus (when present) into a new Body.
  utils::Error ParserContentProto();

  // The request id. Does nothing when Hash is already set. now: the Unix
  // second to record (default: the clock).
  utils::Error BuildHash(std::optional<uint64_t> now = std::nullopt);
  // The reply id, over a body carrying the request's createtime, hash and
  // sendrand. Does nothing when ReplyHash is already set.
  utils::Error BuildReplyHash(uint64_t createtime, const utils::Bytes& sendhash, uint64_t sendrand,
                              std::optional<uint64_t> now = std::nullopt);

  // First hops; false: this node is the destination and the caller delivers.
  // version is the packet number, timeout the engine send wait (0: default).
  std::pair<bool, utils::Error> Send(uint64_t version, nodeStore::NodeManager& nodeManager,
                                     engine::Engine& sessionEngine, const VnodeView* vm,
                                     std::chrono::nanoseconds timeout);
  std::pair<bool, utils::Error> sendNormal(uint64_t version, nodeStore::NodeManager& nodeManager,
                                           engine::Engine& sessionEngine, std::chrono::nanoseconds timeout);
  // Passes a received message to the session named RecvId, head re-encoded,
  // body bytes unchanged, in the class it arrived in.
  utils::Error forward(MessageCenter& messageCenter, std::chrono::nanoseconds timeout);
  std::pair<bool, utils::Error> Reply(uint64_t version, nodeStore::NodeManager& nodeManager,
                                      engine::Engine& sessionEngine);
};

// Constructors of the send API.
MessageHead NewMessageHead(const nodeStore::NodeManager& nodeSelf, const std::optional<AddressNet>& superId,
                           const std::optional<AddressNet>& recvid,
                           const std::optional<AddressNet>& recvSuperid, bool accurate);
MessageHead NewMessageHeadVnode(const AddressNet& senderId, const AddressNetExtend& sendVid,
                                const AddressNetExtend& recvVid, bool accurate);
MessageBody NewMessageBody(uint64_t msgid, const std::optional<utils::Bytes>& content, uint64_t creatTime,
                           const utils::Bytes& hash, uint64_t sendRand);
Message NewMessage(MessageHead head, MessageBody body);

// A received packet: the head decoded from data; DataPlus = dataplus, no body.
utils::Result<Message> ParserMessageProto(const utils::Bytes& data, const utils::Bytes& dataplus,
                                          uint64_t msgId);

// The wire body of bytes (decoding only; for tests and tools).
utils::Result<MessageBody> ParseMessageBody(const utils::Bytes& bs);

}  // namespace marvok::message_center
