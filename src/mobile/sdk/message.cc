/*
 * Turns message records into JSON and back through one field table. SignedText runs a changed copy
 * through the same writer as Json, so signer and verifier get the same bytes from equal records.
 */
#include "mobile/sdk/message.h"

#include "utils/plainlog.h"

namespace mobile::sdk {

// Signatures cover text written with these keys: renaming one changes the signed bytes, and
// earlier signatures no longer match.
const utils::json::Fields<P2PMessage>& P2PMessage::JsonFields() {
  static const utils::json::Fields<P2PMessage> f = utils::json::Fields<P2PMessage>()
                                                        .Add("id", &P2PMessage::Id)
                                                        .Add("type", &P2PMessage::Type)
                                                        .Add("from", &P2PMessage::From)
                                                        .Add("to", &P2PMessage::To)
                                                        .Add("reach", &P2PMessage::Reach)
                                                        .Add("edpuk", &P2PMessage::EDPuk)
                                                        .Add("curpuk", &P2PMessage::CurPuk)
                                                        .Add("sign", &P2PMessage::Sign)
                                                        .Add("message", &P2PMessage::Message)
                                                        .Add("time", &P2PMessage::Time)
                                                        .Add("protobuf", &P2PMessage::Protobuf);
  return f;
}

std::string P2PMessage::Json() const { return utils::json::Marshal(*this); }

// Clears Sign on a copy, so records that differ only in Sign, say empty and "ab12", give the same
// text.
std::string P2PMessage::SignedText() const {
  P2PMessage m = *this;
  m.Sign.clear();
  return m.Json();
}

std::optional<P2PMessage> ParseP2PMessage(std::string_view bytes) {
  P2PMessage m;
  if (auto err = utils::json::Unmarshal(bytes, m)) {
    PLOGLN_LIMITED(err.Text());
    return std::nullopt;
  }
  return m;
}

// One failure rejects the whole list. nullopt means unreadable text, which callers must tell apart
// from a list with no records.
std::optional<std::vector<P2PMessage>> ParseP2PMessages(std::string_view bytes) {
  std::vector<P2PMessage> list;
  if (auto err = utils::json::Unmarshal(bytes, list)) {
    PLOGLN_LIMITED(err.Text());
    return std::nullopt;
  }
  return list;
}

}  // namespace mobile::sdk
