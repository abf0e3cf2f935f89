/*
 * Gives each IM node one lazily made RaftCenter and offers the protocol's operations on a process
 * default. A RaftSlot kept in the node's state holds the transport, the settings and, after the
 * first RaftOf, the center; the slot's mutex keeps two first calls from making two. The free
 * functions ask Default for the center, which prefers the one given to SetDefault over the default
 * node's.
 */
#include "velqim/imnew/imraft/node.h"

#include <mutex>

#include "marvok/area.h"
#include "marvok/config/config.h"
#include "velqim/imnew/imnew.h"

namespace velqim::imnew::imraft {

namespace {

// The election center's slot in the IM node's per-node state.
struct RaftSlot {
  explicit RaftSlot(IMNode& n) : node(n.weak_from_this()) {
    if (n.area())
      net = AreaTransport(n.area());
    else
      net = MessageCenterTransport(n.mc().shared_from_this());
  }
  std::weak_ptr<IMNode> node;
  std::shared_ptr<RaftTransport> net;
  std::mutex mu;
  RaftSettings settings;
  std::shared_ptr<RaftCenter> center;
};

}  // namespace

std::shared_ptr<RaftCenter> RaftOf(IMNode& im) {
  auto slot = im.State<RaftSlot>();
  std::lock_guard<std::mutex> lk(slot->mu);
  if (!slot->center) {
    // Weak, because the node's own state holds the center: a strong pointer here would make a
    // cycle that keeps both alive.
    std::weak_ptr<IMNode> w = slot->node;
    StoreRef store = [w]() -> std::shared_ptr<imdb::IMStore> {
      auto n = w.lock();
      if (!n) return nullptr;
      // An aliasing pointer: it points at the store but shares ownership of the node, so the store
      // lives as long as a caller holds it.
      return std::shared_ptr<imdb::IMStore>(n, &n->store());
    };
    RaftSettings s = slot->settings;
    // The election's timers go on the node's one timer service, the Area's,
    // unless the settings give another service or another clock.
    if (auto n = w.lock(); n && n->area() && !s.timers && (!s.clock || s.clock.get() == &n->area()->Timers()->Clock()))
      s.timers = n->area()->Timers();
    slot->center = RaftCenter::New(slot->net, std::move(store), std::move(s));
  }
  return slot->center;
}

void SetRaftSettings(IMNode& im, RaftSettings settings) {
  auto slot = im.State<RaftSlot>();
  std::lock_guard<std::mutex> lk(slot->mu);
  slot->settings = settings;
}

void RegisterRaftHandler(const std::shared_ptr<IMNode>& im) {
  if (!im) return;
  RaftOf(*im)->RegisterRaftHandler();
}

// Process default ------------------------------------------------------------

namespace {
std::mutex g_defaultMu;
std::shared_ptr<RaftCenter> g_default;
}  // namespace

std::shared_ptr<RaftCenter> Default() {
  {
    std::lock_guard<std::mutex> lk(g_defaultMu);
    if (g_default) return g_default;
  }
  // Reached with g_defaultMu released, so making a center never runs under the process-wide lock.
  auto im = imnew::Default();
  return im ? RaftOf(*im) : nullptr;
}

void SetDefault(std::shared_ptr<RaftCenter> c) {
  std::lock_guard<std::mutex> lk(g_defaultMu);
  g_default = std::move(c);
}

utils::Error RaftInit(const AddressNet& groupId) {
  auto c = Default();
  if (!c) return utils::Error(marvok::config::ERROR_offline);
  return c->RaftInit(groupId);
}

std::shared_ptr<Raft> GetRaft(const AddressNet& groupId) {
  auto c = Default();
  return c ? c->GetRaft(groupId) : nullptr;
}

utils::Error SendRaftMessage(const UserMessage& msg, const AddressNet& recvId, const std::shared_ptr<Raft>& rf) {
  auto c = rf ? rf->Center() : Default();
  if (!c) return {};
  return c->SendRaftMessage(msg, recvId, rf);
}

}  // namespace velqim::imnew::imraft
