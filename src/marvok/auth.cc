#include "marvok/auth.h"

#include <charconv>

#include "marvok/config/config.h"
#include "marvok/engine/log.h"
#include "marvok/engine/packet.h"
#include "marvok/engine/session_conn.h"
#include "utils/utils.h"

namespace marvok {

using engine::Conn;
using nodeStore::B58String;
using nodeStore::Node;
using utils::Bytes;
using utils::Error;

namespace {

using Clock = std::chrono::steady_clock;

// Clears the connection's deadline when the handshake returns, whatever path.
class DeadlineScope {
 public:
  DeadlineScope(Conn& c, Clock::time_point t) : c_(c) { c_.SetDeadline(t); }
  ~DeadlineScope() { c_.SetDeadline(std::nullopt); }
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

 private:
  Conn& c_;
};

uint16_t U16(const char* b) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[0]) | (static_cast<uint8_t>(b[1]) << 8));
}

uint32_t U32(const char* b) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

Bytes LE16(uint16_t v) { return Bytes{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

Bytes LE32(uint32_t v) {
  Bytes b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return b;
}

std::string Hex(const Bytes& b) { return utils::Hex(b); }

Error ReadByte(Conn& conn, uint8_t& out) {
  char b = 0;
  Error err = conn.ReadFull(&b, 1);
  out = static_cast<uint8_t>(b);
  return err;
}

// Reads a node record of n bytes and checks its identity; refusal text given.
utils::Result<Node> ReadNodeRecord(Conn& conn, size_t n, const char* illegal) {
  Bytes buf(n, '\0');
  if (n > 0) {
    if (Error err = conn.ReadFull(buf.data(), n)) return {{}, err};
  }
  auto [node, perr] = nodeStore::ParseNodeProto(buf);
  if (perr) return {{}, perr};
  if (!nodeStore::CheckIdInfo(node.IdInfo)) return {{}, Error(illegal)};
  return {std::move(node), {}};
}

}  // namespace

utils::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr) {
  auto missing = [&] { return Error("address " + std::string(addr) + ": missing port in address"); };
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return {{}, Error("address " + std::string(addr) + ": missing ']' in address")};
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return {{}, missing()};
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return {{}, missing()};
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return {{}, Error("address " + std::string(addr) + ": too many colons in address")};
    port = addr.substr(colon + 1);
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535)
    return {{}, Error("address " + std::string(addr) + ": invalid port")};
  return {{std::string(host), static_cast<uint16_t>(v)}, {}};
}

utils::Result<Bytes> NodeInfoFrame(const Node& node) {
  auto [bs, err] = node.Proto();
  if (err) return {{}, err};
  if (bs.size() > MaxNodeInfoSize) return {{}, Error(ERROR_node_info_too_long)};
  return {LE16(static_cast<uint16_t>(bs.size())) + bs, {}};
}

// Auth -------------------------------------------------------------------

Auth::Auth(Bytes areaName, std::shared_ptr<nodeStore::NodeManager> nm, std::weak_ptr<engine::Engine> e,
           NoticeAddNodeFn vc_, std::shared_ptr<utils::Chan<bool>> online, AuthSettings s)
    : AreaName(std::move(areaName)),
      nodeManager(std::move(nm)),
      sessionEngine(std::move(e)),
      vc(std::move(vc_)),
      isOnline(std::move(online)),
      settings([&] {
        if (!s.isPublicAddr) s.isPublicAddr = [](std::string_view h) { return utils::IsOnlyIp(h); };
        return s;
      }()) {}

std::shared_ptr<Auth> Auth::NewAuth(Bytes areaName, std::shared_ptr<nodeStore::NodeManager> nodeManager,
                                    std::weak_ptr<engine::Engine> sessionEngine, NoticeAddNodeFn vc,
                                    std::shared_ptr<utils::Chan<bool>> isOnline, AuthSettings settings) {
  return std::shared_ptr<Auth>(new Auth(std::move(areaName), std::move(nodeManager), std::move(sessionEngine),
                                        std::move(vc), std::move(isOnline), std::move(settings)));
}

