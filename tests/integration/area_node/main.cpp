// A node process for multi-process checks: starts one Area on 127.0.0.1 from
// its arguments and takes commands on standard input.
//
//   area_node <folder> <port> <identity number> [seed port ...]
//
// Prints "READY <port> <id>" once started (id in Base58). Commands, one a
// line: "ping <id>" sends a point-to-point request to that node and prints
// "PONG <id>" or "FAIL <id> <error>"; "quit" ends the process. End of input
// ends it too.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/test_keystore.h"
#include "marvok/area.h"
#include "marvok/engine/log.h"
#include "marvok/message_center/flood/flood.h"

using namespace std::chrono_literals;

namespace {

constexpr uint64_t kPing = 5001;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <folder> <port> <identity number> [seed port ...]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const auto port = static_cast<uint16_t>(std::stoul(argv[2]));
  const auto number = static_cast<uint32_t>(std::stoul(argv[3]));

  marvok::AreaSettings s;
  s.discoverPace = 50ms;
  s.discoverRest = 2s;
  s.reconnectBackoff = {200ms, 400ms, 800ms, 1600ms};
  s.listenHost = "127.0.0.1";
  s.confDir = dir;
  s.addrBook = std::make_shared<marvok::addr_manager::AddrBook>(dir, [] { return std::vector<std::string>{}; });
  s.engine.dialTimeout = 2000ms;
  s.engine.sendTimeout = 5s;
  s.auth.dialDeadline = 5s;
  s.auth.acceptDeadline = 5s;
  s.auth.probeDialTimeout = 2s;
  marvok::engine::Log().SetLevel(marvok::engine::LevelError);

  auto [area, err] = marvok::NewArea(test_common::kTestArea, std::make_shared<test_common::TestKeystore>(number),
                                     test_common::kPwd, s);
  if (err) {
    std::fprintf(stderr, "NewArea: %s\n", err.c_str());
    return 1;
  }
  area->SetNetTypeToTest();
  for (int i = 4; i < argc; ++i) area->SetDiscoverPeer(std::string("127.0.0.1:") + argv[i]);
  std::weak_ptr<marvok::Area> weak = area;
  area->Register_p2p(kPing, [weak](const std::shared_ptr<marvok::engine::Controller>&, const marvok::engine::Packet&,
                                   const marvok::message_center::Message& m) {
    if (auto a = weak.lock()) a->SendP2pReplyMsg(m, kPing + 1, std::string("pong") + a->GetNetId());
  });
  area->Register_p2p(kPing + 1, [](const std::shared_ptr<marvok::engine::Controller>&, const marvok::engine::Packet&,
                                   const marvok::message_center::Message& m) {
    if (m.Body) marvok::message_center::flood::ResponseBytes(m.Body->Hash, m.Body->Content);
  });
  area->StartUP(argc == 4, "127.0.0.1", port);
  std::cout << "READY " << area->GetNodeSelf().TcpPort << " " << marvok::nodeStore::B58String(area->GetNetId())
            << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.rfind("ping ", 0) == 0) {
      const std::string b58 = line.substr(5);
      const auto id = marvok::nodeStore::AddressFromB58String(b58);
      auto r = area->SendP2pMsgWaitRequest(kPing, id, std::string("ping"), 5s);
      if (!r.err && r.reply && *r.reply == std::string("pong") + id)
        std::cout << "PONG " << b58 << std::endl;
      else
        std::cout << "FAIL " << b58 << " " << (r.err ? r.err.Text() : std::string("bad answer")) << std::endl;
    }
  }
  area->Destroy();
  return 0;
}
