// Arbitrary bytes as messages to the handlers that the layers install on a
// real message center: the end-to-end set-up (130 to 133, and 134 in the
// clear class, which must not drop a pipe), the class-6 delivery with its
// 134, the virtual-node center (600 to 603) and the multicast fetcher (the content a peer answers to a content request). Each
// run must handle or drop the message without crashing, and the bounds on
// what a peer can make the node hold must hold after it.
//
// Layout: mode byte (0 class 5, 1 class 6, 2 multicast fetch), selector byte
// (which number), then for modes 0 and 1 the content; for mode 2 the 32-byte
// announced hash and the content the announcer answers with. With
// FUZZ_WRITE_SEEDS=<folder> the target writes its seed corpus and exits.
#include <sodium.h>
#include <unistd.h>

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/stub_keystore.h"
#include "fuzz/seeds.h"
#include "keystore/crypto/dh/dh.h"
#include "marvok/config/config.h"
#include "marvok/engine/engine.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/message_center/message_center.h"
#include "marvok/message_center/multicast.h"
#include "marvok/message_center/security_session.h"
#include "marvok/protos/message_multicast.pb.h"
#include "marvok/virtual_node/manager/vnode_center.h"
#include "marvok/virtual_node/vnode.h"

namespace {

using namespace marvok;
using namespace marvok::message_center;
using utils::Bytes;

// A key store that knows only the node's X25519 pair.
class DHOnlyKeystore : public test_common::StubKeystore {
 public:
  explicit DHOnlyKeystore(keystore::crypto::dh::KeyPair kp) { pair_.KeyPair = kp; }
  utils::Result<keystore::DHKeyPair> GetDHKeyPair() const override { return {pair_, {}}; }

 private:
  keystore::DHKeyPair pair_;
};

// Pairs a node record with the full X25519 pair whose public half the record carries as CPuk, so
// the same identity can sit in the node manager and back the key store.
struct Identity {
  nodeStore::Node node;
  keystore::crypto::dh::KeyPair dh;
};

// Everything derives from one byte, so an identity is the same in each process and the seed corpus
// stays valid between runs. The signing seed repeats seedByte, while the X25519 seed repeats it
// XOR 0x5a: 0x21 gives 0x7b, which keeps the two seeds different.
Identity MakeIdentity(uint8_t seedByte) {
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::memset(seed, seedByte, sizeof seed);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed);
  Identity id;
  id.dh = keystore::crypto::dh::GenerateKeyPair(Bytes(32, static_cast<char>(seedByte ^ 0x5a))).value;
  id.node.IdInfo.EPuk.assign(reinterpret_cast<char*>(pk), sizeof pk);
  // The address is computed from EPuk, so the key has to be assigned first.
  id.node.IdInfo.Id = nodeStore::BuildAddr(id.node.IdInfo.EPuk);
  id.node.IdInfo.CPuk = id.dh.PublicKey;
  // The size is passed explicitly because a raw key may contain zero bytes, which would cut short
  // a view built from the pointer alone.
  id.node.IdInfo.SignDHPuk(std::string_view(reinterpret_cast<char*>(sk), sizeof sk));
  return id;
}

// The peer: accepts every send; a content request (class 9) is answered at
// once with the reply of the current run.
class Peer : public engine::Session {
 public:
  explicit Peer(std::string name) : name_(std::move(name)) {}
  void Close() override {}
  std::any Get(const std::string&) override { return {}; }
  std::string GetName() override { return name_; }
  std::string GetRemoteHost() override { return "127.0.0.1:1"; }
  // The reply is filed under the request body's hash before Send returns, so the requester finds
  // it without any network turn. A request that does not decode gets no reply, yet the send still
  // reports success.
  utils::Error Send(uint64_t msgID, const Bytes*, const Bytes* dataplus, std::chrono::nanoseconds) override {
    if (msgID == version_multicast_sync && dataplus) {
      auto body = ParseMessageBody(*dataplus);
      // SetReply runs on the fuzzing thread while a fetch may send from another one, so reply_ is
      // read under the same lock it is written with.
      std::lock_guard<std::mutex> lk(mu_);
      if (!body.err) flood::ResponseBytes(body.value.Hash, reply_);
    }
    return {};
  }
  utils::Error SendJSON(uint64_t, const nlohmann::json&, bool) override { return {}; }
  void Set(const std::string&, std::any) override {}
  void SetName(const std::string&) override {}
  void SetReply(Bytes r) {
    std::lock_guard<std::mutex> lk(mu_);
    reply_ = std::move(r);
  }

