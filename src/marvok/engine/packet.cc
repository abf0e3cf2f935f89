#include "marvok/engine/packet.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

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
    // A short tail joins this step rather than costing another grow and copy.
    if (n - got - chunk < kFirstChunk) chunk = n - got;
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
// Body buffers handed back by RecycleBody: at most kKeep, each of
// kRecycleMin .. kRecycleMax bytes, each at its full size (so that taking
// one for a body is a cut, never a fill).
constexpr size_t kRecycleMin = 16 * 1024;
constexpr size_t kRecycleMax = 1024 * 1024;
constexpr size_t kKeep = 8;
struct Recycled {
  std::mutex mu;
  std::vector<utils::Bytes> kept;
};
Recycled& TheRecycled() {
  static Recycled* r = new Recycled;  // never destroyed: used up to the process's end
  return *r;
}

// Gives out a kept buffer of at least n bytes, the smallest such.
bool TakeRecycled(uint64_t n, utils::Bytes& out) {
  if (n < kRecycleMin || n > kRecycleMax) return false;
  auto& r = TheRecycled();
  std::lock_guard<std::mutex> lk(r.mu);
  size_t best = r.kept.size();
  for (size_t i = 0; i < r.kept.size(); ++i)
    if (r.kept[i].size() >= n && (best == r.kept.size() || r.kept[i].size() < r.kept[best].size())) best = i;
  if (best == r.kept.size()) return false;
  out = std::move(r.kept[best]);
  r.kept[best] = std::move(r.kept.back());
  r.kept.pop_back();
  out.resize(n);
  return true;
}
}  // namespace

void RecycleBody(utils::Bytes&& body) {
  const size_t cap = body.capacity();
  if (cap < kRecycleMin || cap > kRecycleMax) return;
  utils::Bytes b = std::move(body);
  // A buffer read for a body has its body's size as capacity: this fills
  // nothing then.
  b.resize(cap);
  auto& r = TheRecycled();
  std::lock_guard<std::mutex> lk(r.mu);
  if (r.kept.size() < kKeep) {
    r.kept.push_back(std::move(b));
    return;
  }
  // Full: keep the larger buffers, which serve more bodies.
  auto small = std::min_element(r.kept.begin(), r.kept.end(),
                                [](const utils::Bytes& x, const utils::Bytes& y) { return x.size() < y.size(); });
  if (small->size() < b.size()) *small = std::move(b);
}

size_t RecycledBodies() {
  auto& r = TheRecycled();
  std::lock_guard<std::mutex> lk(r.mu);
  return r.kept.size();
}

namespace {
// Reads exactly n bytes into out: into one buffer of that length when the
// length is already paid for (or small), else growing as bytes arrive.
utils::Error ReadBody(Reader& conn, uint64_t n, utils::Bytes& out, bool exact) {
  if (!exact && n >= kFirstChunk) return ReadGrowing(conn, n, out);
  if (!TakeRecycled(n, out)) out.resize(n);
  if (n == 0) return {};
  return conn.ReadFull(out.data(), n);
}

// Takes the body's share of the budget before it is read.
utils::Error Reserve(const BodyGate* gate, uint64_t n, Packet& out, bool& exact) {
  exact = false;
  if (!gate || !gate->budget) return {};
  if (!gate->budget->Take(n, gate->stop, out.Hold, gate->beforeWait)) return utils::Error(ERROR_recv_stopped);
  exact = true;
  return {};
}
}  // namespace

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

namespace {

// Reads a new-framing body of n bytes into a packet. A body in the layout the
// encoder writes (packet number, Data, Dataplus; each at most once, in that
// order) is read straight into the packet's fields, so a payload is copied
// once, from the stream. Any other body is read whole and parsed as a record,
// which gives it exactly the record parser's meaning and errors.
class BodyReader {
 public:
  BodyReader(Reader& conn, uint64_t n, bool exact) : conn_(conn), left_(n), exact_(exact) {}

  // Read errors are returned as they come; a body that does not parse is
  // reported by ok = false.
  utils::Error Read(Packet& out, bool& ok) {
    ok = true;
    enum Step { kID, kData, kDataplus, kEnd } next = kID;
    while (left_ > 0) {
      uint8_t tag;
      if (auto err = byte(tag)) return err;
      uint64_t v;
      bool fits;
      if (tag == 0x08 && next == kID) {
        if (auto err = varint(v, fits)) return err;
        if (!fits) return fallback(out, ok);
        out.MsgID = v;
        next = kData;
        continue;
      }
      utils::Bytes* field = nullptr;
      if (tag == 0x12 && next <= kData) {
        field = &out.Data;
        next = kDataplus;
      } else if (tag == 0x1a && next <= kDataplus) {
        field = &out.Dataplus;
        next = kEnd;
      } else {
        return fallback(out, ok);
      }
      if (auto err = varint(v, fits)) return err;
      if (!fits || v > left_) return fallback(out, ok);
      if (auto err = ReadBody(conn_, v, *field, exact_)) return err;
      left_ -= v;
      payload_[seg_++] = field;
    }
    return {};
  }

