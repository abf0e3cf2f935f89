// Arbitrary bytes from a peer fed to the virtual-node decoders (the contents
// of the search request and its answer): each gives a record or an error,
// never a crash; a decoded record re-encodes to bytes that decode to the same
// record, and checking a record's id is safe for any lengths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "marvok/virtual_node/vnode.h"

using namespace marvok::virtual_node;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);

  auto f = ParseFindVnodeVO(in);
  if (!f.err) {
    (void)f.value.Self.Check();
    (void)f.value.Target.Check();
    auto bs = f.value.Proto();
    if (bs.err) std::abort();
    auto again = ParseFindVnodeVO(bs.value);
    if (again.err || !(again.value.Self == f.value.Self) || !(again.value.Target == f.value.Target)) std::abort();
  }

  auto list = ParseVnodeinfos(in);
  if (!list.err) {
    for (const auto& v : list.value) {
      if (v.Check() && v.Index == 0 && v.Vid != v.Nid) std::abort();
    }
    auto bs = VnodeinfosProto(list.value);
    if (bs.err) std::abort();
    auto again = ParseVnodeinfos(bs.value);
    if (again.err || again.value != list.value) std::abort();
  }
  return 0;
}
