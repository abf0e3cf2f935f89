// Arbitrary bytes from a peer fed to both frame readers: each must return a
// packet or an error, never crash or read out of range. A complete frame of
// the new framing must read exactly as the record parser reads its body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "marvok/engine/log.h"
#include "marvok/engine/packet.h"
#include "marvok/engine/protos/packet.pb.h"
#include "utils/utils.h"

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
      size_t at = in.size() - r.Remaining();
      auto res = marvok::engine::RecvPackage(r);
      if (in.size() - at < 8) break;  // not even a length
      uint64_t n = utils::BytesToUint64(std::string_view(in.data() + at, 8));
      if (n > marvok::engine::max_size || n > in.size() - at - 8) break;  // refused or cut short
      marvok::engine::protos::Packet ref;
      bool refOk = ref.ParseFromString(in.substr(at + 8, n));
      if (refOk != res.ok()) std::abort();
      if (!refOk) break;
      if (res.value.MsgID != ref.msgid() || res.value.Data != ref.data() || res.value.Dataplus != ref.dataplus() ||
          res.value.Size != n)
        std::abort();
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
