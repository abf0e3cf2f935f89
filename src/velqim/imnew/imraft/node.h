// The election center of an IM node, and the process default: one center
// per node, made on first use over the node's Area (or bare message center)
// and store, and kept as long as the node (its timers on the Area's timer
// service, the node's one, unless its settings give another clock or
// service); the free functions run the
// protocol's operations on the process default center.
//
// Thread safety: every function is safe from any thread.
#pragma once

#include <memory>

#include "utils/result.h"
#include "velqim/imnew/bean/usermessage.h"
#include "velqim/imnew/imraft/center.h"
#include "velqim/imnew/imraft/settings.h"

namespace velqim::imnew {
class IMNode;
}  // namespace velqim::imnew

namespace velqim::imnew::imraft {

std::shared_ptr<RaftCenter> RaftOf(IMNode& im);
// Settings of the node's center; they take effect when given before its
// first use (before `RegisterIM`).
void SetRaftSettings(IMNode& im, RaftSettings settings);
// Registers the node's election handlers (called by `RegisterIM`).
void RegisterRaftHandler(const std::shared_ptr<IMNode>& im);

// The process default center: the one given to SetDefault, else the
// center of the process default IM node (null before `RegisterIM`).
std::shared_ptr<RaftCenter> Default();
void SetDefault(std::shared_ptr<RaftCenter> c);

// The protocol's operations on the default center.
utils::Error RaftInit(const AddressNet& groupId);
std::shared_ptr<Raft> GetRaft(const AddressNet& groupId);
utils::Error SendRaftMessage(const UserMessage& msg, const AddressNet& recvId, const std::shared_ptr<Raft>& rf);

}  // namespace velqim::imnew::imraft
