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

class Router {
 public:
  // Registers handler for msgId; a second registration replaces the first.
  void AddRouter(uint64_t msgId, MsgHandler handler);
  // The handler of msgId, or an empty function.
  MsgHandler GetHandler(uint64_t msgId) const;

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<uint64_t, MsgHandler> handlersMapping_;
};

class InterceptorProvider {
 public:
  void addInterceptor(std::shared_ptr<Interceptor> itpr);
  std::vector<std::shared_ptr<Interceptor>> getInterceptors() const;

 private:
  mutable std::shared_mutex lock_;
  std::vector<std::shared_ptr<Interceptor>> interceptors_;
};

}  // namespace marvok::engine
