// The executors of one node, each named for what it runs, and where its
// bound lives. The SDK node (`Sdk`) makes the node's one timer service and
// hands it down: to its Area (`AreaSettings::timers`), which gives it to the
// election (`RaftSettings::timers`, through imraft/node.h), and to the group
// SDK's pullers (`GroupSdk::Settings::timers`). Each unit sets its timers
// through a `utils::TimerScope` of its own and ends them on its own.
//
//   executor                  runs                                bound
//   node timer service        every periodic tick and delayed     1 thread (real clock); quick work
//                             action: the election's timers, the  only, whatever needs to wait is
//                             pullers' due rounds, the Area's     handed to one of the executors below
//                             message-cache purge
//   engine handler places     received packets' handlers          marvok::engine::EngineSettings::
//                                                                 handlerTasks (16), ...PerSession (8)
//   bounded pools             work that waits and may queue: the  utils::BoundedPoolOptions; the HTTP
//                             HTTP routes, the Area's upkeep      pools in mobile/server/http_server.cc,
//                             (the purge that touches the disk)   the upkeep pool (1, none queued) in
//                                                                 marvok/area.h `Area::UpkeepPool`
//   election workers          election jobs (probes, votes,       velqim::imnew::imraft::kElectionWorkers
//                             heartbeats, commits that store)     (4), `RaftSettings::maxQueuedJobs`
//   election senders          the election's writes, one lane     imraft::kElectionSendThreads (16)
//                             per destination
//   pull workers              the pullers' rounds (each waits on  `GroupSdk::Settings::pullWorkers` (8)
//                             the network), none at rest
//
// Loops that block on a queue or on I/O keep a task of their own
// (`utils::Go`, src/utils/go.h lists them): the Area's read, discovery,
// node-push and close loops and its reconnect task, the engine's listeners,
// sessions and room loop, the multicast receive loop, the virtual-node
// searches. The per-second scheduler (`utils::Task`) keeps its loop: its
// jobs are keyed by the wall clock's second.
//
// Thread safety: a `NodeExecutors` is set once and then only read.
// Lifetimes: the timer service stops when its last holder lets it go; each
// unit ends its own timers before it goes.
#pragma once

#include <memory>

#include "utils/clock.h"

namespace mobile::sdk {

struct NodeExecutors {
  std::shared_ptr<utils::TimerService> timers;

  // The executors of a node on clock (null: the real steady clock).
  static NodeExecutors New(const std::shared_ptr<utils::SteadyClock>& clock) {
    return NodeExecutors{(clock ? clock : utils::SteadyClock::Real())->NewTimers("node")};
  }
};

}  // namespace mobile::sdk
