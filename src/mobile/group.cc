#include "mobile/group.h"

#include <chrono>

#include "keystore/crypto/rand.h"
#include "marvok/engine/log.h"
#include "marvok/nodeStore/addr.h"
#include "mobile/config/config.h"
#include "mobile/crypt/crypt.h"
#include "mobile/sdk/message.h"
#include "mobile/shown.h"
#include "utils/go.h"
#include "utils/plainlog.h"
#include "utils/timer_scope.h"
#include "velqim/imnew/protos/wire.h"

namespace mobile {

using marvok::nodeStore::AddressFromB58String;
using marvok::nodeStore::AddressNet;
using marvok::nodeStore::B58String;
namespace json = utils::json;

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

utils::Bytes KeyBytes(const marvok::nodeStore::Key& k) {
  return utils::Bytes(reinterpret_cast<const char*>(k.data()), k.size());
}

// The ids of a record as the bytes of their Base58 texts (for the map and
// the HTTP replies).
void IdsToText(GroupInfo& g) {
  g.GroupId = B58String(g.GroupId);
  g.Sender = B58String(g.Sender);
  g.Owner = B58String(g.Owner);
}

std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

// ---- envelope and map ----

utils::Result<GroupBufMsg> parseContentProto(std::string_view data) {
  auto [raw, err] = json::DecodeBase64(data);
  GroupBufMsg m;
  if (!err) err = velqim::imnew::protos::Unmarshal(raw, &m);
  if (err) {
    MLOG_E("base64 data error: %s", err.c_str());
    return {{}, err};
  }
  return {std::move(m), {}};
}

std::string groupBufMsgToBase64(const GroupBufMsg& gbf) {
  auto [b, err] = velqim::imnew::protos::Marshal(gbf);
  if (err) {
    MLOG_E("proto error: %s", err.c_str());
    return "";
  }
  return json::EncodeBase64(b);
}

json::Value::Map groupInfoToMap(const GroupInfo& group) {
  json::Value::Map m;
  m["groupId"] = std::string(group.GroupId);
  m["sender"] = std::string(group.Sender);
  m["owner"] = std::string(group.Owner);
  m["nickName"] = std::string(group.NickName);
  m["img"] = std::string(group.Img);
  m["announcement"] = std::string(group.Announcement);
  m["notices"] = std::string(group.Notices);
  m["qrCode"] = std::string(group.QrCode);
  m["edpuk"] = sdkutil::HextoString(group.Edpuk);
  m["curPuk"] = sdkutil::HextoString(group.CurPuk);
  m["sign"] = sdkutil::HextoString(group.Sign);
  m["version"] = group.Version;
  m["createTime"] = group.CreateTime;
  return m;
}

// ---- object ----

namespace {

std::shared_ptr<utils::TimerService> PullerTimers(const GroupSdk::Settings& s) {
  if (s.timers) return s.timers;
  return (s.clock ? s.clock : utils::SteadyClock::Real())->NewTimers("pullers");
}

}  // namespace

GroupSdk::GroupSdk(GroupPeer& peer, Settings s)
    : peer_(peer),
      settings_(s),
      timers_(utils::TimerScope::New(PullerTimers(s))),
      clock_(timers_->SharedClock()),
      ctx_(utils::Context::WithCancel(nullptr)) {}

GroupSdk::~GroupSdk() { Stop(); }

bool GroupSdk::Stop(std::chrono::steady_clock::duration d) {
  ctx_->Cancel();
  timers_->Stop();  // no round falls due any more
  std::unique_lock<std::mutex> l(mu_);
  dropQueuedLocked();
  cv_.notify_all();  // admissions waiting for room give up
  return cv_.wait_for(l, d, [this] { return tasks_ == 0; });
}

void GroupSdk::Spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(mu_);
    tasks_++;
  }
  utils::Go([this, fn = std::move(fn)] {
    utils::RunGuarded(fn);
    // Notified under the lock: once it is released this task no longer
    // touches the object, which Stop's waiter may then destroy.
    std::lock_guard<std::mutex> l(mu_);
    tasks_--;
    cv_.notify_all();
  });
}

void GroupSdk::reconnectStep() {
  if (peer_.CheckOnline()) return;
  bool ok = peer_.ReConnect();
  MLOG_I("reconnect .... %s", sdkutil::BoolToString(ok));
}

utils::Result<utils::Bytes> GroupSdk::sign(std::string_view text) {
  auto ks = peer_.KStore();
  if (!ks) return {{}, utils::Error("kstore error")};
  auto [s, err] = ks->Sign(text, peer_.PassWord());
  if (err) return {{}, err};
  return {std::move(s.Sign), {}};
}

// ---- group ids, signatures, tokens ----

