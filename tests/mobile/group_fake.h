// Test doubles for the SDK's group side: nodes with real key stores and
// identities, and the serving side of the IM group client kept in memory
// (group info, member lists with their versions, group messages and read
// marks per member), so that several GroupSdk objects meet as they would on
// a network.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/eventually.h"
#include "keystore/temp_dir.h"
#include "marvok/nodeStore/addr.h"
#include "marvok/nodeStore/keystore_interface.h"
#include "mobile/group.h"
#include "mobile/utils/utils.h"
#include "utils/plainlog.h"

namespace mobile::group_test {

using marvok::nodeStore::AddressNet;
using marvok::nodeStore::B58String;

// Ident makes each key store with this password and PassWord() returns the same one, so the two
// must stay equal for the SDK to use the keys.
inline constexpr const char* kPwd = "group test password";

// The serving nodes of every group, as one store.
struct FakeNet {
  // Guards everything below, the settings included. FakePeer locks it inside its own calls, so a
  // test must not hold it while calling a peer, but must take it to read the maps while SDK or
  // server threads run.
  std::mutex mu;
  std::map<AddressNet, GroupInfo> infos;
  std::map<AddressNet, GroupMemberList> lists;  // latest version
  std::map<AddressNet, std::vector<UserMessage>> msgs;
  // Keyed by group, then member. A missing entry reads as 0, so a member who never sent a receipt
  // starts at the first message.
  std::map<std::pair<AddressNet, AddressNet>, size_t> readMark;  // next message index
  std::map<AddressNet, UserMessage> users;                       // user info by id
  size_t memberLimit = 100;
  size_t pageSize = 3;
  // When false, CreateGroup stores nothing and answers with an empty GroupInfo and no error.
  bool storeGroups = true;
};

// A key store and identity made once per test program for each index.
struct Identity {
  std::shared_ptr<keystore::Kstore> ks;
  marvok::nodeStore::IdInfo id;
};

// The returned reference stays valid to the end of the program, since std::map never moves its
// nodes and nothing is erased. Two peers with the same index share one identity, even on different
// nets. Failures use EXPECT because ASSERT cannot return from a function with a result.
inline const Identity& Ident(int i) {
  static std::mutex mu;
  static std::map<int, Identity> made;
  static keystore_test::TempDir dir;
  std::lock_guard<std::mutex> l(mu);
  auto it = made.find(i);
  if (it != made.end()) return it->second;
  auto [ks, err] = keystore::NewKstore(dir.Path("key" + std::to_string(i) + ".json"), "IM", kPwd);
  EXPECT_FALSE(err) << err.Text();
  auto [id, ierr] = marvok::nodeStore::BuildIdinfo(*ks->KstoreTmp, kPwd);
  EXPECT_FALSE(ierr) << ierr.Text();
  return made[i] = Identity{ks, id};
}

inline utils::Bytes KeyBytes(const marvok::nodeStore::Key& k) {
  return utils::Bytes(reinterpret_cast<const char*>(k.data()), k.size());
}

// One node's view of the shared store: peers built on the same FakeNet see each other's groups,
// lists and messages. net_.mu guards the shared data and mu_ this peer's own records; no method
// holds both, so they need no lock order. The FakeNet must outlive the peer.
class FakePeer : public GroupPeer {
 public:
  // Enters the node's address and public keys in the net, so other peers find it through
  // GetUserInfoRemote as soon as it is constructed.
  FakePeer(FakeNet& net, int index) : net_(net), ident_(Ident(index)) {
    UserMessage u;
    u.To = ident_.id.Id;
    u.EDPuk = ident_.id.EPuk;
    u.CurPuk = KeyBytes(ident_.id.CPuk);
    std::lock_guard<std::mutex> l(net_.mu);
    net_.users[ident_.id.Id] = u;
  }

  std::string B58() const { return B58String(ident_.id.Id); }
  const marvok::nodeStore::IdInfo& Id() const { return ident_.id; }

  void WaitP2pStart() override {}
  bool CheckOnline() override { return online; }
  // Counts the attempt and reports failure; online changes only when a test sets it.
  bool ReConnect() override {
    reconnects++;
    return false;
  }
  marvok::nodeStore::IdInfo Idinfo() override { return ident_.id; }
  std::shared_ptr<const keystore::Kstore> KStore() override { return ident_.ks; }
  std::string PassWord() override { return kPwd; }
  void PutCH(int type, utils::Bytes msg) override {
    std::lock_guard<std::mutex> l(mu_);
    ch.emplace_back(type, std::move(msg));
  }
  // Records the message for Sends() and delivers it to no other peer.
  bool SendMsg(int64_t msgid, const std::string& toid, const std::string& topuk,
               const std::string& content) override {
    std::lock_guard<std::mutex> l(mu_);
    sent.push_back({msgid, toid, topuk, content});
    return true;
  }

