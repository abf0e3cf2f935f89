// The IM layer of one node: the network handle it sends through, its IM
// store and its settings, the registration of every IM message number in the
// area's router, the request and answer conventions shared by all IM
// messages, and the user-level protocol (user info, friend lists, offline
// direct messages; numbers 700 to 720).
//
// Requests for a user's or a group's data go to the id's responsible
// addresses (entries 1, 2 and 3 of its quarter addresses, in that order) as
// search-super messages; the node nearest to an address runs the handler and
// answers point to point with the request's hash; the generic reply handler
// wakes the waiting request. An answer without content and one with empty
// content both mean "nothing there".
//
// One `IMNode` per IM node. The program has one, the process default, made
// by the free `RegisterIM` and reached by `Default()`; it uses the process
// store `imdb::Default()` in "imdb" of the working directory and is the
// `imconfig::Area` of the settings. Tests make several nodes in one process,
// each with its own store folder.
//
// Thread safety: every operation is safe from any thread; handlers run from
// many tasks at once. The node holds no lock while it sends, logs or calls a
// handler.
//
// Lifetime: an `IMNode` is held by shared_ptr (`New`). The handlers it puts
// into the router hold it weakly, so a message that arrives after the node is
// gone is dropped; the area (its message center) must outlive every call of
// a client operation.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <type_traits>
#include <unordered_map>

#include "marvok/message_center/hooks.h"
#include "marvok/message_center/message.h"
#include "marvok/message_center/message_center.h"
#include "utils/ledis/ledis.h"
#include "utils/result.h"
#include "velqim/imnew/bean/usermessage.h"
#include "velqim/imnew/imdb/imdb.h"

namespace marvok {
class Area;
}  // namespace marvok

namespace velqim::imnew {

using bean::AddressNet;
using bean::UserMessage;
using bean::UserMessageList;
using marvok::message_center::Message;
using marvok::message_center::MessageCenter;
using marvok::message_center::MsgHandler;
using marvok::message_center::P2pSendResult;
using marvok::message_center::P2pWaitResult;
using marvok::message_center::SendResult;
using marvok::message_center::WaitResult;

using Content = std::optional<utils::Bytes>;
using ControllerPtr = std::shared_ptr<marvok::engine::Controller>;
using Packet = marvok::engine::Packet;

// Settings of one IM node.
struct IMSettings {
  // Folder in which the store directory "imdb" is made; empty: the
  // process's working directory.
  std::string workDir;
  // How long a waiting request waits for its answer.
  std::chrono::nanoseconds requestTimeout = std::chrono::seconds(5);
  // Store settings besides the directory (tests pass a clock).
  utils::ledis::Config dbConfig;
  // True for the process default: its store is the process store
  // `imdb::Default()`, opened by `imdb::InitDB` on "imdb".
  bool processDefault = false;
};

class IMNode : public std::enable_shared_from_this<IMNode> {
 public:
  // A node over a started area. Registers nothing and opens no store until
  // `RegisterIM`.
  static std::shared_ptr<IMNode> New(std::shared_ptr<marvok::Area> area, IMSettings settings = {});
  // A node over a bare message center (no area): for tools and fuzz targets
  // that drive the handlers without a network.
  static std::shared_ptr<IMNode> New(std::shared_ptr<MessageCenter> mc, IMSettings settings = {});

  IMNode(const IMNode&) = delete;
  IMNode& operator=(const IMNode&) = delete;

  // ---- start ---------------------------------------------------------------

  // Opens the IM store ("imdb" in the work folder; a failed open does not
  // stop the start, its operations then answer "ledis db not open"), then
  // makes the user, group and election registrations. Runs once; later calls
  // do nothing.
  void RegisterIM();
  // The user-level registrations (700 to 720).
  void RegisterHandler();

  // ---- what the node holds -------------------------------------------------

  // The area (null for a node over a bare message center).
  const std::shared_ptr<marvok::Area>& area() const { return area_; }
  MessageCenter& mc() const { return *mc_; }
  // The IM store; before `RegisterIM`, or when it failed to open, one whose
  // operations fail with "ledis db not open".
  imdb::IMStore& store() const;
  const IMSettings& settings() const { return settings_; }
  // This node's own network id.
  AddressNet GetNetId() const;

  // Per-node state of a layer built on this one (the election table, the
  // group layer's tables): one object per type T, made on first use from
  // this node (when T is constructible from `IMNode&`) or by default, and
  // kept as long as the node. T's constructor must not wait for another
  // thread that calls `State`.
  template <class T>
  std::shared_ptr<T> State();

  // ---- requests and answers ------------------------------------------------

