/*
 * Removes port mappings from the gateway by posting a SOAP delete request over HTTP, and keeps the
 * local record in step with what the gateway confirmed. A removal builds a tree of XML nodes,
 * renders it into the request body, sends it and looks at the status code. The record is edited
 * under its own lock, while the network exchange runs outside that lock. Shutdown works from a
 * copy of the record and sends each port through the same single-removal path.
 */
#include "marvok/upnp/upnp.h"

#include "utils/httplib.h"

#include "utils/plainlog.h"

namespace marvok::upnp {

namespace {

constexpr const char* kServiceType = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char* kSoapEnvelopeNS = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kSoapEncoding = "http://schemas.xmlsoap.org/soap/encoding/";

// Node::BuildXML writes attribute values verbatim, so the quotes have to be part of the value.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// MappingPortStruct ------------------------------------------------------

void MappingPortStruct::addMapping(int localPort, int remotePort, const std::string& protocol) {
  std::lock_guard<std::mutex> lk(lock);
  if (!mappingPorts) mappingPorts.emplace();
  auto& lists = (*mappingPorts)[protocol];
  lists[0].push_back(localPort);
  lists[1].push_back(remotePort);
}

void MappingPortStruct::delMapping(int remotePort, const std::string& protocol) {
  std::lock_guard<std::mutex> lk(lock);
  if (!mappingPorts) return;
  auto it = mappingPorts->find(protocol);
  if (it == mappingPorts->end()) return;
  // Both lists are rebuilt side by side so that one index still names one mapping. With local 80,
  // 81, 82 and remote 9000, 9001, 9000, removing 9000 leaves local 81 and remote 9001.
  Lists kept;
  const Lists& old = it->second;
  for (size_t i = 0; i < old[1].size() && i < old[0].size(); ++i) {
    if (old[1][i] == remotePort) continue;
    kept[0].push_back(old[0][i]);
    kept[1].push_back(old[1][i]);
  }
  it->second = std::move(kept);
}

std::map<std::string, MappingPortStruct::Lists> MappingPortStruct::Snapshot() const {
  std::lock_guard<std::mutex> lk(lock);
  if (!mappingPorts) return {};
  return *mappingPorts;
}

// Node -------------------------------------------------------------------

void Node::AddChild(Node n) { Child.push_back(std::move(n)); }

// Renders depth first: attributes in key order, then the text, then the children in insertion
// order. An element with nothing inside still gets both tags.
std::string Node::BuildXML() const {
  std::string out = "<" + Name;
  for (const auto& [k, v] : Attr) out += " " + k + "=" + v;
  out += ">" + Content;
  for (const auto& c : Child) out += c.BuildXML();
  out += "</" + Name + ">";
  return out;
}

// DelPortMapping ---------------------------------------------------------

std::string DelPortMapping::buildBody(int remotePort, const std::string& protocol) {
  Node envelope{"SOAP-ENV:Envelope", "", {}, {}};
  envelope.Attr["xmlns:SOAP-ENV"] = Quoted(kSoapEnvelopeNS);
  envelope.Attr["SOAP-ENV:encodingStyle"] = Quoted(kSoapEncoding);
  Node body{"SOAP-ENV:Body", "", {}, {}};
  Node del{"m:DeletePortMapping", "", {}, {}};
  del.Attr["xmlns:m"] = Quoted(kServiceType);
  del.AddChild(Node{"NewExternalPort", std::to_string(remotePort), {}, {}});
  del.AddChild(Node{"NewProtocol", protocol, {}, {}});
  del.AddChild(Node{"NewRemoteHost", "", {}, {}});
  body.AddChild(std::move(del));
  envelope.AddChild(std::move(body));
  return envelope.BuildXML();
}

httplib::Request DelPortMapping::buildRequest(int remotePort, const std::string& protocol) const {
  httplib::Request req;
  req.method = "POST";
  // An empty control URL, or no owner, falls back to the root path.
  req.path = (upnp && !upnp->CtrlUrl.empty()) ? upnp->CtrlUrl : "/";
  req.body = buildBody(remotePort, protocol);
  req.set_header("Accept", "text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2");
  req.set_header("SOAPAction", Quoted(std::string(kServiceType) + "#DeletePortMapping"));
  req.set_header("Content-Type", "text/xml");
  req.set_header("Connection", "Close");
  // Counted from the finished body, so this has to come after the body is set.
  req.set_header("Content-Length", std::to_string(req.body.size()));
  return req;
}

bool DelPortMapping::Send(int remotePort, const std::string& protocol) {
  if (!upnp || !upnp->Gateway || upnp->Gateway->Host.empty()) return false;
  httplib::Client cli("http://" + upnp->Gateway->Host);
  if (!cli.is_valid()) return false;
  cli.set_connection_timeout(upnp->ConnectTimeout);
  cli.set_read_timeout(upnp->ReadTimeout);
  cli.set_write_timeout(upnp->WriteTimeout);
  cli.set_keep_alive(false);
  httplib::Request req = buildRequest(remotePort, protocol);
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  // The whole answer body is read by the client and then ignored.
  if (!cli.send(req, res, err)) return false;
  return res.status == 200;
}

// Upnp -------------------------------------------------------------------

bool Upnp::DelPortMapping(int remotePort, const std::string& protocol) {
  // Qualified, because inside this method the bare name means the method and not the request
  // class.
  upnp::DelPortMapping req(this);
  if (!req.Send(remotePort, protocol)) return false;
  MappingPort.delMapping(remotePort, protocol);
  PLOGLN("删除了一个端口映射： remote:", remotePort);
  return true;
}

void Upnp::Reclaim() {
  // The loop needs a copy: each successful removal takes the record's lock and replaces the list
  // being walked.
  auto record = MappingPort.Snapshot();
  for (const char* proto : {"TCP", "UDP"}) {
    auto it = record.find(proto);
    if (it == record.end()) continue;
    for (int remote : it->second[1]) DelPortMapping(remote, proto);
  }
}

}  // namespace marvok::upnp