utils::Error GroupSdk::generateGroupId(GroupInfo& groupInfo) {
  auto [b, err] = groupInfo.Proto();
  if (err) return err;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() %
            1000000000;
  b.push_back(static_cast<char>(static_cast<uint8_t>(ns & 0xff)));
  groupInfo.GroupId = marvok::nodeStore::BuildAddr(b);
  return {};
}

utils::Error GroupSdk::signGroupInfo(GroupInfo& groupInfo) {
  auto [b, err] = groupInfo.Proto();
  if (err) return err;
  auto [s, serr] = sign(b);
  if (serr) return serr;
  groupInfo.Sign = std::move(s);
  return {};
}

bool GroupSdk::veriftyGroupInfoSign(const GroupInfo& groupInfo) {
  GroupInfo g = groupInfo;
  utils::Bytes sig = std::move(g.Sign);
  g.Sign.clear();
  if (g.Edpuk.empty() || sig.empty()) {
    MLOG_E("the puk or sign is null");
    return false;
  }
  auto [b, err] = g.Proto();
  if (err) {
    MLOG_E("veriftyGroupInfoSign proto : %s", err.c_str());
    return false;
  }
  return crypt::Verify(g.Edpuk, b, sig);
}

utils::Error GroupSdk::makegroupMemberEncryptToken(std::vector<GroupMember>& data) {
  auto id = peer_.Idinfo();
  const std::string own = B58String(id.Id);
  auto ks = peer_.KStore();
  if (!ks) return utils::Error("kstore error");
  for (auto& m : data) {
    const std::string b58 = B58String(m.MemberId);
    utils::Bytes edpuk;
    if (b58 == own) {
      edpuk = id.EPuk;
    } else if (auto cached = CachedUser(b58)) {
      edpuk = cached->Edpuk;
    } else {
      auto [info, err] = peer_.GetUserInfoRemote(m.MemberId);
      if (err) return err;
      if (!info) return utils::Error(ERROR_user_info_empty);
      // The token is for the member's own key only: one whose address is not
      // the member's id would let whoever holds it read as the member.
      if (marvok::nodeStore::BuildAddr(info->EDPuk) != m.MemberId) {
        MLOG_W("user info of %s refused, its key is not the member's", b58.c_str());
        return utils::Error(ERROR_user_info_not_member);
      }
      userNode n{b58, info->EDPuk, info->CurPuk};
      {
        std::lock_guard<std::mutex> l(mu_);
        userNodeCache[b58] = n;
      }
      edpuk = info->EDPuk;
    }
    auto key = ks->KeyExchange(edpuk);
    unsigned char plain[16];
    auto nanos = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    for (int i = 0; i < 8; i++) plain[i] = static_cast<unsigned char>(nanos >> (56 - 8 * i));
    if (auto err = ::keystore::crypto::SystemRand(plain + 8, 8)) return err;
    m.EncryptToken = crypt::Encrypt(key, std::string_view(reinterpret_cast<const char*>(plain), sizeof plain));
    m.MemberEdpuk = edpuk;
    m.CreateTime = NowSeconds();
  }
  return {};
}

// The default reads ask once and check that one answer.
utils::Result<std::optional<GroupInfo>> GroupPeer::FindGroupInfo(const AddressNet& gid, const InfoCheck& take) {
  auto [g, err] = GetGroupInfoMsg(gid);
  if (err || !g) return {std::nullopt, err};
  if (take && !take(*g)) return {std::nullopt, {}};
  return {std::move(g), {}};
}

utils::Result<std::optional<GroupMemberList>> GroupPeer::FindGroupMemberList(const GroupMemberList& q,
                                                                               const ListCheck& take) {
  auto [l, err] = GetGroupMemberListRemote(q);
  if (err || !l) return {std::nullopt, err};
  if (take && !take(*l)) return {std::nullopt, {}};
  return {std::move(l), {}};
}

namespace {

// Whether a member list is signed by its own key (taken over the list with
// Version 0 and no signature, as the owner signed it).
bool ListSigned(const GroupMemberList& list) {
  GroupMemberList l = list;
  l.Version = 0;
  utils::Bytes sig = std::move(l.Sign);
  l.Sign.clear();
  if (l.Edpuk.empty() || sig.empty()) return false;
  auto [b, err] = l.Proto();
  return !err && crypt::Verify(l.Edpuk, b, sig);
}

}  // namespace

