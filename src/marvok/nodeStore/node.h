// Identity records (`IdInfo`) and peer records (`Node`), their signatures and
// checks, and their conversions to and from the node.proto wire records.
//
// The functions are pure and hold no lock. A `Node` may be shared between
// tasks once it is stored in the node table or put on one of its queues: from
// then on only its atomic fields change (`IsSuper`, the contact time and the
// class `Type`), and they can be set through a const record; every other field
// is fixed. Copying a record while other tasks set those fields is safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "marvok/nodeStore/addr.h"
#include "utils/result.h"

#include "keystore/crypto/dh/dh.h"

namespace marvok::protos {
class IdInfo;
class Node;
}  // namespace marvok::protos

namespace marvok::nodeStore {

// A 32-byte X25519 key (the key store's type).
using Key = keystore::crypto::dh::Key;

// Length of an Ed25519 public key, secret key (seed and public key) and
// signature.
inline constexpr size_t Ed25519PublicKeySize = 32;
inline constexpr size_t Ed25519PrivateKeySize = 64;
inline constexpr size_t Ed25519SignatureSize = 64;

// Class of a record in the node table.
using NodeClass = int32_t;
inline constexpr NodeClass Node_type_all = 0;
inline constexpr NodeClass Node_type_logic = 1;
inline constexpr NodeClass Node_type_client = 2;
inline constexpr NodeClass Node_type_proxy = 3;
inline constexpr NodeClass Node_type_other = 4;
inline constexpr NodeClass Node_type_white_list = 5;

inline constexpr const char* ERROR_proto_unmarshal = "proto: cannot parse invalid wire-format data";

struct IdInfo {
  AddressNet Id;       // must equal BuildAddr(EPuk)
  utils::Bytes EPuk;   // Ed25519 public key
  Key CPuk{};          // current X25519 public key
  uint32_t V = 0;      // index of that key in the key store
  utils::Bytes Sign;   // Ed25519 signature over V (4 bytes LE) || CPuk

  // The 36 signed bytes.
  utils::Bytes SignedMessage() const;
  // Signs with a 64-byte Ed25519 secret key; a key of another length leaves
  // Sign empty (so the record fails its check) instead of reading past it.
  void SignDHPuk(std::string_view prk);
  // True when Sign (64 bytes) verifies with EPuk (32 bytes).
  bool CheckSignDHPuk() const;
  // Wire bytes; never fails.
  utils::Result<utils::Bytes> Proto() const;

  friend bool operator==(const IdInfo&, const IdInfo&) = default;
};

// Valid when the signature verifies and Id derives from EPuk, checked in
// that order.
bool CheckIdInfo(IdInfo info);

utils::Result<IdInfo> ParseIdInfo(const utils::Bytes& bs);

class Node {
 public:
  nodeStore::IdInfo IdInfo;
  mutable std::atomic<uint32_t> IsSuper{0};
  std::string Addr;
  uint16_t TcpPort = 0;
  bool IsApp = false;
  int64_t MachineID = 0;
  uint64_t Version = 0;
  // Nanoseconds since the Unix epoch of the last contact; 0 for none.
  mutable std::atomic<int64_t> lastContactTimestamp{0};
  mutable std::atomic<NodeClass> Type{Node_type_all};

  Node() = default;
  Node(const Node& o);
  Node& operator=(const Node& o);

  void FlashOnlineTime() const;
  bool GetIsSuper() const { return IsSuper.load() == 1; }
  void SetIsSuper(bool super) const { IsSuper.store(super ? 1 : 0); }
  // Wire bytes; never fails.
  utils::Result<utils::Bytes> Proto() const;
};

utils::Result<Node> ParseNodeProto(const utils::Bytes& bs);
// A null pointer (absent bytes) gives an empty list and no error.
utils::Result<std::vector<Node>> ParseNodesProto(const utils::Bytes* bs);

// The conversions every builder of node lists uses: CPuk always written as
// its 32 bytes, IsSuper true exactly when it is 1; contact time and class are
// not carried.
void IdInfoToProto(const IdInfo& in, protos::IdInfo* out);
void NodeToProto(const Node& in, protos::Node* out);
// CPuk cut or zero-padded to 32 bytes, TcpPort its low 16 bits, class 0.
IdInfo IdInfoFromProto(const protos::IdInfo& in);
Node NodeFromProto(const protos::Node& in);

}  // namespace marvok::nodeStore
