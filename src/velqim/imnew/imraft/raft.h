// The group election and the two-phase commit of group messages: what the
// rest of the node includes. Every group has a small cluster: the nodes
// nearest to five candidate ids derived from the group id. Each cluster node
// keeps one `Raft` per group in its node's table (`RaftCenter`); the state
// probes the cluster every minute (908), elects a leader with its peers (902
// votes, 903 announcement, 904 heartbeats) and commits the group's messages
// (907 hand-over, 905 proposal, 906 commit; every committing node also
// stores the message itself).
//
// The units, one header each:
//   records.h    identities on the wire, candidate ids, answers, majorities
//   settings.h   periods, bounds, the clock, test hooks
//   transport.h  what the election uses of the network, and its adapters
//   lanes.h      the senders: one lane per destination
//   workers.h    the timer service and the workers of a center's jobs
//   state.h      one group's election state (`Raft`)
//   center.h     a node's table, requests and bounds (`RaftCenter`); its
//                message handlers are in handlers.cc
//   node.h       the center of an IM node, and the process default
#pragma once

#include "velqim/imnew/imraft/center.h"
#include "velqim/imnew/imraft/node.h"
#include "velqim/imnew/imraft/records.h"
#include "velqim/imnew/imraft/settings.h"
#include "velqim/imnew/imraft/state.h"
#include "velqim/imnew/imraft/transport.h"
