// Port mappings held on the internet gateway, and their removal with the UPnP
// WANIPConnection:1 "DeletePortMapping" action (a SOAP request over HTTP).
//
// Nothing here discovers a gateway or adds a mapping on it: the owner fills
// `Gateway`, `CtrlUrl` and the mapping record, and `Reclaim` removes every
// recorded mapping when the node shuts down.
//
// Threads: `MappingPortStruct`'s operations are safe from any thread (they
// take its lock). `DelPortMapping` may run from several threads; `Reclaim` is
// meant to run once. The other fields of `Upnp` are set before use.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
struct Request;
}

namespace marvok::upnp {

// The discovered gateway device. The removal request uses only `Host` (host
// and port of the gateway).
struct Gateway {
  std::string GatewayName;
  std::string Host;
  std::string DeviceDescUrl;
  std::string Cache;
  std::string ST;
  std::string USN;
  std::string deviceType;
  std::string ControlURL;
  std::string ServiceType;
};

// The recorded mappings: per protocol ("TCP" or "UDP") list 0 holds the local
// ports and list 1 the remote (outside) ports; entry k of both is one mapping.
struct MappingPortStruct {
  using Lists = std::array<std::vector<int>, 2>;

  mutable std::mutex lock;
  // Absent until the first record.
  std::optional<std::map<std::string, Lists>> mappingPorts;

  void addMapping(int localPort, int remotePort, const std::string& protocol);
  // Forgets the mappings of that remote port for the protocol; the other
  // entries keep their order.
  void delMapping(int remotePort, const std::string& protocol);
  // A copy of the record taken under the lock (empty map when none).
  std::map<std::string, Lists> Snapshot() const;
};

// One XML element, written without escaping: attribute texts carry their own
// quotes.
struct Node {
  std::string Name;
  std::string Content;
  std::map<std::string, std::string> Attr;
  std::vector<Node> Child;

  void AddChild(Node n);
  std::string BuildXML() const;
};

class Upnp;

// One removal request.
class DelPortMapping {
 public:
  explicit DelPortMapping(Upnp* u) : upnp(u) {}

  // Sends the request; true when the gateway answered with status 200.
  bool Send(int remotePort, const std::string& protocol);
  // The request: method, path (the control URL), headers and SOAP body.
  httplib::Request buildRequest(int remotePort, const std::string& protocol) const;
  // The SOAP body alone.
  static std::string buildBody(int remotePort, const std::string& protocol);

  Upnp* upnp;
};

class Upnp {
 public:
  bool Active = false;
  std::string LocalHost;
  std::string GatewayInsideIP;
  std::string GatewayOutsideIP;
  std::map<std::string, int> OutsideMappingPort;
  std::map<std::string, int> InsideMappingPort;
  std::shared_ptr<upnp::Gateway> Gateway;
  std::string CtrlUrl;
  MappingPortStruct MappingPort;

  // Bounds of one removal request, so that a silent gateway cannot hold the
  // shutdown.
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(5)};
  std::chrono::milliseconds ReadTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(10)};

  // Asks the gateway to remove the mapping; on success forgets it and
  // returns true. On failure the record is unchanged.
  bool DelPortMapping(int remotePort, const std::string& protocol);
  // Removes every recorded mapping: TCP ones in list order, then UDP ones.
  // Refused removals stay recorded and are not reported.
  void Reclaim();
};

}  // namespace marvok::upnp
