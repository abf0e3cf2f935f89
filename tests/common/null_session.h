// An engine session that accepts every send and drops it: a peer for driving
// handlers without a network, in fuzz targets and benchmarks.
#pragma once

#include <any>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "marvok/engine/engine.h"

namespace test_common {

class NullSession : public marvok::engine::Session {
 public:
  explicit NullSession(std::string name) : name_(std::move(name)) {}
  void Close() override {}
  std::any Get(const std::string&) override { return {}; }
  std::string GetName() override { return name_; }
  std::string GetRemoteHost() override { return "127.0.0.1:1"; }
  utils::Error Send(uint64_t, const utils::Bytes*, const utils::Bytes*, std::chrono::nanoseconds) override {
    return {};
  }
  utils::Error SendJSON(uint64_t, const nlohmann::json&, bool) override { return {}; }
  void Set(const std::string&, std::any) override {}
  void SetName(const std::string&) override {}

 private:
  std::string name_;
};

}  // namespace test_common
