// The network area: the one object through which the layers above use the
// network. An `Area` owns its TCP engine, node table, message center,
// end-to-end sessions, multicast, virtual-node manager and center and its SQL
// store, and wires them together; it re-implements none of them.
//
// Life: `NewArea` builds everything and starts only the tasks of the parts it
// owns (virtual-node loops, multicast receive loop, duplicate-filter
// scheduler); `StartUP` starts the five upkeep loops (four tasks and the
// purge's timer), listens and joins the seeds; `Destroy` ends it all and is
// final (a second call does nothing).
// The loops hold the Area alive until `Destroy`: call it to release one.
// The node's timer service (`AreaSettings::timers`, else the Area's own) is
// shared with the node's other units; `Destroy` ends the Area's timers on
// it and waits for a purge under way.
//
// Threads: every public operation is safe from any thread. No handler,
// callback, send or I/O runs under one of the Area's locks. Handlers
// registered with the Register_* operations must stay callable as long as
// the Area lives.
//
// Process-wide values (`MsgChannl`, `netSpeedMap`, `sys_mapping`, the seed
// book) have one process default; `AreaSettings` can give an Area its own,
// so that several nodes run in one process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "keystore/keystore_interface.h"
#include "marvok/addr_manager/addr_manager.h"
#include "marvok/auth.h"
#include "marvok/config/config.h"
#include "marvok/engine/engine.h"
#include "marvok/global/global.h"
#include "marvok/message_center/message_center.h"
#include "marvok/message_center/multicast.h"
#include "marvok/message_center/security_session.h"
#include "marvok/nodeStore/node.h"
#include "marvok/nodeStore/node_manager.h"
#include "marvok/sqlite3_db/sqlite3_db.h"
#include "marvok/upnp/upnp.h"
#include "marvok/virtual_node/manager/vnode_center.h"
#include "marvok/virtual_node/vnode.h"
#include "utils/backoff.h"
#include "utils/bounded_pool.h"
#include "utils/chan.h"
#include "utils/context.h"
#include "utils/limiter.h"
#include "utils/result.h"
#include "utils/timer_scope.h"

namespace marvok {

using nodeStore::AddressNet;
using message_center::AddressNetExtend;

// Kinds of a received chat message (`MessageVO::Cate`).
inline constexpr int MsgTextId = 1;
inline constexpr int MsgEmotId = 2;
inline constexpr int MsgPicId = 3;
inline constexpr int MsgFileId = 4;
inline constexpr int MsgVedioId = 5;
inline constexpr int MsgLinkId = 6;
inline constexpr int MsgPayId = 7;

// A received friend text message, as posted on `MsgChannl`.
struct MessageVO {
  std::string Name;
  std::string Id;       // the sender's id in Base58
  int64_t Index = 0;    // receipt time, Unix seconds
  std::string Time;     // receipt time, local, "YYYY-MM-DD hh:mm:ss"
  std::string Content;  // the text
  std::string Path;
  std::string FileName;
  int64_t Size = 0;
  int Cate = 0;
  int64_t DBID = 0;  // message-log row id, 0 when none was written
};

inline constexpr size_t MsgChannl_size = 10000;
// Most bytes of text that `MsgChannl` holds at once (8 MiB).
inline constexpr size_t MsgChannl_bytes = 8u << 20;

// The queue of received friend texts: at most `capacity` items and
// `maxBytes` bytes of their texts. A post over either bound is refused: the
// newest text is the one dropped, those queued stay. Safe from any thread.
class MessageVOChan {
 public:
  using Clock = utils::Chan<std::shared_ptr<MessageVO>>::Clock;
  using Item = std::shared_ptr<MessageVO>;

  explicit MessageVOChan(size_t capacity, size_t maxBytes = MsgChannl_bytes) : ch_(capacity), max_(maxBytes) {}

