// The group HTTP service: the node's front end for a client that creates a
// group, reads and edits its info and member list, sends a group message and
// reads the node's own id. Seven exact routes, any method, JSON bodies whose
// keys are matched without regard to case; success is status 200 with the
// JSON of the result, failure status 400 with a plain text.
//
// The service runs on the node's event-loop HTTP server (server/http_server.h):
// a connection holds no thread while its request arrives or while it idles.
// The routes that call the SDK (which block until the network has started and
// then wait for the group's nodes) run on at most `maxNetworkWaits` workers;
// when all are busy a route answers "too many requests at once". `/nodeid`
// runs on a small pool of its own, so it never waits behind them. Bounds: a
// body holds at most 8 MiB (beyond it the route answers "request body too
// large" without reading more), a client sends its request head within
// `headTimeout` and its whole request within `readTimeout` (a body that does
// not arrive in time is answered "request body cannot be read"), or loses the
// connection. A group id must be the Base58 text of 32 bytes, member ids too.
// `/update` is sent only by the group's owner: another node's update would be
// refused by every serving node without an answer, so it is refused here.
//
// Each port from the first upwards is tried until one can be listened on;
// one held by any other socket moves the service to the next. A host that
// cannot be bound ends Run with the error at once.
//
// Thread safety: Run blocks in its caller; Stop and Port may be called from
// any thread. The GroupSdk and the node-id function must outlive the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "mobile/group.h"
#include "utils/result.h"

namespace mobile::server {
class HttpServer;
}

namespace mobile::groupmsg {

inline constexpr const char* ERROR_req_is_null = "req is null";
inline constexpr const char* ERROR_msg_is_null = "msg is null";
inline constexpr const char* ERROR_faild = "faild";
inline constexpr const char* ERROR_no_port_left = "no port left to listen on";
inline constexpr const char* kDefaultGroupHost = "127.0.0.1";
inline constexpr const char* ERROR_invalid_group_id = "invalid group id";
inline constexpr const char* ERROR_invalid_member_id = "invalid member id";
inline constexpr const char* ERROR_body_too_large = "request body too large";
inline constexpr const char* ERROR_body_unreadable = "request body cannot be read";
inline constexpr const char* ERROR_too_many_requests = "too many requests at once";
inline constexpr const char* ERROR_not_group_owner = "only the group's owner can update its info";

// Request records, one per route.
struct CreateReq {
  std::string Name;
  static const utils::json::Fields<CreateReq>& JsonFields();
};
struct GidReq {
  std::string Gid;
  static const utils::json::Fields<GidReq>& JsonFields();
};
struct SendReq {
  std::string Gid;
  std::string Msg;
  static const utils::json::Fields<SendReq>& JsonFields();
};
struct UpdateReq {
  std::string Gid;
  std::string Name;
  static const utils::json::Fields<UpdateReq>& JsonFields();
};
struct UpdateMemberReq {
  std::string Gid;
  std::vector<std::string> Mems;
  static const utils::json::Fields<UpdateMemberReq>& JsonFields();
};

class GroupServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };

  struct Limits {
    size_t maxConnections = 1024;
    size_t maxNetworkWaits = 12;   // requests in routes that call the SDK
    std::chrono::milliseconds readTimeout{5000};  // to send one whole request
    std::chrono::milliseconds headTimeout{1000};  // of it, to send the head
  };

  // getNodeId gives the JSON text of the SDK's GetNodeId.
  GroupServer(GroupSdk& sdk, std::function<std::string()> getNodeId) : GroupServer(sdk, std::move(getNodeId), Limits{}) {}
  GroupServer(GroupSdk& sdk, std::function<std::string()> getNodeId, Limits limits);
  ~GroupServer();

  // The route's reply for a body; 404 for a path not served.
  Reply Handle(std::string_view path, std::string_view body);
  static bool Serves(std::string_view path);

  // groupServer: logs the announcements, then listens on host at firstPort,
  // the next port when that fails, and so on, serving until Stop. Returns
  // none after Stop, the listen error for a host that cannot be bound, or
  // ERROR_no_port_left past 65535. The
  // service acts as this node (it signs and sends in its name), so it serves
  // the local host unless told otherwise.
  utils::Error Run(uint16_t firstPort, const std::string& host = kDefaultGroupHost);
  void Stop();
  // The port being served; 0 while none.
  int Port() const { return port_.load(); }

 private:
  Reply create(std::string_view body);
  Reply get(std::string_view body);
  Reply update(std::string_view body);
  Reply updateMember(std::string_view body);
  Reply getMember(std::string_view body);
  Reply send(std::string_view body);
  Reply nodeid();

  GroupSdk& sdk_;
  std::function<std::string()> getNodeId_;
  const Limits limits_;
  std::atomic<int> port_{0};
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  server::HttpServer* server_ = nullptr;  // the one serving now, under mu_
};

// Reads the whole body into the route's record.
template <class T>
utils::Error queryParamBind(const std::string* body, T& rec) {
  if (body == nullptr) return utils::Error(ERROR_req_is_null);
  return utils::json::Unmarshal(*body, rec);
}

}  // namespace mobile::groupmsg