GroupSdk::Membership GroupSdk::checkMembership(const AddressNet& group, std::optional<utils::Bytes>& key,
                                               utils::Error& why) {
  if (!key) {
    // The group's key is that of its signed info, whose owner is the key's
    // address. A stranger near one address may give an info of its own:
    // the key two addresses agree on is taken, else the only one there is.
    std::vector<std::pair<utils::Bytes, int>> votes;
    auto [g, err] = peer_.FindGroupInfo(group, [&](const GroupInfo& info) {
      if (info.GroupId != group || marvok::nodeStore::BuildAddr(info.Edpuk) != info.Owner ||
          !veriftyGroupInfoSign(info))
        return false;
      for (auto& v : votes)
        if (v.first == info.Edpuk) return ++v.second >= 2;
      votes.push_back({info.Edpuk, 1});
      return false;
    });
    if (g) {
      key = g->Edpuk;
    } else if (!votes.empty()) {
      key = votes.front().first;
    } else {
      why = err ? err : utils::Error(ERROR_group_info_not_checked);
      return Membership::Unchecked;
    }
  }
  auto id = peer_.Idinfo();
  auto ks = peer_.KStore();
  if (!ks) {
    why = utils::Error("kstore error");
    return Membership::Unchecked;
  }
  GroupMemberList q;
  q.GroupId = group;
  q.Sender = id.Id;
  q.Edpuk = id.EPuk;
  q.CurPuk = KeyBytes(id.CPuk);
  int unchecked = 0, no = 0, tokenFails = 0;
  bool in = false;
  utils::Error tokenErr;
  auto [list, err] = peer_.FindGroupMemberList(q, [&](const GroupMemberList& l) {
    if (l.GroupId != group || l.Edpuk != *key || !ListSigned(l)) {
      unchecked++;
      return false;
    }
    for (const auto& m : l.List) {
      if (m.MemberId != id.Id) continue;
      auto [plain, derr] = crypt::Decrypt(ks->KeyExchange(l.Edpuk), m.EncryptToken);
      if (derr) {
        tokenFails++;
        tokenErr = derr;
        return false;
      }
      in = true;
      return true;
    }
    no++;
    return false;
  });
  if (in) return Membership::In;
  if (tokenFails) {
    why = tokenErr;
    return Membership::TokenFails;
  }
  if (no > 0 && unchecked == 0) return Membership::Out;
  if (unchecked > 0 && no == 0) {
    // No list verified under the key: it may have been a stranger's; the
    // next check reads the info again.
    key.reset();
    why = utils::Error(ERROR_member_list_not_checked);
  } else if (unchecked > 0) {
    why = utils::Error(ERROR_member_list_not_checked);
  } else {
    why = err ? err : utils::Error(ERROR_groupMemberList_is_empty);
  }
  return Membership::Unchecked;
}

utils::Result<bool> GroupSdk::userInGroup(const AddressNet& groupAddr) {
  std::optional<utils::Bytes> key;
  utils::Error why;
  switch (checkMembership(groupAddr, key, why)) {
    case Membership::In:
      return {true, {}};
    case Membership::Out:
      return {false, {}};
    default:
      return {false, why};
  }
}

std::optional<userNode> GroupSdk::CachedUser(const std::string& b58) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = userNodeCache.find(b58);
  if (it == userNodeCache.end()) return std::nullopt;
  return it->second;
}

// ---- group operations ----

utils::Error GroupSdk::SendGroupMsgSync(std::string_view contentByte, std::string_view toAddr) {
  peer_.WaitP2pStart();
  auto id = peer_.Idinfo();
  UserMessage m;
  m.From = id.Id;
  m.To = AddressFromB58String(toAddr);
  m.EDPuk = id.EPuk;
  m.CurPuk = KeyBytes(id.CPuk);
  m.Content = utils::Bytes(contentByte);
  m.Time = static_cast<uint64_t>(NowSeconds());
  auto [b, err] = m.Proto();
  utils::Bytes sig;
  if (!err) {
    auto r = sign(b);
    sig = std::move(r.value);
    err = r.err;
  }
  if (err) {
    PLOGLN("sign err", err.Text());
    return err;
  }
  m.Sign = std::move(sig);
  // A burst of requests must not become a burst of sends on the network.
  auto place = sends_.TryAcquire();
  if (!place) {
    MLOG_W("%s", ERROR_too_many_sends);
    return utils::Error(ERROR_too_many_sends);
  }
  // Waited for, so that the caller hears when the message reached no
  // serving node at all.
  auto e = peer_.SendGroupMsg(m);
  place.Release();
  if (e) {
    PLOGLN("send group msg error:", e.Text());
    return e;
  }
  return {};
}

