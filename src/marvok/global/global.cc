/*
 * Joins the engine's given host with its bound port, and keeps area records in a locked map.
 */
#include "marvok/global/global.h"

#include "marvok/engine/socket.h"

namespace marvok::global {

std::pair<std::string, uint16_t> Global::GetTcpHost() const {
  if (!engine) return {"", 0};
  std::string host = "0.0.0.0";
  auto [given, unused] = engine->GetTcpHost();
  (void)unused;
  if (!given.empty()) {
    auto [hp, err] = engine::SplitHostPort(given);
    // Text that fails to split, such as a host without a port, leaves 0.0.0.0.
    if (!err) host = hp.first;
  }
  return {host, engine->ListenPort()};
}

void Global::AddArea(const AreaInfo& info) {
  std::lock_guard lk(mu_);
  Area[info.AreaName] = info;
}

bool Global::FindArea(const utils::Bytes& areaName, AreaInfo* out) const {
  std::lock_guard lk(mu_);
  auto it = Area.find(areaName);
  if (it == Area.end()) return false;
  // Copied under the lock; a null out only tests presence.
  if (out) *out = it->second;
  return true;
}

}  // namespace marvok::global
