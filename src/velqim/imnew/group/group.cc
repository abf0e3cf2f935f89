#include "velqim/imnew/group/group.h"

#include <climits>
#include <condition_variable>
#include <deque>
#include <string_view>

#include "marvok/config/config.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/nodeStore/addr.h"
#include "marvok/nodeStore/quarter.h"
#include "utils/go.h"
#include "utils/utils.h"
#include "velqim/config/config.h"
#include "velqim/imnew/imconfig/imconfig.h"

namespace velqim::imnew::group {

namespace cfg = velqim::config;
namespace flood = marvok::message_center::flood;
using marvok::nodeStore::B58String;
using marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet;
using utils::Bytes;
using utils::Error;
using utils::Result;

namespace {

// The request's content as handlers read it.
std::optional<std::string_view> ContentOf(const Message& m) {
  if (!m.Body || !m.Body->Content) return std::nullopt;
  return std::string_view(*m.Body->Content);
}

// Content that is absent or empty (both count as "without content").
bool NoContent(const std::optional<Bytes>& c) { return !c || c->empty(); }

AddressNet RecvIdOf(const Message& m) { return m.Head.RecvId.value_or(AddressNet{}); }

// Ids are 32 bytes; anything else a peer names is refused before it is used.
constexpr size_t kIdLen = 32;
bool IsId(std::string_view id) { return id.size() == kIdLen; }

// An id for the log: its Base58 text, or only its length when it is not an
// id, so that no peer input makes a line long or the encoder slow.
std::string IdText(std::string_view id) {
  if (IsId(id)) return B58String(AddressNet(id));
  return "<" + std::to_string(id.size()) + " bytes>";
}

// Peer bytes for the log in hex, at most 32 of them.
std::string HexShort(std::string_view b) {
  constexpr size_t kMax = 32;
  if (b.size() <= kMax) return utils::Hex(b);
  return utils::Hex(b.substr(0, kMax)) + "...(" + std::to_string(b.size()) + " bytes)";
}

// A short text of a group's info for the log: ids in Base58, keys in hex.
std::string Describe(const std::optional<GroupInfo>& g) {
  if (!g) return "<nil>";
  std::string s = "&{GroupId:" + IdText(g->GroupId) + " Sender:" + IdText(g->Sender) + " Owner:" + IdText(g->Owner) +
                  " NickName:" + HexShort(g->NickName) + " Edpuk:" + HexShort(g->Edpuk) +
                  " Version:" + std::to_string(g->Version) + " CreateTime:" + std::to_string(g->CreateTime) + "}";
  return s;
}

// The peer at the other end of the session a packet came on, as its
// handshake proved it; none for a packet that came on no session.
[[maybe_unused]] std::optional<AddressNet> SessionPeer(const Group::Packet& p) {
  if (!p.Session) return std::nullopt;
  return p.Session->GetName();
}

void HandToWaiter(const Message& m) {
  if (m.Body) flood::ResponseBytes(m.Body->Hash, m.Body->Content);
}

}  // namespace

// ---- reply handlers ----

void GetGroupInfoRecvMsg_H(const Group::Controller&, const Group::Packet&, const Message& m) { HandToWaiter(m); }
void UploadGroupInfoRecv_H(const Group::Controller&, const Group::Packet&, const Message& m) { HandToWaiter(m); }
void UploadGroupMemberRecv_H(const Group::Controller&, const Group::Packet&, const Message& m) { HandToWaiter(m); }
void GetGroupMemberRecv_H(const Group::Controller&, const Group::Packet&, const Message& m) { HandToWaiter(m); }
void GetGroupMsgRecvMsg_H(const Group::Controller&, const Group::Packet&, const Message& m) { HandToWaiter(m); }
void GetGroupListRecv_H(const Group::Controller&, const Group::Packet&, const Message& m) { HandToWaiter(m); }
void GetRaftRecv_H(const Group::Controller&, const Group::Packet&, const Message& m) { HandToWaiter(m); }

// ---- the node's group object ----

bool Group::WaitTasksEnded() {
  const auto end = std::chrono::steady_clock::now() + 2 * settings_.waitTimeout + settings_.probeWait;
  for (const auto& t : {sendTasks_, askTasks_})
    if (!t->WaitIdle(end)) return false;
  return true;
}

std::shared_ptr<Group> Group::New(std::shared_ptr<Net> net, std::shared_ptr<imdb::IMStore> store,
                                  std::shared_ptr<Election> election, GroupSettings settings) {
  return std::shared_ptr<Group>(new Group(std::move(net), std::move(store), std::move(election), settings));
}

Group::Group(std::shared_ptr<Net> net, std::shared_ptr<imdb::IMStore> store, std::shared_ptr<Election> election,
             GroupSettings settings)
    : net_(std::move(net)), store_(std::move(store)), election_(std::move(election)), settings_(settings) {}

MsgHandler Group::Bind(void (Group::*fn)(const Controller&, const Packet&, const Message&)) {
  std::weak_ptr<Group> weak = weak_from_this();
  return [weak, fn](const Controller& c, const Packet& p, const Message& m) {
    if (auto self = weak.lock()) ((*self).*fn)(c, p, m);
  };
}

void Group::RegisterGroupHandler() {
  Net& n = *net_;
  n.Register_search_super(cfg::MSGID_imnew_create_group_info, Bind(&Group::CreateGroup_H));
  n.Register_search_super(cfg::MSGID_imnew_update_group_info, Bind(&Group::UpdateGroupInfo_H));
  n.Register_search_super(cfg::MSGID_imnew_del_group, Bind(&Group::DelGroupInfo_H));
  n.Register_search_super(cfg::MSGID_imnew_create_group_info_recv, UploadGroupInfoRecv_H);
  n.Register_search_super(cfg::MSGID_imnew_upload_group_member, Bind(&Group::UploadGroupMember_H));
  n.Register_search_super(cfg::MSGID_imnew_upload_group_member_recv, UploadGroupMemberRecv_H);
  n.Register_search_super(cfg::MSGID_IMNEW_send_group_msg, Bind(&Group::SendGroupMsg_H));
  n.Register_search_super(cfg::MSGID_IMNEW_send_group_msg_recv, GetGroupInfoRecvMsg_H);
  n.Register_search_super(cfg::MSGID_imnew_get_group_info, Bind(&Group::GetGroupInfoMsg_H));
  n.Register_search_super(cfg::MSGID_imnew_get_group_info_recv, GetGroupInfoRecvMsg_H);
  n.Register_search_super(cfg::MSGID_imnew_get_group_member, Bind(&Group::GetGroupMember_H));
  n.Register_search_super(cfg::MSGID_imnew_get_group_member_recv, GetGroupMemberRecv_H);
  n.Register_search_super(cfg::MSGID_IMNEW_get_group_msg, Bind(&Group::GetGroupMsg_H));
  n.Register_search_super(cfg::MSGID_IMNEW_get_group_msg_recv, GetGroupMsgRecvMsg_H);
  n.Register_search_super(cfg::MSGID_IMNEW_update_group_list, Bind(&Group::UpdateGroupList_H));
  n.Register_search_super(cfg::MSGID_IMNEW_get_group_list, Bind(&Group::GetGroupList_H));
  n.Register_search_super(cfg::MSGID_IMNEW_get_group_list_recv, GetGroupListRecv_H);
  n.Register_search_super(cfg::MSGID_imnew_get_raft, Bind(&Group::GetRaft_H));
  n.Register_search_super(cfg::MSGID_imnew_get_raft_recv, GetRaftRecv_H);
  n.Register_search_super(cfg::MSGID_IMNEW_set_group_msg_receipt, Bind(&Group::SetGrpupReceipt_H));
}

void Group::Reply(const Message& m, uint64_t msgid, std::optional<Bytes> content) {
  if (auto err = net_->SendP2pReplyMsg(m, msgid, content)) {
    MLOG_D("group reply %llu failed: %s", static_cast<unsigned long long>(msgid), err.c_str());
  }
}

// ---- client operations ----

Result<GroupInfo> Group::CreateGroup(const GroupInfo& g) {
  MLOG_I(" ######### 1 group addr %s", B58String(g.GroupId).c_str());
  auto [bs, err] = g.Proto();
  const auto addrs = GetQuarterLogicAddrNetByAddrNet(g.GroupId);
  if (err) return {{}, Error(ERROR_convert_group_info)};
  GroupInfo result;
  Error first;
  bool answered = false;
  for (int i = 1; i <= 3; i++) {
    auto w = net_->SendSearchSuperMsgWaitRequest(cfg::MSGID_imnew_create_group_info, addrs[i], bs,
                                                 settings_.waitTimeout);
    if (w.err) {
      if (!first) first = w.err;
      continue;
    }
    answered = true;
    if (NoContent(w.reply)) continue;
    auto [info, perr] = bean::ParseGroupInfo(*w.reply);
    if (perr) {
      MLOG_I("解析上传群信息失败:%s", perr.c_str());
      continue;
    }
    result = std::move(*info);
  }
  // No address could be asked at all (a node without peers): the cause is
  // returned rather than an empty record.
  if (!answered && first) return {std::move(result), first};
  return {std::move(result), {}};
}

Error Group::UpdateGroupInfo(const GroupInfo& g) {
  auto [bs, err] = g.Proto();
  MLOG_I(" ######### 2 group addr %s", B58String(g.GroupId).c_str());
  const auto addrs = GetQuarterLogicAddrNetByAddrNet(g.GroupId);
  if (err) return Error(ERROR_convert_group_info);
  Error first;
  bool sent = false;
  for (int i = 1; i <= 3; i++) {
    auto s = net_->SendSearchSuperMsg(cfg::MSGID_imnew_update_group_info, addrs[i], bs);
    if (s.err) {
      MLOG_I("更新群信息失败:%s", s.err.c_str());
      if (!first) first = s.err;
      continue;
    }
    sent = true;
  }
  // Reported only when the change reached no address at all.
  return sent ? Error{} : first;
}

Result<std::optional<GroupInfo>> Group::GetGroupInfoMsg(const AddressNet& group, const InfoCheck& take) {
  MLOG_I("  #### 3333 groupAddr -> %s", B58String(group).c_str());
  std::optional<GroupInfo> got;
  AskInTurn(group, cfg::MSGID_imnew_get_group_info, group, nullptr,
            [&](int, marvok::message_center::WaitResult& w) {
              if (w.err || NoContent(w.reply)) return false;
              auto [info, perr] = bean::ParseGroupInfo(*w.reply);
              if (perr) {
                MLOG_I("解析群信息失败:%s", perr.c_str());
                return false;
              }
              if (take && !take(*info)) return false;
              MLOG_I("### version -> %lld", static_cast<long long>(info->Version));
              got = std::move(info);
              return true;
            });
  return {std::move(got), {}};
}

Result<ResultMsg> Group::UpdateGroupMemberList(const GroupMemberList& l) {
  ResultMsg result;
  auto [bs, err] = l.Proto();
  if (err) return {result, err};
  if (l.List.empty()) return {result, Error(ERROR_failed_length)};
  const auto addrs = GetQuarterLogicAddrNetByAddrNet(l.List.front().GroupId);
  for (int i = 1; i <= 3; i++) {
    auto w = net_->SendSearchSuperMsgWaitRequest(cfg::MSGID_imnew_upload_group_member, addrs[i], bs,
                                                 settings_.waitTimeout);
    if (w.err || NoContent(w.reply)) continue;
    auto [r, perr] = bean::ParseReusltMsg(*w.reply);
    if (perr) continue;
    result.Code = r->Code;
    result.Msg = r->Msg;
  }
  return {result, {}};
}

Result<std::optional<GroupMemberList>> Group::GetGroupMemberListRemote(const GroupMemberList& q,
                                                                      const ListCheck& take) {
  auto [bs, err] = q.Proto();
  if (err) return {std::nullopt, Error(ERROR_convert_group_info)};
  // Like the info read: a failed or empty address is passed over. Only when
  // no address gave a list and one of them failed is the failure returned,
  // so that a caller tells "could not ask" from "no list held".
  Error failed;
  std::optional<GroupMemberList> got;
  const int r = AskInTurn(q.GroupId, cfg::MSGID_imnew_get_group_member, bs, nullptr,
                          [&](int, marvok::message_center::WaitResult& w) {
                            if (w.err) {
                              MLOG_I("获取群列表信息失败:%s", w.err.c_str());
                              failed = w.err;
                              return false;
                            }
                            if (NoContent(w.reply)) return false;
                            auto [l, perr] = bean::ParseGroupMemberList(*w.reply);
                            if (perr) {
                              MLOG_I("解析群列表信息失败:%s", perr.c_str());
                              failed = perr;
                              return false;
                            }
                            if (take && !take(*l)) return false;
                            got = std::move(l);
                            return true;
                          });
  if (got) return {std::move(got), {}};
  if (r < 0 && !failed) failed = Error(marvok::config::ERROR_wait_msg_timeout);
  return {std::nullopt, failed};
}

Error Group::SendGroupMsg(const UserMessage& m) {
  const auto addrs = GetQuarterLogicAddrNetByAddrNet(m.To);
  auto [bs, err] = m.Proto();
  if (err) return err;
  // The send succeeds once one serving node answered that it kept the
  // message (its own store and the cluster's commit), which also paces a
  // sender by the serving nodes' work. The addresses in good standing get it
  // side by side; one that failed lately is sent to only when none of them
  // kept it, so that a stuck node holds no place past one request wait.
  struct Sends {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    bool sent = false;
    bool answered = false;  // some address answered, kept or not
    Error first;
  };
  auto one = [self = shared_from_this(), bs = bs, group = m.To](const std::shared_ptr<Sends>& st,
                                                                const AddressNet& addr, int i, Ask how) {
    self->BeginAsk(group, i);
    auto w = self->net_->SendSearchSuperMsgWaitRequest(cfg::MSGID_IMNEW_send_group_msg, addr, bs, self->WaitFor(how));
    Error e = w.err;
    self->EndAsk(group, i, !w.err);
    if (!e && NoContent(w.reply)) e = Error(ERROR_group_msg_not_kept);
    if (e) MLOG_I("发送群消息错误:%s", e.c_str());
    std::lock_guard<std::mutex> lk(st->mu);
    st->done++;
    if (!w.err) st->answered = true;
    if (e) {
      if (!st->first) st->first = e;
    } else {
      st->sent = true;
    }
    st->cv.notify_all();
  };
  std::vector<Asked> first, later;
  for (const auto& a : Order(m.To)) (a.how == Ask::Cooling ? later : first).push_back(a);
  Error firstErr;
  // When no address answered at all, every route the message took may run
  // through one stuck node that the network has not yet passed over (it
  // does after one request wait): the message goes out once more, to all
  // three, before the send is reported failed. The store keeps it once.
  std::vector<Asked> again;
  bool anyAnswer = false;
  std::vector<const std::vector<Asked>*> waves;
  for (const auto* w : {&first, &later})
    if (!w->empty()) waves.push_back(w);
  for (size_t k = 0; k < waves.size(); k++) {
    const auto* wave = waves[k];
    auto st = std::make_shared<Sends>();
    const int n = static_cast<int>(wave->size());
    if (!settings_.concurrentSends) {
      for (const auto& a : *wave) one(st, addrs[a.i], a.i, a.how);
    } else {
      // Side by side: a send to this node itself runs the serving handler in
      // the sending call. The caller is answered once one serving node kept
      // the message (or all failed); the others finish in their tasks, each
      // bounded by its wait and counted against the bound of places.
      auto places = sendTasks_->AcquireMany(static_cast<size_t>(n),
                                            std::chrono::steady_clock::now() + settings_.sendRoomWait);
      if (places.empty()) {
        MLOG_W_LIMITED("%s", ERROR_too_many_sends);
        return Error(ERROR_too_many_sends);
      }
      size_t p = 0;
      for (const auto& a : *wave) {
        utils::Limiter::SharedGuard place(std::move(places[p++]), sendTasks_);
        auto run = [one, st, place, addr = addrs[a.i], a] {
          struct Ended {
            const utils::Limiter::SharedGuard& p;
            ~Ended() { p.Release(); }
          } e{place};
          one(st, addr, a.i, a.how);
        };
        try {
          utils::Go(run);
        } catch (...) {
          run();
        }
      }
    }
    // A send to this node itself runs the serving handler in the sending
    // call, which no wait bounds: the caller waits one request wait at the
    // most (those still running go on in their tasks).
    std::unique_lock<std::mutex> lk(st->mu);
    const bool ended = st->cv.wait_for(lk, settings_.waitTimeout + settings_.probeWait,
                                       [&] { return st->sent || st->done == n; });
    if (st->sent) {
      // The cooling addresses are not waited for; each gets the message in
      // the background when it is due a probe, so that a store cut off for
      // a moment does not stay without it.
      if (wave == &first)
        for (const auto& a : later)
          if (TakeProbe(m.To, a.i))
            (void)Detach([one, addr = addrs[a.i], i = a.i] { one(std::make_shared<Sends>(), addr, i, Ask::Probe); });
      return {};
    }
    if (!firstErr) firstErr = ended ? st->first : Error(marvok::config::ERROR_wait_msg_timeout);
    anyAnswer = anyAnswer || st->answered;
    lk.unlock();
    if (k + 1 == waves.size() && !anyAnswer && again.empty() && settings_.concurrentSends) {
      for (int i = 1; i <= 3; i++) again.push_back({i, Ask::Normal});
      waves.push_back(&again);
    }
  }
  return firstErr;
}

int Group::AskInTurn(const AddressNet& group, uint64_t msgid, const Bytes& content,
                     const std::function<bool(const Asked&)>& skip, const Take& take,
                     const std::function<bool()>& settled) {
  const auto addrs = GetQuarterLogicAddrNetByAddrNet(group);
  const auto order = Order(group);
  struct Asks {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<int, marvok::message_center::WaitResult>> answers;
  };
  auto st = std::make_shared<Asks>();
  // The request of an ask that is out already (BeginAsk done).
  auto send = [self = shared_from_this(), group, msgid, content](const AddressNet& addr, Asked a) {
    auto w = self->net_->SendSearchSuperMsgWaitRequest(msgid, addr, content, self->WaitFor(a.how));
    self->EndAsk(group, a.i, !w.err);
    return w;
  };
  auto ask = [self = shared_from_this(), group, send](const AddressNet& addr, Asked a) {
    self->BeginAsk(group, a.i);
    return send(addr, a);
  };
  // Starts the ask of a in a task when there is room, else asks it here. It
  // counts as out from now, not from when its task runs: a later read must
  // see how long the address has not answered.
  auto start = [&](const Asked& a) {
    BeginAsk(group, a.i);
    if (Detach([send, st, addr = addrs[a.i], a] {
          auto w = send(addr, a);
          std::lock_guard<std::mutex> lk(st->mu);
          st->answers.emplace_back(a.i, std::move(w));
          st->cv.notify_all();
        }))
      return;
    auto w = send(addrs[a.i], a);
    std::lock_guard<std::mutex> lk(st->mu);
    st->answers.emplace_back(a.i, std::move(w));
  };
  // A cooling address passed over is probed in the background.
  auto passOver = [&](const Asked& a) {
    if (TakeProbe(group, a.i)) (void)Detach([ask, addr = addrs[a.i], i = a.i] { (void)ask(addr, {i, Ask::Probe}); });
  };
  size_t next = 0;
  int pending = 0;  // asked, answer not yet taken
  std::array<Ask, 4> how{};
  std::array<int, 4> out{};  // by address: asks out, answer not yet taken
  std::array<std::chrono::steady_clock::time_point, 4> askedAt{};
  std::array<bool, 4> askedAgain{};
  // Only asks of addresses that were cooling may be left running: one in
  // good standing may hold what the others lack (a node that was down and
  // serves itself first misses what was sent meanwhile).
  auto onlyCoolingOut = [&] {
    for (int k = 1; k <= 3; k++)
      if (out[k] > 0 && how[k] != Ask::Cooling) return false;
    return true;
  };
  auto last = std::chrono::steady_clock::now();
  const auto hedge = std::min(settings_.probeWait, settings_.waitTimeout);
  const auto bound = settings_.waitTimeout + settings_.probeWait;
  std::unique_lock<std::mutex> lk(st->mu);
  for (;;) {
    if (!st->answers.empty()) {
      auto [i, w] = std::move(st->answers.front());
      st->answers.pop_front();
      pending--;
      out[i]--;
      const auto now = std::chrono::steady_clock::now();
      // A full wait's ask (not a probe's) that failed later than the probe
      // wait: not refused at once, so it likely waited its whole wait.
      const bool failedAfterWait = w.err && how[i] != Ask::Probe && now - askedAt[i] >= hedge;
      lk.unlock();
      if (take(i, w)) return i;
      // An ask that failed after its whole wait may have gone through a
      // stuck relay, which the routes pass over from then on; the asks still
      // out that left after it may have taken the same way, so each is sent
      // once more, and the first good answer wins.
      if (failedAfterWait) {
        for (int k = 1; k <= 3; k++) {
          if (k == i || out[k] == 0 || askedAgain[k] || how[k] == Ask::Cooling || now - askedAt[k] < hedge) continue;
          askedAgain[k] = true;
          pending++;
          out[k]++;
          start({k, how[k]});
        }
      }
      lk.lock();
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (next < order.size() && (pending == 0 || now - last >= hedge)) {
      lk.unlock();
      while (next < order.size() && skip && skip(order[next])) passOver(order[next++]);
      if (next < order.size()) {
        pending++;
        last = std::chrono::steady_clock::now();
        how[order[next].i] = order[next].how;
        out[order[next].i]++;
        askedAt[order[next].i] = last;
        start(order[next++]);
      }
      lk.lock();
      continue;
    }
    if (pending == 0) return 0;
    // Every address asked, and what came is enough: the asks of cooling
    // addresses still out after the probe wait end in their tasks (and count
    // in the group's memory).
    const bool enough = settled && onlyCoolingOut() && settled();
    if (next >= order.size() && enough && now - last >= hedge) return 0;
    // An ask that this node serves itself runs its handler in the sending
    // call, which no wait bounds: a read waits one request wait at most.
    const auto until = next < order.size() || enough ? last + hedge : last + bound;
    if (st->cv.wait_until(lk, until, [&] { return !st->answers.empty(); })) continue;
    if (next >= order.size()) return -1;
  }
}

std::vector<Group::Asked> Group::Order(const AddressNet& group) {
  std::vector<Asked> first, cooling;
  const auto now = std::chrono::steady_clock::now();
  std::array<AddressState, 4> st{};
  {
    std::lock_guard<std::mutex> lk(pull_mu_);
    auto it = addresses_.find(group);
    if (it != addresses_.end()) st = it->second;
  }
  for (int i = 1; i <= 3; i++) {
    // Silent: asked, and not answered for longer than a live node needs.
    const bool silent = st[i].pending > 0 && now - st[i].pendingSince >= settings_.probeWait;
    if (silent || now < st[i].stuckUntil || (st[i].failed && now - st[i].at < settings_.failedAddressCooldown))
      cooling.push_back({i, Ask::Cooling});
    else
      first.push_back({i, st[i].failed ? Ask::Probe : Ask::Normal});
  }
  first.insert(first.end(), cooling.begin(), cooling.end());
  return first;
}

std::chrono::nanoseconds Group::WaitFor(Ask how) const {
  return how == Ask::Probe ? std::min(settings_.probeWait, settings_.waitTimeout) : settings_.waitTimeout;
}

void Group::BeginAsk(const AddressNet& group, int i) {
  std::lock_guard<std::mutex> lk(pull_mu_);
  auto it = addresses_.find(group);
  // Only groups asked right now or with an address failing are kept: those
  // this node sends to or pulls, bounded all the same.
  if (it == addresses_.end()) {
    if (addresses_.size() >= kMaxFailedAddresses) addresses_.clear();
    it = addresses_.emplace(group, std::array<AddressState, 4>{}).first;
  }
  auto& a = it->second[i];
  if (a.pending++ == 0) a.pendingSince = std::chrono::steady_clock::now();
}

void Group::EndAsk(const AddressNet& group, int i, bool ok) {
  std::lock_guard<std::mutex> lk(pull_mu_);
  auto it = addresses_.find(group);
  if (it == addresses_.end()) {
    if (ok) return;
    if (addresses_.size() >= kMaxFailedAddresses) addresses_.clear();
    it = addresses_.emplace(group, std::array<AddressState, 4>{}).first;
  }
  auto& a = it->second[i];
  const auto now = std::chrono::steady_clock::now();
  if (a.pending > 0) a.pending--;
  if (ok) {
    a.failed = false;
    a.pendingSince = now;  // it answers: the asks still out are young
  } else {
    a.failed = true;
    a.at = now;
  }
  bool keep = false;
  for (int k = 1; k <= 3; k++)
    keep = keep || it->second[k].failed || it->second[k].pending > 0 || now < it->second[k].stuckUntil;
  if (!keep) addresses_.erase(it);
}

bool Group::TakeProbe(const AddressNet& group, int i) {
  std::lock_guard<std::mutex> lk(pull_mu_);
  auto it = addresses_.find(group);
  if (it == addresses_.end()) return false;
  auto& a = it->second[i];
  const auto now = std::chrono::steady_clock::now();
  if (!a.failed || a.pending > 0 || now < a.stuckUntil || now - a.probed < settings_.probeWait) return false;
  a.probed = now;
  return true;
}

bool Group::Detach(std::function<void()> fn) {
  if (!settings_.concurrentSends) return false;
  auto place = utils::Limiter::TryAcquireShared(askTasks_);
  if (!place) return false;
  auto run = [place, fn = std::move(fn)] {
    struct Ended {
      const utils::Limiter::SharedGuard& p;
      ~Ended() { p.Release(); }
    } e{place};
    fn();
  };
  try {
    utils::Go(run);
    return true;
  } catch (...) {
    place.Release();
    return false;
  }
}

void Group::NoteRepeat(const UserMessage& req, int i, int64_t top) {
  bool stuck = false;
  {
    std::lock_guard<std::mutex> lk(pull_mu_);
    if (lastPage_.size() >= kMaxFailedAddresses) lastPage_.clear();
    auto& last = lastPage_[req.To + req.From];
    if (last.from == i && last.top == top) {
      stuck = ++last.repeats >= kStuckRepeats;
    } else {
      last = {i, top, 0};
    }
    if (stuck) last.repeats = 0;
  }
  // An address that keeps serving the same page (its mark does not move,
  // whatever the receipts) would hold every pull: it is asked last for a
  // cool-down, so that the others are asked first.
  if (!stuck) return;
  std::lock_guard<std::mutex> lk(pull_mu_);
  if (addresses_.size() >= kMaxFailedAddresses) addresses_.clear();
  addresses_[req.To][i].stuckUntil = std::chrono::steady_clock::now() + settings_.failedAddressCooldown;
}

Result<GroupMsgPage> Group::GetGroupMsgPage(const UserMessage& req) {
  GroupMsgPage out;
  auto [bs, err] = req.Proto();
  if (err) return {out, err};
  // Each address numbers the group's messages in its own way and keeps its
  // own marks, and one that was down lacks what was sent meanwhile: a page
  // with messages from any address is taken, an empty page, a failure or no
  // answer passes on to the next address.
  Error failed;
  bool inGroup = false, outOfGroup = false;
  // A cooling address is not waited for once another said the member is in
  // the group (there is merely nothing new); it is still asked before a
  // "not in the group" is concluded from the others alone.
  auto skip = [&](const Asked& a) { return a.how == Ask::Cooling && inGroup; };
  const int r = AskInTurn(req.To, cfg::MSGID_IMNEW_get_group_msg, bs, skip,
                          [&](int i, marvok::message_center::WaitResult& w) {
                            if (w.err) {
                              MLOG_I("获取群消息错误:%s", w.err.c_str());
                              failed = w.err;
                              return false;
                            }
                            if (NoContent(w.reply)) {
                              PULL_LINE(MLOG_I("没有查到新记录"));
                              return false;
                            }
                            auto [l, perr] = bean::ParseUserMessageList(*w.reply);
                            if (perr) {
                              MLOG_I("解析离线消息失败:%s", perr.c_str());
                              failed = perr;
                              return false;
                            }
                            if (!l || !l->InGroup) {
                              outOfGroup = true;
                              return false;
                            }
                            inGroup = true;
                            if (l->List.empty()) return false;
                            NoteRepeat(req, i, l->Read);
                            out.list = std::move(*l);
                            out.from = i;
                            return true;
                          },
                          [&] { return inGroup; });
  if (r > 0) return {std::move(out), {}};
  if (r < 0 && !failed) failed = Error(marvok::config::ERROR_wait_msg_timeout);
  if (inGroup) {
    out.list.InGroup = true;
    return {std::move(out), {}};
  }
  // Not in the group only when an address said so and none said otherwise;
  // a failure counts for more than a "no". No page from any address (the
  // serving nodes down, restarting or empty) says nothing of membership.
  if (failed) return {out, failed};
  if (!outOfGroup) return {out, Error(ERROR_no_group_page)};
  return {std::move(out), {}};
}

Error Group::SetGroupMsgReceipt(const UserMessage& req, int64_t read) {
  if (read <= 0) return {};
  const auto addrs = GetQuarterLogicAddrNetByAddrNet(req.To);
  GroupReceiptMsg r;
  r.GroupId = req.To;
  r.MemberId = req.From;
  r.Read = read;
  auto [rb, rerr] = r.Proto();
  if (rerr) return rerr;
  // The number is in the numbering of the node that served the page: it
  // goes there, and to all three only when this object did not pull the
  // page itself (each node acts only on the end of a page it served).
  int only = 0;
  {
    std::lock_guard<std::mutex> lk(pull_mu_);
    auto it = lastPage_.find(req.To + req.From);
    if (it != lastPage_.end() && it->second.top == read) only = it->second.from;
  }
  if (only) return net_->SendSearchSuperMsg(cfg::MSGID_IMNEW_set_group_msg_receipt, addrs[only], rb).err;
  Error last;
  for (int i = 1; i <= 3; i++) {
    auto s = net_->SendSearchSuperMsg(cfg::MSGID_IMNEW_set_group_msg_receipt, addrs[i], rb);
    if (i == 3) last = s.err;
  }
  return last;
}

Result<std::optional<UserMessageList>> Group::GetGroupMsg(const UserMessage& req) {
  auto [page, err] = GetGroupMsgPage(req);
  if (err) return {std::nullopt, err};
  Error last = SetGroupMsgReceipt(req, page.list.Read);
  return {std::move(page.list), last};
}

// ---- handlers ----

bool Group::InfoMayReplace(const GroupInfo& g, bool mustExist) {
  if (!IsId(g.GroupId) || !IsId(g.Owner)) {
    MLOG_W_LIMITED("group info refused, its group or owner is not an id: %s", IdText(g.GroupId).c_str());
    return false;
  }
  if (!bean::VerifyGroupInfoSign(g)) {
    MLOG_W_LIMITED("group info refused, its signature does not verify: %s", IdText(g.GroupId).c_str());
    return false;
  }
  // The owner is whoever holds the key: a delete is taken from the owner's
  // session only, so the owner named must be the signer.
  if (marvok::nodeStore::BuildAddr(g.Edpuk) != g.Owner) {
    MLOG_W_LIMITED("group info refused, its owner is not the address of its key: %s", IdText(g.GroupId).c_str());
    return false;
  }
  auto [deleted, derr] = store_->IsGroupDeleted(g.GroupId);
  if (derr || deleted) {
    MLOG_W_LIMITED("group info refused, the group was deleted here: %s", IdText(g.GroupId).c_str());
    return false;
  }
  auto [held, err] = store_->FindGroupInfo_DB(g.GroupId);
  if (err) {
    MLOG_W_LIMITED("group info refused, the held info cannot be read: %s", err.c_str());
    return false;
  }
  if (held.empty()) {
    if (mustExist) {
      MLOG_W_LIMITED("group info refused, no info of the group is held to change: %s", IdText(g.GroupId).c_str());
      return false;
    }
    // Member lists held without the info (a store that lost it) still name
    // the group's key.
    GroupMemberList q;
    q.GroupId = g.GroupId;
    auto [list, lerr] = store_->FindGroupMemberList_DB(q);
    if (lerr) {
      MLOG_W_LIMITED("group info refused, the held member list cannot be read: %s", lerr.c_str());
      return false;
    }
    if (!list.empty()) {
      auto [l, perr] = bean::ParseGroupMemberList(list);
      if (perr || !l || l->Edpuk != g.Edpuk) {
        MLOG_W_LIMITED("group info refused, the group's member lists name another key: %s", IdText(g.GroupId).c_str());
        return false;
      }
    }
    return true;
  }
  auto [old, perr] = bean::ParseGroupInfo(held);
  if (perr) {
    MLOG_W_LIMITED("group info refused, the held info does not decode: %s", perr.c_str());
    return false;
  }
  if (old->Edpuk != g.Edpuk) {
    MLOG_W_LIMITED("group info refused, not signed by the group's key: %s", IdText(g.GroupId).c_str());
    return false;
  }
  // An older record of the owner's, sent again, does not roll the info back.
  if (g.Version < old->Version || (g.Version == old->Version && g.CreateTime < old->CreateTime)) {
    MLOG_W_LIMITED("group info refused, older than the held info: %s", IdText(g.GroupId).c_str());
    return false;
  }
  return true;
}

bool Group::FromMember(const UserMessage& msg) {
  auto [held, err] = store_->FindGroupInfo_DB(msg.To);
  GroupMemberList q;
  q.GroupId = msg.To;
  auto [list, lerr] = store_->FindGroupMemberList_DB(q);
  if (err || lerr) {
    MLOG_W_LIMITED("group message refused, the group's records cannot be read: %s", (err ? err : lerr).c_str());
    return false;
  }
  if (held.empty() || list.empty()) {
    MLOG_W_LIMITED("group message refused, no info and member list of the group are held here: %s",
           IdText(msg.To).c_str());
    return false;
  }
  auto [l, perr] = bean::ParseGroupMemberList(list);
  if (perr || !l) {
    MLOG_W_LIMITED("group message refused, the held member list does not decode: %s", IdText(msg.To).c_str());
    return false;
  }
  for (const auto& e : l->List) {
    if (e.MemberId == msg.From) return true;
  }
  MLOG_W_LIMITED("group message refused, %s is not in the latest member list of %s", IdText(msg.From).c_str(),
         IdText(msg.To).c_str());
  return false;
}

void Group::CreateGroup_H(const Controller&, const Packet&, const Message& m) {
  MLOG_I("#### 开始创建群");
  auto [g, perr] = bean::ParseGroupInfo(ContentOf(m));
  if (perr) {
    MLOG_I("上传的群信息解析失败:%s", perr.c_str());
    return;
  }
  Error serr;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lk(info_mu_);
    if (!InfoMayReplace(*g, false))
      refused = true;
    else
      serr = store_->SaveGroupInfo_DB(*g);
  }
  if (refused) return Reply(m, cfg::MSGID_imnew_get_group_info_recv, std::nullopt);
  if (serr) {
    MLOG_I("#### 建群失败 %s", serr.c_str());
    return Reply(m, cfg::MSGID_imnew_get_group_info_recv, std::nullopt);
  }
  MLOG_I("#### 建群完成 %s", IdText(g->GroupId).c_str());
  (void)election_->RaftInit(g->GroupId);
  MLOG_I("#### Raft完成 %s", IdText(g->GroupId).c_str());
  Reply(m, cfg::MSGID_imnew_get_group_info_recv, m.Body->Content);
}

void Group::UpdateGroupInfo_H(const Controller&, const Packet&, const Message& m) {
  auto [g, perr] = bean::ParseGroupInfo(ContentOf(m));
  MLOG_I("修改的群信息:%s", Describe(g).c_str());
  if (perr) {
    MLOG_I("修改的群信息解析失败:%s", perr.c_str());
    return;
  }
  Error serr;
  {
    std::lock_guard<std::mutex> lk(info_mu_);
    if (!InfoMayReplace(*g, true)) return;
    serr = store_->UpdateGroupInfo_DB(*g);
  }
  if (serr) MLOG_I("修改的群信息失败:%s", serr.c_str());
}

void Group::DelGroupInfo_H(const Controller&, const Packet&, const Message& m) {
  if (!m.Body || NoContent(m.Body->Content)) return;
  MLOG_I_LIMITED("#### 解散群");
  const AddressNet& group = *m.Body->Content;
  if (!IsId(group)) {
    MLOG_W_LIMITED("group delete refused, the content is not a group id: %s", IdText(group).c_str());
    return;
  }
  // Only an end-to-end message (class 6) proves that the owner asks: only
  // the holder of the owner's key can open the pipe it came through. The
  // head's sender of any other class, and the peer of the session it came
  // on, are claims (a stranger can present a node's own handshake record).
  // Refused before the stored info is read, which prints lines of its own.
  if (m.msgid != marvok::message_center::version_p2pHE) {
    MLOG_W_LIMITED("group delete refused, it did not come end to end from the owner: %s", IdText(group).c_str());
    return;
  }
  Error err;
  {
    std::lock_guard<std::mutex> lk(info_mu_);
    auto [held, ferr] = store_->FindGroupInfo_DB(group);
    if (ferr || held.empty()) return;
    auto [old, perr] = bean::ParseGroupInfo(held);
    if (perr || m.Head.Sender != old->Owner) {
      MLOG_W_LIMITED("group delete refused, it did not come end to end from the owner: %s", IdText(group).c_str());
      return;
    }
    // The mark first: a failure between the two leaves the group refusing
    // new records rather than free for anyone's.
    err = store_->MarkGroupDeleted(group, old->Edpuk);
    if (!err) err = store_->DelGroup_DB(group);
  }
  if (err) MLOG_I_LIMITED("解散群错误:%s", err.c_str());
}

void Group::UploadGroupMember_H(const Controller&, const Packet&, const Message& m) {
  auto [l, perr] = bean::ParseGroupMemberList(ContentOf(m));
  if (perr) {
    MLOG_I("上传的群成员信息解析失败:%s", perr.c_str());
    return;
  }
  if (!l) return;
  ResultMsg r;
  bool idsOk = IsId(l->GroupId);
  for (const auto& e : l->List) idsOk = idsOk && e.GroupId == l->GroupId && IsId(e.MemberId);
  if (!idsOk) {
    r.Code = ERROR_GROUP_BAD_ID;
    r.Msg = ERROR_GROUP_BAD_ID_Msg;
  } else if (!bean::VerifyGroupMemberListSign(*l)) {
    r.Code = ERROR_GROUP_SIGN;
    r.Msg = ERROR_GROUP_SIGN_Msg;
  } else {
    // Lists are kept only for a group whose info is held here, under the
    // info's key: no stranger stores lists for ids of no group.
    auto [held, ferr] = store_->FindGroupInfo_DB(l->GroupId);
    std::optional<GroupInfo> info;
    if (!ferr && !held.empty()) info = bean::ParseGroupInfo(held).value;
    if (!info) {
      r.Code = ERROR_GROUP_UNKNOWN;
      r.Msg = ERROR_GROUP_UNKNOWN_Msg;
    } else if (info->Edpuk != l->Edpuk) {
      r.Code = ERROR_GROUP_NOT_OWNER;
      r.Msg = ERROR_GROUP_NOT_OWNER_Msg;
    } else {
      auto [res, serr] = store_->SaveGroupMemberList_DB(*l);
      if (serr) {
        MLOG_E("member list of %s not stored: %s", IdText(l->GroupId).c_str(), serr.c_str());
        r.Code = ERROR_GROUP_STORE;
        r.Msg = ERROR_GROUP_STORE_Msg;
      } else {
        r = res;
      }
    }
  }
  if (r.Code != 200)
    MLOG_W_LIMITED("member list of %s answered %d %s", IdText(l->GroupId).c_str(), r.Code, r.Msg.c_str());
  auto [bs, eerr] = r.Proto();
  if (eerr) return;
  Reply(m, cfg::MSGID_imnew_upload_group_member_recv, bs);
}

void Group::SendGroupMsg_H(const Controller&, const Packet&, const Message& m) {
  auto [msg, perr] = bean::ParseUserMessage(ContentOf(m));
  if (perr) {
    MLOG_E("发送群消息解析错误:%%!(EXTRA string=%s)", perr.c_str());
    return;
  }
  auto refuse = [&] {
    droppedGroupMsgs_.fetch_add(1, std::memory_order_relaxed);
    Reply(m, cfg::MSGID_IMNEW_send_group_msg_recv, std::nullopt);
  };
  if (!IsId(msg->To) || !IsId(msg->From)) {
    MLOG_W_LIMITED("group message refused, its group or sender is not an id: %s", IdText(msg->To).c_str());
    return refuse();
  }
  if (!msg->Verify_UserMsg()) {
    MLOG_W_LIMITED("签名验证失败");
    return refuse();
  }
  // The message speaks for its `From` only when signed by the key of that
  // address, and for the group only when `From` is one of its members.
  if (msg->GetFromAddr() != msg->From) {
    MLOG_W_LIMITED("group message refused, %s is not the address of its key", IdText(msg->From).c_str());
    return refuse();
  }
  if (!FromMember(*msg)) return refuse();
  MLOG_I("###### 发送群消息 : ID = %s", B58String(msg->To).c_str());
  // This node serves the group's pulls, so it keeps the message itself; the
  // cluster's commit may bring it again, which the store's duplicate filter
  // recognises.
  const bool stored = !store_->SaveGroupMsg_DB(*msg);
  auto handed = election_->SendRaftMessage(*msg, RecvIdOf(m));
  if (!handed) {
    MLOG_I("rf 为空 发送信息失败！ ");
  } else {
    MLOG_I("raft 正常 发送群信息------ ");
  }
  const bool kept = stored || (handed && !*handed);
  Reply(m, cfg::MSGID_IMNEW_send_group_msg_recv, kept ? std::optional<Bytes>(msg->To) : std::nullopt);
}

void Group::GetGroupInfoMsg_H(const Controller&, const Packet&, const Message& m) {
  if (!m.Body || NoContent(m.Body->Content)) return;
  const AddressNet& group = *m.Body->Content;
  MLOG_I("++++++++++++ GetGroupInfoMsg_H %%!(EXTRA int=%zu)", group.size());
  if (!IsId(group)) {
    MLOG_W_LIMITED("group info request refused, the content is not a group id: %s", IdText(group).c_str());
    return Reply(m, cfg::MSGID_imnew_get_group_info_recv, std::nullopt);
  }
  auto [held, err] = store_->FindGroupInfo_DB(group);
  if (err) {
    MLOG_I("查询群信息错误:%s", err.c_str());
    return Reply(m, cfg::MSGID_imnew_get_group_info_recv, std::nullopt);
  }
  if (held.empty()) {
    MLOG_I("查询群信息错误:%s", B58String(group).c_str());
    return Reply(m, cfg::MSGID_imnew_get_group_info_recv, std::nullopt);
  }
  Reply(m, cfg::MSGID_imnew_get_group_info_recv, std::move(held));
}

void Group::GetGroupMember_H(const Controller&, const Packet&, const Message& m) {
  auto [q, perr] = bean::ParseGroupMemberList(ContentOf(m));
  if (perr) {
    MLOG_I("查询请求转换失败:%s", perr.c_str());
    return;
  }
  if (!q) return;
  if (!IsId(q->GroupId)) {
    MLOG_W_LIMITED("member list request refused, its group is not an id: %s", IdText(q->GroupId).c_str());
    return Reply(m, cfg::MSGID_imnew_get_group_member_recv, std::nullopt);
  }
  auto [held, err] = store_->FindGroupMemberList_DB(*q);
  if (err) MLOG_I("查询群好友列表信息失败:%s", err.c_str());
  if (err || held.empty()) return Reply(m, cfg::MSGID_imnew_get_group_member_recv, std::nullopt);
  Reply(m, cfg::MSGID_imnew_get_group_member_recv, std::move(held));
}

void Group::GetGroupMsg_H(const Controller&, const Packet&, const Message& m) {
  auto [req, perr] = bean::ParseUserMessage(ContentOf(m));
  if (perr) {
    MLOG_E("获取群消息解析:%%!(EXTRA string=%s)", perr.c_str());
    return;
  }
  // A page moves the member's read mark and discloses the group's messages:
  // only the key whose address is `From` may ask for it.
  if (!req->VerifyJson() || req->GetFromAddr() != req->From) {
    MLOG_I("group pull refused, its signature or sender does not verify: %s", B58String(req->From).c_str());
    return Reply(m, cfg::MSGID_IMNEW_get_group_msg_recv, std::nullopt);
  }
  // A pull that some relay saw could be sent again by anyone: a pull is
  // served once per signature, and only close to the time it names.
  if (!FreshPull(*req, RecvIdOf(m))) {
    MLOG_I("group pull refused, its time is not fresh or it was used before: %s", IdText(req->From).c_str());
    return Reply(m, cfg::MSGID_IMNEW_get_group_msg_recv, std::nullopt);
  }
  auto [list, err] = store_->GetGroupMsg_DB(*req);
  if (err) PULL_LINE(MLOG_I(" GetGroupMsg_DB err :%%!(EXTRA string=%s)", err.c_str()));
  if (!list) {
    PULL_LINE(MLOG_I(" GetGroupMsg_H 没有记录 "));
    return Reply(m, cfg::MSGID_IMNEW_get_group_msg_recv, std::nullopt);
  }
  auto [bs, eerr] = list->Proto();
  if (eerr) return Reply(m, cfg::MSGID_IMNEW_get_group_msg_recv, std::nullopt);
  if (list->Read > 0) NoteServed(req->To, req->From, list->Read);
  Reply(m, cfg::MSGID_IMNEW_get_group_msg_recv, std::move(bs));
}

bool Group::FreshPull(const UserMessage& req, const AddressNet& recvId) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          settings_.clock->Now().time_since_epoch()).count();
  const int64_t window = settings_.pullFreshness.count();
  const int64_t t = static_cast<int64_t>(std::min<uint64_t>(req.Time, static_cast<uint64_t>(INT64_MAX / 2)));
  if (t < now - window || t > now + window) return false;
  // Keyed by the address asked too: a member asks each address once with
  // the same request, and one node may sit nearest to two of them.
  Bytes key = recvId + req.Sign;
  std::lock_guard<std::mutex> lk(signs_mu_);
  // A signature older than the window is refused by its time alone.
  while (!pullSignsByTime_.empty() && pullSignsByTime_.begin()->first < now - window) {
    pullSigns_.erase(pullSignsByTime_.begin()->second);
    pullSignsByTime_.erase(pullSignsByTime_.begin());
  }
  if (pullSigns_.count(key)) return false;
  // Full (a flood of fresh pulls): the oldest are forgotten first.
  while (pullSigns_.size() >= kMaxPullSigns) {
    pullSigns_.erase(pullSignsByTime_.begin()->second);
    pullSignsByTime_.erase(pullSignsByTime_.begin());
  }
  pullSigns_.emplace(key, t);
  pullSignsByTime_.emplace(t, std::move(key));
  return true;
}

