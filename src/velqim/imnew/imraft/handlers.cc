// The handlers of the election's messages (901..908 and their replies): the
// `RaftCenter` methods that a peer's message reaches. Each decodes or drops
// what the peer sent, checks what it claims, and answers; none waits.
#include <string_view>

#include "marvok/engine/log.h"
#include "marvok/nodeStore/addr.h"
#include "velqim/config/config.h"
#include "velqim/imnew/bean/usermessage.h"
#include "velqim/imnew/imraft/center.h"

namespace velqim::imnew::imraft {

namespace cfg = velqim::config;
namespace mc = marvok::message_center;
using marvok::nodeStore::B58String;

namespace {

const char* kTrue = "true";
const char* kFalse = "false";

std::string B58(const AddressNet& id) { return B58String(id); }
const char* BoolText(bool b) { return b ? kTrue : kFalse; }

std::optional<std::string_view> ContentOf(const mc::Message& m) {
  if (!m.Body || !m.Body->Content) return std::nullopt;
  return std::string_view(*m.Body->Content);
}

// A group id, as a peer gives it: 32 bytes, else it is not used (nor logged).
bool GroupIdOk(std::optional<std::string_view> id, const char* what) {
  if (id && id->size() == 32) return true;
  MLOG_D("%s with a group id of %zu bytes dropped", what, id ? id->size() : size_t(0));
  return false;
}

bool IdentityOk(const GroupRaftNode& n, const char* what) {
  if (n.Group_ID.size() == 32 && n.ID.size() == 32) return true;
  MLOG_D("%s with an identity of %zu/%zu bytes dropped", what, n.Group_ID.size(), n.ID.size());
  return false;
}

}  // namespace

mc::MsgHandler RaftCenter::bind(void (RaftCenter::*h)(const Ctl&, const Pkt&, const Msg&)) {
  std::weak_ptr<RaftCenter> weak = weak_from_this();
  return [weak, h](const Ctl& c, const Pkt& p, const Msg& m) {
    auto self = weak.lock();
    if (!self || self->Closed() || !m.Body) return;
    {
      utils::MutexLock lk(self->tasksMu_);
      ++self->tasks_;
    }
    struct Done {
      RaftCenter* c;
      ~Done() {
        utils::MutexLock lk(c->tasksMu_);
        if (--c->tasks_ == 0) c->tasksCv_.notify_all();
      }
    } done{self.get()};
    ((*self).*h)(c, p, m);
  };
}

void RaftCenter::RegisterRaftHandler() {
  net_->Register_search_super(cfg::MSGID_raft_init, mc::Quick(bind(&RaftCenter::InitRaft_H)));
  net_->Register_search_super(cfg::MSGID_raft_group_logic_heart, mc::Quick(bind(&RaftCenter::GroupLogicHeart_H)));
  net_->Register_search_super(cfg::MSGID_raft_group_logic_heart_recv,
                              mc::Quick(bind(&RaftCenter::GroupLogicHeart_recv_H)));
  net_->Register_p2p(cfg::MSGID_raft_vote, mc::Quick(bind(&RaftCenter::GroupVote_H)));
  net_->Register_p2p(cfg::MSGID_raft_vote_recv, mc::Quick(bind(&RaftCenter::Recv_H)));
  net_->Register_p2p(cfg::MSGID_raft_cfm_leader, mc::Quick(bind(&RaftCenter::CFM_Leader_H)));
  net_->Register_p2p(cfg::MSGID_raft_cfm_leader_recv, mc::Quick(bind(&RaftCenter::Recv_H)));
  net_->Register_p2p(cfg::MSGID_raft_leader_recv_msg, bind(&RaftCenter::Leader_Recv_Msg_H));
  net_->Register_p2p(cfg::MSGID_raft_heart_re, mc::Quick(bind(&RaftCenter::Heart_RE_H)));
  net_->Register_p2p(cfg::MSGID_raft_heart_re_recv, mc::Quick(bind(&RaftCenter::Recv_H)));
  net_->Register_p2p(cfg::MSGID_raft_recv_msg, mc::Quick(bind(&RaftCenter::RecvMsg_H)));
  net_->Register_p2p(cfg::MSGID_raft_recv_msg_recv, mc::Quick(bind(&RaftCenter::Recv_H)));
  net_->Register_p2p(cfg::MSGID_raft_cfm_msg, bind(&RaftCenter::Recv_CFM_Msg_H));
  net_->Register_p2p(cfg::MSGID_raft_cfm_msg_recv, mc::Quick(bind(&RaftCenter::Recv_H)));
}

void RaftCenter::InitRaft_H(const Ctl&, const Pkt&, const Msg& m) {
  auto content = ContentOf(m);
  if (!GroupIdOk(content, "901")) return;
  if (!m.Head.RecvId || m.Head.RecvId->size() != 32) return;
  InitRaftNode(AddressNet(*content), *m.Head.RecvId);
}

void RaftCenter::GroupLogicHeart_H(const Ctl&, const Pkt&, const Msg& m) {
  auto content = ContentOf(m);
  if (!GroupIdOk(content, "908")) return;
  if (!m.Head.RecvId || m.Head.RecvId->size() != 32) return;
  // A full table makes room, so this node always holds the state it claims.
  if (!InitRaftNode(AddressNet(*content), *m.Head.RecvId)) return;
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_group_logic_heart_recv, utils::Bytes());
}

void RaftCenter::GroupLogicHeart_recv_H(const Ctl&, const Pkt&, const Msg& m) {
  // The answer is who answered, not what it carries.
  answer(m.Body->Hash, m.Head.Sender);
}

