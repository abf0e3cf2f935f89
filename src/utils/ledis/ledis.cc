// Opening the store, key locks, the generic per-key operations (meta rows,
// expiry, clearing) and the purge of expired keys.
#include "utils/ledis/ledis.h"

#include <rocksdb/cache.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>

#include <functional>

#include "utils/ledis/internal.h"
#include "utils/sanitizer.h"

namespace utils::ledis {

using codec::KeyPrefix;

namespace {

bool IsKeyType(char t) {
  return t == codec::kTagKV || t == codec::kTagHashMeta || t == codec::kTagListMeta ||
         t == codec::kTagZSetMeta;
}

// Data rows of a key of the given type (besides its meta row).
std::vector<char> DataTags(char type) {
  switch (type) {
    case codec::kTagHashMeta: return {codec::kTagHashField};
    case codec::kTagListMeta: return {codec::kTagListItem};
    case codec::kTagZSetMeta: return {codec::kTagZSetMember, codec::kTagZSetScore};
    default: return {};
  }
}

// The rows of one collection (tag db len key): the memtable keeps, per such
// prefix, where it last inserted, so a write to a hash, list or sorted set
// searches the skip list only from its own neighbourhood instead of from the
// top. Plain keys and expiry rows are left out: most are written once, and a
// hint costs memory per prefix.
class CollectionPrefix : public rocksdb::SliceTransform {
 public:
  const char* Name() const override { return "ledis.CollectionPrefix"; }
  rocksdb::Slice Transform(const rocksdb::Slice& key) const override {
    return rocksdb::Slice(key.data(), PrefixSize(key));
  }
  bool InDomain(const rocksdb::Slice& key) const override {
    if (key.size() < 5) return false;
    switch (key[0]) {
      case codec::kTagHashMeta: case codec::kTagHashField: case codec::kTagListMeta:
      case codec::kTagListItem: case codec::kTagZSetMeta: case codec::kTagZSetMember:
      case codec::kTagZSetScore:
        return key.size() >= PrefixSize(key);
      default:
        return false;
    }
  }