utils::Result<std::string> GroupSdk::CreateGroupInfoSync(std::string_view contentByte) {
  peer_.WaitP2pStart();
  auto [env, err] = parseContentProto(contentByte);
  if (err) {
    MLOG_E("create group parse content: %s", err.c_str());
    return {{}, err};
  }
  auto [parsed, perr] = velqim::imnew::bean::ParseGroupInfo(std::string_view(env.body()));
  if (perr || !parsed) {
    if (!perr) perr = utils::Error(velqim::imnew::bean::ERROR_group_info_is_nil);
    MLOG_E("ParseGroupInfo: %s", perr.c_str());
    return {{}, perr};
  }
  GroupInfo g = std::move(*parsed);
  auto id = peer_.Idinfo();
  g.Owner = id.Id;
  g.Sender = id.Id;
  g.Edpuk = id.EPuk;
  g.CurPuk = KeyBytes(id.CPuk);
  g.Version = 1;
  g.CreateTime = NowSeconds();
  if (auto e = generateGroupId(g)) {
    MLOG_E("generate group id: %s", e.c_str());
    return {{}, e};
  }
  if (auto e = signGroupInfo(g)) {
    MLOG_E("sign error: %s", e.c_str());
    return {{}, e};
  }
  auto [back, cerr] = peer_.CreateGroup(g);
  if (cerr) {
    MLOG_E("CreateGroup: %s", cerr.c_str());
    reconnectStep();
    return {{}, cerr};
  }
  if (!back) {
    MLOG_E("create group result empty");
    return {{}, utils::Error(ERROR_create_group_result_empty)};
  }
  if (!veriftyGroupInfoSign(*back)) {
    MLOG_W("failed verifty sign");
    return {{}, utils::Error(ERROR_failed_verifty_sign)};
  }
  IdsToText(*back);
  if (auto [enc, eerr] = back->Proto(); eerr) {
    MLOG_I("%s", eerr.c_str());
    return {{}, eerr};
  }
  const std::string gid = B58String(g.GroupId);
  PLOGLN("-------------- create group success:", gid, "--------------");
  return {gid, {}};
}

utils::Error GroupSdk::UpdateGroupInfoSync(std::string_view contentByte) {
  peer_.WaitP2pStart();
  auto [env, err] = parseContentProto(contentByte);
  if (err) {
    MLOG_E("update group parse content: %s", err.c_str());
    return err;
  }
  auto [parsed, perr] = velqim::imnew::bean::ParseGroupInfo(std::string_view(env.body()));
  if (perr || !parsed) {
    if (!perr) perr = utils::Error(velqim::imnew::bean::ERROR_group_info_is_nil);
    MLOG_E("update group parse info: %s", perr.c_str());
    return perr;
  }
  GroupInfo g = std::move(*parsed);
  auto id = peer_.Idinfo();
  g.GroupId = AddressFromB58String(g.GroupId);
  g.Owner = id.Id;
  g.Sender = id.Id;
  g.Edpuk = id.EPuk;
  g.CurPuk = KeyBytes(id.CPuk);
  g.CreateTime = NowSeconds();
  if (auto e = signGroupInfo(g)) {
    MLOG_E("sign error: %s", e.c_str());
    return e;
  }
  if (auto e = peer_.UpdateGroupInfo(g)) {
    MLOG_E("UpdateGroupInfo: %s", e.c_str());
    reconnectStep();
    return e;
  }
  return {};
}

utils::Result<json::Value::Map> GroupSdk::GetGroupInfoSync(std::string_view contentByte) {
  peer_.WaitP2pStart();
  if (contentByte.empty()) {
    MLOG_I("GetGroupInfo params error");
    return {{}, utils::Error(ERROR_params_error)};
  }
  auto [env, err] = parseContentProto(contentByte);
  if (err) {
    MLOG_E("%s", err.c_str());
    return {{}, err};
  }
  auto [parsed, perr] = velqim::imnew::bean::ParseGroupInfo(std::string_view(env.body()));
  if (perr || !parsed) {
    if (!perr) perr = utils::Error(velqim::imnew::bean::ERROR_group_info_is_nil);
    MLOG_E("%s", perr.c_str());
    return {{}, perr};
  }
  AddressNet gid = AddressFromB58String(parsed->GroupId);
  auto [g, gerr] = peer_.GetGroupInfoMsg(gid);
  if (gerr) {
    MLOG_I("get group info error");
    reconnectStep();
    return {{}, gerr};
  }
  if (!g) {
    MLOG_I("get groupinfo empty");
    return {{}, utils::Error(ERROR_get_groupinfo_empty)};
  }
  if (!veriftyGroupInfoSign(*g)) {
    MLOG_W("failed verifty sign");
    return {{}, utils::Error(ERROR_failed_verifty_sign)};
  }
  IdsToText(*g);
  return {groupInfoToMap(*g), {}};
}