Node Auth::DiallerInfo(const Node& self, bool isSuper) {
  Node n;
  n.IdInfo = self.IdInfo;
  n.SetIsSuper(isSuper);
  n.Addr = self.Addr;
  n.TcpPort = self.TcpPort;
  n.Version = config::Version_1;
  n.IsApp = false;
  n.MachineID = 0;
  return n;
}

bool Auth::sessionExists(const std::string& name) const {
  auto e = sessionEngine.lock();
  if (!e) return false;
  auto [s, found] = e->GetSession(name);
  if (!found || !s) return false;
  // A session whose close is running no longer counts: the engine replaces
  // it when this handshake's session is stored.
  if (auto* cs = dynamic_cast<engine::connSession*>(s.get())) return !cs->Closed();
  return true;
}

void Auth::postOnline() {
  if (isOnline) isOnline->TrySend(true);
}

utils::Result<Node> Auth::recvNodeInfo(Conn& conn) {
  char lb[2];
  if (Error err = conn.ReadFull(lb, 2)) {
    MLOG_E("recv remote node size error:%s", err.c_str());
    return {{}, Error(engine::Error_different_netid)};
  }
  uint16_t l = U16(lb);
  if (l == 0) return {{}, Error(engine::Error_different_netid)};
  return ReadNodeRecord(conn, l, ERROR_illegal_idinfo_dial);
}

engine::SendKeyResult Auth::SendKey(Conn& conn, const std::shared_ptr<engine::Session>&, const std::string&) {
  DeadlineScope deadline(conn, Clock::now() + settings.dialDeadline);
  const auto& self = nodeManager->NodeSelf;
  auto fail = [](Error err) { return engine::SendKeyResult{{}, std::move(err), {}}; };

  if (Error err = conn.Write(AreaName)) return fail(err);
  uint8_t areaResult = 0;
  if (Error err = ReadByte(conn, areaResult)) {
    MLOG_E("recv remote areaNameResult error:%s", err.c_str());
    return fail(err);
  }
  if (areaResult != config::AreaNameResult_same) return fail(Error(engine::Error_different_netid));
  // From here on the peer has shown that it speaks this handshake: whatever
  // fails later is its answer, not a sign that it wants the old one.
  auto refused = [](Error err) {
    engine::SendKeyResult r{{}, std::move(err), {}};
    r.understood = true;
    return r;
  };

  auto [frame, ferr] = NodeInfoFrame(DiallerInfo(*self, false));
  if (ferr) return refused(ferr);
  if (Error err = conn.Write(frame)) return refused(err);

  uint8_t nodeResult = 0;
  if (Error err = ReadByte(conn, nodeResult)) {
    MLOG_E("recv remote nodeNameResult error:%s", err.c_str());
    return refused(err);
  }
  if (nodeResult == config::NodeIdResult_self) return refused(Error(config::ERROR_conn_self));
  if (nodeResult == config::NodeIdResult_online) return refused(Error(config::ERROR_online));

  auto r = admitAcceptor(conn, true);
  r.understood = true;
  if (!r.err) MLOG_I("add super nodeid: %s", B58String(r.name).c_str());
  return r;
}

engine::SendKeyResult Auth::SendKeyOld(Conn& conn, const std::shared_ptr<engine::Session>&, const std::string&) {
  DeadlineScope deadline(conn, Clock::now() + settings.dialDeadline);
  const auto& self = nodeManager->NodeSelf;
  auto fail = [](Error err) { return engine::SendKeyResult{{}, std::move(err), {}}; };

  if (Error err = conn.Write(LE32(engine::Netid))) return fail(err);
  auto [frame, ferr] = NodeInfoFrame(DiallerInfo(*self, false));
  if (ferr) return fail(ferr);
  if (Error err = conn.Write(frame)) return fail(err);

  auto r = admitAcceptor(conn, false);
  if (!r.err) MLOG_I("add super nodeid: %s", B58String(r.name).c_str());
  return r;
}

