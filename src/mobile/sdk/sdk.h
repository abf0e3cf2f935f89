// One SDK node: its settings, its key-store wrapper and identity, the network
// it starts (the `Area`, the IM layer over it, the started mark), the
// delivery queue `CH`, and the signed, end-to-end encrypted direct text
// messages and user-info uploads that go through them.
//
// The program has one node, the process default (`Default()`, over the
// process default settings `config::Default()` and the process IM node);
// tests make several with `Sdk::New`, each with its own settings, key-store
// folder, ports and IM store folder.
//
// Network start (`RunP2p`): the area is created with the SHA-256 of the area
// word, joins the seed, runs as a test network unless the setting `Release`
// is exactly "release", listens from `P2pPort` upwards and registers the
// direct-message handler (1000); a task then registers the IM layer and sets
// `Start`. Every operation that needs the network first waits in
// `waitP2pStart`.
//
// Thread safety: every operation may be called from any thread. `Area`,
// `Idinfo`, `Start`, `KStore` and the IM node are read and written
// atomically (copies under a small lock); handlers and sends never run under
// it.
//
// Lifetime: made by `New` and held by shared_ptr; the handlers and tasks it
// starts hold it weakly or by shared_ptr for their own run. `Close` (tests)
// closes `CH`, ends the waits in `waitP2pStart`, stops the web server,
// destroys the area and waits for the IM registration task to end (so it
// must not be called from that task, e.g. from `beforeRegisterIM`); the
// process default is never closed.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marvok/message_center/hooks.h"
#include "marvok/nodeStore/node.h"
#include "mobile/config/config.h"
#include "mobile/keystore/kstore.h"
#include "mobile/sdk/executors.h"
#include "mobile/sdk/message.h"
#include "mobile/sdk/queue.h"
#include "utils/limiter.h"
#include "utils/result.h"

namespace marvok {
class Area;
struct AreaSettings;
}  // namespace marvok
namespace velqim::imnew {
class IMNode;
}  // namespace velqim::imnew
namespace velqim::imnew::bean {
struct UserMessage;
}  // namespace velqim::imnew::bean

namespace mobile::sdk {

using marvok::nodeStore::IdInfo;

// Log and print texts of the direct messages.
inline constexpr const char* LOG_sendmsg_params_error = "sendmsg params error";
inline constexpr const char* LOG_updateuserinfo_params_error = "UpdateUserInfo params error";
inline constexpr const char* LOG_parse_mess_error = "parse mess error";
inline constexpr const char* LOG_mess_sign_is_empty = "mess sign is empty";
inline constexpr const char* LOG_data_sign_error = "data sign error";
inline constexpr const char* LOG_data_decrypt_error = "data decrypt error";
inline constexpr const char* LOG_wait_p2p_start = "wait p2p start...";
inline constexpr const char* LOG_recv_dropped_queue_full =
    "delivery queue full: received direct message dropped";

inline constexpr const char* ERROR_kstore = "kstore error";

// Settings of one node beyond the SDK settings, for tests; the program
// leaves them as they are.
struct NodeOptions {
  // Folder of the IM store "imdb" of a node that is not the process default
  // (empty: the working directory).
  std::string imWorkDir;
  // Changes the settings of the area before NewArea (tests shorten its
  // periods here). A node that is not the process default has its own seed
  // book and keeps its SQL store in the configuration directory.
  std::function<void(marvok::AreaSettings&)> areaSettings;
  // Called in the start task before the IM layer is registered (tests hold
  // the start there).
  std::function<void()> beforeRegisterIM;
  // The node's steady clock (null: the real one), on which its timer
  // service runs.
  std::shared_ptr<utils::SteadyClock> clock;
};

class Sdk : public std::enable_shared_from_this<Sdk> {
 public:
  static std::shared_ptr<Sdk> New(std::shared_ptr<config::Settings> settings, NodeOptions options = {});
  ~Sdk();
  Sdk(const Sdk&) = delete;
  Sdk& operator=(const Sdk&) = delete;

  config::Settings& Settings() const { return *settings_; }
  // The node's executors (executors.h): its one timer service, which the
  // area, the election and the pullers share.
  const NodeExecutors& Executors() const { return executors_; }
  bool IsProcessDefault() const { return processDefault_; }

  // ---- SDK state ------------------------------------------------------------

  // The key-store wrapper (`kstore`, also the server module's `KStore`); null
  // before a successful Init.
  std::shared_ptr<keystore::Kstore> KStore() const;
  void SetKStore(std::shared_ptr<keystore::Kstore> k);
  // The identity that Init built (`idinfo`).
  std::optional<IdInfo> InitIdinfo() const;
  void SetInitIdinfo(IdInfo info);

  // ---- network state --------------------------------------------------------

  // The started area; null before RunP2p.
  std::shared_ptr<marvok::Area> Area() const;
  // The own identity taken from the area at the start (empty before).
  IdInfo Idinfo() const;
  // True once the IM layer is registered (or ReConnect set it).
  bool Start() const { return start_.load(); }
  // The IM node over the area; null until it is registered.
  std::shared_ptr<velqim::imnew::IMNode> IM() const;
  DeliveryQueue& CH() { return ch_; }

