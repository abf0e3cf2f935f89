// Multicast by hash: a message spreads to every node while only its 32-byte
// hash crosses each link as a notice. A node that has not cached the hash
// pulls the content from one announcer (one fetcher task per hash), stores it
// in the message cache, answers every announcer that it has it, announces it
// on when it is a super node and hands it to the handler of its number.
//
// `Multicast` owns the pull table and the receive loop that consumes the
// message center's notice queue; it installs itself in the center as the
// content side (`MulticastHooks`). Every operation is safe from any thread;
// no handler, send or cache call runs under one of its locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "marvok/config/config.h"
#include "marvok/message_center/hooks.h"
#include "marvok/message_center/message_center.h"
#include "marvok/protos/message_multicast.pb.h"
#include "marvok/sqlite3_db/sqlite3_db.h"
#include "utils/chan.h"
#include "utils/context.h"
#include "utils/limiter.h"
#include "utils/result.h"

namespace marvok::message_center {

inline constexpr const char* ERROR_multicast_no_content = "Timeout receiving broadcast reply message";
inline constexpr const char* ERROR_multicast_hash_mismatch = "multicast content does not match its hash";

struct MulticastSettings {
  // Wait for a content reply.
  std::chrono::nanoseconds syncWait = std::chrono::seconds(10);
  // Wait of an idle fetcher for a new announcer.
  std::chrono::nanoseconds announcerWait = std::chrono::seconds(10);
  // Wait for a white-list peer's have-it answer.
  std::chrono::nanoseconds ackWait = std::chrono::seconds(4);
  // Notices in flight at once. A wave waits for a free one at most as long
  // as one notice can hold it (its send wait and ackWait).
  int sendSlots = config::CPUNUM;
  // Hashes being pulled at once (each has one fetcher), in all and first
  // announced by one peer; a notice over the bound is dropped with a warning.
  size_t maxHolders = 1024;
  size_t maxHoldersPerPeer = 64;
  // Have-it answers to notices of cached hashes being sent at once, in all
  // and to one peer; the receive loop hands them to tasks and never sends.
  size_t maxAnswerTasks = 64;
  size_t maxAnswerTasksPerPeer = 4;
  // Starts a task (empty: utils::Go); may throw when no task can start.
  std::function<void(std::function<void()>)> startTask;
};

// One hash being pulled.
struct MsgHolder {
  explicit MsgHolder(utils::Bytes hash) : MsgHash(std::move(hash)) {}
  const utils::Bytes MsgHash;
  AddressNet Creator;  // the peer whose notice made the holder
  mutable std::shared_mutex Lock;  // guards the four below
  std::vector<MsgHolderOne> Holder;
  std::vector<bool> HolderTag;
  bool IsRun = false;
  bool IsFinish = false;
  utils::Chan<int> RunSignal{1};

  // Appends one announcement unless its peer is already listed.
  void AddHolder(const MsgHolderOne& one);
  // The most recently added announcement not yet asked.
  std::optional<MsgHolderOne> GetHolder() const;
  // Marks the peer of one as asked.
  void SetHolder(const MsgHolderOne& one);
};

class Multicast : public std::enable_shared_from_this<Multicast> {
 public:
  // store holds the message cache; it must be open before notices arrive.
  // Installs the content-request handler and the have-it acknowledgement in mc.
  static std::shared_ptr<Multicast> New(std::shared_ptr<MessageCenter> mc, std::shared_ptr<sqlite3_db::Store> store,
                                        MulticastSettings settings = {});
  ~Multicast();

  // Starts the receive loop; it ends when ctx ends or at Stop. A second
  // Start while running does nothing.
  void Start(const utils::Context::Ptr& ctx);
  // Ends the receive loop and waits for it (bounded by the loop's pace).
  void Stop();

  // Originates a multicast of content under application number msgid.
  utils::Error SendMulticastMsg(uint64_t msgid, const std::optional<utils::Bytes>& content);
  // Notices in three waves (white list acknowledged, then super, then proxy);
  // each peer at most once, never the own node.
  utils::Error BroadcastsAll(uint64_t msgid, uint64_t p2pMsgid, const std::vector<AddressNet>& whiltlistNodes,
                             const std::vector<AddressNet>& superNodes, const std::vector<AddressNet>& proxyNodes,
                             const utils::Bytes& hash);
  // One content request to peer id.
  utils::Result<protos::MessageMulticast> SyncMulticastMsg(const AddressNet& id, const utils::Bytes& hash);

  // The class-9 handler: serves a content request from the cache.
  void multicastSyncHandler(const std::shared_ptr<engine::Controller>& c, const engine::Packet& p);

  // Hashes being pulled now, and have-it answers being sent (for tests and
  // diagnostics).
  size_t HoldersCount() const;
  size_t AnswerTasks() const;
  bool Running() const;

 private:
  Multicast(std::shared_ptr<MessageCenter> mc, std::shared_ptr<sqlite3_db::Store> store, MulticastSettings s);
  void loop(utils::Context::Ptr ctx);
  void handleOne(MsgHolderOne one);
  void GetMulticastMsg(const std::shared_ptr<MsgHolder>& h);
  bool broadcastsOne(uint64_t msgid, uint64_t p2pMsgid, const AddressNet& id, const utils::Bytes& hash, bool ack);
  void reannounce(const utils::Bytes& hash);
  // Sends a have-it answer in a task of its own, within the answer bounds.
  void answerAsync(const MsgHolderOne& one);
  // Removes h from the table when it is still there; under msgHolderLock.
  void dropHolderLocked(const std::shared_ptr<MsgHolder>& h);
  void go(std::function<void()> fn) const;

  const std::shared_ptr<MessageCenter> mc_;
  const std::shared_ptr<sqlite3_db::Store> store_;
  const MulticastSettings settings_;

  mutable std::shared_mutex msgHolderLock;  // guards the two below
  std::unordered_map<utils::Bytes, std::shared_ptr<MsgHolder>> msgHolder;
  std::unordered_map<AddressNet, size_t> holdersByPeer_;

  // Have-it answers at once, in all and to one peer; shared with the answer
  // tasks, which give their places back.
  const std::shared_ptr<utils::Limiter> answers_ = std::make_shared<utils::Limiter>(
      "have-it answers", settings_.maxAnswerTasks, settings_.maxAnswerTasksPerPeer);

  mutable std::mutex runMu_;  // guards the two below
  std::condition_variable runCv_;
  utils::Context::Ptr loopCtx_;
  bool running_ = false;

  // Notices in flight at once, each place held by a notice task until its
  // send and acknowledgement end.
  const std::shared_ptr<utils::Limiter> sendSlots_ =
      std::make_shared<utils::Limiter>("multicast notices in flight", static_cast<size_t>(settings_.sendSlots));
};

}  // namespace marvok::message_center
