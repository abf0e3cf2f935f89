// Arbitrary bytes from a peer fed to every IM record decoder: each must give
// a record or an error, never crash; a decoded record re-encodes to bytes
// that decode to the same record (the encoding is canonical), and the
// signature checks are safe on any key or signature length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "velqim/imnew/bean/group_info.h"
#include "velqim/imnew/bean/usermessage.h"
#include "velqim/imnew/protos/group_info.pb.h"
#include "velqim/imnew/protos/group_raft.pb.h"
#include "velqim/imnew/protos/wire.h"

using namespace velqim::imnew;

namespace {

template <class Parse>
void RoundTrip(const std::string& in, Parse parse) {
  auto [rec, err] = parse(in);
  if (err) {
    if (rec) std::abort();
    return;
  }
  if (!rec) std::abort();
  auto [bs, eerr] = rec->Proto();
  if (eerr) std::abort();
  auto [again, aerr] = parse(bs);
  if (aerr || !again || !(*again == *rec)) std::abort();
  if (again->Proto().value != bs) std::abort();
}

template <class Wire>
void WireRoundTrip(const std::string& in) {
  Wire w;
  if (protos::Unmarshal(in, &w)) return;
  auto bs = protos::Marshal(w).value;
  Wire w2;
  if (protos::Unmarshal(bs, &w2)) std::abort();
  if (protos::Marshal(w2).value != bs) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);

  RoundTrip(in, [](const std::string& b) { return bean::ParseUserMessage(b); });
  RoundTrip(in, [](const std::string& b) { return bean::ParseUserMessageList(b); });
  RoundTrip(in, [](const std::string& b) { return bean::ParseGroupInfo(b); });
  RoundTrip(in, [](const std::string& b) { return bean::ParseGroupMemberList(b); });
  RoundTrip(in, [](const std::string& b) { return bean::ParseGroupReceiptMsg(b); });
  RoundTrip(in, [](const std::string& b) { return bean::ParseReusltMsg(b); });

  if (auto m = bean::ParseUserMessage(in).value) {
    (void)m->Verify_UserMsg();
    (void)m->CheckSign();
    (void)m->GetFromAddr();
  }
  WireRoundTrip<protos::GroupBufMsg>(in);
  WireRoundTrip<protos::GroupRaftNode>(in);
  WireRoundTrip<protos::TransferGroup>(in);
  WireRoundTrip<protos::ChangePermission>(in);
  return 0;
}