utils::Result<std::vector<std::string>> GroupSdk::GetGroupMemberListRemoteSync(std::string_view addrNet) {
  peer_.WaitP2pStart();
  auto id = peer_.Idinfo();
  GroupMemberList q;
  q.GroupId = AddressFromB58String(addrNet);
  q.Sender = id.Id;
  q.Edpuk = id.EPuk;
  q.CurPuk = KeyBytes(id.CPuk);
  auto [list, err] = peer_.GetGroupMemberListRemote(q);
  if (err) {
    MLOG_I("get group member list error");
    reconnectStep();
    return {{}, err};
  }
  if (!list) {
    MLOG_I("get group member list empty");
    return {{}, utils::Error(ERROR_get_group_member_list_empty)};
  }
  GroupMemberList l = std::move(*list);
  l.Version = 0;
  utils::Bytes sig = std::move(l.Sign);
  l.Sign.clear();
  if (l.Edpuk.empty() || sig.empty()) {
    MLOG_I("%s", ERROR_member_list_edpuk_or_sign_empty);
    return {{}, utils::Error(ERROR_member_list_edpuk_or_sign_empty)};
  }
  auto [b, perr] = l.Proto();
  if (perr) {
    MLOG_I("proto error %s", perr.c_str());
    return {{}, perr};
  }
  if (!crypt::Verify(l.Edpuk, b, sig)) {
    MLOG_I("%s", ERROR_member_list_sign_error);
    return {{}, utils::Error(ERROR_member_list_sign_error)};
  }
  std::vector<std::string> out;
  for (const auto& m : l.List) out.push_back(B58String(m.MemberId));
  return {std::move(out), {}};
}

utils::Error GroupSdk::UpdateGroupMemberListSync(std::string_view contentByte) {
  peer_.WaitP2pStart();
  auto [env, err] = parseContentProto(contentByte);
  if (err) {
    MLOG_E("update group parse content failed:%s", err.c_str());
    return err;
  }
  auto [parsed, perr] = velqim::imnew::bean::ParseGroupMemberList(std::string_view(env.body()));
  if (perr) {
    MLOG_E("update group parse member failed:%s", perr.c_str());
    return perr;
  }
  GroupMemberList l = parsed ? std::move(*parsed) : GroupMemberList{};
  l.GroupId = AddressFromB58String(l.GroupId);
  for (auto& m : l.List) {
    m.GroupId = AddressFromB58String(m.GroupId);
    m.MemberId = AddressFromB58String(m.MemberId);
  }
  auto id = peer_.Idinfo();
  l.Sender = id.Id;
  l.Edpuk = id.EPuk;
  l.CurPuk = KeyBytes(id.CPuk);
  l.Sign.clear();
  if (auto e = makegroupMemberEncryptToken(l.List)) {
    MLOG_E("make EncryptToken: %s", e.c_str());
    return e;
  }
  auto [b, berr] = l.Proto();
  if (berr) {
    MLOG_E("proto: %s", berr.c_str());
    return berr;
  }
  auto [sig, serr] = sign(b);
  if (serr) {
    MLOG_E("UpdateGroupMemberList sign:%s", serr.c_str());
    return serr;
  }
  l.Sign = std::move(sig);
  auto [res, uerr] = peer_.UpdateGroupMemberList(l);
  if (uerr) {
    MLOG_I("update group member:%s", uerr.c_str());
    reconnectStep();
    return uerr;
  }
  // The serving nodes answer 200 when they took the list; any other code
  // (a list over their member limit, or no answer at all) is a failure.
  if (res.Code != kMemberListStored) {
    utils::Error refused(res.Msg.empty() ? std::string(ERROR_member_list_not_stored) : res.Msg);
    MLOG_I("update group member:%s", refused.c_str());
    return refused;
  }
  const std::string own = B58String(id.Id);
  const std::string gid = B58String(l.GroupId);
  for (const auto& m : l.List) {
    const std::string b58 = B58String(m.MemberId);
    if (b58 == own) continue;
    auto cached = CachedUser(b58);
    if (!cached) continue;
    bool ok = peer_.SendMsg(9876, b58, sdkutil::HextoString(cached->CurPk), own + ":" + gid);
    PLOGLN("join group msg send", ok);
  }
  return {};
}

// ---- pullers ----

