/*
 * Builds the byte keys under which user and group records are stored, and holds one process-wide
 * pointer to a marvok Area. Each key is a prefix constant followed by addresses and, for some
 * records, version numbers, joined by a single helper. Versions enter a key either as decimal text
 * or as a compact binary form, depending on the builder. The builders share no state, while the
 * Area pointer is read and replaced under a mutex.
 */
#include "velqim/imnew/imconfig/imconfig.h"

#include <mutex>

namespace velqim::imnew::imconfig {

namespace {

// Parts are joined with no separator or length, so a key does not show where one ends and the next
// begins; omitted parts add nothing.
utils::Bytes Cat(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
  utils::Bytes out;
  out.reserve(a.size() + b.size() + c.size() + d.size());
  out.append(a).append(b).append(c).append(d);
  return out;
}

// Guards the pointer itself, not the use of the Area behind it.
std::mutex g_areaMu;
// Never destroyed: the area's loops may still run while the process exits.
std::shared_ptr<marvok::Area>& g_area = *new std::shared_ptr<marvok::Area>;

}  // namespace

// Returns a copy, null until SetArea has stored one, so a caller keeps its Area alive even if the
// pointer is replaced meanwhile.
std::shared_ptr<marvok::Area> Area() {
  std::lock_guard<std::mutex> g(g_areaMu);
  return g_area;
}

void SetArea(std::shared_ptr<marvok::Area> area) {
  std::lock_guard<std::mutex> g(g_areaMu);
  g_area = std::move(area);
}

// There is no zero padding, so in byte order "10" comes before "9".
std::string Decimal(int64_t n) { return std::to_string(n); }

// Encodes the version as a UTF-8 code point where one exists: 300 (0x12c) becomes c4 ac.
utils::Bytes VersionKeyBytes(uint64_t version) {
  utils::Bytes out;
  if (version <= 0xffffffffull) {
    uint32_t cp = static_cast<uint32_t>(version);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
      return out;
    }
    if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      return out;
    }
    // Surrogates d800 to dfff have no valid UTF-8 form and drop through to the fixed-width form
    // below.
    if (cp < 0x10000 && (cp < 0xd800 || cp > 0xdfff)) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      return out;
    }
    if (cp >= 0x10000 && cp <= 0x10ffff) {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      return out;
    }
  }
  // The byte ff never occurs in UTF-8, so this nine-byte form, ff plus the version in big-endian
  // order, cannot equal a shorter one.
  out.push_back(static_cast<char>(0xff));
  for (int i = 7; i >= 0; i--) out.push_back(static_cast<char>(version >> (8 * i)));
  return out;
}

utils::Bytes BuildDBKeyUserinfo(const AddressNet& user) { return Cat(DBKEYPRE_userinfo, user); }
utils::Bytes BuildDBKeyUserFriendList(const AddressNet& user) { return Cat(DBKEYPRE_user_friend_list, user); }
utils::Bytes BuildDBKeyUserMsgList(const AddressNet& receiver) { return Cat(DBKEY_user_msg_list, receiver); }
// Order matters: swapping sender and receiver generally gives another key.
utils::Bytes BuildDBKeyUserMsg(const AddressNet& sender, const AddressNet& receiver) {
  return Cat(DBKEY_user_msg, sender, receiver);
}
utils::Bytes BuildDBKeyUserMsgReceipt(const AddressNet& sender, const AddressNet& receiver) {
  return Cat(DBKEY_user_msg_receipt, sender, receiver);
}
utils::Bytes BuildDBKeyUserMsgMember(const AddressNet& sender, const AddressNet& receiver, uint64_t version) {
  return Cat(DBKEYPRE_user_msg_member, sender, receiver, VersionKeyBytes(version));
}
utils::Bytes BuildDBKeyGroupinfo(const AddressNet& group) { return Cat(DBKEYPRE_groupinfo, group); }
utils::Bytes BuildDBKeyGroupMsg(const AddressNet& group, int64_t listVersion) {
  return Cat(DBKEYPRE_group_msg, group, Decimal(listVersion));
}
// Shares its prefix with BuildDBKeyGroupMsg, with the member address in place of the list version.
utils::Bytes BuildDBKeyGroupMemberMsgVer(const AddressNet& group, const AddressNet& member) {
  return Cat(DBKEYPRE_group_msg, group, member);
}
utils::Bytes BuildDBKeyGroupMemberList(const AddressNet& group) { return Cat(DBKEYPRE_group_member_list, group); }
// Uses the same prefix as BuildDBKeyUserMsgMember, but writes its versions in decimal.
utils::Bytes BuildDBKeyGroupMsgMember(const AddressNet& group, int64_t listVersion, int64_t msgVersion) {
  return Cat(DBKEYPRE_user_msg_member, group, Decimal(listVersion), Decimal(msgVersion));
}
utils::Bytes BuildDBKeyGroupVersion(const AddressNet& group) { return Cat(DBKEYPRE_group_version, group); }
utils::Bytes BuildDBKeyGroupMsgVersion(const AddressNet& group) { return Cat(DBKEYPRE_group_msg_version, group); }
utils::Bytes BuildDBKeyGroupList(const AddressNet& user) { return Cat(DBKEYPRE_group_list, user); }

}  // namespace velqim::imnew::imconfig
