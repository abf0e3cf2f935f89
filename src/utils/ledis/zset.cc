// Sorted-set commands. Each member has two rows: member -> score, for look-ups
// by member, and (score, member) -> "", which keeps the set in order.
#include <map>
#include <optional>
#include <set>

#include "utils/ledis/internal.h"

namespace utils::ledis {

using codec::KeyPrefix;

namespace {

// Builds the store keys of one sorted set. The length inside each prefix keeps sets apart: without
// it, key "a" with member "bc" and key "ab" with member "c" would give the same bytes.
struct ZRows {
  std::string member_prefix;  // 'z' db len key
  std::string score_prefix;   // 's' db len key

  ZRows(uint16_t db, std::string_view key)
      : member_prefix(KeyPrefix(codec::kTagZSetMember, db, key)),
        score_prefix(KeyPrefix(codec::kTagZSetScore, db, key)) {}

  std::string Member(std::string_view m) const { return member_prefix + std::string(m); }
  // The score goes in with the order-keeping encoding because rows sort by their bytes; the member
  // follows it, so equal scores fall back to member order.
  std::string Score(int64_t score, std::string_view m) const {
    std::string row = score_prefix;
    codec::PutOrderedInt64(&row, score);
    row.append(m);
    return row;
  }
  // The common start of all rows with this score. Range scans build their bounds from it, so it is
  // not a row key itself.
  std::string ScoreOnly(int64_t score) const {
    std::string row = score_prefix;
    codec::PutOrderedInt64(&row, score);
    return row;
  }
  // Decodes a score row of this key.
  bool Parse(std::string_view row, ScorePair* out) const {
    // Members have at least one byte, so a row that ends right after the 8 score bytes is rejected
    // too. The prefix bytes are not compared; callers pass rows from an iterator bounded to this
    // set.
    if (row.size() <= score_prefix.size() + 8) return false;
    out->score = codec::GetOrderedInt64(row.substr(score_prefix.size(), 8));
    out->member.assign(row.substr(score_prefix.size() + 8));
    return true;
  }
};

// Value of a member row. It is only read back and never sorted, so it does not need the ordered
// encoding used in score rows.
std::string EncodeScore(int64_t score) {
  std::string v;
  codec::PutInt64(&v, score);
  return v;
}

// Reads the score of a member (nothing when absent).
Error GetScore(rocksdb::DB* rdb, const rocksdb::Snapshot* snap, const std::string& row,
               std::optional<int64_t>* out) {
  rocksdb::PinnableSlice v;
  rocksdb::Status s = rdb->Get(Reading(snap), rdb->DefaultColumnFamily(), row, &v);
  // Cleared before the status is looked at, so a missing row is a success with no score, and a
  // failed read leaves no old score behind.
  out->reset();
  if (s.IsNotFound()) return {};
  if (!s.ok()) return StatusError(s);
  if (v.size() != 8) return Error(ERROR_CorruptRow);
  *out = codec::GetInt64(ToView(v));
  return {};
}

}  // namespace

// Looks up the stored score of each distinct member, then collects the row changes and the new
// count in one batch, so member rows, score rows and count change together or not at all. One
// invalid member fails the call before anything is read or written.
Result<int64_t> DB::ZAdd(std::string_view key, const std::vector<ScorePair>& pairs) {
  if (Error err = CheckKey(key)) return {0, err};
  for (const ScorePair& p : pairs)
    if (Error err = CheckMember(p.member)) return {0, err};
  // Merging duplicates is needed for correct counts: GetScore reads the store, not the pending
  // batch, so a new member given twice would be added twice and keep two score rows. With
  // (a,1),(a,5) only a=5 is written and the result is 1. The views point into pairs, which
  // outlives the map.
  std::map<std::string_view, int64_t> wanted;  // the last score of each member wins
  for (const ScorePair& p : pairs) wanted[p.member] = p.score;

  std::mutex& lock = owner_->LockFor(codec::kTagZSetMeta, index_, key);
  std::lock_guard<std::mutex> g(lock);
  Batch batch;
  Meta meta;
  if (Error err = LoadLiveMeta(codec::kTagZSetMeta, key, &meta, &batch)) return {0, err};
  const ZRows rows(static_cast<uint16_t>(index_), key);
  int64_t added = 0, moved = 0;
  for (const auto& [member, score] : wanted) {
    std::optional<int64_t> old;
    const std::string mrow = rows.Member(member);
    // Without a present set there is nothing to look up, and each distinct member counts as new.
    if (meta.present)
      if (Error err = GetScore(owner_->rdb_, nullptr, mrow, &old)) return {0, err};
    if (old && *old == score) continue;
    if (old) {
      // The score is part of the row key, so a new score means a new row. The old one must go, or
      // the member would show up twice in range scans.
      batch.rows.Delete(rows.Score(*old, member));
      ++moved;
    } else {
      ++added;
    }
    batch.rows.Put(mrow, EncodeScore(score));
    batch.rows.Put(rows.Score(score, member), rocksdb::Slice());
  }
  // Re-scoring leaves the count as it was, so the meta row is rewritten only when members were
  // added.
  if (added > 0) {
    meta.count += added;
    PutMeta(codec::kTagZSetMeta, key, meta, &batch);
  }
  if (Error err = Write(&batch)) return {0, err};
  // Comes after the commit, so a failed write adds nothing to the dead-row counter, and still
  // under the lock that guards that counter.
  owner_->NoteDeadScores(lock, rows.score_prefix, moved, meta.count);
  return {added, {}};
}

Result<int64_t> DB::ZAddNext(std::string_view key, std::string_view member, int64_t seconds) {
  if (Error err = CheckKey(key)) return {0, err};
  if (Error err = CheckMember(member)) return {0, err};
  std::mutex& lock = owner_->LockFor(codec::kTagZSetMeta, index_, key);
  std::lock_guard<std::mutex> g(lock);
  Batch batch;
  Meta meta;
  if (Error err = LoadLiveMeta(codec::kTagZSetMeta, key, &meta, &batch)) return {0, err};
  const ZRows rows(static_cast<uint16_t>(index_), key);
  // Reading the count and writing the member happen under one lock, which is what keeps concurrent
  // calls apart. In a set of 3, a new member gets 4 and the next new one 5.
  const int64_t score = meta.count + 1;
  const std::string mrow = rows.Member(member);
  std::optional<int64_t> old;
  if (meta.present)
    if (Error err = GetScore(owner_->rdb_, nullptr, mrow, &old)) return {0, err};
  // Calling again for a present member may change nothing: in a set of 3 it gets 4, the count
  // stays 3, and the next call finds 4 already stored and writes no rows.
  if (!old || *old != score) {
    if (old) batch.rows.Delete(rows.Score(*old, member));
    batch.rows.Put(mrow, EncodeScore(score));
    batch.rows.Put(rows.Score(score, member), rocksdb::Slice());
  }
  if (!old) {
    ++meta.count;
    // Must come before PutMeta, because SetExpireAt is handed the meta that PutMeta then stores. A
    // member that was already present leaves the expiry untouched.
    if (seconds > 0) SetExpireAt(codec::kTagZSetMeta, key, &meta, ExpireAt(Now(), seconds), &batch);
    PutMeta(codec::kTagZSetMeta, key, meta, &batch);
  }
  if (Error err = Write(&batch)) return {0, err};
  if (old && *old != score) owner_->NoteDeadScores(lock, rows.score_prefix, 1, meta.count);
  return {old ? 0 : 1, {}};
}

// Answers from the count kept in the meta row without scanning members, which is why each command
// that adds or removes members has to keep that count exact.
Result<int64_t> DB::ZCard(std::string_view key) {
  if (Error err = CheckKey(key)) return {0, err};
  std::lock_guard<std::mutex> g(owner_->LockFor(codec::kTagZSetMeta, index_, key));
  Meta meta;
  if (Error err = LockedMeta(codec::kTagZSetMeta, key, &meta)) return {0, err};
  return {meta.live ? meta.count : 0, {}};
}

Result<std::optional<int64_t>> DB::ZScore(std::string_view key, std::string_view member) {
  if (Error err = CheckKey(key)) return {std::nullopt, err};
  if (Error err = CheckMember(member)) return {std::nullopt, err};
  std::lock_guard<std::mutex> g(owner_->LockFor(codec::kTagZSetMeta, index_, key));
  Meta meta;
  if (Error err = LockedMeta(codec::kTagZSetMeta, key, &meta)) return {std::nullopt, err};
  // An expired set may still have its member rows until they are purged, so this test has to come
  // before the look-up.
  if (!meta.live) return {std::nullopt, {}};
  std::optional<int64_t> score;
  const ZRows rows(static_cast<uint16_t>(index_), key);
  if (Error err = GetScore(owner_->rdb_, nullptr, rows.Member(member), &score)) return {std::nullopt, err};
  return {score, {}};
}

// Finds the member's score, then counts the score rows before it, so the cost grows with the rank.
// With a=1, b=2, c=2, the rank of c is 2: the rows (1,a) and (2,b) come first, and the upper bound
// (2,c) itself is excluded.
Result<std::optional<int64_t>> DB::ZRank(std::string_view key, std::string_view member) {
  if (Error err = CheckKey(key)) return {std::nullopt, err};
  if (Error err = CheckMember(member)) return {std::nullopt, err};
  const ZRows rows(static_cast<uint16_t>(index_), key);
  std::optional<RangeIter> it;
  {
    // The score and the iterator's view agree: no write to the key comes between.
    std::lock_guard<std::mutex> g(owner_->LockFor(codec::kTagZSetMeta, index_, key));
    Meta meta;
    if (Error err = LockedMeta(codec::kTagZSetMeta, key, &meta)) return {std::nullopt, err};
    if (!meta.live) return {std::nullopt, {}};
    std::optional<int64_t> score;
    if (Error err = GetScore(owner_->rdb_, nullptr, rows.Member(member), &score)) return {std::nullopt, err};
    if (!score) return {std::nullopt, {}};
    // Count the rows ordered before (score, member).
    it.emplace(owner_->rdb_, nullptr, rows.score_prefix, rows.Score(*score, member));
  }
  RangeIter& iter = *it;
  int64_t rank = 0;
  // Runs after the lock is released. A RocksDB iterator keeps the view it was created with, so
  // later writes do not change the count, and a long walk does not hold up writers.
  for (iter->SeekToFirst(); iter->Valid(); iter->Next()) ++rank;
  if (!iter->status().ok()) return {std::nullopt, StatusError(iter->status())};
  return {rank, {}};
}

// Shared scan behind both by-score commands. Offset and count apply in walking direction: for
// scores 1 to 5 with range 2 to 4, offset 1 and count 2, the forward scan gives 3, 4 and the
// reverse scan gives 3, 2.
Result<std::vector<ScorePair>> DB::ZScoreRange(std::string_view key, int64_t min, int64_t max,
                                               int64_t offset, int64_t count, bool reverse) {
  std::vector<ScorePair> out;
  if (Error err = CheckKey(key)) return {out, err};
  // A zero count has to leave here, since the loop below stops early only for a positive count and
  // would otherwise return the whole range. A negative offset gives an empty result, not an error.
  if (min > max || offset < 0 || count == 0) return {out, {}};
  const ZRows rows(static_cast<uint16_t>(index_), key);
  std::optional<RangeIter> it;
  {
    // The meta row and the iterator's view agree: no write to the key comes between.
    std::lock_guard<std::mutex> g(owner_->LockFor(codec::kTagZSetMeta, index_, key));
    Meta meta;
    if (Error err = LockedMeta(codec::kTagZSetMeta, key, &meta)) return {out, err};
    if (!meta.live) return {out, {}};
    // The upper bound is exclusive, so it is placed after the last row that starts with max; this
    // keeps every member whose score equals max.
    it.emplace(owner_->rdb_, nullptr, rows.ScoreOnly(min), codec::PrefixEnd(rows.ScoreOnly(max)));
  }
  RangeIter& iter = *it;
  if (reverse) iter->SeekToLast();
  else iter->SeekToFirst();
  // Skipped rows are still stepped over one by one, so a large offset costs as much as reading
  // that many entries.
  for (; iter->Valid(); reverse ? iter->Prev() : iter->Next()) {
    if (offset > 0) {
      --offset;
      continue;
    }
    ScorePair p;
    if (!rows.Parse(ToView(iter->key()), &p)) return {{}, Error(ERROR_CorruptRow)};
    out.push_back(std::move(p));
    if (count > 0 && static_cast<int64_t>(out.size()) >= count) break;
  }
  if (!iter->status().ok()) return {{}, StatusError(iter->status())};
  return {std::move(out), {}};
}

Result<std::vector<ScorePair>> DB::ZRangeByScore(std::string_view key, int64_t min, int64_t max,
                                                 int64_t offset, int64_t count) {
  return ZScoreRange(key, min, max, offset, count, false);
}

Result<std::vector<ScorePair>> DB::ZRevRangeByScore(std::string_view key, int64_t max, int64_t min,
                                                    int64_t offset, int64_t count) {
  // The public call takes max before min, while ZScoreRange takes min first; the swap here is
  // intended.
  return ZScoreRange(key, min, max, offset, count, true);
}

Result<std::vector<ScorePair>> DB::ZRange(std::string_view key, int64_t start, int64_t stop) {
  std::vector<ScorePair> out;
  if (Error err = CheckKey(key)) return {out, err};
  const ZRows rows(static_cast<uint16_t>(index_), key);
  std::optional<RangeIter> it;
  // Declared outside the locked block because the count is needed after the lock is released, to
  // choose the direction and the number of rows to skip.
  Meta meta;
  {
    // The count and the iterator's view agree: no write to the key comes between.
    std::lock_guard<std::mutex> g(owner_->LockFor(codec::kTagZSetMeta, index_, key));
    if (Error err = LockedMeta(codec::kTagZSetMeta, key, &meta)) return {out, err};
    // Past this point start and stop are positions counted from the front, and the range is not
    // empty.
    if (!meta.live || !NormalizeRange(meta.count, &start, &stop)) return {out, {}};
    it.emplace(owner_->rdb_, nullptr, rows.score_prefix, codec::PrefixEnd(rows.score_prefix));
  }
  RangeIter& iter = *it;
  const int64_t want = stop - start + 1;
  // Walk from whichever end is nearer.
  const bool from_end = (meta.count - 1 - stop) < start;
  int64_t skip = from_end ? meta.count - 1 - stop : start;
  if (from_end) iter->SeekToLast();
  else iter->SeekToFirst();
  for (; iter->Valid() && static_cast<int64_t>(out.size()) < want; from_end ? iter->Prev() : iter->Next()) {
    if (skip > 0) {
      --skip;
      continue;
    }
    ScorePair p;
    if (!rows.Parse(ToView(iter->key()), &p)) return {{}, Error(ERROR_CorruptRow)};
    out.push_back(std::move(p));
  }
  if (!iter->status().ok()) return {{}, StatusError(iter->status())};
  if (from_end) std::reverse(out.begin(), out.end());
  return {std::move(out), {}};
}

// Deletes both rows of each member found and lowers the count in the same batch. Absent members
// are skipped and not counted.
Result<int64_t> DB::ZRem(std::string_view key, const std::vector<Bytes>& members) {
  if (Error err = CheckKey(key)) return {0, err};
  for (const Bytes& m : members)
    if (Error err = CheckMember(m)) return {0, err};
  std::mutex& lock = owner_->LockFor(codec::kTagZSetMeta, index_, key);
  std::lock_guard<std::mutex> g(lock);
  Batch batch;
  Meta meta;
  if (Error err = LoadLiveMeta(codec::kTagZSetMeta, key, &meta, &batch)) return {0, err};
  int64_t removed = 0;
  if (meta.present) {
    const ZRows rows(static_cast<uint16_t>(index_), key);
    // The set drops repeated members. The deletes are still pending in the batch, so a second
    // look-up of the same member would find it again and lower the count twice.
    for (const Bytes& m : std::set<Bytes>(members.begin(), members.end())) {
      std::optional<int64_t> score;
      const std::string mrow = rows.Member(m);
      if (Error err = GetScore(owner_->rdb_, nullptr, mrow, &score)) return {0, err};
      if (!score) continue;
      batch.rows.Delete(mrow);
      batch.rows.Delete(rows.Score(*score, m));
      ++removed;
    }
    meta.count -= removed;
    // When the last member goes, the key's rows are deleted instead of storing a count of 0, so an
    // empty set does not remain as a key.
    if (meta.count <= 0) {
      if (Error err = DeleteKeyRows(codec::kTagZSetMeta, key, meta, &batch)) return {0, err};
    } else if (removed > 0) {
      PutMeta(codec::kTagZSetMeta, key, meta, &batch);
    }
  }
  // Written even when nothing was removed, because LoadLiveMeta was handed the batch as well and
  // may have put rows in it.
  if (Error err = Write(&batch)) return {0, err};
  if (removed > 0)
    owner_->NoteDeadScores(lock, ZRows(static_cast<uint16_t>(index_), key).score_prefix, removed,
                           std::max<int64_t>(meta.count, 0));
  return {removed, {}};
}

// Needs no look-up per member: each score row holds the member's name, from which the key of its
// member row is built. All deletes go into one batch, which grows with the number of rows in the
// range.
Result<int64_t> DB::ZRemRangeByScore(std::string_view key, int64_t min, int64_t max) {
  if (Error err = CheckKey(key)) return {0, err};
  std::mutex& lock = owner_->LockFor(codec::kTagZSetMeta, index_, key);
  std::lock_guard<std::mutex> g(lock);
  Batch batch;
  Meta meta;
  if (Error err = LoadLiveMeta(codec::kTagZSetMeta, key, &meta, &batch)) return {0, err};
  int64_t removed = 0;
  // A reversed range skips the scan and returns 0 without an error; the batch is still written
  // below.
  if (meta.present && min <= max) {
    const ZRows rows(static_cast<uint16_t>(index_), key);
    RangeIter it(owner_->rdb_, nullptr, rows.ScoreOnly(min), codec::PrefixEnd(rows.ScoreOnly(max)));
    // The scan stays under the lock because the new count depends on it. Deletes only go into the
    // batch, so they do not disturb the iterator.
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      ScorePair p;
      if (!rows.Parse(ToView(it->key()), &p)) return {0, Error(ERROR_CorruptRow)};
      batch.rows.Delete(it->key());
      batch.rows.Delete(rows.Member(p.member));
      ++removed;
    }
    // Checked before the count is used: an iterator that stopped on an error looks the same as one
    // that reached the end, and a partial delete must not be committed.
    if (!it->status().ok()) return {0, StatusError(it->status())};
    meta.count -= removed;
    if (meta.count <= 0) {
      if (Error err = DeleteKeyRows(codec::kTagZSetMeta, key, meta, &batch)) return {0, err};
    } else if (removed > 0) {
      PutMeta(codec::kTagZSetMeta, key, meta, &batch);
    }
  }
  if (Error err = Write(&batch)) return {0, err};
  if (removed > 0)
    owner_->NoteDeadScores(lock, ZRows(static_cast<uint16_t>(index_), key).score_prefix, removed,
                           std::max<int64_t>(meta.count, 0));
  return {removed, {}};
}

// These three share their code with the other key types; the tag selects the key space, so
// clearing the sorted set "a" leaves a hash "a" alone.
Result<int64_t> DB::ZClear(std::string_view key) { return ClearKey(codec::kTagZSetMeta, key); }
Result<int64_t> DB::ZExpire(std::string_view key, int64_t seconds) {
  return ExpireKey(codec::kTagZSetMeta, key, seconds);
}
Result<int64_t> DB::ZTTL(std::string_view key) { return TTLKey(codec::kTagZSetMeta, key); }

}  // namespace utils::ledis
