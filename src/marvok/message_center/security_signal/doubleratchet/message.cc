#include "marvok/message_center/security_signal/doubleratchet/message.h"

#include <algorithm>
#include <string>

#include "marvok/message_center/security_signal/doubleratchet/errors.h"

namespace marvok::message_center::security_signal::doubleratchet {
namespace {

void PutUint32LE(char* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t GetUint32LE(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}

}  // namespace

void MessageHeader::EncodeTo(char out[MessageHeaderSize]) const {
  PutUint32LE(out, N);
  PutUint32LE(out + 4, PN);
  std::copy(DH.begin(), DH.end(), out + 8);
}

MessageEncHeader MessageHeader::Encode() const {
  MessageEncHeader h;
  h.Bytes.resize(MessageHeaderSize);
  EncodeTo(h.Bytes.data());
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