void Group::NoteServed(const AddressNet& group, const AddressNet& member, int64_t top) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(served_mu_);
  if (served_.size() >= kMaxServed) {
    for (auto it = served_.begin(); it != served_.end();) {
      bool live = false;
      for (const auto& p : it->second)
        if (now - p.at < settings_.receiptWindow) live = true;
      it = live ? std::next(it) : served_.erase(it);
    }
    // Still full: this page goes unrecorded; its receipt is then not acted
    // on and the page is served again, which the member's puller drops.
    if (served_.size() >= kMaxServed) return;
  }
  auto& pages = served_[group + member];
  pages.push_back({top, now});
  if (pages.size() > kServedPerMember) pages.erase(pages.begin());
}

bool Group::TakeServed(const AddressNet& group, const AddressNet& member, int64_t read) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lk(served_mu_);
  auto it = served_.find(group + member);
  if (it == served_.end()) return false;
  bool found = false;
  for (const auto& p : it->second)
    if (p.top == read && now - p.at < settings_.receiptWindow) found = true;
  if (found) served_.erase(it);
  return found;
}

void Group::SetGrpupReceipt_H(const Controller&, const Packet&, const Message& m) {
  auto [r, perr] = bean::ParseGroupReceiptMsg(ContentOf(m));
  if (perr) return;
  // The store keeps Read + 1; the largest number names no message.
  if (r->Read == INT64_MAX) return;
  // Read is a version in the numbering of the node that served the page,
  // and the member reports it to every serving node. A node moves its own
  // mark only to the end of a page it served this member itself, a moment
  // ago, and never back: another node's number, or a stale one, could make
  // it skip messages the member has not seen.
  if (!TakeServed(r->GroupId, r->MemberId, r->Read)) return;
  if (store_->getGroupMsgMemberVer(r->GroupId, r->MemberId) > r->Read) return;
  store_->AddGroupMsgMemberVer(r->GroupId, r->MemberId, r->Read);
}

