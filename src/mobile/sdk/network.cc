// The network side of an SDK node: the start of the area and the IM layer,
// the online checks, the reconnect step, and the sends that go through them
// (the direct message's send task, the offline copy, the user-info upload).
#include <algorithm>
#include <chrono>
#include <functional>

#include "keystore/crypto/hash.h"
#include "marvok/area.h"
#include "marvok/engine/log.h"
#include "marvok/nodeStore/addr.h"
#include "mobile/sdk/sdk.h"
#include "mobile/utils/utils.h"
#include "utils/go.h"
#include "utils/plainlog.h"
#include "velqim/imnew/bean/usermessage.h"
#include "velqim/imnew/imnew.h"
#include "velqim/imnew/imraft/raft.h"

namespace mobile::sdk {

using marvok::nodeStore::AddressFromB58String;
using marvok::nodeStore::B58String;

namespace {

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* TrueFalse(bool b) { return b ? "true" : "false"; }

}  // namespace

utils::Error Sdk::RunP2p(const std::string& remoteaddr, const std::shared_ptr<keystore::Kstore>& ks) {
  if (!ks) return utils::Error(ERROR_kstore);
  utils::Bytes areaName = ::keystore::crypto::Sha256(settings_->AreaName.Get());

  marvok::AreaSettings as;
  if (!processDefault_) {
    as.confDir = settings_->Conf.Get();
    as.addrBook = std::make_shared<marvok::addr_manager::AddrBook>(
        as.confDir, [] { return std::vector<std::string>{}; });
  }
  if (options_.areaSettings) options_.areaSettings(as);
  // The area's periodic work, and the election over it, go on the node's
  // timer service, unless the tests gave the area a clock of its own.
  if (!as.timers && (!as.clock || as.clock.get() == &executors_.timers->Clock())) as.timers = executors_.timers;
  auto made = marvok::NewArea(areaName, ks->KstoreTmp, settings_->PassWord.Get(), std::move(as));
  if (made.err) {
    PLOGLN(made.err.Text());
    return made.err;
  }
  std::shared_ptr<marvok::Area> area = made.value;
  area->SetDiscoverPeer(remoteaddr);
  if (settings_->Release.Get() != "release") area->SetNetTypeToTest();
  area->StartUP(false, settings_->P2pIp.Get(), settings_->P2pPort.load());

  std::weak_ptr<Sdk> weak = weak_from_this();
  area->Register_p2p(config::Msg_Text_ID, [weak](const std::shared_ptr<marvok::engine::Controller>& c,
                                                 const marvok::engine::Packet& p,
                                                 const marvok::message_center::Message& m) {
    if (auto self = weak.lock()) self->RecvMsgHandler(c, p, m);
  });
  {
    std::lock_guard<std::mutex> l(mu_);
    area_ = area;
    netIdinfo_ = area->GetIdInfo();
  }
  auto self = shared_from_this();
  goTracked([self, area = area] { self->registerIM(area); });
  return {};
}

void Sdk::registerIM(const std::shared_ptr<marvok::Area>& area) {
  if (options_.beforeRegisterIM) options_.beforeRegisterIM();
  if (closed_.load()) return;
  std::shared_ptr<velqim::imnew::IMNode> im;
  if (processDefault_) {
    velqim::imnew::RegisterIM(area);
    im = velqim::imnew::Default();
  } else {
    velqim::imnew::IMSettings is;
    is.workDir = options_.imWorkDir;
    im = velqim::imnew::IMNode::New(area, std::move(is));
    im->RegisterIM();
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    im_ = std::move(im);
  }
  start_.store(true);
  std::lock_guard<std::mutex> l(startMu_);
  startCv_.notify_all();
}

bool Sdk::CheckOnline() const {
  if (!start_.load()) return false;
  auto area = Area();
  return area && area->CheckOnline();
}

bool Sdk::ReConnect() {
  auto area = Area();
  if (!area) {
    start_.store(false);
    return false;
  }
  start_.store(true);
  {
    std::lock_guard<std::mutex> l(startMu_);
    startCv_.notify_all();
  }
  return area->ReconnectNet();
}

void Sdk::Close() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> l(closeMu_);
    if (closed_.exchange(true)) return;
    hooks.swap(onClose_);
  }
  {
    std::lock_guard<std::mutex> l(startMu_);
    startCv_.notify_all();
  }
  ch_.Close();
  for (auto& h : hooks) utils::RunGuarded(h);
  if (auto area = Area()) area->Destroy();
  // The node's own tasks (the IM registration, which opens the IM store;
  // sends; the user-info upload and its retries) must not outlive the node,
  // nor run on while the process exits after a stop.
  {
    std::unique_lock<std::mutex> l(tasksMu_);
    tasksCv_.wait(l, [&] { return tasks_ == 0; });
  }
  // The election's timer and workers use the IM store: they end with the
  // node, not at the process's exit.
  if (auto im = IM()) velqim::imnew::imraft::RaftOf(*im)->Close();
}

void Sdk::goTracked(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> l(tasksMu_);
    tasks_++;
  }
  auto done = [this] {
    std::lock_guard<std::mutex> l(tasksMu_);
    tasks_--;
    tasksCv_.notify_all();
  };
  try {
    utils::Go([fn = std::move(fn), done] {
      struct Done {
        std::function<void()> fn;
        ~Done() { fn(); }
      } end{done};
      fn();
    });
  } catch (...) {
    done();
    throw;
  }
}

// ---- sends ------------------------------------------------------------------

