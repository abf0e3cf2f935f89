// The election's records and rules that hold no state: a node's identity in
// a group's election (its wire form), the five candidate ids of a group, how
// an answer reads as a boolean, and the majorities of a cluster.
//
// Thread safety: every function here is pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "marvok/nodeStore/addr.h"
#include "utils/result.h"

namespace velqim::imnew::imraft {

using marvok::nodeStore::AddressNet;

inline constexpr const char* ERROR_node_info_is_nil = " NodeInfo is nil";

// The largest 256-bit number, base of the candidate ids.
inline constexpr const char* Str_maxNumber = "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";

// Election states.
inline constexpr int64_t state_follower = 0;
inline constexpr int64_t state_candidate = 1;
inline constexpr int64_t state_leader = 2;

// Reasons of `reDefault`.
inline constexpr int reDefault_lost = 1;
inline constexpr int reDefault_leader = 2;
inline constexpr int reDefault_heartbeat = 3;

// A node's identity in one group's election.
struct GroupRaftNode {
  AddressNet Group_ID;
  AddressNet ID;              // the id under which this node holds the state
  AddressNet CurrentNetAddr;  // this node's own network id; never on the wire

  // Wire form: Group_ID and ID.
  utils::Result<utils::Bytes> Proto() const;
};

// Absent content: ERROR_node_info_is_nil. Bytes that do not decode: the
// decoder's error.
utils::Result<std::optional<GroupRaftNode>> ParseGroupRaft(std::optional<std::string_view> bs);

// The five candidate ids of a group: the id, then the id XOR k * floor(max/5)
// for k = 1..4, each left-padded to 32 bytes.
std::vector<AddressNet> GetCandidateAddrNetByAddrNet(const AddressNet& id);

// "1", "t", "T", "TRUE", "true", "True" are true; anything else false.
bool ParseBoolAnswer(std::string_view s);

// Whether a vote of `vote` wins with a cluster of `raftCount` (more than
// the whole-number half), and the acknowledgements a commit needs.
inline bool VoteWins(int64_t vote, int64_t raftCount) { return vote > raftCount / 2; }
inline int64_t CommitThreshold(int64_t raftCount) { return raftCount / 2; }

}  // namespace velqim::imnew::imraft