 private:
  static size_t PrefixSize(const rocksdb::Slice& key) {
    return 5 + codec::GetUint16(std::string_view(key.data() + 3, 2));
  }
};

}  // namespace

rocksdb::Options StoreOptions() {
  rocksdb::Options opts;
  opts.create_if_missing = true;
  opts.IncreaseParallelism(2);
  // Commands read before they write (meta rows, old scores, hash fields):
  // a bloom filter on the memtable answers most "absent" at once.
  opts.memtable_prefix_bloom_size_ratio = 0.05;
  opts.memtable_whole_key_filtering = true;
  // Every write inserts into the memtable's skip list, and that search is
  // most of a command's cost: a smaller memtable keeps it shallow and warm.
  opts.write_buffer_size = 16 << 20;
  opts.max_write_buffer_number = 4;
  // Many threads writing at once: the classic group commit, where the
  // leader writes the log and the memtable for the whole group and wakes each
  // waiting writer once, costs fewer wake-ups than the pipelined, parallel
  // memtable writes (each waiter woken twice); the inserts are short. One
  // memtable writer at a time is also what lets the memtable start each
  // insert from its hint for the collection (below), which appends to a list
  // and most writes to a set or hash much cheaper for a single writer.
  opts.enable_pipelined_write = false;
  opts.allow_concurrent_memtable_write = false;
  opts.memtable_insert_with_hint_prefix_extractor = std::make_shared<CollectionPrefix>();
  rocksdb::BlockBasedTableOptions table;
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  table.block_cache = rocksdb::NewLRUCache(64 << 20);
  opts.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return opts;
}

// ---------------------------------------------------------------- Ledis

Ledis::Ledis(Config cfg)
    : cfg_(std::move(cfg)),
      stripes_(new std::mutex[kStripes]),
      meta_cache_(new MetaCache[kStripes]),
      kv_expiring_(new std::atomic<uint64_t>[kExpiringBits / 64]()),
      dead_scores_(new int64_t[kStripes]()) {}

Result<std::unique_ptr<Ledis>> Ledis::Open(Config cfg) {
  if (cfg.databases < 1 || cfg.databases > kMaxDatabases) return {nullptr, Error(ERROR_Databases)};
  if (cfg.data_dir.empty()) {
    if (!cfg.in_memory) return {nullptr, Error(ERROR_DataDir)};
    cfg.data_dir = "/ledis-memory";
  }
  // The in-memory file system knows only absolute paths.
  if (cfg.in_memory && cfg.data_dir.front() != '/') cfg.data_dir = "/" + cfg.data_dir;
  if (!cfg.clock) cfg.clock = SystemClock::Instance();

  std::unique_ptr<Ledis> l(new Ledis(std::move(cfg)));
  rocksdb::Options opts = StoreOptions();
  if (l->cfg_.in_memory) {
    l->mem_env_.reset(rocksdb::NewMemEnv(rocksdb::Env::Default()));
    opts.env = l->mem_env_.get();
  }
  rocksdb::Status s = rocksdb::DB::Open(opts, l->cfg_.data_dir, &l->rdb_);
  if (!s.ok()) {
    l->rdb_ = nullptr;
    return {nullptr, StatusError(s)};
  }

  std::string format;
  s = l->rdb_->Get(rocksdb::ReadOptions(), ToSlice(codec::kFormatKey), &format);
  if (s.IsNotFound()) {
    // A new store; a directory holding other data is not taken over.
    std::unique_ptr<rocksdb::Iterator> it(l->rdb_->NewIterator(rocksdb::ReadOptions()));
    it->SeekToFirst();
    if (it->Valid()) return {nullptr, Error(ERROR_DataFormat)};
    if (!it->status().ok()) return {nullptr, StatusError(it->status())};
    rocksdb::WriteOptions wo;
    wo.sync = true;
    s = l->rdb_->Put(wo, ToSlice(codec::kFormatKey), ToSlice(codec::kFormatValue));
    if (!s.ok()) return {nullptr, StatusError(s)};
  } else if (!s.ok()) {
    return {nullptr, StatusError(s)};
  } else if (format != codec::kFormatValue) {
    return {nullptr, Error(ERROR_DataFormat)};
  }

  // Plain keys with an expiry: each has its expiry index row.
  {
    RangeIter it(l->rdb_, nullptr, std::string(1, codec::kTagExpire), std::string(1, codec::kTagExpire + 1));
    size_t seen = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (++seen > kExpiringScanMax) {
        for (size_t i = 0; i < kExpiringBits / 64; ++i) l->kv_expiring_[i].store(~uint64_t{0});
        break;
      }
      const std::string_view row = ToView(it->key());
      if (auto e = codec::ParseExpireIndexKey(row); e && e->type == codec::kTagKV) l->NoteKVExpiring(e->db, e->key);
    }
    if (!it->status().ok()) return {nullptr, StatusError(it->status())};
  }

  l->dbs_.reserve(l->cfg_.databases);
  for (int i = 0; i < l->cfg_.databases; ++i) l->dbs_.emplace_back(new DB(l.get(), i));
  if (l->cfg_.purge_interval.count() > 0) l->purge_thread_ = std::thread([p = l.get()] { p->PurgeLoop(); });
  l->tidy_thread_ = std::thread([p = l.get()] { p->TidyLoop(); });
  return {std::move(l), {}};
}

