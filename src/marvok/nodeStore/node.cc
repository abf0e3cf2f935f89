/*
 * Turns identity and peer records into node.proto bytes and back, and ties an identity's parts
 * together with an Ed25519 signature. SignDHPuk and CheckSignDHPuk both rebuild the signed bytes
 * through SignedMessage, so a change to that layout invalidates every signature already made.
 * Incoming bytes are parsed and converted first, and the parsers check only the wire format:
 * whether an identity is genuine is decided separately by CheckIdInfo.
 */
#include "marvok/nodeStore/node.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "marvok/protos/node.pb.h"

namespace marvok::nodeStore {

namespace {

// The function-local static runs sodium_init once, even with several threads arriving together. It
// returns 0 on first setup, 1 when already set up and -1 on failure, hence the >= 0 test; a
// failure is remembered for the life of the process.
bool SodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

// IdInfo -------------------------------------------------------------------

utils::Bytes IdInfo::SignedMessage() const {
  utils::Bytes msg(4 + CPuk.size(), '\0');
  // Shifting writes the low byte first whatever the host's byte order, so every machine signs the
  // same bytes: V = 0x0102 gives 02 01 00 00.
  for (int i = 0; i < 4; i++) msg[i] = static_cast<char>((V >> (8 * i)) & 0xff);
  std::copy(CPuk.begin(), CPuk.end(), msg.begin() + 4);
  return msg;
}

void IdInfo::SignDHPuk(std::string_view prk) {
  // Cleared before any check, so each early return leaves no signature from an earlier key or V
  // behind.
  Sign.clear();
  if (prk.size() != Ed25519PrivateKeySize || !SodiumReady()) return;
  utils::Bytes msg = SignedMessage();
  unsigned char sig[crypto_sign_BYTES];
  if (crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                           reinterpret_cast<const unsigned char*>(prk.data())) != 0)
    return;
  Sign.assign(reinterpret_cast<const char*>(sig), sizeof sig);
}

bool IdInfo::CheckSignDHPuk() const {
  // The lengths must be checked first: libsodium gets bare pointers and reads 64 and 32 bytes from
  // them whatever the strings hold.
  if (Sign.size() != Ed25519SignatureSize || EPuk.size() != Ed25519PublicKeySize) return false;
  if (!SodiumReady()) return false;
  utils::Bytes msg = SignedMessage();
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(Sign.data()),
                                     reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                     reinterpret_cast<const unsigned char*>(EPuk.data())) == 0;
}

utils::Result<utils::Bytes> IdInfo::Proto() const {
  protos::IdInfo p;
  IdInfoToProto(*this, &p);
  utils::Result<utils::Bytes> r;
  p.SerializeToString(&r.value);
  return r;
}

// The signature covers only V and CPuk, not Id, so the second test is what binds Id to the signing
// key.
bool CheckIdInfo(IdInfo info) { return info.CheckSignDHPuk() && CheckPukAddr(info.EPuk, info.Id); }

void IdInfoToProto(const IdInfo& in, protos::IdInfo* out) {
  out->set_id(in.Id);
  out->set_epuk(in.EPuk);
  out->set_cpuk(reinterpret_cast<const char*>(in.CPuk.data()), in.CPuk.size());
  out->set_v(in.V);
  out->set_sign(in.Sign);
}

IdInfo IdInfoFromProto(const protos::IdInfo& in) {
  IdInfo out;
  out.Id = in.id();
  out.EPuk = in.epuk();
  const std::string& c = in.cpuk();
  // The smaller length bounds the copy on both sides: 40 wire bytes keep their first 32, while 20
  // leave the last 12 at the zeros CPuk starts with.
  std::copy_n(c.begin(), std::min(c.size(), out.CPuk.size()), out.CPuk.begin());
  out.V = in.v();
  out.Sign = in.sign();
  return out;
}

utils::Result<IdInfo> ParseIdInfo(const utils::Bytes& bs) {
  protos::IdInfo p;
  if (!p.ParseFromString(bs)) return {{}, utils::Error(ERROR_proto_unmarshal)};
  return {IdInfoFromProto(p), {}};
}

// Node ---------------------------------------------------------------------

Node::Node(const Node& o)
    : IdInfo(o.IdInfo),
      IsSuper(o.IsSuper.load()),
      Addr(o.Addr),
      TcpPort(o.TcpPort),
      IsApp(o.IsApp),
      MachineID(o.MachineID),
      Version(o.Version),
      lastContactTimestamp(o.lastContactTimestamp.load()),
      Type(o.Type.load()) {}

// Atomics cannot be copied, so this operator and the copy constructor list the fields by hand; a
// new field must be added to both. Each atomic is loaded on its own, so a copy made during updates
// can mix older and newer values of different fields.
Node& Node::operator=(const Node& o) {
  if (this == &o) return *this;
  IdInfo = o.IdInfo;
  IsSuper.store(o.IsSuper.load());
  Addr = o.Addr;
  TcpPort = o.TcpPort;
  IsApp = o.IsApp;
  MachineID = o.MachineID;
  Version = o.Version;
  lastContactTimestamp.store(o.lastContactTimestamp.load());
  Type.store(o.Type.load());
  return *this;
}

void Node::FlashOnlineTime() const {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The clock's own tick length depends on the library, so the cast fixes the unit to nanoseconds.
  lastContactTimestamp.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

void NodeToProto(const Node& in, protos::Node* out) {
  // mutable_idinfo creates the nested message, so it is present on the wire even for an empty
  // identity.
  IdInfoToProto(in.IdInfo, out->mutable_idinfo());
  out->set_issuper(in.IsSuper.load() == 1);
  out->set_addr(in.Addr);
  out->set_tcpport(in.TcpPort);
  out->set_isapp(in.IsApp);
  out->set_machineid(in.MachineID);
  out->set_version(in.Version);
}

Node NodeFromProto(const protos::Node& in) {
  Node out;
  // A wire node without identity gives an empty IdInfo, which CheckIdInfo
  // rejects.
  out.IdInfo = IdInfoFromProto(in.idinfo());
  out.IsSuper.store(in.issuper() ? 1 : 0);
  out.Addr = in.addr();
  // The mask keeps the low 16 bits, so 65616 becomes port 80 and is not rejected.
  out.TcpPort = static_cast<uint16_t>(in.tcpport() & 0xffff);
  out.IsApp = in.isapp();
  out.MachineID = in.machineid();
  out.Version = in.version();
  return out;
}

utils::Result<utils::Bytes> Node::Proto() const {
  protos::Node p;
  NodeToProto(*this, &p);
  utils::Result<utils::Bytes> r;
  p.SerializeToString(&r.value);
  return r;
}

utils::Result<Node> ParseNodeProto(const utils::Bytes& bs) {
  protos::Node p;
  if (!p.ParseFromString(bs)) return {{}, utils::Error(ERROR_proto_unmarshal)};
  return {NodeFromProto(p), {}};
}

utils::Result<std::vector<Node>> ParseNodesProto(const utils::Bytes* bs) {
  utils::Result<std::vector<Node>> r;
  if (bs == nullptr) return r;
  protos::NodeRepeated p;
  // One malformed entry fails the whole parse, and no partial list is returned.
  if (!p.ParseFromString(*bs)) return {{}, utils::Error(ERROR_proto_unmarshal)};
  r.value.reserve(p.nodes_size());
  for (const auto& n : p.nodes()) r.value.push_back(NodeFromProto(n));
  return r;
}

}  // namespace marvok::nodeStore
