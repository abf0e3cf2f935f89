#include "marvok/nodeStore/kademlia.h"

#include <algorithm>
#include <unordered_set>

#include "marvok/nodeStore/bigint.h"

namespace marvok::nodeStore {

Kademlia::Kademlia(size_t capacity) { nodes.reserve(capacity); }

void Kademlia::Add(std::string_view id) {
  utils::Bytes n = TrimLeadingZeros(id);
  // Entries are stored trimmed, so equal numbers have equal bytes.
  if (std::find(nodes.begin(), nodes.end(), n) != nodes.end()) return;
  nodes.push_back(std::move(n));
}

void Kademlia::Add(const std::vector<utils::Bytes>& ids) {
  // One set for the whole batch keeps a large batch linear.
  std::unordered_set<utils::Bytes> seen(nodes.begin(), nodes.end());
  for (const auto& id : ids) {
    utils::Bytes n = TrimLeadingZeros(id);
    if (seen.insert(n).second) nodes.push_back(std::move(n));
  }
}

bool Kademlia::Less(size_t i, size_t j) const {
  return CompareDistance(nodes[i], nodes[j], findNode) < 0;
}

void Kademlia::Swap(size_t i, size_t j) { std::swap(nodes[i], nodes[j]); }

const std::vector<utils::Bytes>& Kademlia::Get(std::string_view target) {
  findNode = utils::Bytes(target);
  // The comparator is a strict weak order (distinct numbers have distinct
  // distances to one target), so the order is unique.
  std::sort(nodes.begin(), nodes.end(), [this](const utils::Bytes& a, const utils::Bytes& b) {
    return CompareDistance(a, b, findNode) < 0;
  });
  return nodes;
}

}  // namespace marvok::nodeStore
