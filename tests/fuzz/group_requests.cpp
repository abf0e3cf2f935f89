// The group service's decoders of outside input: group envelopes (the content
// of every pulled group message, Base64 over protobuf), the bodies of the
// group HTTP routes, and the followed-group file. Never crashes; an envelope
// that decodes encodes back to a text that decodes to the same envelope, and
// every group id taken from a file text is a non-empty piece without commas
// or blanks at its ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "marvok/engine/log.h"
#include "mobile/group.h"
#include "mobile/groupmsg/entry.h"
#include "mobile/groupmsg/group_server.h"
#include "utils/plainlog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    utils::plainlog::SetOutput([](std::string_view) {});
    marvok::engine::Log().SetLevel(0);
    return true;
  }();
  (void)quiet;
  const std::string s(reinterpret_cast<const char*>(data), size);

  auto [env, err] = mobile::parseContentProto(s);
  if (!err) {
    auto again = mobile::groupBufMsgToBase64(env);
    auto [back, berr] = mobile::parseContentProto(again);
    if (berr || back.SerializeAsString() != env.SerializeAsString()) std::abort();
  }

  using namespace mobile::groupmsg;
  CreateReq c;
  GidReq g;
  SendReq sr;
  UpdateReq u;
  UpdateMemberReq m;
  (void)queryParamBind(&s, c);
  (void)queryParamBind(&s, g);
  (void)queryParamBind(&s, sr);
  (void)queryParamBind(&s, u);
  (void)queryParamBind(&s, m);

  for (const auto& id : GroupIdsOf(s)) {
    if (id.empty() || id.find(',') != std::string::npos) std::abort();
    if (id.front() == ' ' || id.back() == ' ') std::abort();
  }
  return 0;
}
