// The IM layer's signed envelope `UserMessage` and its list `UserMessageList`:
// profiles, friend and group lists, offline and group messages, receipts and
// pulls all travel in them. Conversions to and from the wire schema
// usermessage.proto, the wire-form signature check, the JSON form with its
// signature check, and the plain-layout signature helpers.
//
// Records are plain values; every operation is stateless and safe from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "marvok/nodeStore/addr.h"
#include "utils/json.h"
#include "utils/result.h"

namespace velqim::imnew::bean {

using marvok::nodeStore::AddressNet;

inline constexpr const char* ERROR_user_is_nil = " user is nil";

struct UserMessage {
  AddressNet From;
  AddressNet To;
  utils::Bytes EDPuk;
  utils::Bytes CurPuk;
  utils::Bytes Sign;
  uint64_t Version = 0;
  utils::Bytes Content;
  uint64_t Time = 0;

  // The wire encoding (canonical).
  utils::Result<utils::Bytes> Proto() const;
  // Ed25519 check of `Sign` by `EDPuk` over the wire encoding with `Sign`
  // empty. False for a key that is not 32 bytes or a signature not 64 bytes.
  bool Verify_UserMsg() const;
  // From, To, EDPuk, CurPuk, Sign, Version (8 bytes LE), Content, Time (8 bytes
  // LE), with no tags or lengths.
  utils::Bytes Serialize() const;
  utils::Bytes GetSign() const { return Serialize(); }
  // Ed25519 check of `Sign` by `EDPuk` over `Serialize` with `Sign` empty.
  bool CheckSign() const;
  // The id of `EDPuk`.
  AddressNet GetFromAddr() const;

  // The JSON form (a group-message pull is signed over it): the keys "From",
  // "To", "EDPuk", "CurPuk", "Sign", "Version", "Content", "Time" in this
  // order, byte strings as standard Base64 and an empty one as null, numbers
  // in decimal, by the canonical writer's rules (utils/json.h).
  utils::Bytes Json() const;
  static const utils::json::Fields<UserMessage>& JsonFields();
  // Ed25519 check of `Sign` by `EDPuk` over the JSON form with `Sign` empty
  // (so written as null). False for a key that is not 32 bytes or a signature
  // not 64 bytes.
  bool VerifyJson() const;

  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};

struct UserMessageList {
  std::vector<UserMessage> List;
  bool InGroup = false;
  int64_t Read = 0;

  utils::Result<utils::Bytes> Proto() const;

  friend bool operator==(const UserMessageList&, const UserMessageList&) = default;
};

// Absent input: no record and ERROR_user_is_nil. Bytes that do not decode: no
// record and the decoder's error.
utils::Result<std::optional<UserMessage>> ParseUserMessage(std::optional<std::string_view> bs);

// Absent input: neither list nor error (nothing received). Bytes that do not
// decode: no list and the decoder's error.
utils::Result<std::optional<UserMessageList>> ParseUserMessageList(std::optional<std::string_view> bs);

}  // namespace velqim::imnew::bean
