// Files of the key store: the atomic save of the key-store file and two small
// path helpers.
//
// SaveFile writes a temporary file beside the target (name, a dot and the
// Unix time in seconds; a fresh file only, the process id added when the name
// is taken), mode 0600, flushed to disk, then renames
// it over the target in one step, so the target is always either the old or
// the new whole file. Saves in one process are serialised. Missing folders are
// created with mode 0700, since the key-store file holds private keys.
// All functions are safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "utils/result.h"

namespace keystore {

inline constexpr const char* ERROR_save_interrupted = "save interrupted";

// The points of a save, in order, at which a test may stop it as a crash
// would: nothing is cleaned up after a stop.
enum class SaveStep {
  kDirReady,     // the folder exists
  kTempOpened,   // the temporary file is open and empty
  kPartWritten,  // half of the bytes are written
  kWritten,      // all bytes are written, not yet flushed
  kSynced,       // flushed and closed, not yet renamed
  kRenamed,      // renamed over the target, folder not yet flushed
};
// Returns false to stop the save at that step (SaveFile then returns
// ERROR_save_interrupted). Called only during the SaveFile call it is given to.
using SaveHook = std::function<bool(SaveStep)>;

// (exists, error): (true, none) when the path can be examined, (false, none)
// when it does not exist, (false, error) on any other failure.
utils::Result<bool> PathExists(const std::string& path);

// Creates dir with every missing parent (mode 0700) unless it exists.
utils::Error CheckCreateDir(const std::string& dir);

// Writes data to name atomically (see above). Errors name the file and the
// system's reason, never the data.
utils::Error SaveFile(const std::string& name, std::string_view data, const SaveHook& hook = {});

// The whole content of a file.
utils::Result<utils::Bytes> ReadFile(const std::string& name);

}  // namespace keystore
