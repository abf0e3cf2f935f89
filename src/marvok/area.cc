/*
 * Runs one network node: it builds the layers over the node's key, listens, joins by dialling
 * seeds, keeps looking for nearer peers and dials again after a loss. Creation wires the parts in
 * dependency order; start-up then launches four background tasks, opens the listener and dials.
 * When a connection closes, the engine calls back, the peer's record is dropped and, if no super
 * peer is left, a reconnect task starts. The tasks share one cancellable context that Destroy
 * ends, and a destroyed area cannot be started again. The messaging methods at the end hand their
 * arguments to the message centre or to multicast.
 */
#include "marvok/area.h"

#include <algorithm>
#include <charconv>

#include "marvok/engine/log.h"
#include "marvok/engine/session_conn.h"
#include "marvok/engine/socket.h"
#include "marvok/nodeStore/logic_ids.h"
#include "marvok/nodeStore/settings.h"
#include "utils/go.h"

namespace marvok {

using utils::Bytes;
using utils::Error;

// ---- package values ----

void NetSpeedMap::Store(const std::string& id, int64_t bytesPerSecond) {
  std::lock_guard lk(mu_);
  m_[id] = bytesPerSecond;
}

std::optional<int64_t> NetSpeedMap::Load(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void NetSpeedMap::DelNodeAddrSpeed(const std::string& id) {
  std::lock_guard lk(mu_);
  m_.erase(id);
}

size_t NetSpeedMap::Size() const {
  std::lock_guard lk(mu_);
  return m_.size();
}

// Made on first use and not deleted, so it can still be used while other static objects are being
// destroyed at exit. The same holds for the two accessors below.
MessageVOChan& MsgChannl() {
  static MessageVOChan* ch = new MessageVOChan(MsgChannl_size);
  return *ch;
}

NetSpeedMap& netSpeedMap() {
  static NetSpeedMap* m = new NetSpeedMap();
  return *m;
}

upnp::Upnp& sys_mapping() {
  static upnp::Upnp* u = new upnp::Upnp();
  return *u;
}

void Reclaim() { sys_mapping().Reclaim(); }

// Wraps past the top of the port range: start 65535 gives 65535 for i = 0, then 0 for i = 1 and 1
// for i = 2.
uint16_t PortSearchAt(uint16_t start, uint32_t i) { return static_cast<uint16_t>((start + i) % 65536); }

// ---- the autonomy latch ----

class AutonomyLatch {
 public:
  // Posts the token unless one is there or the latch is closed.
  void Post() {
    // Shared mode is enough here: senders may overlap, and the lock only has to keep Close from
    // running during a send. With room for one token, a second post changes nothing.
    std::shared_lock lk(lock_);
    ch_.TrySend(true);
  }
  // Waits for the token (no lock held while waiting) and puts it back. True
  // when the token came, false on the deadline or when closed.
  bool Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Waiting under the lock would block Close, which needs it exclusively and is what wakes a
    // waiter that has no deadline.
    auto v = ch_.Recv(deadline);
    if (!v) return false;
    std::shared_lock lk(lock_);
    // Putting the token back makes this a latch and not a queue: one Post releases all current
    // waiters in turn, and later callers pass at once.
    ch_.TrySend(true);
    return true;
  }
  void Close() {
    std::unique_lock lk(lock_);
    ch_.Close();
  }

 private:
  std::shared_mutex lock_;  // autonomyFinishChanLock
  utils::Chan<bool> ch_{1};  // autonomyFinishChan
};

namespace {

// The virtual-node layer's view of the latch; holds the latch, not the Area.
class LatchWaiter : public virtual_node::AutonomyFinish {
 public:
  explicit LatchWaiter(std::shared_ptr<AutonomyLatch> l) : latch_(std::move(l)) {}
  void WaitAutonomyFinish() override { latch_->Wait(std::nullopt); }

