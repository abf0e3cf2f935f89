// End-to-end sessions of the encrypted point-to-point class (class 6).
//
// A pipe is one-way: the sender owns a sending ratchet towards a peer, the
// peer the matching receiving ratchet. A sender without a pipe sets one up
// first: it asks the peer who it is (130/131), then offers two fresh X25519
// keys signed off by its identity record (132/133); both sides derive the
// same three secrets from those keys and their identity pairs. A receiver
// that cannot read a class-6 message because it holds no pipe answers with a
// 134 (sent through its own pipe), which makes the sender set up anew.
//
// `SessionManager` holds the pipes per peer; `SecuritySession` is the layer
// that plugs into a message center through its `E2EHooks` and registers the
// five set-up handlers. Everything is held in memory. Every operation is
// safe from any thread; no lock is held across a send, a wait or a handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "keystore/keystore_interface.h"
#include "marvok/message_center/message_center.h"
#include "marvok/message_center/security_signal/doubleratchet/session_he.h"
#include "marvok/nodeStore/node.h"
#include "utils/limiter.h"

namespace marvok::message_center {

namespace dr = security_signal::doubleratchet;
using Key = keystore::crypto::dh::Key;

inline constexpr const char* ERROR_sharekey_no_idinfo = "share key without identity record";
inline constexpr const char* ERROR_no_keystore = "no key store for end-to-end sessions";
inline constexpr const char* ERROR_search_addr_reply = "peer identity reply invalid";
inline constexpr const char* ERROR_create_pipe_reply = "pipe set-up reply invalid";
inline constexpr const char* ERROR_no_send_ratchet = "no sending ratchet for peer";
inline constexpr const char* ERROR_center_gone = "message center closed";
inline constexpr const char* ERROR_too_many_setups = "too many pipe set-ups under way";

// What a sender learned of a peer by its last completed set-up.
struct SearchNodeInfo {
  std::optional<AddressNet> Id;
  std::optional<AddressNet> SuperId;
  Key CPuk{};

  utils::Result<utils::Bytes> Proto() const;
};
// Id and SuperId set only when their field is non-empty; CPuk zero-padded.
utils::Result<SearchNodeInfo> ParserSearchNodeInfo(const utils::Bytes& bs);

// The initiator's pipe offer.
struct ShareKey {
  nodeStore::IdInfo Idinfo;
  Key A_DH_PUK{};
  Key B_DH_PUK{};

  utils::Result<utils::Bytes> Proto() const;
};
// A record without Idinfo is refused.
utils::Result<ShareKey> ParseShareKey(const utils::Bytes& bs);

// One pipe: the three secrets of its set-up and its ratchet.
struct SessionKey {
  Key sk{};
  Key sharedHka{};
  Key sharedNhkb{};
  std::shared_ptr<dr::SessionHE> sessionHE;
};

// The pipes of one peer.
struct Session {
  AddressNet Id;
  std::optional<SessionKey> recvPipe;
  std::optional<SessionKey> sendPipe;
  mutable uint64_t lastUse = 0;  // for choosing the record to drop when full
};

// Peers whose pipes are held at once; the least recently used peer makes
// room (its pipes are set up anew when needed, as after a restart).
inline constexpr size_t DefaultMaxE2EPeers = 10000;

class SessionManager {
 public:
  explicit SessionManager(size_t maxPeers = DefaultMaxE2EPeers) : maxPeers_(maxPeers ? maxPeers : 1) {}
  // Peers held now.
  size_t Size() const;

  // A sending ratchet from the secrets and the node's own X25519 pair.
  utils::Error AddSendPipe(const AddressNet& id, const Key& sk, const Key& sharedHka, const Key& sharedNhkb,
                           const keystore::KeystoreInterface& key);
  // A receiving ratchet for a sender whose ratchet pair has public key puk.
  utils::Error AddRecvPipe(const AddressNet& id, const Key& sk, const Key& sharedHka, const Key& sharedNhkb,
                           const Key& puk);
  void RemoveSendPipe(const AddressNet& id);
  std::shared_ptr<dr::SessionHE> GetSendRatchet(const AddressNet& id) const;
  std::shared_ptr<dr::SessionHE> GetRecvRatchet(const AddressNet& id) const;

 private:
  // The record of id, made (and room made for it) when missing.
  Session& recordLocked(const AddressNet& id);

