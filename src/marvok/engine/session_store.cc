/*
 * Keeps one session per name in a mutex-guarded hash map and hands out shared pointers, so a
 * session a caller holds outlives its entry. Lookups and snapshots copy pointers under the lock,
 * while calls into a session and the release of a displaced one happen after it is dropped. Once
 * shut_ is set both store operations refuse, but lookup, rename and removal go on working.
 */
#include "marvok/engine/session_store.h"

#include "keystore/base58/base58.h"
#include "marvok/engine/log.h"

namespace marvok::engine {

std::pair<std::shared_ptr<Session>, bool> sessionStore::getSession(const std::string& name) const {
  utils::MutexLock lk(mu_);
  auto it = nameStore_.find(name);
  if (it == nameStore_.end()) return {nullptr, false};
  return {it->second, true};
}

std::shared_ptr<Session> sessionStore::getSessionByHost(const std::string& host) const {
  // Walks a snapshot, because GetRemoteHost is session code and must run without mu_; the session
  // found may have left the store by the time it is returned.
  for (auto& s : getAllSession())
    if (s->GetRemoteHost() == host) return s;
  return nullptr;
}

bool sessionStore::storeSession(const std::string& name, std::shared_ptr<Session> s) {
  std::shared_ptr<Session> old;  // released outside the lock
  utils::MutexLock lk(mu_);
  if (shut_) return false;
  auto& slot = nameStore_[name];
  old = std::move(slot);
  slot = std::move(s);
  return true;
}

sessionStore::StoreOutcome sessionStore::storeSessionIf(const std::string& name, const Session* expected,
                                                       std::shared_ptr<Session> s) {
  std::shared_ptr<Session> old;  // released outside the lock
  utils::MutexLock lk(mu_);
  if (shut_) return StoreOutcome::shut;
  auto it = nameStore_.find(name);
  // A missing entry compares as null. Check and store share one lock, so no other store can slip
  // in between.
  if ((it == nameStore_.end() ? nullptr : it->second.get()) != expected) return StoreOutcome::changed;
  auto& slot = nameStore_[name];
  old = std::move(slot);
  slot = std::move(s);
  return StoreOutcome::stored;
}

void sessionStore::removeSession(const std::string& name, const Session* s) {
  MLOG_I("del sessionid:%s", keystore::base58::Encode(name).c_str());
  std::shared_ptr<Session> old;
  utils::MutexLock lk(mu_);
  auto it = nameStore_.find(name);
  if (it == nameStore_.end() || it->second.get() != s) return;
  old = std::move(it->second);
  nameStore_.erase(it);
}

void sessionStore::renameSession(const std::string& oldName, const std::string& newName) {
  std::shared_ptr<Session> replaced;
  utils::MutexLock lk(mu_);
  auto it = nameStore_.find(oldName);
  if (it == nameStore_.end() || oldName == newName) return;
  auto s = std::move(it->second);
  // Erased before the insertion below, which may rehash and invalidate the iterator.
  nameStore_.erase(it);
  auto& slot = nameStore_[newName];
  replaced = std::move(slot);
  slot = std::move(s);
}

std::vector<std::shared_ptr<Session>> sessionStore::getAllSession() const {
  utils::MutexLock lk(mu_);
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(nameStore_.size());
  for (auto& [n, s] : nameStore_) out.push_back(s);
  return out;
}

std::vector<std::string> sessionStore::getAllSessionName() const {
  utils::MutexLock lk(mu_);
  std::vector<std::string> out;
  out.reserve(nameStore_.size());
  for (auto& [n, s] : nameStore_) out.push_back(n);
  return out;
}

std::vector<std::shared_ptr<Session>> sessionStore::shut() {
  utils::MutexLock lk(mu_);
  // Flag and copy fall under one lock: a store either came earlier and is in the list, or is
  // refused. The entries stay until removeSession.
  shut_ = true;
  std::vector<std::shared_ptr<Session>> out;
  for (auto& [n, s] : nameStore_) out.push_back(s);
  return out;
}

}  // namespace marvok::engine