  // Posts without waiting; false when full (by count or bytes) or closed.
  bool TrySend(Item v) {
    const size_t cost = Cost(v);
    size_t cur = bytes_.load();
    do {
      if (cost > max_ || cur > max_ - cost) return false;
    } while (!bytes_.compare_exchange_weak(cur, cur + cost));
    if (ch_.TrySend(std::move(v))) return true;
    bytes_.fetch_sub(cost);
    return false;
  }
  std::optional<Item> Recv(std::optional<Clock::time_point> deadline = std::nullopt,
                           const utils::Context::Ptr& ctx = nullptr) {
    return taken(ch_.Recv(deadline, ctx));
  }
  std::optional<Item> RecvFor(Clock::duration d, const utils::Context::Ptr& ctx = nullptr) {
    return taken(ch_.RecvFor(d, ctx));
  }
  std::optional<Item> TryRecv() { return taken(ch_.TryRecv()); }
  void Close() { ch_.Close(); }
  bool Closed() const { return ch_.Closed(); }
  size_t Size() const { return ch_.Size(); }
  size_t Capacity() const { return ch_.Capacity(); }
  // Bytes of text held now, and the bound.
  size_t Bytes() const { return bytes_.load(); }
  size_t MaxBytes() const { return max_; }

 private:
  static size_t Cost(const Item& v) {
    if (!v) return 0;
    return v->Name.size() + v->Id.size() + v->Time.size() + v->Content.size() + v->Path.size() + v->FileName.size();
  }
  std::optional<Item> taken(std::optional<Item> v) {
    if (v) bytes_.fetch_sub(Cost(*v));
    return v;
  }

  utils::Chan<Item> ch_;
  const size_t max_;
  std::atomic<size_t> bytes_{0};
};

// Per-peer transfer figures; nothing in the node writes them yet, a close
// forgets the peer's entry.
class NetSpeedMap {
 public:
  void Store(const std::string& id, int64_t bytesPerSecond);
  std::optional<int64_t> Load(const std::string& id) const;
  void DelNodeAddrSpeed(const std::string& id);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> m_;
};

// Package values (process defaults).
MessageVOChan& MsgChannl();
NetSpeedMap& netSpeedMap();
upnp::Upnp& sys_mapping();
// Removes every port mapping recorded in sys_mapping.
void Reclaim();

// Periods and parts of one Area. The defaults are the running node's; tests
// shorten the periods.
struct AreaSettings {
  using Duration = std::chrono::steady_clock::duration;

  // Pause after each neighbour query, and the re-check of an empty table.
  Duration discoverPace = std::chrono::seconds(1);
  // Rest of the discovery loop after a stable pass.
  Duration discoverRest = std::chrono::seconds(300);
  // Period of the message-cache purge, and the age of the rows it removes.
  Duration cleanMessageCachePeriod = std::chrono::seconds(3600);
  int64_t msgCacheTimeOver = config::MsgCacheTimeOver;
  // Waits between reconnect attempts after losing the way into the network;
  // the last one repeats.
  std::vector<Duration> reconnectBackoff = {std::chrono::seconds(1),  std::chrono::seconds(2),
                                            std::chrono::seconds(4),  std::chrono::seconds(8),
                                            std::chrono::seconds(16), std::chrono::seconds(32),
                                            std::chrono::seconds(64)};
  // Wait for a machine-id answer.
  std::chrono::nanoseconds machineIdWait = std::chrono::seconds(10);
  // Host of the listener.
  std::string listenHost = "0.0.0.0";
  // Bounds on neighbour lists (114) from peers: entries taken from one list
  // (a true list holds at most one node per slot), how long one list may
  // wait for the one before it, how long one list may spend dialling, and
  // how many lists may wait at once (more are dropped; the same bound holds
  // for node notices, 122, being taken in at once).
  size_t neighbourListMax = 256;
  Duration neighbourListWait = std::chrono::seconds(30);
  Duration neighbourListBudget = std::chrono::seconds(60);
  int neighbourListWaiters = 16;