bool Sdk::SendMsg(int64_t msgid, const std::string& toid, const std::string& topuk, const std::string& content) {
  if (!waitP2pStart()) return false;
  auto built = BuildP2PMessage(msgid, toid, topuk, content);
  if (!built) return false;
  auto self = shared_from_this();
  goTracked([self, msgid, toid, content, built = std::move(*built)]() mutable {
    bool reach = self->sendOfflineMsg(msgid, toid, built.wireText);
    if (reach) {
      if (auto area = self->Area()) {
        auto r = area->SendP2pMsg(config::Msg_Text_ID, AddressFromB58String(toid), built.record.Json());
        if (r.err) {
          std::string hash = r.message && r.message->Body ? sdkutil::HextoString(r.message->Body->Hash) : "<nil>";
          MLOG_I("发送消息%s %s %s %s\n", hash.c_str(), TrueFalse(r.sent), TrueFalse(r.handledHere), r.err.c_str());
        }
      }
    }
    P2PMessage echo = std::move(built.record);
    echo.Reach = TrueFalse(reach);
    echo.Message = content;
    self->putEcho(std::move(echo));
  });
  return true;
}

bool Sdk::sendOfflineMsg(int64_t msgid, const std::string& toid, const std::string& content) {
  IdInfo id = Idinfo();
  velqim::imnew::bean::UserMessage um;
  um.From = id.Id;
  um.To = AddressFromB58String(toid);
  um.EDPuk = id.EPuk;
  um.CurPuk = id.CPuk.ToBytes();
  um.Version = static_cast<uint64_t>(msgid);
  um.Content = content;
  um.Time = static_cast<uint64_t>(NowSeconds());
  auto [enc, perr] = um.Proto();
  if (perr) {
    MLOG_I("usermsg Proto error");
    return false;
  }
  auto [sig, serr] = Sign(enc);
  if (serr) {
    MLOG_I("%s", serr.c_str());
    return false;
  }
  um.Sign = sig.Sign;
  auto im = IM();
  utils::Error err = im ? im->SendMessage(um) : utils::Error(marvok::config::ERROR_offline);
  if (!err) return true;
  MLOG_I("send offline msg error:%s\n", err.c_str());
  if (!CheckOnline()) {
    bool ok = ReConnect();
    MLOG_I("reconnect ....%%!(EXTRA bool=%s)", TrueFalse(ok));
  }
  return false;
}

bool Sdk::UpdateUserInfo(int64_t version, const utils::Bytes& content) {
  if (!waitP2pStart()) return false;
  if (content.empty()) {
    MLOG_I("%s", LOG_updateuserinfo_params_error);
    return false;
  }
  IdInfo id = Idinfo();
  velqim::imnew::bean::UserMessage um;
  um.To = id.Id;
  um.EDPuk = id.EPuk;
  um.CurPuk = id.CPuk.ToBytes();
  um.Version = static_cast<uint64_t>(version);
  um.Content = content;
  um.Time = static_cast<uint64_t>(NowSeconds());
  auto [enc, perr] = um.Proto();
  if (perr) {
    MLOG_I("proto error:%s", perr.c_str());
    return false;
  }
  auto [sig, serr] = Sign(enc);
  if (serr) {
    MLOG_I("%s", serr.c_str());
    return false;
  }
  um.Sign = sig.Sign;
  auto self = shared_from_this();
  goTracked([self, um = std::move(um), version] {
    auto im = self->IM();
    utils::Error err = im ? im->UpdateUserinfo(um) : utils::Error(marvok::config::ERROR_offline);
    P2PMessage echo;
    echo.Id = version;
    echo.Type = config::MsgTypeUpdateUserInfo;
    echo.From = B58String(um.To);
    echo.To = echo.From;
    echo.EDPuk = sdkutil::HextoString(um.EDPuk);
    echo.CurPuk = sdkutil::HextoString(um.CurPuk);
    echo.Message = um.Content;
    echo.Time = static_cast<int64_t>(um.Time);
    if (err) {
      MLOG_I("update userinfo error:%s\n", err.c_str());
      if (!self->CheckOnline()) {
        bool ok = self->ReConnect();
        MLOG_I("reconnect ....%%!(EXTRA bool=%s)", TrueFalse(ok));
      }
      echo.Reach = "false";
    } else {
      echo.Reach = "true";
    }
    self->putEcho(std::move(echo));
    // Without its user info on the network nobody can add this node to a
    // group: an upload that failed (a node that started alone), or that no
    // node kept, is made again.
    self->retryUserInfo(um, !err);
  });
  return true;
}

bool Sdk::pauseUnlessClosed(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> l(startMu_);
  return !startCv_.wait_for(l, d, [this] { return closed_.load(); });
}

void Sdk::retryUserInfo(const velqim::imnew::bean::UserMessage& um, bool sent) {
  const auto first = std::chrono::milliseconds(std::max<int64_t>(1, settings_->UserInfoRetryMillis.load()));
  const auto most = std::max(first, std::chrono::milliseconds(settings_->UserInfoRetryMaxMillis.load()));
  auto pause = first;
  int attempts = 0;
  while (pauseUnlessClosed(pause)) {
    // No peer yet: look again after the first pause, without backing off.
    if (!CheckOnline()) {
      pause = std::min(pause, first);
      continue;
    }
    auto im = IM();
    if (!im) continue;
    // An upload has no answer: it counts once the info can be read back
    // from the nodes that keep it (this one, or a later version).
    if (sent) {
      auto [back, rerr] = im->GetUserInfoRemote(um.To);
      if (!rerr && back && back->Version >= um.Version) {
        if (attempts > 0) MLOG_I("update userinfo done after %d more attempts", attempts);
        userInfoRetries_.store(attempts);
        userInfoStored_.store(true);
        return;
      }
    }
    utils::Error err = im->UpdateUserinfo(um);
    attempts++;
    sent = !err;
    if (err) MLOG_I("update userinfo error:%s", err.c_str());
    pause = std::min(most, pause * 2);
  }
}

}  // namespace mobile::sdk
