/*
 * Keeps the handler table and the interceptor list behind shared locks; GetRoute and snapshot
 * return shared pointers, so a later registration cannot free what a reader still uses.
 */
#include "marvok/engine/router.h"

#include <cinttypes>
#include <mutex>

#include "marvok/engine/log.h"

namespace marvok::engine {

void Router::AddRouter(uint64_t msgId, MsgHandler handler, bool quick) {
  bool covered;
  {
    std::unique_lock<std::shared_mutex> lk(lock_);
    covered = handlersMapping_.count(msgId) > 0;
    handlersMapping_[msgId] = Route{std::make_shared<const MsgHandler>(std::move(handler)), quick};
  }
  // Logged after the lock is released, so lookups do not wait on the log.
  if (covered) MLOG_E("protocol number [%" PRIu64 "] covered!", msgId);
}

MsgHandler Router::GetHandler(uint64_t msgId) const {
  auto r = GetRoute(msgId);
  return r ? *r.handler : MsgHandler();
}

Route Router::GetRoute(uint64_t msgId) const {
  std::shared_lock<std::shared_mutex> lk(lock_);
  auto it = handlersMapping_.find(msgId);
  if (it == handlersMapping_.end()) return {};
  return it->second;
}

void InterceptorProvider::addInterceptor(std::shared_ptr<Interceptor> itpr) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  // A changed copy replaces the list, so snapshots already handed out stay as they were; each
  // registration copies all the pointers.
  auto next = std::make_shared<List>(*interceptors_);
  next->push_back(std::move(itpr));
  interceptors_ = std::move(next);
}

InterceptorProvider::List InterceptorProvider::getInterceptors() const { return *snapshot(); }

std::shared_ptr<const InterceptorProvider::List> InterceptorProvider::snapshot() const {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return interceptors_;
}

}  // namespace marvok::engine