Ledis::~Ledis() {
  {
    std::lock_guard<std::mutex> g(purge_mu_);
    stopping_ = true;
  }
  purge_cv_.notify_all();
  if (purge_thread_.joinable()) purge_thread_.join();
  {
    std::lock_guard<std::mutex> g(tidy_mu_);
    tidy_stopping_ = true;
    tidy_pending_.clear();
  }
  if (rdb_) rdb_->DisableManualCompaction();  // ends a running tidy early
  tidy_cv_.notify_all();
  if (tidy_thread_.joinable()) tidy_thread_.join();
  if (rdb_) {
    rdb_->Close();
    delete rdb_;
    rdb_ = nullptr;
  }
  mem_env_.reset();
}

Result<DB*> Ledis::Select(int index) {
  if (index < 0 || index >= static_cast<int>(dbs_.size())) return {nullptr, Error(ERROR_DBIndex)};
  return {dbs_[index].get(), {}};
}

size_t Ledis::StripeOf(char type, int db, std::string_view key) const {
  uint64_t h = std::hash<std::string_view>{}(key);
  h ^= ((static_cast<uint64_t>(db) << 8) | static_cast<uint8_t>(type)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  return h % kStripes;
}

std::mutex& Ledis::LockFor(char type, int db, std::string_view key) {
  QuietThread();
  return stripes_[StripeOf(type, db, key)];
}

size_t Ledis::ExpiringBit(int db, std::string_view key) const {
  uint64_t h = std::hash<std::string_view>{}(key) ^ (static_cast<uint64_t>(db) * 0xC2B2AE3D27D4EB4Full);
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h >> (64 - kExpiringLog2));
}

bool Ledis::KVMayExpire(int db, std::string_view key) const {
  const size_t b = ExpiringBit(db, key);
  return (kv_expiring_[b / 64].load(std::memory_order_relaxed) >> (b % 64)) & 1;
}

void Ledis::NoteKVExpiring(int db, std::string_view key) {
  const size_t b = ExpiringBit(db, key);
  kv_expiring_[b / 64].fetch_or(uint64_t{1} << (b % 64), std::memory_order_relaxed);
}

void Ledis::PurgeLoop() {
  std::unique_lock<std::mutex> lk(purge_mu_);
  while (!stopping_) {
    purge_cv_.wait_for(lk, cfg_.purge_interval, [this] { return stopping_; });
    if (stopping_) break;
    lk.unlock();
    (void)PurgeExpired();
    lk.lock();
  }
}

void Ledis::NoteDeadScores(std::mutex& held, const std::string& score_prefix, int64_t dead, int64_t live) {
  if (dead <= 0) return;
  int64_t& n = dead_scores_[&held - stripes_.get()];
  n += dead;
  if (n < std::max(kTidyMin, live / 4)) return;
  n = 0;
  {
    std::lock_guard<std::mutex> g(tidy_mu_);
    if (tidy_stopping_ || tidy_pending_.size() >= kTidyPendingMax) return;
    if (std::find(tidy_pending_.begin(), tidy_pending_.end(), score_prefix) != tidy_pending_.end()) return;
    tidy_pending_.push_back(score_prefix);
  }
  tidy_cv_.notify_one();
}

void Ledis::TidyLoop() {
  std::unique_lock<std::mutex> lk(tidy_mu_);
  for (;;) {
    tidy_cv_.wait_for(lk, std::chrono::seconds(1), [this] { return tidy_stopping_ || !tidy_pending_.empty(); });
    if (tidy_stopping_) return;
    if (tidy_pending_.empty()) continue;
    const std::string prefix = std::move(tidy_pending_.front());
    tidy_pending_.erase(tidy_pending_.begin());
    lk.unlock();
    const std::string end = codec::PrefixEnd(prefix);
    const rocksdb::Slice b(prefix), e(end);
    rocksdb::CompactRangeOptions o;
    o.exclusive_manual_compaction = false;  // never holds back the store's own compactions
    o.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForceOptimized;
    (void)rdb_->CompactRange(o, &b, &e);  // a failure only leaves the rows for later
    lk.lock();
  }
}

