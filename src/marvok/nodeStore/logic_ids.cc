#include "marvok/nodeStore/logic_ids.h"

#include <algorithm>
#include <unordered_set>

#include "marvok/nodeStore/bigint.h"
#include "utils/utils.h"

namespace marvok::nodeStore {

LogicNumBuider::LogicNumBuider(utils::Bytes id, uint32_t level) : id(std::move(id)), level(level) {}

LogicNumBuider::Targets LogicNumBuider::GetNodeNetworkNum() {
  std::string hex = utils::Hex(id);
  {
    utils::ReaderMutexLock lk(lock);
    if (!idStr.empty() && idStr == hex) return ids;
  }
  auto fresh = std::make_shared<std::vector<utils::Bytes>>();
  fresh->reserve(level);
  for (uint32_t i = 0; i < level; i++) fresh->push_back(FlipBit(id, i));
  utils::WriterMutexLock lk(lock);
  idStr = std::move(hex);
  ids = std::move(fresh);
  return ids;
}

Ids::Ids(utils::Bytes root, uint32_t level)
    : root(root), ids(level), logicNumBuider(std::move(root), level) {}

Ids::AddResult Ids::AddId(std::string_view id) {
  AddResult res;
  if (count <= 0) {
    for (auto& slot : ids) slot.assign(id);
    count++;
    res.changed = true;
    return res;
  }
  auto targets = logicNumBuider.GetNodeNetworkNum();
  // Distinct displaced holders in the order they were first displaced; an
  // offer displaces few distinct holders, so a linear search is enough.
  std::vector<utils::Bytes> displaced;
  for (size_t i = 0; i < ids.size(); i++) {
    // Compared as numbers: a slot changes only to a strictly nearer id, so an
    // id equal to its holder (whatever its length) keeps the slot as it is.
    if (CompareDistance(id, ids[i], (*targets)[i]) < 0) {
      if (std::find(displaced.begin(), displaced.end(), ids[i]) == displaced.end())
        displaced.push_back(std::move(ids[i]));
      ids[i].assign(id);
      res.changed = true;
    }
  }
  for (auto& d : displaced)
    if (std::find(ids.begin(), ids.end(), d) == ids.end()) res.removeIDs.push_back(std::move(d));
  if (res.changed) count++;
  return res;
}

std::vector<utils::Bytes> Ids::GetIds() const {
  std::vector<utils::Bytes> out;
  if (count <= 0) return out;
  std::unordered_set<utils::Bytes> seen;
  for (const auto& s : ids)
    if (seen.insert(s).second) out.push_back(s);
  return out;
}

utils::Bytes Ids::GetIndex(size_t index) const {
  if (count <= 0 || index >= ids.size()) return {};
  return ids[index];
}

}  // namespace marvok::nodeStore
