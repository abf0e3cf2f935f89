// The engine's sessions by name (the peer's raw node id). A concurrent map:
// every operation is safe from any thread and none calls into a session while
// holding the map's lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "marvok/engine/session.h"
#include "utils/mutex.h"
#include "utils/thread_annotations.h"

namespace marvok::engine {

class sessionStore {
 public:
  enum class StoreOutcome { stored, changed, shut };

  std::pair<std::shared_ptr<Session>, bool> getSession(const std::string& name) const EXCLUDES(mu_);
  // The first session met whose remote address is host, or null.
  std::shared_ptr<Session> getSessionByHost(const std::string& host) const EXCLUDES(mu_);
  // Stores s under name, replacing any session of that name. False (and
  // nothing stored) once the store is shut.
  bool storeSession(const std::string& name, std::shared_ptr<Session> s) EXCLUDES(mu_);
  // Stores s under name only while the entry still holds expected (null: no
  // entry); changed when it holds another session by now.
  StoreOutcome storeSessionIf(const std::string& name, const Session* expected, std::shared_ptr<Session> s) EXCLUDES(mu_);
  // Removes the entry of name only while it still holds s, so that an ended
  // session never removes a newer one of the same peer.
  void removeSession(const std::string& name, const Session* s) EXCLUDES(mu_);
  // If a session is stored under oldName, moves it to newName.
  void renameSession(const std::string& oldName, const std::string& newName) EXCLUDES(mu_);
  std::vector<std::shared_ptr<Session>> getAllSession() const EXCLUDES(mu_);
  std::vector<std::string> getAllSessionName() const EXCLUDES(mu_);
  // Refuses every later store and hands back what is stored.
  std::vector<std::shared_ptr<Session>> shut() EXCLUDES(mu_);

 private:
  mutable utils::Mutex mu_;
  bool shut_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::string, std::shared_ptr<Session>> nameStore_ GUARDED_BY(mu_);
};

}  // namespace marvok::engine
