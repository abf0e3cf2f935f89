/*
 * Answers send and receive requests over HTTP for one SDK node. RunServer builds the routes and a
 * new HttpServer on each try, raises the port until a listen succeeds, then blocks in Run until
 * the node closes. A send request runs on a worker thread, which reads its form values and waits
 * for the network there. A receive request only leaves its Responder with MessageWaiters, whose
 * single thread pairs waiting clients with queue items and puts back what could not be delivered.
 * The routes hold the node weakly, so they do not keep it alive between requests.
 */
#include "mobile/server/server.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "mobile/config/config.h"
#include "mobile/server/http_server.h"
#include "mobile/utils/utils.h"
#include "utils/plainlog.h"

namespace mobile::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kContentType = "text/plain; charset=utf-8";

HttpReply Reply(std::string text) { return HttpReply{200, std::move(text), kContentType, false}; }
HttpReply FailReply() { return Reply(sdkutil::Out(config::OutStatusFail, config::OutStatusFailText)); }

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The parts of a multipart/form-data body, name to content.
std::map<std::string, std::string> MultipartParts(std::string_view contentType, std::string_view body) {
  std::map<std::string, std::string> out;
  auto at = contentType.find("boundary=");
  if (at == std::string_view::npos) return out;
  // For boundary="X"; charset=utf-8 the cut at ";" leaves "X" in quotes, the quotes go, and the
  // delimiter becomes --X. An empty boundary is refused, since a bare "--" would match ordinary
  // text.
  std::string_view b = contentType.substr(at + 9);
  b = b.substr(0, b.find(';'));
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  if (b.empty()) return out;
  const std::string delim = "--" + std::string(b);
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") break;  // the closing delimiter
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) break;
    std::string_view heads = body.substr(pos, headEnd - pos);
    // The line break before a delimiter belongs to the delimiter, so it is searched for with it
    // and left out of the content. A part with no delimiter after it is dropped; those before it
    // are kept.
    size_t next = body.find("\r\n" + delim, headEnd + 4);
    if (next == std::string_view::npos) break;
    std::string_view content = body.substr(headEnd + 4, next - headEnd - 4);
    auto n = heads.find("name=\"");
    if (n != std::string_view::npos) {
      auto e = heads.find('"', n + 6);
      // emplace keeps the first of two parts with the same name, as FormLookup does for pairs.
      if (e != std::string_view::npos) out.emplace(std::string(heads.substr(n + 6, e - n - 6)), std::string(content));
    }
    pos = next + 2;
  }
  return out;
}

// A form value: the body's first, then the query's; empty when absent.
std::string FormValue(const HttpRequest& req, std::string_view key) {
  // A key present in the body with an empty value ends the search with an empty text; only an
  // absent key, or a body of another type, falls through to the query.
  if (StartsWith(req.contentType, "application/x-www-form-urlencoded")) {
    if (auto v = FormLookup(req.body, key)) return *v;
  } else if (StartsWith(req.contentType, "multipart/form-data")) {
    auto parts = MultipartParts(req.contentType, req.body);
    if (auto it = parts.find(std::string(key)); it != parts.end()) return it->second;
  }
  if (auto v = FormLookup(req.query, key)) return *v;
  return {};
}

HttpReply SendMessageRoute(sdk::Sdk& s, const HttpRequest& req) {
  // This wait can hold the thread for long, so the route must stay on kWork and off the loop.
  if (!s.waitP2pStart()) return FailReply();
  std::string id = FormValue(req, "id");
  std::string to = FormValue(req, "to");
  std::string topuk = FormValue(req, "topuk");
  std::string msg = FormValue(req, "msg");
  PLOGLN(LOG_start_sendMsg);
  bool ok = s.SendMsg(ParseMessageId(id), to, topuk, msg);
  return ok ? Reply(sdkutil::Out(config::OutStatusOK, config::OutStatusOkText)) : FailReply();
}