  utils::Result<std::optional<GroupInfo>> CreateGroup(const GroupInfo& g) override {
    std::lock_guard<std::mutex> l(net_.mu);
    if (!net_.storeGroups) return {GroupInfo{}, {}};
    net_.infos[g.GroupId] = g;
    return {g, {}};
  }
  // The counter rises before the sendFails check, so it counts attempts, failed ones too. The
  // store takes an update from anyone, without looking at the owner, so a refusal seen in a test
  // comes from the code above this peer.
  utils::Error UpdateGroupInfo(const GroupInfo& g) override {
    updates++;
    if (sendFails) return utils::Error("node offline");
    std::lock_guard<std::mutex> l(net_.mu);
    net_.infos[g.GroupId] = g;
    return {};
  }
  utils::Result<std::optional<GroupInfo>> GetGroupInfoMsg(const AddressNet& gid) override {
    std::lock_guard<std::mutex> l(net_.mu);
    auto it = net_.infos.find(gid);
    if (it == net_.infos.end()) return {std::nullopt, {}};
    return {it->second, {}};
  }
  // Fails in two ways: an empty list gives an Error, while one over memberLimit gives no Error but
  // a ResultMsg with code 50001. The limit itself is allowed: with 100, a list of 100 is stored
  // and one of 101 is refused.
  utils::Result<ResultMsg> UpdateGroupMemberList(const GroupMemberList& list) override {
    // Must come first, because List[0] is read further down.
    if (list.List.empty()) return {{}, utils::Error("failed length")};
    std::lock_guard<std::mutex> l(net_.mu);
    if (list.List.size() > net_.memberLimit) return {ResultMsg{50001, "成员最大数量超出限制(100)"}, {}};
    GroupMemberList stored = list;
    // The caller's Version is ignored: the stored copy gets 1 when the group has no list yet,
    // otherwise one more than the list it has.
    stored.Version = net_.lists.count(list.GroupId) ? net_.lists[list.GroupId].Version + 1 : 1;
    net_.lists[list.List[0].GroupId] = stored;
    return {ResultMsg{200, ""}, {}};
  }
  utils::Result<std::optional<GroupMemberList>> GetGroupMemberListRemote(const GroupMemberList& q) override {
    memberListQueries++;
    // Runs before net_.mu is taken, so a hook may lock the store itself. Hooked reads are counted
    // as well.
    if (memberListHook) return memberListHook(q);
    std::lock_guard<std::mutex> l(net_.mu);
    auto it = net_.lists.find(q.GroupId);
    if (it == net_.lists.end()) return {std::nullopt, {}};
    return {it->second, {}};
  }
  utils::Error SendGroupMsg(const UserMessage& m) override {
    // The signature is checked before sendFails, so a badly signed message is reported as such
    // even while the node counts as offline.
    if (!m.Verify_UserMsg()) return utils::Error("bad signature");
    if (sendFails) return utils::Error("node offline");
    std::lock_guard<std::mutex> l(net_.mu);
    // Messages stay in order of arrival and are never removed, which lets readMark be a plain
    // index into this vector.
    net_.msgs[m.To].push_back(m);
    return {};
  }
  utils::Result<UserMessageList> GetGroupMsg(const UserMessage& req) override {
    pulls++;
    if (pullHook) return pullHook(req);
    return Page(req);
  }
  // The page the serving nodes give (for hooks that pass a pull on).
  utils::Result<UserMessageList> Page(const UserMessage& req) {
    std::lock_guard<std::mutex> l(net_.mu);
    UserMessageList page;
    auto lit = net_.lists.find(req.To);
    // A group without a member list gives an empty page with InGroup left unset, even if messages
    // were sent to it.
    if (lit == net_.lists.end()) return {page, {}};
    // Membership only sets the flag; the page below is filled for a non-member too.
    for (const auto& m : lit->second.List)
      if (m.MemberId == req.From) page.InGroup = true;
    // As a serving node: the page starts at the mark, which only a receipt
    // moves.
    size_t at = net_.readMark[{req.To, req.From}];
    // With five messages, a page size of 3 and the mark at 0, the page holds messages 0 to 2 and
    // Read is 3. Pulling again gives the same page until a receipt of 3 arrives; then come
    // messages 3 and 4 with Read 5, and after a receipt of 5 an empty page.
    const auto& all = net_.msgs[req.To];
    while (at < all.size() && page.List.size() < net_.pageSize) page.List.push_back(all[at++]);
    // Read is the index after the last message given, the value to hand back in the receipt. An
    // empty page leaves it at its default.
    if (!page.List.empty()) page.Read = static_cast<int64_t>(at);
    return {page, {}};
  }
  utils::Error SetGroupMsgReceipt(const UserMessage& req, int64_t read) override {
    receipts++;
    std::lock_guard<std::mutex> l(net_.mu);
    // Zero and negative values leave the mark alone, though the receipt is counted. A lower
    // positive value moves the mark back, and messages are then given again.
    if (read > 0) net_.readMark[{req.To, req.From}] = static_cast<size_t>(read);
    return {};
  }
  utils::Result<std::optional<UserMessage>> GetUserInfoRemote(const AddressNet& id) override {
    userInfoCalls++;
    std::lock_guard<std::mutex> l(net_.mu);
    auto it = net_.users.find(id);
    if (it == net_.users.end()) return {std::nullopt, {}};
    return {it->second, {}};
  }

