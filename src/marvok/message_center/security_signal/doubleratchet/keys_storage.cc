#include "marvok/message_center/security_signal/doubleratchet/keys_storage.h"

#include <algorithm>
#include <vector>

namespace marvok::message_center::security_signal::doubleratchet {

utils::Result<SkippedKeys> KeysStorageInMemory::All() const {
  std::lock_guard<std::mutex> lock(mu_);
  SkippedKeys out;
  for (const auto& [pubKey, inner] : keys_) {
    auto& dst = out[pubKey];
    for (const auto& [n, k] : inner) dst.emplace(n, k.messageKey);
  }
  return {std::move(out), {}};
}

utils::Result<uint64_t> KeysStorageInMemory::Count(const Key& pubKey) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(pubKey);
  return {it == keys_.end() ? 0 : static_cast<uint64_t>(it->second.size()), {}};
}

utils::Error KeysStorageInMemory::DeleteMk(const Key& pubKey, uint64_t msgNum) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(pubKey);
  if (it == keys_.end()) return {};
  it->second.erase(msgNum);
  if (it->second.empty()) keys_.erase(it);
  return {};
}

utils::Error KeysStorageInMemory::DeleteOldMks(const utils::Bytes& sessionID, uint64_t deleteUntilSeqKey) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [pubKey, inner] : keys_) {
    std::erase_if(inner, [&](const auto& e) {
      return e.second.sessionID == sessionID && e.second.seqNum <= deleteUntilSeqKey;
    });
  }
  return {};
}

utils::Result<FoundKey> KeysStorageInMemory::Get(const Key& pubKey, uint64_t msgNum) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = keys_.find(pubKey);
  if (it == keys_.end()) return {{}, {}};
  auto jt = it->second.find(msgNum);
  if (jt == it->second.end()) return {{}, {}};
  return {FoundKey{jt->second.messageKey, true}, {}};
}

utils::Error KeysStorageInMemory::Put(const utils::Bytes& sessionID, const Key& pubKey, uint64_t msgNum,
                                      const Key& mk, uint64_t seqNum) {
  std::lock_guard<std::mutex> lock(mu_);
  keys_[pubKey][msgNum] = InMemoryKey{mk, seqNum, sessionID};
  return {};
}

utils::Error KeysStorageInMemory::TruncateMks(const utils::Bytes& sessionID, int64_t maxKeys) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint64_t> seqs;
  for (const auto& [pubKey, inner] : keys_)
    for (const auto& [n, k] : inner)
      if (k.sessionID == sessionID) seqs.push_back(k.seqNum);
  const int64_t count = static_cast<int64_t>(seqs.size());
  if (count <= maxKeys) return {};
  const size_t drop = maxKeys < 0 ? seqs.size() : static_cast<size_t>(count - maxKeys);
  std::sort(seqs.begin(), seqs.end());
  // Every key whose sequence number is among the `drop` smallest goes.
  const uint64_t last = seqs[drop - 1];
  for (auto& [pubKey, inner] : keys_) {
    std::erase_if(inner, [&](const auto& e) { return e.second.sessionID == sessionID && e.second.seqNum <= last; });
  }
  return {};
}

}  // namespace marvok::message_center::security_signal::doubleratchet
