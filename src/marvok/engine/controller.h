// The handle every packet handler receives (`ControllerImpl`, one per
// session), and named groups of sessions (`msgGroupManager`). Both guard their
// tables with reader/writer locks and are safe from any thread.
#pragma once

#include <any>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "marvok/engine/session.h"

namespace marvok::engine {

class ControllerImpl : public Controller {
 public:
  explicit ControllerImpl(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {}

  std::any GetAttribute(const std::string& name) override;
  // Always empty: no session group manager is made.
  std::shared_ptr<MsgGroup> GetGroupManager() override;
  std::shared_ptr<Engine> GetNet() override;
  std::pair<std::shared_ptr<Session>, bool> GetSession(const std::string& name) override;
  void SetAttribute(const std::string& name, std::any value) override;

 private:
  mutable std::shared_mutex lock_;
  std::weak_ptr<Engine> engine_;
  std::unordered_map<std::string, std::any> attributes_;
  std::shared_ptr<MsgGroup> msgGroup_;
};

struct groupOne {
  std::shared_mutex lock;
  MsgGroup::Members msgGroup;
};

class msgGroupManager : public MsgGroup {
 public:
  explicit msgGroupManager(std::shared_ptr<Controller> controller) : controller_(std::move(controller)) {}

  // Makes an empty group of that name, replacing any existing one.
  void createGroup(const std::string& groupName);
  void AddToGroup(const std::string& groupName, const std::string& name) override;
  bool CheckNameInGroup(const std::string& groupName, const std::string& name) override;
  std::optional<Members> GetNamesByGroup(const std::string& groupName) override;
  void RemoveGroup(const std::string& groupName) override;

 private:
  std::shared_ptr<groupOne> find(const std::string& groupName) const;

  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<groupOne>> groups_;
  std::shared_ptr<Controller> controller_;
};

}  // namespace marvok::engine
