// The program's own parts: the followed-group file `group.data`, the restart
// of its pullers, the consumer of the SDK delivery queue that acts on
// join-group invitations, and the start settings a deployment may give in
// the environment.
//
// `group.data` holds the Base58 ids of the followed groups, each followed by
// a comma. It is opened once and the handle stays open. An invitation is a
// claim of any peer: it starts a puller on trial, and the group is written
// to the file only once that puller's pull says the node is in the group
// (so no peer can fill the file, or the puller table, with groups the node
// is not in).
//
// Thread safety: a GroupDataFile is safe from several tasks (the consumer
// and the pullers that confirm invitations). The GroupSdk and the queue must
// outlive the consumer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mobile/group.h"
#include "mobile/sdk/queue.h"
#include "utils/result.h"

namespace mobile::groupmsg {

inline constexpr const char* kGroupDataFile = "group.data";
inline constexpr int64_t kInviteId = 9876;
inline constexpr const char* kBuiltinSeed = "127.0.0.1:19975";
// Most ids that invitations add to group.data.
inline constexpr size_t kMaxFollowedGroups = 1000;

// Start settings that the environment may replace.
inline constexpr const char* EnvRelease = "GROUPMSG_RELEASE";
inline constexpr const char* EnvAreaName = "GROUPMSG_AREA_NAME";
inline constexpr const char* EnvP2pPort = "GROUPMSG_P2P_PORT";
inline constexpr const char* EnvWebPort = "GROUPMSG_WEB_PORT";
inline constexpr const char* EnvGroupPort = "GROUPMSG_GROUP_PORT";
inline constexpr const char* EnvGroupHost = "GROUPMSG_GROUP_HOST";

struct StartSettings {
  std::string seed = kBuiltinSeed;      // the seed peer, host:port
  std::optional<std::string> release;   // replaces the setting Release
  std::optional<std::string> areaName;  // replaces the setting AreaName
  std::string webPort = "8880";
  std::string p2pPort = "19980";
  uint16_t groupPort = 30000;
  std::string groupHost = "127.0.0.1";  // the group HTTP service's address
};

// Reads one setting of the environment; none when unset or empty.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessEnv(const char* name);

// The fixed start settings with the environment's values in their place and
// the seed from the first argument (args[0] is the program; later arguments
// are ignored). Nothing bad is replaced silently: a port that is not a
// decimal number from 1 to 65535, a group host that does not resolve or
// cannot be bound on this machine, or a first argument that is not host:port
// gives one error line that names the setting or the argument and what it
// expects.
utils::Result<StartSettings> StartSettingsFrom(const std::vector<std::string>& args,
                                                 const EnvLookup& env = ProcessEnv);
utils::Result<StartSettings> StartSettingsFromEnv();

class GroupDataFile : public std::enable_shared_from_this<GroupDataFile> {
 public:
  // Opens path read-write, creating it empty (mode 0666) when missing.
  static utils::Result<std::shared_ptr<GroupDataFile>> Open(const std::string& path);
  ~GroupDataFile();
  GroupDataFile(const GroupDataFile&) = delete;
  GroupDataFile& operator=(const GroupDataFile&) = delete;

  utils::Result<std::string> ReadAll();
  // Writes text at the end of the file.
  utils::Error Append(std::string_view text);

  enum class Recorded {
    kAdded,
    kListed,   // already in the file
    kFull,     // the file lists kMaxFollowedGroups ids: not added
    kUnread,   // the file could not be read: left unchanged
    kFailed,   // the file could not be written
  };
  // Appends "gid," unless the file lists gid or is full, in one step. A
  // failed write calls the write-failure function.
  Recorded Record(const std::string& gid);
  // Called when a write fails (the program then ends with status -1).
  void OnWriteFailure(std::function<void()> fn);
  bool WriteFailed() const;

 private:
  explicit GroupDataFile(int fd) : fd_(fd) {}
  int fd_;
  mutable std::mutex mu_;
  std::function<void()> onWriteFailure_;
  bool writeFailed_ = false;
};

// The group ids of the file's text: split at commas, each trimmed of white
// space, empty pieces dropped.
std::vector<std::string> GroupIdsOf(std::string_view text);

// Opens group.data and, when it lists groups, starts (in a task) the pullers
// of those ids. Nothing (the error logged) when it cannot be opened or read.
std::shared_ptr<GroupDataFile> loadLocalGid(GroupSdk& g, const std::string& path = kGroupDataFile);

// Starts the pullers of one or more comma-separated group ids.
void getGrouopMsg(GroupSdk& g, const std::string& gid);

enum class Delivery {
  kSkipped,   // not a single message, not parsed, not an invitation, or refused
  kFollowed,  // an invitation of a group the file lists: its puller runs
  kPending,   // an invitation of a new group: its puller runs on trial, and
              // the file takes the id once a pull says the node is in it
  kFailed,    // the file could not be written: the process must end
};

// Acts on one item of the delivery queue. The file must outlive the pullers
// of g (a confirmation after the file is gone writes nothing).
Delivery HandleDelivery(GroupSdk& g, GroupDataFile& file, const sdk::CHMsg& item);

// Takes items from ch until it is closed; returns false when the file could
// not be written (the program then ends with status -1).
bool deliveryConsumer(GroupSdk& g, sdk::DeliveryQueue& ch, GroupDataFile& file);

}  // namespace mobile::groupmsg
