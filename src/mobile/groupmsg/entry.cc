/*
 * Checks the start settings, keeps the ids of followed groups in a comma-separated text file, and
 * turns invitations from the delivery queue into group pullers. At start, loadLocalGid reads the
 * file and asks for a puller per listed id. Later, deliveryConsumer hands each queued item to
 * HandleDelivery, which follows a listed group directly and puts an unlisted one on trial. The
 * trial's callback appends the id once a pull confirms membership. Callbacks and consumer share
 * one GroupDataFile, whose lock makes test and append one step and whose failure flag ends the
 * consumer.
 */
#include "mobile/groupmsg/entry.h"

#include <errno.h>
#include <ctype.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "mobile/config/config.h"
#include "mobile/sdk/message.h"
#include "mobile/utils/utils.h"
#include "utils/plainlog.h"

namespace mobile::groupmsg {

namespace {

// Text made only of chars returns early, since substr would throw on a start of npos. Characters
// inside the text stay.
std::string Trim(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

constexpr std::string_view kSpace = " \t\n\r\v\f";

// Reads errno when called, so call it straight after the failed system call, before anything can
// overwrite it.
utils::Error ErrnoError(const std::string& op, const std::string& path) {
  return utils::Error(op + " " + path + ": " + strerror(errno));
}

}  // namespace

namespace {

// A port text: decimal digits only, 1 to 65535.
std::optional<uint16_t> PortOf(std::string_view t) {
  // Five digits at most keep v at or below 99999, so the sum cannot overflow before the range
  // test. Leading zeros pass: "00080" gives 80.
  if (t.empty() || t.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

utils::Error BadPort(const char* name, const std::string& v) {
  return utils::Error(std::string(name) + "=\"" + v + "\": expected a port, a decimal number from 1 to 65535");
}

// A host name or IPv4 address, or an IPv6 address in brackets.
bool HostText(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    // Only the characters between the brackets are tested, not the address's form.
    for (char c : h.substr(1, h.size() - 2))
      if (!(isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    return true;
  }
  // A colon is not in the set below, so an IPv6 address without brackets is refused here.
  if (h.front() == '-' || h.front() == '.') return false;
  for (char c : h)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
  return true;
}

// Whether a TCP socket can be bound to host here (any port); the cause when
// not.
utils::Error Bindable(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // Service "0" lets the system pick a free port, so the test depends on the address and not on a
  // port already in use.
  int rc = getaddrinfo(host.c_str(), "0", &hints, &res);
  if (rc != 0 || res == nullptr) return utils::Error(std::string("does not resolve (") + gai_strerror(rc) + ")");
  std::string cause = "no address";
  bool ok = false;
  // One address that binds is enough, so a name with an IPv6 and an IPv4 address passes when
  // either works. Otherwise cause holds the last failure, read before close can change errno.
  for (addrinfo* a = res; a != nullptr && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      cause = strerror(errno);
      continue;
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0)
      ok = true;
    else
      cause = strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(res);
  if (ok) return {};
  return utils::Error("cannot be bound here (" + cause + ")");
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* v = getenv(name);
  // A variable set to empty text counts as unset, so the setting keeps its default.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The first bad value ends the reading with an error naming it, and no partly filled settings are
// returned. Values not given keep the defaults of StartSettings.
utils::Result<StartSettings> StartSettingsFrom(const std::vector<std::string>& args, const EnvLookup& env) {
  StartSettings s;
  if (args.size() > 1) {
    const std::string& a = args[1];
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:19975" gives "[::1]" and "19975".
    auto colon = a.rfind(':');
    if (colon == std::string::npos || !HostText(std::string_view(a).substr(0, colon)) ||
        !PortOf(std::string_view(a).substr(colon + 1)))
      return {{}, utils::Error("seed argument \"" + a +
                                 "\": expected host:port of a seed peer, e.g. 127.0.0.1:19975 (a port from 1 to 65535)")};
    s.seed = a;
  }
  s.release = env(EnvRelease);
  s.areaName = env(EnvAreaName);
  if (auto v = env(EnvP2pPort)) {
    if (!PortOf(*v)) return {{}, BadPort(EnvP2pPort, *v)};
    // This port stays as typed, so "08080" keeps its zero, while the group port below is stored as
    // a number.
    s.p2pPort = *v;
  }
  if (auto v = env(EnvWebPort)) {
    if (!PortOf(*v)) return {{}, BadPort(EnvWebPort, *v)};
    s.webPort = *v;
  }
  if (auto v = env(EnvGroupPort)) {
    auto p = PortOf(*v);
    if (!p) return {{}, BadPort(EnvGroupPort, *v)};
    s.groupPort = *p;
  }
  if (auto v = env(EnvGroupHost)) {
    // A bare IPv6 address such as "::1" fails HostText, so text with a colon is let through for
    // Bindable to decide.
    if (!HostText(*v) && v->find(':') == std::string::npos)
      return {{}, utils::Error(std::string(EnvGroupHost) + "=\"" + *v +
                                 "\": expected an address of this machine, e.g. 127.0.0.1 or 0.0.0.0")};
    if (auto err = Bindable(*v))
      return {{}, utils::Error(std::string(EnvGroupHost) + "=\"" + *v + "\": " + err.Text() +
                                 "; expected an address of this machine, e.g. 127.0.0.1 or 0.0.0.0")};
    s.groupHost = *v;
  }
  return {s, {}};
}

utils::Result<StartSettings> StartSettingsFromEnv() { return StartSettingsFrom({}, ProcessEnv); }

// ---- group.data ----

utils::Result<std::shared_ptr<GroupDataFile>> GroupDataFile::Open(const std::string& path) {
  // A missing file is created empty and an existing one keeps its content. The descriptor stays
  // open for the object's whole life.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return {nullptr, ErrnoError("open", path)};
  return {std::shared_ptr<GroupDataFile>(new GroupDataFile(fd)), {}};
}

// A handler set after a failed append is not called for that failure; WriteFailed still reports
// it.
void GroupDataFile::OnWriteFailure(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  onWriteFailure_ = std::move(fn);
}

bool GroupDataFile::WriteFailed() const {
  std::lock_guard<std::mutex> l(mu_);
  return writeFailed_;
}

// The outcome is settled under the lock, but logging and the failure handler run after its
// release, so a handler may call WriteFailed without deadlocking.
GroupDataFile::Recorded GroupDataFile::Record(const std::string& gid) {
  std::function<void()> fail;
  Recorded out;
  utils::Error err;
  {
    // One writer at a time: the test for the id and the append are one step.
    std::lock_guard<std::mutex> l(mu_);
    auto [cur, rerr] = ReadAll();
    err = rerr;
    if (rerr) {
      out = Recorded::kUnread;
    } else {
      auto listed = GroupIdsOf(cur);
      // Fullness is judged first and the loop below overrides it, so an id already in a full file
      // gives kListed and not kFull.
      out = listed.size() >= kMaxFollowedGroups ? Recorded::kFull : Recorded::kAdded;
      for (const auto& id : listed)
        if (id == gid) out = Recorded::kListed;
      if (out == Recorded::kAdded) {
        // The comma ends each id, so appending "a" and then "b" leaves "a,b,"; GroupIdsOf drops
        // the empty piece after the last comma.
        err = Append(gid + ",");
        if (err) {
          out = Recorded::kFailed;
          writeFailed_ = true;
          fail = onWriteFailure_;
        }
      }
    }
  }
  if (err) PLOGLN(err.Text());
  if (out == Recorded::kFull) PLOGLN("group.data full: invitation not recorded:", gid);
  if (fail) fail();
  return out;
}

GroupDataFile::~GroupDataFile() { ::close(fd_); }

// Takes no lock, because Record calls it while holding mu_. pread uses its own offset, so readers
// do not disturb each other's position. A failure returns no partial text.
utils::Result<std::string> GroupDataFile::ReadAll() {
  std::string out;
  char buf[4096];
  off_t at = 0;
  while (true) {
    ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, ErrnoError("read", kGroupDataFile)};
    }
    if (n == 0) return {out, {}};
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// The caller must hold mu_: two appends at once could find the same end and overwrite each other.
// A short write goes on with the rest, so 4 of 10 bytes written leaves 6 for end + 4.
utils::Error GroupDataFile::Append(std::string_view text) {
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return ErrnoError("seek", kGroupDataFile);
  while (!text.empty()) {
    ssize_t n = ::pwrite(fd_, text.data(), text.size(), end);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", kGroupDataFile);
    }
    text.remove_prefix(static_cast<size_t>(n));
    end += n;
  }
  return {};
}

std::vector<std::string> GroupIdsOf(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. "a, b,," gives "a" and "b"; order
  // and duplicates are kept.
  while (start <= text.size()) {
    size_t at = text.find(',', start);
    if (at == std::string_view::npos) at = text.size();
    std::string id = Trim(text.substr(start, at - start), kSpace);
    if (!id.empty()) out.push_back(std::move(id));
    start = at + 1;
  }
  return out;
}

// ---- pullers ----

void getGrouopMsg(GroupSdk& g, const std::string& gid) {
  // gid may be one id or a comma-separated list. No joined callback is passed, so these pullers do
  // not run on trial.
  GroupInfo info;
  info.GroupId = gid;
  GroupBufMsg env;
  env.set_body(info.Proto().value);
  env.set_cmd("2");
  g.GetGroupMsgSync(groupBufMsgToBase64(env));
}

std::shared_ptr<GroupDataFile> loadLocalGid(GroupSdk& g, const std::string& path) {
  auto [file, err] = GroupDataFile::Open(path);
  if (err) {
    PLOGLN(err.Text());
    return nullptr;
  }
  auto [text, rerr] = file->ReadAll();
  if (rerr) {
    PLOGLN(rerr.Text());
    return nullptr;
  }
  // Each id trimmed on its own, so blanks and stray commas anywhere in the
  // file start no puller of their own.
  auto ids = GroupIdsOf(text);
  // With nothing listed, the file is still returned, ready for later invitations; null means that
  // it could not be opened or read.
  if (ids.empty()) return file;
  std::string joined;
  for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
  // Run in a task because starting pullers puts notices on the delivery queue and could wait while
  // it is full.
  g.Spawn([&g, joined] { getGrouopMsg(g, joined); });
  return file;
}

// ---- delivery queue ----

Delivery HandleDelivery(GroupSdk& g, GroupDataFile& file, const sdk::CHMsg& item) {
  if (item.Type != config::ChMsgSin) return Delivery::kSkipped;
  auto rec = sdk::ParseP2PMessage(item.Msg);
  if (!rec) return Delivery::kSkipped;
  PLOGLN(rec->Json());
  if (rec->Id != kInviteId) return Delivery::kSkipped;
  PLOGLN("################ join group ################");
  const std::string& text = rec->Message;
  size_t c1 = text.find(':');
  if (c1 == std::string::npos) {
    PLOGLN("invitation without a group id:", text);
    return Delivery::kSkipped;
  }
  const std::string inviter = text.substr(0, c1);
  // A second colon ends the group id and what follows is ignored: "A:G:x" and "A:G" both give
  // inviter A and group G.
  size_t c2 = text.find(':', c1 + 1);
  const std::string gid = text.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  PLOGLN(inviter, "invite join in group:", gid);
  // The sender's id was checked against its signature on receipt: an
  // invitation in another node's name is not followed.
  if (inviter != rec->From) {
    PLOGLN("invitation not sent by its inviter:", rec->From);
    return Delivery::kSkipped;
  }
  if (!sdkutil::IsIdText(inviter) || !sdkutil::IsIdText(gid)) {
    PLOGLN("invitation with a bad group id:", gid.substr(0, 64));
    return Delivery::kSkipped;
  }
  // A failed read leaves cur empty, so the group is treated as unlisted and goes on trial. Record
  // reads the file again before appending, so an id already there is not added twice.
  auto [cur, rerr] = file.ReadAll();
  if (rerr) PLOGLN(rerr.Text());
  bool listed = false;
  for (const auto& id : GroupIdsOf(cur)) listed = listed || id == gid;
  // The puller's start puts a notice on the queue this consumer drains: it
  // runs in a task of its own so that a full queue never holds the consumer.
  if (listed) {
    g.Spawn([&g, gid] { getGrouopMsg(g, gid); });
    return Delivery::kFollowed;
  }
  // A group the file does not list yet is written to it only once its
  // puller's pull says the node is in it. Pullers on trial are few, and the
  // consumer never waits for a place (pulled messages share its queue):
  // invitations beyond the places wait in a small backlog, and beyond it are
  // dropped.
  std::weak_ptr<GroupDataFile> weak = file.weak_from_this();
  // The callback can outlive the file object, so it holds a weak pointer and does nothing once the
  // file is gone. While Record runs, f keeps the object alive.
  GroupSdk::JoinedFn joined = [weak](const std::string& id) {
    auto f = weak.lock();
    if (!f) return;
    if (f->Record(id) == GroupDataFile::Recorded::kAdded) PLOGLN("joined group, recorded in group.data:", id);
  };
  // The start may run long after this call returns, so gid and joined are captured by value.
  bool queued = g.QueueTrial([&g, gid, joined] {
    GroupInfo info;
    info.GroupId = gid;
    GroupBufMsg env;
    env.set_body(info.Proto().value);
    env.set_cmd("2");
    g.GetGroupMsgSync(groupBufMsgToBase64(env), joined);
  });
  if (!queued) {
    PLOGLN(ERROR_too_many_trials, gid);
    return Delivery::kSkipped;
  }
  // The trial is running or waiting for room; nothing is recorded yet.
  return Delivery::kPending;
}

// Returns true when the queue gives no more items, false after a failed append. Appends happen in
// puller callbacks, not in HandleDelivery, so the flag is tested after each item and a failure is
// noticed once the next item has been handled.
bool deliveryConsumer(GroupSdk& g, sdk::DeliveryQueue& ch, GroupDataFile& file) {
  while (auto item = ch.Take()) {
    if (HandleDelivery(g, file, *item) == Delivery::kFailed || file.WriteFailed()) return false;
  }
  return true;
}

}  // namespace mobile::groupmsg