  // Folder of the SQL store ("sqlite3.db").
  std::string confDir = addr_manager::DefaultConfDir;
  // Seed book; null: the process-wide one.
  std::shared_ptr<addr_manager::AddrBook> addrBook;
  // Queue of received text messages; null: the process-wide MsgChannl.
  std::shared_ptr<MessageVOChan> msgChannl;
  // An engine made elsewhere (shared through a `Global`); null: a new one.
  std::shared_ptr<engine::Engine> sharedEngine;
  // The steady time of the area's loops (discovery pace and rest, the
  // message-cache purge, reconnect waits); null: the real clock.
  std::shared_ptr<utils::SteadyClock> clock;
  // The node's one timer service: the area's periodic work runs on it, and
  // the node's other units (the election, the pullers) are given it too.
  // Null: the area makes one from `clock`. When set, its clock is the
  // area's (`clock` is not read).
  std::shared_ptr<utils::TimerService> timers;

  // Settings of the owned parts.
  engine::EngineSettings engine;
  AuthSettings auth;
  message_center::MessageCenterSettings messageCenter;
  message_center::MulticastSettings multicast;
  message_center::SecuritySessionSettings security;
  virtual_node::Settings vnode;
  virtual_node::manager::CenterSettings vnodeCenter;
};

// The latch that tells the neighbour set has first been stable: set once
// and read by every later waiter; closed by Destroy, which releases waiters.
class AutonomyLatch;

class Area : public std::enable_shared_from_this<Area> {
 public:
  using MsgHandler = message_center::MsgHandler;
  using Content = std::optional<utils::Bytes>;
  using Timeout = std::chrono::nanoseconds;

  // Builds an Area: the node id from the key store's signing key (its error,
  // e.g. "password fail", unchanged), engine, node table, message center,
  // end-to-end sessions, multicast, virtual-node parts and the SQL store in
  // settings.confDir. Starts no listener and dials nothing.
  static utils::Result<std::shared_ptr<Area>> NewArea(const utils::Bytes& areaName,
                                                      std::shared_ptr<keystore::KeystoreInterface> key,
                                                      const std::string& pwd, AreaSettings settings = {});
  ~Area();
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  // ---- creation and start-up ----

  // Records the own address and port, starts the five loops, listens (port,
  // or the first free one of the next 99) and, unless isFirst, dials every
  // seed once. Call once.
  void StartUP(bool isFirst, const std::string& addr, uint16_t port);
  // As StartUP over the engine of g (the Area must have been made over it,
  // settings.sharedEngine); address and port come from that engine.
  void StartUPGlobal(bool isFirst, global::Global& g);
  // Handshake, close callback, core messages, then the port search. True
  // when listening.
  bool StartEngine(const std::shared_ptr<utils::Chan<bool>>& isOnline);
  // Dials every seed not yet connected; true when this call joined one.
  bool startUp();
  bool connectNet(const std::string& ip, uint16_t port);
  // What a closed session means to the Area (installed on the engine).
  void closeConnCallback(const std::string& name);
  // Retries the seeds by the backoff until one is joined; one task at a time.
  void reConnect(const utils::Context::Ptr& ctx);
  // Blocks until the neighbour set has first been stable, or Destroy.
  void WaitAutonomyFinish();
  // The same, bounded: true when stable (false on time-out or Destroy).
  bool WaitAutonomyFinishFor(std::chrono::steady_clock::duration d);
  void WaitAutonomyFinishVnode();
  void ShutdownCallback();

  // The five loops from StartUP. The first four wait on queues and on sends
  // and dials, so each has a task of its own; the message-cache purge is
  // periodic, so it is a timer on the node's timer service that runs one
  // purge (this call) on the upkeep task each period.
  void read(const utils::Context::Ptr& ctx);
  void getNearSuperIP(const utils::Context::Ptr& ctx);
  void SendNearLogicSuperIP(const utils::Context::Ptr& ctx);
  void readOutCloseConnName(const utils::Context::Ptr& ctx);
  void loopCleanMessageCache(const utils::Context::Ptr& ctx);

  // ---- identity and state ----

  AddressNet GetNetId() const;
  nodeStore::IdInfo GetIdInfo() const;
  nodeStore::Node GetNodeSelf() const;
  bool CheckOnline() const;
  bool CheckRepeatHash(const utils::Bytes& sendHash);