bool GroupSdk::GetGroupMsgSync(std::string_view contentByte, JoinedFn joined) {
  peer_.WaitP2pStart();
  // A trial admitted for this start that will not come is given back.
  auto giveBack = [&] {
    if (!joined) return;
    std::lock_guard<std::mutex> l(mu_);
    if (!trialsAdmitted_.empty()) trialsAdmitted_.pop_back();
    cv_.notify_all();
  };
  auto [env, err] = parseContentProto(contentByte);
  if (err) {
    PLOGLN("GetGroupMsg failed", err.Text());
    giveBack();
    return false;
  }
  auto [parsed, perr] = velqim::imnew::bean::ParseGroupInfo(std::string_view(env.body()));
  if (perr || !parsed) {
    if (!perr) perr = utils::Error(velqim::imnew::bean::ERROR_group_info_is_nil);
    PLOGLN("ParseGroupInfo failed", perr.Text());
    giveBack();
    return false;
  }
  for (auto& gid : SplitAll(parsed->GroupId, ',')) pullWith(gid, joined);
  auto id = peer_.Idinfo();
  const std::string own = B58String(id.Id);
  sdk::P2PMessage notice;
  notice.Id = 0;
  notice.Type = config::MsgTypeGroupMsgRecive;
  notice.From = own;
  notice.To = own;
  notice.Reach = "true";
  notice.EDPuk = sdkutil::HextoString(id.EPuk);
  notice.CurPuk = sdkutil::HextoString(KeyBytes(id.CPuk));
  notice.Message = groupBufMsgToBase64(env);
  notice.Time = NowSeconds();
  notice.Protobuf = true;
  peer_.PutCH(config::ChMsgSin, notice.Json());
  return true;
}

const char* GroupSdk::startPuller(const std::string& gid, JoinedFn joined, bool& started) {
  started = false;
  std::lock_guard<std::mutex> l(mu_);
  // A start with joined uses the room its admission held, started or not
  // (given back under the lock, on the way out, when not kept).
  utils::Limiter::Guard admitted;
  if (joined && !trialsAdmitted_.empty()) {
    admitted = std::move(trialsAdmitted_.back());
    trialsAdmitted_.pop_back();
    cv_.notify_all();
  }
  if (ctx_->Done()) return nullptr;
  if (msgGeter.count(gid)) return nullptr;
  if (msgGeter.size() >= settings_.maxPullers) return ERROR_too_many_pullers;
  if (joined) {
    auto place = admitted ? std::move(admitted) : trialRoom_.TryAcquire();
    if (!place) return ERROR_too_many_trials;
    trials_[gid] = Trial{std::move(joined), 0, std::move(place)};
  }
  msgGeter[gid] = 0;
  started = true;
  return nullptr;
}

bool GroupSdk::AdmitTrial(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> l(mu_);
  // Taken under mu_, where every place of a trial is given back (with a
  // notice on cv_), so that the wait on the pullers' clock sees each one.
  utils::Limiter::Guard place;
  bool room = clock_->WaitFor(cv_, l, d, [&] {
    if (!place && !ctx_->Done()) place = trialRoom_.TryAcquire();
    return ctx_->Done() || static_cast<bool>(place);
  });
  if (!room || ctx_->Done()) return false;
  trialsAdmitted_.push_back(std::move(place));
  return true;
}

bool GroupSdk::QueueTrial(std::function<void()> start) {
  bool behind;
  {
    std::lock_guard<std::mutex> l(mu_);
    behind = backlogTask_;  // the backlog is being taken
  }
  // Started at once only when none waits before it.
  if (!behind && AdmitTrial(std::chrono::steady_clock::duration::zero())) {
    Spawn(std::move(start));
    return true;
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    if (trialBacklog_.size() >= settings_.trialBacklog) return false;
    trialBacklog_.push_back(std::move(start));
    if (backlogTask_) return true;
    backlogTask_ = true;
  }
  Spawn([this] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (trialBacklog_.empty() || ctx_->Done()) {
          trialBacklog_.clear();
          backlogTask_ = false;
          return;
        }
        next = std::move(trialBacklog_.front());
        trialBacklog_.pop_front();
      }
      while (!AdmitTrial(std::chrono::seconds(1)))
        if (ctx_->Done()) break;
      if (!ctx_->Done()) Spawn(std::move(next));
    }
  });
  return true;
}

void GroupSdk::endPuller(const std::string& gid) {
  std::lock_guard<std::mutex> l(mu_);
  msgGeter.erase(gid);
  trials_.erase(gid);
  cv_.notify_all();
}

void GroupSdk::trialJoined(const std::string& gid) {
  JoinedFn joined;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = trials_.find(gid);
    if (it == trials_.end()) return;
    joined = std::move(it->second.joined);
    trials_.erase(it);
    cv_.notify_all();
  }
  if (joined) joined(gid);
}

bool GroupSdk::trialFailed(const std::string& gid) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = trials_.find(gid);
  if (it == trials_.end()) return false;
  return ++it->second.failures >= settings_.trialFailures;
}

size_t GroupSdk::SendsInFlight() { return sends_.InUse(); }

std::optional<int64_t> GroupSdk::PulledCount(const std::string& gid) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = msgGeter.find(gid);
  if (it == msgGeter.end()) return std::nullopt;
  return it->second;
}

size_t GroupSdk::PullTasks() { return pullWorkers_.InUse(); }

