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

utils::Result<std::vector<HeaderKeyNumber>> KeysStorageInMemory::HeaderKeys() const {
  if (size_.load(std::memory_order_acquire) == 0) return {{}, {}};
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<HeaderKeyNumber> out;
  for (const auto& [pubKey, inner] : keys_)
    if (!inner.empty()) out.push_back({pubKey, inner.begin()->first});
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
  size_ -= it->second.erase(msgNum);
  if (it->second.empty()) keys_.erase(it);
  return {};
}

utils::Error KeysStorageInMemory::DeleteOldMks(const utils::Bytes& sessionID, uint64_t deleteUntilSeqKey) {
  if (size_.load(std::memory_order_acquire) == 0) return {};
  std::lock_guard<std::mutex> lock(mu_);
  if (size_ == 0 || deleteUntilSeqKey < minSeq_) return {};
  uint64_t minSeq = UINT64_MAX;
  for (auto& [pubKey, inner] : keys_) {
    size_ -= std::erase_if(inner, [&](const auto& e) {
      return e.second.sessionID == sessionID && e.second.seqNum <= deleteUntilSeqKey;
    });
    for (const auto& [n, k] : inner) minSeq = std::min(minSeq, k.seqNum);
  }
  minSeq_ = minSeq;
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
  auto [it, added] = keys_[pubKey].insert_or_assign(msgNum, InMemoryKey{mk, seqNum, sessionID});
  if (added) ++size_;
  minSeq_ = std::min(minSeq_, seqNum);
  return {};
}

utils::Error KeysStorageInMemory::TruncateMks(const utils::Bytes& sessionID, int64_t maxKeys) {
  // The session's keys are at most all keys.
  if (maxKeys >= 0 && size_.load(std::memory_order_acquire) <= static_cast<size_t>(maxKeys)) return {};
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
  uint64_t minSeq = UINT64_MAX;
  for (auto& [pubKey, inner] : keys_) {
    size_ -= std::erase_if(inner, [&](const auto& e) { return e.second.sessionID == sessionID && e.second.seqNum <= last; });
    for (const auto& [n, k] : inner) minSeq = std::min(minSeq, k.seqNum);
  }
  minSeq_ = minSeq;
  return {};
}

}  // namespace marvok::message_center::security_signal::doubleratchet