  // ---- network control ----

  void SetDiscoverPeer(const std::vector<std::string>& hosts);
  void SetDiscoverPeer(const std::string& host);
  void SetNetTypeToTest();
  bool ReconnectNet();
  utils::Result<std::shared_ptr<engine::Session>> AddConnect(const std::string& ip, uint16_t port);
  bool AddWhiteList(const AddressNet& addr);
  bool RemoveWhiteList(const AddressNet& addr);
  void CloseVnode();
  void CloseNet();
  // Ends the area: no reconnect, engine destroyed, duplicate filter stopped,
  // root context cancelled, autonomy latch closed. Final; idempotent.
  void Destroy();

  // ---- messaging (forwarded unchanged to the message center) ----

  void Register_neighbor(uint64_t msgid, MsgHandler handler);
  void Register_multicast(uint64_t msgid, MsgHandler handler);
  void Register_search_super(uint64_t msgid, MsgHandler handler);
  void Register_search_all(uint64_t msgid, MsgHandler handler);
  void Register_p2p(uint64_t msgid, MsgHandler handler);
  void Register_p2pHE(uint64_t msgid, MsgHandler handler);
  void Register_vnode_search(uint64_t msgid, MsgHandler handler);
  void Register_vnode_p2pHE(uint64_t msgid, MsgHandler handler);

