/*
 * Converts an election identity to and from its protobuf form, derives a group's candidate ids and
 * reads answers as booleans, keeping no state but one constant table of offsets.
 */
#include "velqim/imnew/imraft/records.h"

#include "marvok/nodeStore/bigint.h"
#include "marvok/nodeStore/quarter.h"
#include "velqim/imnew/protos/group_raft.pb.h"
#include "velqim/imnew/protos/wire.h"

namespace velqim::imnew::imraft {

utils::Result<utils::Bytes> GroupRaftNode::Proto() const {
  protos::GroupRaftNode w;
  w.set_group_id(Group_ID);
  w.set_id(ID);
  return protos::Marshal(w);
}

utils::Result<std::optional<GroupRaftNode>> ParseGroupRaft(std::optional<std::string_view> bs) {
  if (!bs) return {std::nullopt, utils::Error(ERROR_node_info_is_nil)};
  protos::GroupRaftNode w;
  if (auto err = protos::Unmarshal(*bs, &w)) return {std::nullopt, err};
  GroupRaftNode n;
  // CurrentNetAddr stays empty, since the message does not carry it.
  n.Group_ID = w.group_id();
  n.ID = w.id();
  return {std::move(n), {}};
}

std::vector<AddressNet> GetCandidateAddrNetByAddrNet(const AddressNet& id) {
  // floor(max / 5) * k for k = 1..4: the bytes 0x33, 0x66, 0x99, 0xcc repeated.
  static const std::vector<utils::Bytes> offsets = marvok::nodeStore::initData(5);
  std::vector<AddressNet> out;
  out.reserve(5);
  out.push_back(id);
  for (const auto& off : offsets) {
    utils::Bytes x = marvok::nodeStore::XorUint(id, off);
    // An id that begins with 0x33 gives a leading zero byte with the first offset, which a number
    // form can drop; padding restores the 32 bytes that ids are compared by.
    if (x.size() < 32) x.insert(0, 32 - x.size(), '\0');
    out.push_back(std::move(x));
  }
  return out;
}

bool ParseBoolAnswer(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace velqim::imnew::imraft
