// Doubles for message-center tests: a session that records what is sent on
// it, and a node with its table, engine and message center whose sessions the
// test places by hand.
#pragma once

#include <atomic>
#include <any>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.h"
#include "marvok/engine/engine.h"
#include "marvok/message_center/message_center.h"
#include "marvok/nodeStore/node_manager.h"

namespace marvok::message_center::testing {

using utils::Bytes;

// A 32-byte id holding n, big-endian.
inline Bytes Id32(uint64_t n) {
  Bytes out(32, '\0');
  for (int i = 0; i < 8; i++) out[31 - i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

struct Sent {
  uint64_t msgID;
  Bytes data, dataplus;
  std::chrono::nanoseconds timeout;  // as given (zero: the send time-out)
};

class FakeSession : public engine::Session {
 public:
  explicit FakeSession(std::string name) : name_(std::move(name)) {}
  void Close() override {}
  std::any Get(const std::string&) override { return {}; }
  std::string GetName() override { return name_; }
  std::string GetRemoteHost() override { return "127.0.0.1:1"; }
  utils::Error Send(uint64_t msgID, const Bytes* data, const Bytes* dataplus,
                    std::chrono::nanoseconds timeout) override {
    std::lock_guard<std::mutex> lk(mu_);
    sent_.push_back({msgID, data ? *data : Bytes(), dataplus ? *dataplus : Bytes(), timeout});
    return fail_;
  }
  utils::Error SendJSON(uint64_t, const nlohmann::json&, bool) override { return {}; }
  void Set(const std::string&, std::any) override {}
  void SetName(const std::string& n) override { name_ = n; }

  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }
  void FailWith(const char* text) { fail_ = utils::Error(text); }
  bool NoteRequest() override {
    ++asked;
    return probeWanted.load();
  }
  bool NoteUnanswered(std::chrono::nanoseconds) override {
    ++unanswered;
    return probeWanted.load();
  }
  std::atomic<bool> probeWanted{false};
  bool Silent() const override { return silent.load(); }
  std::atomic<bool> silent{false};
  std::atomic<int> asked{0};
  std::atomic<int> unanswered{0};

 private:
  std::string name_;
  std::mutex mu_;
  std::vector<Sent> sent_;
  utils::Error fail_;
};

// Whether a sent packet is a probe of peer: an online check addressed to it
// exactly, whose write waits a moment at most (never the whole send time-out).
inline bool IsProbeOf(const Sent& p, const Bytes& peer) {
  if (p.msgID != version_search_super) return false;
  if (p.timeout <= std::chrono::nanoseconds(0) || p.timeout > std::chrono::milliseconds(10)) return false;
  auto [m, err] = ParserMessageProto(p.data, p.dataplus, p.msgID);
  if (err || m.ParserContentProto()) return false;
  return m.Head.RecvId == peer && m.Head.RecvSuperId == peer && m.Head.Accurate &&
         m.Body->MessageId == config::MSGID_checkNodeOnline;
}

inline nodeStore::Node NodeOf(const Bytes& id) {
  nodeStore::Node n;
  n.IdInfo.Id = id;
  return n;
}

// One node whose peers are fake sessions.
struct FakeNode {
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::shared_ptr<engine::Engine> eng;
  std::shared_ptr<MessageCenter> mc;

  FakeNode(const Bytes& self, bool super, MessageCenterSettings s = {}, engine::EngineSettings es = {}) {
    nm = std::make_shared<nodeStore::NodeManager>(std::make_shared<nodeStore::Node>(NodeOf(self)));
    nm->NodeSelf->SetIsSuper(super);
    eng = engine::Engine::NewEngine("fake", es);
    mc = MessageCenter::NewMessageCenter(nm, eng, nullptr, nullptr, nullptr, std::move(s));
  }
  ~FakeNode() {
    mc->Destroy();
    eng->Destroy();
  }
  const Bytes& Id() const { return nm->NodeSelf->IdInfo.Id; }
  // A logic (white-listed, so that it always stays) super node.
  void AddSuper(const Bytes& id) {
    nm->AddWhiteList(id);
    nm->AddNode(NodeOf(id));
  }
  void AddProxy(const Bytes& id) { nm->AddProxyNode(NodeOf(id)); }
  std::shared_ptr<FakeSession> Connect(const Bytes& id) {
    auto s = std::make_shared<FakeSession>(id);
    eng->sessions().storeSession(id, s);
    return s;
  }
};

template <class F>
bool Eventually(F pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  return test_common::Eventually(pred, limit, std::chrono::milliseconds(2));
}

}  // namespace marvok::message_center::testing
