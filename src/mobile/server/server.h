// The SDK web server of one SDK node, for a local client of direct text
// messages:
//   /sendmessage  form values "id", "to", "topuk", "msg" (from the URL query
//                 or a form body, the body's value first): sends the message
//                 (SendMsg) once the network has started; {"code":200,
//                 "data":"ok"} or {"code":500,"data":"fail"}.
//   /message      the next item of the delivery queue CH, waiting for one:
//                 {"code":200,"data":<message or list>}, {"code":500,
//                 "data":"fail"} when the item does not parse, an empty body
//                 for an item of another type.
// Every method is accepted on exactly these two paths; any other path is 404.
// Replies have HTTP status 200.
//
// The server listens on the setting WebHost (the loopback host unless set
// otherwise: anyone who reaches the port sends signed messages as this node
// and reads its received ones) from the port WebPort upwards: a failed listen
// prints the error, raises WebPort by one and tries again after a pause.
//
// The server runs on the node's event-loop HTTP server (http_server.h): a
// connection holds no thread while its request arrives or while it idles.
// /sendmessage runs on a bounded set of workers (WebMaxRequests; when all are
// busy the route answers "fail" at once), since it waits for the network
// start. A waiting /message request holds no thread (at most WebMaxWaiting
// wait at once; one more is answered "fail"); it ends when its client goes
// away, and an item whose reply was not written goes back to the front of CH
// for the next reader. A body holds at most 8 MiB, form bodies included
// (beyond it, or when it does not arrive in time, the route answers "fail"
// and the connection closes); a client that does not send its head within
// 1 s, or its whole request within WebReadMillis, loses its connection.
// RunServer blocks; it returns when the node is closed (tests).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mobile/sdk/sdk.h"
#include "utils/result.h"

namespace mobile::server {

inline constexpr const char* LOG_start_sendMsg = "start sendMsg";

// Runs the web server of s; listening(port) is called each time a port is
// bound, on the calling thread, only while RunServer runs. s must outlive the
// call.
utils::Error RunServer(sdk::Sdk& s, std::function<void(int port)> listening = nullptr);

// The "id" form value: a signed decimal number; anything else gives 0, a
// number beyond the range the nearest limit.
int64_t ParseMessageId(std::string_view text);

// Percent-decoding of a form text ("+" is a blank); none for a bad escape
// (the pair holding it is skipped, as a form reader does).
std::optional<std::string> DecodeFormText(std::string_view text);
// The first value of key in a form-encoded text; none when absent.
std::optional<std::string> FormLookup(std::string_view form, std::string_view key);

}  // namespace mobile::server
