// The ratchet's message records: the clear header, its 40-byte encoding and
// the message as it travels (encrypted header, sealed content).
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "marvok/message_center/security_signal/doubleratchet/key.h"
#include "utils/result.h"

namespace marvok::message_center::security_signal::doubleratchet {

inline constexpr size_t MessageHeaderSize = 40;
// A sealed 40-byte header: IV, header, tag.
inline constexpr size_t EncryptedHeaderSize = 88;

struct MessageEncHeader;

struct MessageHeader {
  Key DH{};      // the sender's current ratchet public key
  uint32_t N = 0;   // number of the message in its sending chain
  uint32_t PN = 0;  // length of the sender's previous sending chain

  // N (4 bytes little-endian), PN (4 bytes little-endian), then the 32 bytes of DH.
  MessageEncHeader Encode() const;
  // The same 40 bytes into out.
  void EncodeTo(char out[MessageHeaderSize]) const;
};

struct MessageEncHeader {
  utils::Bytes Bytes;

  // Reads an encoded header back; exactly 40 bytes are required.
  utils::Result<MessageHeader> Decode() const;
};

struct MessageHE {
  utils::Bytes Header;      // the encrypted header (88 bytes)
  utils::Bytes Ciphertext;  // IV, encrypted content, tag
};

}  // namespace marvok::message_center::security_signal::doubleratchet