  message_center::SendResult SendNeighborMsg(uint64_t msgid, const AddressNet& recvid, const Content& content);
  message_center::WaitResult SendNeighborMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                        const Content& content, Timeout timeout);
  utils::Error SendNeighborReplyMsg(const message_center::Message& message, uint64_t msgid, const Content& content,
                                    const std::shared_ptr<engine::Session>& session);
  utils::Error SendMulticastMsg(uint64_t msgid, const Content& content);
  utils::Error BroadcastsAll(uint64_t msgid, uint64_t p2pMsgid, const std::vector<AddressNet>& whiltlistNodes,
                             const std::vector<AddressNet>& superNodes, const std::vector<AddressNet>& proxyNodes,
                             const utils::Bytes& hash);
  message_center::SendResult SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid, const Content& content);
  message_center::WaitResult SendSearchSuperMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                           const Content& content, Timeout timeout);
  utils::Error SendSearchSuperReplyMsg(const message_center::Message& message, uint64_t msgid,
                                       const Content& content);
  message_center::SendResult SendSearchAllMsg(uint64_t msgid, const AddressNet& recvid, const Content& content);
  utils::Error SendSearchAllReplyMsg(const message_center::Message& message, uint64_t msgid, const Content& content);
  message_center::P2pSendResult SendP2pMsg(uint64_t msgid, const AddressNet& recvid, const Content& content);
  message_center::P2pWaitResult SendP2pMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                      const Content& content, Timeout timeout);
  message_center::SendResult SendP2pMsgEX(uint64_t msgid, const AddressNet& recvid, const AddressNet& recvSuperId,
                                          const Content& content);
  utils::Error SendP2pReplyMsg(const message_center::Message& message, uint64_t msgid, const Content& content);
  message_center::P2pSendResult SendP2pMsgHE(uint64_t msgid, const AddressNet& recvid, const Content& content);
  message_center::P2pWaitResult SendP2pMsgHEWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                        const Content& content, Timeout timeout);
  utils::Error SendP2pReplyMsgHE(const message_center::Message& message, uint64_t msgid, const Content& content);
  message_center::SendResult SendVnodeSearchMsg(uint64_t msgid, const AddressNetExtend& sendVnodeid,
                                                const AddressNetExtend& recvVnodeid, const Content& content);
  message_center::WaitResult SendVnodeSearchMsgWaitRequest(uint64_t msgid, const AddressNetExtend& sendVnodeid,
                                                           const AddressNetExtend& recvVnodeid,
                                                           const Content& content, Timeout timeout);
  utils::Error SendVnodeSearchReplyMsg(const message_center::Message& message, uint64_t msgid,
                                       const Content& content, const std::shared_ptr<engine::Session>& session);
  message_center::SendResult SendVnodeP2pMsgHE(uint64_t msgid, const AddressNetExtend& sendVnodeid,
                                               const AddressNetExtend& recvVnodeid, const Content& content);
  utils::Error SendVnodeP2pReplyMsgHE(const message_center::Message& message, uint64_t msgid,
                                      const Content& content, const std::shared_ptr<engine::Session>& session);

  // ---- core node messages ----

  // Routing classes on the engine, then 110, 111, 113, 114, 122, 128, 112,
  // 129, 130 to 134, 135, 136.
  void RegisterCoreMsg();
  void findSuperID(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                   const message_center::Message& m);
  void findSuperID_recv(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                        const message_center::Message& m);
  void GetNearSuperAddr(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                        const message_center::Message& m);
  void GetNearSuperAddr_recv(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                             const message_center::Message& m);
  void MulticastOnline_recv(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                            const message_center::Message& m);
  void AskCloseConn_recv(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                         const message_center::Message& m);
  void TextMsg(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
               const message_center::Message& m);
  void TextMsg_recv(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                    const message_center::Message& m);
  void SearchNode(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                  const message_center::Message& m);
  void SearchNode_recv(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p,
                       const message_center::Message& m);
  // The target's machine id (135/136, waiting settings.machineIdWait); 0
  // when it cannot be had, and for the own id.
  int64_t GetNodeMachineID(const AddressNet& id);

  // ---- observation (tests, diagnostics) ----

  bool Destroyed() const { return destroy.load(); }
  // Whether a reconnect task runs now, and how many have started.
  bool Reconnecting() const;
  uint64_t ReconnectTasksStarted() const { return reconnectTasks_.load(); }
  uint64_t ReconnectAttempts() const { return reconnectAttempts_.load(); }
  // Stable reports of the discovery loop so far.
  uint64_t AutonomyReports() const { return autonomyReports_.load(); }
  std::optional<AddressNet> GetSuperPeerId() const;
  const AreaSettings& Settings() const { return settings_; }
  // The node's timer service (settings.timers or the area's own); the area's
  // own timers on it end with Destroy.
  const std::shared_ptr<utils::TimerService>& Timers() const { return timers_; }
  addr_manager::AddrBook& AddrBook() const { return *addrBook_; }
  MessageVOChan& MsgChannlOf() const { return *msgChannl_; }

  // ---- the record ----

  const utils::Bytes AreaName;
  const std::shared_ptr<keystore::KeystoreInterface> Keystore;
  const std::string Pwd;  // left empty; nothing reads it
  std::shared_ptr<nodeStore::NodeManager> NodeManager;
  std::shared_ptr<message_center::MessageCenter> MessageCenter;
  std::shared_ptr<engine::Engine> SessionEngine;
  std::shared_ptr<virtual_node::VnodeManager> Vm;
  std::shared_ptr<virtual_node::manager::VnodeCenter> Vc;
  // The parts wired in beside the message center.
  std::shared_ptr<message_center::SecuritySession> Security;
  std::shared_ptr<message_center::Multicast> Multicast;
  std::shared_ptr<sqlite3_db::Store> Store;

  utils::Context::Ptr contextRoot;
  void canceRoot();

 private:
  Area(utils::Bytes areaName, std::shared_ptr<keystore::KeystoreInterface> key, AreaSettings settings);

  // Steps 1 to 5 of a listed node (114 and 122); false where the 114
  // handler goes on with the next node.
  enum class TakeIn { next, done };
  TakeIn takeInNode(const nodeStore::Node& node, const char* replaceText);
  // True when the engine holds a session of that name that has not ended.
  bool liveSession(const std::string& name) const;
  // Whether the engine holds any session that has not ended.
  bool holdsSession() const;
  // Whether the super peer is set and its session has not ended.
  bool hasWayIn() const;
  // After dials that all failed: with no session at all, the reconnect task
  // dials the seeds again by the backoff until one takes this node.
  void reseedIfAlone();
  // Dials every seed not yet connected, with the seeds dropped from the book
  // for "netid different" when alsoRefused; true when one was joined.
  bool dialSeeds(bool alsoRefused);
  std::vector<std::string> refusedSeeds() const;
  static constexpr size_t kRefusedSeedsMax = 64;
  mutable std::mutex seedsMu_;
  std::set<std::string> refusedSeeds_;  // "host:port"
  // The own address and port, read under selfLock_.
  std::pair<std::string, uint16_t> selfHostPort() const;
  void startLoops();
  // Encodes node records as a NodeRepeated list.
  static utils::Result<utils::Bytes> nodesProto(const std::vector<nodeStore::Node>& nodes);

  const AreaSettings settings_;
  const std::shared_ptr<utils::TimerService> timers_;  // the node's
  const std::shared_ptr<utils::SteadyClock> clock_;     // timers_'s
  // The area's timed work on timers_ (the message-cache purge), and the
  // upkeep that it hands on because it touches the disk: one task at most,
  // none held at rest. Both end in Destroy.
  const std::shared_ptr<utils::TimerService> areaTimers_;
  utils::BoundedPool upkeep_{UpkeepPool()};
  static utils::BoundedPoolOptions UpkeepPool();
  void schedulePurge();
  std::shared_ptr<addr_manager::AddrBook> addrBook_;
  std::shared_ptr<MessageVOChan> msgChannl_;
  // Serializes the first text of a sender, so that one row is made for it.
  std::mutex friendRowLock_;
  std::atomic<uint64_t> textsDropped_{0};

  std::timed_mutex GetNearSuperAddr_recvLock;
  // Neighbour lists (114) waiting for their turn, and node notices (122)
  // being taken in: neighbourListWaiters each.
  utils::Limiter neighbourListsWaiting_{"neighbour lists waiting", [this] { return waitersBound(); }};
  utils::Limiter onlineNoticesInFlight_{"node notices at once", [this] { return waitersBound(); }};
  size_t waitersBound() const { return static_cast<size_t>(std::max(0, settings_.neighbourListWaiters)); }
  bool isStartCore = false;
  std::shared_ptr<utils::Chan<bool>> isOnline;
  mutable std::mutex reconnLock;
  bool isReconn = false;
  std::atomic<bool> destroy{false};
  std::atomic<bool> destroyed_{false};  // Destroy has run
  std::shared_ptr<utils::BackoffTimerChan> findNearNodeTimer;
  std::shared_ptr<AutonomyLatch> autonomy_;
  // Guards writes of the own address and port (and reads from outside the
  // handshake, which starts only after they are written).
  mutable std::mutex selfLock_;
  std::mutex startMu_;  // serialises StartUP and Destroy
  bool started_ = false;

  // Peers this node is dialling now, for the handshake's choice between two
  // crossing connections: a count per id when known, and one per
  // "host:port" dialled (a seed's id is learnt only in its handshake).
  mutable std::mutex diallingMu_;
  std::unordered_map<std::string, int> dialling_;
  bool Dialling(const AddressNet& id, const std::string& listensAt) const;
  // Every dial of the Area goes through here.
  utils::Result<std::shared_ptr<engine::Session>> dialPeer(const std::optional<AddressNet>& id,
                                                           const std::string& ip, uint16_t port);

  std::atomic<uint64_t> reconnectTasks_{0};
  std::atomic<uint64_t> reconnectAttempts_{0};
  std::atomic<uint64_t> autonomyReports_{0};
};

// The same as Area::NewArea.
utils::Result<std::shared_ptr<Area>> NewArea(const utils::Bytes& areaName,
                                             std::shared_ptr<keystore::KeystoreInterface> key, const std::string& pwd,
                                             AreaSettings settings = {});

// Port i of the port search from start (i = 0 .. 99), wrapping past 65535.
uint16_t PortSearchAt(uint16_t start, uint32_t i);
inline constexpr uint32_t PortSearchTries = 100;

}  // namespace marvok