bool GroupSdk::pullersIdleLocked() {
  if (roundsRunning_ > 0) return false;
  return ctx_->Done() || (ready_.empty() && (due_.empty() || due_.begin()->first > clock_->Now()));
}

void GroupSdk::roundDoneLocked() {
  roundsRunning_--;
  cv_.notify_all();  // for WaitPullersIdle
}

bool GroupSdk::WaitPullersIdle(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> l(mu_);
  return cv_.wait_for(l, d, [this] { return pullersIdleLocked(); });
}

size_t GroupSdk::RunningPullers() {
  std::lock_guard<std::mutex> l(mu_);
  return msgGeter.size();
}

// A followed group: what its rounds keep between them.
struct GroupSdk::Puller {
  std::string gid;
  AddressNet to;
  bool started = false;
  // Each serving node keeps its own numbering and marks, and a page whose
  // receipt was lost comes again: what was shown is remembered (bounded).
  std::unique_ptr<ShownSet> shown;
  std::optional<utils::Bytes> groupKey;  // the key of the group's signed info
  size_t tokenFailures = 0;                // rounds in a row
};

void GroupSdk::pullGroupMsg(const std::string& gid) { pullWith(gid, nullptr); }

void GroupSdk::pullWith(const std::string& gid, JoinedFn joined) {
  bool started = false;
  if (const char* refused = startPuller(gid, std::move(joined), started)) {
    MLOG_W("%s", refused);
    PLOGLN(refused, gid);
  }
  if (!started) return;
  auto p = std::make_shared<Puller>();
  p->gid = gid;
  p->to = AddressFromB58String(gid);
  std::lock_guard<std::mutex> l(mu_);
  scheduleLocked(std::move(p), clock_->Now());
}

void GroupSdk::scheduleLocked(std::shared_ptr<Puller> p, std::chrono::steady_clock::time_point at) {
  if (ctx_->Done()) {
    // Stopped meanwhile: the puller ends before its next round.
    msgGeter.erase(p->gid);
    trials_.erase(p->gid);
    cv_.notify_all();
    return;
  }
  if (at > clock_->Now()) {
    const Puller* key = p.get();
    due_.emplace(at, std::move(p));
    // Stop ends the timers before the object goes.
    timers_->At(at, [this, at, key] { roundDue(at, key); });
    return;
  }
  ready_.push_back(std::move(p));
  // One worker a followed group, up to the bound: a round that waits long
  // on silent addresses keeps the others' rounds going.
  if (pullWorkers_.InUse() >= msgGeter.size()) return;
  utils::Limiter::SharedGuard place(pullWorkers_.TryAcquire());
  if (!place) return;
  tasks_++;
  // As Spawn, under the lock already held.
  utils::Go([this, place] {
    utils::RunGuarded([&] { pullWorker(place); });
    std::lock_guard<std::mutex> l(mu_);
    place.Release();  // nothing unless the worker ended by a throw
    tasks_--;
    cv_.notify_all();
  });
}

void GroupSdk::roundDue(std::chrono::steady_clock::time_point at, const Puller* key) {
  std::lock_guard<std::mutex> l(mu_);
  auto [from, to] = due_.equal_range(at);
  for (auto it = from; it != to; ++it) {
    if (it->second.get() != key) continue;
    auto p = std::move(it->second);
    due_.erase(it);
    scheduleLocked(std::move(p), at);
    return;
  }
}

void GroupSdk::dropQueuedLocked() {
  std::vector<std::string> left;
  for (auto& [at, p] : due_) left.push_back(p->gid);
  for (auto& p : ready_) left.push_back(p->gid);
  due_.clear();
  ready_.clear();
  for (const auto& gid : left) {
    msgGeter.erase(gid);
    trials_.erase(gid);
  }
  cv_.notify_all();
}

void GroupSdk::pullWorker(const utils::Limiter::SharedGuard& place) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    // No round due: the rounds waiting for their time start a worker when
    // they fall due and none is left.
    if (ctx_->Done() || ready_.empty()) break;
    auto p = std::move(ready_.front());
    ready_.pop_front();
    roundsRunning_++;
    l.unlock();
    std::optional<std::chrono::steady_clock::duration> next;
    try {
      next = pullRound(*p);
    } catch (...) {
      utils::PrintPanicStack();
      next = settings_.failedPullPause;  // the guard goes on, so does the puller
    }
    if (!next) {
      endPuller(p->gid);
      l.lock();
      roundDoneLocked();
      continue;
    }
    l.lock();
    if (ctx_->Done()) {
      l.unlock();
      endPuller(p->gid);
      l.lock();
      roundDoneLocked();
      continue;
    }
    scheduleLocked(std::move(p), clock_->Now() + *next);
    roundDoneLocked();
  }
  place.Release();
  // What is left queued ends with the object.
  if (ctx_->Done()) dropQueuedLocked();
}

