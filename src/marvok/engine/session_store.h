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

namespace marvok::engine {

class sessionStore {
 public:
  enum class StoreOutcome { stored, changed, shut };

  std::pair<std::shared_ptr<Session>, bool> getSession(const std::string& name) const;
  // The first session met whose remote address is host, or null.
  std::shared_ptr<Session> getSessionByHost(const std::string& host) const;
  // Stores s under name, replacing any session of that name. False (and
  // nothing stored) once the store is shut.
  bool storeSession(const std::string& name, std::shared_ptr<Session> s);
  // Stores s under name only while the entry still holds expected (null: no
  // entry); changed when it holds another session by now.
  StoreOutcome storeSessionIf(const std::string& name, const Session* expected, std::shared_ptr<Session> s);
  // Removes the entry of name only while it still holds s, so that an ended
  // session never removes a newer one of the same peer.
  void removeSession(const std::string& name, const Session* s);
  // If a session is stored under oldName, moves it to newName.
  void renameSession(const std::string& oldName, const std::string& newName);
  std::vector<std::shared_ptr<Session>> getAllSession() const;
  std::vector<std::string> getAllSessionName() const;
  // Refuses every later store and hands back what is stored.
  std::vector<std::shared_ptr<Session>> shut();

 private:
  mutable std::mutex mu_;
  bool shut_ = false;
  std::unordered_map<std::string, std::shared_ptr<Session>> nameStore_;
};

}  // namespace marvok::engine
