// Sequences of offline messages (706), unread fetches (707), read receipts
// (709) and last-version queries (719) fed to the handlers of one node, built
// from the input so that they pass the decoders: messages signed by one of
// four keys (some sent by the key's own node, some by a stranger), receipts
// of any version for held and made-up conversations. Each step must store,
// answer or drop without crashing, and the store must keep its bounds: a
// receipt never marks more than its conversation's last stored message, and
// one for a conversation without messages writes nothing.
//
// Input: a series of steps, each a kind byte followed by its operands.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/null_session.h"
#include "keystore/crypto/ed25519.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/message_center.h"
#include "marvok/nodeStore/addr.h"
#include "marvok/nodeStore/node_manager.h"
#include "velqim/config/config.h"
#include "velqim/imnew/imconfig/imconfig.h"
#include "velqim/imnew/imnew.h"

namespace {

using namespace velqim::imnew;
namespace cfg = velqim::config;
using utils::Bytes;

constexpr int kUsers = 4;

struct World {
  std::shared_ptr<marvok::nodeStore::NodeManager> nm;
  std::shared_ptr<marvok::engine::Engine> eng;
  std::shared_ptr<MessageCenter> mc;
  std::shared_ptr<IMNode> node;
  keystore::crypto::Ed25519KeyPair keys[kUsers];
  AddressNet ids[kUsers];
  uint64_t hash = 0;

  World() {
    marvok::engine::Log().SetLevel(0);
    for (int i = 0; i < kUsers; i++) {
      keys[i] = keystore::crypto::Ed25519FromSeed(Bytes(32, static_cast<char>(0x50 + i))).value;
      ids[i] = marvok::nodeStore::BuildAddr(keys[i].PublicKey);
    }
    marvok::nodeStore::Node self;
    self.IdInfo.Id = Bytes(32, '\x10');
    nm = std::make_shared<marvok::nodeStore::NodeManager>(std::make_shared<marvok::nodeStore::Node>(self));
    nm->NodeSelf->SetIsSuper(true);
    eng = marvok::engine::Engine::NewEngine("fuzz_offline");
    eng->sessions().storeSession(Bytes(32, '\x30'), std::make_shared<test_common::NullSession>(Bytes(32, '\x30')));
    mc = MessageCenter::NewMessageCenter(nm, eng, nullptr, nullptr, nullptr);
    IMSettings s;
    s.workDir = (std::filesystem::temp_directory_path() / ("fuzz_offline_" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(s.workDir);
    std::filesystem::create_directories(s.workDir);
    s.requestTimeout = std::chrono::seconds(1);
    node = IMNode::New(mc, s);
    node->RegisterIM();
  }

  void Deliver(uint64_t number, const AddressNet& sender, Content content) {
    Message m;
    m.msgid = marvok::message_center::version_search_super;
    m.Head.Sender = sender;
    m.Head.SenderSuperId = sender;
    m.Head.RecvId = nm->NodeSelf->IdInfo.Id;
    m.Head.RecvSuperId = m.Head.RecvId;
    marvok::message_center::MessageBody b;
    b.MessageId = number;
    b.Hash = Bytes(reinterpret_cast<const char*>(&++hash), 8) + Bytes(24, '\0');
    b.Content = std::move(content);
    m.Body = b;
    auto h = mc->router().GetHandler(number);
    if (!h) std::abort();
    h(nullptr, {}, m);
  }
};

World* w = nullptr;

// Reads operands from the input; past its end every read gives zero.
struct Reader {
  const uint8_t* p;
  size_t n;
  bool more() const { return n > 0; }
  uint8_t u8() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= uint64_t(u8()) << (8 * i);
    return v;
  }
  // A version: small ones most of the time, any 64-bit value now and then.
  uint64_t version() {
    uint8_t b = u8();
    return (b & 0x80) ? u64() : (b & 0x7f);
  }
  Bytes bytes(size_t max) {
    size_t len = u8() % (max + 1);
    if (len > n) len = n;
    Bytes out(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return out;
  }
};

AddressNet Someone(uint8_t b) {
  // One of the users, or an id no key stands for.
  if (b % 8 < kUsers) return w->ids[b % 8 % kUsers];
  return Bytes(31, '\x77') + Bytes(1, static_cast<char>(b));
}

void CheckReceipt(const AddressNet& from, const AddressNet& to) {
  auto& store = w->node->store();
  auto last = store.GetMsgLastDB(from, to);
  const uint64_t mark = store.unReadNum(from, to);
  if (last.err) return;
  if (!last.value) {
    if (mark != 0) std::abort();  // a receipt without a stored message was kept
    return;
  }
  if (mark > last.value->Version) std::abort();  // marked past the last stored message
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!w) w = new World;
  Reader in{data, size};
  for (int step = 0; step < 64 && in.more(); step++) {
    const uint8_t kind = in.u8();
    switch (kind % 4) {
      case 0: {  // 706: signed by a user's key, sent by its node or by another
        const int k = in.u8() % kUsers;
        const uint8_t how = in.u8();
        UserMessage m;
        m.From = Someone(in.u8());
        m.To = Someone(in.u8());
        m.EDPuk = w->keys[k].PublicKey;
        m.CurPuk = Bytes(32, 'c');
        m.Version = in.version();
        m.Content = in.bytes(64);
        m.Time = in.u64();
        m.Sign = keystore::crypto::Ed25519Sign(w->keys[k].PrivateKey, m.Proto().value).value;
        if (how & 1) m.Sign[how % 64] ^= 1;  // a signature that does not verify
        const AddressNet sender = (how & 2) ? Someone(in.u8()) : w->ids[k];
        w->Deliver(cfg::MSGID_imnew_send_msg, sender, m.Proto().value);
        CheckReceipt(sender, m.To);
        break;
      }
      case 1: {  // 707: a fetch claiming any receiver
        w->Deliver(cfg::MSGID_imnew_get_msg, Someone(in.u8()), std::nullopt);
        break;
      }
      case 2: {  // 709: receipts of any version
        UserMessageList l;
        const int n = in.u8() % 8;
        for (int i = 0; i < n; i++) {
          UserMessage e;
          e.From = Someone(in.u8());
          e.To = Someone(in.u8());
          e.Version = in.version();
          l.List.push_back(e);
        }
        w->Deliver(cfg::MSGID_imnew_get_msg_receipt, Someone(in.u8()), l.Proto().value);
        for (const auto& e : l.List) CheckReceipt(e.From, e.To);
        break;
      }
      case 3: {  // 719, or raw bytes to one of the numbers
        const uint8_t which = in.u8();
        if (which & 1) {
          UserMessage q;
          q.From = Someone(in.u8());
          q.To = Someone(in.u8());
          w->Deliver(cfg::MSGID_IMNEW_msg_last, Someone(in.u8()), q.Proto().value);
        } else {
          const uint64_t numbers[] = {cfg::MSGID_imnew_send_msg, cfg::MSGID_imnew_get_msg_receipt,
                                      cfg::MSGID_IMNEW_msg_last};
          w->Deliver(numbers[(which >> 1) % 3], Someone(in.u8()), in.bytes(255));
        }
        break;
      }
    }
  }
  return 0;
}