  // Starts the network with the seed address remoteaddr ("host:port") and
  // the key store; the IM layer registers in a task of its own.
  utils::Error RunP2p(const std::string& remoteaddr, const std::shared_ptr<keystore::Kstore>& ks);
  // Returns once the network is started, printing "wait p2p start..." after
  // each pause. False only when the node is closed meanwhile.
  bool waitP2pStart();
  // Start set, an area, and at least one peer session.
  bool CheckOnline() const;
  // With an area: sets Start and dials every seed again; whether any dial
  // succeeded. Without: clears Start, false.
  bool ReConnect();

  // ---- direct text messages -------------------------------------------------

  // Waits for the network, then signs the message (encrypted for topuk when
  // IsEncrypt) and starts its send task: the offline copy, then message 1000
  // to toid, then the echo on CH. True when the send task started.
  bool SendMsg(int64_t msgid, const std::string& toid, const std::string& topuk, const std::string& content);
  // The signed record SendMsg sends, and the wire text of "message"; none
  // (with the log line) when an argument is empty or signing fails.
  struct Signed {
    P2PMessage record;
    std::string wireText;
  };
  std::optional<Signed> BuildP2PMessage(int64_t msgid, const std::string& toid, const std::string& topuk,
                                        const std::string& content);
  // The offline copy of a direct message through the IM layer (706, 710).
  bool sendOfflineMsg(int64_t msgid, const std::string& toid, const std::string& content);
  // Waits for the network, signs the user info and starts its upload task
  // (700, then the echo on CH). True when the upload task started. The
  // task then reads the info back (701) once the node has a peer and, while
  // no node holds it (the upload failed, the node was alone, or no node
  // kept it), uploads it again with a growing pause (settings
  // UserInfoRetryMillis, UserInfoRetryMaxMillis), until it is held or the
  // node is closed.
  bool UpdateUserInfo(int64_t version, const utils::Bytes& content);
  // Whether the last upload task found the info held on the network, and
  // how many uploads it made after the first one.
  bool UserInfoStored() const { return userInfoStored_.load(); }
  int UserInfoRetries() const { return userInfoRetries_.load(); }
  // The handler of message 1000: checks, decrypts and puts the message on CH
  // (when Start is set).
  void RecvMsgHandler(const std::shared_ptr<marvok::engine::Controller>& c, const marvok::engine::Packet& p,
                      const marvok::message_center::Message& m);

  // Signs text with the node's network key and the setting PassWord.
  utils::Result<keystore::Kstore::Signed> Sign(std::string_view text) const;

  // ---- end (tests) ----------------------------------------------------------

  // Runs fn when the node is closed (the web server's stop).
  void OnClose(std::function<void()> fn);
  // Ends the node: its Area, then waits for its own tasks, then closes the
  // election. Not to be called from one of the node's tasks.
  void Close();
  bool Closed() const { return closed_.load(); }

 private:
  Sdk(std::shared_ptr<config::Settings> settings, NodeOptions options, bool processDefault);
  friend Sdk& Default();

  void putEcho(P2PMessage m);
  // Until the info can be read back from the network; sent: the first
  // upload went out without error.
  void retryUserInfo(const velqim::imnew::bean::UserMessage& um, bool sent);
  // False when the node was closed during the pause.
  bool pauseUnlessClosed(std::chrono::milliseconds d);
  void registerIM(const std::shared_ptr<marvok::Area>& area);

  const std::shared_ptr<config::Settings> settings_;
  const NodeOptions options_;
  const bool processDefault_;
  const NodeExecutors executors_;

  mutable std::mutex mu_;  // guards the five below
  std::shared_ptr<keystore::Kstore> kstore_;
  std::optional<IdInfo> idinfo_;
  std::shared_ptr<marvok::Area> area_;
  IdInfo netIdinfo_;
  std::shared_ptr<velqim::imnew::IMNode> im_;

  std::atomic<bool> start_{false};
  std::atomic<bool> closed_{false};
  // Received direct messages waiting for room in the full queue, at most
  // MaxRecvWaiting (read at each message).
  utils::Limiter recvWaiting_{"received messages waiting for room", [s = settings_] {
    return static_cast<size_t>(std::max<int64_t>(0, s->MaxRecvWaiting.load()));
  }};
  std::atomic<int> userInfoRetries_{0};
  std::atomic<bool> userInfoStored_{false};
  std::mutex startMu_;
  std::condition_variable startCv_;
  std::mutex closeMu_;
  std::vector<std::function<void()>> onClose_;
  // Starts fn as one of the node's own tasks (IM registration, sends, the
  // user-info upload), which Close waits for; fn must hold the Sdk and must
  // not call Close.
  void goTracked(std::function<void()> fn);
  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;

  DeliveryQueue ch_;
};

// The process default node.
Sdk& Default();

}  // namespace mobile::sdk