 private:
  std::string name_;
  std::mutex mu_;
  Bytes reply_;
};

// Returns at once, so code that waits for autonomy to finish is not held up in a process where no
// network ever settles.
struct Settled : virtual_node::AutonomyFinish {
  void WaitAutonomyFinish() override {}
};

// These limits go both into the layer settings and into the check that ends a run, so changing one
// here moves the bound and its test together.
constexpr size_t kMaxPeers = 64;
constexpr size_t kMaxPipeTasks = 4;
constexpr size_t kMaxHolders = 16;

// Member initialisers run before the constructor body, which relies on them: self, other, store
// and ctx are ready when the managers and layers are built from them.
struct World {
  Identity self = MakeIdentity(0x21);
  Identity other = MakeIdentity(0x22);
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<MessageCenter> mc;
  std::shared_ptr<SecuritySession> sec;
  std::shared_ptr<Multicast> multicast;
  std::shared_ptr<virtual_node::VnodeManager> vm;
  std::shared_ptr<virtual_node::manager::VnodeCenter> center;
  std::shared_ptr<sqlite3_db::Store> store = std::make_shared<sqlite3_db::Store>();
  std::shared_ptr<Peer> peer;
  utils::Context::Ptr ctx = utils::Context::WithCancel(nullptr);

  World() {
    engine::Log().SetLevel(0);
    nm = std::make_shared<nodeStore::NodeManager>(std::make_shared<nodeStore::Node>(self.node));
    nm->NodeSelf->SetIsSuper(true);
    eng = engine::Engine::NewEngine("fuzz");
    // The peer's session name is the other identity's Id. The white list, the session store and
    // the sender fields set in Packet use that same string, so they must stay in step.
    peer = std::make_shared<Peer>(other.node.IdInfo.Id);
    nm->AddWhiteList(peer->GetName());
    nm->AddNode(other.node);
    eng->sessions().storeSession(peer->GetName(), peer);
    mc = MessageCenter::NewMessageCenter(nm, eng, nullptr, std::make_shared<DHOnlyKeystore>(self.dh), ctx);
    SecuritySessionSettings ss;
    // The short waits here and below keep an input that gets no answer from stalling the run.
    ss.setupWait = std::chrono::milliseconds(5);
    ss.maxPeers = kMaxPeers;
    ss.maxPipeErrorTasks = kMaxPipeTasks;
    sec = SecuritySession::New(mc, ss);
    RegisterSecurityHandlers(*mc, sec);
    // The process id keeps parallel fuzzing processes on separate databases, and the unlink
    // removes a file left by an earlier process that had the same id.
    std::string path = "/tmp/mc_handlers_fuzz_" + std::to_string(::getpid()) + ".db";
    ::unlink(path.c_str());
    store->Open(path);
    MulticastSettings ms;
    ms.syncWait = std::chrono::milliseconds(200);
    ms.announcerWait = std::chrono::milliseconds(1);
    ms.maxHolders = kMaxHolders;
    multicast = Multicast::New(mc, store, ms);
    multicast->Start(ctx);
    virtual_node::Settings vs;
    // An hour is far longer than a run is expected to take, so the periodic search should add no
    // traffic of its own.
    vs.SearchPeriod = std::chrono::hours(1);
    vm = virtual_node::NewVnodeManager(*nm, ctx, std::make_shared<Settled>(), vs);
    mc->SetVnodeView(vm);
    virtual_node::manager::CenterSettings cs;
    cs.ReplyTimeout = std::chrono::milliseconds(5);
    center = virtual_node::manager::NewVnodeCenter(mc, nm, eng, vm, ctx, cs);
  }

