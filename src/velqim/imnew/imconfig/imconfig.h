// Settings of the IM layer: the store directory, the store's key prefixes,
// the limits of the store operations, and the builders of every store key.
//
// A key is a one-byte prefix followed by raw 32-byte ids and numbers with no
// separator. Everything here is constant or a pure function; safe from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "marvok/nodeStore/addr.h"
#include "utils/result.h"

namespace marvok {
class Area;
}  // namespace marvok

namespace velqim::imnew::imconfig {

using marvok::nodeStore::AddressNet;

// The started network area through which the process's IM layer sends:
// written once by the IM start before the store opens and before any handler
// is registered, only read afterwards (null before). Safe from any thread.
std::shared_ptr<marvok::Area> Area();
void SetArea(std::shared_ptr<marvok::Area> area);

// Directory of the IM store, relative to the working directory.
inline constexpr const char* LEVELDB_name = "imdb";

inline constexpr std::string_view DBKEYPRE_userinfo{"\x01", 1};
inline constexpr std::string_view DBKEYPRE_user_friend_list{"\x02", 1};
inline constexpr std::string_view DBKEY_user_msg_list{"\x03", 1};
inline constexpr std::string_view DBKEY_user_msg{"\x04", 1};
inline constexpr std::string_view DBKEY_user_msg_receipt{"\x05", 1};
inline constexpr std::string_view DBKEYPRE_groupinfo{"\x08", 1};
inline constexpr std::string_view DBKEYPRE_group_msg{"\x0a", 1};
inline constexpr std::string_view DBKEYPRE_group_member_list{"\x0c", 1};
inline constexpr std::string_view DBKEYPRE_user_msg_member{"\x0d", 1};
inline constexpr std::string_view DBKEYPRE_group_version{"\x0e", 1};
inline constexpr std::string_view DBKEYPRE_group_msg_version{"\x0f", 1};
// Defined with the others; no key family uses it.
inline constexpr std::string_view DBKEYPRE_group_member_msg_ver{"\x10", 1};
inline constexpr std::string_view DBKEYPRE_group_list{"\x11", 1};
// The hash of every user whose info was stored.
inline constexpr std::string_view DBKEY_user_list{"U", 1};

// Unread direct messages per sender and group messages per pull.
inline constexpr int64_t Page_count = 100;
// Expiry of a receiver's sender set, seconds (30 days).
inline constexpr int64_t Msg_expire = 2592000;
// A direct message this many or more versions below the receiver's read mark
// is not stored.
inline constexpr uint64_t Msg_MAX_limit = 1000;
// Largest member list that is stored, and the answer to a longer one.
inline constexpr size_t Max_Group_Member_Len = 100;
inline constexpr int32_t ERROR_GROUP_MAX_LEN = 50001;
inline constexpr const char* ERROR_GROUP_MAX_LEN_Msg = "成员最大数量超出限制(100)";
// Nickname limit; no operation checks it.
inline constexpr int NickName_max_length = 16;
inline constexpr const char* ERROR_length_over_max = "nickname length over max";

// Base-10 text of n, a minus only when negative.
std::string Decimal(int64_t n);

// The key bytes of a direct message's version: the UTF-8 form of its low 32
// bits read as a code point. A version that has no such distinct form (one of
// 2^32 or more, whose low bits would repeat a smaller version's key, or one
// whose low bits are a surrogate, negative or above U+10FFFF) is written as
// 0xff followed by its 8 bytes big-endian; 0xff never occurs in UTF-8, so no
// two versions share a key.
utils::Bytes VersionKeyBytes(uint64_t version);

utils::Bytes BuildDBKeyUserinfo(const AddressNet& user);
utils::Bytes BuildDBKeyUserFriendList(const AddressNet& user);
utils::Bytes BuildDBKeyUserMsgList(const AddressNet& receiver);
utils::Bytes BuildDBKeyUserMsg(const AddressNet& sender, const AddressNet& receiver);
utils::Bytes BuildDBKeyUserMsgReceipt(const AddressNet& sender, const AddressNet& receiver);
utils::Bytes BuildDBKeyUserMsgMember(const AddressNet& sender, const AddressNet& receiver, uint64_t version);
utils::Bytes BuildDBKeyGroupinfo(const AddressNet& group);
utils::Bytes BuildDBKeyGroupMsg(const AddressNet& group, int64_t listVersion);
utils::Bytes BuildDBKeyGroupMemberMsgVer(const AddressNet& group, const AddressNet& member);
utils::Bytes BuildDBKeyGroupMemberList(const AddressNet& group);
utils::Bytes BuildDBKeyGroupMsgMember(const AddressNet& group, int64_t listVersion, int64_t msgVersion);
utils::Bytes BuildDBKeyGroupVersion(const AddressNet& group);
utils::Bytes BuildDBKeyGroupMsgVersion(const AddressNet& group);
utils::Bytes BuildDBKeyGroupList(const AddressNet& user);

}  // namespace velqim::imnew::imconfig