Result<int64_t> Ledis::PurgeExpired() {
  constexpr size_t kRound = 1024;
  const int64_t now = cfg_.clock->NowUnixMs();
  std::string upper(1, codec::kTagExpire);
  codec::PutOrderedInt64(&upper, now);
  upper = codec::PrefixEnd(upper);  // every expiry index row with expire_at <= now
  std::string from(1, codec::kTagExpire);
  int64_t purged = 0;
  for (;;) {
    std::vector<std::string> rows;
    {
      RangeIter it(rdb_, nullptr, from, upper);
      for (it->SeekToFirst(); it->Valid() && rows.size() < kRound; it->Next())
        rows.emplace_back(it->key().ToString());
      if (!it->status().ok()) return {purged, StatusError(it->status())};
    }
    for (const std::string& row : rows) {
      auto e = codec::ParseExpireIndexKey(row);
      DB::Batch batch;
      if (!e || !IsKeyType(e->type) || CheckKey(e->key)) {
        batch.rows.Delete(row);  // not a row this store writes
      } else if (e->db >= dbs_.size()) {
        continue;  // a database beyond those opened this time: left alone
      } else {
        DB* d = dbs_[e->db].get();
        std::lock_guard<std::mutex> g(LockFor(e->type, e->db, e->key));
        DB::Meta meta;
        if (Error err = d->LockedMeta(e->type, e->key, &meta)) return {purged, err};
        if (meta.present && !meta.live && meta.expire_at == e->expire_at) {
          if (Error err = d->DeleteKeyRows(e->type, e->key, meta, &batch)) return {purged, err};
          ++purged;
        } else {
          batch.rows.Delete(row);  // the key was re-set or given another expiry since
        }
        if (Error err = d->Write(&batch)) return {purged, err};
        continue;
      }
      if (Error err = dbs_[0]->Write(&batch)) return {purged, err};
    }
    if (rows.size() < kRound) return {purged, {}};
    from = rows.back();
    from.push_back('\0');  // the next row after the last one seen
  }
}

Error Ledis::FlushAll() {
  // Key locks are taken in index order, as multi-key commands do.
  std::vector<std::unique_lock<std::mutex>> locks;
  locks.reserve(kStripes);
  for (size_t i = 0; i < kStripes; ++i) locks.emplace_back(stripes_[i]);
  // Whatever happens below, no cached meta row is trusted afterwards.
  for (size_t i = 0; i < kStripes; ++i) meta_cache_[i].Clear();
  std::unique_ptr<rocksdb::Iterator> it(rdb_->NewIterator(Reading()));
  DB::Batch batch;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (ToView(it->key()) == codec::kFormatKey) continue;
    batch.rows.Delete(it->key());
    if (batch.rows.Count() >= 4096) {
      if (Error err = dbs_[0]->Write(&batch)) return err;
      batch.rows.Clear();
    }
  }
  if (!it->status().ok()) return StatusError(it->status());
  if (Error err = dbs_[0]->Write(&batch)) return err;
  // No key is left, so none carries an expiry.
  for (size_t i = 0; i < kExpiringBits / 64; ++i) kv_expiring_[i].store(0, std::memory_order_relaxed);
  return {};
}

Result<int64_t> Ledis::RowCount() {
  std::unique_ptr<rocksdb::Iterator> it(rdb_->NewIterator(Reading()));
  int64_t n = 0;
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++n;
  if (!it->status().ok()) return {0, StatusError(it->status())};
  return {n, {}};
}

// ---------------------------------------------------------------- DB: per-key basics

