// The connection handshake run on every new TCP connection before any frame.
//
// The dialling node proves it belongs to the same network area (the 32-byte
// area name) and who it is (its signed identity record); the accepting node
// checks that, tells the dialler who it is in turn, probes whether the dialler
// is reachable at the address it announces, records it in the node table and
// sends the verdict, from which the dialler learns whether it is itself a
// super node. The old handshake opens with the 4-byte network number 21
// instead of the area name and carries no one-byte answers; the accepting side
// tells the two apart by the first four bytes.
//
// One `Auth` serves every handshake of its engine and keeps no per-connection
// state: all operations are safe from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "marvok/engine/engine.h"
#include "marvok/engine/socket.h"
#include "marvok/nodeStore/node.h"
#include "marvok/nodeStore/node_manager.h"
#include "utils/chan.h"
#include "utils/result.h"

namespace marvok {

// The dialler's refusal of an identity record that does not verify.
inline constexpr const char* ERROR_illegal_idinfo_dial = "illegal idinfo";
// The acceptor's refusal of the same.
inline constexpr const char* ERROR_illegal_idinfo = "Illegal idinfo";
// The acceptor's refusal of another area; followed by the own area name in
// lower-case hexadecimal.
inline constexpr const char* ERROR_netid_different_self = "netid different,self node:";
// The acceptor's end of another node's reachability probe.
inline constexpr const char* ERROR_probe_conn =
    "This is a super node connection to verify whether there is a public IP address";
// The refusal of a peer whose record the node table has no room for.
inline constexpr const char* ERROR_node_records_full = "node records full";
// A node record too long for the 2-byte length of the wire.
inline constexpr const char* ERROR_node_info_too_long = "node information too long";

// Largest node record the 2-byte length can announce.
inline constexpr size_t MaxNodeInfoSize = 65535;

// Bounds of one handshake; tests shorten them.
struct AuthSettings {
  // Read and write deadline of the dialling side, from its start.
  std::chrono::milliseconds dialDeadline{10000};
  // Read and write deadline of the accepting side, from its start; the old
  // probe's reads end at the same point.
  std::chrono::milliseconds acceptDeadline{11000};
  // Dial time-out of a reachability probe.
  std::chrono::milliseconds probeDialTimeout{3000};
  // Whether a remote host counts as a public address (release network only).
  std::function<bool(std::string_view host)> isPublicAddr;
  // Whether this node is dialling that peer right now, by its id or by the
  // "host:port" it listens at (the connection's host and the announced
  // port). Two nodes that dial each other at once would each keep a
  // different connection; the acceptor with the smaller id refuses the
  // crossing one, so both keep the same.
  std::function<bool(const nodeStore::AddressNet& id, const std::string& listensAt)> dialling;
};

class Auth : public engine::Auth {
 public:
  // Told of every super node that the dialling side admits.
  using NoticeAddNodeFn = std::function<void(const nodeStore::AddressNet& id)>;

  // areaName: 32 bytes. sessionEngine is held weakly (the engine owns its
  // handshake). vc and isOnline may be empty; isOnline gets true, without
  // waiting, for every peer the accepting side admits.
  static std::shared_ptr<Auth> NewAuth(utils::Bytes areaName,
                                       std::shared_ptr<nodeStore::NodeManager> nodeManager,
                                       std::weak_ptr<engine::Engine> sessionEngine, NoticeAddNodeFn vc,
                                       std::shared_ptr<utils::Chan<bool>> isOnline,
                                       AuthSettings settings = {});

  // Dialling side, current handshake: the peer's 32-byte id as text. The
  // admission writes the acceptor's record (a logic node, or a client when
  // it takes no slot) and tells the virtual-node center.
  engine::SendKeyResult SendKey(engine::Conn& conn, const std::shared_ptr<engine::Session>& session,
                                const std::string& name) override;
  // Dialling side, old handshake; the virtual-node center is not told.
  engine::SendKeyResult SendKeyOld(engine::Conn& conn, const std::shared_ptr<engine::Session>& session,
                                   const std::string& name) override;
  // Accepting side, both versions. The admission writes the dialler's
  // record by the verdict: a logic node or a client when reached, else a
  // proxy.
  engine::RecvKeyResult RecvKey(engine::Conn& conn, const std::string& name) override;

  // Reachability probe of a current-version dialler: a dial that succeeds.
  bool TryConn(const nodeStore::Node& node, const nodeStore::Node& self, const utils::Bytes& areaName);
  // Reachability probe of an old-version dialler: a dial answered with a
  // valid node record of the dialler's own id. Its reads end at deadline
  // (default: the accepting deadline from now).
  bool TryConnOld(const nodeStore::Node& node, const nodeStore::Node& self, const utils::Bytes& areaName,
                  std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // The node information a dialler sends: the own identity, address and port,
  // IsSuper as given, Version 1, IsApp false, MachineID 0.
  static nodeStore::Node DiallerInfo(const nodeStore::Node& self, bool isSuper);

  const utils::Bytes AreaName;
  const std::shared_ptr<nodeStore::NodeManager> nodeManager;
  const std::weak_ptr<engine::Engine> sessionEngine;
  const NoticeAddNodeFn vc;
  const std::shared_ptr<utils::Chan<bool>> isOnline;
  const AuthSettings settings;

 private:
  Auth(utils::Bytes areaName, std::shared_ptr<nodeStore::NodeManager> nm, std::weak_ptr<engine::Engine> e,
       NoticeAddNodeFn vc, std::shared_ptr<utils::Chan<bool>> isOnline, AuthSettings settings);

  // Reads the peer's node information on the dialling side.
  utils::Result<nodeStore::Node> recvNodeInfo(engine::Conn& conn);
  engine::SendKeyResult admitAcceptor(engine::Conn& conn, bool noticeVnodes);
  // Whether the engine holds a live session of that name.
  bool sessionExists(const std::string& name) const;
  void postOnline();
};

// Host and port of an "ip:port" or "[ip]:port" text.
utils::Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view addr);

// The 2-byte little-endian length followed by the record's wire bytes.
utils::Result<utils::Bytes> NodeInfoFrame(const nodeStore::Node& node);

}  // namespace marvok
