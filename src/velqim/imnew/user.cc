// The user-level IM protocol: user info (700-702), friend lists (703-705),
// offline direct messages with their unread fetch, receipts and new-message
// signal (706-710), and the last version of a conversation (719, 720).
#include <string_view>

#include "marvok/engine/log.h"
#include "marvok/nodeStore/addr.h"
#include "utils/utils.h"
#include "velqim/config/config.h"
#include "velqim/imnew/imnew.h"

namespace velqim::imnew {

namespace cfg = velqim::config;
using utils::Error;

namespace {

std::string B58(const AddressNet& id) { return marvok::nodeStore::B58String(id); }

// Ids are 32 bytes; anything else a peer names is refused before it is used.
bool IsId(std::string_view id) { return id.size() == 32; }

// An id for the log: its Base58 text, or only its length when it is not an
// id, so that no peer input makes a line long or the encoder slow.
std::string IdText(std::string_view id) {
  if (IsId(id)) return B58(AddressNet(id));
  return "<" + std::to_string(id.size()) + " bytes>";
}

// A user's record (info, friend list) is filed under its `To`; it speaks for
// that user only when signed by the key whose address `To` is.
bool OwnRecord(const UserMessage& rec) { return IsId(rec.To) && rec.GetFromAddr() == rec.To; }

// The request's content as the decoders take it (absent stays absent).
std::optional<std::string_view> ContentOf(const Message& m) {
  if (!m.Body || !m.Body->Content) return std::nullopt;
  return std::string_view(*m.Body->Content);
}

// A request that carries an id: absent and empty content both mean none
// (from another node an empty content arrives absent).
bool HasRequestContent(const Message& m) { return m.Body && m.Body->Content && !m.Body->Content->empty(); }

// Stored bytes as answer content: nothing stored is no content.
Content AsContent(const utils::Bytes& bs) {
  if (bs.empty()) return std::nullopt;
  return bs;
}

}  // namespace

// ---- client operations -------------------------------------------------------

Error IMNode::UpdateUserinfo(const UserMessage& m) {
  auto addrs = ResponsibleAddrs(m.To);
  auto [bs, err] = m.Proto();
  if (err) return err;
  Error last;
  for (const auto& addr : addrs) last = Send(cfg::MSGID_imnew_upload_userinfo, addr, bs).err;
  return last;
}

utils::Result<std::optional<UserMessage>> IMNode::GetUserInfoRemote(const AddressNet& user) {
  for (const auto& addr : ResponsibleAddrs(user)) {
    auto r = Request(cfg::MSGID_imnew_get_userinfo, addr, user);
    if (r.err) {
      // The line's verb does not fit its text argument; it reads as the
      // formatter writes a mismatched verb.
      MLOG_I("  MSGID_imnew_get_userinfo :%%!d(string=%s)", r.err.c_str());
      r.reply.reset();
    }
    if (!r.reply) {
      MLOG_I(" nil 没有找到用户 %s", B58(user).c_str());
      continue;
    }
    if (r.reply->empty()) {
      MLOG_I(" 空 没有找到用户 %s", B58(user).c_str());
      continue;
    }
    auto [rec, perr] = bean::ParseUserMessage(std::string_view(*r.reply));
    if (perr) {
      MLOG_I("解析个人信息失败:%s", perr.c_str());
      continue;
    }
    // A serving node may hand back a record of another key; the next
    // address may hold the user's own.
    if (rec->To != user || !OwnRecord(*rec) || !rec->Verify_UserMsg()) {
      MLOG_W("user info of %s refused, not signed by the user's key", IdText(user).c_str());
      continue;
    }
    return {std::move(rec), {}};
  }
  return {};
}

Error IMNode::SendMessage(const UserMessage& m) {
  MLOG_I("发送离线消息");
  auto addrs = ResponsibleAddrs(m.To);
  auto [bs, err] = m.Proto();
  if (err) return err;
  for (const auto& addr : addrs) {
    auto r = Send(cfg::MSGID_imnew_send_msg, addr, bs);
    if (r.err) {
      MLOG_I("发送消息错误:%s", r.err.c_str());
      return r.err;
    }
  }
  SendP2p(cfg::MSGID_imnew_msg_semaphore, m.To, std::nullopt);
  return {};
}

// ---- handlers ----------------------------------------------------------------

void IMNode::UploadUserInfo(const ControllerPtr&, const Packet&, const Message& m) {
  auto [rec, err] = bean::ParseUserMessage(ContentOf(m));
  if (err) {
    MLOG_I_LIMITED("上传的个人信息解析失败:%s", err.c_str());
    return;
  }
  MLOG_I_LIMITED("上传的个人信息:%s %llu", IdText(rec->To).c_str(), static_cast<unsigned long long>(rec->Version));
  if (!rec->Verify_UserMsg()) {
    MLOG_I_LIMITED("签名验证失败");
    return;
  }
  MLOG_I_LIMITED("签名验证成功");
  if (!OwnRecord(*rec)) {
    MLOG_W_LIMITED("user info refused, %s is not the address of its key", IdText(rec->To).c_str());
    return;
  }
  store().SaveUserInfo(*rec);
}

void IMNode::GetUserInfo(const ControllerPtr&, const Packet&, const Message& m) {
  if (!HasRequestContent(m)) return;
  if (!IsId(*m.Body->Content)) {
    MLOG_W_LIMITED("user info request refused, the content is not a user id: %s", IdText(*m.Body->Content).c_str());
    Reply(m, cfg::MSGID_imnew_get_userinfo_recv, std::nullopt);
    return;
  }
  auto [bs, err] = store().FindUserInfo(*m.Body->Content);
  if (err) MLOG_I_LIMITED("查询用户出错:%s", err.c_str());
  auto parsed = bean::ParseUserMessage(bs.empty() ? std::nullopt : std::optional<std::string_view>(bs));
  if (parsed.err) MLOG_I_LIMITED("解析个人信息失败:%s", parsed.err.c_str());
  Reply(m, cfg::MSGID_imnew_get_userinfo_recv, err ? std::nullopt : AsContent(bs));
}

void IMNode::UploadFriendList(const ControllerPtr&, const Packet&, const Message& m) {
  auto [rec, err] = bean::ParseUserMessage(ContentOf(m));
  if (err) {
    MLOG_I_LIMITED("上传的个人好友信息解析失败:%s", err.c_str());
    return;
  }
  if (!rec->Verify_UserMsg()) {
    MLOG_I_LIMITED("签名验证失败");
    return;
  }
  MLOG_I_LIMITED("签名验证成功");
  if (!OwnRecord(*rec)) {
    MLOG_W_LIMITED("friend list refused, %s is not the address of its key", IdText(rec->To).c_str());
    return;
  }
  store().SaveUserFriendList(*rec);
}

void IMNode::GetFriendList(const ControllerPtr&, const Packet&, const Message& m) {
  if (!HasRequestContent(m)) return;
  if (!IsId(*m.Body->Content)) {
    MLOG_W_LIMITED("friend list request refused, the content is not a user id: %s", IdText(*m.Body->Content).c_str());
    Reply(m, cfg::MSGID_imnew_get_friend_list_recv, std::nullopt);
    return;
  }
  auto [bs, err] = store().FindUserFriendList(*m.Body->Content);
  if (err) MLOG_I_LIMITED("查询个人信息失败:%s", err.c_str());
  Reply(m, cfg::MSGID_imnew_get_friend_list_recv, err ? std::nullopt : AsContent(bs));
}

void IMNode::UserMsg(const ControllerPtr&, const Packet&, const Message& m) {
  auto [rec, err] = bean::ParseUserMessage(ContentOf(m));
  if (err) {
    MLOG_I_LIMITED("上传的个人信息解析失败:%s", err.c_str());
    return;
  }
  if (!rec->Verify_UserMsg()) {
    MLOG_I_LIMITED("签名验证失败");
    return;
  }
  MLOG_I_LIMITED("签名验证成功");
  // The copy is kept under the node that sent it, whatever From claims, and
  // only when that node holds the key that signed it: the head's sender is
  // a claim, so a copy signed by anyone else would be filed as that node's.
  if (!m.Head.Sender) return;
  if (!IsId(rec->To) || !IsId(*m.Head.Sender)) {
    MLOG_W_LIMITED("offline message refused, its receiver or sender is not an id: %s", IdText(rec->To).c_str());
    return;
  }
  if (rec->GetFromAddr() != *m.Head.Sender) {
    MLOG_W_LIMITED("offline message refused, %s is not the address of its key", IdText(*m.Head.Sender).c_str());
    return;
  }
  rec->From = *m.Head.Sender;
  store().SaveUserMessage(*rec);
}

void IMNode::GetUserMsg(const ControllerPtr&, const Packet&, const Message& m) {
  if (!m.Head.Sender) return;
  auto [list, err] = store().GetUserMessage(*m.Head.Sender);
  if (err) {
    MLOG_I_LIMITED("查询用户离线消息 error:%s", err.c_str());
    Reply(m, cfg::MSGID_imnew_get_msg_recv, std::nullopt);
    return;
  }
  auto [bs, perr] = list ? list->Proto() : UserMessageList{}.Proto();
  if (perr) {
    MLOG_I_LIMITED("查询用户离线消息 error:%s", perr.c_str());
    Reply(m, cfg::MSGID_imnew_get_msg_recv, std::nullopt);
    return;
  }
  Reply(m, cfg::MSGID_imnew_get_msg_recv, bs);
}

void IMNode::GetUserMsgReceipt(const ControllerPtr&, const Packet&, const Message& m) {
  if (!HasRequestContent(m)) return;
  auto [list, err] = bean::ParseUserMessageList(ContentOf(m));
  if (err) {
    MLOG_I_LIMITED("解析离线消息回执失败:%s", err.c_str());
    return;
  }
  // Receipts that name an id of another length are left out.
  if (list) {
    const size_t n = list->List.size();
    std::erase_if(list->List, [](const UserMessage& e) { return !IsId(e.From) || !IsId(e.To); });
    if (list->List.size() != n)
      MLOG_W_LIMITED("read receipts refused: %zu name an id that is not 32 bytes", n - list->List.size());
  }
  store().SaveUserMessageReceipt(list);
}

void IMNode::NewMsgSemaphore(const ControllerPtr&, const Packet&, const Message&) { MLOG_I_LIMITED("有新消息了"); }

void IMNode::GetMsgLastVerHandle(const ControllerPtr&, const Packet&, const Message& m) {
  auto [rec, err] = bean::ParseUserMessage(ContentOf(m));
  if (err) {
    // The error is an argument without a place in the line: it is appended
    // as the formatter writes a surplus argument.
    MLOG_E_LIMITED(">>>>>> %%!(EXTRA string=%s)", err.c_str());
    return;
  }
  if (!IsId(rec->From) || !IsId(rec->To)) {
    MLOG_W_LIMITED("last version request refused, it names an id that is not 32 bytes");
    Reply(m, cfg::MSGID_IMNEW_msg_last_recv, std::nullopt);
    return;
  }
  auto [last, lerr] = store().GetMsgLastDB(rec->From, rec->To);
  if (lerr) {
    MLOG_I_LIMITED("查询用户离线消息 error:%s", lerr.c_str());
    Reply(m, cfg::MSGID_IMNEW_msg_last_recv, std::nullopt);
    return;
  }
  if (!last) {
    Reply(m, cfg::MSGID_IMNEW_msg_last_recv, std::nullopt);
    return;
  }
  auto [bs, perr] = last->Proto();
  if (perr) {
    MLOG_I_LIMITED("查询用户离线消息 error:%s", perr.c_str());
    Reply(m, cfg::MSGID_IMNEW_msg_last_recv, std::nullopt);
    return;
  }
  Reply(m, cfg::MSGID_IMNEW_msg_last_recv, bs);
}

void IMNode::GetMsgLastVerHandle_recv(const ControllerPtr& c, const Packet& p, const Message& m) {
  MLOG_I_LIMITED("查询用户离线消息 返回");
  MLOG_I_LIMITED("等待返回:%s", m.Body ? utils::Hex(m.Body->Hash).c_str() : "");
  GenericReply(c, p, m);
}

}  // namespace velqim::imnew
