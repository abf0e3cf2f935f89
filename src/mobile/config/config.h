// The SDK's settings: plain values set while the process starts and changed
// only by the calls that own them (Init, SetP2pPort, SetServerPort, the web
// server's port search). Texts are guarded by a lock and numbers are atomic,
// so every setting may be read and written from any thread. Each SDK node has
// its own `Settings`; the program's node uses the process default.
//
// The key-store password has no built-in value: the deployment supplies it
// through the environment (GROUPMSG_PASSWORD) or a file whose path the
// environment names (GROUPMSG_PASSWORD_FILE); see LoadPassWord.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "utils/result.h"

namespace mobile::config {

// A text setting.
class TextSetting {
 public:
  explicit TextSetting(std::string v) : v_(std::move(v)) {}
  std::string Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return v_;
  }
  void Set(std::string v) {
    std::lock_guard<std::mutex> l(mu_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex mu_;
  std::string v_;
};

// The settings of one SDK node. The program has one, the process default
// (`Default()`, also reached under the settings' own names below); tests make
// one per node so that several nodes run in one process.
struct Settings {
  TextSetting Conf{"./conf"};                    // configuration directory
  TextSetting Keyname{"key.json"};               // key-store file name
  TextSetting ConfFilePath{"./conf/key.json"};   // key-store path
  TextSetting AddrPre{"VELQ"};                   // address prefix of the key store
  TextSetting PassWord{""};                      // key-store password: supplied by the deployment
  TextSetting AreaName{"velq"};                  // its SHA-256 is the network area name
  TextSetting Release{"release"};                // anything else: test network
  TextSetting P2pIp{"0.0.0.0"};                  // own address given to the network start
  std::atomic<uint16_t> P2pPort{19986};          // first network listen port
  std::atomic<uint16_t> WebPort{8888};           // first SDK web-server port
  std::atomic<bool> IsEncrypt{true};             // direct text messages are encrypted

  // The SDK web server serves a local client: it listens on the loopback
  // host unless this names another ("0.0.0.0": every interface).
  TextSetting WebHost{"127.0.0.1"};
  // Pause after a failed listen before the next port is tried.
  std::atomic<int64_t> WebRetryMillis{1000};
  // Most /sendmessage requests served at once (each waits for the network
  // start on a worker of its own); one more is answered "fail".
  std::atomic<int64_t> WebMaxRequests{16};
  // How often a waiting /message request looks whether its client is gone.
  std::atomic<int64_t> WebPollMillis{500};
  // Most /message requests waiting for an item at once (more are answered
  // "fail" at once); a waiting request holds a connection, not a thread.
  std::atomic<int64_t> WebMaxWaiting{256};
  // Time a client has to send one whole request (head and body); a slower
  // one loses its connection.
  std::atomic<int64_t> WebReadMillis{5000};
  // Pause of waitP2pStart between its checks.
  std::atomic<int64_t> StartPollMillis{1000};
  // A user-info upload that failed is made again once the node has a peer:
  // first after this pause, each later one after twice the last, up to the
  // longest pause, until one succeeds.
  std::atomic<int64_t> UserInfoRetryMillis{1000};
  std::atomic<int64_t> UserInfoRetryMaxMillis{60000};
  // Most received direct messages that may wait at once for room in the
  // delivery queue; one more is dropped with a warning, so that a peer cannot
  // pile up waiting tasks while nobody reads the queue.
  std::atomic<int64_t> MaxRecvWaiting{64};
  // Init adds the file output "log.txt" in the configuration directory.
  std::atomic<bool> LogToFile{true};
};

// The process default settings.
Settings& Default();

// The process default's settings under their own names.
inline TextSetting& Conf = Default().Conf;
inline TextSetting& Keyname = Default().Keyname;
inline TextSetting& ConfFilePath = Default().ConfFilePath;
inline TextSetting& AddrPre = Default().AddrPre;
inline TextSetting& PassWord = Default().PassWord;
inline TextSetting& AreaName = Default().AreaName;
inline TextSetting& Release = Default().Release;
inline TextSetting& P2pIp = Default().P2pIp;
inline std::atomic<uint16_t>& P2pPort = Default().P2pPort;
inline std::atomic<uint16_t>& WebPort = Default().WebPort;
inline std::atomic<bool>& IsEncrypt = Default().IsEncrypt;

inline constexpr uint64_t Msg_Text_ID = 1000;  // network message number of direct text messages
inline constexpr int ChMsgSin = 1;             // delivery-queue item holding one message
inline constexpr int ChMsgMul = 2;             // delivery-queue item holding a list of messages
inline constexpr int MsgTypeUpdateUserInfo = 1;
inline constexpr int MsgTypeNormal = 5;
inline constexpr int MsgTypeGroupMsgRecive = 17;
inline constexpr int64_t OutStatusOK = 200;
inline constexpr int64_t OutStatusFail = 500;
inline constexpr const char* OutStatusOkText = "ok";
inline constexpr const char* OutStatusFailText = "fail";

inline constexpr const char* ErrorLackBalance = "lack of balance";

// Where the deployment puts the key-store password.
inline constexpr const char* PasswordEnv = "GROUPMSG_PASSWORD";
inline constexpr const char* PasswordFileEnv = "GROUPMSG_PASSWORD_FILE";

inline constexpr const char* ERROR_password_not_supplied =
    "key-store password not supplied: set GROUPMSG_PASSWORD or GROUPMSG_PASSWORD_FILE";
inline constexpr const char* ERROR_password_file_unreadable = "key-store password file cannot be read";
inline constexpr const char* ERROR_password_empty = "key-store password is empty";

// Reads the key-store password from GROUPMSG_PASSWORD, or else from the file
// named by GROUPMSG_PASSWORD_FILE (its text without one trailing line end),
// and stores it in the PassWord of s. An empty password is refused. Errors
// never quote the password.
utils::Error LoadPassWord(Settings& s = Default());

// a joined with b by "/" (b alone when a is empty).
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace mobile::config