void Group::GetGroupList_H(const Controller&, const Packet&, const Message& m) {
  if (!m.Body || NoContent(m.Body->Content)) return;
  if (!IsId(*m.Body->Content)) {
    MLOG_W_LIMITED("group list request refused, the content is not a user id: %s", IdText(*m.Body->Content).c_str());
    return Reply(m, cfg::MSGID_IMNEW_get_group_list_recv, std::nullopt);
  }
  auto [held, err] = store_->FindGroupList(*m.Body->Content);
  if (err) MLOG_I("查询群列表信息失败:%s", err.c_str());
  if (err || held.empty()) return Reply(m, cfg::MSGID_IMNEW_get_group_list_recv, std::nullopt);
  Reply(m, cfg::MSGID_IMNEW_get_group_list_recv, std::move(held));
}

void Group::UpdateGroupList_H(const Controller&, const Packet&, const Message& m) {
  MLOG_I("#### 上传群列表");
  auto [l, perr] = bean::ParseUserMessage(ContentOf(m));
  if (perr) {
    MLOG_I("上传的群列表解析失败:%s", perr.c_str());
    return;
  }
  if (!l->Verify_UserMsg()) {
    MLOG_I("签名验证失败");
    return;
  }
  MLOG_I("签名验证成功");
  // Filed under `To`: only the key of that address may write it.
  if (!IsId(l->To) || l->GetFromAddr() != l->To) {
    MLOG_W_LIMITED("group list refused, %s is not the address of its key", IdText(l->To).c_str());
    return;
  }
  if (auto err = store_->SaveGroupList(*l)) MLOG_I("#### 上传群列表失败 %s", err.c_str());
}

void Group::GetRaft_H(const Controller&, const Packet&, const Message& m) {
  if (!m.Body || NoContent(m.Body->Content)) return;
  if (!IsId(*m.Body->Content)) return Reply(m, cfg::MSGID_imnew_get_raft_recv, std::nullopt);
  if (election_->GetRaft(*m.Body->Content))
    return Reply(m, cfg::MSGID_imnew_get_raft_recv, Bytes(kRaftHeld));
  Reply(m, cfg::MSGID_imnew_get_raft_recv, std::nullopt);
}

}  // namespace velqim::imnew::group
