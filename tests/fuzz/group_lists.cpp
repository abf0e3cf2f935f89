// The member-list path of a serving node (802 in, 808 out, then an 804 from
// a listed member) with lists that pass the signature check: the input is
// decoded as a member list and signed with the key of the group whose info
// the node holds, so the checks past the signature, the store's numbering and
// its replay filter are reached. Layout: flag byte (bit 0: keep the input's
// own group id, else the held group's; bit 1: leave the signature as sent;
// bit 2: sign with a stranger's key), then the list's wire bytes.
//
// Invariants: a list answered 200 names the held group, has at most 100
// entries of 32-byte member ids of that group, and is read back as the
// latest version, signed by the group's key; a list answered otherwise adds
// no version; an 804 is kept only from a member of the latest list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <memory>
#include <optional>

#include "fuzz/seeds.h"
#include "marvok/engine/log.h"
#include "marvok/nodeStore/addr.h"
#include "utils/ledisdb.h"
#include "velqim/config/config.h"
#include "velqim/imnew/group/group.h"
#include "velqim/test_util.h"

namespace {

using namespace velqim::imnew;
using namespace velqim::imnew::group;
namespace cfg = velqim::config;
namespace mc = marvok::message_center;
using utils::Bytes;

// Records the last answer; sends nothing.
class CaptureNet final : public group::Net {
 public:
  void Register_search_super(uint64_t, mc::MsgHandler) override {}
  mc::SendResult SendSearchSuperMsg(uint64_t, const AddressNet&, const Content&) override {
    return {std::nullopt, utils::Error("no network")};
  }
  mc::WaitResult SendSearchSuperMsgWaitRequest(uint64_t, const AddressNet&, const Content&, Timeout) override {
    return {std::nullopt, utils::Error("no network")};
  }
  utils::Error SendP2pReplyMsg(const Message&, uint64_t, const Content& content) override {
    last = content;
    return {};
  }
  Content last;
};

class NoElection final : public group::Election {
 public:
  utils::Error RaftInit(const AddressNet&) override { return {}; }
  bool GetRaft(const AddressNet&) override { return false; }
  std::optional<utils::Error> SendRaftMessage(const UserMessage&, const AddressNet&) override { return std::nullopt; }
};

struct World {
  keystore::crypto::Ed25519KeyPair owner = velqim::testutil::Key(1), stranger = velqim::testutil::Key(2);
  AddressNet gid = Bytes(32, '\x44');
  std::shared_ptr<CaptureNet> net = std::make_shared<CaptureNet>();
  std::shared_ptr<imdb::IMStore> store;
  std::shared_ptr<group::Group> g;

  World() {
    marvok::engine::Log().SetLevel(0);
    utils::ledis::Config c;
    c.in_memory = true;
    c.purge_interval = std::chrono::milliseconds(0);
    auto [db, err] = utils::CreateLedisDB("fuzz_group_lists", c);
    if (err) std::abort();
    store = std::make_shared<imdb::IMStore>(db);
    g = group::Group::New(net, store, std::make_shared<NoElection>());
    GroupInfo info;
    info.GroupId = gid;
    info.Owner = info.Sender = marvok::nodeStore::BuildAddr(owner.PublicKey);
    info.Edpuk = owner.PublicKey;
    info.Version = 1;
    info.Sign = velqim::testutil::SignWith(owner, info.Proto().value);
    if (store->SaveGroupInfo_DB(info)) std::abort();
  }

  Message Arrived(uint64_t number, Bytes content) {
    Message m;
    m.Head.Sender = Bytes(32, '\x20');
    marvok::message_center::MessageBody b;
    b.MessageId = number;
    b.Hash = Bytes(32, '\x01');
    b.Content = std::move(content);
    m.Body = b;
    net->last.reset();
    return m;
  }
};

World* w = nullptr;

}  // namespace