  // A message from the peer to this node in class cls, as its packet.
  engine::Packet Packet(uint64_t cls, uint64_t msgid, const Bytes& content, const Bytes& hash) {
    Message m = NewMessage(NewMessageHead(*nm, nm->NodeSelf->IdInfo.Id, nm->NodeSelf->IdInfo.Id,
                                          nm->NodeSelf->IdInfo.Id, true),
                           NewMessageBody(msgid, content, 0, hash, 0));
    // The head was built with this node's own details, so both sender fields are replaced before
    // the hashes are built and the packet is encoded.
    m.Head.Sender = peer->GetName();
    m.Head.SenderSuperId = peer->GetName();
    (void)m.BuildHash();
    if (!hash.empty()) (void)m.BuildReplyHash(0, hash, 0);
    engine::Packet p;
    // The packet number is the routing class; the message number chosen by the selector travels
    // inside the body.
    p.MsgID = cls;
    p.Data = m.Head.Proto();
    p.Dataplus = m.Body->Proto().value;
    p.Session = peer;
    return p;
  }
};

// Built on first use and deliberately not deleted, so no destructor runs at exit. State carries
// over from one input to the next, so a result can depend on earlier inputs.
World& W() {
  static World* w = new World;
  return *w;
}

// The order matters: the second byte of each seed is an index into this table. Selector 4 is the
// pipe error, and 9 wraps round to entry 0. Add new numbers at the end to keep the seeds' meaning.
const uint64_t kClass5[] = {config::MSGID_SearchAddr,
                            config::MSGID_SearchAddr_recv,
                            config::MSGID_security_create_pipe,
                            config::MSGID_security_create_pipe_recv,
                            config::MSGID_security_pipe_error,
                            config::MSGID_vnode_getstate,
                            config::MSGID_vnode_getstate_recv,
                            config::MSGID_vnode_getNearSuperIP,
                            config::MSGID_vnode_getNearSuperIP_recv};
const uint64_t kClass6[] = {config::MSGID_security_pipe_error, config::MSGID_vnode_getstate,
                            config::MSGID_vnode_getNearSuperIP, 950};