// The reply text of one queue item; empty for an item of another type.
std::string ItemText(const sdk::CHMsg& item) {
  if (item.Type == config::ChMsgSin) {
    auto m = sdk::ParseP2PMessage(item.Msg);
    // A broken item still gives a text, so Loop delivers it as a fail reply; only an empty text
    // marks another type.
    if (!m) return sdkutil::Out(config::OutStatusFail, config::OutStatusFailText);
    return sdkutil::Out(config::OutStatusOK, utils::json::Value::Of(*m));
  }
  if (item.Type == config::ChMsgMul) {
    auto list = sdk::ParseP2PMessages(item.Msg);
    if (!list) return sdkutil::Out(config::OutStatusFail, config::OutStatusFailText);
    return sdkutil::Out(config::OutStatusOK, utils::json::Value::Of(*list));
  }
  return {};
}

// The waiting /message requests, answered in arrival order with the next
// items of CH. They hold no thread each: one task takes items from CH while
// any request waits (so that the program's consumer gets every item no
// request waits for), and looks every poll whether a waiting client has
// gone. An item whose reply was not written goes back to the front of CH.
class MessageWaiters {
 public:
  MessageWaiters(std::weak_ptr<sdk::Sdk> node, size_t max, std::chrono::milliseconds poll)
      : node_(std::move(node)), max_(max), poll_(poll) {}
  ~MessageWaiters() { Stop(); }

  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopped_ = true;
      cv_.notify_all();
    }
    std::lock_guard<std::mutex> j(joinMu_);
    // A thread cannot join itself, so a Stop reached from the Loop thread sets the flag and leaves
    // without joining.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  // False when max requests wait already.
  bool Add(Responder r) {
    std::lock_guard<std::mutex> l(mu_);
    // Clients that have gone give up their places first, so that they do not count against max_.
    // With max_ 0 every request is refused.
    Purge();
    if (stopped_ || q_.size() >= max_) return false;
    q_.push_back(std::move(r));
    cv_.notify_all();
    return true;
  }

 private:
  void Purge() {
    for (auto it = q_.begin(); it != q_.end();) it = it->Gone() ? q_.erase(it) : std::next(it);
  }
  void Loop() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stopped_) {
      Purge();
      if (q_.empty()) {
        cv_.wait(l, [&] { return stopped_ || !q_.empty(); });
        continue;
      }
      auto node = node_.lock();
      if (!node || node->CH().Closed()) {
        // No item will come: the waiting requests are answered empty.
        for (auto& r : q_) r.Send(HttpReply{200, "", kContentType, false});
        q_.clear();
        cv_.wait(l, [&] { return stopped_; });
        break;
      }
      l.unlock();
      // The time limit lets the loop notice a stop or a departed client even when no item comes.
      auto item = node->CH().TakeUntil(Clock::now() + poll_);
      l.lock();
      if (!item) continue;
      // Clients may have left while the lock was released. With none left, the item returns to the
      // front it was taken from, which keeps the order.
      Purge();
      if (q_.empty()) {
        node->CH().PutFront(std::move(*item));
        continue;
      }
      Responder r = std::move(q_.front());
      q_.pop_front();
      std::string text = ItemText(*item);
      if (text.empty()) {
        // No done function here: an item of another type is used up and does not go back to CH.
        r.Send(HttpReply{200, "", kContentType, false});
        continue;
      }
      std::weak_ptr<sdk::Sdk> weak = node_;
      // std::function needs a copyable callable, so the item is shared, not moved in. The callback
      // captures the node weakly and nothing of this object, since it may run after both are gone.
      auto back = std::make_shared<sdk::CHMsg>(std::move(*item));
      r.Send(Reply(std::move(text)), [weak, back](bool written) {
        if (written) return;
        if (auto n = weak.lock()) n->CH().PutFront(std::move(*back));
      });
    }
  }

  const std::weak_ptr<sdk::Sdk> node_;
  const size_t max_;
  const std::chrono::milliseconds poll_;
  // Guards q_ and stopped_. Loop releases it while it waits on CH, so that Add and Stop need not
  // wait for the poll.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Responder> q_;
  bool stopped_ = false;
  // Lets one Stop join at a time; the next then finds the thread no longer joinable. It is
  // separate from mu_, which Loop needs in order to finish.
  std::mutex joinMu_;
  std::thread thread_;
};

