// Outside bytes at the end-to-end set-up records and the class-6 content:
// ParserSearchNodeInfo, ParseShareKey and UnpackHEContent must not crash; a
// decoded record re-encodes to bytes that decode to the same record, and an
// unpacked content packs back to a content that unpacks the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "marvok/message_center/security_session.h"

namespace mc = marvok::message_center;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto r = mc::ParserSearchNodeInfo(rest);
      if (r.err) return 0;
      auto again = mc::ParserSearchNodeInfo(r.value.Proto().value);
      if (again.err || again.value.Id != r.value.Id || again.value.SuperId != r.value.SuperId ||
          again.value.CPuk != r.value.CPuk)
        std::abort();
      break;
    }
    case 1: {
      auto r = mc::ParseShareKey(rest);
      if (r.err) return 0;
      auto again = mc::ParseShareKey(r.value.Proto().value);
      if (again.err || !(again.value.Idinfo == r.value.Idinfo) || again.value.A_DH_PUK != r.value.A_DH_PUK ||
          again.value.B_DH_PUK != r.value.B_DH_PUK)
        std::abort();
      break;
    }
    default: {
      auto m = mc::UnpackHEContent(rest);
      if (!m) return 0;
      if (16 + m->Header.size() + m->Ciphertext.size() != rest.size()) std::abort();
      auto again = mc::UnpackHEContent(mc::PackHEContent(*m));
      if (!again || again->Header != m->Header || again->Ciphertext != m->Ciphertext) std::abort();
      break;
    }
  }
  return 0;
}