// The dialling side's common ending: the acceptor's node information, the
// refusal of our own id and of a peer already connected, then the verdict,
// which sets the own IsSuper. The acceptor's record is left to the
// admission: a super node that takes no logic slot is kept as a client, as
// the accepting side does, so that every connected peer has a record.
engine::SendKeyResult Auth::admitAcceptor(Conn& conn, bool noticeVnodes) {
  const auto& self = nodeManager->NodeSelf;
  engine::SendKeyResult out;
  auto [peer, rerr] = recvNodeInfo(conn);
  if (rerr) {
    out.err = rerr;
    return out;
  }
  const std::string id = peer.IdInfo.Id;
  // A peer that presents our own identity is never admitted as a peer.
  if (id == self->IdInfo.Id) {
    out.err = Error(config::ERROR_conn_self);
    return out;
  }
  if (sessionExists(id)) {
    out.name = id;
    out.err = Error(config::ERROR_conn_exists);
    return out;
  }

  auto [hp, herr] = SplitHostPort(conn.RemoteAddr());
  if (herr) {
    out.err = herr;
    return out;
  }
  peer.Addr = hp.first;
  peer.TcpPort = hp.second;
  peer.SetIsSuper(true);
  // A session is admitted only with its record: one that takes no logic
  // slot needs room among the client records.
  if (!nodeManager->CheckNeedNode(id) && !nodeManager->RoomForClientProxy(id)) {
    out.err = Error(ERROR_node_records_full);
    return out;
  }

  char vb[2];
  if (Error err = conn.ReadFull(vb, 2)) {
    MLOG_I("add super nodeid error: %s", B58String(id).c_str());
    out.err = err;
    return out;
  }
  self->SetIsSuper(U16(vb) == 1);
  out.name = id;
  out.admit = [nm = nodeManager, vc = noticeVnodes ? vc : NoticeAddNodeFn(), peer = std::move(peer)] {
    if (!nm->AddNode(peer)) nm->AddNodesClient(peer, true);
    if (vc) vc(peer.IdInfo.Id);
  };
  return out;
}

engine::RecvKeyResult Auth::RecvKey(Conn& conn, const std::string&) {
  const auto deadlineAt = Clock::now() + settings.acceptDeadline;
  DeadlineScope deadline(conn, deadlineAt);
  const auto& self = nodeManager->NodeSelf;
  engine::RecvKeyResult out;
  auto fail = [&](Error err) {
    out.name.clear();
    out.err = std::move(err);
    return out;
  };

  char head[32];
  if (Error err = conn.ReadFull(head, 4)) return fail(err);
  uint8_t areaResult = config::AreaNameResult_same;
  if (U32(head) == engine::Netid) {
    out.isOldVersion = true;
  } else {
    if (Error err = conn.ReadFull(head + 4, 28)) return fail(err);
    areaResult = (AreaName.size() == 32 && AreaName.compare(0, 32, head, 32) == 0)
                     ? config::AreaNameResult_same
                     : config::AreaNameResult_different;
    char b = static_cast<char>(areaResult);
    if (Error err = conn.Write(std::string_view(&b, 1))) return fail(err);
  }

  char lb[2];
  if (Error err = conn.ReadFull(lb, 2)) return fail(err);
  if (areaResult == config::AreaNameResult_different)
    return fail(Error(std::string(ERROR_netid_different_self) + Hex(AreaName)));

  auto [peer, rerr] = ReadNodeRecord(conn, U16(lb), ERROR_illegal_idinfo);
  if (rerr) return fail(rerr);
  const std::string id = peer.IdInfo.Id;
  const bool isSelf = id == self->IdInfo.Id;
  // The old handshake has no answer for "yourself": refuse at once.
  if (out.isOldVersion && isSelf) return fail(Error(config::ERROR_conn_self));

  if (!out.isOldVersion) {
    char b = static_cast<char>(isSelf ? config::NodeIdResult_self : config::NodeIdResult_offline);
    if (Error err = conn.Write(std::string_view(&b, 1))) return fail(err);
  }

  self->SetIsSuper(true);
  // A reachability probe (a record marked super) is told apart before any
  // refusal: it gets the own node information, which is all it asks for,
  // whatever sessions or dials this node holds with its sender.
  if (peer.GetIsSuper()) {
    auto [pframe, pferr] = NodeInfoFrame(*self);
    if (pferr) return fail(pferr);
    if (Error err = conn.Write(pframe)) return fail(err);
    return fail(Error(ERROR_probe_conn));
  }
  if (sessionExists(id)) return fail(Error(config::ERROR_conn_exists));
  if (!isSelf && settings.dialling && self->IdInfo.Id < id) {
    // A seed is dialled before its id is known: the crossing dial is also
    // told by the address the dialler listens at.
    std::string listensAt;
    if (auto hp = SplitHostPort(conn.RemoteAddr()); !hp.err)
      listensAt = engine::JoinHostPort(hp.value.first, peer.TcpPort);
    if (settings.dialling(id, listensAt)) return fail(Error(config::ERROR_conn_exists));
  }

  auto [frame, ferr] = NodeInfoFrame(*self);
  if (ferr) return fail(ferr);
  if (Error err = conn.Write(frame)) return fail(err);
  // The own node information has gone out as for any dialler; a node never
  // probes or records itself.
  if (isSelf) return fail(Error(config::ERROR_conn_self));

  auto [hp, herr] = SplitHostPort(conn.RemoteAddr());
  if (herr) return fail(herr);
  peer.Addr = hp.first;

  // The dialler's record is written by the admission, once the engine has
  // stored its session; a verdict that cannot be written leaves none.
  auto nm = nodeManager;
  // A session is admitted only with its record: refused before the verdict
  // when the node table has no room for it.
  if (nodeManager->NetType.load() == config::NetType_release && !settings.isPublicAddr(peer.Addr)) {
    if (!nodeManager->RoomForClientProxy(id)) return fail(Error(ERROR_node_records_full));
    if (Error err = conn.Write(LE16(0))) return fail(err);
    postOnline();
    out.name = id;
    out.admit = [nm, peer = std::move(peer)] { nm->AddProxyNode(peer, true); };
    return out;
  }

  bool reachable = out.isOldVersion ? TryConnOld(peer, *self, AreaName, deadlineAt)
                                    : TryConn(peer, *self, AreaName);
  peer.SetIsSuper(reachable);
  if (!nodeManager->RoomForClientProxy(id) && !(reachable && nodeManager->CheckNeedNode(id)))
    return fail(Error(ERROR_node_records_full));
  if (reachable) MLOG_I("recv add super nodeid: %s", B58String(id).c_str());
  if (Error err = conn.Write(LE16(reachable ? 1 : 0))) return fail(err);
  postOnline();
  out.name = id;
  out.admit = [nm, reachable, peer = std::move(peer)] {
    if (!reachable)
      nm->AddProxyNode(peer, true);
    else if (!nm->AddNode(peer))
      nm->AddNodesClient(peer, true);
  };
  return out;
}

