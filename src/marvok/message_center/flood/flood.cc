#include "marvok/message_center/flood/flood.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "marvok/config/config.h"
#include "marvok/engine/dispatch.h"
#include "marvok/engine/log.h"
#include "utils/chan.h"

namespace marvok::message_center::flood {

namespace {

using Slot = utils::Chan<std::any>;

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Slot>> waitRequest;

  std::shared_ptr<Slot> Find(const std::string& tag) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = waitRequest.find(tag);
    return it == waitRequest.end() ? nullptr : it->second;
  }
  // Removes tag only while it still names slot, so that a newer registration
  // survives the time-out of an older wait.
  void Remove(const std::string& tag, const std::shared_ptr<Slot>& slot) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = waitRequest.find(tag);
    if (it != waitRequest.end() && it->second == slot) waitRequest.erase(it);
  }
};

Registry& registry() {
  static Registry* r = new Registry;  // lives until the process ends
  return *r;
}

void Hand(const std::string& tag, std::any v) {
  auto slot = registry().Find(tag);
  if (slot) slot->TrySend(std::move(v));  // full or closed: dropped
}

utils::Result<std::any> Wait(const std::string& tag, std::chrono::nanoseconds timeout) {
  auto slot = registry().Find(tag);
  if (!slot) return {{}, utils::Error(config::ERROR_wait_msg_timeout)};
  if (auto now = slot->TryRecv()) return {std::move(*now), {}};
  // A handler task that waits for an answer leaves its place to the quick
  // handlers (the answer itself among them).
  engine::LongWait answer;
  auto v = slot->Recv(std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  if (v) return {std::move(*v), {}};
  // Time-out: the tag goes, and any other wait on this slot ends with it.
  registry().Remove(tag, slot);
  slot->Close();
  return {{}, utils::Error(config::ERROR_wait_msg_timeout)};
}

}  // namespace

void RegisterRequest(const std::string& tag) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.waitRequest.try_emplace(tag, std::make_shared<Slot>(1));
}

void RemoveRequest(const std::string& tag) {
  std::shared_ptr<Slot> slot;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    auto it = r.waitRequest.find(tag);
    if (it == r.waitRequest.end()) return;
    slot = std::move(it->second);
    r.waitRequest.erase(it);
  }
  slot->Close();
}

void ResponseBytes(const std::string& tag, const std::optional<utils::Bytes>& bs) { Hand(tag, bs); }

void ResponseItr(const std::string& tag, std::any itr) { Hand(tag, std::move(itr)); }

utils::Result<std::optional<utils::Bytes>> WaitResponse(const std::string& tag,
                                                        std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::seconds(1)) MLOG_W("WaitResponse Timeout time is less than 1 second");
  auto [v, err] = Wait(tag, timeout);
  if (err) return {std::nullopt, err};
  if (auto* bs = std::any_cast<std::optional<utils::Bytes>>(&v)) return {std::move(*bs), {}};
  // A value of another kind under a byte-string tag carries no bytes.
  return {std::nullopt, {}};
}

utils::Result<std::any> WaitResponseItr(const std::string& tag, std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::seconds(1)) MLOG_W("WaitResponseItr Timeout time is less than 1 second");
  return Wait(tag, timeout);
}

bool IsRegistered(const std::string& tag) { return registry().Find(tag) != nullptr; }

}  // namespace marvok::message_center::flood
