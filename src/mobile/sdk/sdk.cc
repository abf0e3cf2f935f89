/*
 * Keeps one node's shared state and carries direct messages between their plain form and the
 * signed record on the wire. BuildP2PMessage fills a record and signs its JSON; RecvMsgHandler
 * rebuilds that JSON to verify it, then decrypts and queues the message. Both sides rely on
 * P2PMessage::Json giving the same text for the same fields. The getters copy under mu_, so keys
 * are used and queues waited on without that lock.
 */
#include "mobile/sdk/sdk.h"

#include <chrono>

#include "marvok/engine/log.h"
#include "marvok/nodeStore/addr.h"
#include "mobile/crypt/crypt.h"
#include "mobile/utils/utils.h"
#include "utils/plainlog.h"

namespace mobile::sdk {

using marvok::nodeStore::B58String;
using marvok::nodeStore::BuildAddr;

// Members are built in header order: executors_ reads the member options_, as the parameter is
// already moved from, so options_ must stay declared before it.
Sdk::Sdk(std::shared_ptr<config::Settings> settings, NodeOptions options, bool processDefault)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      processDefault_(processDefault),
      executors_(NodeExecutors::New(options_.clock)) {}

Sdk::~Sdk() = default;

std::shared_ptr<Sdk> Sdk::New(std::shared_ptr<config::Settings> settings, NodeOptions options) {
  if (!settings) settings = std::make_shared<config::Settings>();
  return std::shared_ptr<Sdk>(new Sdk(std::move(settings), std::move(options), false));
}

Sdk& Default() {
  // The first call builds the node, and concurrent first callers wait for it. A shared_ptr holds
  // it because shared_from_this needs an owner.
  static const std::shared_ptr<Sdk> node = [] {
    // The process settings live for the whole process: held without owner.
    std::shared_ptr<config::Settings> s(std::shared_ptr<void>(), &config::Default());
    return std::shared_ptr<Sdk>(new Sdk(std::move(s), {}, true));
  }();
  return *node;
}

std::shared_ptr<keystore::Kstore> Sdk::KStore() const {
  std::lock_guard<std::mutex> l(mu_);
  return kstore_;
}

void Sdk::SetKStore(std::shared_ptr<keystore::Kstore> k) {
  std::lock_guard<std::mutex> l(mu_);
  kstore_ = std::move(k);
}

std::optional<IdInfo> Sdk::InitIdinfo() const {
  std::lock_guard<std::mutex> l(mu_);
  return idinfo_;
}

void Sdk::SetInitIdinfo(IdInfo info) {
  std::lock_guard<std::mutex> l(mu_);
  idinfo_ = std::move(info);
}

std::shared_ptr<marvok::Area> Sdk::Area() const {
  std::lock_guard<std::mutex> l(mu_);
  return area_;
}

IdInfo Sdk::Idinfo() const {
  std::lock_guard<std::mutex> l(mu_);
  // The area's identity wins as soon as there is an area; with neither, the caller gets a default
  // IdInfo and no error.
  if (area_) return netIdinfo_;
  // Before the start the identity Init built is the same record.
  if (idinfo_) return *idinfo_;
  return {};
}

std::shared_ptr<velqim::imnew::IMNode> Sdk::IM() const {
  std::lock_guard<std::mutex> l(mu_);
  return im_;
}

utils::Result<keystore::Kstore::Signed> Sdk::Sign(std::string_view text) const {
  auto ks = KStore();
  if (!ks) return {{}, utils::Error(ERROR_kstore)};
  return ks->Sign(text, settings_->PassWord.Get());
}

bool Sdk::waitP2pStart() {
  // wait_for runs this with startMu_ held, and Area() takes mu_, so a thread holding mu_ must not
  // ask for startMu_.
  auto ready = [&] { return closed_.load() || (start_.load() && Area() != nullptr); };
  while (!ready()) {
    // Read again each round; a setting of 0 or less becomes 1 ms, so the loop does not spin.
    auto pause = std::chrono::milliseconds(std::max<int64_t>(1, settings_->StartPollMillis.load()));
    {
      std::unique_lock<std::mutex> l(startMu_);
      if (startCv_.wait_for(l, pause, ready)) break;
    }
    PLOGLN(LOG_wait_p2p_start);
  }
  return !closed_.load();
}

std::optional<Sdk::Signed> Sdk::BuildP2PMessage(int64_t msgid, const std::string& toid, const std::string& topuk,
                                                const std::string& content) {
  if (sdkutil::IsEmpty(toid, topuk, content)) {
    MLOG_I("%s", LOG_sendmsg_params_error);
    return std::nullopt;
  }
  std::string wire = content;
  if (settings_->IsEncrypt.load()) {
    auto ks = KStore();
    if (!ks) {
      MLOG_I("%s", ERROR_kstore);
      return std::nullopt;
    }
    // The receiver derives its key from the CurPuk set below. The cipher bytes become hex to fit
    // the JSON text.
    auto key = ks->KeyExchange(sdkutil::HexFromString(topuk));
    wire = sdkutil::HextoString(crypt::Encrypt(key, content));
  }
  IdInfo id = Idinfo();
  Signed out;
  P2PMessage& r = out.record;
  r.Id = msgid;
  r.Type = config::MsgTypeNormal;
  r.From = B58String(id.Id);
  r.To = toid;
  r.EDPuk = sdkutil::HextoString(id.EPuk);
  r.CurPuk = sdkutil::HextoString(id.CPuk.ToBytes());
  r.Message = wire;
  r.Time = static_cast<int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Sign is still empty here, as it is when the receiver verifies, so the other fields must be set
  // before this line.
  auto [sig, err] = Sign(r.Json());
  if (err) {
    MLOG_I("%s", err.c_str());
    return std::nullopt;
  }
  r.Sign = sdkutil::HextoString(sig.Sign);
  out.wireText = std::move(wire);
  return out;
}

// A full queue holds the calling thread here; once the queue is closed the echo is lost, as Put's
// result is ignored.
void Sdk::putEcho(P2PMessage m) { ch_.Put(CHMsg{config::ChMsgSin, m.Json()}); }

void Sdk::RecvMsgHandler(const std::shared_ptr<marvok::engine::Controller>&, const marvok::engine::Packet&,
                         const marvok::message_center::Message& m) {
  std::string sender = m.Head.Sender ? B58String(*m.Head.Sender) : std::string();
  PLOG_LIMITED("receive msg from:%s\n", sender.c_str());
  std::string_view content;
  if (m.Body && m.Body->Content) content = *m.Body->Content;
  auto rec = ParseP2PMessage(content);
  if (!rec) {
    MLOG_I_LIMITED("%s", LOG_parse_mess_error);
    return;
  }
  utils::Bytes sign = sdkutil::HexFromString(rec->Sign);
  if (sign.empty()) {
    PLOGLN_LIMITED(LOG_mess_sign_is_empty);
    return;
  }
  utils::Bytes edpuk = sdkutil::HexFromString(rec->EDPuk);
  utils::Bytes curpuk = sdkutil::HexFromString(rec->CurPuk);
  // Restores the text the sender signed: Sign empty, Message still in its wire form. Decrypting
  // before the check would make it fail.
  rec->Sign.clear();
  std::string signedText = rec->Json();
  // The record must be signed by "edpuk", name that key's id as "from", and
  // come from that node.
  if (!crypt::Verify(edpuk, signedText, sign) || rec->From != B58String(BuildAddr(edpuk)) ||
      (m.Head.Sender && *m.Head.Sender != BuildAddr(edpuk))) {
    MLOG_I_LIMITED("%s", LOG_data_sign_error);
    return;
  }
  if (settings_->IsEncrypt.load()) {
    auto ks = KStore();
    if (!ks) {
      MLOG_I_LIMITED("%s", LOG_data_decrypt_error);
      return;
    }
    auto key = ks->KeyExchange(curpuk);
    auto [plain, err] = crypt::Decrypt(key, sdkutil::HexFromString(rec->Message));
    if (err) {
      MLOG_I_LIMITED("%s", LOG_data_decrypt_error);
      return;
    }
    rec->Sign = sdkutil::HextoString(sign);
    rec->Message = std::move(plain);
  }
  if (!start_.load()) return;
  // A full queue holds the handler; only so many may wait at once.
  auto place = recvWaiting_.TryAcquire();
  // With 100 items queued, no reader and a limit of 8, eight handlers wait in Put and the ninth
  // message is dropped.
  if (!place) {
    MLOG_W_LIMITED("%s", LOG_recv_dropped_queue_full);
    return;
  }
  ch_.Put(CHMsg{config::ChMsgSin, rec->Json()});
}

void Sdk::OnClose(std::function<void()> fn) {
  bool now = false;
  {
    // Testing closed_ under closeMu_ means fn is either listed or run at once, not both. It runs
    // after the lock is released, so it may call OnClose itself.
    std::lock_guard<std::mutex> l(closeMu_);
    if (closed_.load())
      now = true;
    else
      onClose_.push_back(fn);
  }
  if (now) fn();
}

}  // namespace mobile::sdk