bool Auth::TryConn(const Node& node, const Node&, const Bytes&) {
  auto [conn, err] = engine::DialTimeout(node.Addr, node.TcpPort, settings.probeDialTimeout);
  if (err) return false;
  conn->Close();
  return true;
}

bool Auth::TryConnOld(const Node& node, const Node& self, const Bytes& areaName,
                      std::optional<Clock::time_point> deadline) {
  MLOG_I("TryConn: %s:%s", node.Addr.c_str(), std::to_string(node.TcpPort).c_str());
  auto [conn, err] = engine::DialTimeout(node.Addr, node.TcpPort, settings.probeDialTimeout);
  if (err) return false;
  struct Closer {
    Conn& c;
    ~Closer() { c.Close(); }
  } closer{*conn};
  conn->SetDeadline(deadline ? *deadline : Clock::now() + settings.acceptDeadline);

  if (conn->Write(areaName)) return false;
  auto [frame, ferr] = NodeInfoFrame(DiallerInfo(self, true));
  if (ferr) return false;
  (void)conn->Write(frame);

  // An accepting node of this system answers the area and the node first.
  uint8_t areaResult = 0, nodeResult = 0;
  if (ReadByte(*conn, areaResult) || areaResult != config::AreaNameResult_same) return false;
  if (ReadByte(*conn, nodeResult) || nodeResult != config::NodeIdResult_offline) return false;

  char lb[2];
  if (conn->ReadFull(lb, 2)) return false;
  auto [peer, rerr] = ReadNodeRecord(*conn, U16(lb), ERROR_illegal_idinfo);
  if (rerr) return false;
  // Only the dialler itself answering at its address makes it reachable.
  if (peer.IdInfo.Id != node.IdInfo.Id) return false;
  MLOG_I("remote ip: %s remote config ip: %s", conn->RemoteAddr().c_str(), peer.Addr.c_str());
  return true;
}

}  // namespace marvok