 private:
  std::shared_ptr<AutonomyLatch> latch_;
};

// A decimal port text, 0 to 65535.
std::optional<uint16_t> ParsePort(const std::string& s) {
  // The length limit keeps v below 100000, so it cannot overflow. "00080" gives 80, while "70000"
  // fails the range test and "80x" fails because parsing stops before the end of the text.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

// ---- creation ----

Area::Area(Bytes areaName, std::shared_ptr<keystore::KeystoreInterface> key, AreaSettings settings)
    : AreaName(std::move(areaName)),
      Keystore(std::move(key)),
      settings_(std::move(settings)),
      timers_(settings_.timers ? settings_.timers
                               : (settings_.clock ? settings_.clock : utils::SteadyClock::Real())->NewTimers("node")),
      clock_(timers_->SharedClock()),
      areaTimers_(utils::TimerScope::New(timers_)) {
  addrBook_ = settings_.addrBook;
  // The empty deleter makes this a pointer without ownership: the process-wide book must outlive
  // the area and must not be deleted with it. The default message channel is wrapped in the same
  // way.
  if (!addrBook_) addrBook_ = std::shared_ptr<addr_manager::AddrBook>(&addr_manager::DefaultBook(), [](auto*) {});
  msgChannl_ = settings_.msgChannl;
  if (!msgChannl_) msgChannl_ = std::shared_ptr<MessageVOChan>(&MsgChannl(), [](auto*) {});
}

// Creates the area without starting it: nothing listens or dials until StartUP or StartUPGlobal.
// The steps that can return an error come before the Area object exists, so a failed call has no
// half-built area to take down.
utils::Result<std::shared_ptr<Area>> Area::NewArea(const Bytes& areaName,
                                                   std::shared_ptr<keystore::KeystoreInterface> key,
                                                   const std::string& pwd, AreaSettings settings) {
  if (!key) return {nullptr, Error("no key store")};
  auto root = utils::Context::WithCancel(nullptr);
  auto [netKey, kerr] = key->GetNetAddr(pwd);
  if (kerr) return {nullptr, kerr};
  const AddressNet addr = nodeStore::BuildAddr(netKey.PublicKey);
  // Read before settings is moved into the area below; from then on the settings are reached
  // through s.
  std::shared_ptr<engine::Engine> eng = settings.sharedEngine;
  if (!eng) eng = engine::Engine::NewEngine(nodeStore::B58String(addr), settings.engine);
  auto [nm, nerr] = nodeStore::NewNodeManager(*key, pwd);
  if (nerr) return {nullptr, nerr};

  std::shared_ptr<Area> a(new Area(areaName, key, std::move(settings)));
  const AreaSettings& s = a->settings_;
  a->NodeManager = nm;
  a->SessionEngine = eng;
  a->contextRoot = root;
  // Room for one signal: connectNet reports "online" with TrySend, so a report nobody has
  // collected yet does not hold it up.
  a->isOnline = std::make_shared<utils::Chan<bool>>(1);
  // A single wait in the list, so each rest between discovery rounds has the same length unless
  // Release cuts it short.
  a->findNearNodeTimer = utils::NewBackoffTimerChan({s.discoverRest}, a->clock_);
  a->autonomy_ = std::make_shared<AutonomyLatch>();

  // The order follows the arguments: the message centre takes the virtual-node manager, and the
  // virtual-node centre takes both. The manager is given the latch through LatchWaiter, so it can
  // wait for discovery without knowing the area.
  a->Vm = virtual_node::NewVnodeManager(*nm, root, std::make_shared<LatchWaiter>(a->autonomy_), s.vnode);
  a->MessageCenter = message_center::MessageCenter::NewMessageCenter(nm, eng, a->Vm, key, root, s.messageCenter);
  a->Vc = virtual_node::manager::NewVnodeCenter(a->MessageCenter, nm, eng, a->Vm, root, s.vnodeCenter);

  // End-to-end sessions of the encrypted class.
  a->Security = message_center::SecuritySession::New(a->MessageCenter, s.security);
  message_center::RegisterSecurityHandlers(*a->MessageCenter, a->Security);

  // The SQL store of this node, then multicast over its message cache.
  a->Store = std::make_shared<sqlite3_db::Store>();
  // A store that does not open is logged and creation goes on; the caller still gets an area and
  // no error.
  if (Error err = a->Store->Open(sqlite3_db::DBPathIn(s.confDir)))
    MLOG_E("open sqlite3 store %s: %s", sqlite3_db::DBPathIn(s.confDir).c_str(), err.c_str());
  a->Multicast = message_center::Multicast::New(a->MessageCenter, a->Store, s.multicast);
  a->Multicast->Start(root);
  return {a, {}};
}

utils::Result<std::shared_ptr<Area>> NewArea(const Bytes& areaName, std::shared_ptr<keystore::KeystoreInterface> key,
                                             const std::string& pwd, AreaSettings settings) {
  return Area::NewArea(areaName, std::move(key), pwd, std::move(settings));
}

// The store is closed last because the purge job uses it and Destroy waits for that job. While
// this runs, the weak pointers held by the engine's callbacks no longer lock, so closing sessions
// do not call back into the area.
Area::~Area() {
  Destroy();
  if (Store) Store->Close();
}

void Area::canceRoot() {
  if (contextRoot) contextRoot->Cancel();
}

// ---- start-up ----

std::pair<std::string, uint16_t> Area::selfHostPort() const {
  // Both values are read under one lock, so a caller gets a matching pair even while StartEngine
  // records the port it found.
  std::lock_guard lk(selfLock_);
  return {NodeManager->NodeSelf->Addr, NodeManager->NodeSelf->TcpPort};
}

void Area::startLoops() {
  // Each task owns a reference to the area. A started area therefore lives on after its users drop
  // their pointers, until Destroy cancels the context and the loops return.
  auto self = shared_from_this();
  auto ctx = contextRoot;
  utils::Go([self, ctx] { self->read(ctx); });
  utils::Go([self, ctx] { self->getNearSuperIP(ctx); });
  utils::Go([self, ctx] { self->SendNearLogicSuperIP(ctx); });
  utils::Go([self, ctx] { self->readOutCloseConnName(ctx); });
  schedulePurge();
}

utils::BoundedPoolOptions Area::UpkeepPool() {
  // One thread and no queue: work submitted while a job is running is turned away, so slow purges
  // cannot pile up.
  utils::BoundedPoolOptions o;
  o.name = "area upkeep";
  o.threads = 1;
  o.queued = 0;
  return o;
}

void Area::StartUP(bool isFirst, const std::string& addr, uint16_t port) {
  {
    // Destroy takes the same lock to set its flag, so it comes either before the start, which then
    // does nothing, or after the listener has been set up.
    std::lock_guard lk(startMu_);
    if (started_ || destroyed_) return;
    started_ = true;
    destroy = false;
    MLOG_I("Local netid is: %s", nodeStore::B58String(GetNetId()).c_str());
    // Written before the listener exists, so no handshake reads it mid-change.
    {
      std::lock_guard slk(selfLock_);
      NodeManager->NodeSelf->Addr = addr;
      NodeManager->NodeSelf->TcpPort = port;
    }
    startLoops();
    StartEngine(isOnline);
  }
  // Dialling runs outside startMu_ because it can take long and Destroy must be able to interrupt
  // it. The first node of a network has nobody to dial. The result of StartEngine is not used: a
  // node without a listener still dials out.
  if (!isFirst && !startUp()) reseedIfAlone();
}

// The same start as StartUP, except that host and port come from g and the area is entered in g.
// The two share started_, so only the first call of either has an effect.
void Area::StartUPGlobal(bool isFirst, global::Global& g) {
  {
    std::lock_guard lk(startMu_);
    if (started_ || destroyed_) return;
    started_ = true;
    destroy = false;
    MLOG_I("Local netid is: %s", nodeStore::B58String(GetNetId()).c_str());
    // The engine was fixed when the area was created, so a mismatch can only be reported here, not
    // corrected.
    if (g.GetEngine() != SessionEngine)
      MLOG_E("area was not made over the shared engine; it keeps its own");
    auto [host, port] = g.GetTcpHost();
    {
      std::lock_guard slk(selfLock_);
      NodeManager->NodeSelf->Addr = host;
      NodeManager->NodeSelf->TcpPort = port;
    }
    g.AddArea({AreaName, host, port});
    startLoops();
    StartEngine(isOnline);
  }
  if (!isFirst && !startUp()) reseedIfAlone();
}

bool Area::StartEngine(const std::shared_ptr<utils::Chan<bool>>& online) {
  // The engine keeps these callbacks and the area holds the engine, so strong pointers would tie
  // the two in a cycle. A callback that arrives after the area has gone finds nothing to lock and
  // does nothing.
  std::weak_ptr<Area> weak = weak_from_this();
  std::weak_ptr<virtual_node::manager::VnodeCenter> wvc = Vc;
  Auth::NoticeAddNodeFn vc = [wvc](const AddressNet& id) {
    if (auto c = wvc.lock()) c->NoticeAddNode(id);
  };
  AuthSettings as = settings_.auth;
  // Lets the handshake ask whether this node is itself dialling the same peer at that moment. An
  // area that no longer exists answers no.
  as.dialling = [weak](const AddressNet& id, const std::string& listensAt) {
    auto a = weak.lock();
    return a && a->Dialling(id, listensAt);
  };
  SessionEngine->SetAuth(Auth::NewAuth(AreaName, NodeManager, SessionEngine, vc, online, as));
  SessionEngine->SetCloseCallback([weak](const std::string& name) {
    if (auto a = weak.lock()) a->closeConnCallback(name);
  });
  // Authentication, the close callback and the message handlers are all in place before the port
  // opens, so the first accepted session already finds them.
  RegisterCoreMsg();

  const uint16_t start = selfHostPort().second;
  for (uint32_t i = 0; i < PortSearchTries; ++i) {
    const uint16_t port = PortSearchAt(start, i);
    // A port that cannot be opened moves the search to the next one. With start 9000, and 9000 and
    // 9001 taken, the third try opens 9002.
    auto [lis, err] = engine::ListenTCP4(settings_.listenHost, port);
    if (err) {
      MLOG_D("listen %s:%u: %s", settings_.listenHost.c_str(), port, err.c_str());
      continue;
    }
    // The port is recorded before the first accept, so accepted handshakes
    // never read it while it changes.
    if (!config::Init_IsMapping) {
      std::lock_guard slk(selfLock_);
      NodeManager->NodeSelf->TcpPort = lis->Port();
    }
    MLOG_D("Listen to an IP：%s", lis->Addr().c_str());
    SessionEngine->ListenByListener(lis, true);
    return true;
  }
  MLOG_E("no free port from %u in %u tries; not listening", start, PortSearchTries);
  return false;
}

// The first pass leaves out refused seeds; only the reconnect task adds them.
bool Area::startUp() { return dialSeeds(false); }

std::vector<std::string> Area::refusedSeeds() const {
  std::lock_guard lk(seedsMu_);
  return {refusedSeeds_.begin(), refusedSeeds_.end()};
}

// One pass over the whole list, which goes on after a success so that the node joins through as
// many seeds as it can. True means that at least one dial of this pass joined; seeds that were
// already connected do not count.
bool Area::dialSeeds(bool alsoRefused) {
  auto addrs = addrBook_->LoadAddrForAll();
  if (alsoRefused) {
    auto more = refusedSeeds();
    addrs.insert(addrs.end(), more.begin(), more.end());
  }
  if (addrs.empty()) return false;
  auto [selfAddr, selfPort] = selfHostPort();
  bool joined = false;
  for (const auto& a : addrs) {
    // Tested between dials, so a Destroy during a long list takes effect after the current dial.
    if (destroy) break;
    auto [hp, err] = engine::SplitHostPort(a);
    // An entry that is malformed, has a bad port or names this node itself is skipped without
    // spoiling the rest of the pass.
    if (err) continue;
    auto port = ParsePort(hp.second);
    if (!port) continue;
    if (hp.first == selfAddr && *port == selfPort) continue;
    // The load keeps repeated addresses. A second copy of a seed is dropped here once its first
    // dial has left a session.
    if (SessionEngine->GetSessionByHost(engine::JoinHostPort(hp.first, *port))) continue;
    if (connectNet(hp.first, *port)) joined = true;
  }
  return joined;
}

bool Area::connectNet(const std::string& ip, uint16_t port) {
  auto [selfAddr, selfPort] = selfHostPort();
  MLOG_D("self node %s %d %s %d", ip.c_str(), port, selfAddr.c_str(), selfPort);
  if (ip == selfAddr && port == selfPort) return false;
  // An existing session counts as success, but the super peer and the online flag stay as they
  // are.
  if (SessionEngine->GetSessionByHost(engine::JoinHostPort(ip, port))) return true;
  MLOG_D("%s Start connecting new nodes %s %d", nodeStore::B58String(GetNetId()).c_str(), ip.c_str(), port);
  // The id is unknown before the handshake, so this dial is recorded under its host and port
  // alone.
  auto [session, err] = dialPeer(std::nullopt, ip, port);
  if (!err && session) {
    // Each seed that joins replaces the super peer set before it, so after a pass the last one to
    // join holds the place. closeConnCallback relies on this id to notice when the node has lost
    // its way in.
    NodeManager->SetSuperPeerId(session->GetName());
    config::IsOnline = true;
    isOnline->TrySend(true);
    return true;
  }
  MLOG_E("connection failed %s %d %s", ip.c_str(), port, err.c_str());
  // Errors are told apart by their text. Other failures, such as a seed that is down, leave the
  // address in the book for the next pass.
  if (err.Text() == engine::Error_different_netid) {
    addrBook_->RemoveIP(ip, port);
    // The same text comes from a seed that closed after its node answer (it
    // holds a session under this node's id): the reconnect passes still
    // dial it.
    std::lock_guard lk(seedsMu_);
    // The cap bounds memory: once the set is full, further refused seeds are not remembered.
    if (refusedSeeds_.size() < kRefusedSeedsMax) refusedSeeds_.insert(engine::JoinHostPort(ip, port));
  }
  return false;
}

namespace {
// Keys of the dialling counts: a peer's id, or "@host:port" where it listens.
std::string DialledAt(const std::string& ip, uint16_t port) { return "@" + engine::JoinHostPort(ip, port); }
}  // namespace

// Answers for the handshake whether a dial is under way to this id or to the address where the
// peer listens. An empty listensAt is not looked up. The "@" keeps address keys apart from ids in
// the one map.
bool Area::Dialling(const AddressNet& id, const std::string& listensAt) const {
  std::lock_guard lk(diallingMu_);
  return dialling_.count(id) != 0 || (!listensAt.empty() && dialling_.count("@" + listensAt) != 0);
}

// Records the dial for as long as it runs, so that Dialling can see it. The lock is held only
// while the counts change; held across the connection it would block handshakes that ask Dialling.
utils::Result<std::shared_ptr<engine::Session>> Area::dialPeer(const std::optional<AddressNet>& id,
                                                               const std::string& ip, uint16_t port) {
  std::vector<std::string> keys{DialledAt(ip, port)};
  if (id) keys.push_back(*id);
  {
    std::lock_guard lk(diallingMu_);
    // Counts and not flags, because dials to one address may overlap: two of them make 2, the
    // first to finish leaves 1, and the key goes only with the second.
    for (const auto& k : keys) dialling_[k]++;
  }
  auto r = SessionEngine->AddClientConn(ip, port, false);
  std::lock_guard lk(diallingMu_);
  // Finished keys are erased, since Dialling tests for their presence and not for their value.
  for (const auto& k : keys)
    if (--dialling_[k] <= 0) dialling_.erase(k);
  return r;
}

// ---- closes and reconnection ----

bool Area::liveSession(const std::string& name) const {
  // Live means stored under this name and not closed. A session that is not a connSession has no
  // closed state to test here and counts as live.
  auto [s, ok] = SessionEngine->GetSession(name);
  if (!ok || !s) return false;
  // The closing session itself is still stored while its close runs.
  if (auto* cs = dynamic_cast<engine::connSession*>(s.get())) return !cs->Closed();
  return true;
}

void Area::closeConnCallback(const std::string& name) {
  MLOG_D("Node offline %s", nodeStore::B58String(name).c_str());
  // Copied before the record is removed, to be compared with the set that is left afterwards.
  const auto logic = NodeManager->GetLogicNodes();
  {
    // The test for a live session and the removal of the record are one
    // step against the engine's storing of a new session of this peer (which
    // writes the record under the same lock): the record goes only while no
    // live session of the peer is stored.
    auto lk = SessionEngine->PeerLock(name);
    if (liveSession(name)) {
      // A newer session of the same peer has replaced the closing one: the
      // peer is still connected, so nothing is forgotten.
      MLOG_D("Node %s still has a live session", nodeStore::B58String(name).c_str());
      return;
    }
    NodeManager->DelNode(name);
    if (Vc) Vc->NoticeRemoveNode(name);
  }
  netSpeedMap().DelNodeAddrSpeed(name);
  // A true result is treated here as a changed set, as in getNearSuperIP: Release ends the rest of
  // the discovery loop, so a replacement is looked for at once.
  if (NodeManager->EqualLogicNodes(logic)) findNearNodeTimer->Release();

  auto super = NodeManager->GetSuperPeerId();
  if (!super) {
    MLOG_D("-------------------------- Offline");
    return;
  }
  // The loss of an ordinary peer ends here. Only the loss of the super peer calls for a successor
  // or a reconnect.
  if (*super != name) return;
  auto nearest = NodeManager->FindNearInSuper(GetNetId(), std::nullopt, false);
  // While another super node is known, the nearest one takes over and no seed is dialled.
  if (nearest) {
    NodeManager->SetSuperPeerId(*nearest);
    return;
  }
  MLOG_D("-------------------------- Left the network");
  NodeManager->SetSuperPeerId(std::nullopt);
  // Destroy sets this flag before it closes the sessions, so those closes do not start reconnect
  // tasks.
  if (destroy) return;
  auto self = shared_from_this();
  auto ctx = contextRoot;
  utils::Go([self, ctx] { self->reConnect(ctx); });
}

// Counts a session with any peer, unlike hasWayIn, which asks for the super peer's own. Closed
// sessions are passed over because they stay listed until their close has finished.
bool Area::holdsSession() const {
  for (const auto& s : SessionEngine->GetAllSession()) {
    if (!s) continue;
    if (auto* cs = dynamic_cast<engine::connSession*>(s.get()); cs && cs->Closed()) continue;
    return true;
  }
  return false;
}

bool Area::hasWayIn() const {
  auto super = NodeManager->GetSuperPeerId();
  // The id alone proves nothing, as it can outlast the connection by a moment; the session behind
  // it has to be live too.
  return super && liveSession(*super);
}

// Follows a first pass that returned false. That also happens when the seeds were connected
// already, hence the test for a session. With no address in the book and none refused there is
// nothing to dial, and no task starts.
void Area::reseedIfAlone() {
  // Seeds that refused every dial (one may hold a session under this node's
  // id, or be down) leave a node with no session no way in but to dial them
  // again; it does so by the reconnect backoff, whose last wait repeats.
  if (destroy || holdsSession() || (addrBook_->LoadAddrForAll().empty() && refusedSeeds().empty())) return;
  MLOG_I_LIMITED("no seed took this node; dialling the seeds again");
  auto self = shared_from_this();
  auto ctx = contextRoot;
  utils::Go([self, ctx] { self->reConnect(ctx); });
}

void Area::reConnect(const utils::Context::Ptr& ctx) {
  {
    std::lock_guard lk(reconnLock);
    // Test and set happen under one lock, so when several closes ask for a reconnect at once, one
    // task goes on and the others return.
    const bool was = isReconn;
    isReconn = true;
    if (was) return;
    if (destroy) {
      isReconn = false;
      return;
    }
  }
  reconnectTasks_++;
  utils::BackoffTimerChan timer(settings_.reconnectBackoff, clock_);
  while (true) {
    // The wait comes before the dial, so even the first attempt is delayed by the first backoff
    // step. A zero duration means that the wait was cancelled.
    auto waited = timer.Wait(ctx);
    // A cancelled context (the area destroyed) ends the task.
    if (waited == utils::BackoffTimerChan::Duration::zero() || (ctx && ctx->Done()) || destroy) return;
    reconnectAttempts_++;
    // Joined by this pass, or a super peer has been found meanwhile.
    if (dialSeeds(true) || hasWayIn()) break;
  }
  // Cleared once the node is back, so that a later loss can start a new task.
  std::lock_guard lk(reconnLock);
  isReconn = false;
}

bool Area::Reconnecting() const {
  std::lock_guard lk(reconnLock);
  return isReconn;
}

void Area::WaitAutonomyFinish() { autonomy_->Wait(std::nullopt); }

bool Area::WaitAutonomyFinishFor(std::chrono::steady_clock::duration d) {
  // Destroy closes the latch, but a token may have been taken just before; the second test turns
  // that late success into false.
  return autonomy_->Wait(std::chrono::steady_clock::now() + d) && !destroyed_;
}

void Area::WaitAutonomyFinishVnode() {
  if (Vm) Vm->WaitAutonomyFinish();
}

void Area::ShutdownCallback() { Reclaim(); }

// ---- loops ----

void Area::read(const utils::Context::Ptr& ctx) {
  while (!ctx->Done()) {
    // Blocks until a node id is queued. An empty result means that the wait was cancelled or the
    // queue has ended, and the task stops. The search message is sent without waiting for an
    // answer.
    auto id = NodeManager->OutFindNode.Recv(std::nullopt, ctx);
    if (!id) return;
    MessageCenter->SendSearchSuperMsg(config::MSGID_checkNodeOnline, *id, std::nullopt);
  }
}

void Area::getNearSuperIP(const utils::Context::Ptr& ctx) {
  // The number of passes in a row without a change. Each pass asks all known peers for their near
  // super nodes; two quiet passes end a round, the latch opens and the loop rests.
  int count = 0;
  while (!ctx->Done()) {
    // Only the logic nodes are kept for the comparison below; clients are asked as well, but their
    // coming and going does not count as a change.
    const auto logic = NodeManager->GetLogicNodes();
    auto ids = logic;
    auto clients = NodeManager->GetNodesClient();
    ids.insert(ids.end(), clients.begin(), clients.end());
    // With no peer to ask, the loop only waits one pace and looks again, so it does not spin
    // before the first connection.
    if (ids.empty()) {
      if (ctx->WaitFor(settings_.discoverPace, *clock_)) return;
      continue;
    }
    MLOG_I("check near logic nodes: %d", count);
    NodeManager->CheckClientNodeIsLogicNode();
    bool failed = false;
    for (const auto& id : ids) {
      auto r = MessageCenter->SendNeighborMsg(config::MSGID_getNearSuperIP, id, std::nullopt);
      if (r.err) failed = true;
      // Spaces the questions out: ten peers take at least ten paces. It also gives answers time to
      // arrive before the sets are compared. True from WaitFor means that the area is stopping.
      if (ctx->WaitFor(settings_.discoverPace, *clock_)) return;
    }
    // A pass with a failed send proves nothing about stability, so counting starts over.
    if (failed) {
      count = 0;
      continue;
    }
    // True is read as "the set has changed" and resets the count. From 0, one quiet pass makes 1
    // and goes round again, and the second makes 2 and passes the test below.
    if (NodeManager->EqualLogicNodes(logic))
      count = 0;
    else
      count++;
    if (count < 2) continue;
    MLOG_I("check near logic nodes ok: %d", count);
    // Counted before the latch opens, so a waiter it releases sees the count.
    autonomyReports_++;
    autonomy_->Post();
    // Rests for discoverRest, or until closeConnCallback releases the timer. Zero means that the
    // context was cancelled.
    if (findNearNodeTimer->Wait(ctx) == utils::BackoffTimerChan::Duration::zero() || ctx->Done()) return;
    // Starting from 1, a single quiet pass after the rest is enough to report again, while a
    // change still sends the count back to 0 and asks for two.
    count = 1;
  }
}

void Area::SendNearLogicSuperIP(const utils::Context::Ptr& ctx) {
  while (!ctx->Done()) {
    // For each newly met node, works out which connected peers would want it among their own logic
    // nodes, and sends those peers the records. An empty or null entry ends the task.
    auto got = NodeManager->HaveNewNode.Recv(std::nullopt, ctx);
    if (!got || !*got) return;
    const nodeStore::Node& n = **got;
    const AddressNet& nid = n.IdInfo.Id;
    for (const auto& s : SessionEngine->GetAllSession()) {
      const std::string peer = s->GetName();
      // Read afresh for each peer, since the sets can change while messages are being sent. The
      // new node is added by hand because it may be in neither list yet.
      auto cands = NodeManager->GetLogicNodes();
      auto clients = NodeManager->GetNodesClient();
      cands.insert(cands.end(), clients.begin(), clients.end());
      cands.push_back(nid);
      // Sorts the candidates from the peer's point of view: the slots belong to the peer's id, not
      // to this node's. The peer itself is left out of its own set.
      nodeStore::Ids slots(peer, NodeManager->NodeIdLevel);
      for (const auto& c : cands)
        if (c != peer) slots.AddId(c);
      std::vector<nodeStore::Node> recs;
      bool hasNew = false;
      for (const auto& h : slots.GetIds()) {
        // The queued record is used for the new node, so it goes out even if a lookup would not
        // find it. The flag keeps it from being added twice.
        if (h == nid) {
          if (!hasNew) recs.push_back(n);
          hasNew = true;
        } else if (auto r = NodeManager->FindNode(h)) {
          recs.push_back(*r);
        }
      }
      // The new node won no place in this peer's set, so the peer has nothing to learn and gets no
      // message.
      if (!hasNew) continue;
      auto [bytes, err] = nodesProto(recs);
      if (err) continue;
      MessageCenter->SendNeighborMsg(config::MSGID_getNearSuperIP_recv, peer, bytes);
    }
  }
}

void Area::readOutCloseConnName(const utils::Context::Ptr& ctx) {
  while (!ctx->Done()) {
    // Passes each queued id on as a request to that neighbour to close the connection; the session
    // itself is not closed here.
    auto id = NodeManager->OutCloseConnName.Recv(std::nullopt, ctx);
    if (!id) return;
    MessageCenter->SendNeighborMsg(config::MSGID_ask_close_conn_recv, *id, std::nullopt);
  }
}

// Once a period, from the start: the purge touches the disk, so the timer
// hands it to the upkeep task (a purge still running when the next is due
// makes that one wait for the period after). Destroy stops the timers and
// then waits for the task, before the store closes.
void Area::schedulePurge() {
  areaTimers_->After(settings_.cleanMessageCachePeriod, [this] {
    // A plain pointer is enough, as the timer and the job end within Destroy, and it does not keep
    // the area alive between purges.
    upkeep_.Submit([this] { loopCleanMessageCache(contextRoot); });
    // Set again whether or not the job was accepted, so a skipped purge does not end the series.
    schedulePurge();
  });
}

void Area::loopCleanMessageCache(const utils::Context::Ptr& ctx) {
  // A job that starts after cancellation leaves the store alone.
  if (ctx && ctx->Done()) return;
  // Wall-clock seconds, not the area's steady clock. With now at 10000 and msgCacheTimeOver at
  // 3600, the limit given to Remove is 6400.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (Error err = Store->messageCache().Remove(now - settings_.msgCacheTimeOver))
    MLOG_E("clean message cache: %s", err.c_str());
}

// ---- identity and state ----

AddressNet Area::GetNetId() const { return NodeManager->NodeSelf->IdInfo.Id; }

nodeStore::IdInfo Area::GetIdInfo() const { return NodeManager->NodeSelf->IdInfo; }

nodeStore::Node Area::GetNodeSelf() const {
  // Copies the whole record, including the address and port that start-up changes, so it needs
  // selfLock_. The id accessors above read only IdInfo, which start-up does not write.
  std::lock_guard lk(selfLock_);
  return *NodeManager->NodeSelf;
}

bool Area::CheckOnline() const { return MessageCenter->CheckOnline(); }

bool Area::CheckRepeatHash(const Bytes& sendHash) { return MessageCenter->CheckRepeatHash(sendHash); }

std::optional<AddressNet> Area::GetSuperPeerId() const { return NodeManager->GetSuperPeerId(); }

// ---- network control ----

void Area::SetDiscoverPeer(const std::vector<std::string>& hosts) {
  // Only stores the seeds; they are dialled by StartUP, ReconnectNet or a reconnect pass. Without
  // a book of its own in the settings, an area shares these seeds with the rest of the process.
  for (const auto& h : hosts) addrBook_->AddSuperPeerAddr(h);
}

void Area::SetDiscoverPeer(const std::string& host) { addrBook_->AddSuperPeerAddr(host); }

void Area::SetNetTypeToTest() { NodeManager->SetNetType(config::NetType_test); }

// One pass in the caller's thread, without refused seeds. It starts no background task, so on
// false the caller decides whether to try again.
bool Area::ReconnectNet() { return startUp(); }

// Only opens the session. Unlike connectNet, it does not make the peer the super peer or report
// the node as online.
utils::Result<std::shared_ptr<engine::Session>> Area::AddConnect(const std::string& ip, uint16_t port) {
  return dialPeer(std::nullopt, ip, port);
}

bool Area::AddWhiteList(const AddressNet& addr) { return NodeManager->AddWhiteList(addr); }

bool Area::RemoveWhiteList(const AddressNet& addr) { return NodeManager->DelWhiteList(addr); }

void Area::CloseVnode() {
  if (Vc) Vc->Close();
}

void Area::CloseNet() {}

void Area::Destroy() {
  {
    std::lock_guard lk(startMu_);
    // The first call does the work. A second one returns at once, even if the first is still
    // running in another thread.
    if (destroyed_) return;
    destroyed_ = true;
  }
  // StartUP clears this flag only under startMu_ and only while destroyed_ is false, so it cannot
  // undo this write.
  destroy = true;
  if (SessionEngine) SessionEngine->Destroy();
  if (MessageCenter) MessageCenter->Destroy();
  // Wakes the loops and the reconnect task from their waits, which lets them drop their references
  // to the area.
  canceRoot();
  // Callers still waiting for discovery are released with false.
  if (autonomy_) autonomy_->Close();
  // Timers stop before the pool, so no new purge is submitted while the pool shuts down.
  areaTimers_->Stop();
  upkeep_.Stop();
}

// ---- messaging ----

void Area::Register_neighbor(uint64_t msgid, MsgHandler h) { MessageCenter->Register_neighbor(msgid, std::move(h)); }
void Area::Register_multicast(uint64_t msgid, MsgHandler h) { MessageCenter->Register_multicast(msgid, std::move(h)); }
void Area::Register_search_super(uint64_t msgid, MsgHandler h) {
  MessageCenter->Register_search_super(msgid, std::move(h));
}
void Area::Register_search_all(uint64_t msgid, MsgHandler h) {
  MessageCenter->Register_search_all(msgid, std::move(h));
}
void Area::Register_p2p(uint64_t msgid, MsgHandler h) { MessageCenter->Register_p2p(msgid, std::move(h)); }
void Area::Register_p2pHE(uint64_t msgid, MsgHandler h) { MessageCenter->Register_p2pHE(msgid, std::move(h)); }
void Area::Register_vnode_search(uint64_t msgid, MsgHandler h) {
  MessageCenter->Register_vnode_search(msgid, std::move(h));
}
void Area::Register_vnode_p2pHE(uint64_t msgid, MsgHandler h) {
  MessageCenter->Register_vnode_p2pHE(msgid, std::move(h));
}

// This and the methods below add no checks of their own: results and errors come back as the layer
// beneath gives them. The WaitRequest forms also take a timeout and return a wait result.
message_center::SendResult Area::SendNeighborMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) {
  return MessageCenter->SendNeighborMsg(msgid, recvid, content);
}
message_center::WaitResult Area::SendNeighborMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                            const Content& content, Timeout timeout) {
  return MessageCenter->SendNeighborMsgWaitRequest(msgid, recvid, content, timeout);
}
Error Area::SendNeighborReplyMsg(const message_center::Message& message, uint64_t msgid, const Content& content,
                                 const std::shared_ptr<engine::Session>& session) {
  return MessageCenter->SendNeighborReplyMsg(message, msgid, content, session);
}
// Goes through the multicast object, which works over the node's store, and not straight to the
// message centre.
Error Area::SendMulticastMsg(uint64_t msgid, const Content& content) {
  return Multicast->SendMulticastMsg(msgid, content);
}
Error Area::BroadcastsAll(uint64_t msgid, uint64_t p2pMsgid, const std::vector<AddressNet>& whiltlistNodes,
                          const std::vector<AddressNet>& superNodes, const std::vector<AddressNet>& proxyNodes,
                          const Bytes& hash) {
  return Multicast->BroadcastsAll(msgid, p2pMsgid, whiltlistNodes, superNodes, proxyNodes, hash);
}
message_center::SendResult Area::SendSearchSuperMsg(uint64_t msgid, const AddressNet& recvid,
                                                    const Content& content) {
  return MessageCenter->SendSearchSuperMsg(msgid, recvid, content);
}
message_center::WaitResult Area::SendSearchSuperMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                               const Content& content, Timeout timeout) {
  return MessageCenter->SendSearchSuperMsgWaitRequest(msgid, recvid, content, timeout);
}
// A search reply travels as a plain p2p reply, as does the reply to a search-all message, so a
// change to SendP2pReplyMsg touches all three.
Error Area::SendSearchSuperReplyMsg(const message_center::Message& message, uint64_t msgid, const Content& content) {
  return MessageCenter->SendP2pReplyMsg(message, msgid, content);
}
message_center::SendResult Area::SendSearchAllMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) {
  return MessageCenter->SendSearchAllMsg(msgid, recvid, content);
}
Error Area::SendSearchAllReplyMsg(const message_center::Message& message, uint64_t msgid, const Content& content) {
  return MessageCenter->SendP2pReplyMsg(message, msgid, content);
}
message_center::P2pSendResult Area::SendP2pMsg(uint64_t msgid, const AddressNet& recvid, const Content& content) {
  return MessageCenter->SendP2pMsg(msgid, recvid, content);
}
message_center::P2pWaitResult Area::SendP2pMsgWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                          const Content& content, Timeout timeout) {
  return MessageCenter->SendP2pMsgWaitRequest(msgid, recvid, content, timeout);
}
message_center::SendResult Area::SendP2pMsgEX(uint64_t msgid, const AddressNet& recvid,
                                              const AddressNet& recvSuperId, const Content& content) {
  return MessageCenter->SendP2pMsgEX(msgid, recvid, recvSuperId, content);
}
Error Area::SendP2pReplyMsg(const message_center::Message& message, uint64_t msgid, const Content& content) {
  return MessageCenter->SendP2pReplyMsg(message, msgid, content);
}
message_center::P2pSendResult Area::SendP2pMsgHE(uint64_t msgid, const AddressNet& recvid, const Content& content) {
  return MessageCenter->SendP2pMsgHE(msgid, recvid, content);
}
message_center::P2pWaitResult Area::SendP2pMsgHEWaitRequest(uint64_t msgid, const AddressNet& recvid,
                                                            const Content& content, Timeout timeout) {
  return MessageCenter->SendP2pMsgHEWaitRequest(msgid, recvid, content, timeout);
}
Error Area::SendP2pReplyMsgHE(const message_center::Message& message, uint64_t msgid, const Content& content) {
  return MessageCenter->SendP2pReplyMsgHE(message, msgid, content);
}
message_center::SendResult Area::SendVnodeSearchMsg(uint64_t msgid, const AddressNetExtend& sendVnodeid,
                                                    const AddressNetExtend& recvVnodeid, const Content& content) {
  return MessageCenter->SendVnodeSearchMsg(msgid, sendVnodeid, recvVnodeid, content);
}
message_center::WaitResult Area::SendVnodeSearchMsgWaitRequest(uint64_t msgid, const AddressNetExtend& sendVnodeid,
                                                               const AddressNetExtend& recvVnodeid,
                                                               const Content& content, Timeout timeout) {
  return MessageCenter->SendVnodeSearchMsgWaitRequest(msgid, sendVnodeid, recvVnodeid, content, timeout);
}
// Uses the same call as SendVnodeP2pReplyMsgHE below; there is no separate reply path for
// virtual-node searches.
Error Area::SendVnodeSearchReplyMsg(const message_center::Message& message, uint64_t msgid, const Content& content,
                                    const std::shared_ptr<engine::Session>& session) {
  return MessageCenter->SendVnodeP2pReplyMsgHE(message, msgid, content, session);
}
message_center::SendResult Area::SendVnodeP2pMsgHE(uint64_t msgid, const AddressNetExtend& sendVnodeid,
                                                   const AddressNetExtend& recvVnodeid, const Content& content) {
  return MessageCenter->SendVnodeP2pMsgHE(msgid, sendVnodeid, recvVnodeid, content);
}
Error Area::SendVnodeP2pReplyMsgHE(const message_center::Message& message, uint64_t msgid, const Content& content,
                                   const std::shared_ptr<engine::Session>& session) {
  return MessageCenter->SendVnodeP2pReplyMsgHE(message, msgid, content, session);
}

}  // namespace marvok
