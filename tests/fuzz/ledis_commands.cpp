// Runs a program of store commands, decoded from the input bytes, against the
// data-structure store and against a plain in-memory model of Redis
// semantics, and stops at the first answer that differs. Keys, fields and
// members come from a pool of awkward byte strings (prefixes of each other,
// zero and 0xff bytes, the size limits and one past them) or straight from
// the input, in three databases and all four key types, so a command that
// reaches another key's rows, another type's or another database's shows up
// as a wrong answer. After a purge the store must hold exactly the rows of
// the live keys.
//
// The unit tests include this file with LEDIS_FUZZ_NO_ENTRY defined and run
// `ledis_fuzz::RunProgram` on seeded random programs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "utils/clock.h"
#include "utils/ledis/ledis.h"

namespace ledis_fuzz {

using utils::Bytes;
using utils::Error;
using utils::ledis::ScorePair;

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// Reads the input front to back and never fails at its end: missing bytes read as zero, so any
// truncated input is still a complete program.
class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool Done() const { return pos_ >= n_; }
  uint8_t Byte() { return pos_ < n_ ? d_[pos_++] : 0; }
  // Stops at the end of the input, so the result may be shorter than len; it is not padded.
  Bytes Raw(size_t len) {
    Bytes out;
    while (out.size() < len && pos_ < n_) out.push_back(static_cast<char>(d_[pos_++]));
    return out;
  }
  // Big-endian, built in an unsigned value so that the shifts cannot overflow. If only the byte 01
  // is left, the other seven read as 0 and the result is 2^56.
  int64_t Int64() {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | Byte();
    return static_cast<int64_t>(u);
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

// The explicit lengths keep embedded zero bytes, and the split literals stop the letter after \x01
// from joining the hex escape. The 1025-byte and the empty name fail KeyOk on purpose, so the
// error paths are reached too.
const std::vector<Bytes>& NamePool() {
  static const std::vector<Bytes> pool = {
      "a", "ab", "b", Bytes("a\0", 2), Bytes("\0", 1), Bytes("\0\0", 2), "\xff", "\xff\xff",
      Bytes("\0\x01" "a", 3), Bytes("a\0\x01" "b", 4), Bytes(1024, 'k'), Bytes(1023, 'k'),
      Bytes(1025, 'k'), ""};
  return pool;
}

// Selector bytes below 0xf0 pick from the pool, so names repeat often and commands meet on the
// same key; with 14 entries, byte 15 gives index 1, "ab". The other 16 selector values take a
// length byte and then up to 39 raw bytes.
Bytes Name(Input& in) {
  uint8_t b = in.Byte();
  const auto& pool = NamePool();
  if (b < 0xf0) return pool[b % pool.size()];
  return in.Raw(in.Byte() % 40);  // a name straight from the input (may be empty)
}

// The model puts no size limit on values, so the empty one and the 2000-byte one, longer than any
// permitted name, must both be stored.
Bytes Value(Input& in) {
  static const std::vector<Bytes> pool = {"", "v", "w", Bytes("\0\xff", 2), Bytes(2000, 'v')};
  uint8_t b = in.Byte();
  if (b < 0xf0) return pool[b % pool.size()];
  return in.Raw(in.Byte() % 40);
}

// Favours both ends of the range and close neighbours, where range bounds and sign ordering
// matter; selectors from 0xf0 up read eight more bytes for a free score.
int64_t Score(Input& in) {
  static const int64_t pool[] = {kI64Min, kI64Min + 1, -2, -1, 0, 1, 2, 3, kI64Max - 1, kI64Max};
  uint8_t b = in.Byte();
  if (b < 0xf0) return pool[b % (sizeof(pool) / sizeof(pool[0]))];
  return in.Int64();
}

// Serves as list and rank positions and also as offset and count of the score ranges, so negative
// values must have a defined result in both uses.
int64_t Position(Input& in) {
  static const int64_t pool[] = {kI64Min, -4, -3, -2, -1, 0, 1, 2, 3, 4, kI64Max};
  return pool[in.Byte() % (sizeof(pool) / sizeof(pool[0]))];
}

// Zero and negative values reach the delete-at-once path of the expire commands, and kI64Max
// reaches the saturation in Model::ExpireAt.
int64_t Seconds(Input& in) {
  static const int64_t pool[] = {kI64Min, -1, 0, 1, 2, 3, 10, kI64Max};
  return pool[in.Byte() % (sizeof(pool) / sizeof(pool[0]))];
}

// CheckAll walks the same three numbers; a database added here but not there would miss the full
// comparison.
int Database(Input& in) {
  static const int pool[] = {0, 1, 1023};
  return pool[in.Byte() % 3];
}

// ---------------------------------------------------------------- model

struct Entry {
  // Absolute time in milliseconds on the shared clock; 0 means the key does not expire.
  int64_t expire_at = 0;
  // Only one of the four containers is in use in an entry, chosen by the type letter in the
  // model's map key: k, h, l or z.
  Bytes kv;
  std::map<Bytes, Bytes> hash;
  std::vector<Bytes> list;
  std::map<Bytes, int64_t> zset;
};

// Holds the expected state, keyed by database, type letter and name, so one name can live
// independently under all four types. It reads the same clock as the store, without owning it, so
// both judge expiry at the same instant.
class Model {
 public:
  explicit Model(const utils::Clock* clock) : clock_(clock) {}

  int64_t Now() const { return clock_->NowUnixMs(); }

  // Expiry happens on access: an entry whose time has been reached, equality included, is erased
  // and reported as absent. The returned pointer stays valid until that entry is erased, since
  // inserting into a std::map does not move other entries.
  Entry* Live(int db, char t, const Bytes& k) {
    auto it = m_.find({db, t, k});
    if (it == m_.end()) return nullptr;
    if (it->second.expire_at != 0 && it->second.expire_at <= Now()) {
      m_.erase(it);
      return nullptr;
    }
    return &it->second;
  }
  // Returns an existing entry unchanged if there is one. Callers therefore run Live or Erase
  // first, so that an expired entry cannot pass its old contents and expiry on to the new key.
  Entry& Create(int db, char t, const Bytes& k) { return m_[{db, t, k}]; }
  void Erase(int db, char t, const Bytes& k) { m_.erase({db, t, k}); }

  // The product is formed in 128 bits because kI64Max seconds times 1000 does not fit in 64; too
  // large a time saturates at kI64Max. There is no lower bound, so callers pass positive seconds
  // only.
  int64_t ExpireAt(int64_t seconds) const {
    __int128 v = static_cast<__int128>(Now()) + static_cast<__int128>(seconds) * 1000;
    return v > kI64Max ? kI64Max : static_cast<int64_t>(v);
  }

  // Rows the store must hold for the live keys, plus its format row.
  int64_t Rows() {
    int64_t n = 1;
    for (auto it = m_.begin(); it != m_.end();) {
      const Entry& e = it->second;
      if (e.expire_at != 0 && e.expire_at <= Now()) {
        it = m_.erase(it);
        continue;
      }
      char t = std::get<1>(it->first);
      // Each live key costs one row, plus one if it expires, plus its contents. A hash with 3
      // fields and an expiry makes 1 + 1 + 3 = 5 rows; a sorted set of 2 members without expiry
      // makes 1 + 2 * 2 = 5. A plain value adds nothing beyond the key's own row.
      n += 1 + (e.expire_at != 0 ? 1 : 0);
      if (t == 'h') n += static_cast<int64_t>(e.hash.size());
      if (t == 'l') n += static_cast<int64_t>(e.list.size());
      if (t == 'z') n += 2 * static_cast<int64_t>(e.zset.size());
      ++it;
    }
    return n;
  }

 private:
  const utils::Clock* clock_;
  std::map<std::tuple<int, char, Bytes>, Entry> m_;
};

// The same limits, 1 to 1024 bytes, are applied to hash fields and sorted-set members; only the
// error text differs.
bool KeyOk(const Bytes& k) { return !k.empty() && k.size() <= 1024; }
const char* KeyErr() { return utils::ledis::ERROR_KeySize; }

// Answers of the store and the model are turned into text and compared as strings, so both sides
// must go through the same formats.
std::string E(const char* text) { return std::string("ERR:") + text; }
std::string Fmt(const Error& e) { return e ? "ERR:" + e.Text() : "OK"; }
std::string Fmt(const utils::Result<int64_t>& r) { return r.err ? Fmt(r.err) : std::to_string(r.value); }
std::string Fmt(const utils::Result<std::optional<Bytes>>& r) {
  if (r.err) return Fmt(r.err);
  // The equals sign keeps a stored empty value ("=") apart from a missing one ("(nil)").
  return r.value ? "=" + *r.value : "(nil)";
}
std::string Fmt(const utils::Result<std::optional<int64_t>>& r) {
  if (r.err) return Fmt(r.err);
  return r.value ? std::to_string(*r.value) : "(nil)";
}
std::string Fmt(const utils::Result<std::vector<Bytes>>& r) {
  if (r.err) return Fmt(r.err);
  std::string s = "[";
  // The length prefix keeps element borders unambiguous: the items a and b give [1:a,1:b,] while
  // the single item "a,1:b" gives [5:a,1:b,].
  for (const Bytes& b : r.value) s += std::to_string(b.size()) + ":" + b + ",";
  return s + "]";
}
std::string Fmt(const std::vector<ScorePair>& v) {
  std::string s = "[";
  for (const ScorePair& p : v) s += std::to_string(p.score) + "/" + std::to_string(p.member.size()) + ":" + p.member + ",";
  return s + "]";
}
std::string Fmt(const utils::Result<std::vector<ScorePair>>& r) {
  return r.err ? Fmt(r.err) : Fmt(r.value);
}

// Redis rules for inclusive positions over n items.
std::pair<int64_t, int64_t> Clamp(int64_t n, int64_t start, int64_t stop) {
  __int128 s = start, e = stop;
  if (s < 0) s += n;
  if (e < 0) e += n;
  if (s < 0) s = 0;
  if (e >= n) e = n - 1;
  // With n = 3, start -2 and stop kI64Max give {1, 2}. An empty range, including any range over n
  // = 0, becomes {0, -1}, so a caller's loop from first to last runs zero times.
  if (s > e) return {0, -1};
  return {static_cast<int64_t>(s), static_cast<int64_t>(e)};
}

// Orders by score and breaks ties by member, which is the order ranks and ranges are defined on. A
// null entry gives an empty list, so a missing key behaves like an empty set.
std::vector<ScorePair> Sorted(const Entry* e) {
  std::vector<ScorePair> v;
  if (!e) return v;
  for (const auto& [m, s] : e->zset) v.push_back({s, m});
  std::sort(v.begin(), v.end(), [](const ScorePair& a, const ScorePair& b) {
    return a.score != b.score ? a.score < b.score : a.member < b.member;
  });
  return v;
}

std::string ModelTTL(Model& model, Entry* e) {
  if (!e) return "-2";
  if (e->expire_at == 0) return "-1";
  // Rounds to the nearest second: 1499 ms left reads as 1, 1500 ms as 2, and 499 ms as 0 although
  // the key is still live.
  return std::to_string((e->expire_at - model.Now() + 500) / 1000);
}

// A missing key answers 0. Zero or negative seconds delete the key at once and still answer 1,
// because the key was there.
std::string ModelExpire(Model& model, int db, char t, const Bytes& k, int64_t seconds) {
  if (!KeyOk(k)) return E(KeyErr());
  Entry* e = model.Live(db, t, k);
  if (!e) return "0";
  if (seconds <= 0) model.Erase(db, t, k);
  else e->expire_at = model.ExpireAt(seconds);
  return "1";
}

std::string ModelClear(Model& model, int db, char t, const Bytes& k) {
  if (!KeyOk(k)) return E(KeyErr());
  Entry* e = model.Live(db, t, k);
  if (!e) return "0";
  // Answers how many elements went away, not how many keys. Anything other than h or l is counted
  // as a sorted set, so this must not be called for plain values.
  int64_t n = t == 'h' ? e->hash.size() : t == 'l' ? e->list.size() : e->zset.size();
  model.Erase(db, t, k);
  return std::to_string(n);
}

std::string ModelScoreRange(Model& model, int db, const Bytes& k, int64_t min, int64_t max,
                            int64_t offset, int64_t count, bool rev) {
  if (!KeyOk(k)) return E(KeyErr());
  std::vector<ScorePair> all = Sorted(model.Live(db, 'z', k)), out;
  if (rev) std::reverse(all.begin(), all.end());
  // A negative offset or a count of zero selects nothing, whereas a negative count means no limit.
  if (offset < 0 || count == 0) return Fmt(out);
  int64_t skipped = 0;
  for (const ScorePair& p : all) {
    if (p.score < min || p.score > max) continue;
    // The offset counts only entries within the score bounds, and does so after any reversal. With
    // offset 2 the counter reads 0 and 1 for the two skipped matches, and the third is kept.
    if (skipped++ < offset) continue;
    out.push_back(p);
    if (count > 0 && static_cast<int64_t>(out.size()) == count) break;
  }
  return Fmt(out);
}

// One full comparison of every key that the program has named.
std::string CheckAll(Model& model, utils::ledis::Ledis& store, const std::set<Bytes>& keys,
                     const std::set<Bytes>& inner) {
  for (int db : {0, 1, 1023}) {
    utils::ledis::DB* d = store.Select(db).value;
    for (const Bytes& k : keys) {
      // Names of a forbidden size were collected as well, but reading them would only return the
      // size error.
      if (!KeyOk(k)) continue;
      Entry* kv = model.Live(db, 'k', k);
      std::string want = kv ? "=" + kv->kv : "(nil)", got = Fmt(d->Get(k));
      if (want != got) return "check GET: want " + want + " got " + got;
      if (ModelTTL(model, kv) != Fmt(d->TTL(k))) return "check TTL";

      Entry* h = model.Live(db, 'h', k);
      if (std::to_string(h ? h->hash.size() : 0) != Fmt(d->HLen(k))) return "check HLEN";
      // Every field or member name used anywhere is tried on every key, so a field that leaked in
      // from another key is found even if no command asked for it there.
      for (const Bytes& f : inner) {
        if (f.empty() || f.size() > 1024) continue;
        std::optional<Bytes> v;
        if (h && h->hash.count(f)) v = h->hash.at(f);
        if ((v ? "=" + *v : std::string("(nil)")) != Fmt(d->HGet(k, f))) return "check HGET";
      }
      if (ModelTTL(model, h) != Fmt(d->HTTL(k))) return "check HTTL";

      Entry* l = model.Live(db, 'l', k);
      std::string lw = "[";
      if (l)
        for (const Bytes& b : l->list) lw += std::to_string(b.size()) + ":" + b + ",";
      lw += "]";
      // Positions 0 to -1 cover the whole list, so one answer checks its length, order and
      // contents.
      if (lw != Fmt(d->LRange(k, 0, -1))) return "check LRANGE";
      if (ModelTTL(model, l) != Fmt(d->LTTL(k))) return "check LTTL";

      Entry* z = model.Live(db, 'z', k);
      // Compares members, scores and order in one go; the separate ZCARD check then tests the
      // count the store reports by itself.
      if (Fmt(Sorted(z)) != Fmt(d->ZRange(k, 0, -1))) return "check ZRANGE";
      if (std::to_string(z ? z->zset.size() : 0) != Fmt(d->ZCard(k))) return "check ZCARD";
      if (ModelTTL(model, z) != Fmt(d->ZTTL(k))) return "check ZTTL";
    }
  }
  return "";
}

// Returns an empty text when store and model agreed throughout, else what
// differed.
// One store for the process (opening one costs far more than a program);
// each program starts by emptying it.
struct Shared {
  std::shared_ptr<utils::ManualClock> clock = std::make_shared<utils::ManualClock>();
  std::unique_ptr<utils::ledis::Ledis> store;
  // Kept rather than thrown, so that RunProgram can report a failed open before it touches the
  // store.
  Error err;
  Shared() {
    utils::ledis::Config cfg;
    cfg.in_memory = true;
    cfg.clock = clock;
    cfg.purge_interval = std::chrono::milliseconds(0);
    auto opened = utils::ledis::Ledis::Open(cfg);
    store = std::move(opened.value);
    err = opened.err;
  }
};

std::string RunProgram(const uint8_t* data, size_t size) {
  // Built on the first call only. The clock is not set back between programs, so a program starts
  // at whatever time the last one reached; expiries are computed from the current time, which
  // keeps this harmless to the comparison.
  static Shared shared;
  if (shared.err) return "open: " + shared.err.Text();
  utils::ledis::Ledis* store = shared.store.get();
  utils::ManualClock* clock = shared.clock.get();
  // The new model is empty, so rows left by the previous program would show up as false
  // mismatches.
  if (Error err = store->FlushAll()) return "flush: " + err.Text();
  Model model(clock);
  // Names seen as keys, and names seen as fields or members; they tell CheckAll what to look up.
  std::set<Bytes> keys, inner;
  Input in(data, size);
  int steps = 0;

  // The step limit bounds the time spent on one long input. A command cut off by the end of the
  // input still runs, with zeros for its missing bytes.
  while (!in.Done() && steps++ < 400) {
    // The decoding order is fixed: command, database, key, then the command's own arguments.
    // Changing the modulus, the case numbers or the order of reads gives saved inputs a different
    // meaning.
    const uint8_t op = in.Byte() % 34;
    const int dbi = Database(in);
    utils::ledis::DB* d = store->Select(dbi).value;
    const Bytes k = Name(in);
    keys.insert(k);
    std::string want, got;
    switch (op) {
      case 0: {  // GET
        got = Fmt(d->Get(k));
        if (!KeyOk(k)) want = E(KeyErr());
        else if (Entry* e = model.Live(dbi, 'k', k)) want = "=" + e->kv;
        else want = "(nil)";
        break;
      }
      case 1: {  // SET
        Bytes v = Value(in);
        got = Fmt(d->Set(k, v));
        if (!KeyOk(k)) {
          want = E(KeyErr());
        } else {
          // Erasing first also drops the old expiry: a SET on a key that had a time to live leaves
          // it without one.
          model.Erase(dbi, 'k', k);
          model.Create(dbi, 'k', k).kv = v;
          want = "OK";
        }
        break;
      }
      case 2: {  // DEL k [k2]
        std::vector<Bytes> ks{k};
        if (in.Byte() & 1) ks.push_back(Name(in));
        for (auto& x : ks) keys.insert(x);
        got = Fmt(d->Del(ks));
        // One key of a bad size fails the whole command, and the model then deletes nothing, not
        // even the valid key.
        bool ok = true;
        for (auto& x : ks) ok = ok && KeyOk(x);
        if (!ok) {
          want = E(KeyErr());
        } else {
          int64_t n = 0;
          // The set removes repeats, so deleting the same live key twice in one command counts 1.
          for (auto& x : std::set<Bytes>(ks.begin(), ks.end()))
            if (model.Live(dbi, 'k', x)) {
              ++n;
              model.Erase(dbi, 'k', x);
            }
          want = std::to_string(n);
        }
        break;
      }
      case 3:  // EXISTS
        got = Fmt(d->Exists(k));
        want = !KeyOk(k) ? E(KeyErr()) : model.Live(dbi, 'k', k) ? "1" : "0";
        break;
      case 4: {  // EXPIRE
        int64_t s = Seconds(in);
        got = Fmt(d->Expire(k, s));
        want = ModelExpire(model, dbi, 'k', k, s);
        break;
      }
      case 5:  // TTL
        got = Fmt(d->TTL(k));
        want = !KeyOk(k) ? E(KeyErr()) : ModelTTL(model, model.Live(dbi, 'k', k));
        break;
      case 6: {  // HSET
        Bytes f = Name(in), v = Value(in);
        inner.insert(f);
        got = Fmt(d->HSet(k, f, v));
        // When key and field are both of a bad size, the key error wins; the other commands with
        // an inner name follow the same precedence.
        if (!KeyOk(k)) want = E(KeyErr());
        else if (!KeyOk(f)) want = E(utils::ledis::ERROR_FieldSize);
        else {
          Entry* e = model.Live(dbi, 'h', k);
          // An existing hash is reused with its expiry, so adding a field does not change the time
          // to live.
          if (!e) e = &model.Create(dbi, 'h', k);
          // Has to be worked out before the write below, which would make every field look
          // present.
          want = e->hash.count(f) ? "0" : "1";
          e->hash[f] = v;
        }
        break;
      }
      case 7: {  // HGET
        Bytes f = Name(in);
        inner.insert(f);
        got = Fmt(d->HGet(k, f));
        if (!KeyOk(k)) want = E(KeyErr());
        else if (!KeyOk(f)) want = E(utils::ledis::ERROR_FieldSize);
        else {
          Entry* e = model.Live(dbi, 'h', k);
          want = e && e->hash.count(f) ? "=" + e->hash[f] : "(nil)";
        }
        break;
      }
      case 8: {  // HDEL
        std::vector<Bytes> fs{Name(in)};
        if (in.Byte() & 1) fs.push_back(Name(in));
        for (auto& f : fs) inner.insert(f);
        got = Fmt(d->HDel(k, fs));
        bool fok = true;
        for (auto& f : fs) fok = fok && KeyOk(f);
        if (!KeyOk(k)) want = E(KeyErr());
        else if (!fok) want = E(utils::ledis::ERROR_FieldSize);
        else {
          Entry* e = model.Live(dbi, 'h', k);
          int64_t n = 0;
          if (e) {
            for (auto& f : std::set<Bytes>(fs.begin(), fs.end())) n += e->hash.erase(f);
            // A hash without fields must not survive: its key row would still count in Rows, and a
            // later HSET would inherit the old expiry.
            if (e->hash.empty()) model.Erase(dbi, 'h', k);
          }
          want = std::to_string(n);
        }
        break;
      }
      case 9: {  // HLEN
        got = Fmt(d->HLen(k));
        Entry* e = KeyOk(k) ? model.Live(dbi, 'h', k) : nullptr;
        want = !KeyOk(k) ? E(KeyErr()) : std::to_string(e ? e->hash.size() : 0);
        break;
      }
      case 10:  // HCLEAR
        got = Fmt(d->HClear(k));
        want = ModelClear(model, dbi, 'h', k);
        break;
      case 11: {  // HEXPIRE
        int64_t s = Seconds(in);
        got = Fmt(d->HExpire(k, s));
        want = ModelExpire(model, dbi, 'h', k, s);
        break;
      }
      case 12:  // HTTL
        got = Fmt(d->HTTL(k));
        want = !KeyOk(k) ? E(KeyErr()) : ModelTTL(model, model.Live(dbi, 'h', k));
        break;
      case 13: {  // RPUSH
        std::vector<Bytes> vs{Value(in)};
        if (in.Byte() & 1) vs.push_back(Value(in));
        got = Fmt(d->RPush(k, vs));
        if (!KeyOk(k)) want = E(KeyErr());
        else {
          Entry* e = model.Live(dbi, 'l', k);
          // A push creates the list when it is absent or expired; otherwise it appends and keeps
          // the expiry.
          if (!e) e = &model.Create(dbi, 'l', k);
          for (auto& v : vs) e->list.push_back(v);
          want = std::to_string(e->list.size());
        }
        break;
      }
      case 14: {  // LRANGE
        // Two declarators in one declaration are evaluated left to right, so a takes the earlier
        // byte. Moving the reads into the call's arguments would leave their order unspecified.
        int64_t a = Position(in), b = Position(in);
        got = Fmt(d->LRange(k, a, b));
        if (!KeyOk(k)) want = E(KeyErr());
        else {
          Entry* e = model.Live(dbi, 'l', k);
          std::vector<Bytes> v;
          if (e) {
            // Clamp keeps both ends within the list, so the indexing below cannot run past it.
            auto [s, t] = Clamp(static_cast<int64_t>(e->list.size()), a, b);
            for (int64_t i = s; i <= t; ++i) v.push_back(e->list[i]);
          }
          want = Fmt(utils::Result<std::vector<Bytes>>{v, {}});
        }
        break;
      }
      case 15: {  // LLEN
        got = Fmt(d->LLen(k));
        Entry* e = KeyOk(k) ? model.Live(dbi, 'l', k) : nullptr;
        want = !KeyOk(k) ? E(KeyErr()) : std::to_string(e ? e->list.size() : 0);
        break;
      }
      case 16:  // LCLEAR
        got = Fmt(d->LClear(k));
        want = ModelClear(model, dbi, 'l', k);
        break;
      case 17: {  // LEXPIRE
        int64_t s = Seconds(in);
        got = Fmt(d->LExpire(k, s));
        want = ModelExpire(model, dbi, 'l', k, s);
        break;
      }
      case 18: {  // ZADD
        std::vector<ScorePair> ps;
        int n = 1 + in.Byte() % 3;
        for (int i = 0; i < n; ++i) {
          ScorePair p;
          p.score = Score(in);
          p.member = Name(in);
          inner.insert(p.member);
          ps.push_back(p);
        }
        got = Fmt(d->ZAdd(k, ps));
        bool mok = true;
        for (auto& p : ps) mok = mok && KeyOk(p.member);
        if (!KeyOk(k)) want = E(KeyErr());
        else if (!mok) want = E(utils::ledis::ERROR_MemberSize);
        else {
          Entry* e = model.Live(dbi, 'z', k);
          if (!e) e = &model.Create(dbi, 'z', k);
          // Counts members that were not there before the command. Adding a with score 1 and again
          // with score 2 to an empty set answers 1, and the later score 2 stays.
          std::set<Bytes> fresh;
          for (auto& p : ps) {
            if (!e->zset.count(p.member)) fresh.insert(p.member);
            e->zset[p.member] = p.score;
          }
          want = std::to_string(fresh.size());
        }
        break;
      }
      case 19: {  // ZADDNEXT
        Bytes m = Name(in);
        inner.insert(m);
        int64_t s = Seconds(in);
        got = Fmt(d->ZAddNext(k, m, s));
        if (!KeyOk(k)) want = E(KeyErr());
        else if (!KeyOk(m)) want = E(utils::ledis::ERROR_MemberSize);
        else {
          Entry* e = model.Live(dbi, 'z', k);
          if (!e) e = &model.Create(dbi, 'z', k);
          // The score is the size before the insertion plus one, even for a member already
          // present: in a set of three, adding a fourth or repeating one of the three both store
          // 4.
          int64_t score = static_cast<int64_t>(e->zset.size()) + 1;
          bool had = e->zset.count(m) != 0;
          e->zset[m] = score;
          // Only a new member with positive seconds sets the expiry, and it applies to the whole
          // key, replacing any earlier one. Repeating a member leaves the expiry alone.
          if (!had && s > 0) e->expire_at = model.ExpireAt(s);
          want = had ? "0" : "1";
        }
        break;
      }
      case 20: {  // ZCARD
        got = Fmt(d->ZCard(k));
        Entry* e = KeyOk(k) ? model.Live(dbi, 'z', k) : nullptr;
        want = !KeyOk(k) ? E(KeyErr()) : std::to_string(e ? e->zset.size() : 0);
        break;
      }
      case 21:    // ZSCORE
      case 22: {  // ZRANK
        Bytes m = Name(in);
        inner.insert(m);
        got = op == 21 ? Fmt(d->ZScore(k, m)) : Fmt(d->ZRank(k, m));
        if (!KeyOk(k)) want = E(KeyErr());
        else if (!KeyOk(m)) want = E(utils::ledis::ERROR_MemberSize);
        else {
          Entry* e = model.Live(dbi, 'z', k);
          want = "(nil)";
          if (e && e->zset.count(m)) {
            if (op == 21) {
              want = std::to_string(e->zset[m]);
            } else {
              auto v = Sorted(e);
              for (size_t i = 0; i < v.size(); ++i)
                if (v[i].member == m) want = std::to_string(i);
            }
          }
        }
        break;
      }
      case 23:    // ZRANGEBYSCORE
      case 24: {  // ZREVRANGEBYSCORE
        int64_t a = Score(in), b = Score(in), off = Position(in), cnt = Position(in);
        if (op == 23) {
          got = Fmt(d->ZRangeByScore(k, a, b, off, cnt));
          want = ModelScoreRange(model, dbi, k, a, b, off, cnt, false);
        } else {
          // The reverse command takes its upper bound first, hence b before a. The model takes
          // lower then upper in both directions, and a lower bound above the upper one matches
          // nothing.
          got = Fmt(d->ZRevRangeByScore(k, b, a, off, cnt));
          want = ModelScoreRange(model, dbi, k, a, b, off, cnt, true);
        }
        break;
      }
      case 25: {  // ZRANGE
        int64_t a = Position(in), b = Position(in);
        got = Fmt(d->ZRange(k, a, b));
        if (!KeyOk(k)) want = E(KeyErr());
        else {
          auto v = Sorted(model.Live(dbi, 'z', k));
          // A missing key gives an empty list and so the range {0, -1}, which formats as an empty
          // answer rather than an error.
          auto [s, t] = Clamp(static_cast<int64_t>(v.size()), a, b);
          std::vector<ScorePair> out;
          for (int64_t i = s; i <= t; ++i) out.push_back(v[i]);
          want = Fmt(out);
        }
        break;
      }
      case 26: {  // ZREM
        std::vector<Bytes> ms{Name(in)};
        if (in.Byte() & 1) ms.push_back(Name(in));
        for (auto& m : ms) inner.insert(m);
        got = Fmt(d->ZRem(k, ms));
        bool mok = true;
        for (auto& m : ms) mok = mok && KeyOk(m);
        if (!KeyOk(k)) want = E(KeyErr());
        else if (!mok) want = E(utils::ledis::ERROR_MemberSize);
        else {
          Entry* e = model.Live(dbi, 'z', k);
          int64_t n = 0;
          if (e) {
            for (auto& m : std::set<Bytes>(ms.begin(), ms.end())) n += e->zset.erase(m);
            // As with hashes, removing the last member removes the key together with its expiry.
            if (e->zset.empty()) model.Erase(dbi, 'z', k);
          }
          want = std::to_string(n);
        }
        break;
      }
      case 27: {  // ZREMRANGEBYSCORE
        int64_t a = Score(in), b = Score(in);
        got = Fmt(d->ZRemRangeByScore(k, a, b));
        if (!KeyOk(k)) want = E(KeyErr());
        else {
          Entry* e = model.Live(dbi, 'z', k);
          int64_t n = 0;
          if (e) {
            for (auto it = e->zset.begin(); it != e->zset.end();) {
              // Both bounds are inclusive. The iterator comes from erase when an entry goes, since
              // the old one is no longer valid.
              if (it->second >= a && it->second <= b) {
                it = e->zset.erase(it);
                ++n;
              } else {
                ++it;
              }
            }
            if (e->zset.empty()) model.Erase(dbi, 'z', k);
          }
          want = std::to_string(n);
        }
        break;
      }
      case 28:  // ZCLEAR
        got = Fmt(d->ZClear(k));
        want = ModelClear(model, dbi, 'z', k);
        break;
      case 29: {  // ZEXPIRE
        int64_t s = Seconds(in);
        got = Fmt(d->ZExpire(k, s));
        want = ModelExpire(model, dbi, 'z', k, s);
        break;
      }
      case 30:  // ZTTL
        got = Fmt(d->ZTTL(k));
        want = !KeyOk(k) ? E(KeyErr()) : ModelTTL(model, model.Live(dbi, 'z', k));
        break;
      case 31: {  // the clock moves
        // The steps of 499 and 500 ms land on either side of the rounding in ModelTTL, and the
        // longer ones carry keys past their expiry. No answer is compared here: want and got both
        // stay empty.
        static const int ms[] = {1, 499, 500, 1000, 2000, 10000};
        clock->Advance(std::chrono::milliseconds(ms[in.Byte() % 6]));
        break;
      }
      case 32: {  // purge, then the store holds exactly the live keys' rows
        // Purging comes first because rows of expired keys may still be stored. Rows drops the
        // model's expired entries at the same clock time, so leftover or lost rows change the
        // count.
        auto p = store->PurgeExpired();
        if (p.err) return "purge: " + p.err.Text();
        auto rows = store->RowCount();
        got = Fmt(rows);
        want = std::to_string(model.Rows());
        break;
      }
      case 33: {
        // A full check in mid-program finds damage before later commands can overwrite it.
        std::string why = CheckAll(model, *store, keys, inner);
        if (!why.empty()) return why;
        break;
      }
    }
    if (want != got) {
      char head[64];
      std::snprintf(head, sizeof head, "step %d op %d db %d key size %zu: ", steps, op, dbi, k.size());
      // Values may be 2000 bytes long, so each side is cut to 300 for the report; the comparison
      // itself used the full text.
      return head + ("want " + want.substr(0, 300) + " got " + got.substr(0, 300));
    }
  }
  // Finds silent damage, such as a changed neighbouring key, that no later command happened to
  // read.
  return CheckAll(model, *store, keys, inner);
}

}  // namespace ledis_fuzz

#ifndef LEDIS_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string why = ledis_fuzz::RunProgram(data, size);
  if (!why.empty()) {
    std::fprintf(stderr, "ledis mismatch: %s\n", why.c_str());
    // The abort makes the fuzzer record the input as a failure; the message goes to stderr first
    // so that the differing step is known.
    std::abort();
  }
  return 0;
}
#endif
