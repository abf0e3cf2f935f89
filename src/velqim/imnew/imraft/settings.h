// The election's periods, bounds, clock and test hooks. Defaults are the
// protocol's and the node's; tests shorten the periods, keeping
// heartBeatTimes : requestWait : heartBeatTimeout at 3 : 5 : 7.
//
// The threads of a node's election (one place for their bounds): its timed
// work runs on the node's timer service (`timers`; one made from `clock`
// when none is given), `workers` threads run its jobs (probe, election and
// heartbeat passes, commits that store) and at most `sendThreads` threads
// write its sends, one lane per destination.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "marvok/nodeStore/addr.h"
#include "utils/clock.h"

namespace velqim::imnew::imraft {

using marvok::nodeStore::AddressNet;

class Raft;

// The election's threads besides its timer service: the workers that run its
// jobs, and the most that write its sends.
inline constexpr size_t kElectionWorkers = 4;
inline constexpr size_t kElectionSendThreads = 16;

// Test hooks: points inside the election where a test can act without
// sleeping. Each runs in the election's own thread, with no lock held; the
// center keeps them until it is closed, so what they capture must outlive it.
struct RaftHooks {
  // An election round has started (its number, counted per state from 1)
  // and its vote requests are about to leave.
  std::function<void(Raft&, uint64_t round)> onRoundStart;
  // The heartbeat check found the last heartbeat too old and is about to
  // forget the leader.
  std::function<void(Raft&)> onHeartbeatTimeout;
  // Runs in a worker of the node (its network id) before each job, with no
  // lock held: a test may hold the workers there, as a stopped process
  // holds them.
  std::function<void(const AddressNet& node)> beforeJob;
};

struct RaftSettings {
  std::chrono::milliseconds probePeriod{60000};        // cluster probe (`LoopMutcase`)
  std::chrono::milliseconds electionTimeOut{5000};     // longest wait for the next vote answer
  std::chrono::milliseconds heartBeatTimeout{7000};    // silence after which a leader is forgotten
  std::chrono::milliseconds heartBeatTimes{3000};      // leader's pause between heartbeats
  std::chrono::milliseconds candidatePause{3000};      // least pause before standing
  std::chrono::milliseconds candidatePauseSpread{1000};  // plus uniform [0, spread)
  std::chrono::milliseconds requestWait{5000};         // each 902..908 request
  // Not read by the election (its commit waits for no poll); kept because
  // callers still set it.
  std::chrono::milliseconds ackPoll{100};
  int64_t raftCount = 5;                               // cluster size of a state before its first probe
  size_t maxStates = 1000;                             // election states a node holds at most
  std::chrono::milliseconds closeWait{30000};          // bound of `Close`'s wait for tasks
  // Entries a cluster list holds at most (every node that ever answered a
  // probe stays listed).
  size_t maxClusterNodes = 16;
  // A state that sees no cluster activity (an answered probe, a vote, a
  // heartbeat, a commit) for this many probe periods ends.
  int idleProbePeriods = 3;
  // Threads that serve every state's jobs (besides the timer service), and
  // the jobs they may have queued.
  size_t workers = kElectionWorkers;
  size_t maxQueuedJobs = 8192;
  // Requests awaiting an answer, node-wide; over it a request is not sent
  // (it counts as failed).
  size_t maxPendingAsks = 16384;
  // Threads that write the center's sends (made as needed, at most one per
  // destination at a time), and the sends one destination may have queued;
  // a send still queued after a request wait is dropped unsent.
  size_t sendThreads = kElectionSendThreads;
  size_t maxQueuedPerDestination = 256;
  // Commit runs (907) at once, node-wide and per origin (the message's
  // sender); over either a 907 is refused with a warning.
  size_t maxCommitRuns = 256;
  size_t maxCommitRunsPerOrigin = 64;
  // Probe passes per second, node-wide, of states that no cluster has used
  // yet (no vote, heartbeat or commit); over it such a pass waits for the
  // next period.
  double probeBudgetPerSecond = 50;
  // The clock of every period and time-out (null: the real steady clock).
  std::shared_ptr<utils::SteadyClock> clock;
  // The node's timer service, on which the center sets its timers (through
  // a scope of its own, which `Close` ends). When set, its clock is the
  // election's (`clock` is not read). Null: the IM node gives the Area's
  // when the clocks agree (imraft/node.h), else the center makes one from
  // `clock`.
  std::shared_ptr<utils::TimerService> timers;
  // Jobs and sends run on the timer service itself, one at a time, instead
  // of on the workers and send threads: with a virtual clock, every node of
  // a test then runs in one order, in the thread that advances the clock.
  bool workOnTimers = false;
  RaftHooks hooks;
};

}  // namespace velqim::imnew::imraft
