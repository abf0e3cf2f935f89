/*
 * Runs an IM node's start and its message traffic. The start opens a store, publishes it through
 * the atomic `store_` and only then puts handlers into the message center, so that none of them
 * runs ahead of the open. Outgoing calls go straight to the message center, the waiting ones with
 * `requestTimeout`; `GenericReply` later wakes the waiter by the answer's hash. The process
 * default sits in one slot behind its own mutex.
 */
#include "velqim/imnew/imnew.h"

#include <filesystem>

#include "marvok/engine/log.h"
#include "marvok/message_center/flood/flood.h"
#include "marvok/nodeStore/quarter.h"
#include "utils/ledisdb.h"
#include "velqim/config/config.h"
#include "velqim/imnew/imconfig/imconfig.h"

// ---- layers that register with the IM start (one include each) -------------
#include "velqim/imnew/group/group.h"

#include "velqim/imnew/imraft/raft.h"
// ---------------------------------------------------------------------------

namespace velqim::imnew {

namespace cfg = velqim::config;

IMNode::IMNode(std::shared_ptr<marvok::Area> area, std::shared_ptr<MessageCenter> mc, IMSettings settings)
    : area_(std::move(area)), mc_(std::move(mc)), settings_(std::move(settings)) {}

std::shared_ptr<IMNode> IMNode::New(std::shared_ptr<MessageCenter> mc, IMSettings settings) {
  // The constructor is private, so `std::make_shared` cannot reach it; the null area means
  // `area()` must be checked on such a node.
  return std::shared_ptr<IMNode>(new IMNode(nullptr, std::move(mc), std::move(settings)));
}

imdb::IMStore& IMNode::store() const {
  // Pairs with the release stores in `OpenStore`: a thread that sees the pointer also sees the
  // fully built store behind it.
  if (imdb::IMStore* s = store_.load(std::memory_order_acquire)) return *s;
  // Not opened yet: the unopened process store answers "ledis db not open"
  // until imdb::InitDB succeeds, so use a closed store of our own instead.
  static imdb::IMStore* closed = new imdb::IMStore(nullptr);
  return *closed;
}

AddressNet IMNode::GetNetId() const { return mc_->nodeManager().NodeSelf->IdInfo.Id; }

void IMNode::OpenStore() {
  if (settings_.processDefault) {
    // A `workDir` of "/tmp/n1" gives "/tmp/n1/imdb"; an empty one leaves the bare relative name,
    // resolved against the process's working directory.
    std::string dir = settings_.workDir.empty()
                          ? std::string(imconfig::LEVELDB_name)
                          : (std::filesystem::path(settings_.workDir) / imconfig::LEVELDB_name).string();
    // A failed open leaves the process store closed; the start goes on.
    imdb::InitDB(dir, settings_.dbConfig);
    store_.store(&imdb::Default(), std::memory_order_release);
    return;
  }
  MLOG_I("********************* InitDB");
  std::string dir = settings_.workDir.empty()
                        ? std::string(imconfig::LEVELDB_name)
                        : (std::filesystem::path(settings_.workDir) / imconfig::LEVELDB_name).string();
  auto [db, err] = utils::CreateLedisDB(dir, settings_.dbConfig);
  if (err) MLOG_E("IM store %s did not open: %s", dir.c_str(), err.c_str());
  // A failed open still makes an `IMStore`, over a null db, so callers get an error from each
  // operation instead of a null pointer. The store shares the clock of its db settings, so a test
  // that moves that clock moves both.
  ownStore_ = std::make_shared<imdb::IMStore>(err ? nullptr : db, settings_.dbConfig.clock);
  // Must come after `ownStore_` is set: `store_` is a raw pointer that owns nothing, and
  // `ownStore_` keeps its target alive as long as the node.
  store_.store(ownStore_.get(), std::memory_order_release);
}

void IMNode::RegisterIM() {
  // Callers that arrive during the first run block until it ends, so `RegisterIM` returns with the
  // handlers in place. The store is opened first because a message may reach a handler as soon as
  // it is registered.
  std::call_once(registerOnce_, [this] {
    OpenStore();
    RegisterHandler();

    // ---- group level (801-816, 1001, 1002): the groups branch adds its call here.
    group::RegisterGroupHandler(shared_from_this());

    // ---- election (901-908 and replies): the raft branch adds its call here.
    imraft::RegisterRaftHandler(shared_from_this());
  });
}

void IMNode::RegisterHandler() {
  // Needs a node already held by a shared_ptr, which `New` provides. `Bind` keeps only a weak
  // reference, so the router does not keep the node alive; the static reply handlers use no node
  // and are passed unbound.
  auto self = shared_from_this();
  Register_search_super(cfg::MSGID_imnew_upload_userinfo, Bind(self, &IMNode::UploadUserInfo));
  Register_search_super(cfg::MSGID_imnew_get_userinfo, Bind(self, &IMNode::GetUserInfo));
  Register_p2p(cfg::MSGID_imnew_get_userinfo_recv, &IMNode::GetUserInfo_recv);
  Register_search_super(cfg::MSGID_imnew_upload_friend_list, Bind(self, &IMNode::UploadFriendList));
  Register_search_super(cfg::MSGID_imnew_get_friend_list, Bind(self, &IMNode::GetFriendList));
  Register_p2p(cfg::MSGID_imnew_get_friend_list_recv, &IMNode::GetFriendList_recv);
  Register_search_super(cfg::MSGID_imnew_send_msg, Bind(self, &IMNode::UserMsg));
  Register_search_super(cfg::MSGID_imnew_get_msg, Bind(self, &IMNode::GetUserMsg));
  Register_p2p(cfg::MSGID_imnew_get_msg_recv, &IMNode::GetUserMsg_recv);
  Register_search_super(cfg::MSGID_imnew_get_msg_receipt, Bind(self, &IMNode::GetUserMsgReceipt));
  Register_p2p(cfg::MSGID_imnew_msg_semaphore, Bind(self, &IMNode::NewMsgSemaphore));
  Register_search_super(cfg::MSGID_IMNEW_msg_last, Bind(self, &IMNode::GetMsgLastVerHandle));
  Register_search_super(cfg::MSGID_IMNEW_msg_last_recv, Bind(self, &IMNode::GetMsgLastVerHandle_recv));
}

// ---- requests and answers ----------------------------------------------------

std::array<AddressNet, 3> IMNode::ResponsibleAddrs(const AddressNet& id) {
  // Entry 0 is left out.
  auto q = marvok::nodeStore::GetQuarterLogicAddrNetByAddrNet(id);
  return {q[1], q[2], q[3]};
}

SendResult IMNode::Send(uint64_t msgid, const AddressNet& addr, const Content& content) {
  return mc_->SendSearchSuperMsg(msgid, addr, content);
}

WaitResult IMNode::Request(uint64_t msgid, const AddressNet& addr, const Content& content) {
  return mc_->SendSearchSuperMsgWaitRequest(msgid, addr, content, settings_.requestTimeout);
}

P2pSendResult IMNode::SendP2p(uint64_t msgid, const AddressNet& to, const Content& content) {
  return mc_->SendP2pMsg(msgid, to, content);
}

P2pWaitResult IMNode::RequestP2p(uint64_t msgid, const AddressNet& to, const Content& content) {
  return mc_->SendP2pMsgWaitRequest(msgid, to, content, settings_.requestTimeout);
}

utils::Error IMNode::Reply(const Message& request, uint64_t msgid, const Content& content) {
  return mc_->SendP2pReplyMsg(request, msgid, content);
}

void IMNode::GenericReply(const ControllerPtr&, const Packet&, const Message& m) {
  // A message without a body has no hash to match a waiter. Absent or empty content is still
  // passed on, so the waiter wakes at once instead of running into its timeout.
  if (!m.Body) return;
  marvok::message_center::flood::ResponseBytes(m.Body->Hash, m.Body->Content);
}

void IMNode::Register_search_super(uint64_t msgid, MsgHandler h) { mc_->Register_search_super(msgid, std::move(h)); }

void IMNode::Register_p2p(uint64_t msgid, MsgHandler h) { mc_->Register_p2p(msgid, std::move(h)); }

// ---- the process default -----------------------------------------------------

namespace {

std::mutex g_defaultMu;
// Never destroyed: handlers may still run while the process exits.
std::shared_ptr<IMNode>& g_default = *new std::shared_ptr<IMNode>;

}  // namespace

std::shared_ptr<IMNode> Default() {
  std::lock_guard<std::mutex> g(g_defaultMu);
  // Returns a copy made under the lock, so the caller holds its own reference.
  return g_default;
}

namespace detail {

bool SetDefault(const std::shared_ptr<IMNode>& node) {
  std::lock_guard<std::mutex> g(g_defaultMu);
  // Test and assignment share one lock, so of two racing starts exactly one gets true.
  if (g_default) return false;
  g_default = node;
  return true;
}

}  // namespace detail

}  // namespace velqim::imnew
