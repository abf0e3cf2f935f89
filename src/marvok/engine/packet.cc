#include "marvok/engine/packet.h"

#include <algorithm>
#include <cstring>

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

namespace {
size_t PutVarint(char* at, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    at[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  at[n++] = static_cast<char>(v);
  return n;
}
size_t VarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
void PutLE64(char* at, uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(v >> (8 * i));
}
// The largest record the Protocol Buffers encoder writes.
constexpr uint64_t kMaxRecord = 0x7fffffff;

utils::Bytes Assemble(const FrameHead& fh, const utils::Bytes& d, const utils::Bytes& dp) {
  utils::Bytes frame;
  frame.reserve(fh.headLen + d.size() + fh.midLen + dp.size());
  frame.append(fh.head, fh.headLen);
  frame += d;
  frame.append(fh.mid, fh.midLen);
  frame += dp;
  return frame;
}
}  // namespace

utils::Error BuildFrameHead(bool oldFraming, uint64_t msgID, size_t dataLen, size_t dataplusLen, FrameHead& out) {
  if (oldFraming) {
    uint64_t h = 12 + uint64_t(dataLen);
    PutLE64(out.head, 16 + h + dataplusLen);
    PutLE64(out.head + 8, h);
    char id[8];
    PutLE64(id, Netid);
    std::memcpy(out.head + 16, id, 4);
    PutLE64(out.head + 20, msgID);
    out.headLen = 28;
    out.midLen = 0;
    return {};
  }
  // The packet.proto record: fields in number order, zero and empty ones left out.
  uint64_t body = 0;
  if (msgID != 0) body += 1 + VarintLen(msgID);
  if (dataLen > 0) body += 1 + VarintLen(dataLen) + dataLen;
  if (dataplusLen > 0) body += 1 + VarintLen(dataplusLen) + dataplusLen;
  if (body > kMaxRecord) return utils::Error(ERROR_proto_marshal);
  PutLE64(out.head, body);
  size_t at = 8;
  if (msgID != 0) {
    out.head[at++] = 0x08;
    at += PutVarint(out.head + at, msgID);
  }
  if (dataLen > 0) {
    out.head[at++] = 0x12;
    at += PutVarint(out.head + at, dataLen);
  }
  out.headLen = at;
  out.midLen = 0;
  if (dataplusLen > 0) {
    out.mid[0] = 0x1a;
    out.midLen = 1 + PutVarint(out.mid + 1, dataplusLen);
  }
  return {};
}

utils::Result<utils::Bytes> MarshalPacket(uint64_t msgID, const utils::Bytes* data,
                                          const utils::Bytes* dataplus) {
  const utils::Bytes& d = OrEmpty(data);
  const utils::Bytes& dp = OrEmpty(dataplus);
  FrameHead fh;
  if (auto err = BuildFrameHead(false, msgID, d.size(), dp.size(), fh)) return {{}, err};
  return {Assemble(fh, d, dp), {}};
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
  FrameHead fh;
  BuildFrameHead(true, msgID, d.size(), dp.size(), fh);
  return Assemble(fh, d, dp);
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
