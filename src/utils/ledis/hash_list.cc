// Hash and list commands.
#include <optional>
#include <set>

#include "utils/ledis/internal.h"

namespace utils::ledis {

using codec::KeyPrefix;

// ---------------------------------------------------------------- hashes

Result<int64_t> DB::HSet(std::string_view key, std::string_view field, std::string_view value) {
  if (Error err = CheckKey(key)) return {0, err};
  if (Error err = CheckField(field)) return {0, err};
  if (Error err = CheckValue(value)) return {0, err};
  // Held until the batch is written: the count is read, changed and stored again, so a second
  // writer in between would lose an update. The same lock guards the stripe's meta cache.
  std::lock_guard<std::mutex> g(owner_->LockFor(codec::kTagHashMeta, index_, key));
  Batch batch;
  Meta meta;
  // An expired hash comes back as not present, with deletes for its old rows already queued in the
  // batch.
  if (Error err = LoadLiveMeta(codec::kTagHashMeta, key, &meta, &batch)) return {0, err};
  std::string row = KeyPrefix(codec::kTagHashField, static_cast<uint16_t>(index_), key);
  row.append(field);
  bool is_new = true;
  // Without a meta row the field is new by definition. The look-up must be skipped for a hash that
  // has just expired: its old field rows are still stored until the batch commits, and finding one
  // would leave the count short.
  if (meta.present) {
    rocksdb::PinnableSlice old;
    rocksdb::Status s = owner_->rdb_->Get(Reading(), owner_->rdb_->DefaultColumnFamily(), row, &old);
    if (s.ok()) {
      is_new = false;
    } else if (!s.IsNotFound()) {
      return {0, StatusError(s)};
    }
  }
  // A write batch applies in order, so this row survives a delete of the same row queued above for
  // an expired hash.
  batch.rows.Put(row, ToSlice(value));
  // Overwriting a field leaves count and expiry as they were, so the meta row is not rewritten.
  if (is_new) {
    ++meta.count;
    PutMeta(codec::kTagHashMeta, key, meta, &batch);
  }
  if (Error err = Write(&batch)) return {0, err};
  return {is_new ? 1 : 0, {}};
}

Result<std::optional<Bytes>> DB::HGet(std::string_view key, std::string_view field) {
  if (Error err = CheckKey(key)) return {std::nullopt, err};
  if (Error err = CheckField(field)) return {std::nullopt, err};
  std::lock_guard<std::mutex> g(owner_->LockFor(codec::kTagHashMeta, index_, key));
  Meta meta;
  if (Error err = LockedMeta(codec::kTagHashMeta, key, &meta)) return {std::nullopt, err};
  // An expired hash reads as absent even while its field rows are still stored.
  if (!meta.live) return {std::nullopt, {}};
  std::string row = KeyPrefix(codec::kTagHashField, static_cast<uint16_t>(index_), key);
  row.append(field);
  std::string v;
  rocksdb::Status s = owner_->rdb_->Get(Reading(), row, &v);
  if (s.IsNotFound()) return {std::nullopt, {}};
  if (!s.ok()) return {std::nullopt, StatusError(s)};
  return {std::move(v), {}};
}

Result<int64_t> DB::HDel(std::string_view key, const std::vector<Bytes>& fields) {
  if (Error err = CheckKey(key)) return {0, err};
  // Every field is checked before any work, so one bad field fails the whole command.
  for (const Bytes& f : fields)
    if (Error err = CheckField(f)) return {0, err};
  std::lock_guard<std::mutex> g(owner_->LockFor(codec::kTagHashMeta, index_, key));
  Batch batch;
  Meta meta;
  if (Error err = LoadLiveMeta(codec::kTagHashMeta, key, &meta, &batch)) return {0, err};
  int64_t removed = 0;
  if (meta.present) {
    const std::string prefix = KeyPrefix(codec::kTagHashField, static_cast<uint16_t>(index_), key);
    // The set drops duplicates. Look-ups see the store, not the deletes queued in the batch, so a
    // field named twice would be found and counted twice.
    for (const Bytes& f : std::set<Bytes>(fields.begin(), fields.end())) {
      std::string row = prefix + f;
      rocksdb::PinnableSlice old;
      rocksdb::Status s = owner_->rdb_->Get(Reading(), owner_->rdb_->DefaultColumnFamily(), row, &old);
      if (s.IsNotFound()) continue;
      if (!s.ok()) return {0, StatusError(s)};
      batch.rows.Delete(row);
      ++removed;
    }
    meta.count -= removed;
    // An empty hash keeps no meta row: when the last field goes, the meta row and any expiry index
    // row go too. With 3 fields, removing 2 leaves a count of 1 and only rewrites the meta row.
    if (meta.count <= 0) {
      if (Error err = DeleteKeyRows(codec::kTagHashMeta, key, meta, &batch)) return {0, err};
    } else if (removed > 0) {
      PutMeta(codec::kTagHashMeta, key, meta, &batch);
    }
  }
  // Also commits the clean-up of an expired hash, when nothing counts as removed; an empty batch
  // returns at once.
  if (Error err = Write(&batch)) return {0, err};
  return {removed, {}};
}

Result<int64_t> DB::HLen(std::string_view key) {
  if (Error err = CheckKey(key)) return {0, err};
  std::lock_guard<std::mutex> g(owner_->LockFor(codec::kTagHashMeta, index_, key));
  Meta meta;
  if (Error err = LockedMeta(codec::kTagHashMeta, key, &meta)) return {0, err};
  return {meta.live ? meta.count : 0, {}};
}

Result<int64_t> DB::HClear(std::string_view key) { return ClearKey(codec::kTagHashMeta, key); }
Result<int64_t> DB::HExpire(std::string_view key, int64_t seconds) {
  // Zero or negative seconds delete the hash at once.
  return ExpireKey(codec::kTagHashMeta, key, seconds);
}
Result<int64_t> DB::HTTL(std::string_view key) { return TTLKey(codec::kTagHashMeta, key); }

// ---------------------------------------------------------------- lists

namespace {

std::string ListItemKey(const std::string& prefix, int64_t seq) {
  std::string row = prefix;
  codec::PutOrderedInt64(&row, seq);
  return row;
}

}  // namespace

Result<int64_t> DB::RPush(std::string_view key, const std::vector<Bytes>& values) {
  if (Error err = CheckKey(key)) return {0, err};
  for (const Bytes& v : values)
    if (Error err = CheckValue(v)) return {0, err};
  std::lock_guard<std::mutex> g(owner_->LockFor(codec::kTagListMeta, index_, key));
  Batch batch;
  Meta meta;
  if (Error err = LoadLiveMeta(codec::kTagListMeta, key, &meta, &batch)) return {0, err};
  // Pushing nothing must not create a meta row for an empty list.
  if (!values.empty()) {
    const std::string prefix = KeyPrefix(codec::kTagListItem, static_cast<uint16_t>(index_), key);
    for (const Bytes& v : values) {
      // Items take consecutive numbers after the last one: with head 0 and count 3, two values get
      // 3 and 4, and the count becomes 5.
      batch.rows.Put(ListItemKey(prefix, meta.head + meta.count), v);
      ++meta.count;
    }
    PutMeta(codec::kTagListMeta, key, meta, &batch);
  }
  if (Error err = Write(&batch)) return {0, err};
  return {meta.count, {}};
}

Result<std::vector<Bytes>> DB::LRange(std::string_view key, int64_t start, int64_t stop) {
  std::vector<Bytes> out;
  if (Error err = CheckKey(key)) return {out, err};
  // Built under the lock but read after it is released; the iterator keeps the view it was created
  // with, so a long scan does not block writers.
  std::optional<RangeIter> it;
  {
    // The meta row and the iterator's view agree: no write to the key comes between.
    std::lock_guard<std::mutex> g(owner_->LockFor(codec::kTagListMeta, index_, key));
    Meta meta;
    if (Error err = LockedMeta(codec::kTagListMeta, key, &meta)) return {out, err};
    // Rewrites start and stop in place: with 5 items, -2 and -1 become 3 and 4.
    if (!meta.live || !NormalizeRange(meta.count, &start, &stop)) return {out, {}};
    const std::string prefix = KeyPrefix(codec::kTagListItem, static_cast<uint16_t>(index_), key);
    // The upper bound is exclusive, so the end of the last item's key is used to keep that item in
    // range.
    it.emplace(owner_->rdb_, nullptr, ListItemKey(prefix, meta.head + start),
               codec::PrefixEnd(ListItemKey(prefix, meta.head + stop)));
  }
  RangeIter& iter = *it;
  out.reserve(static_cast<size_t>(stop - start + 1));
  for (iter->SeekToFirst(); iter->Valid(); iter->Next()) out.emplace_back(iter->value().ToString());
  // The loop also ends on a read error, so a partial list is dropped here instead of returned.
  if (!iter->status().ok()) return {{}, StatusError(iter->status())};
  return {std::move(out), {}};
}

Result<int64_t> DB::LLen(std::string_view key) {
  if (Error err = CheckKey(key)) return {0, err};
  std::lock_guard<std::mutex> g(owner_->LockFor(codec::kTagListMeta, index_, key));
  Meta meta;
  if (Error err = LockedMeta(codec::kTagListMeta, key, &meta)) return {0, err};
  return {meta.live ? meta.count : 0, {}};
}

Result<int64_t> DB::LClear(std::string_view key) { return ClearKey(codec::kTagListMeta, key); }
Result<int64_t> DB::LExpire(std::string_view key, int64_t seconds) {
  return ExpireKey(codec::kTagListMeta, key, seconds);
}
Result<int64_t> DB::LTTL(std::string_view key) { return TTLKey(codec::kTagListMeta, key); }

}  // namespace utils::ledis
