/*
 * Turns user messages into three byte forms, wire, plain layout and JSON, and checks a signature
 * against each. The three checks share one pattern: copy the record, empty the copy's signature,
 * encode it again and verify the result under the record's own key. A signer must therefore have
 * encoded the same form with an empty signature. Parsing runs the other way and checks no
 * signature, so callers verify after decoding.
 */
#include "velqim/imnew/bean/usermessage.h"

#include "keystore/crypto/ed25519.h"
#include "utils/utils.h"
#include "velqim/imnew/protos/usermessage.pb.h"
#include "velqim/imnew/protos/wire.h"

namespace velqim::imnew::bean {

namespace {

namespace pb = velqim::imnew::protos;

// Single and list encoding both go through here, and FromWire mirrors it. A field missing here
// would not be covered by the wire signature; one missing there would be lost on decoding and
// change the bytes that are verified.
void ToWire(const UserMessage& m, pb::UserMessage* w) {
  w->set_from(m.From);
  w->set_to(m.To);
  w->set_edpuk(m.EDPuk);
  w->set_curpuk(m.CurPuk);
  w->set_sign(m.Sign);
  w->set_version(m.Version);
  w->set_content(m.Content);
  w->set_time(m.Time);
}

UserMessage FromWire(const pb::UserMessage& w) {
  UserMessage m;
  m.From = w.from();
  m.To = w.to();
  m.EDPuk = w.edpuk();
  m.CurPuk = w.curpuk();
  m.Sign = w.sign();
  m.Version = w.version();
  m.Content = w.content();
  m.Time = w.time();
  return m;
}

bool VerifyEd25519(std::string_view puk, std::string_view msg, std::string_view sig) {
  if (puk.size() != 32 || sig.size() != 64) return false;
  return keystore::crypto::Ed25519Verify(puk, msg, sig);
}

}  // namespace

utils::Result<utils::Bytes> UserMessage::Proto() const {
  pb::UserMessage w;
  ToWire(*this, &w);
  return pb::Marshal(w);
}

bool UserMessage::Verify_UserMsg() const {
  UserMessage copy = *this;
  utils::Bytes sig = std::move(copy.Sign);
  // Moving from a string does not promise to leave it empty, so the clear is what makes the
  // encoding match the signed one.
  copy.Sign.clear();
  auto [bs, err] = copy.Proto();
  if (err) return false;
  return VerifyEd25519(copy.EDPuk, bs, sig);
}

utils::Bytes UserMessage::Serialize() const {
  utils::Bytes out;
  // The 16 covers Version and Time at 8 bytes each: four 32-byte fields, a 64-byte signature and
  // 10 content bytes reserve 218.
  out.reserve(From.size() + To.size() + EDPuk.size() + CurPuk.size() + Sign.size() + Content.size() +
              16);
  out += From;
  out += To;
  out += EDPuk;
  out += CurPuk;
  out += Sign;
  out += utils::Uint64ToBytes(Version);
  out += Content;
  out += utils::Uint64ToBytes(Time);
  return out;
}

const utils::json::Fields<UserMessage>& UserMessage::JsonFields() {
  namespace json = utils::json;
  constexpr int kB = json::kBytes | json::kNullEmpty;
  // Built once, on first use. The order of the Add calls is the key order of the signed JSON, so
  // changing it breaks existing signatures.
  static const json::Fields<UserMessage> f = json::Fields<UserMessage>()
                                                 .Add<kB>("From", &UserMessage::From)
                                                 .Add<kB>("To", &UserMessage::To)
                                                 .Add<kB>("EDPuk", &UserMessage::EDPuk)
                                                 .Add<kB>("CurPuk", &UserMessage::CurPuk)
                                                 .Add<kB>("Sign", &UserMessage::Sign)
                                                 .Add("Version", &UserMessage::Version)
                                                 .Add<kB>("Content", &UserMessage::Content)
                                                 .Add("Time", &UserMessage::Time);
  return f;
}

utils::Bytes UserMessage::Json() const { return utils::json::Marshal(*this); }

bool UserMessage::VerifyJson() const {
  UserMessage copy = *this;
  utils::Bytes sig = std::move(copy.Sign);
  copy.Sign.clear();
  return VerifyEd25519(copy.EDPuk, copy.Json(), sig);
}

bool UserMessage::CheckSign() const {
  UserMessage copy = *this;
  copy.Sign.clear();
  // Key and signature come from this record, since only the copy was cleared.
  return VerifyEd25519(EDPuk, copy.Serialize(), Sign);
}

// Derived from the key alone, without reading From, so callers can compare the two.
AddressNet UserMessage::GetFromAddr() const { return marvok::nodeStore::BuildAddr(EDPuk); }

utils::Result<utils::Bytes> UserMessageList::Proto() const {
  pb::UserMessageList w;
  for (const auto& m : List) ToWire(m, w.add_ums());
  w.set_ingroup(InGroup);
  w.set_read(Read);
  return pb::Marshal(w);
}

utils::Result<std::optional<UserMessage>> ParseUserMessage(std::optional<std::string_view> bs) {
  if (!bs) return {std::nullopt, utils::Error(ERROR_user_is_nil)};
  pb::UserMessage w;
  if (auto err = pb::Unmarshal(*bs, &w)) return {std::nullopt, err};
  return {FromWire(w), {}};
}

utils::Result<std::optional<UserMessageList>> ParseUserMessageList(std::optional<std::string_view> bs) {
  // Callers must test the optional as well as the error.
  if (!bs) return {std::nullopt, {}};
  pb::UserMessageList w;
  if (auto err = pb::Unmarshal(*bs, &w)) return {std::nullopt, err};
  UserMessageList l;
  l.List.reserve(w.ums_size());
  for (const auto& u : w.ums()) l.List.push_back(FromWire(u));
  l.InGroup = w.ingroup();
  l.Read = w.read();
  return {std::move(l), {}};
}

}  // namespace velqim::imnew::bean
