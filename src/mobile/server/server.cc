#include "mobile/server/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "mobile/config/config.h"
#include "mobile/server/http_bound.h"
#include "mobile/utils/utils.h"
#include "utils/plainlog.h"

namespace mobile::server {

namespace {

using Clock = std::chrono::steady_clock;

// True when the client has closed its end (or the connection broke).
bool PeerGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  if (p.revents & POLLIN) {
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

// Whether the client of the request being served is still there.
class ClientProbe {
 public:
  ClientProbe() : fd_(BoundedServer::CurrentSocket()) {}
  bool Gone() { return PeerGone(fd_); }

 private:
  const int fd_;
};

std::string QueryOf(const httplib::Request& req) {
  auto q = req.target.find('?');
  if (q == std::string::npos) return {};
  return req.target.substr(q + 1);
}

bool IsFormBody(const httplib::Request& req) {
  auto ct = req.get_header_value("Content-Type");
  return ct.rfind("application/x-www-form-urlencoded", 0) == 0;
}

// A request's body as the route read it.
struct Body {
  std::string text;
  std::map<std::string, std::string> parts;  // multipart form parts
};

// A form value: the body's first, then the query's; empty when absent.
std::string FormValue(const httplib::Request& req, const Body& body, std::string_view key) {
  if (IsFormBody(req)) {
    if (auto v = FormLookup(body.text, key)) return *v;
  } else if (auto it = body.parts.find(std::string(key)); it != body.parts.end()) {
    return it->second;
  }
  if (auto v = FormLookup(QueryOf(req), key)) return *v;
  return {};
}

constexpr const char* kContentType = "text/plain; charset=utf-8";

void Reply(httplib::Response& res, const std::string& text) {
  res.status = 200;
  res.set_content(text, kContentType);
}

void SendMessageRoute(sdk::Sdk& s, const httplib::Request& req, httplib::Response& res, const Body& body) {
  if (!s.waitP2pStart()) {
    Reply(res, utils::Out(config::OutStatusFail, config::OutStatusFailText));
    return;
  }
  std::string id = FormValue(req, body, "id");
  std::string to = FormValue(req, body, "to");
  std::string topuk = FormValue(req, body, "topuk");
  std::string msg = FormValue(req, body, "msg");
  PLOGLN(LOG_start_sendMsg);
  bool ok = s.SendMsg(ParseMessageId(id), to, topuk, msg);
  Reply(res, ok ? utils::Out(config::OutStatusOK, config::OutStatusOkText)
                : utils::Out(config::OutStatusFail, config::OutStatusFailText));
}

// The reply text of one queue item.
std::string ItemText(const sdk::CHMsg& item) {
  if (item.Type == config::ChMsgSin) {
    auto m = sdk::ParseP2PMessage(item.Msg);
    if (!m) return utils::Out(config::OutStatusFail, config::OutStatusFailText);
    return utils::Out(config::OutStatusOK, utils::json::Value::Of(*m));
  }
  if (item.Type == config::ChMsgMul) {
    auto list = sdk::ParseP2PMessages(item.Msg);
    if (!list) return utils::Out(config::OutStatusFail, config::OutStatusFailText);
    return utils::Out(config::OutStatusOK, utils::json::Value::Of(*list));
  }
  return {};
}

void MessageRoute(sdk::Sdk& s, httplib::Response& res) {
  ClientProbe probe;
  auto poll = std::chrono::milliseconds(std::max<int64_t>(1, s.Settings().WebPollMillis.load()));
  std::optional<sdk::CHMsg> item;
  while (!item) {
    item = s.CH().TakeUntil(Clock::now() + poll);
    if (item) break;
    if (s.CH().Closed() || probe.Gone()) return;  // nothing taken
  }
  if (probe.Gone()) {
    s.CH().PutFront(std::move(*item));
    return;
  }
  std::string text = ItemText(*item);
  if (text.empty()) {  // an item of another type: an empty reply
    res.status = 200;
    return;
  }
  // The item goes back unless the whole reply was written.
  struct Pending {
    std::weak_ptr<sdk::Sdk> sdk;
    sdk::CHMsg item;
    std::string text;
    std::once_flag once;
  };
  auto pending = std::make_shared<Pending>();
  pending->sdk = s.weak_from_this();
  pending->text = std::move(text);
  pending->item = std::move(*item);
  res.status = 200;
  res.set_content_provider(
      pending->text.size(), kContentType,
      [pending](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(pending->text.data() + offset, length);
      },
      [pending](bool success) {
        if (success) return;
        std::call_once(pending->once, [&] {
          if (auto node = pending->sdk.lock()) node->CH().PutFront(std::move(pending->item));
        });
      });
}

std::string ShownHost(const std::string& host) {
  if (host.empty() || host == "0.0.0.0" || host == "::") return "127.0.0.1";
  return host;
}

}  // namespace

int64_t ParseMessageId(std::string_view text) {
  std::string_view t = text;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return 0;
  for (char c : t)
    if (c < '0' || c > '9') return 0;
  // Digits only: a value beyond the range gives the nearest limit.
  unsigned __int128 v = 0;
  const unsigned __int128 cap = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1;
  for (char c : t) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > cap) break;
  }
  if (neg) return v >= cap ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return v >= cap ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
}

