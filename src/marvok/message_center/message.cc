/*
 * Converts heads and bodies to and from their protobuf form and computes message ids as SHA3-256
 * digests of the encoded message. A received packet is decoded in two steps: ParserMessageProto
 * reads the head and keeps the body bytes in DataPlus, and ParserContentProto decodes those bytes
 * later, so a relay can pass them on unread. BuildHash and BuildReplyHash first fill the body's
 * times and random numbers, then encode, then store the digest, so a field changed after hashing
 * no longer matches the id.
 */
#include "marvok/message_center/message.h"

#include <google/protobuf/unknown_field_set.h>

#include <climits>

#include "marvok/nodeStore/node_manager.h"
#include "marvok/protos/message.pb.h"
#include "utils/utils.h"

namespace marvok::message_center {

namespace {

uint64_t UnixNow() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// A parse that put a defined field number among the unknown fields met that
// field with a wire type that does not fit it.
bool HasMistypedField(const google::protobuf::Message& m, int maxField) {
  const auto& unknown = m.GetReflection()->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    int n = unknown.field(i).number();
    // Numbers above maxField are tolerated: with a maximum of 7, an unknown field 9 passes, while
    // field 3 among the unknowns means a wrong wire type.
    if (n >= 1 && n <= maxField) return true;
  }
  return false;
}

// An empty id leaves the optional unset, because Check and VnodeAddressed test presence, not
// length.
void SetIf(std::optional<AddressNet>& dst, const std::string& src) {
  if (!src.empty()) dst = src;
}

void HeadToProto(const MessageHead& h, protos::MessageHead* out) {
  if (h.RecvId) out->set_recvid(*h.RecvId);
  if (h.RecvSuperId) out->set_recvsuperid(*h.RecvSuperId);
  if (h.RecvVnode) out->set_recvvnode(*h.RecvVnode);
  if (h.Sender) out->set_sender(*h.Sender);
  if (h.SenderSuperId) out->set_sendersuperid(*h.SenderSuperId);
  if (h.SenderVnode) out->set_sendervnode(*h.SenderVnode);
  out->set_accurate(h.Accurate);
}

void BodyToProto(const MessageBody& b, protos::MessageBody* out) {
  out->set_messageid(b.MessageId);
  out->set_createtime(b.CreateTime);
  out->set_replytime(b.ReplyTime);
  out->set_hash(b.Hash);
  out->set_replyhash(b.ReplyHash);
  out->set_sendrand(b.SendRand);
  out->set_recvrand(b.RecvRand);
  if (b.Content) out->set_content(*b.Content);
}

// The size is tested first because protobuf counts message sizes in int. On either failure the
// value is empty and the error is set.
utils::Result<utils::Bytes> Serialize(const google::protobuf::Message& m) {
  if (m.ByteSizeLong() > static_cast<size_t>(INT_MAX)) return {{}, utils::Error(ERROR_proto_marshal)};
  utils::Bytes out;
  if (!m.SerializeToString(&out)) return {{}, utils::Error(ERROR_proto_marshal)};
  return {std::move(out), {}};
}

}  // namespace

// Records ---------------------------------------------------------------------

utils::Bytes MessageHead::Proto() const {
  protos::MessageHead p;
  HeadToProto(*this, &p);
  return Serialize(p).value;  // a head of ids never nears the 2 GiB limit
}

bool MessageHead::Check() const { return RecvId && RecvSuperId && Sender && SenderSuperId; }

bool MessageHead::VnodeAddressed() const { return SenderVnode && RecvVnode; }

utils::Result<utils::Bytes> MessageBody::Proto() const {
  protos::MessageBody p;
  BodyToProto(*this, &p);
  return Serialize(p);
}

utils::Result<utils::Bytes> Message::Proto() const {
  protos::Message p;
  HeadToProto(Head, p.mutable_head());
  // Calling mutable_body alone marks the empty submessage as present, so its tag and zero length
  // still enter the hashed bytes.
  if (Body)
    BodyToProto(*Body, p.mutable_body());
  else
    p.mutable_body();
  if (DataPlus) p.set_dataplus(*DataPlus);
  return Serialize(p);
}

utils::Result<MessageBody> ParseMessageBody(const utils::Bytes& bs) {
  protos::MessageBody p;
  // The limit 8 covers the eight fields that BodyToProto writes; the head parser uses 7 in the
  // same way.
  if (!p.ParseFromString(bs) || HasMistypedField(p, 8)) return {{}, utils::Error(ERROR_proto_unmarshal)};
  MessageBody b;
  b.MessageId = p.messageid();
  b.CreateTime = p.createtime();
  b.ReplyTime = p.replytime();
  b.Hash = p.hash();
  b.ReplyHash = p.replyhash();
  b.SendRand = p.sendrand();
  b.RecvRand = p.recvrand();
  // Content set to an empty string does not survive a round trip: it comes back unset.
  if (!p.content().empty()) b.Content = p.content();
  return {std::move(b), {}};
}