std::optional<std::chrono::steady_clock::duration> GroupSdk::pullRound(Puller& p) {
  const auto started = clock_->Now();
  // A fresh request every round: serving nodes take a pull's signature once,
  // and only near the time it names. The random text makes two requests of
  // one second differ.
  auto id = peer_.Idinfo();
  UserMessage req;
  req.From = id.Id;
  req.To = p.to;
  req.EDPuk = id.EPuk;
  req.CurPuk = KeyBytes(id.CPuk);
  req.Time = static_cast<uint64_t>(NowSeconds());
  unsigned char nonce[8];
  if (auto err = ::keystore::crypto::SystemRand(nonce, sizeof nonce)) {
    PLOGLN("sign err", err.Text());
    return std::nullopt;
  }
  req.Content = sdkutil::HextoString(utils::Bytes(reinterpret_cast<const char*>(nonce), sizeof nonce));
  auto [sig, serr] = sign(req.Json());
  if (serr) {
    PLOGLN("sign err", serr.Text());
    return std::nullopt;
  }
  req.Sign = std::move(sig);
  if (!p.started) {
    p.started = true;
    PLOGLN("=========== start pull group msg:", p.gid, "===========");
    std::string shownPath;
    if (!settings_.shownDir.empty() && p.to.size() == 32)
      shownPath = settings_.shownDir + "/pulled-" + sdkutil::HextoString(p.to);
    p.shown = std::make_unique<ShownSet>(settings_.shownCapacity, shownPath);
  }
  auto [page, err] = peer_.GetGroupMsg(req);
  if (err && err.Text() == ERROR_no_group_page) {
    // No address answered with a page: a node out of the group is answered
    // that way, and so are serving nodes that are empty or starting. The
    // group's own records tell: left only when every address that answered
    // gave a checked member list without this node.
    utils::Error why;
    if (checkMembership(p.to, p.groupKey, why) == Membership::Out) {
      PLOGLN("leave group", p.gid);
      return std::nullopt;
    }
  }
  if (err) {
    // Serving nodes down, restarting or empty: tried again for as long as
    // the node follows the group (an unconfirmed invitation a few times).
    PLOGLN("get offline group msg error", err.Text());
    if (trialFailed(p.gid)) {
      PLOGLN("invitation not confirmed by a pull, puller ends:", p.gid);
      return std::nullopt;
    }
    if (!peer_.CheckOnline()) {
      bool ok = peer_.ReConnect();
      MLOG_I("reconnect .... %s", sdkutil::BoolToString(ok));
    }
    // A failure that came back at once (no session, a send error) would
    // otherwise spin: retries are paced to one per pause.
    auto spent = clock_->Now() - started;
    if (spent >= settings_.failedPullPause) return std::chrono::steady_clock::duration::zero();
    return settings_.failedPullPause - spent;
  }
  if (!page.InGroup) {
    PLOGLN("leave group", p.gid);
    return std::nullopt;
  }
  trialJoined(p.gid);
  if (page.List.empty()) {
    p.shown->Rest();  // nothing new: an idle set lets go of its memory
    return settings_.emptyPagePause;
  }
  utils::Error why;
  auto verdict = checkMembership(p.to, p.groupKey, why);
  if (verdict == Membership::TokenFails && ++p.tokenFailures >= settings_.tokenTries) {
    // The own token never decrypts (a list made for another key of ours):
    // the page is not kept for ever.
    verdict = Membership::Out;
  }
  if (verdict != Membership::TokenFails) p.tokenFailures = 0;
  if (verdict == Membership::Unchecked || verdict == Membership::TokenFails) {
    // The check could not be made: no receipt, so the serving node offers
    // the page again.
    PLOGLN("user in group", why.Text());
    return settings_.emptyPagePause;
  }
  if (verdict == Membership::Out) {
    PLOGLN("token verify falid");
    (void)peer_.SetGroupMsgReceipt(req, page.Read);
    return std::chrono::steady_clock::duration::zero();
  }
  for (const auto& m : page.List) {
    auto [enc, eerr] = m.Proto();
    if (eerr || !p.shown->Add(enc)) continue;
    auto [env, perr] = parseContentProto(m.Content);
    if (perr) continue;  // not an envelope: neither counted nor shown
    int64_t n;
    {
      std::lock_guard<std::mutex> l(mu_);
      n = ++msgGeter[p.gid];
    }
    PLOGLN("========", p.gid, "========", "recive", n, "num group message", "[" + env.body() + "]");
  }
  (void)peer_.SetGroupMsgReceipt(req, page.Read);
  return std::chrono::steady_clock::duration::zero();
}

}  // namespace mobile
