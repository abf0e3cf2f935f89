#include "marvok/engine/router.h"

#include <cinttypes>
#include <mutex>

#include "marvok/engine/log.h"

namespace marvok::engine {

void Router::AddRouter(uint64_t msgId, MsgHandler handler) {
  bool covered;
  {
    std::unique_lock<std::shared_mutex> lk(lock_);
    covered = handlersMapping_.count(msgId) > 0;
    handlersMapping_[msgId] = std::move(handler);
  }
  if (covered) MLOG_E("protocol number [%" PRIu64 "] covered!", msgId);
}

MsgHandler Router::GetHandler(uint64_t msgId) const {
  std::shared_lock<std::shared_mutex> lk(lock_);
  auto it = handlersMapping_.find(msgId);
  if (it == handlersMapping_.end()) return {};
  return it->second;
}

void InterceptorProvider::addInterceptor(std::shared_ptr<Interceptor> itpr) {
  std::unique_lock<std::shared_mutex> lk(lock_);
  interceptors_.push_back(std::move(itpr));
}

std::vector<std::shared_ptr<Interceptor>> InterceptorProvider::getInterceptors() const {
  std::shared_lock<std::shared_mutex> lk(lock_);
  return interceptors_;
}

}  // namespace marvok::engine