// Used for the printed URL only: a wildcard host is no address to connect to. Listen gets the host
// unchanged.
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
  // The whole text is checked before any digit counts, so "12x" gives 0, not 12.
  for (char c : t)
    if (c < '0' || c > '9') return 0;
  // Digits only: a value beyond the range gives the nearest limit.
  unsigned __int128 v = 0;
  // 2^63, the magnitude of the lowest int64_t. The loop stops at the first v above it, so v cannot
  // overflow its 128 bits however long the text is.
  const unsigned __int128 cap = static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + 1;
  for (char c : t) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > cap) break;
  }
  // "-9223372036854775808" makes v equal to cap, which does not fit a positive int64_t, so the
  // minimum is returned without a cast and negation.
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
      // Both hex digits must be there: in "a%4" i is 1 and i + 2 equals the size 3, so the text is
      // refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int a = hex(text[i + 1]), b = hex(text[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      // "%2B" gives 2 << 4 | 11 = 43, a "+". As i skips the digits, that "+" is not turned into a
      // blank.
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
    // A pair that does not decode does not hide a later one: "id=%zz&id=7" gives "7" for id.
    if (!v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

utils::Error RunServer(sdk::Sdk& s, std::function<void(int port)> listening) {
  auto& cfg = s.Settings();
  std::weak_ptr<sdk::Sdk> weak = s.weak_from_this();
  while (!s.Closed()) {
    HttpLimits limits;
    limits.readTimeout = std::chrono::milliseconds(std::max<int64_t>(1, cfg.WebReadMillis.load()));
    // The head is part of the request, so its limit may not exceed the whole: WebReadMillis 300
    // gives 300 ms for both, 5000 leaves the head at 1000 ms.
    limits.headTimeout = std::min(limits.headTimeout, limits.readTimeout);
    limits.workers = static_cast<size_t>(std::max<int64_t>(1, cfg.WebMaxRequests.load()));
    auto waiters = std::make_shared<MessageWaiters>(
        weak, static_cast<size_t>(std::max<int64_t>(0, cfg.WebMaxWaiting.load())),
        std::chrono::milliseconds(std::max<int64_t>(1, cfg.WebPollMillis.load())));

    HttpServer::Route send;
    send.runs = HttpServer::Runs::kWork;
    send.handle = [weak](const HttpRequest& req) {
      auto node = weak.lock();
      return node ? SendMessageRoute(*node, req) : FailReply();
    };
    send.bodyError = [](BodyError) { return FailReply(); };
    send.busy = [] {
      PLOG("too many /sendmessage requests at once\n");
      return FailReply();
    };
    HttpServer::Route message;
    message.runs = HttpServer::Runs::kLoop;
    message.respond = [waiters](const HttpRequest&, Responder r) {
      if (!waiters->Add(r)) {
        PLOG("too many /message requests waiting\n");
        r.Send(FailReply());
      }
    };
    message.bodyError = send.bodyError;
    // The returned pointers lead into the closure's own copies of the routes, so they stay valid
    // as long as that closure lives.
    auto router = [send, message](std::string_view path) -> const HttpServer::Route* {
      if (path == "/sendmessage") return &send;
      if (path == "/message") return &message;
      return nullptr;
    };
    auto svr = std::make_shared<HttpServer>(limits, router, [] {
      return HttpReply{404, "404 page not found\n", kContentType, false};
    });

    std::string host = cfg.WebHost.Get();
    uint16_t port = cfg.WebPort.load();
    if (auto err = svr->Listen(host, port)) {
      PLOG("listen tcp %s:%u: %s\n", host.c_str(), static_cast<unsigned>(port), err.Text().c_str());
      // The next turn reads the port from the settings again, and builds a new server because
      // Listen works once per object.
      cfg.WebPort.store(static_cast<uint16_t>(port + 1));
      auto wait = std::chrono::milliseconds(std::max<int64_t>(0, cfg.WebRetryMillis.load()));
      std::this_thread::sleep_for(wait);
      continue;
    }
    // The port really listened on (any free one for 0).
    const int bound = svr->Port();
    PLOG("SDK web server: http://%s:%d\n", ShownHost(host).c_str(), bound);
    // Started only after a successful listen, so a failed try leaves no thread behind.
    waiters->Start();
    s.OnClose([svr, waiters] {
      waiters->Stop();
      svr->Stop();
    });
    if (listening) listening(bound);
    svr->Run();
    // The OnClose function may still hold waiters, so its destructor cannot be relied on to end
    // the thread before this returns.
    waiters->Stop();
    return {};
  }
  return {};
}

}  // namespace mobile::server
