// Group records: `GroupInfo`, the member-list entry `GroupMember` with its
// role, the versioned `GroupMemberList`, a member's read mark
// `GroupReceiptMsg` and the member-list upload answer `ResultMsg`, with their
// conversions to and from the wire schema group_info.proto. The request
// envelope `GroupBufMsg` has no record: its users work on the wire message
// (velqim::imnew::protos::GroupBufMsg) with Marshal and Unmarshal.
//
// Conversions copy every field unchanged and validate nothing. Records are
// plain values; every operation is stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marvok/nodeStore/addr.h"
#include "utils/result.h"

namespace velqim::imnew::bean {

using marvok::nodeStore::AddressNet;

inline constexpr const char* ERROR_group_info_is_nil = " group info is nil";
inline constexpr const char* ERROR_group_receipt_is_nil = " group receipt message is nil";
inline constexpr const char* ERROR_result_msg_is_nil = " ResultMsg message is nil";

// A member's role; values outside the list pass unchanged.
using GroupMember_Member_Status = int32_t;
inline constexpr GroupMember_Member_Status GroupMember_OWNER = 0;
inline constexpr GroupMember_Member_Status GroupMember_ADMIN = 1;
inline constexpr GroupMember_Member_Status GroupMember_MASSES = 2;
inline constexpr GroupMember_Member_Status GroupMember_DEL = 3;

struct GroupInfo {
  AddressNet GroupId;
  AddressNet Sender;
  AddressNet Owner;
  utils::Bytes NickName;
  utils::Bytes Img;
  utils::Bytes Announcement;
  utils::Bytes Notices;
  utils::Bytes QrCode;
  utils::Bytes Edpuk;
  utils::Bytes CurPuk;
  utils::Bytes Sign;
  int64_t Version = 0;
  utils::Bytes Content;
  int64_t CreateTime = 0;

  utils::Result<utils::Bytes> Proto() const;

  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};

struct GroupMember {
  AddressNet GroupId;
  AddressNet MemberId;
  GroupMember_Member_Status MemberStatus = GroupMember_OWNER;
  utils::Bytes MemberImg;
  utils::Bytes NickName;
  utils::Bytes MemberEdpuk;
  utils::Bytes EncryptToken;
  int64_t CreateTime = 0;

  friend bool operator==(const GroupMember&, const GroupMember&) = default;
};

struct GroupMemberList {
  AddressNet GroupId;
  int64_t Version = 0;
  utils::Bytes Sender;
  utils::Bytes Edpuk;
  utils::Bytes CurPuk;
  utils::Bytes Sign;
  std::vector<GroupMember> List;

  // No bytes when the encoder fails.
  utils::Result<utils::Bytes> Proto() const;

  friend bool operator==(const GroupMemberList&, const GroupMemberList&) = default;
};

struct GroupReceiptMsg {
  AddressNet GroupId;
  AddressNet MemberId;
  int64_t Read = 0;

  utils::Result<utils::Bytes> Proto() const;

  friend bool operator==(const GroupReceiptMsg&, const GroupReceiptMsg&) = default;
};

struct ResultMsg {
  int32_t Code = 0;
  std::string Msg;

  utils::Result<utils::Bytes> Proto() const;

  friend bool operator==(const ResultMsg&, const ResultMsg&) = default;
};

// Ed25519 check of `Sign` under the record's own `Edpuk` over its encoding
// with `Sign` empty. False for a key that is not 32 bytes or a signature not
// 64 bytes.
bool VerifyGroupInfoSign(const GroupInfo& g);
// Ed25519 check of `Sign` under the list's `Edpuk` over its encoding with
// `Version` 0 and `Sign` empty (the uploader signs before the storing node
// numbers the list). Same false results as above.
bool VerifyGroupMemberListSign(const GroupMemberList& l);

// Absent input: ERROR_group_info_is_nil. Undecodable: the decoder's error.
utils::Result<std::optional<GroupInfo>> ParseGroupInfo(std::optional<std::string_view> bs);
// Absent input: neither list nor error (no list found).
utils::Result<std::optional<GroupMemberList>> ParseGroupMemberList(std::optional<std::string_view> bs);
// Absent input: ERROR_group_receipt_is_nil.
utils::Result<std::optional<GroupReceiptMsg>> ParseGroupReceiptMsg(std::optional<std::string_view> bs);
// Absent input: ERROR_result_msg_is_nil.
utils::Result<std::optional<ResultMsg>> ParseReusltMsg(std::optional<std::string_view> bs);

}  // namespace velqim::imnew::bean