  // Entries 1, 2 and 3 of the quarter addresses of id, in that order.
  static std::array<AddressNet, 3> ResponsibleAddrs(const AddressNet& id);
  // Search-super request to the node nearest to addr; no answer awaited.
  SendResult Send(uint64_t msgid, const AddressNet& addr, const Content& content);
  // Search-super request that waits up to `requestTimeout` for its answer.
  WaitResult Request(uint64_t msgid, const AddressNet& addr, const Content& content);
  // Point to point to exactly `to` (class 5): without and with waiting.
  P2pSendResult SendP2p(uint64_t msgid, const AddressNet& to, const Content& content);
  P2pWaitResult RequestP2p(uint64_t msgid, const AddressNet& to, const Content& content);
  // Answers a received request: class 5 back to its sender, carrying the
  // request's hash so that the sender's waiter takes it.
  utils::Error Reply(const Message& request, uint64_t msgid, const Content& content);
  // False for an answer without content and for one with empty content.
  static bool HasContent(const Content& reply) { return reply && !reply->empty(); }
  // The generic reply handler: hands the answer's content to the request
  // waiting under the answer's hash; dropped when none waits (any more).
  static void GenericReply(const ControllerPtr& c, const Packet& p, const Message& m);

  // Registration into the area's router; a number registered again keeps
  // the later handler. The kind only documents how the number travels.
  void Register_search_super(uint64_t msgid, MsgHandler h);
  void Register_p2p(uint64_t msgid, MsgHandler h);
  // A handler calling `fn` on the object while it lives (held weakly); a
  // message arriving after the object is gone is dropped.
  template <class T>
  static MsgHandler Bind(const std::shared_ptr<T>& obj,
                         void (T::*fn)(const ControllerPtr&, const Packet&, const Message&));

  // ---- user-level client operations (in the caller's task) -----------------

  // 700 to the responsible addresses of m.To; only the send error at address
  // 3 is returned.
  utils::Error UpdateUserinfo(const UserMessage& m);
  // 701 to the addresses one after another until one gives a record.
  utils::Result<std::optional<UserMessage>> GetUserInfoRemote(const AddressNet& user);
  // 706 to the responsible addresses of m.To, then 710 to m.To itself.
  utils::Error SendMessage(const UserMessage& m);

  // ---- user-level handlers -------------------------------------------------

  void UploadUserInfo(const ControllerPtr& c, const Packet& p, const Message& m);              // 700
  void GetUserInfo(const ControllerPtr& c, const Packet& p, const Message& m);                 // 701
  void UploadFriendList(const ControllerPtr& c, const Packet& p, const Message& m);            // 703
  void GetFriendList(const ControllerPtr& c, const Packet& p, const Message& m);               // 704
  void UserMsg(const ControllerPtr& c, const Packet& p, const Message& m);                     // 706
  void GetUserMsg(const ControllerPtr& c, const Packet& p, const Message& m);                  // 707
  void GetUserMsgReceipt(const ControllerPtr& c, const Packet& p, const Message& m);           // 709
  void NewMsgSemaphore(const ControllerPtr& c, const Packet& p, const Message& m);             // 710
  void GetMsgLastVerHandle(const ControllerPtr& c, const Packet& p, const Message& m);         // 719
  void GetMsgLastVerHandle_recv(const ControllerPtr& c, const Packet& p, const Message& m);    // 720
  // 702, 705, 708: the generic reply handler.
  static void GetUserInfo_recv(const ControllerPtr& c, const Packet& p, const Message& m) { GenericReply(c, p, m); }
  static void GetFriendList_recv(const ControllerPtr& c, const Packet& p, const Message& m) { GenericReply(c, p, m); }
  static void GetUserMsg_recv(const ControllerPtr& c, const Packet& p, const Message& m) { GenericReply(c, p, m); }

 private:
  IMNode(std::shared_ptr<marvok::Area> area, std::shared_ptr<MessageCenter> mc, IMSettings settings);
  void OpenStore();

  const std::shared_ptr<marvok::Area> area_;
  const std::shared_ptr<MessageCenter> mc_;
  const IMSettings settings_;

  std::once_flag registerOnce_;
  std::atomic<imdb::IMStore*> store_{nullptr};
  std::shared_ptr<imdb::IMStore> ownStore_;  // set once, before store_

  std::recursive_mutex stateMu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

// ---- the process default ----------------------------------------------------

// Makes the process's IM node over the started area (the area becomes
// `imconfig::Area`), with the process store in "imdb", and registers it.
// Called once per process; a later call does nothing.
void RegisterIM(std::shared_ptr<marvok::Area> area);
// The process's IM node; null before `RegisterIM`.
std::shared_ptr<IMNode> Default();

namespace detail {
// Installs node as the process default unless one exists; true when it did.
bool SetDefault(const std::shared_ptr<IMNode>& node);
}  // namespace detail

// ---- templates ---------------------------------------------------------------

template <class T>
std::shared_ptr<T> IMNode::State() {
  std::lock_guard<std::recursive_mutex> g(stateMu_);
  auto& slot = state_[std::type_index(typeid(T))];
  if (!slot) {
    if constexpr (std::is_constructible_v<T, IMNode&>) {
      slot = std::make_shared<T>(*this);
    } else {
      slot = std::make_shared<T>();
    }
  }
  return std::static_pointer_cast<T>(slot);
}

template <class T>
MsgHandler IMNode::Bind(const std::shared_ptr<T>& obj,
                        void (T::*fn)(const ControllerPtr&, const Packet&, const Message&)) {
  std::weak_ptr<T> w = obj;
  return [w, fn](const ControllerPtr& c, const Packet& p, const Message& m) {
    if (auto s = w.lock()) ((*s).*fn)(c, p, m);
  };
}

}  // namespace velqim::imnew
