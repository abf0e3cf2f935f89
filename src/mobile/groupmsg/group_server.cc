#include "mobile/groupmsg/group_server.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <thread>

#include <httplib.h>

#include "marvok/nodeStore/addr.h"
#include "mobile/utils/utils.h"
#include "utils/plainlog.h"

namespace mobile::groupmsg {

namespace json = utils::json;
using marvok::nodeStore::B58String;

const json::Fields<CreateReq>& CreateReq::JsonFields() {
  static const auto* f = &(new json::Fields<CreateReq>())->Add("Name", &CreateReq::Name);
  return *f;
}
const json::Fields<GidReq>& GidReq::JsonFields() {
  static const auto* f = &(new json::Fields<GidReq>())->Add("Gid", &GidReq::Gid);
  return *f;
}
const json::Fields<SendReq>& SendReq::JsonFields() {
  static const auto* f = &(new json::Fields<SendReq>())->Add("Gid", &SendReq::Gid).Add("Msg", &SendReq::Msg);
  return *f;
}
const json::Fields<UpdateReq>& UpdateReq::JsonFields() {
  static const auto* f =
      &(new json::Fields<UpdateReq>())->Add("Gid", &UpdateReq::Gid).Add("Name", &UpdateReq::Name);
  return *f;
}
const json::Fields<UpdateMemberReq>& UpdateMemberReq::JsonFields() {
  static const auto* f =
      &(new json::Fields<UpdateMemberReq>())->Add("Gid", &UpdateMemberReq::Gid).Add("Mems", &UpdateMemberReq::Mems);
  return *f;
}

namespace {

template <class T>
GroupServer::Reply OK(const T& v) {
  return {200, json::Marshal(v)};
}
GroupServer::Reply Fail(std::string text) { return {400, std::move(text)}; }

std::string TrimSpace(std::string_view s) {
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string Banner(const std::string& words) {
  const std::string h(33, '#');
  return h + " " + words + " " + h;
}

struct Route {
  const char* path;
  const char* banner;  // words of the banner line; none for nullptr
  const char* sample;  // sample line; none for nullptr
};

const Route kRoutes[] = {
    {"/create", "create group", R"(Params: {"name": "group name"})"},
    {"/get", "get group", R"(Params: {"gid": "xxxxxxxxxxxxxxxxxxx"})"},
    {"/update", "update group", nullptr},
    {"/updateMember", "update group member", R"(Params: {"gid": "xxxxx", "mems":["xxxx","xxxx"]})"},
    {"/getMember", nullptr, R"(Params: {"gid": "xxxxx"})"},
    {"/send", "send group msg", R"(Params: {"gid": "xxxxx","msg":"xxxx"})"},
    {"/nodeid", "get node id", nullptr},
};

}  // namespace

namespace {
GroupServer::Limits LimitsFor(size_t maxRequests) {
  GroupServer::Limits l;
  l.maxRequests = std::max<size_t>(2, maxRequests);
  l.maxNetworkWaits = l.maxRequests - std::max<size_t>(1, l.maxRequests / 4);
  return l;
}
}  // namespace

GroupServer::GroupServer(GroupSdk& sdk, std::function<std::string()> getNodeId, size_t maxRequests)
    : GroupServer(sdk, std::move(getNodeId), LimitsFor(maxRequests)) {}

GroupServer::GroupServer(GroupSdk& sdk, std::function<std::string()> getNodeId, Limits limits)
    : sdk_(sdk),
      getNodeId_(std::move(getNodeId)),
      limits_([&] {
        limits.maxRequests = std::max<size_t>(2, limits.maxRequests);
        limits.maxNetworkWaits = std::clamp<size_t>(limits.maxNetworkWaits, 1, limits.maxRequests - 1);
        return limits;
      }()),
      network_(limits_.maxNetworkWaits) {}

GroupServer::~GroupServer() { Stop(); }

bool GroupServer::Serves(std::string_view path) {
  for (const auto& r : kRoutes)
    if (path == r.path) return true;
  return false;
}

GroupServer::Reply GroupServer::Handle(std::string_view path, std::string_view body) {
  if (path == "/nodeid") return nodeid();
  if (!Serves(path)) return {404, "404 page not found"};
  // Every other route calls the SDK, which may wait on the network.
  server::Lane::Ticket t(network_);
  if (!t) {
    PLOGLN(ERROR_too_many_requests, path);
    return Fail(ERROR_too_many_requests);
  }
  if (path == "/create") return create(body);
  if (path == "/get") return get(body);
  if (path == "/update") return update(body);
  if (path == "/updateMember") return updateMember(body);
  if (path == "/getMember") return getMember(body);
  return send(body);
}

GroupServer::Reply GroupServer::create(std::string_view body) {
  CreateReq req;
  const std::string b(body);
  if (auto err = queryParamBind(&b, req)) return Fail(err.Text());
  GroupInfo g;
  g.NickName = req.Name;
  g.Img = g.Announcement = g.Notices = g.QrCode = "aaaaaa";
  GroupBufMsg env;
  env.set_body(g.Proto().value);
  env.set_cmd("1");
  auto [gid, err] = sdk_.CreateGroupInfoSync(groupBufMsgToBase64(env));
  if (err) return Fail(err.Text());
  json::Value::Map m;
  m["groupId"] = gid;
  return OK(json::Value(m));
}

GroupServer::Reply GroupServer::get(std::string_view body) {
  GidReq req;
  const std::string b(body);
  if (auto err = queryParamBind(&b, req)) return Fail(err.Text());
  if (!utils::IsIdText(req.Gid)) return Fail(ERROR_invalid_group_id);
  GroupInfo g;
  g.GroupId = req.Gid;
  GroupBufMsg env;
  env.set_body(g.Proto().value);
  env.set_cmd("1");
  auto [m, err] = sdk_.GetGroupInfoSync(groupBufMsgToBase64(env));
  if (err) return Fail(err.Text());
  return OK(json::Value(m));
}

GroupServer::Reply GroupServer::update(std::string_view body) {
  UpdateReq req;
  const std::string b(body);
  if (auto err = queryParamBind(&b, req)) return Fail(err.Text());
  if (!utils::IsIdText(req.Gid)) return Fail(ERROR_invalid_group_id);
  GroupInfo g;
  g.GroupId = req.Gid;
  g.NickName = req.Name;
  g.Img = g.Announcement = g.Notices = g.QrCode = "aa";
  g.Version = 2;
  GroupBufMsg env;
  env.set_body(g.Proto().value);
  env.set_cmd("2");
  if (auto err = sdk_.UpdateGroupInfoSync(groupBufMsgToBase64(env))) return Fail(err.Text());
  return OK(std::string("SUCCESS"));
}

GroupServer::Reply GroupServer::updateMember(std::string_view body) {
  UpdateMemberReq req;
  const std::string b(body);
  if (auto err = queryParamBind(&b, req)) return Fail(err.Text());
  if (!utils::IsIdText(req.Gid)) return Fail(ERROR_invalid_group_id);
  for (const auto& id : req.Mems)
    if (!utils::IsIdText(id)) return Fail(ERROR_invalid_member_id);
  GroupMemberList l;
  l.GroupId = req.Gid;
  GroupMember own;
  own.GroupId = req.Gid;
  own.MemberId = B58String(sdk_.Peer().Idinfo().Id);
  own.MemberStatus = velqim::imnew::bean::GroupMember_OWNER;
  l.List.push_back(own);
  for (const auto& id : req.Mems) {
    GroupMember m;
    m.GroupId = req.Gid;
    m.MemberId = id;
    m.MemberStatus = velqim::imnew::bean::GroupMember_MASSES;
    l.List.push_back(m);
  }
  GroupBufMsg env;
  env.set_body(l.Proto().value);
  env.set_cmd("2");
  if (auto err = sdk_.UpdateGroupMemberListSync(groupBufMsgToBase64(env))) return Fail(err.Text());
  return OK(std::string("SUCCESS"));
}

GroupServer::Reply GroupServer::getMember(std::string_view body) {
  GidReq req;
  const std::string b(body);
  if (auto err = queryParamBind(&b, req)) return Fail(err.Text());
  if (!utils::IsIdText(req.Gid)) return Fail(ERROR_invalid_group_id);
  auto [ids, err] = sdk_.GetGroupMemberListRemoteSync(req.Gid);
  if (err) return Fail(err.Text());
  return OK(ids);
}

GroupServer::Reply GroupServer::send(std::string_view body) {
  SendReq req;
  const std::string b(body);
  if (auto err = queryParamBind(&b, req)) return Fail(err.Text());
  const std::string msg = TrimSpace(req.Msg);
  if (msg.empty()) return Fail(ERROR_msg_is_null);
  if (!utils::IsIdText(req.Gid)) return Fail(ERROR_invalid_group_id);
  GroupBufMsg env;
  env.set_body(msg);
  env.set_cmd("2");
  PLOGLN("======================= send group message [ gid:", req.Gid, ", msg:", msg, " ]");
  if (auto err = sdk_.SendGroupMsgSync(groupBufMsgToBase64(env), req.Gid)) return Fail(err.Text());
  return OK(std::string("SUCCESS"));
}

GroupServer::Reply GroupServer::nodeid() { return OK(getNodeId_()); }

::utils::Error GroupServer::Run(uint16_t firstPort, const std::string& host) {
  for (const auto& r : kRoutes) {
    if (r.banner) PLOGLN(Banner(r.banner));
    PLOGLN("Method: POST");
    PLOGLN("Content-Type: application/json");
    if (r.sample) PLOGLN(r.sample);
  }
  PLOGLN(std::string(80, '#'));

  auto reply = [](httplib::Response& res, Reply r) {
    res.status = r.status;
    res.body = std::move(r.body);
  };
  // Methods whose body the library leaves unread (GET, OPTIONS): no body.
  auto handler = [this, reply](const httplib::Request& req, httplib::Response& res) {
    reply(res, Handle(req.path, {}));
  };
  // The others: the route reads its own body, at most kMaxBody bytes.
  auto withBody = [this, reply](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
    std::string body;
    auto read = server::ReadBody(req, reader, server::kMaxBody, body);
    if (req.path == "/nodeid") return reply(res, Handle(req.path, {}));  // the body is not looked at
    if (read == server::BodyRead::kTooLarge) {
      PLOGLN(ERROR_body_too_large, req.path);
      return reply(res, Fail(ERROR_body_too_large));
    }
    if (read != server::BodyRead::kOk) return reply(res, Fail(ERROR_body_unreadable));
    reply(res, Handle(req.path, body));
  };
  for (int port = firstPort; port <= 65535 && !stopped_; port++) {
    PLOGLN("================= Group Server Start:", port, "=================");
    server::HttpBounds bounds;
    bounds.readTimeout = limits_.readTimeout;
    bounds.headTimeout = limits_.headTimeout;
    bounds.maxRequests = limits_.maxRequests;
    server::BoundedServer svr(bounds);
    // Exact paths: anything else is answered here, before any body is read.
    svr.set_pre_routing_handler([this, reply](const httplib::Request& req, httplib::Response& res) {
      if (Serves(req.path)) return httplib::Server::HandlerResponse::Unhandled;
      server::BoundedServer::CloseAfterReply();
      reply(res, Handle(req.path, {}));
      return httplib::Server::HandlerResponse::Handled;
    });
    // One listener per port: without SO_REUSEPORT a taken port fails here.
    svr.set_socket_options([](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    for (const auto& r : kRoutes) {
      svr.Get(r.path, handler);
      svr.Options(r.path, handler);
      svr.Post(r.path, withBody);
      svr.Put(r.path, withBody);
      svr.Patch(r.path, withBody);
      svr.Delete(r.path, withBody);
    }
    errno = 0;
    if (!svr.bind_to_port(host, port)) {
      int e = errno;
      PLOGLN("listen tcp " + host + ":" + std::to_string(port) + ": bind: " + (e ? strerror(e) : "failed"));
      continue;
    }
    svr.SetBacklog(1024);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopped_) break;
      server_ = &svr;
    }
    port_ = port;
    bool ok = svr.listen_after_bind();
    {
      std::lock_guard<std::mutex> l(mu_);
      server_ = nullptr;
    }
    port_ = 0;
    if (stopped_) return {};
    if (!ok) PLOGLN("serve tcp " + host + ":" + std::to_string(port) + ": failed");
  }
  if (stopped_) return {};
  PLOGLN(ERROR_no_port_left);
  return ::utils::Error(ERROR_no_port_left);
}

void GroupServer::Stop() {
  stopped_ = true;
  // A server bound but not yet listening ignores stop: wait (briefly) until
  // it runs.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (server_ == nullptr) return;
      if (server_->is_running()) {
        server_->stop();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace mobile::groupmsg
