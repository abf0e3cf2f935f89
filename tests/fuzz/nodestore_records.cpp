// Arbitrary bytes from a peer fed to the node-record decoders: each must give
// a record or an error, never crash or read out of range; a decoded record
// re-encodes to bytes that decode to the same record, and checking its
// identity (any key or signature length) is safe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "marvok/nodeStore/node.h"

using namespace marvok::nodeStore;

namespace {

void SameNode(const Node& a, const Node& b) {
  if (!(a.IdInfo == b.IdInfo) || (a.IsSuper.load() == 1) != (b.IsSuper.load() == 1) || a.Addr != b.Addr ||
      a.TcpPort != b.TcpPort || a.IsApp != b.IsApp || a.MachineID != b.MachineID || a.Version != b.Version)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);

  auto info = ParseIdInfo(in);
  if (info.ok()) {
    (void)CheckIdInfo(info.value);
    auto again = ParseIdInfo(info.value.Proto().value);
    if (!again.ok() || !(again.value == info.value)) std::abort();
  }

  auto node = ParseNodeProto(in);
  if (node.ok()) {
    (void)CheckIdInfo(node.value.IdInfo);
    auto again = ParseNodeProto(node.value.Proto().value);
    if (!again.ok()) std::abort();
    SameNode(node.value, again.value);
  }

  auto nodes = ParseNodesProto(&in);
  if (!nodes.ok() && !nodes.value.empty()) std::abort();
  for (const auto& n : nodes.value) (void)CheckIdInfo(n.IdInfo);
  return 0;
}
