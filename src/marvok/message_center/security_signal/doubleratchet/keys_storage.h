// Stores of skipped message keys: the `KeysStorage` interface and its
// in-memory implementation.
//
// Keys are filed under the header key of their chain, then by message number,
// and carry the sequence number and session id they were stored with, so that
// the oldest can be dropped. Every operation of KeysStorageInMemory is safe by
// itself from several threads; a sequence of them is not atomic (the ratchet
// runs its sequence under its own lock).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "marvok/message_center/security_signal/doubleratchet/key.h"
#include "utils/result.h"

namespace marvok::message_center::security_signal::doubleratchet {

// Header key -> message number -> message key.
using SkippedKeys = std::map<Key, std::map<uint64_t, Key>>;

// A header key with keys stored under it, and the smallest of their numbers.
struct HeaderKeyNumber {
  Key hk{};
  uint64_t firstNum = 0;
};

struct FoundKey {
  Key mk{};
  bool found = false;
};

class KeysStorage {
 public:
  virtual ~KeysStorage() = default;
  virtual utils::Result<SkippedKeys> All() const = 0;
  virtual utils::Result<uint64_t> Count(const Key& pubKey) const = 0;
  virtual utils::Error DeleteMk(const Key& pubKey, uint64_t msgNum) = 0;
  virtual utils::Error DeleteOldMks(const utils::Bytes& sessionID, uint64_t deleteUntilSeqKey) = 0;
  virtual utils::Result<FoundKey> Get(const Key& pubKey, uint64_t msgNum) const = 0;
  virtual utils::Error Put(const utils::Bytes& sessionID, const Key& pubKey, uint64_t msgNum, const Key& mk,
                           uint64_t seqNum) = 0;
  virtual utils::Error TruncateMks(const utils::Bytes& sessionID, int64_t maxKeys) = 0;
  // The header keys that have keys stored under them, in the order of All;
  // what All gives without copying every key.
  virtual utils::Result<std::vector<HeaderKeyNumber>> HeaderKeys() const {
    auto [all, err] = All();
    std::vector<HeaderKeyNumber> out;
    for (const auto& [hk, byNumber] : all)
      if (!byNumber.empty()) out.push_back({hk, byNumber.begin()->first});
    return {std::move(out), err};
  }
};

struct InMemoryKey {
  Key messageKey{};
  uint64_t seqNum = 0;
  utils::Bytes sessionID;
};

// Never reports an error.
class KeysStorageInMemory final : public KeysStorage {
 public:
  utils::Result<SkippedKeys> All() const override;
  utils::Result<uint64_t> Count(const Key& pubKey) const override;
  utils::Error DeleteMk(const Key& pubKey, uint64_t msgNum) override;
  // Deletes the keys of sessionID whose sequence number is at most deleteUntilSeqKey.
  utils::Error DeleteOldMks(const utils::Bytes& sessionID, uint64_t deleteUntilSeqKey) override;
  utils::Result<FoundKey> Get(const Key& pubKey, uint64_t msgNum) const override;
  utils::Error Put(const utils::Bytes& sessionID, const Key& pubKey, uint64_t msgNum, const Key& mk,
                   uint64_t seqNum) override;
  // Keeps the newest maxKeys keys of sessionID (by sequence number).
  utils::Error TruncateMks(const utils::Bytes& sessionID, int64_t maxKeys) override;
  utils::Result<std::vector<HeaderKeyNumber>> HeaderKeys() const override;

 private:
  mutable std::mutex mu_;
  std::map<Key, std::map<uint64_t, InMemoryKey>> keys_;
  // Keys stored (of every session id), and a bound at or below every stored
  // sequence number: the ratchet calls TruncateMks and DeleteOldMks after
  // each message, and these let most calls return without walking the store.
  // size_ changes only under mu_ but is read without it, so that calls on an
  // empty or small store return without taking the lock.
  std::atomic<size_t> size_{0};
  uint64_t minSeq_ = UINT64_MAX;
};

}  // namespace marvok::message_center::security_signal::doubleratchet