  const size_t maxPeers_;
  mutable std::mutex mu_;
  std::unordered_map<utils::Bytes, Session> nodeStore_;
  mutable uint64_t tick_ = 0;
};

// The class-6 content: length of the encrypted header, the header, length
// of the ciphertext, the ciphertext (lengths 64-bit little-endian).
utils::Bytes PackHEContent(const dr::MessageHE& m);
// None when the content is shorter than 16 bytes or than its header + 16.
// The ciphertext length is not compared: the ciphertext runs to the end.
std::optional<dr::MessageHE> UnpackHEContent(const utils::Bytes& content);

struct SecuritySessionSettings {
  // Wait for the answers of 130 and 132.
  std::chrono::nanoseconds setupWait = std::chrono::seconds(10);
  // 134 answers (each may run a set-up) under way at once, at most one per
  // sender; a class-6 message over the bound is dropped with a warning.
  size_t maxPipeErrorTasks = 16;
  // Peers held in the ratchet store, the identity store and the record of
  // seen pipe offers.
  size_t maxPeers = DefaultMaxE2EPeers;
  // Pipe offers remembered per peer, to refuse a replayed one.
  size_t seenOffersPerPeer = 16;
  // Peers towards which set-ups run at once. One set-up runs per peer; a
  // second sender waits for it (at most two set-up waits and a second) and
  // then uses its pipe.
  size_t maxSetUps = 1024;
};

class SecuritySession : public std::enable_shared_from_this<SecuritySession> {
 public:
  // Holds mc weakly: the center owns this layer through its hooks.
  static std::shared_ptr<SecuritySession> New(const std::shared_ptr<MessageCenter>& mc,
                                              SecuritySessionSettings settings = {});

  // Ensures a sending pipe to recvid, encrypts content and returns the
  // hashed class-6 message (not sent).
  utils::Result<Message> sendP2pMsgHELoadRatchet(uint64_t msgid, const AddressNet& recvid,
                                                 const std::optional<utils::Bytes>& content);

  // The set-up handlers (130 to 134).
  void SearchAddress(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p, const Message& m);
  void SearchAddress_recv(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p, const Message& m);
  void CreatePipe(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p, const Message& m);
  void CreatePipe_recv(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p, const Message& m);
  void Pipe_error(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p, const Message& m);

  // The delivery step of a class-6 message routed to this node.
  void Deliver(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p, Message& m);

  SessionManager& RatchetSession() { return ratchetSession_; }
  std::optional<SearchNodeInfo> SecurityStoreGet(const AddressNet& id) const;

  // Sizes, for tests and diagnostics.
  size_t SecurityStoreSize() const;
  size_t SeenOffersSize() const;  // peers with remembered offers
  size_t PipeErrorTasks() const;
  size_t SetUpsUnderWay() const;  // peers with a set-up running or awaited

 private:
  SecuritySession(const std::shared_ptr<MessageCenter>& mc, SecuritySessionSettings settings)
      : mc_(mc), settings_(settings), ratchetSession_(settings.maxPeers) {}

  // Answers a class-6 message that found no receiving pipe, in a task of its
  // own, unless one is under way for sender or too many are.
  void answerNoPipe(const AddressNet& sender);
  // Waits for the turn to set up the pipe towards id (at once when no set-up
  // towards id runs); a turn taken is given back by giveSetUpTurn.
  utils::Error takeSetUpTurn(const AddressNet& id);
  void giveSetUpTurn(const AddressNet& id);

  const std::weak_ptr<MessageCenter> mc_;
  const SecuritySessionSettings settings_;
  SessionManager ratchetSession_;

  mutable std::mutex storeMu_;  // guards the two below
  std::unordered_map<utils::Bytes, SearchNodeInfo> securityStore_;
  // Initiator keys of the last accepted pipe offers per peer: a fresh offer
  // carries fresh keys, so one seen before is a replay and would reset a
  // receiving pipe.
  std::unordered_map<utils::Bytes, std::deque<utils::Bytes>> seenOffers_;
  // 134 answers under way, at most one per sender; shared with their tasks,
  // which may end after this object.
  const std::shared_ptr<utils::Limiter> pipeErrors_ =
      std::make_shared<utils::Limiter>("pipe error answers", settings_.maxPipeErrorTasks, 1);

  // Pipe offers are taken one at a time.
  std::mutex offerMu_;

  // Set-ups under way, per peer; a record lives while its set-up runs or is
  // awaited.
  struct SetUp {
    bool running = false;
    size_t waiters = 0;
  };
  mutable std::mutex setUpMu_;
  std::condition_variable setUpCv_;
  std::unordered_map<utils::Bytes, SetUp> setUps_;
};

// Installs the layer on mc: its E2EHooks and the handlers of 130 to 133
// (point to point) and 134 (class 6).
void RegisterSecurityHandlers(MessageCenter& mc, const std::shared_ptr<SecuritySession>& s);

}  // namespace marvok::message_center
