/*
 * Turns a JSON request body into a blocking call of the group SDK, and the outcome into a status
 * and a body. Most handlers share one order: bind the body to its record, check the ids it
 * carries, build the message, wrap it in a GroupBufMsg, and hand its Base64 text to the SDK; the
 * first error ends the request. Run builds one HTTP server per port tried and routes requests into
 * these handlers, which keep no state between requests. Run and Stop meet only through stopped_,
 * server_ and port_, with mu_ guarding the server pointer.
 */
#include "mobile/groupmsg/group_server.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <thread>

#include "mobile/server/http_server.h"

#include "marvok/nodeStore/addr.h"
#include "mobile/utils/utils.h"
#include "utils/plainlog.h"

namespace mobile::groupmsg {

namespace json = utils::json;
using marvok::nodeStore::B58String;

// The table is built on the first call, and C++ makes that initialisation safe when several
// workers arrive together. It is never deleted, so a handler still running at process exit cannot
// meet a destroyed table. The other JsonFields work the same way.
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

// The lambda takes unsigned char and matches only ASCII white space, so the bytes of multi-byte
// UTF-8 characters are never cut. " hi \n" gives "hi"; text of white space alone gives an empty
// string.
std::string TrimSpace(std::string_view s) {
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// "create group" has 12 characters, so its line is 33 + 1 + 12 + 1 + 33 = 80 wide, the width of
// the closing line in Run; other words give other widths.
std::string Banner(const std::string& words) {
  const std::string h(33, '#');
  return h + " " + words + " " + h;
}

struct Route {
  const char* path;
  const char* banner;  // words of the banner line; none for nullptr
  const char* sample;  // sample line; none for nullptr
};

// Serves and Run's announcements both read this table, but Handle picks the handler by its own
// comparisons. A path added here needs a branch there too, or its requests fall through to send.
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

// limits_ is const, so the by-value parameter is adjusted before it is copied in. A limit of 0
// becomes 1, which leaves at least one worker and one connection.
GroupServer::GroupServer(GroupSdk& sdk, std::function<std::string()> getNodeId, Limits limits)
    : sdk_(sdk),
      getNodeId_(std::move(getNodeId)),
      limits_([&] {
        limits.maxNetworkWaits = std::max<size_t>(1, limits.maxNetworkWaits);
        limits.maxConnections = std::max<size_t>(1, limits.maxConnections);
        return limits;
      }()) {}

// Stop signals the serving loop but does not wait for it, and Run still reads members on its way
// out. A thread inside Run must have returned before the object is destroyed.
GroupServer::~GroupServer() { Stop(); }

bool GroupServer::Serves(std::string_view path) {
  for (const auto& r : kRoutes)
    if (path == r.path) return true;
  return false;
}

// The order matters: unknown paths are turned away by the Serves check, so the last line can take
// whatever remains as "/send".
GroupServer::Reply GroupServer::Handle(std::string_view path, std::string_view body) {
  if (path == "/nodeid") return nodeid();
  if (!Serves(path)) return {404, "404 page not found"};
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
  // The request carries only a name, so the remaining text fields get a fixed filler.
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
  // Checked before the SDK call, so a malformed id is answered at once instead of holding a worker
  // for a network wait.
  if (!sdkutil::IsIdText(req.Gid)) return Fail(ERROR_invalid_group_id);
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
  if (!sdkutil::IsIdText(req.Gid)) return Fail(ERROR_invalid_group_id);
  {
    // The serving nodes take an update only from the group's owner and
    // answer none: another node's update would be lost without a word.
    GroupInfo q;
    // The lookup needs only the id; the other fields of q stay at their defaults.
    q.GroupId = req.Gid;
    GroupBufMsg qenv;
    qenv.set_body(q.Proto().value);
    qenv.set_cmd("1");
    auto [cur, err] = sdk_.GetGroupInfoSync(groupBufMsgToBase64(qenv));
    if (err) return Fail(err.Text());
    auto owner = cur.find("owner");
    // A reply without an "owner" entry counts as not owned by this node, so the update is refused
    // rather than attempted. The comparison is between Base58 texts, hence the conversion of this
    // node's raw id.
    if (owner == cur.end() || !(owner->second == json::Value(B58String(sdk_.Peer().Idinfo().Id)))) {
      PLOGLN(ERROR_not_group_owner, req.Gid);
      return Fail(ERROR_not_group_owner);
    }
  }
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
  if (!sdkutil::IsIdText(req.Gid)) return Fail(ERROR_invalid_group_id);
  // All ids are checked before anything is built or sent, so one bad id refuses the whole list and
  // no partial update goes out. An empty list passes.
  for (const auto& id : req.Mems)
    if (!sdkutil::IsIdText(id)) return Fail(ERROR_invalid_member_id);
  GroupMemberList l;
  l.GroupId = req.Gid;
  // This node always heads the list as owner, and the requested ids follow as ordinary members.
  // Two ids in Mems thus give three entries, and an empty Mems gives this node alone.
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
  if (!sdkutil::IsIdText(req.Gid)) return Fail(ERROR_invalid_group_id);
  // Unlike the other SDK calls here, this one takes the plain group id, with no GroupBufMsg around
  // it.
  auto [ids, err] = sdk_.GetGroupMemberListRemoteSync(req.Gid);
  if (err) return Fail(err.Text());
  return OK(ids);
}

GroupServer::Reply GroupServer::send(std::string_view body) {
  SendReq req;
  const std::string b(body);
  if (auto err = queryParamBind(&b, req)) return Fail(err.Text());
  const std::string msg = TrimSpace(req.Msg);
  // Tested after trimming, so a message of blanks is refused as empty. It comes before the id
  // check: a blank message with a bad id reports the message. The trimmed text is what gets sent.
  if (msg.empty()) return Fail(ERROR_msg_is_null);
  if (!sdkutil::IsIdText(req.Gid)) return Fail(ERROR_invalid_group_id);
  GroupBufMsg env;
  env.set_body(msg);
  env.set_cmd("2");
  PLOGLN("======================= send group message [ gid:", req.Gid, ", msg:", msg, " ]");
  if (auto err = sdk_.SendGroupMsgSync(groupBufMsgToBase64(env), req.Gid)) return Fail(err.Text());
  return OK(std::string("SUCCESS"));
}

GroupServer::Reply GroupServer::nodeid() { return OK(getNodeId_()); }

utils::Error GroupServer::Run(uint16_t firstPort, const std::string& host) {
  for (const auto& r : kRoutes) {
    if (r.banner) PLOGLN(Banner(r.banner));
    PLOGLN("Method: POST");
    PLOGLN("Content-Type: application/json");
    if (r.sample) PLOGLN(r.sample);
  }
  PLOGLN(std::string(80, '#'));

  using server::BodyError;
  using server::HttpReply;
  using server::HttpRequest;
  using server::HttpServer;
  auto http = [](Reply r) { return HttpReply{r.status, std::move(r.body), "", false}; };
  HttpServer::Route work;
  work.runs = HttpServer::Runs::kWork;
  work.handle = [this, http](const HttpRequest& req) { return http(Handle(req.path, req.body)); };
  // Called in place of handle when the body did not arrive whole, so these replies never reach the
  // SDK.
  work.bodyError = [http](BodyError e) {
    if (e == BodyError::kTooLarge) {
      PLOGLN(ERROR_body_too_large);
      return http(Fail(ERROR_body_too_large));
    }
    return http(Fail(ERROR_body_unreadable));
  };
  work.busy = [http] {
    PLOGLN(ERROR_too_many_requests);
    return http(Fail(ERROR_too_many_requests));
  };
  // The body of /nodeid is not looked at, whatever it is.
  HttpServer::Route quick;
  quick.runs = HttpServer::Runs::kQuick;
  quick.handle = [this, http](const HttpRequest&) { return http(nodeid()); };
  quick.bodyError = [this, http](BodyError) { return http(nodeid()); };
  // Captures work and quick by reference; both are locals of Run declared outside the loop, so
  // they outlive every server that uses the router. A null result leads to the 404 handler given
  // to the server.
  auto router = [&work, &quick](std::string_view path) -> const HttpServer::Route* {
    if (path == "/nodeid") return &quick;
    return Serves(path) ? &work : nullptr;
  };
  server::HttpLimits limits;
  limits.maxConnections = limits_.maxConnections;
  limits.readTimeout = limits_.readTimeout;
  limits.headTimeout = limits_.headTimeout;
  limits.workers = limits_.maxNetworkWaits;

  // port is an int so that the loop can end: after 65535 it becomes 65536 and the test fails,
  // where a uint16_t would wrap to 0 and go round again.
  for (int port = firstPort; port <= 65535 && !stopped_; port++) {
    PLOGLN("================= Group Server Start:", port, "=================");
    HttpServer svr(limits, router, [http] { return http({404, "404 page not found"}); });
    if (auto err = svr.Listen(host, static_cast<uint16_t>(port))) {
      PLOGLN("listen tcp " + host + ":" + std::to_string(port) + ": bind: " + err.Text());
      // Only a port held by another socket moves the service on.
      if (err.Text() == server::ERROR_address_in_use) continue;
      return err;
    }
    {
      // stopped_ is tested and server_ published under one lock. Stop sets stopped_ before it
      // takes the same lock, so either this test sees the flag or Stop finds the server; a stop
      // between the two cannot be lost.
      std::lock_guard<std::mutex> l(mu_);
      if (stopped_) break;
      server_ = &svr;
    }
    port_ = svr.Port();
    svr.Run();
    {
      // svr is destroyed at the end of this iteration, so the pointer must be cleared first or a
      // later Stop would call a dead object.
      std::lock_guard<std::mutex> l(mu_);
      server_ = nullptr;
    }
    port_ = 0;
    if (stopped_) return {};
  }
  if (stopped_) return {};
  PLOGLN(ERROR_no_port_left);
  return utils::Error(ERROR_no_port_left);
}

void GroupServer::Stop() {
  // Set before locking, which the test in Run relies on. The flag is never reset: a Run called
  // after Stop logs its announcements and returns without listening.
  stopped_ = true;
  std::lock_guard<std::mutex> l(mu_);
  // Called with mu_ held, so Run cannot clear the pointer and destroy the server until this call
  // has returned.
  if (server_ != nullptr) server_->Stop();
}

}  // namespace mobile::groupmsg