Error DB::Write(Batch* batch) {
  if (batch->rows.Count() == 0) return {};
  rocksdb::WriteOptions wo;
  wo.sync = owner_->cfg_.sync_writes;
#if UTILS_THREAD_SANITIZER
  // RocksDB is not instrumented: the leader of a write group reads the other
  // writers' batches after a hand-off the race detector cannot see. In that
  // build writes go in one at a time, so each writer writes its own batch.
  static std::mutex one_writer;
  std::unique_lock<std::mutex> one(one_writer);
#endif
  rocksdb::Status s = owner_->rdb_->Write(wo, &batch->rows);
#if UTILS_THREAD_SANITIZER
  one.unlock();
#endif
  const auto db = static_cast<uint16_t>(index_);
  for (const MetaChange& c : batch->changes) {
    Ledis::MetaCache& cache = owner_->meta_cache_[owner_->StripeOf(c.type, index_, c.key)];
    // A failed write may or may not have reached the store: read it afresh.
    if (s.ok()) cache.Put(c.type, db, c.key, c.state);
    else cache.Erase(c.type, db, c.key);
  }
  if (!s.ok()) return StatusError(s);
  return {};
}

int64_t DB::Now() const { return owner_->cfg_.clock->NowUnixMs(); }

Error DB::LoadMeta(char type, std::string_view key, const rocksdb::Snapshot* snap, Meta* meta) {
  QuietThread();
  meta->Reset();
  rocksdb::PinnableSlice v;
  rocksdb::Status s = owner_->rdb_->Get(Reading(snap), owner_->rdb_->DefaultColumnFamily(),
                                        KeyPrefix(type, static_cast<uint16_t>(index_), key), &v);
  if (s.IsNotFound()) return {};
  if (!s.ok()) return StatusError(s);
  std::string_view b = ToView(v);
  switch (type) {
    case codec::kTagKV:
      if (b.size() < 8) return Error(ERROR_CorruptRow);
      meta->expire_at = codec::GetInt64(b);
      meta->value.assign(b.substr(8));
      meta->count = 1;
      break;
    case codec::kTagHashMeta:
    case codec::kTagZSetMeta:
      if (b.size() != 16) return Error(ERROR_CorruptRow);
      meta->count = codec::GetInt64(b);
      meta->expire_at = codec::GetInt64(b.substr(8));
      break;
    case codec::kTagListMeta:
      if (b.size() != 24) return Error(ERROR_CorruptRow);
      meta->head = codec::GetInt64(b);
      meta->count = codec::GetInt64(b.substr(8));
      meta->expire_at = codec::GetInt64(b.substr(16));
      break;
    default:
      return Error(ERROR_CorruptRow);
  }
  meta->present = true;
  meta->live = meta->expire_at == 0 || meta->expire_at > Now();
  return {};
}

Error DB::LockedMeta(char type, std::string_view key, Meta* meta) {
  if (!CachedType(type)) return LoadMeta(type, key, nullptr, meta);
  const auto db = static_cast<uint16_t>(index_);
  Ledis::MetaCache& cache = owner_->meta_cache_[owner_->StripeOf(type, index_, key)];
  if (const MetaState* c = cache.Find(type, db, key)) {
    meta->Reset();
    meta->present = c->present;
    meta->count = c->count;
    meta->head = c->head;
    meta->expire_at = c->expire_at;
    meta->live = meta->present && (meta->expire_at == 0 || meta->expire_at > Now());
    return {};
  }
  if (Error err = LoadMeta(type, key, nullptr, meta)) return err;
  cache.Put(type, db, key, MetaState{meta->present, meta->count, meta->head, meta->expire_at});
  return {};
}

void DB::PutMeta(char type, std::string_view key, const Meta& meta, Batch* batch) {
  std::string v;
  switch (type) {
    case codec::kTagKV:
      v.reserve(8 + meta.value.size());
      codec::PutInt64(&v, meta.expire_at);
      v.append(meta.value);
      break;
    case codec::kTagHashMeta:
    case codec::kTagZSetMeta:
      codec::PutInt64(&v, meta.count);
      codec::PutInt64(&v, meta.expire_at);
      break;
    case codec::kTagListMeta:
      codec::PutInt64(&v, meta.head);
      codec::PutInt64(&v, meta.count);
      codec::PutInt64(&v, meta.expire_at);
      break;
  }
  batch->rows.Put(KeyPrefix(type, static_cast<uint16_t>(index_), key), v);
  batch->Note(type, key, MetaState{true, meta.count, meta.head, meta.expire_at});
}

