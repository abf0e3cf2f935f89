// The record of one engine shared by several areas: the engine and, per area
// name, where that area listens. An area started over it (`StartUPGlobal`)
// takes its own address from the engine instead of listening anew.
//
// Safe from any thread: the area map has its own lock. The engine must
// outlive every area that adopts it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "marvok/engine/engine.h"
#include "utils/result.h"

namespace marvok::global {

struct AreaInfo {
  utils::Bytes AreaName;
  std::string TcpAddr;
  uint32_t TcpPort = 0;
};

class Global {
 public:
  explicit Global(std::shared_ptr<engine::Engine> e) : engine(std::move(e)) {}

  // The engine's listening host text and port: the host given to its last
  // listen and the port it is really bound to.
  std::pair<std::string, uint16_t> GetTcpHost() const;
  std::shared_ptr<engine::Engine> GetEngine() const { return engine; }

  // Records (or replaces) the entry of one area, keyed by its name.
  void AddArea(const AreaInfo& info);
  // The entry of an area name, when there is one.
  bool FindArea(const utils::Bytes& areaName, AreaInfo* out) const;

 private:
  const std::shared_ptr<engine::Engine> engine;
  mutable std::mutex mu_;
  std::map<std::string, AreaInfo> Area;
};

}  // namespace marvok::global