  struct Sent {
    int64_t id;
    std::string to, topuk, content;
  };
  // Returns a copy made under the lock, so a test can walk it while SDK threads go on sending.
  std::vector<Sent> Sends() {
    std::lock_guard<std::mutex> l(mu_);
    return sent;
  }
  std::vector<std::pair<int, std::string>> CH() {
    std::lock_guard<std::mutex> l(mu_);
    return ch;
  }

  std::atomic<bool> online{true};
  std::atomic<int> reconnects{0};
  std::atomic<int> pulls{0};
  std::atomic<int> receipts{0};
  // Every send that awaits no answer (group message, info change) reaches
  // no serving node.
  std::atomic<bool> sendFails{false};
  std::atomic<size_t> updates{0};  // group-info updates sent
  // Replaces the member-list read (set before the pullers start).
  std::function<utils::Result<std::optional<GroupMemberList>>(const GroupMemberList&)> memberListHook;
  std::atomic<int> userInfoCalls{0};
  std::atomic<int> memberListQueries{0};
  // Replaces the answer of GetGroupMsg. A hook that wants the normal page calls Page, since
  // GetGroupMsg would call the hook again. It is read without a lock, so set it before any thread
  // pulls.
  std::function<utils::Result<UserMessageList>(const UserMessage&)> pullHook;

 private:
  FakeNet& net_;
  const Identity& ident_;
  std::mutex mu_;
  std::vector<Sent> sent;
  std::vector<std::pair<int, std::string>> ch;
};

// Collects the plain logger's lines while it lives.
class PlainLines {
 public:
  PlainLines() {
    // The logger's output is shared by the whole program and the lambda holds this object, so keep
    // only one PlainLines alive at a time.
    utils::plainlog::SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  // Detaches the lambda before mu_ and lines_ are destroyed, so that later log lines do not reach
  // a dead object.
  ~PlainLines() { utils::plainlog::SetOutput({}); }
  std::vector<std::string> Matching(std::string_view part) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& s : lines_)
      if (s.find(part) != std::string::npos) out.push_back(s);
    return out;
  }
  // Polls until some line holds part, at most d.
  bool WaitFor(std::string_view part, std::chrono::milliseconds d = std::chrono::seconds(20)) {
    return test_common::Eventually([&] { return !Matching(part).empty(); }, d, std::chrono::milliseconds(10));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The Base64 envelope of a record whose encoding goes into Body.
inline std::string Envelope(const utils::Bytes& body, const std::string& cmd) {
  GroupBufMsg m;
  m.set_body(body);
  m.set_cmd(cmd);
  return groupBufMsgToBase64(m);
}

inline std::string InfoEnvelope(GroupInfo g, const std::string& cmd = "1") {
  return Envelope(g.Proto().value, cmd);
}

inline std::string MembersEnvelope(const std::string& gid, const std::vector<std::string>& mems) {
  GroupMemberList l;
  l.GroupId = gid;
  for (size_t i = 0; i < mems.size(); i++) {
    GroupMember m;
    m.GroupId = gid;
    m.MemberId = mems[i];
    // The first id becomes the owner and the rest plain members, so the order of mems matters. An
    // empty mems gives a list without members.
    m.MemberStatus = i == 0 ? velqim::imnew::bean::GroupMember_OWNER : velqim::imnew::bean::GroupMember_MASSES;
    l.List.push_back(m);
  }
  return Envelope(l.Proto().value, "2");
}

}  // namespace mobile::group_test
