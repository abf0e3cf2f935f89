/*
 * Session attributes sit behind one reader/writer lock, and groups use two levels: the manager's
 * lock covers the name table, and each group's own lock covers its members. Group methods copy the
 * group's shared pointer under the first lock, release it, then take the second, so the two are
 * never held together.
 */
#include "marvok/engine/controller.h"

#include <mutex>

#include "marvok/engine/engine.h"

namespace marvok::engine {

std::any ControllerImpl::GetAttribute(const std::string& name) {
  std::shared_lock<std::shared_mutex> lk(lock_);
  auto it = attributes_.find(name);
  // An unknown name and a stored empty value look the same to the caller.
  return it == attributes_.end() ? std::any() : it->second;
}

std::shared_ptr<MsgGroup> ControllerImpl::GetGroupManager() {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return msgGroup_;
}

std::shared_ptr<Engine> ControllerImpl::GetNet() { return engine_.lock(); }

std::pair<std::shared_ptr<Session>, bool> ControllerImpl::GetSession(const std::string& name) {
  // The strong reference keeps the engine alive for the whole call.
  auto e = engine_.lock();
  if (!e) return {nullptr, false};
  return e->GetSession(name);
}

void ControllerImpl::SetAttribute(const std::string& name, std::any value) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  attributes_[name] = std::move(value);
}

void msgGroupManager::createGroup(const std::string& groupName) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  groups_[groupName] = std::make_shared<groupOne>();
}

std::shared_ptr<groupOne> msgGroupManager::find(const std::string& groupName) const {
  std::shared_lock<std::shared_mutex> lk(lock_);
  auto it = groups_.find(groupName);
  return it == groups_.end() ? nullptr : it->second;
}

void msgGroupManager::AddToGroup(const std::string& groupName, const std::string& name) {
  // Holding a reference lets the session lookup below run without the table lock.
  std::shared_ptr<groupOne> g;
  {
    std::unique_lock<std::shared_mutex> lk(lock_);
    auto& slot = groups_[groupName];
    if (!slot) slot = std::make_shared<groupOne>();
    g = slot;
  }
  // The group exists by now, so a failed lookup still leaves it behind, possibly empty.
  if (!controller_) return;
  auto [s, ok] = controller_->GetSession(name);
  if (!ok) return;
  std::unique_lock<std::shared_mutex> lk(g->lock);
  g->msgGroup[name] = std::move(s);
}

bool msgGroupManager::CheckNameInGroup(const std::string& groupName, const std::string& name) {
  auto g = find(groupName);
  if (!g) return false;
  std::shared_lock<std::shared_mutex> lk(g->lock);
  return g->msgGroup.count(name) > 0;
}

std::optional<MsgGroup::Members> msgGroupManager::GetNamesByGroup(const std::string& groupName) {
  auto g = find(groupName);
  if (!g) return std::nullopt;
  std::shared_lock<std::shared_mutex> lk(g->lock);
  // The result is built before the lock is released.
  return g->msgGroup;
}

void msgGroupManager::RemoveGroup(const std::string& groupName) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  // A thread that already found the group keeps it alive and may still change it.
  groups_.erase(groupName);
}

}  // namespace marvok::engine
