// groupmsg: the group-message service node.
//
//   groupmsg [seed-host:port]
//
// The key-store password comes from GROUPMSG_PASSWORD (or the file named by
// GROUPMSG_PASSWORD_FILE). GROUPMSG_RELEASE, GROUPMSG_AREA_NAME,
// GROUPMSG_P2P_PORT, GROUPMSG_WEB_PORT and GROUPMSG_GROUP_PORT replace the
// fixed start settings; GROUPMSG_GROUP_HOST is the group service's address
// (127.0.0.1 unless set). A bad setting or seed argument stops the node at
// once with exit status 1. The process runs until it is killed.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "keystore/crypto/bip39.h"
#include "mobile/config/config.h"
#include "mobile/groupmsg/entry.h"
#include "mobile/groupmsg/group_server.h"
#include "mobile/mobile.h"
#include "mobile/sdk/sdk.h"
#include "mobile/sdk_group.h"
#include "utils/go.h"
#include "utils/json.h"
#include "utils/plainlog.h"
#include "utils/utils.h"

namespace {

using namespace mobile;

// Whether an SDK result text carries code 200.
bool Succeeded(const std::string& out) {
  auto [n, err] = utils::json::Parse(out);
  if (err || n.kind != utils::json::Node::Kind::Object) return false;
  for (size_t i = 0; i < n.keys.size(); i++)
    if (n.keys[i] == "code") return n.items[i].kind == utils::json::Node::Kind::Int && n.items[i].i == 200;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  utils::TuneAllocator();
  // Each HTTP server holds up to 1024 connections: let the process have the
  // descriptors it may use.
  if (rlimit r{}; getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  namespace plainlog = utils::plainlog;
  plainlog::SetFlags(plainlog::Ldate | plainlog::Ltime | plainlog::Lshortfile);

  // Bad settings stop the node here, with one line naming the setting.
  auto [start, serr] = groupmsg::StartSettingsFrom(std::vector<std::string>(argv, argv + argc));
  if (serr) {
    PLOGLN(serr.Text());
    return 1;
  }
  const std::string seed = start.seed;
  if (start.release) config::Release.Set(*start.release);
  if (start.areaName) config::AreaName.Set(*start.areaName);
  if (auto perr = config::LoadPassWord()) {
    PLOGLN(perr.Text());
    return 1;
  }

  const std::string init = Init("conf", "IM", config::PassWord.Get());
  PLOGLN(init);
  // Every later step needs the key store Init makes.
  if (!Succeeded(init)) return 1;

  SetLang(::keystore::crypto::EnglishWordList());
  SetWallet(0);
  PLOGLN("coinbase", GetCoinbase());

  SetServerPort(start.webPort);
  SetP2pPort(start.p2pPort);

  utils::Go([seed] { RunP2p(seed); });
  utils::Go([] { RunServer(); });

  PLOGLN("===== run server ok =====");
  PLOGLN("wait 5s");
  std::this_thread::sleep_for(std::chrono::seconds(5));

  PLOGLN("UpdateUserInfo", UpdateUserInfo(1, "update user info"));
  PLOGLN("#############checkonline#############", CheckOnline());

  GroupSdk& groups = GroupDefault();
  // Lives until the process ends (no destructor runs under a serving task).
  auto* server = new groupmsg::GroupServer(groups, [] { return GetNodeId(); });
  const uint16_t groupPort = start.groupPort;
  const std::string groupHost = start.groupHost;
  utils::Go([server, groupPort, groupHost] { server->Run(groupPort, groupHost); });

  std::shared_ptr<groupmsg::GroupDataFile> file = groupmsg::loadLocalGid(groups);
  if (!file) exit(-1);
  // A confirmed invitation that cannot be written ends the process.
  file->OnWriteFailure([] { exit(-1); });

  // Open for the life of the process.
  utils::Go([&groups, file] {
    if (!groupmsg::deliveryConsumer(groups, sdk::Default().CH(), *file)) exit(-1);
  });

  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}
