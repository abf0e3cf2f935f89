// Arbitrary bytes from a peer fed through the user-level IM handlers
// (700-720) of one node and through the answer side of a user-info fetch:
// each must store, answer or drop without crashing. Layout of the input:
// selector byte (which number), flag byte (bit 0: content absent; bits 1-2:
// the sending node), then the content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "common/null_session.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/message_center.h"
#include "marvok/nodeStore/node_manager.h"
#include "velqim/config/config.h"
#include "velqim/imnew/imnew.h"

namespace {

using namespace velqim::imnew;
namespace cfg = velqim::config;
using utils::Bytes;

Bytes Id(uint8_t b) { return Bytes(32, static_cast<char>(b)); }

const uint64_t kNumbers[] = {
    cfg::MSGID_imnew_upload_userinfo,    cfg::MSGID_imnew_get_userinfo,   cfg::MSGID_imnew_get_userinfo_recv,
    cfg::MSGID_imnew_upload_friend_list, cfg::MSGID_imnew_get_friend_list, cfg::MSGID_imnew_get_friend_list_recv,
    cfg::MSGID_imnew_send_msg,           cfg::MSGID_imnew_get_msg,        cfg::MSGID_imnew_get_msg_recv,
    cfg::MSGID_imnew_get_msg_receipt,    cfg::MSGID_imnew_msg_semaphore,  cfg::MSGID_IMNEW_msg_last,
    cfg::MSGID_IMNEW_msg_last_recv,
};
constexpr size_t kCount = sizeof(kNumbers) / sizeof(kNumbers[0]);

struct World;
World* w = nullptr;

struct World {
  std::shared_ptr<marvok::nodeStore::NodeManager> nm;
  std::shared_ptr<marvok::engine::Engine> eng;
  std::shared_ptr<MessageCenter> mc;
  std::shared_ptr<IMNode> node;

  World() {
    marvok::engine::Log().SetLevel(0);
    marvok::nodeStore::Node self;
    self.IdInfo.Id = Id(0x10);
    nm = std::make_shared<marvok::nodeStore::NodeManager>(std::make_shared<marvok::nodeStore::Node>(self));
    nm->NodeSelf->SetIsSuper(true);
    eng = marvok::engine::Engine::NewEngine("fuzz_im");
    // A peer session makes the node online; what is sent to it is dropped.
    eng->sessions().storeSession(Id(0x30), std::make_shared<test_common::NullSession>(Id(0x30)));
    mc = MessageCenter::NewMessageCenter(nm, eng, nullptr, nullptr, nullptr);
    IMSettings s;
    s.workDir = (std::filesystem::temp_directory_path() / ("fuzz_im_" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(s.workDir);
    std::filesystem::create_directories(s.workDir);
    s.requestTimeout = std::chrono::seconds(1);
    node = IMNode::New(mc, s);
    node->RegisterIM();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!w) w = new World;
  if (size < 2) return 0;
  const uint8_t sel = data[0];
  const uint8_t flags = data[1];
  Content content;
  if (!(flags & 1)) content = Bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  const Bytes sender = (flags >> 1 & 3) == 0 ? Id(0x10) : Id(static_cast<uint8_t>(0x20 + (flags >> 1 & 3)));

  if (sel % (kCount + 1) == kCount) {
    // The fetch side: this node asks for a user's info and the answer is the
    // input (served by its own 701 handler, in the sending call).
    w->mc->Register_search_super(cfg::MSGID_imnew_get_userinfo,
                                 [content](const ControllerPtr&, const Packet&, const Message& m) {
                                   w->node->Reply(m, cfg::MSGID_imnew_get_userinfo_recv, content);
                                 });
    w->node->GetUserInfoRemote(Id(0x44));
    w->mc->Register_search_super(cfg::MSGID_imnew_get_userinfo,
                                 IMNode::Bind(w->node, &IMNode::GetUserInfo));
    return 0;
  }

  Message m;
  m.msgid = marvok::message_center::version_search_super;
  m.Head.Sender = sender;
  m.Head.SenderSuperId = sender;
  m.Head.RecvId = Id(0x10);
  m.Head.RecvSuperId = Id(0x10);
  marvok::message_center::MessageBody b;
  b.MessageId = kNumbers[sel % (kCount + 1)];
  b.Hash = Bytes(32, static_cast<char>(sel));
  b.Content = content;
  m.Body = b;
  auto h = w->mc->router().GetHandler(b.MessageId);
  if (!h) std::abort();  // every user-level number is registered
  h(nullptr, {}, m);
  return 0;
}

