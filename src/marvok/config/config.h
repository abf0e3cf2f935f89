// The network library's settings, fixed numbers and error values.
//
// The settings are written once while the program starts and only read
// afterwards, except `IsOnline`, which the seed connections set (atomically).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace marvok::config {

// Built-in seed addresses; when not empty they take the place of the seed
// list file.
inline std::vector<std::string> Entry;
// Logical processors: bounds the multicast notices sent at once.
inline const int CPUNUM = [] {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}();
// When false the area records the port it really listens on as its own.
inline bool Init_IsMapping = false;
// Set by each successful seed connection; nothing reads it.
inline std::atomic<bool> IsOnline{false};

// Length of every id the system makes (node, user and group addresses).
inline constexpr size_t Addr_byte_length = 32;

using NetModel = uint8_t;
inline constexpr NetModel NetType_release = 0;
inline constexpr NetModel NetType_test = 1;

inline constexpr uint8_t AreaNameResult_same = 1;
inline constexpr uint8_t AreaNameResult_different = 2;

inline constexpr uint8_t NodeIdResult_offline = 1;
inline constexpr uint8_t NodeIdResult_online = 2;
inline constexpr uint8_t NodeIdResult_self = 3;

inline constexpr uint64_t Version_0 = 0;
inline constexpr uint64_t Version_1 = 1;

// Seconds a message hash stays in the repeat filter and a message in the cache.
inline constexpr int64_t MsgCacheTimeOver = 86400;

// Message numbers of the core node messages and the virtual-node messages.
inline constexpr uint64_t MSGID_checkNodeOnline = 110;
inline constexpr uint64_t MSGID_checkNodeOnline_recv = 111;
inline constexpr uint64_t MSGID_TextMsg = 112;
inline constexpr uint64_t MSGID_getNearSuperIP = 113;
inline constexpr uint64_t MSGID_getNearSuperIP_recv = 114;
inline constexpr uint64_t MSGID_multicast_online_recv = 122;
inline constexpr uint64_t MSGID_ask_close_conn = 127;
inline constexpr uint64_t MSGID_ask_close_conn_recv = 128;
inline constexpr uint64_t MSGID_TextMsg_recv = 129;
inline constexpr uint64_t MSGID_SearchAddr = 130;
inline constexpr uint64_t MSGID_SearchAddr_recv = 131;
inline constexpr uint64_t MSGID_security_create_pipe = 132;
inline constexpr uint64_t MSGID_security_create_pipe_recv = 133;
inline constexpr uint64_t MSGID_security_pipe_error = 134;
inline constexpr uint64_t MSGID_search_node = 135;
inline constexpr uint64_t MSGID_search_node_recv = 136;
inline constexpr uint64_t MSGID_multicast_return = 211;
inline constexpr uint64_t MSGID_vnode_getstate = 600;
inline constexpr uint64_t MSGID_vnode_getstate_recv = 601;
inline constexpr uint64_t MSGID_vnode_getNearSuperIP = 602;
inline constexpr uint64_t MSGID_vnode_getNearSuperIP_recv = 603;

inline constexpr const char* ERROR_wait_msg_timeout = "wait message timeout";
inline constexpr const char* ERROR_get_node_conn_fail = "get node conn fail";
inline constexpr const char* ERROR_offline = "node offline";
inline constexpr const char* ERROR_online = "node online";
inline constexpr const char* ERROR_no_neighbor = "no neighbor";
inline constexpr const char* ERROR_no_super = "no super";
inline constexpr const char* ERROR_conn_self = "Connect yourself, disconnect yourself";
inline constexpr const char* ERROR_conn_exists = "This link already exists";

}  // namespace marvok::config
