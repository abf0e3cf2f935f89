// The router of packet numbers and the list of interceptors, one of each per
// engine. Registration writes under the write lock, receive tasks read under
// the read lock; both are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "marvok/engine/session.h"

namespace marvok::engine {

// A registered handler and how it runs: a quick one in the receive task
// itself (see Engine::RegisterQuickMsg), any other on a handler task.
struct Route {
  std::shared_ptr<const MsgHandler> handler;
  bool quick = false;
  explicit operator bool() const { return handler && *handler; }
};

class Router {
 public:
  // Registers handler for msgId; a second registration replaces the first.
  void AddRouter(uint64_t msgId, MsgHandler handler, bool quick = false);
  // The handler of msgId, or an empty function.
  MsgHandler GetHandler(uint64_t msgId) const;
  // The route of msgId, or an empty one. Copies no handler.
  Route GetRoute(uint64_t msgId) const;

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<uint64_t, Route> handlersMapping_;
};

class InterceptorProvider {
 public:
  using List = std::vector<std::shared_ptr<Interceptor>>;
  void addInterceptor(std::shared_ptr<Interceptor> itpr);
  List getInterceptors() const;
  // The list as it stands, shared (never changed once handed out).
  std::shared_ptr<const List> snapshot() const;

 private:
  mutable std::shared_mutex lock_;
  std::shared_ptr<const List> interceptors_ = std::make_shared<const List>();
};

}  // namespace marvok::engine