utils::Result<Message> ParserMessageProto(const utils::Bytes& data, const utils::Bytes& dataplus,
                                          uint64_t msgId) {
  protos::MessageHead p;
  if (!p.ParseFromString(data) || HasMistypedField(p, 7)) return {{}, utils::Error(ERROR_proto_unmarshal)};
  Message m;
  SetIf(m.Head.RecvId, p.recvid());
  SetIf(m.Head.RecvSuperId, p.recvsuperid());
  SetIf(m.Head.RecvVnode, p.recvvnode());
  SetIf(m.Head.Sender, p.sender());
  SetIf(m.Head.SenderSuperId, p.sendersuperid());
  SetIf(m.Head.SenderVnode, p.sendervnode());
  m.Head.Accurate = p.accurate();
  m.msgid = msgId;
  // Set even when dataplus is empty, so a later successful ParserContentProto leaves Body present,
  // which the class handlers count on when they dereference it.
  m.DataPlus = dataplus;
  return {std::move(m), {}};
}

utils::Error Message::ParserContentProto() {
  // Without received bytes this succeeds and leaves Body as it was, so success alone does not
  // prove that a body exists.
  if (!DataPlus) return {};
  auto [b, err] = ParseMessageBody(*DataPlus);
  if (err) return err;
  Body = std::move(b);
  return {};
}

// Hashes ----------------------------------------------------------------------

namespace {
// One pointer per thread, so a hash built on another thread cannot trigger this thread's hook.
thread_local std::function<void(const utils::Bytes&)>* tlOnHash = nullptr;
}  // namespace

// The thread's pointer refers to fn_ inside this object, so the scope must end on the thread that
// opened it, where the destructor restores prev_.
OnRequestHash::OnRequestHash(std::function<void(const utils::Bytes& hash)> fn)
    : prev_(tlOnHash), fn_(std::move(fn)) {
  tlOnHash = &fn_;
}

OnRequestHash::~OnRequestHash() { tlOnHash = prev_; }

utils::Error Message::BuildHash(std::optional<uint64_t> now) {
  if (!Body) return utils::Error(ERROR_no_body);
  if (!Body->Hash.empty()) return {};
  Body->ReplyHash.clear();
  Body->Hash.clear();
  // A nonzero SendRand is kept. The number is part of the digest, so equal requests made in the
  // same second get different ids when their numbers differ.
  if (Body->SendRand == 0) Body->SendRand = utils::GetAccNumber();
  Body->RecvRand = 0;
  Body->CreateTime = now ? *now : UnixNow();
  // Encoded while Hash and ReplyHash are empty, since the digest cannot cover itself.
  auto [bs, err] = Proto();
  if (err) return err;
  Body->Hash = utils::Hash_SHA3_256(bs);
  if (tlOnHash && *tlOnHash) {
    // The hook is moved out and cleared before the call, so a BuildHash made inside fn does not
    // run it again.
    auto fn = std::move(*tlOnHash);
    *tlOnHash = nullptr;
    fn(Body->Hash);
  }
  return {};
}

// Copies the request's values into the body before encoding, which ties the reply id to the
// request's hash. If ReplyHash is already set, the arguments are ignored and the body stays
// untouched.
utils::Error Message::BuildReplyHash(uint64_t createtime, const utils::Bytes& sendhash, uint64_t sendrand,
                                     std::optional<uint64_t> now) {
  if (!Body) return utils::Error(ERROR_no_body);
  if (!Body->ReplyHash.empty()) return {};
  Body->CreateTime = createtime;
  Body->Hash = sendhash;
  Body->SendRand = sendrand;
  Body->ReplyHash.clear();
  if (Body->RecvRand == 0) Body->RecvRand = utils::GetAccNumber();
  Body->ReplyTime = now ? *now : UnixNow();
  auto [bs, err] = Proto();
  if (err) return err;
  Body->ReplyHash = utils::Hash_SHA3_256(bs);
  return {};
}

// Constructors ----------------------------------------------------------------

MessageHead NewMessageHead(const nodeStore::NodeManager& nodeSelf, const std::optional<AddressNet>& superId,
                           const std::optional<AddressNet>& recvid,
                           const std::optional<AddressNet>& recvSuperid, bool accurate) {
  MessageHead h;
  h.RecvId = recvid;
  h.RecvSuperId = recvSuperid;
  h.Sender = nodeSelf.NodeSelf->IdInfo.Id;
  // A super node names itself here and ignores superId.
  if (nodeSelf.NodeSelf->GetIsSuper())
    h.SenderSuperId = nodeSelf.NodeSelf->IdInfo.Id;
  else
    h.SenderSuperId = superId;
  h.Accurate = accurate;
  return h;
}

// Leaves RecvId, RecvSuperId and SenderSuperId unset, so Check is false for this head while
// VnodeAddressed is true.
MessageHead NewMessageHeadVnode(const AddressNet& senderId, const AddressNetExtend& sendVid,
                                const AddressNetExtend& recvVid, bool accurate) {
  MessageHead h;
  h.Sender = senderId;
  h.SenderVnode = sendVid;
  h.RecvVnode = recvVid;
  h.Accurate = accurate;
  return h;
}

// Reply fields keep their zero values. Passing a nonempty hash makes a later BuildHash return at
// once.
MessageBody NewMessageBody(uint64_t msgid, const std::optional<utils::Bytes>& content, uint64_t creatTime,
                           const utils::Bytes& hash, uint64_t sendRand) {
  MessageBody b;
  b.MessageId = msgid;
  b.Content = content;
  b.CreateTime = creatTime;
  b.Hash = hash;
  b.SendRand = sendRand;
  return b;
}

Message NewMessage(MessageHead head, MessageBody body) {
  Message m;
  m.Head = std::move(head);
  m.Body = std::move(body);
  return m;
}

}  // namespace marvok::message_center