 private:
  utils::Error byte(uint8_t& b) {
    char c;
    if (auto err = conn_.ReadFull(&c, 1)) return err;
    --left_;
    raw_[seg_].push_back(c);
    b = static_cast<uint8_t>(c);
    return {};
  }

  // A varint of the body; fits is false when it is malformed or longer than
  // this reader decodes by itself, or runs past the body.
  utils::Error varint(uint64_t& v, bool& fits) {
    v = 0;
    fits = false;
    for (int i = 0; i < 10; ++i) {
      if (left_ == 0) return {};
      uint8_t b;
      if (auto err = byte(b)) return err;
      if (i == 9 && b > 1) return {};
      v |= uint64_t(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) {
        fits = true;
        return {};
      }
    }
    return {};
  }

  // Reads the rest of the body and parses all of it as a record.
  utils::Error fallback(Packet& out, bool& ok) {
    utils::Bytes rest;
    if (auto err = ReadBody(conn_, left_, rest, exact_)) return err;
    // The body as it came: tag and length bytes around the payloads read.
    utils::Bytes body = std::move(raw_[0]);
    for (int i = 0; i < 2; ++i) {
      if (payload_[i]) body += *payload_[i];
      body += raw_[i + 1];
    }
    body += rest;
    protos::Packet p;
    ok = p.ParseFromString(body);
    if (!ok) return {};
    out.MsgID = p.msgid();
    out.Data = std::move(*p.mutable_data());
    out.Dataplus = std::move(*p.mutable_dataplus());
    return {};
  }

  Reader& conn_;
  uint64_t left_;
  const bool exact_;
  // Tag and length bytes before, between and after the payloads read.
  utils::Bytes raw_[3];
  const utils::Bytes* payload_[2] = {nullptr, nullptr};
  int seg_ = 0;
};

}  // namespace

utils::Result<Packet> RecvPackage(Reader& conn, const BodyGate* gate) {
  char head[8];
  if (auto err = conn.ReadFull(head, 8)) return {{}, err};
  uint64_t n = utils::BytesToUint64(std::string_view(head, 8));
  if (n > max_size) return {{}, utils::Error(ERROR_packet_size_too_big)};
  Packet out;
  out.Size = n;
  bool exact = false;
  if (auto err = Reserve(gate, n, out, exact)) return {{}, err};
  bool ok = true;
  if (auto err = BodyReader(conn, n, exact).Read(out, ok)) {
    // Inside a body any end of the stream is an unexpected one.
    if (err.Text() == ERROR_EOF) err = utils::Error(ERROR_unexpected_EOF);
    MLOG_E_LIMITED("recv remote packet error:%s", err.c_str());
    return {{}, err};
  }
  if (!ok) {
    utils::Error err(ERROR_proto_unmarshal);
    MLOG_E_LIMITED("recv packet proto unmarshal error:%s", err.c_str());
    return {{}, err};
  }
  return {std::move(out), {}};
}

utils::Bytes MarshalPacket_old(uint64_t msgID, const utils::Bytes* data, const utils::Bytes* dataplus) {
  const utils::Bytes& d = OrEmpty(data);
  const utils::Bytes& dp = OrEmpty(dataplus);
  FrameHead fh;
  BuildFrameHead(true, msgID, d.size(), dp.size(), fh);
  return Assemble(fh, d, dp);
}

utils::Result<Packet> RecvPackage_old(Reader& conn, const BodyGate* gate) {
  char lenb[8];
  if (auto err = conn.ReadFull(lenb, 8)) return {{}, err};
  uint64_t t = utils::BytesToUint64(std::string_view(lenb, 8));
  if (t > max_size) return {{}, utils::Error(ERROR_packet_too_long)};
  if (t < 28) return {{}, utils::Error(ERROR_packet_too_small)};
  Packet out;
  bool exact = false;
  if (auto err = Reserve(gate, t - 8, out, exact)) return {{}, err};
  utils::Bytes rest;
  if (auto err = ReadBody(conn, t - 8, rest, exact)) {
    if (err.Text() == ERROR_EOF) err = utils::Error(ERROR_unexpected_EOF);
    return {{}, err};
  }
  // rest holds the frame from offset 8 on.
  uint64_t h = utils::BytesToUint64(std::string_view(rest.data(), 8));
  if (h < 12 || h > t - 16) return {{}, utils::Error(ERROR_head_length)};
  uint32_t netid = static_cast<uint32_t>(utils::BytesToUint64(rest.substr(8, 4) + std::string(4, '\0')));
  if (netid != Netid) return {{}, utils::Error(ERROR_netid)};
  out.Size = t;
  out.MsgID = utils::BytesToUint64(std::string_view(rest.data() + 12, 8));
  // Data: frame bytes 28 .. 16+H; Dataplus: 16+H .. T (offsets in rest are -8).
  out.Data = rest.substr(20, h - 12);
  // Dataplus keeps the frame's own buffer: no second copy of a large body.
  rest.erase(0, 8 + h);
  out.Dataplus = std::move(rest);
  return {std::move(out), {}};
}

}  // namespace marvok::engine