void WriteSeeds(const std::string& dir) {
  auto& w = W();
  auto put = [&](const std::string& name, const Bytes& bytes) { fuzz_seeds::PutSeed(dir, name, bytes); };
  // The set-up records as an honest peer sends them.
  const Bytes idinfo = w.other.node.IdInfo.Proto().value;
  ShareKey offer;
  offer.Idinfo = w.other.node.IdInfo;
  offer.A_DH_PUK = keystore::crypto::dh::Key::FromBytes(Bytes(32, '\x09'));
  offer.B_DH_PUK = keystore::crypto::dh::Key::FromBytes(Bytes(32, '\x0a'));
  SearchNodeInfo sni{w.other.node.IdInfo.Id, w.other.node.IdInfo.Id, w.other.node.IdInfo.CPuk};
  // Two bytes with no content, the shortest input that the size check lets through.
  put("130", Bytes{0, 0});
  put("131", Bytes{0, 1} + idinfo);
  put("132", Bytes{0, 2} + offer.Proto().value);
  put("133", Bytes{0, 3} + idinfo);
  put("134_clear", Bytes{0, 4} + Bytes(1, '\0'));
  put("600", Bytes{0, 5});
  put("601", Bytes{0, 6} + Bytes(8, '\x02'));
  put("602", Bytes{0, 7} + sni.Proto().value);
  put("603", Bytes{0, 8} + Bytes(16, '\x01'));
  dr::MessageHE he;
  // Repeated filler bytes give the packed form only; no session produced them.
  he.Header = Bytes(88, '\x11');
  he.Ciphertext = Bytes(49, '\x22');
  put("class6_134", Bytes{1, 0} + PackHEContent(he));
  put("class6_app", Bytes{1, 3} + PackHEContent(he));
  // A multicast message as its originator stored it, announced by its hash.
  Message mm = NewMessage(NewMessageHead(*w.nm, std::nullopt, std::nullopt, std::nullopt, false),
                          NewMessageBody(700, Bytes("multicast content"), 0, {}, 0));
  mm.Head.Sender = w.other.node.IdInfo.Id;
  (void)mm.BuildHash();
  protos::MessageMulticast rec;
  rec.set_head(mm.Head.Proto());
  rec.set_body(mm.Body->Proto().value);
  // The hash is the body's own, so announcement and answer agree. The next two seeds cover a valid
  // record under a different hash and an empty answer.
  put("multicast_ok", Bytes{2, 0} + mm.Body->Hash + rec.SerializeAsString());
  put("multicast_other_hash", Bytes{2, 0} + Bytes(32, '\x44') + rec.SerializeAsString());
  put("multicast_empty", Bytes{2, 0} + Bytes(32, '\x45'));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Must come before W() is first called, since making the identities uses libsodium. A return of
  // 1 means already initialised, so only negative values are failures.
  if (sodium_init() < 0) std::abort();
  if (const char* dir = std::getenv("FUZZ_WRITE_SEEDS")) {
    WriteSeeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& w = W();
  if (size < 2) return 0;
  const int mode = data[0] % 3;
  const uint8_t sel = data[1];
  Bytes rest(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (mode) {
    case 0: {
      uint64_t msgid = kClass5[sel % (sizeof kClass5 / sizeof kClass5[0])];
      const bool reply = msgid == config::MSGID_SearchAddr_recv || msgid == config::MSGID_security_create_pipe_recv ||
                         msgid == config::MSGID_vnode_getstate_recv || msgid == config::MSGID_vnode_getNearSuperIP_recv;
      // For example, selector 10 picks entry 1, a reply number, and the tag is 32 bytes of 0x0a.
      Bytes tag = reply ? Bytes(32, static_cast<char>(sel)) : Bytes();
      // Registering the tag gives the reply a pending request to match. It is removed after the
      // handler returns, so entries do not pile up across runs.
      if (reply) flood::RegisterRequest(tag);
      w.mc->p2pHandler(nullptr, w.Packet(version_p2p, msgid, rest, tag));
      if (reply) flood::RemoveRequest(tag);
      break;
    }
    case 1: {
      uint64_t msgid = kClass6[sel % (sizeof kClass6 / sizeof kClass6[0])];
      w.mc->p2pHEHandler(nullptr, w.Packet(version_p2pHE, msgid, rest, {}));
      break;
    }
    default: {
      // Too short to hold an announced hash. Nothing has been handled yet, so skipping the bounds
      // check loses nothing.
      if (rest.size() < 32) return 0;
      // The answer must be in place before the announcement is handled, because the peer reads it
      // during Send. An 82-byte input leaves 80 bytes here: 32 of hash and 48 of answer.
      w.peer->SetReply(rest.substr(32));
      w.mc->multicastHandler(nullptr, w.Packet(version_multicast, 0, rest.substr(0, 32), {}));
      // The fetcher asks the peer, which answers at once; wait for it to end.
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // Leaves once the queue is empty and no holder remains, or after two seconds without
      // treating that as a failure. Without the wait, the next input could swap the reply under a
      // fetch still in progress.
      while (std::chrono::steady_clock::now() < end &&
             (w.mc->msgchannl().Size() > 0 || w.multicast->HoldersCount() > 0))
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      break;
    }
  }
  // Checked after all three modes, since state persists between inputs. Reaching a limit exactly
  // is allowed; only exceeding it aborts, which the fuzzer reports as a crash.
  if (w.sec->RatchetSession().Size() > kMaxPeers || w.sec->PipeErrorTasks() > kMaxPipeTasks ||
      w.multicast->HoldersCount() > kMaxHolders)
    std::abort();
  return 0;
}
