/*
 * Converts group records, member lists, receipts and result messages between plain structs and
 * protobuf bytes, and checks the Ed25519 signatures on the first two. `Proto` copies the fields
 * into the generated message and marshals it; the parse functions go the other way and give an
 * empty optional when the bytes cannot be read. The signature checks encode a copy through the
 * same `Proto`, so a change to what it writes also changes which bytes a signature must match.
 */
#include "velqim/imnew/bean/group_info.h"

#include "keystore/crypto/ed25519.h"
#include "velqim/imnew/protos/group_info.pb.h"
#include "velqim/imnew/protos/wire.h"

namespace velqim::imnew::bean {

namespace {

namespace pb = velqim::imnew::protos;

// Must set the same fields that `FromWire` reads; one handled on a single side is lost in a round
// trip.
void ToWire(const GroupMember& m, pb::GroupMember* w) {
  w->set_group_id(m.GroupId);
  w->set_member_id(m.MemberId);
  // Cast by number with no range check, so the two enums must keep equal values.
  w->set_member_status(static_cast<pb::GroupMember_Member_Status>(m.MemberStatus));
  w->set_member_img(m.MemberImg);
  w->set_nick_name(m.NickName);
  w->set_member_edpuk(m.MemberEdpuk);
  w->set_encrypt_token(m.EncryptToken);
  w->set_create_time(m.CreateTime);
}

GroupMember FromWire(const pb::GroupMember& w) {
  GroupMember m;
  m.GroupId = w.group_id();
  m.MemberId = w.member_id();
  m.MemberStatus = static_cast<GroupMember_Member_Status>(w.member_status());
  m.MemberImg = w.member_img();
  m.NickName = w.nick_name();
  m.MemberEdpuk = w.member_edpuk();
  m.EncryptToken = w.encrypt_token();
  m.CreateTime = w.create_time();
  return m;
}

}  // namespace

utils::Result<utils::Bytes> GroupInfo::Proto() const {
  pb::GroupInfo w;
  w.set_group_id(GroupId);
  w.set_sender(Sender);
  w.set_owner(Owner);
  w.set_nick_name(NickName);
  w.set_img(Img);
  w.set_announcement(Announcement);
  w.set_notices(Notices);
  w.set_qr_code(QrCode);
  w.set_edpuk(Edpuk);
  w.set_cur_puk(CurPuk);
  w.set_sign(Sign);
  w.set_version(Version);
  w.set_content(Content);
  w.set_create_time(CreateTime);
  return pb::Marshal(w);
}

utils::Result<std::optional<GroupInfo>> ParseGroupInfo(std::optional<std::string_view> bs) {
  // Only a missing input stops here; a present but empty one goes on to `Unmarshal`.
  if (!bs) return {std::nullopt, utils::Error(ERROR_group_info_is_nil)};
  pb::GroupInfo w;
  if (auto err = pb::Unmarshal(*bs, &w)) return {std::nullopt, err};
  GroupInfo g;
  g.GroupId = w.group_id();
  g.Sender = w.sender();
  g.Owner = w.owner();
  g.NickName = w.nick_name();
  g.Img = w.img();
  g.Announcement = w.announcement();
  g.Notices = w.notices();
  g.QrCode = w.qr_code();
  g.Edpuk = w.edpuk();
  g.CurPuk = w.cur_puk();
  g.Sign = w.sign();
  g.Version = w.version();
  g.Content = w.content();
  g.CreateTime = w.create_time();
  return {std::move(g), {}};
}

utils::Result<utils::Bytes> GroupMemberList::Proto() const {
  pb::GroupMemberList w;
  w.set_group_id(GroupId);
  w.set_version(Version);
  w.set_sender(Sender);
  w.set_edpuk(Edpuk);
  w.set_cur_puk(CurPuk);
  w.set_sign(Sign);
  // Members keep their order in List. Signatures are checked over this encoding, so a reordered
  // list no longer matches its signature.
  for (const auto& m : List) ToWire(m, w.add_list());
  auto r = pb::Marshal(w);
  // A failed encoding hands back no partial bytes.
  if (r.err) r.value.clear();
  return r;
}

utils::Result<std::optional<GroupMemberList>> ParseGroupMemberList(std::optional<std::string_view> bs) {
  // Unlike the other parsers here, a missing list is no error: the caller gets an empty optional
  // with no error and must test the value before using it.
  if (!bs) return {std::nullopt, {}};
  pb::GroupMemberList w;
  if (auto err = pb::Unmarshal(*bs, &w)) return {std::nullopt, err};
  GroupMemberList l;
  l.GroupId = w.group_id();
  l.Version = w.version();
  l.Sender = w.sender();
  l.Edpuk = w.edpuk();
  l.CurPuk = w.cur_puk();
  l.Sign = w.sign();
  l.List.reserve(w.list_size());
  for (const auto& m : w.list()) l.List.push_back(FromWire(m));
  return {std::move(l), {}};
}

utils::Result<utils::Bytes> GroupReceiptMsg::Proto() const {
  pb::GroupReceiptMsg w;
  w.set_group_id(GroupId);
  w.set_member_id(MemberId);
  w.set_read(Read);
  return pb::Marshal(w);
}

utils::Result<std::optional<GroupReceiptMsg>> ParseGroupReceiptMsg(std::optional<std::string_view> bs) {
  if (!bs) return {std::nullopt, utils::Error(ERROR_group_receipt_is_nil)};
  pb::GroupReceiptMsg w;
  if (auto err = pb::Unmarshal(*bs, &w)) return {std::nullopt, err};
  GroupReceiptMsg r;
  r.GroupId = w.group_id();
  r.MemberId = w.member_id();
  r.Read = w.read();
  return {std::move(r), {}};
}

utils::Result<utils::Bytes> ResultMsg::Proto() const {
  pb::ResultMsg w;
  w.set_code(Code);
  w.set_msg(Msg);
  return pb::Marshal(w);
}

utils::Result<std::optional<ResultMsg>> ParseReusltMsg(std::optional<std::string_view> bs) {
  if (!bs) return {std::nullopt, utils::Error(ERROR_result_msg_is_nil)};
  pb::ResultMsg w;
  if (auto err = pb::Unmarshal(*bs, &w)) return {std::nullopt, err};
  ResultMsg r;
  r.Code = w.code();
  r.Msg = w.msg();
  return {std::move(r), {}};
}

bool VerifyGroupInfoSign(const GroupInfo& g) {
  // An Ed25519 public key is 32 bytes and a signature 64, so an unsigned record fails before
  // anything is encoded.
  if (g.Edpuk.size() != 32 || g.Sign.size() != 64) return false;
  GroupInfo copy = g;
  // A signature cannot cover itself, so it is checked over the record with Sign empty. Version
  // stays in, so changing it breaks the signature.
  copy.Sign.clear();
  auto [bs, err] = copy.Proto();
  if (err) return false;
  return keystore::crypto::Ed25519Verify(g.Edpuk, bs, g.Sign);
}

bool VerifyGroupMemberListSign(const GroupMemberList& l) {
  if (l.Edpuk.size() != 32 || l.Sign.size() != 64) return false;
  GroupMemberList copy = l;
  copy.Sign.clear();
  // The list's version is outside the signature: the same Sign holds whether Version is 3 or 7, as
  // both are encoded as 0.
  copy.Version = 0;
  auto [bs, err] = copy.Proto();
  if (err) return false;
  return keystore::crypto::Ed25519Verify(l.Edpuk, bs, l.Sign);
}

}  // namespace velqim::imnew::bean
