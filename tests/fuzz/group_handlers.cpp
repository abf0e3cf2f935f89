// Arbitrary bytes from a peer fed through the group handlers (801-816, 8012,
// 8013, 1001) of one node, and as the answers that its group client
// operations decode (807, 809, 813, 8021): each must store, answer or drop
// without crashing. Layout of the input: selector byte (which number or which
// client operation), flag byte (bit 0: content absent; bits 1-2: the sending
// node), then the content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/null_session.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/message_center.h"
#include "marvok/nodeStore/node_manager.h"
#include "velqim/config/config.h"
#include "velqim/imnew/group/group.h"
#include "velqim/imnew/imnew.h"

namespace {

using namespace velqim::imnew;
namespace cfg = velqim::config;
using utils::Bytes;

Bytes Id(uint8_t b) { return Bytes(32, static_cast<char>(b)); }

const uint64_t kNumbers[] = {
    cfg::MSGID_imnew_create_group_info, cfg::MSGID_imnew_update_group_info, cfg::MSGID_imnew_del_group,
    cfg::MSGID_imnew_upload_group_member, cfg::MSGID_IMNEW_send_group_msg, cfg::MSGID_imnew_get_group_info,
    cfg::MSGID_imnew_get_group_member, cfg::MSGID_IMNEW_get_group_msg, cfg::MSGID_IMNEW_set_group_msg_receipt,
    cfg::MSGID_IMNEW_get_group_list, cfg::MSGID_IMNEW_update_group_list, cfg::MSGID_imnew_get_raft,
    cfg::MSGID_imnew_get_group_info_recv, cfg::MSGID_IMNEW_get_group_msg_recv,
};
constexpr size_t kCount = sizeof(kNumbers) / sizeof(kNumbers[0]);

// Client operations whose answer is the input: the request number, its
// answer number, and the call.
struct ClientCase {
  uint64_t request, answer;
  std::function<void(group::Group&)> call;
};

struct World {
  std::shared_ptr<marvok::nodeStore::NodeManager> nm;
  std::shared_ptr<marvok::engine::Engine> eng;
  std::shared_ptr<MessageCenter> mc;
  std::shared_ptr<IMNode> node;
  std::vector<ClientCase> clients;

  World() {
    marvok::engine::Log().SetLevel(0);
    marvok::nodeStore::Node self;
    self.IdInfo.Id = Id(0x10);
    nm = std::make_shared<marvok::nodeStore::NodeManager>(std::make_shared<marvok::nodeStore::Node>(self));
    nm->NodeSelf->SetIsSuper(true);
    eng = marvok::engine::Engine::NewEngine("fuzz_group");
    // A peer session makes the node online; what is sent to it is dropped.
    eng->sessions().storeSession(Id(0x30), std::make_shared<test_common::NullSession>(Id(0x30)));
    mc = MessageCenter::NewMessageCenter(nm, eng, nullptr, nullptr, nullptr);
    IMSettings s;
    s.workDir = (std::filesystem::temp_directory_path() / ("fuzz_group_" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(s.workDir);
    std::filesystem::create_directories(s.workDir);
    s.requestTimeout = std::chrono::seconds(1);
    node = IMNode::New(mc, s);
    node->RegisterIM();

    group::GroupMemberList q;
    q.GroupId = Id(0x44);
    UserMessage pull;
    pull.From = Id(0x10);
    pull.To = Id(0x44);
    group::GroupMemberList one;
    one.GroupId = Id(0x44);
    one.List.resize(1);
    one.List[0].GroupId = Id(0x44);
    group::GroupInfo info;
    info.GroupId = Id(0x44);
    clients = {
        {cfg::MSGID_imnew_get_group_info, cfg::MSGID_imnew_get_group_info_recv,
         [](group::Group& g) { g.GetGroupInfoMsg(Id(0x44)); }},
        {cfg::MSGID_imnew_create_group_info, cfg::MSGID_imnew_get_group_info_recv,
         [info](group::Group& g) { g.CreateGroup(info); }},
        {cfg::MSGID_imnew_get_group_member, cfg::MSGID_imnew_get_group_member_recv,
         [q](group::Group& g) { g.GetGroupMemberListRemote(q); }},
        {cfg::MSGID_imnew_upload_group_member, cfg::MSGID_imnew_upload_group_member_recv,
         [one](group::Group& g) { g.UpdateGroupMemberList(one); }},
        {cfg::MSGID_IMNEW_get_group_msg, cfg::MSGID_IMNEW_get_group_msg_recv,
         [pull](group::Group& g) { g.GetGroupMsg(pull); }},
    };
  }
};

World* w = nullptr;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!w) w = new World;
  if (size < 2) return 0;
  const uint8_t sel = data[0];
  const uint8_t flags = data[1];
  Content content;
  if (!(flags & 1)) content = Bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const Bytes sender = (flags >> 1 & 3) == 0 ? Id(0x10) : Id(static_cast<uint8_t>(0x20 + (flags >> 1 & 3)));
  auto g = group::GroupOf(*w->node);
  if (!g) std::abort();

  const size_t pick = sel % (kCount + w->clients.size());
  if (pick >= kCount) {
    // The client side: this node asks, and its own request handler (run in
    // the sending call) answers with the input.
    const ClientCase& c = w->clients[pick - kCount];
    auto saved = w->mc->router().GetHandler(c.request);
    const uint64_t answer = c.answer;
    w->mc->Register_search_super(c.request, [content, answer](const ControllerPtr&, const Packet&, const Message& m) {
      w->node->Reply(m, answer, content);
    });
    c.call(*g);
    w->mc->Register_search_super(c.request, saved);
    return 0;
  }

  Message m;
  m.msgid = marvok::message_center::version_search_super;
  m.Head.Sender = sender;
  m.Head.SenderSuperId = sender;
  m.Head.RecvId = Id(0x10);
  m.Head.RecvSuperId = Id(0x10);
  marvok::message_center::MessageBody b;
  b.MessageId = kNumbers[pick];
  b.Hash = Bytes(32, static_cast<char>(sel));
  b.Content = content;
  m.Body = b;
  auto h = w->mc->router().GetHandler(b.MessageId);
  if (!h) std::abort();  // every group number is registered
  h(nullptr, {}, m);
  return 0;
}
