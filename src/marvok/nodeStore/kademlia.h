// The sorter `Kademlia`: a set of ids, read as unsigned numbers, ordered by
// their XOR distance to a target.
//
// A sorter belongs to the task that made it (no locking); callers make a fresh
// one per computation.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace marvok::nodeStore {

class Kademlia {
 public:
  // capacity is a hint for the list's size.
  explicit Kademlia(size_t capacity = 0);

  // Appends each number not yet in the list (compared as numbers: 00 01 and
  // 01 are the same), in the order given. Stored in minimal bytes.
  void Add(const std::vector<utils::Bytes>& ids);
  void Add(std::string_view id);

  // Sets the target and returns the list nearest first, each entry in its
  // minimal bytes (left-pad to 32 bytes to turn one back into an id).
  const std::vector<utils::Bytes>& Get(std::string_view target);

  size_t Len() const { return nodes.size(); }
  // Strict order: true when entry i is nearer to the target than entry j.
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);

  utils::Bytes findNode;
  std::vector<utils::Bytes> nodes;
};

inline Kademlia NewKademlia(size_t capacity) { return Kademlia(capacity); }

}  // namespace marvok::nodeStore
