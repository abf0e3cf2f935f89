// The engine packet and its two framings on the TCP stream.
//
// New framing: 8-byte little-endian body length, then the packet.proto record.
// Old framing: total length, head length, network number 21, packet number,
// then the two payloads at fixed offsets. A session speaks one framing for its
// whole life. The functions keep no state and are safe from any thread; a
// reader is used by one task at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "marvok/engine/frame_budget.h"
#include "marvok/engine/reader.h"
#include "utils/result.h"

namespace marvok::engine {

class Session;

inline constexpr uint32_t Netid = 21;
// The largest frame length either reader accepts (inclusive).
inline constexpr uint64_t max_size = 1073741824;

inline constexpr const char* ERROR_packet_size_too_big = "packet size too big";
inline constexpr const char* ERROR_packet_too_long =
    "Packet header error packet length greater than maximum";
inline constexpr const char* ERROR_packet_too_small = "Packet header error packet length too small";
inline constexpr const char* ERROR_netid = "netid error";
inline constexpr const char* ERROR_head_length = "Packet header error head length out of range";
inline constexpr const char* ERROR_proto_unmarshal = "proto: cannot parse invalid wire-format data";
inline constexpr const char* ERROR_proto_marshal = "proto: cannot encode packet";

struct Packet {
  uint64_t MsgID = 0;
  // Length as read: body length (new framing) or whole frame length (old).
  uint64_t Size = 0;
  utils::Bytes Data;
  utils::Bytes Dataplus;
  // The session the packet arrived on; not carried on the wire.
  std::shared_ptr<marvok::engine::Session> Session;
  // The share of the node's frame budget that the body holds, given back
  // when the last copy of the packet goes (see FrameBudget).
  std::shared_ptr<void> Hold;
};

// What a receive task passes to a reader: a body of at least the budget's
// small size waits for its announced length from the budget before it is
// read, and is then read into buffers of exactly that length. Without a
// gate a large body's buffer grows as its bytes arrive.
struct BodyGate {
  FrameBudget* budget = nullptr;
  std::function<bool()> stop;  // the wait for the budget gives up when true
  std::function<void()> beforeWait;  // runs before the reader waits for the budget
};
inline constexpr const char* ERROR_recv_stopped = "receive stopped";

// The bytes of a frame around its two payloads: a frame is head, Data, mid,
// Dataplus, so a sender can gather them in one write without copying the
// payloads. Fails (new framing only) when the record is too large to encode.
struct FrameHead {
  char head[28];  // new: length, packet number, Data's tag and length; old: 28 fixed bytes
  size_t headLen = 0;
  char mid[11];  // new: Dataplus's tag and length; old: nothing
  size_t midLen = 0;
};
utils::Error BuildFrameHead(bool oldFraming, uint64_t msgID, size_t dataLen, size_t dataplusLen, FrameHead& out);

// New framing.
utils::Result<utils::Bytes> MarshalPacket(uint64_t msgID, const utils::Bytes* data,
                                          const utils::Bytes* dataplus);
utils::Result<Packet> RecvPackage(Reader& conn, const BodyGate* gate = nullptr);

// Old framing.
utils::Bytes MarshalPacket_old(uint64_t msgID, const utils::Bytes* data, const utils::Bytes* dataplus);
utils::Result<Packet> RecvPackage_old(Reader& conn, const BodyGate* gate = nullptr);

// Reads exactly n bytes, growing the buffer as they arrive so that an announced
// length alone never commits memory.
utils::Error ReadGrowing(Reader& conn, uint64_t n, utils::Bytes& out);

// Hands a received packet's body buffer back once its handler has run, so
// that a later body of at most its size is read into it without a fresh
// allocation and zero-filling. The process keeps a few such buffers of
// medium size (kept memory is bounded whatever peers send); others are
// simply freed.
void RecycleBody(utils::Bytes&& body);
// Buffers kept now; for tests.
size_t RecycledBodies();

}  // namespace marvok::engine
