#include "marvok/engine/packet.h"

#include <algorithm>

#include "marvok/engine/log.h"
#include "marvok/engine/protos/packet.pb.h"
#include "utils/utils.h"

namespace marvok::engine {

namespace {
const utils::Bytes kEmpty;
const utils::Bytes& OrEmpty(const utils::Bytes* b) { return b ? *b : kEmpty; }
constexpr uint64_t kFirstChunk = 64 * 1024;
}  // namespace

utils::Error ReadGrowing(Reader& conn, uint64_t n, utils::Bytes& out) {
  out.clear();
  uint64_t got = 0;
  while (got < n) {
    uint64_t chunk = std::min<uint64_t>(n - got, std::max<uint64_t>(kFirstChunk, got));
    out.resize(got + chunk);
    if (auto err = conn.ReadFull(out.data() + got, chunk)) {
      // A stream that ends after part of the body is an unexpected end.
      if (got > 0 && err.Text() == ERROR_EOF) return utils::Error(ERROR_unexpected_EOF);
      return err;
    }
    got += chunk;
  }
  return {};
}

utils::Result<utils::Bytes> MarshalPacket(uint64_t msgID, const utils::Bytes* data,
                                          const utils::Bytes* dataplus) {
  protos::Packet p;
  p.set_msgid(msgID);
  p.set_data(OrEmpty(data));
  p.set_dataplus(OrEmpty(dataplus));
  utils::Bytes body;
  if (!p.SerializeToString(&body)) return {{}, utils::Error(ERROR_proto_marshal)};
  utils::Bytes frame = utils::Uint64ToBytes(body.size());
  frame += body;
  return {std::move(frame), {}};
}

utils::Result<Packet> RecvPackage(Reader& conn) {
  char head[8];
  if (auto err = conn.ReadFull(head, 8)) return {{}, err};
  uint64_t n = utils::BytesToUint64(std::string_view(head, 8));
  if (n > max_size) return {{}, utils::Error(ERROR_packet_size_too_big)};
  utils::Bytes body;
  if (auto err = ReadGrowing(conn, n, body)) {
    if (err.Text() == ERROR_EOF && n > 0) err = utils::Error(ERROR_unexpected_EOF);
    MLOG_E("recv remote packet error:%s", err.c_str());
    return {{}, err};
  }
  protos::Packet p;
  if (!p.ParseFromString(body)) {
    utils::Error err(ERROR_proto_unmarshal);
    MLOG_E("recv packet proto unmarshal error:%s", err.c_str());
    return {{}, err};
  }
  Packet out;
  out.MsgID = p.msgid();
  out.Size = n;
  out.Data = std::move(*p.mutable_data());
  out.Dataplus = std::move(*p.mutable_dataplus());
  return {std::move(out), {}};
}

utils::Bytes MarshalPacket_old(uint64_t msgID, const utils::Bytes* data, const utils::Bytes* dataplus) {
  const utils::Bytes& d = OrEmpty(data);
  const utils::Bytes& dp = OrEmpty(dataplus);
  utils::Bytes head = utils::Uint64ToBytes(Netid).substr(0, 4);
  head += utils::Uint64ToBytes(msgID);
  head += d;
  utils::Bytes frame = utils::Uint64ToBytes(16 + head.size() + dp.size());
  frame += utils::Uint64ToBytes(head.size());
  frame += head;
  frame += dp;
  return frame;
}

utils::Result<Packet> RecvPackage_old(Reader& conn) {
  char lenb[8];
  if (auto err = conn.ReadFull(lenb, 8)) return {{}, err};
  uint64_t t = utils::BytesToUint64(std::string_view(lenb, 8));
  if (t > max_size) return {{}, utils::Error(ERROR_packet_too_long)};
  if (t < 28) return {{}, utils::Error(ERROR_packet_too_small)};
  utils::Bytes rest;
  if (auto err = ReadGrowing(conn, t - 8, rest)) {
    if (err.Text() == ERROR_EOF) err = utils::Error(ERROR_unexpected_EOF);
    return {{}, err};
  }
  // rest holds the frame from offset 8 on.
  uint64_t h = utils::BytesToUint64(std::string_view(rest.data(), 8));
  if (h < 12 || h > t - 16) return {{}, utils::Error(ERROR_head_length)};
  uint32_t netid = static_cast<uint32_t>(utils::BytesToUint64(rest.substr(8, 4) + std::string(4, '\0')));
  if (netid != Netid) return {{}, utils::Error(ERROR_netid)};
  Packet out;
  out.Size = t;
  out.MsgID = utils::BytesToUint64(std::string_view(rest.data() + 12, 8));
  // Data: frame bytes 28 .. 16+H; Dataplus: 16+H .. T (offsets in rest are -8).
  out.Data = rest.substr(20, h - 12);
  out.Dataplus = rest.substr(8 + h);
  return {std::move(out), {}};
}

}  // namespace marvok::engine