Error DB::DeleteKeyRows(char type, std::string_view key, const Meta& meta, Batch* batch) {
  const auto db = static_cast<uint16_t>(index_);
  for (char tag : DataTags(type)) {
    std::string prefix = KeyPrefix(tag, db, key);
    RangeIter it(owner_->rdb_, nullptr, prefix, codec::PrefixEnd(prefix));
    for (it->SeekToFirst(); it->Valid(); it->Next()) batch->rows.Delete(it->key());
    if (!it->status().ok()) return StatusError(it->status());
  }
  batch->rows.Delete(KeyPrefix(type, db, key));
  if (meta.expire_at != 0) batch->rows.Delete(codec::ExpireIndexKey(meta.expire_at, type, db, key));
  batch->Note(type, key, MetaState{});
  return {};
}

Error DB::LoadLiveMeta(char type, std::string_view key, Meta* meta, Batch* batch) {
  if (Error err = LockedMeta(type, key, meta)) return err;
  if (meta->present && !meta->live) {
    // Expired: its old rows go in the same batch, and the command starts afresh.
    if (Error err = DeleteKeyRows(type, key, *meta, batch)) return err;
    meta->Reset();
  }
  return {};
}

void DB::SetExpireAt(char type, std::string_view key, Meta* meta, int64_t expire_at, Batch* batch) {
  const auto db = static_cast<uint16_t>(index_);
  if (meta->expire_at == expire_at) return;
  if (meta->expire_at != 0) batch->rows.Delete(codec::ExpireIndexKey(meta->expire_at, type, db, key));
  if (expire_at != 0) {
    // SET reads a plain key's old row (for this index row) only when its bit says it may expire.
    if (type == codec::kTagKV) owner_->NoteKVExpiring(index_, key);
    batch->rows.Put(codec::ExpireIndexKey(expire_at, type, db, key), rocksdb::Slice());
  }
  meta->expire_at = expire_at;
}

Result<int64_t> DB::ClearKey(char type, std::string_view key) {
  if (Error err = CheckKey(key)) return {0, err};
  std::lock_guard<std::mutex> g(owner_->LockFor(type, index_, key));
  Meta meta;
  if (Error err = LockedMeta(type, key, &meta)) return {0, err};
  if (!meta.present) return {0, {}};
  Batch batch;
  if (Error err = DeleteKeyRows(type, key, meta, &batch)) return {0, err};
  if (Error err = Write(&batch)) return {0, err};
  return {meta.live ? meta.count : 0, {}};
}

Result<int64_t> DB::ExpireKey(char type, std::string_view key, int64_t seconds) {
  if (Error err = CheckKey(key)) return {0, err};
  std::lock_guard<std::mutex> g(owner_->LockFor(type, index_, key));
  Batch batch;
  Meta meta;
  if (Error err = LoadLiveMeta(type, key, &meta, &batch)) return {0, err};
  if (!meta.present) {
    if (Error err = Write(&batch)) return {0, err};
    return {0, {}};
  }
  if (seconds <= 0) {
    if (Error err = DeleteKeyRows(type, key, meta, &batch)) return {0, err};
  } else {
    SetExpireAt(type, key, &meta, ExpireAt(Now(), seconds), &batch);
    PutMeta(type, key, meta, &batch);
  }
  if (Error err = Write(&batch)) return {0, err};
  return {1, {}};
}

