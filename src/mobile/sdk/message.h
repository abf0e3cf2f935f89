// `P2PMessage`: the JSON record of a direct text message, as it travels in
// message 1000 (signed, the text encrypted) and as it sits on the delivery
// queue (the text in clear). Its signature covers the record's canonical JSON
// text with "sign" empty, so a receiver that writes the parsed record again
// gets those same bytes.
//
// Plain values and stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace mobile::sdk {

struct P2PMessage {
  int64_t Id = 0;         // "id": the caller's message id; the version in a user-info echo
  int64_t Type = 0;       // "type": MsgTypeNormal, MsgTypeUpdateUserInfo or MsgTypeGroupMsgRecive
  std::string From;       // "from": sender's id, Base58
  std::string To;         // "to": receiver's id, Base58, as the caller gave it
  std::string Reach;      // "reach": empty on the wire; "true"/"false" in echoes
  std::string EDPuk;      // "edpuk": sender's Ed25519 public key, lower-case hex
  std::string CurPuk;     // "curpuk": sender's X25519 public key, lower-case hex
  std::string Sign;       // "sign": Ed25519 signature, lower-case hex
  std::string Message;    // "message": hex cipher text on the wire; the text on the queue
  int64_t Time = 0;       // "time": Unix seconds
  bool Protobuf = false;  // "protobuf": true only in the group-pull notice

  static const utils::json::Fields<P2PMessage>& JsonFields();
  // The canonical JSON text.
  std::string Json() const;
  // The signed text: the JSON text with "sign" empty.
  std::string SignedText() const;

  friend bool operator==(const P2PMessage&, const P2PMessage&) = default;
};

// The record of a JSON text; on failure the reader's error is printed on the
// plain console logger and nothing is returned.
std::optional<P2PMessage> ParseP2PMessage(std::string_view bytes);
// A JSON list of records, likewise.
std::optional<std::vector<P2PMessage>> ParseP2PMessages(std::string_view bytes);

}  // namespace mobile::sdk
