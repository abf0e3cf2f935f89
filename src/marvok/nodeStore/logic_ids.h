// Logic slots: for a root id and each bit position i, the slot target is the
// root with bit i flipped, and slot i of a slot table holds the offered id
// nearest to that target.
//
// `LogicNumBuider` computes and caches the targets of one root; its cache is
// guarded by its own lock, so one builder may serve several tasks. A slot
// table `Ids` belongs to the task that made it (no locking).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.h"
#include "utils/shared_mutex.h"
#include "utils/thread_annotations.h"

namespace marvok::nodeStore {

class LogicNumBuider {
 public:
  using Targets = std::shared_ptr<const std::vector<utils::Bytes>>;

  LogicNumBuider(utils::Bytes id, uint32_t level);

  // The `level` targets: target i = root XOR 2^i, in its minimal bytes (not
  // padded). Computed once per root and shared afterwards.
  Targets GetNodeNetworkNum();

 private:
  utils::SharedMutex lock;
  const utils::Bytes id;
  const uint32_t level;
  std::string idStr GUARDED_BY(lock);  // hex of the root at the last computation: the cache key
  Targets ids GUARDED_BY(lock);
};

inline LogicNumBuider NewLogicNumBuider(utils::Bytes id, uint32_t level) {
  return LogicNumBuider(std::move(id), level);
}

class Ids {
 public:
  // `level` empty slots over `root`.
  Ids(utils::Bytes root, uint32_t level);

  struct AddResult {
    bool changed = false;
    // Holders displaced by this offer that now hold no slot at all.
    std::vector<utils::Bytes> removeIDs;
  };

  // Offers an id: the first offer fills every slot; later ones take each slot
  // to whose target they are strictly nearer than its holder.
  AddResult AddId(std::string_view id);

  // The distinct slot holders (empty before the first offer).
  std::vector<utils::Bytes> GetIds() const;
  // The holder of slot `index`; empty when nothing was offered or out of range.
  utils::Bytes GetIndex(size_t index) const;

  int64_t Count() const { return count; }
  const utils::Bytes& Root() const { return root; }

 private:
  utils::Bytes root;
  std::vector<utils::Bytes> ids;
  int64_t count = 0;
  LogicNumBuider logicNumBuider;
};

inline Ids NewIds(utils::Bytes root, uint32_t level) { return Ids(std::move(root), level); }

}  // namespace marvok::nodeStore