Result<int64_t> DB::TTLKey(char type, std::string_view key) {
  if (Error err = CheckKey(key)) return {0, err};
  Meta meta;
  if (CachedType(type)) {
    std::lock_guard<std::mutex> g(owner_->LockFor(type, index_, key));
    if (Error err = LockedMeta(type, key, &meta)) return {0, err};
  } else if (Error err = LoadMeta(type, key, nullptr, &meta)) {
    return {0, err};
  }
  if (!meta.live) return {-2, {}};
  if (meta.expire_at == 0) return {-1, {}};
  int64_t left = meta.expire_at - Now();
  return {(left + 500) / 1000, {}};
}

// ---------------------------------------------------------------- plain keys

Result<std::optional<Bytes>> DB::Get(std::string_view key) {
  if (Error err = CheckKey(key)) return {std::nullopt, err};
  Meta meta;
  if (Error err = LoadMeta(codec::kTagKV, key, nullptr, &meta)) return {std::nullopt, err};
  if (!meta.live) return {std::nullopt, {}};
  return {std::move(meta.value), {}};
}

Error DB::Set(std::string_view key, std::string_view value) {
  if (Error err = CheckKey(key)) return err;
  if (Error err = CheckValue(value)) return err;
  std::lock_guard<std::mutex> g(owner_->LockFor(codec::kTagKV, index_, key));
  Batch batch;
  if (owner_->KVMayExpire(index_, key)) {
    // The old row's expiry index row goes too.
    Meta meta;
    if (Error err = LoadMeta(codec::kTagKV, key, nullptr, &meta)) return err;
    SetExpireAt(codec::kTagKV, key, &meta, 0, &batch);
  }
  // The row: expire_at 0, then the value.
  static constexpr char kNoExpiry[8] = {};
  const std::string row = KeyPrefix(codec::kTagKV, static_cast<uint16_t>(index_), key);
  const rocksdb::Slice k(row), v[2] = {rocksdb::Slice(kNoExpiry, 8), ToSlice(value)};
  batch.rows.Put(rocksdb::SliceParts(&k, 1), rocksdb::SliceParts(v, 2));
  return Write(&batch);
}

Result<int64_t> DB::Del(std::string_view key) { return Del(std::vector<Bytes>{Bytes(key)}); }

Result<int64_t> DB::Del(const std::vector<Bytes>& keys_in) {
  for (const Bytes& k : keys_in)
    if (Error err = CheckKey(k)) return {0, err};
  std::vector<Bytes> keys(keys_in);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  std::vector<std::mutex*> locks;
  for (const Bytes& k : keys) locks.push_back(&owner_->LockFor(codec::kTagKV, index_, k));
  std::sort(locks.begin(), locks.end());
  locks.erase(std::unique(locks.begin(), locks.end()), locks.end());
  for (std::mutex* m : locks) m->lock();
  struct Unlock {
    std::vector<std::mutex*>& l;
    ~Unlock() {
      for (auto it = l.rbegin(); it != l.rend(); ++it) (*it)->unlock();
    }
  } unlock{locks};

  Batch batch;
  int64_t n = 0;
  for (const Bytes& k : keys) {
    Meta meta;
    if (Error err = LoadMeta(codec::kTagKV, k, nullptr, &meta)) return {0, err};
    if (!meta.present) continue;
    if (meta.live) ++n;
    if (Error err = DeleteKeyRows(codec::kTagKV, k, meta, &batch)) return {0, err};
  }
  if (Error err = Write(&batch)) return {0, err};
  return {n, {}};
}

Result<int64_t> DB::Exists(std::string_view key) {
  if (Error err = CheckKey(key)) return {0, err};
  Meta meta;
  if (Error err = LoadMeta(codec::kTagKV, key, nullptr, &meta)) return {0, err};
  return {meta.live ? 1 : 0, {}};
}

Result<int64_t> DB::Expire(std::string_view key, int64_t seconds) {
  return ExpireKey(codec::kTagKV, key, seconds);
}
Result<int64_t> DB::TTL(std::string_view key) { return TTLKey(codec::kTagKV, key); }

}  // namespace utils::ledis
