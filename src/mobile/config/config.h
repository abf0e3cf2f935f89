// The SDK's settings: plain values set while the process starts and changed
// only by the calls that own them (Init, SetP2pPort, SetServerPort, the web
// server's port search). Texts are guarded by a lock and numbers are atomic,
// so every setting may be read and written from any thread.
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

inline TextSetting Conf{"./conf"};                    // configuration directory
inline TextSetting Keyname{"key.json"};               // key-store file name
inline TextSetting ConfFilePath{"./conf/key.json"};   // key-store path
inline TextSetting AddrPre{"VELQ"};                   // address prefix of the key store
inline TextSetting PassWord{""};                      // key-store password: supplied by the deployment
inline TextSetting AreaName{"velq"};                  // its SHA-256 is the network area name
inline TextSetting Release{"release"};                // anything else: test network
inline TextSetting P2pIp{"0.0.0.0"};                  // own address given to the network start
inline std::atomic<uint16_t> P2pPort{19986};          // first network listen port
inline std::atomic<uint16_t> WebPort{8888};           // first SDK web-server port
inline std::atomic<bool> IsEncrypt{true};             // direct text messages are encrypted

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
// and stores it in PassWord. An empty password is refused. Errors never
// quote the password.
::utils::Error LoadPassWord();

// a joined with b by "/" (b alone when a is empty).
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace mobile::config
