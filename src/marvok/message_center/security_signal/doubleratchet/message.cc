#include "marvok/message_center/security_signal/doubleratchet/message.h"

#include <string>

#include "marvok/message_center/security_signal/doubleratchet/errors.h"

namespace marvok::message_center::security_signal::doubleratchet {
namespace {

void PutUint32LE(utils::Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t GetUint32LE(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

MessageEncHeader MessageHeader::Encode() const {
  MessageEncHeader h;
  h.Bytes.reserve(MessageHeaderSize);
  PutUint32LE(h.Bytes, N);
  PutUint32LE(h.Bytes, PN);
  h.Bytes.append(reinterpret_cast<const char*>(DH.data()), DH.size());
  return h;
}

utils::Result<MessageHeader> MessageEncHeader::Decode() const {
  if (Bytes.size() != MessageHeaderSize)
    return {{}, Errorf(ERROR_header_length, {std::to_string(Bytes.size())})};
  MessageHeader h;
  h.N = GetUint32LE(Bytes.data());
  h.PN = GetUint32LE(Bytes.data() + 4);
  h.DH = Key::FromBytes(std::string_view(Bytes).substr(8));
  return {h, {}};
}

}  // namespace marvok::message_center::security_signal::doubleratchet
