// Election and commit messages from a peer, fed through the handlers of one
// node's election center (902 vote, 903 leader, 904 heartbeat, 907 hand-over,
// 905 proposal, 906 commit, the replies, 901 and 908): whatever the content,
// a handler decodes it or drops it, never crashes, and the node never holds
// more election states than its bound (a full table makes room) nor starts
// a thread. The node has no peer and no one can reach it, so every send
// fails at once ("node offline"), and it runs on a virtual clock: its jobs
// run after each input, in this thread.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/mem_transport.h"
#include "marvok/config/config.h"
#include "marvok/engine/log.h"
#include "velqim/config/config.h"
#include "utils/virtual_clock.h"
#include "velqim/imnew/imraft/raft.h"

using namespace velqim::imnew::imraft;
namespace mc = marvok::message_center;
namespace cfg = velqim::config;

namespace {

const std::shared_ptr<utils::VirtualClock>& Clock() {
  static const std::shared_ptr<utils::VirtualClock> clock = utils::VirtualClock::New();
  return clock;
}

RaftCenter& Center() {
  static std::shared_ptr<RaftCenter> c = [] {
    marvok::engine::Log().SetLevel(0);
    const AddressNet self(32, '\x01');
    static auto net = test_common::MemNet::New(Clock());
    auto transport = net->Join(self);
    net->SetOnline(self, false);
    RaftSettings s;
    s.maxStates = 4;
    s.probePeriod = std::chrono::milliseconds(3600000);
    s.clock = Clock();
    s.workOnTimers = true;
    return RaftCenter::New(transport, static_cast<velqim::imnew::imdb::IMStore*>(nullptr), s);
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const uint64_t numbers[] = {cfg::MSGID_raft_vote,        cfg::MSGID_raft_cfm_leader,
                                     cfg::MSGID_raft_heart_re,    cfg::MSGID_raft_leader_recv_msg,
                                     cfg::MSGID_raft_recv_msg,    cfg::MSGID_raft_cfm_msg,
                                     cfg::MSGID_raft_vote_recv,   cfg::MSGID_raft_init,
                                     cfg::MSGID_raft_group_logic_heart};
  const uint8_t sel = data[0];
  mc::Message m;
  m.Head.Sender = AddressNet(32, '\x02');
  m.Head.RecvId = AddressNet(32, '\x03');
  mc::MessageBody b;
  b.MessageId = numbers[sel % (sizeof numbers / sizeof numbers[0])];
  b.Hash = std::string(32, '\x04');
  if (!(sel & 0x80)) b.Content = std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  m.Body = b;
  RaftCenter& c = Center();
  switch (b.MessageId) {
    case cfg::MSGID_raft_vote: c.GroupVote_H(nullptr, {}, m); break;
    case cfg::MSGID_raft_cfm_leader: c.CFM_Leader_H(nullptr, {}, m); break;
    case cfg::MSGID_raft_heart_re: c.Heart_RE_H(nullptr, {}, m); break;
    case cfg::MSGID_raft_leader_recv_msg: c.Leader_Recv_Msg_H(nullptr, {}, m); break;
    case cfg::MSGID_raft_recv_msg: c.RecvMsg_H(nullptr, {}, m); break;
    case cfg::MSGID_raft_cfm_msg: c.Recv_CFM_Msg_H(nullptr, {}, m); break;
    case cfg::MSGID_raft_vote_recv: c.Recv_H(nullptr, {}, m); break;
    case cfg::MSGID_raft_init: c.InitRaft_H(nullptr, {}, m); break;
    default: c.GroupLogicHeart_H(nullptr, {}, m); break;
  }
  Clock()->Advance(std::chrono::milliseconds(1));
  if (c.StateCount() > 4) std::abort();
  if (c.CommitRuns() != 0) std::abort();
  return 0;
}