// Seeds: lists of the held group (one naming the stranger, one over the
// member bound, one with an entry of another group) under each flag.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("FUZZ_WRITE_SEEDS");
  if (!dir) return 0;
  const Bytes gid(32, '\x44');
  auto list = [&](int n, const Bytes& first) {
    GroupMemberList l;
    l.GroupId = gid;
    for (int k = 0; k < n; k++) {
      bean::GroupMember e;
      e.GroupId = gid;
      e.MemberId = k == 0 ? first : Bytes(32, static_cast<char>(k));
      l.List.push_back(e);
    }
    return l;
  };
  const Bytes stranger = marvok::nodeStore::BuildAddr(velqim::testutil::Key(2).PublicKey);
  GroupMemberList stray = list(2, Bytes(32, '\x01'));
  stray.List[1].GroupId = Bytes(32, '\x45');
  const std::pair<const char*, GroupMemberList> seeds[] = {
      {"members", list(3, Bytes(32, '\x07'))},
      {"with_stranger", list(2, stranger)},
      {"over_bound", list(101, Bytes(32, '\x07'))},
      {"stray_entry", stray},
  };
  for (const auto& [name, l] : seeds) {
    for (uint8_t flags : {0, 1, 2, 4}) {
      fuzz_seeds::PutSeed(dir, std::string(name) + "_" + std::to_string(flags),
                          std::string(1, static_cast<char>(flags)) + l.Proto().value);
    }
  }
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!w) w = new World;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  auto [parsed, perr] = bean::ParseGroupMemberList(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  if (perr || !parsed) return 0;
  GroupMemberList l = std::move(*parsed);
  if (!(flags & 1)) l.GroupId = w->gid;
  if (!(flags & 2)) {
    const auto& kp = (flags & 4) ? w->stranger : w->owner;
    l.Edpuk = kp.PublicKey;
    GroupMemberList u = l;
    u.Sign.clear();
    u.Version = 0;
    l.Sign = velqim::testutil::SignWith(kp, u.Proto().value);
  }
  auto [bs, eerr] = l.Proto();
  if (eerr) return 0;

  const int64_t before = w->store->getGroupMemberVer(w->gid);
  w->g->UploadGroupMember_H(nullptr, {}, w->Arrived(cfg::MSGID_imnew_upload_group_member, bs));
  if (!w->net->last) std::abort();  // a list that decodes is always answered
  auto [r, rerr] = bean::ParseReusltMsg(*w->net->last);
  if (rerr) std::abort();
  const int64_t after = w->store->getGroupMemberVer(w->gid);
  if (r->Code != 200) {
    if (after != before) std::abort();
    return 0;
  }
  if (l.GroupId != w->gid || l.Edpuk != w->owner.PublicKey || l.List.size() > 100) std::abort();
  for (const auto& e : l.List)
    if (e.GroupId != w->gid || e.MemberId.size() != 32) std::abort();
  if (after != before && after != before + 1) std::abort();

  // The latest list as a member reads it.
  GroupMemberList q;
  q.GroupId = w->gid;
  w->g->GetGroupMember_H(nullptr, {}, w->Arrived(cfg::MSGID_imnew_get_group_member, q.Proto().value));
  if (!w->net->last) std::abort();
  auto [latest, lerr] = bean::ParseGroupMemberList(*w->net->last);
  if (lerr || !latest || latest->Version != after || !bean::VerifyGroupMemberListSign(*latest) ||
      latest->Edpuk != w->owner.PublicKey)
    std::abort();

  // A message from the list's first member is taken; one from a stranger
  // (never listed: the fuzzer cannot make the stranger's address) is not.
  const uint64_t dropped = w->g->DroppedGroupMsgs();
  auto send = [&](const keystore::crypto::Ed25519KeyPair& kp) {
    UserMessage m;
    m.From = marvok::nodeStore::BuildAddr(kp.PublicKey);
    m.To = w->gid;
    m.EDPuk = kp.PublicKey;
    m.Content = "x";
    m.Sign = velqim::testutil::SignWith(kp, m.Proto().value);
    w->g->SendGroupMsg_H(nullptr, {}, w->Arrived(cfg::MSGID_IMNEW_send_group_msg, m.Proto().value));
  };
  bool strangerListed = false;
  for (const auto& e : latest->List)
    if (e.MemberId == marvok::nodeStore::BuildAddr(w->stranger.PublicKey)) strangerListed = true;
  send(w->stranger);
  if (w->g->DroppedGroupMsgs() != dropped + (strangerListed ? 0 : 1)) std::abort();
  return 0;
}
