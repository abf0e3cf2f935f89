// Arbitrary bytes from a peer fed to both frame readers: each must return a
// packet or an error, never crash or read out of range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "marvok/engine/log.h"
#include "marvok/engine/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    marvok::engine::Log().SetLevel(0);
    return true;
  }();
  (void)quiet;
  std::string in(reinterpret_cast<const char*>(data), size);
  {
    marvok::engine::StringReader r(in);
    while (r.Remaining() > 0) {
      auto res = marvok::engine::RecvPackage(r);
      if (!res.ok()) break;
    }
  }
  {
    marvok::engine::StringReader r(in);
    while (r.Remaining() > 0) {
      auto res = marvok::engine::RecvPackage_old(r);
      if (!res.ok()) break;
      if (res.value.Size < 28) std::abort();
    }
  }
  return 0;
}
