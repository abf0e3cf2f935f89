#include "velqim/imnew/imdb/imdb.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <vector>

#include "marvok/engine/log.h"
#include "marvok/nodeStore/addr.h"
#include "utils/plainlog.h"
#include "utils/utils.h"
#include "velqim/imnew/imconfig/imconfig.h"

namespace velqim::imnew::imdb {

namespace cfg = velqim::imnew::imconfig;
using marvok::nodeStore::B58String;
using utils::Bytes;
using utils::Error;
using utils::Result;

namespace {

std::string Hex(std::string_view b) { return utils::Hex(b); }

// A decimal 64-bit number, or nothing for any other text.
std::optional<int64_t> ParseI64(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> ParseU64(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An id on standard output as the bracketed list of its byte values.
void PrintBytes(std::string_view b) {
  std::string line = "[";
  for (size_t i = 0; i < b.size(); i++) {
    if (i) line += ' ';
    line += std::to_string(static_cast<unsigned char>(b[i]));
  }
  line += "]\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void PrintLine(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Error NotOpen() { return Error(utils::ERROR_LedisNotOpen); }

// A per-group key of the store's own families: one prefix byte, then the
// raw group id.
Bytes GroupKey(char prefix, const AddressNet& group) {
  Bytes k(1, prefix);
  k.append(group);
  return k;
}

// The group-message duplicate filter: a hash per group (prefix 0x09, which
// no other family takes) from the SHA3-256 of a message's encoding to its
// version. It is kept per group, not per member-list version, so a message
// that comes again after a list change is not stored and served twice.
Bytes DupKey(const AddressNet& group) { return GroupKey('\x09', group); }

// The deleted-group marks: prefix 0x07 (no other family takes it), then the
// raw group id.
Bytes DeletedKey(const AddressNet& group) { return GroupKey('\x07', group); }

// The member lists taken per group: a hash (prefix 0x06, which no other
// family takes) from the SHA3-256 of a signed list's encoding, unnumbered, to
// its version.
Bytes ListSeenKey(const AddressNet& group) { return GroupKey('\x06', group); }

// The bounded duplicate filter (prefix 0x21): a sorted set per group of the
// first 16 bytes of the SHA3-256 of each stored message's encoding, scored by
// the later of the message's `Time` and its arrival, in Unix seconds. Entries
// older than the window are let go of; the plain key 0x23 of the group then
// holds the score just past the newest entry let go of, and a message whose
// `Time` is below it is not stored: it may be one of those.
Bytes DupSetKey(const AddressNet& group) { return GroupKey('\x21', group); }

Bytes DupFloorKey(const AddressNet& group) { return GroupKey('\x23', group); }

// Where each list version's messages begin (prefix 0x22): a sorted set per
// group, member decimal(list version), score the first message version filed
// under it. Message versions and list versions are given out in step under
// one lock, so each list version holds one unbroken stretch of message
// versions and the stretches follow each other in order. The member "0" with
// score 0 marks the set as complete (built).
Bytes StretchKey(const AddressNet& group) { return GroupKey('\x22', group); }
constexpr std::string_view kStretchesBuilt{"0"};

// A pull looks at most this many list versions' stretches.
constexpr int64_t kStretchesPerPull = 32;

}  // namespace

IMStore::IMStore(std::shared_ptr<utils::LedisDB> db, std::shared_ptr<utils::Clock> clock, GroupStoreSettings groups,
                 size_t receiptMapMax)
    : db_(std::move(db)),
      clock_(clock ? std::move(clock) : utils::SystemClock::Instance()),
      groups_(groups),
      receiptMapMax_(receiptMapMax ? receiptMapMax : 1) {}

int64_t IMStore::NowUnix() const { return clock_->NowUnixMs() / 1000; }

std::string IMStore::Conversation(const AddressNet& sender, const AddressNet& receiver) {
  return B58String(sender) + " - " + B58String(receiver);
}

// ---- users -------------------------------------------------------------

Result<int64_t> IMStore::AddUserList(std::string_view hashKey, const AddressNet& id) {
  if (id.empty()) return {0, {}};
  if (!db_ || !db_->GetDB()) return {0, NotOpen()};
  return db_->GetDB()->HSet(hashKey, id, id);
}

Error IMStore::SaveUserInfo(const UserMessage& m) {
  auto [bs, err] = m.Proto();
  if (err) return err;
  if (!db_) return NotOpen();
  if (!m.To.empty()) {
    auto [n, herr] = AddUserList(cfg::DBKEY_user_list, m.To);
    if (herr) {
      MLOG_E_LIMITED(" #### SaveUserInfo err  %s", herr.c_str());
      return herr;
    }
  }
  return db_->Save(cfg::BuildDBKeyUserinfo(m.To), bs);
}

Result<Bytes> IMStore::FindUserInfo(const AddressNet& user) {
  MLOG_I_LIMITED("  #### BuildDBKeyUserinfo -> %s ", B58String(user).c_str());
  if (!db_) return {{}, NotOpen()};
  auto [bs, err] = db_->Find(cfg::BuildDBKeyUserinfo(user));
  if (err) {
    MLOG_I_LIMITED(" ###### FindUserInfo %s ", err.c_str());
    return {{}, err};
  }
  auto [m, perr] = bean::ParseUserMessage(bs);
  if (perr) {
    MLOG_I_LIMITED(" ###### FindUserInfo 解析失败 %s ", perr.c_str());
    return {{}, perr};
  }
  MLOG_I_LIMITED(" ###### FindUserInfo === %s %llu", B58String(m->To).c_str(),
         static_cast<unsigned long long>(m->Version));
  return {std::move(bs), {}};
}

Error IMStore::SaveUserFriendList(const UserMessage& m) {
  auto [bs, err] = m.Proto();
  if (err) return err;
  if (!db_) return NotOpen();
  return db_->Save(cfg::BuildDBKeyUserFriendList(m.To), bs);
}

Result<Bytes> IMStore::FindUserFriendList(const AddressNet& user) {
  if (!db_) return {{}, NotOpen()};
  return db_->Find(cfg::BuildDBKeyUserFriendList(user));
}

// ---- offline direct messages -------------------------------------------

uint64_t IMStore::unReadNum(const AddressNet& sender, const AddressNet& receiver) {
  if (!db_) return 0;
  auto [bs, err] = db_->Find(cfg::BuildDBKeyUserMsgReceipt(sender, receiver));
  if (err) {
    MLOG_I_LIMITED("GetUserMessage error:%s", err.c_str());
    return 0;
  }
  if (bs.empty()) return 0;
  auto [m, perr] = bean::ParseUserMessage(bs);
  if (perr) {
    MLOG_I_LIMITED("GetUserMessage error:%s", perr.c_str());
    return 0;
  }
  return m->Version;
}

Error IMStore::addMsg(std::string_view indexKey, std::string_view bodyKey, const UserMessage& m, int64_t n) {
  auto [bs, err] = m.Proto();
  if (err) return err;
  if (!db_) return NotOpen();
  (void)db_->Save(bodyKey, bs);
  auto* db = db_->GetDB();
  if (!db) return NotOpen();
  auto [added, zerr] = db->ZAdd(indexKey, {utils::ledis::ScorePair{n, cfg::Decimal(n)}});
  return zerr;
}

Error IMStore::SaveUserMessage(const UserMessage& m) {
  if (!db_) return NotOpen();
  const AddressNet& f = m.From;
  const AddressNet& t = m.To;
  const uint64_t v = m.Version;
  Bytes index = cfg::BuildDBKeyUserMsg(f, t);
  uint64_t r = unReadNum(f, t);
  if (r < v + cfg::Msg_MAX_limit) {
    if (auto err = addMsg(index, cfg::BuildDBKeyUserMsgMember(f, t, v), m, static_cast<int64_t>(v))) {
      MLOG_I_LIMITED("SaveUserMessage error:%s", err.c_str());
      return err;
    }
  } else {
    MLOG_I_LIMITED("SaveUserMessage save max limit %d", static_cast<int>(cfg::Msg_MAX_limit));
  }
  Bytes set = cfg::BuildDBKeyUserMsgList(t);
  auto [rank, rerr] = db_->GetZSetByMember(set, f);
  if (rerr) {
    MLOG_I_LIMITED("SaveUserMessage error:%s", rerr.c_str());
    return rerr;
  }
  if (rank >= 0) return {};
  return db_->AddZSetAutoincrId(set, f, cfg::Msg_expire);
}

void IMStore::markServed(const std::string& conversation) {
  const int64_t now = NowUnix();
  std::lock_guard<std::mutex> lk(receipt_mu_);
  mapReceipt_[conversation] = now;
  receiptOrder_.emplace_back(conversation, now);
  // The oldest marks go first; an order entry whose mark has been written
  // again since, or removed, is only dropped.
  while (mapReceipt_.size() > receiptMapMax_ && !receiptOrder_.empty()) {
    auto& [k, at] = receiptOrder_.front();
    auto it = mapReceipt_.find(k);
    if (it != mapReceipt_.end() && it->second == at) mapReceipt_.erase(it);
    receiptOrder_.pop_front();
  }
  // Order entries of marks rewritten or removed meanwhile are not let pile up.
  if (receiptOrder_.size() > 2 * receiptMapMax_) {
    std::deque<std::pair<std::string, int64_t>> kept;
    for (auto& e : receiptOrder_) {
      auto it = mapReceipt_.find(e.first);
      if (it != mapReceipt_.end() && it->second == e.second) kept.push_back(std::move(e));
    }
    receiptOrder_.swap(kept);
  }
}

size_t IMStore::ReceiptMapSize() {
  std::lock_guard<std::mutex> lk(receipt_mu_);
  return mapReceipt_.size();
}

Result<std::optional<UserMessageList>> IMStore::GetUserMessage(const AddressNet& t) {
  if (!db_) return {std::nullopt, NotOpen()};
  auto* db = db_->GetDB();
  if (!db) return {std::nullopt, NotOpen()};
  // The newest senders first, at most kSendersPerFetch of them: the set
  // grows with every sender that ever signed a message to t.
  const Bytes setKey = cfg::BuildDBKeyUserMsgList(t);
  auto [card, cerr] = db->ZCard(setKey);
  std::vector<utils::ledis::ScorePair> senders;
  Error err = cerr;
  if (!err && card > 0) {
    auto r = db->ZRevRangeByScore(setKey, card, 0, 0, std::min<int64_t>(card, kSendersPerFetch));
    senders = std::move(r.value);
    err = r.err;
  }
  if (err) {
    MLOG_I_LIMITED("GetUserMessage error:%s", err.c_str());
    return {std::nullopt, err};
  }
  UserMessageList out;
  for (const auto& entry : senders) {
    const AddressNet& s = entry.member;
    std::string p = Conversation(s, t);
    {
      std::lock_guard<std::mutex> lk(receipt_mu_);
      auto it = mapReceipt_.find(p);
      if (it != mapReceipt_.end()) {
        if (NowUnix() - it->second <= kReceiptHoldSeconds) continue;
        mapReceipt_.erase(it);
      }
    }
    uint64_t r = 0;
    auto [rb, rerr] = db_->Find(cfg::BuildDBKeyUserMsgReceipt(s, t));
    if (rerr) {
      MLOG_I_LIMITED("GetUserMessage error:%s", rerr.c_str());
      return {std::nullopt, rerr};
    }
    if (!rb.empty()) {
      auto [rm, perr] = bean::ParseUserMessage(rb);
      if (perr) {
        MLOG_I_LIMITED("GetUserMessage error:%s", perr.c_str());
        return {std::nullopt, perr};
      }
      r = rm->Version;
    }
    const int64_t from = static_cast<int64_t>(r + 1);
    MLOG_I_LIMITED("查询用户>>:%s | %lld", p.c_str(), static_cast<long long>(from));
    // Scores past the largest signed value cannot be asked for.
    const int64_t to = from > INT64_MAX - 100 ? INT64_MAX : from + 100;
    auto [page, perr] = db_->GetZSetPage(cfg::BuildDBKeyUserMsg(s, t), from, to, cfg::Page_count);
    if (perr) {
      MLOG_I_LIMITED("GetUserMessage error:%s", perr.c_str());
      return {std::nullopt, perr};
    }
    for (const auto& e : page) {
      auto [body, ferr] = db_->Find(cfg::BuildDBKeyUserMsgMember(s, t, static_cast<uint64_t>(e.score)));
      if (ferr) {
        MLOG_I_LIMITED("GetUserMessage find key error:%s", ferr.c_str());
        return {std::nullopt, ferr};
      }
      auto [m, merr] = bean::ParseUserMessage(body);
      if (merr) {
        MLOG_I_LIMITED("解析 UserMessage error:%s", merr.c_str());
        return {std::nullopt, merr};
      }
      MLOG_I_LIMITED(" %s - %s |###| %lld - %llu | %s && %s ", B58String(s).c_str(), B58String(t).c_str(),
             static_cast<long long>(from), static_cast<unsigned long long>(m->Version), Hex(m->EDPuk).c_str(),
             Hex(m->Sign).c_str());
      out.List.push_back(std::move(*m));
    }
    if (page.empty()) {
      MLOG_I_LIMITED("############ 没有数据 %s - %s | %lld", B58String(s).c_str(), B58String(t).c_str(),
             static_cast<long long>(from));
    }
    if (out.List.size() >= static_cast<size_t>(cfg::Page_count)) break;
    if (!page.empty()) markServed(p);
  }
  return {std::move(out), {}};
}

Error IMStore::SaveUserMessageReceipt(const std::optional<UserMessageList>& l) {
  if (!l) return {};
  if (!db_) return NotOpen();
  // Receipts are signed by no one: an entry is taken only for a
  // conversation that holds a stored message, and never marks more than
  // its last stored version as read, so that no stranger fills the store
  // with conversations or silences the ones there are.
  size_t unheld = 0, capped = 0;
  struct Report {
    size_t& unheld;
    size_t& capped;
    ~Report() {
      if (unheld || capped)
        MLOG_W_LIMITED("read receipts: %zu refused (no stored message of theirs), %zu cut to the last stored version",
                       unheld, capped);
    }
  } report{unheld, capped};
  for (const auto& given : l->List) {
    auto [enc, err] = given.Proto();
    if (err) return err;
    if (enc.empty()) continue;
    auto [last, lerr] = GetMsgLastDB(given.From, given.To);
    if (lerr) return lerr;
    if (!last) {
      unheld++;
      continue;
    }
    UserMessage e = given;
    Bytes bs = std::move(enc);
    if (e.Version > last->Version) {
      e.Version = last->Version;
      capped++;
      auto [cut, cerr] = e.Proto();
      if (cerr) return cerr;
      bs = std::move(cut);
    }
    std::string p = Conversation(e.From, e.To);
    Bytes set = cfg::BuildDBKeyUserMsgList(e.To);
    auto [rank, rerr] = db_->GetZSetByMember(set, e.From);
    if (rerr) return rerr;
    if (rank < 0) {
      if (auto aerr = db_->AddZSetAutoincrId(set, e.From, cfg::Msg_expire)) return aerr;
    }
    Bytes key = cfg::BuildDBKeyUserMsgReceipt(e.From, e.To);
    auto [old, ferr] = db_->Find(key);
    if (ferr) return ferr;
    if (!old.empty()) {
      auto [om, perr] = bean::ParseUserMessage(old);
      if (perr) {
        MLOG_I_LIMITED("GetUserMessage error:%s", perr.c_str());
        return perr;
      }
      if (e.Version < om->Version || e.Version == 0) continue;
    }
    if (auto serr = db_->Save(key, bs)) {
      MLOG_I_LIMITED(" ### -------------%s", serr.c_str());
      continue;
    }
    std::lock_guard<std::mutex> lk(receipt_mu_);
    mapReceipt_.erase(p);
  }
  return {};
}

Result<std::optional<UserMessage>> IMStore::GetMsgLastDB(const AddressNet& f, const AddressNet& t) {
  if (!db_) return {std::nullopt, NotOpen()};
  auto [last, err] = db_->GetRangeZSet(cfg::BuildDBKeyUserMsg(f, t), -1, -1);
  if (err) {
    MLOG_I_LIMITED("GetMsgLastDB error:%s", err.c_str());
    return {std::nullopt, err};
  }
  if (last.size() != 1) return {std::nullopt, {}};
  auto v = ParseU64(last[0].member);
  if (!v) {
    Error perr("strconv.ParseUint: parsing \"" + last[0].member + "\": invalid syntax");
    MLOG_I_LIMITED("GetMsgLastDB error:%s", perr.c_str());
    return {std::nullopt, perr};
  }
  UserMessage m;
  m.Version = *v;
  return {m, {}};
}

// ---- groups ------------------------------------------------------------

Error IMStore::SaveGroupInfo_DB(const GroupInfo& g) {
  auto [bs, err] = g.Proto();
  if (err) return err;
  MLOG_I("### version %lld", static_cast<long long>(g.Version));
  if (!db_) return NotOpen();
  return db_->Save(cfg::BuildDBKeyGroupinfo(g.GroupId), bs);
}

Error IMStore::UpdateGroupInfo_DB(const GroupInfo& g) {
  auto [bs, err] = g.Proto();
  if (err) return err;
  if (!db_) return NotOpen();
  return db_->Save(cfg::BuildDBKeyGroupinfo(g.GroupId), bs);
}

Result<Bytes> IMStore::FindGroupInfo_DB(const AddressNet& group) {
  MLOG_I("### groupAddr ---> %s", B58String(group).c_str());
  MLOG_I("----------------> %p", static_cast<void*>(db_.get()));
  PrintBytes(group);
  if (!db_) return {{}, NotOpen()};
  return db_->Find(cfg::BuildDBKeyGroupinfo(group));
}

Error IMStore::DelGroup_DB(const AddressNet& group) {
  PrintLine("5555");
  PrintBytes(group);
  Error err = db_ ? db_->Remove(cfg::BuildDBKeyGroupinfo(group)) : NotOpen();
  PrintLine("6666");
  if (err) {
    MLOG_I("#### 解散群错误3:%s", err.c_str());
    return err;
  }
  return {};
}

Error IMStore::MarkGroupDeleted(const AddressNet& group, const Bytes& edpuk) {
  if (!db_) return NotOpen();
  // Never empty, which would read as no mark.
  return db_->Save(DeletedKey(group), edpuk.empty() ? Bytes("\x01", 1) : edpuk);
}

Result<bool> IMStore::IsGroupDeleted(const AddressNet& group) {
  if (!db_) return {false, NotOpen()};
  auto [v, err] = db_->Find(DeletedKey(group));
  if (err) return {false, err};
  return {!v.empty(), {}};
}

int64_t IMStore::getGroupMemberVer(const AddressNet& group) {
  // Versions are appended in the order they are given out (under the save
  // lock), so the last entry is the largest: one read, however long the
  // history.
  std::vector<int64_t> vs;
  if (db_) {
    auto [items, err] = db_->LRange(cfg::BuildDBKeyGroupVersion(group), -1, -1);
    if (!err) {
      for (const auto& s : items) vs.push_back(ParseI64(s).value_or(0));
    }
  }
  std::string shown = "[";
  for (size_t i = 0; i < vs.size(); i++) shown += (i ? " " : "") + std::to_string(vs[i]);
  shown += "]";
  PULL_LINE(MLOG_D(" getGroupMemberVer [] --- %s", shown.c_str()));
  if (vs.empty()) return 0;
  return std::max<int64_t>(vs.back(), 0);
}

void IMStore::addGroupMemberVer(const AddressNet& group, int64_t version) {
  if (db_) (void)db_->Rpush(cfg::BuildDBKeyGroupVersion(group), cfg::Decimal(version));
}

int64_t IMStore::getGroupMsgVersion(const AddressNet& group) {
  if (!db_) return 0;
  auto [bs, err] = db_->Find(cfg::BuildDBKeyGroupMsgVersion(group));
  if (err) return 0;
  MLOG_I(" ## getGroupMsgVersion --- %s", bs.c_str());
  return ParseI64(bs).value_or(0);
}

void IMStore::addGroupMsgVersion(const AddressNet& group, int64_t version) {
  if (db_) (void)db_->Save(cfg::BuildDBKeyGroupMsgVersion(group), cfg::Decimal(version));
}

bool IMStore::isExistMemberByGroup(const AddressNet& group, const AddressNet& member, int64_t listVersion) {
  if (!db_ || !db_->GetDB()) return false;
  auto [v, err] = db_->GetDB()->HGet(cfg::BuildDBKeyGroupMemberList(group), cfg::Decimal(listVersion));
  if (err || !v) return false;
  auto [l, perr] = bean::ParseGroupMemberList(*v);
  if (perr || !l) return false;
  for (const auto& e : l->List) {
    if (e.MemberId == member) return true;
  }
  return false;
}

Result<ResultMsg> IMStore::SaveGroupMemberList_DB(GroupMemberList l) {
  const ResultMsg ok{200, ""};
  std::unique_lock<std::mutex> lk(group_save_mu_);
  const int64_t v = getGroupMemberVer(l.GroupId) + 1;
  l.Version = v;
  auto [bs, err] = l.Proto();
  if (err) return {ok, err};
  MLOG_I(" 保存群成员列表 group_version++ %lld", static_cast<long long>(v));
  if (l.List.size() > cfg::Max_Group_Member_Len) {
    return {ResultMsg{cfg::ERROR_GROUP_MAX_LEN, cfg::ERROR_GROUP_MAX_LEN_Msg}, {}};
  }
  if (!db_ || !db_->GetDB()) return {ok, NotOpen()};
  // A signed list already taken (the same upload again, or a copy of an
  // older one sent by anyone) adds no version: it would only grow the store
  // or roll the membership back.
  const Bytes seenKey = ListSeenKey(l.GroupId);
  Bytes digest;
  if (!l.Sign.empty()) {
    GroupMemberList unnumbered = l;
    unnumbered.Version = 0;
    digest = utils::Hash_SHA3_256(unnumbered.Proto().value);
    auto [seen, serr] = db_->GetDB()->HGet(seenKey, digest);
    if (serr) return {ok, serr};
    if (seen) return {ok, {}};
  }
  addGroupMemberVer(l.GroupId, v);
  auto [n, herr] = db_->GetDB()->HSet(cfg::BuildDBKeyGroupMemberList(l.GroupId), cfg::Decimal(v), bs);
  if (!herr && !digest.empty()) (void)db_->GetDB()->HSet(seenKey, digest, cfg::Decimal(v));
  return {ok, herr};
}

Result<Bytes> IMStore::FindGroupMemberList_DB(GroupMemberList& q) {
  MLOG_I("### Version %lld", static_cast<long long>(q.Version));
  if (q.Version == 0) {
    q.Version = getGroupMemberVer(q.GroupId);
    MLOG_I("### 获取群成员版本 -- last %lld", static_cast<long long>(q.Version));
  }
  if (!db_ || !db_->GetDB()) return {{}, NotOpen()};
  auto [v, err] = db_->GetDB()->HGet(cfg::BuildDBKeyGroupMemberList(q.GroupId), cfg::Decimal(q.Version));
  if (err) return {{}, err};
  return {v.value_or(Bytes()), {}};
}

Error IMStore::SaveGroupMsg_DB(UserMessage msg) {
  const AddressNet g = msg.To;
  std::unique_lock<std::mutex> lk(group_save_mu_);
  const int64_t gv = getGroupMemberVer(g);
  const int64_t mv = getGroupMsgVersion(g);
  const Bytes index = cfg::BuildDBKeyGroupMsg(g, gv);
  auto [bs, err] = msg.Proto();
  if (err) return err;
  if (!db_ || !db_->GetDB()) return NotOpen();
  auto* db = db_->GetDB();

  // The same message committed again (a repeated 906, say) is stored once.
  // A store written before the filter was bounded keeps its filter, which
  // no longer grows, and is asked too.
  const Bytes digest = utils::Hash_SHA3_256(bs);
  const Bytes shortDigest = digest.substr(0, 16);
  const Bytes dupSet = DupSetKey(g);
  auto [legacy, lerr] = db->HGet(DupKey(g), digest);
  if (lerr) return lerr;
  auto [score, serr] = db->ZScore(dupSet, shortDigest);
  if (serr) return serr;
  if (legacy || score) {
    lk.unlock();
    MLOG_I("该记录已存在不需要重复添加!");
    return {};
  }
  // The filter only lets go of entries older than its window, scored by the
  // later of Time and arrival: a message whose Time is below what it let go
  // of may be one of those, and one far ahead would outlive the window.
  const int64_t now = NowUnix();
  const int64_t t = msg.Time > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(msg.Time);
  auto [floorText, ferr] = db_->Find(DupFloorKey(g));
  if (ferr) return ferr;
  const int64_t floor = ParseI64(floorText).value_or(0);
  if (t < floor || t - now > groups_.aheadSeconds) {
    lk.unlock();
    MLOG_D("group message of %s not stored, its time %lld is outside the duplicate window", B58String(g).c_str(),
           static_cast<long long>(t));
    return Error(ERROR_group_msg_time);
  }

  const int64_t nv = mv + 1;
  if (gv > 0) {
    // The first message of a list version opens its stretch: written before
    // the message, so a pull that finds the message finds its stretch.
    if (auto berr = ensureStretches(g)) return berr;
    auto [top, terr] = db->ZRange(StretchKey(g), -1, -1);
    if (terr) return terr;
    if (top.empty() || top.back().member != cfg::Decimal(gv)) {
      auto [n, zerr] = db->ZAdd(StretchKey(g), {utils::ledis::ScorePair{nv, cfg::Decimal(gv)}});
      if (zerr) return zerr;
      pruneStretches(g);
    }
  }
  Error aerr = addMsg(index, cfg::BuildDBKeyGroupMsgMember(g, gv, nv), msg, nv);
  MLOG_E(" 保存数据大小为 %zu", bs.size());
  if (aerr) {
    MLOG_E("保存数据错误 %s", aerr.c_str());
    return aerr;
  }
  addGroupMsgVersion(g, nv);
  (void)db->ZAdd(dupSet, {utils::ledis::ScorePair{std::max(t, now), shortDigest}});
  pruneDupFilter(g, now);
  lk.unlock();
  MLOG_I(" SaveGroupMsg_DB group_id , group_version , msg_ver %s - %s | %lld %lld", B58String(g).c_str(), "",
         static_cast<long long>(gv), static_cast<long long>(nv));
  return {};
}

void IMStore::pruneDupFilter(const AddressNet& g, int64_t now) {
  auto* db = db_->GetDB();
  const Bytes dupSet = DupSetKey(g);
  // A few at a time: each save takes its share.
  auto [old, err] = db->ZRangeByScore(dupSet, INT64_MIN, now - groups_.dupWindowSeconds, 0, 64);
  if (err || old.empty()) return;
  std::vector<Bytes> members;
  for (const auto& e : old) members.push_back(e.member);
  // The floor first: a failure in between leaves entries remembered longer,
  // never a message forgotten while a copy could still come in.
  auto [floorText, ferr] = db_->Find(DupFloorKey(g));
  if (ferr) return;
  const int64_t floor = std::max(ParseI64(floorText).value_or(0), old.back().score + 1);
  if (db_->Save(DupFloorKey(g), cfg::Decimal(floor))) return;
  (void)db->ZRem(dupSet, members);
}

Error IMStore::ensureStretches(const AddressNet& g) {
  auto* db = db_->GetDB();
  const Bytes key = StretchKey(g);
  auto [built, err] = db->ZScore(key, kStretchesBuilt);
  if (err) return err;
  if (built) return {};
  // A store written before stretches were kept: one pass over the indexes.
  std::vector<utils::ledis::ScorePair> pairs;
  for (int64_t v : groupMemberVersions(g)) {
    auto [first, ferr] = db->ZRange(cfg::BuildDBKeyGroupMsg(g, v), 0, 0);
    if (ferr) return ferr;
    if (!first.empty()) pairs.push_back({first.front().score, cfg::Decimal(v)});
  }
  pairs.push_back({0, Bytes(kStretchesBuilt)});
  auto [n, zerr] = db->ZAdd(key, pairs);
  return zerr;
}

void IMStore::pruneStretches(const AddressNet& g) {
  auto* db = db_->GetDB();
  const Bytes key = StretchKey(g);
  // The oldest few, after the mark of a built set; the newest is never
  // dropped. A dropped stretch leaves no gap a pull could lose a message
  // in: only members listed in it were ever served from it, and each of them
  // has read past it.
  auto [oldest, err] = db->ZRange(key, 0, 16);
  if (err) return;
  std::vector<utils::ledis::ScorePair> stretches;
  for (const auto& e : oldest)
    if (e.member != kStretchesBuilt) stretches.push_back(e);
  auto readPast = [&](const utils::ledis::ScorePair& s, int64_t end) {
    auto [l, herr] = db->HGet(cfg::BuildDBKeyGroupMemberList(g), s.member);
    if (herr) return false;
    if (!l) return true;
    auto [list, perr] = bean::ParseGroupMemberList(*l);
    if (perr || !list) return false;
    for (const auto& m : list->List)
      if (getGroupMsgMemberVer(g, m.MemberId) <= end) return false;
    return true;
  };
  std::vector<Bytes> gone;
  // A stretch ends where the next begins.
  for (size_t i = 0; i + 1 < stretches.size(); i++)
    if (readPast(stretches[i], stretches[i + 1].score - 1)) gone.push_back(stretches[i].member);
  if (!gone.empty()) (void)db->ZRem(key, gone);
}

int64_t IMStore::getGroupMsgMemberVer(const AddressNet& group, const AddressNet& member) {
  if (!db_) return 0;
  auto [bs, err] = db_->Find(cfg::BuildDBKeyGroupMemberMsgVer(group, member));
  if (err) return 0;
  return ParseI64(bs).value_or(0);
}

void IMStore::AddGroupMsgMemberVer(const AddressNet& group, const AddressNet& member, int64_t version) {
  if (db_) (void)db_->Save(cfg::BuildDBKeyGroupMemberMsgVer(group, member), cfg::Decimal(version + 1));
}

std::vector<int64_t> IMStore::groupMemberVersions(const AddressNet& group) {
  std::vector<int64_t> vs;
  if (!db_) return vs;
  auto [items, err] = db_->LRange(cfg::BuildDBKeyGroupVersion(group), 0, -1);
  if (err) return vs;
  for (const auto& s : items) {
    int64_t v = ParseI64(s).value_or(0);
    if (v > 0) vs.push_back(v);
  }
  std::sort(vs.begin(), vs.end());
  vs.erase(std::unique(vs.begin(), vs.end()), vs.end());
  return vs;
}

Result<std::optional<UserMessageList>> IMStore::GetGroupMsg_DB(UserMessage msg) {
  const AddressNet& m = msg.From;
  const AddressNet& g = msg.To;
  UserMessageList r;
  r.InGroup = true;
  const int64_t gv = getGroupMemberVer(g);
  PULL_LINE(ALOG_INFO("获取群成员版本:", gv));
  if (gv == 0) {
    PULL_LINE(MLOG_I("没有该群信息"));
    return {std::nullopt, {}};
  }
  const int64_t mark = getGroupMsgMemberVer(g, m);
  PULL_LINE(ALOG_INFO("获取群成员已读版本:", mark));
  if (!isExistMemberByGroup(g, m, gv)) {
    r.InGroup = false;
    return {std::move(r), {}};
  }
  PULL_LINE(ALOG_INFO(" GetGroupMsg_DB group_id , group_version , msg_ver %s - %s | %d %d", B58String(g),
                      B58String(m), gv, mark));
  if (!db_ || !db_->GetDB()) return {std::nullopt, NotOpen()};
  auto* db = db_->GetDB();
  // Message versions run on across list versions and each list version's
  // index holds one stretch of them, so the page is read from the stretch
  // that holds the mark onwards. An older list version's stretch is served
  // to the member only when it was in that list too: a member added later is
  // not shown what was sent before it joined.
  const Bytes key = StretchKey(g);
  auto [built, berr] = db->ZScore(key, kStretchesBuilt);
  if (berr) return {std::nullopt, berr};
  if (!built) {
    std::lock_guard<std::mutex> lk(group_save_mu_);
    if (auto err = ensureStretches(g)) return {std::nullopt, err};
  }
  auto [holding, herr] = db->ZRevRangeByScore(key, mark, 1, 0, 1);
  if (herr) return {std::nullopt, herr};
  std::vector<utils::ledis::ScorePair> later;
  if (mark < INT64_MAX) {
    auto [after, lerr] = db->ZRangeByScore(key, mark + 1, INT64_MAX, 0, kStretchesPerPull);
    if (lerr) return {std::nullopt, lerr};
    later = std::move(after);
  }
  std::vector<utils::ledis::ScorePair> stretches = std::move(holding);
  for (auto& e : later) stretches.push_back(std::move(e));

  int64_t last = 0;
  int64_t passed = 0;  // the end of the stretches skipped before anything was served
  for (size_t i = 0; i < stretches.size(); i++) {
    if (r.List.size() >= static_cast<size_t>(cfg::Page_count)) break;
    const int64_t v = ParseI64(stretches[i].member).value_or(0);
    if (v <= 0 || v > gv) continue;
    if (v != gv && !isExistMemberByGroup(g, m, v)) {
      if (r.List.empty() && i + 1 < stretches.size()) passed = stretches[i + 1].score - 1;
      continue;
    }
    const int64_t want = cfg::Page_count - static_cast<int64_t>(r.List.size());
    auto [page, err] = db_->GetZSetPage(cfg::BuildDBKeyGroupMsg(g, v), mark, INT64_MAX, want);
    if (err) return {std::nullopt, err};
    for (const auto& e : page) {
      auto [body, ferr] = db_->Find(cfg::BuildDBKeyGroupMsgMember(g, v, e.score));
      if (ferr) {
        MLOG_I("获取独立消息失败 find key error:%s", ferr.c_str());
        return {std::nullopt, ferr};
      }
      auto [um, perr] = bean::ParseUserMessage(body);
      if (perr) return {std::nullopt, perr};
      r.List.push_back(std::move(*um));
      last = e.score;
    }
  }
  // Older versions' messages that are not the member's to read, straight
  // after its mark: its mark goes past them, so that no pull looks at them
  // again (the member never sees them either way).
  if (r.List.empty() && passed >= mark) AddGroupMsgMemberVer(g, m, passed);
  // The mark moves only when the member reports that it has the page (814):
  // a page whose answer is late or lost is served again.
  if (!r.List.empty()) {
    PULL_LINE(ALOG_INFO(" 获取到群消息,消息总版为 %d", last));
    r.Read = last;
  } else {
    PULL_LINE(ALOG_INFO(" 没有最新的数据 "));
  }
  return {std::move(r), {}};
}

Error IMStore::SaveGroupList(const UserMessage& m) {
  auto [bs, err] = m.Proto();
  if (err) return err;
  if (!db_) return NotOpen();
  return db_->Save(cfg::BuildDBKeyGroupList(m.To), bs);
}

Result<Bytes> IMStore::FindGroupList(const AddressNet& user) {
  if (!db_) return {{}, NotOpen()};
  return db_->Find(cfg::BuildDBKeyGroupList(user));
}

// ---- the process-wide store ----------------------------------------------

namespace {

std::once_flag g_once;
std::atomic<IMStore*> g_store{nullptr};

IMStore* Closed() {
  static IMStore* closed = new IMStore(nullptr);
  return closed;
}

}  // namespace

Error InitDB(const std::string& dir, utils::ledis::Config base) {
  MLOG_I("********************* InitDB");
  Error result;
  std::call_once(g_once, [&] {
    auto [db, err] = utils::CreateLedisDB(dir, std::move(base));
    result = err;
    if (!err && db) g_store.store(new IMStore(std::move(db)));  // lives as long as the process
  });
  return result;
}

IMStore& Default() {
  IMStore* s = g_store.load();
  return s ? *s : *Closed();
}

}  // namespace velqim::imnew::imdb