void RaftCenter::Recv_H(const Ctl&, const Pkt&, const Msg& m) { answer(m.Body->Hash, m.Body->Content); }

void RaftCenter::GroupVote_H(const Ctl&, const Pkt&, const Msg& m) {
  MLOG_I("开始投票");
  auto [n, err] = ParseGroupRaft(ContentOf(m));
  if (err) {
    MLOG_I("群raft 信息解析失败 :%s", err.c_str());
    return;
  }
  if (!IdentityOk(*n, "902")) return;
  auto rf = GetRaft(n->Group_ID);
  if (!rf) return;
  size_t votedLen, leaderLen;
  {
    utils::MutexLock lk(rf->lock);
    votedLen = rf->votedFor.size();
    leaderLen = rf->currentLeader.size();
  }
  bool fresh = false;
  const bool granted = rf->grantVote(n->ID, &fresh);
  rf->noteActivity(true);
  MLOG_I("######## node %zu %zu", votedLen, leaderLen);
  if (fresh)
    MLOG_I("投票成功，已投 %s 节点", B58(n->ID).c_str());
  else if (granted)
    MLOG_I("投票成功，已投 %s 节点！", B58(n->ID).c_str());
  MLOG_I("投票结果 %s", BoolText(granted));
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_vote_recv, utils::Bytes(BoolText(granted)));
}

void RaftCenter::CFM_Leader_H(const Ctl&, const Pkt&, const Msg& m) {
  auto [n, err] = ParseGroupRaft(ContentOf(m));
  if (err) {
    MLOG_I("群raft 信息解析失败 :%s", err.c_str());
    return;
  }
  if (!IdentityOk(*n, "903")) return;
  auto rf = GetRaft(n->Group_ID);
  if (!rf) return;
  if (n->ID == selfId_) {
    // This node's own announcement: it changes nothing here.
    (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_cfm_leader_recv, utils::Bytes(kTrue));
    return;
  }
  // A leader is named only by itself: the id is the sender's and one of the
  // group's cluster entries.
  if (!m.Head.Sender || *m.Head.Sender != n->ID || !rf->HasCurrentNode(n->ID)) {
    droppedOne(("903 naming " + B58(n->ID) + ", not its sender and a cluster entry").c_str());
    return;
  }
  // Every receiver takes the announced leader and resets; a leader that
  // hears of another turns follower but goes on sending heartbeats, so the
  // group is never without one.
  rf->setCurrentLeader(n->ID);
  MLOG_I("已发现网络中的领导节点!!!!，%s %s", B58(n->ID).c_str(), "成为了领导者!");
  rf->reDefault(reDefault_leader);
  rf->noteActivity(true);
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_cfm_leader_recv, utils::Bytes(kTrue));
}

void RaftCenter::Heart_RE_H(const Ctl&, const Pkt&, const Msg& m) {
  auto [n, err] = ParseGroupRaft(ContentOf(m));
  if (err) {
    MLOG_I("群raft 信息解析失败 :%s", err.c_str());
    return;
  }
  if (!IdentityOk(*n, "904")) return;
  if (!m.Head.Sender || m.Head.Sender->size() != 32) return;
  const AddressNet& sender = *m.Head.Sender;
  auto rf = GetRaft(n->Group_ID);
  if (!rf) rf = InitRaftNode(n->Group_ID, sender);
  if (!rf) return;
  // Leader and heartbeat time recorded, whatever this node's own state: a
  // leader that hears another's heartbeat goes on leading (and sending its
  // own), so two leaders that meet never leave the group without one.
  rf->raft_heart_re(sender);
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_vote_recv, utils::Bytes(kTrue));
}

void RaftCenter::Leader_Recv_Msg_H(const Ctl&, const Pkt&, const Msg& m) {
  MLOG_I(">> 领导人收到追随者转发的消息 111 ");
  auto [msg, err] = bean::ParseUserMessage(ContentOf(m));
  if (err) {
    MLOG_I("领导收到追随者转发的到消息失败 :%s", err.c_str());
    return;
  }
  if (!GroupIdOk(msg->To, "907")) return;
  auto rf = GetRaft(msg->To);
  if (!rf) return;
  // Checked before any proposal goes out, as a message from a member is.
  if (!groupMsgOk(*msg, "907")) return;
  startCommit(rf, m.Head.Sender.value_or(AddressNet()), m.Head.RecvId.value_or(AddressNet()), *msg);
}

void RaftCenter::RecvMsg_H(const Ctl&, const Pkt&, const Msg& m) {
  MLOG_I("已回复接收到消息，待领导者确认后打印");
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_recv_msg_recv, utils::Bytes(kTrue));
}

void RaftCenter::Recv_CFM_Msg_H(const Ctl&, const Pkt&, const Msg& m) {
  MLOG_I(" ++++ 确认接收到消息，开始保存信息 +++ ");
  // Answered first; the store then runs in this handler's own task (bounded
  // by the session's handler tasks), never in a task of its own.
  (void)net_->SendP2pReplyMsg(m, cfg::MSGID_raft_cfm_msg_recv, utils::Bytes(kTrue));
  auto [msg, err] = bean::ParseUserMessage(ContentOf(m));
  if (err) {
    MLOG_I("Error parsing message");
    return;
  }
  if (!GroupIdOk(msg->To, "906")) return;
  if (!groupMsgOk(*msg, "906")) return;
  storeCommitted(*msg);
  if (auto rf = GetRaft(msg->To)) {
    rf->noteActivity(true);
    MLOG_I("rf 不为空");
  } else {
    MLOG_I("rf 为空");
  }
}
}  // namespace velqim::imnew::imraft
