// Helpers shared by the command files of the store (internal to ledis).
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ledis/codec.h"
#include "utils/ledis/ledis.h"

namespace utils::ledis {

// State of one key as read from its meta row (the value row for plain keys).
struct DB::Meta {
  bool present = false;  // a meta row is stored (live or expired)
  bool live = false;     // present and not expired
  int64_t count = 0;     // hash fields, list items or set members
  int64_t head = 0;      // lists: sequence number of the first item
  int64_t expire_at = 0; // Unix ms; 0 = no expiry
  Bytes value;           // plain keys: the value

  void Reset() { *this = Meta{}; }
};

// What the meta cache keeps of a meta row (not the value of a plain key).
struct MetaState {
  bool present = false;
  int64_t count = 0;
  int64_t head = 0;
  int64_t expire_at = 0;
};

// Plain keys are not cached (their meta row is their value); nor are long
// keys, so an entry stays small.
inline bool CachedType(char type) { return type != codec::kTagKV; }
inline constexpr size_t kMaxCachedKey = 256;

// A few meta rows of one key stripe; the stripe's lock guards it. Entries
// carry their key, so keys sharing a stripe never mix; the least recently
// used one makes room.
class Ledis::MetaCache {
 public:
  static constexpr size_t kWays = 8;

  const MetaState* Find(char type, uint16_t db, std::string_view key) {
    Entry* e = Lookup(type, db, key);
    if (!e) return nullptr;
    e->used = ++clock_;
    return &e->state;
  }

  void Put(char type, uint16_t db, std::string_view key, const MetaState& state) {
    if (key.size() > kMaxCachedKey) return;
    Entry* e = Lookup(type, db, key);
    if (!e) {
      e = &entries_[0];
      for (Entry& c : entries_) {
        if (!c.type) {
          e = &c;
          break;
        }
        if (c.used < e->used) e = &c;
      }
      e->type = type;
      e->db = db;
      e->key.assign(key);
    }
    e->state = state;
    e->used = ++clock_;
  }

  void Erase(char type, uint16_t db, std::string_view key) {
    if (Entry* e = Lookup(type, db, key)) {
      e->type = 0;
      e->key.clear();
    }
  }

  void Clear() {
    for (Entry& e : entries_) {
      e.type = 0;
      e.key.clear();
    }
  }

 private:
  struct Entry {
    char type = 0;  // 0: free
    uint16_t db = 0;
    uint64_t used = 0;
    std::string key;
    MetaState state;
  };

  Entry* Lookup(char type, uint16_t db, std::string_view key) {
    for (Entry& e : entries_)
      if (e.type == type && e.db == db && e.key == key) return &e;
    return nullptr;
  }

  Entry entries_[kWays];
  uint64_t clock_ = 0;
};

// A meta row a batch writes (or deletes: state.present false). The key is a
// view of the command's own argument, which outlives the batch.
struct MetaChange {
  char type;
  std::string_view key;
  MetaState state;
};

// The buffers of a batch, kept per thread so a command allocates nothing for
// them once the thread has run a few.
struct BatchBuffers {
  rocksdb::WriteBatch rows;
  std::vector<MetaChange> changes;
  bool busy = false;
};

// The rows one command writes, and the meta rows among them (for the meta
// cache, which takes them once the batch has committed).
struct DB::Batch {
  Batch() : buffers_(Borrow()), rows(buffers_->rows), changes(buffers_->changes) {}
  ~Batch() {
    if (buffers_ != &Local()) return;
    // A huge batch (clearing a big set) does not keep its memory.
    if (rows.GetDataSize() > (1u << 20)) rows = rocksdb::WriteBatch();
    else rows.Clear();
    changes.clear();
    buffers_->busy = false;
  }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  void Note(char type, std::string_view key, const MetaState& state) {
    if (!CachedType(type)) return;
    for (MetaChange& c : changes)
      if (c.type == type && c.key == key) {
        c.state = state;
        return;
      }
    changes.push_back({type, key, state});
  }