std::optional<std::string> DecodeFormText(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int a = hex(text[i + 1]), b = hex(text[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out.push_back(static_cast<char>(a << 4 | b));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> FormLookup(std::string_view form, std::string_view key) {
  while (!form.empty()) {
    auto amp = form.find('&');
    std::string_view pair = form.substr(0, amp);
    form = amp == std::string_view::npos ? std::string_view{} : form.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = DecodeFormText(pair.substr(0, eq));
    if (!k) continue;
    auto v = DecodeFormText(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

::utils::Error RunServer(sdk::Sdk& s, std::function<void(int port)> listening) {
  auto& cfg = s.Settings();
  while (!s.Closed()) {
    HttpBounds bounds;
    bounds.readTimeout = std::chrono::milliseconds(std::max<int64_t>(1, cfg.WebReadMillis.load()));
    bounds.maxRequests = static_cast<size_t>(std::max<int64_t>(1, cfg.WebMaxRequests.load()));
    auto svr = std::make_shared<BoundedServer>(bounds);
    auto waiting = std::make_shared<Lane>(static_cast<size_t>(std::max<int64_t>(0, cfg.WebMaxWaiting.load())));
    svr->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/sendmessage" || req.path == "/message") return httplib::Server::HandlerResponse::Unhandled;
      BoundedServer::CloseAfterReply();  // a body, if any, is not read
      res.status = 404;
      res.set_content("404 page not found\n", kContentType);
      return httplib::Server::HandlerResponse::Handled;
    });
    std::weak_ptr<sdk::Sdk> weak = s.weak_from_this();
    // Every route reads its own body (at most kMaxBody bytes, form bodies
    // included); a longer one is answered with the route's "fail".
    auto send = [weak](const httplib::Request& req, httplib::Response& res, const Body& body) {
      if (auto node = weak.lock()) SendMessageRoute(*node, req, res, body);
    };
    auto message = [weak, waiting](const httplib::Request&, httplib::Response& res, const Body&) {
      auto node = weak.lock();
      if (!node) return;
      Lane::Ticket t(*waiting);
      if (!t) {
        PLOG("too many /message requests waiting\n");
        Reply(res, utils::Out(config::OutStatusFail, config::OutStatusFailText));
        return;
      }
      MessageRoute(*node, res);
    };
    using Route = std::function<void(const httplib::Request&, httplib::Response&, const Body&)>;
    auto withBody = [](Route r) {
      return [r](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        Body body;
        if (ReadBody(req, reader, kMaxBody, body.text, &body.parts) != BodyRead::kOk) {
          Reply(res, utils::Out(config::OutStatusFail, config::OutStatusFailText));
          return;
        }
        r(req, res, body);
      };
    };
    auto plain = [](Route r) {
      return [r](const httplib::Request& req, httplib::Response& res) { r(req, res, Body{}); };
    };
    for (const char* path : {"/sendmessage", "/message"}) {
      Route r = std::string(path) == "/message" ? Route(message) : Route(send);
      svr->Get(path, plain(r)).Options(path, plain(r));
      svr->Post(path, withBody(r)).Put(path, withBody(r)).Patch(path, withBody(r)).Delete(path, withBody(r));
    }

    std::string host = cfg.WebHost.Get();
    uint16_t port = cfg.WebPort.load();
    PLOG("SDK web server: http://%s:%u\n", ShownHost(host).c_str(), static_cast<unsigned>(port));
    int bound = -1;
    errno = 0;
    if (port == 0) {
      bound = svr->bind_to_any_port(host);
    } else if (svr->bind_to_port(host, port)) {
      bound = port;
    }
    if (bound <= 0) {
      int e = errno;
      PLOG("listen tcp %s:%u: %s\n", host.c_str(), static_cast<unsigned>(port),
           e != 0 ? std::strerror(e) : "cannot listen");
      cfg.WebPort.store(static_cast<uint16_t>(port + 1));
      auto wait = std::chrono::milliseconds(std::max<int64_t>(0, cfg.WebRetryMillis.load()));
      std::this_thread::sleep_for(wait);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    s.OnClose([svr, done] {
      // The server may not have entered its loop yet: wait for it, briefly.
      auto deadline = Clock::now() + std::chrono::seconds(5);
      while (!svr->is_running() && !done->load() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      svr->stop();
    });
    svr->SetBacklog(1024);
    if (listening) listening(bound);
    if (s.Closed()) return {};
    bool ok = svr->listen_after_bind();
    done->store(true);
    if (ok || s.Closed()) return {};
    PLOG("listen tcp %s:%u: serve failed\n", host.c_str(), static_cast<unsigned>(port));
    cfg.WebPort.store(static_cast<uint16_t>(port + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max<int64_t>(0, cfg.WebRetryMillis.load())));
  }
  return {};
}

}  // namespace mobile::server