 private:
  static BatchBuffers& Local() {
    thread_local BatchBuffers b;
    return b;
  }
  BatchBuffers* Borrow() {
    BatchBuffers& b = Local();
    if (!b.busy) {
      b.busy = true;
      return &b;
    }
    spare_ = std::make_unique<BatchBuffers>();  // a second batch on this thread
    return spare_.get();
  }

  std::unique_ptr<BatchBuffers> spare_;
  BatchBuffers* buffers_;

 public:
  rocksdb::WriteBatch& rows;
  std::vector<MetaChange>& changes;
};

// RocksDB keeps per-thread counters (its perf context) by default, a
// thread-local access in every key comparison of a look-up or memtable
// insert. The store reads none of them, so a thread calling in turns them off
// for itself, once.
inline void QuietThread() {
  thread_local const bool quiet = [] {
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
    return true;
  }();
  (void)quiet;
}

// Options of every read. The store never deletes ranges of rows (it deletes
// row by row), so reads need not look for range deletions in each table.
inline rocksdb::ReadOptions Reading(const rocksdb::Snapshot* snap = nullptr) {
  rocksdb::ReadOptions ro;
  ro.snapshot = snap;
  ro.ignore_range_deletions = true;
  return ro;
}

// The RocksDB options the store opens with (the file system aside); the
// store's benchmark opens a bare RocksDB with them too.
rocksdb::Options StoreOptions();

inline Error StatusError(const rocksdb::Status& s) { return Error(s.ToString()); }

inline rocksdb::Slice ToSlice(std::string_view v) { return rocksdb::Slice(v.data(), v.size()); }
inline std::string_view ToView(const rocksdb::Slice& s) { return std::string_view(s.data(), s.size()); }

inline Error CheckKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeySize) return Error(ERROR_KeySize);
  return {};
}
inline Error CheckField(std::string_view f) {
  if (f.empty() || f.size() > kMaxFieldSize) return Error(ERROR_FieldSize);
  return {};
}
inline Error CheckMember(std::string_view m) {
  if (m.empty() || m.size() > kMaxMemberSize) return Error(ERROR_MemberSize);
  return {};
}
inline Error CheckValue(std::string_view v) {
  if (v.size() > kMaxValueSize) return Error(ERROR_ValueSize);
  return {};
}

// now + seconds, in ms, saturating instead of overflowing; never 0, which
// means "no expiry".
inline int64_t ExpireAt(int64_t now_ms, int64_t seconds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (seconds > (kMax - std::max<int64_t>(now_ms, 0)) / 1000) return kMax;
  return std::max<int64_t>(now_ms + seconds * 1000, 1);
}

// An iterator over [lower, upper) at an optional snapshot. The bounds are
// owned here so they outlive the RocksDB iterator.
class RangeIter {
 public:
  RangeIter(rocksdb::DB* db, const rocksdb::Snapshot* snap, std::string lower, std::string upper)
      : lower_(std::move(lower)), upper_(std::move(upper)) {
    QuietThread();
    lower_slice_ = rocksdb::Slice(lower_);
    upper_slice_ = rocksdb::Slice(upper_);
    rocksdb::ReadOptions ro = Reading(snap);
    ro.iterate_lower_bound = &lower_slice_;
    ro.iterate_upper_bound = &upper_slice_;
    it_.reset(db->NewIterator(ro));
  }
  rocksdb::Iterator* operator->() { return it_.get(); }
  rocksdb::Iterator* get() { return it_.get(); }
  const std::string& lower() const { return lower_; }

 private:
  std::string lower_, upper_;
  rocksdb::Slice lower_slice_, upper_slice_;
  std::unique_ptr<rocksdb::Iterator> it_;
};

// Redis rules for an inclusive [start, stop] over n items; false when empty.
inline bool NormalizeRange(int64_t n, int64_t* start, int64_t* stop) {
  if (*start < 0) *start += n;
  if (*stop < 0) *stop += n;
  if (*start < 0) *start = 0;
  if (*start > *stop || *start >= n) return false;
  if (*stop >= n) *stop = n - 1;
  return true;
}

}  // namespace utils::ledis
