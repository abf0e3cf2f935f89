// The program-wide levelled logger and the queued file logger.
//
// `Log()` is the one levelled logger of the network, IM and SDK layers: levels
// error 3, warning 4, informational 6 and debug 7; a line is written when its
// level is at or below the logger's level, with date and time to the
// millisecond, the level tag and the caller's file and line. It starts with a
// console output at debug level; `SetLogPath` adds a file output. Formats are
// printf-style. Lines a peer can make the node print go through the
// `MLOG_*_LIMITED` macros: each call site prints at most one per interval,
// with a count of those held back (utils/plainlog.h, `LineLimit`). Every
// operation is safe from any thread.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "utils/chan.h"
#include "utils/plainlog.h"
#include "utils/result.h"

namespace marvok::engine {

inline constexpr int LevelError = 3;
inline constexpr int LevelWarning = 4;
inline constexpr int LevelInformational = 6;
inline constexpr int LevelDebug = 7;

inline constexpr const char* ERROR_unprocessed_level = "Unprocessed logging level";

class Logger {
 public:
  Logger();
  ~Logger();

  // Adds an output: "console", or "file" with a JSON configuration whose key
  // "filename" names the file (rotated by size).
  utils::Error AddOutput(const std::string& kind, const std::string& config);
  void SetLevel(int level);
  int Level() const;

  void Logf(int level, const char* file, int line, const char* fmt, ...)
      __attribute__((format(printf, 5, 6)));
  void VLogf(int level, const char* file, int line, const char* fmt, va_list ap);
  // The line of a limited call site: first, when `held` is not 0, the line
  // counting those held back, then the line itself.
  void HeldLogf(int level, const char* file, int line, uint64_t held, const char* fmt, ...)
      __attribute__((format(printf, 6, 7)));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The program-wide logger, created on first use with a console output at
// debug level.
Logger& Log();

// Creates the logger if needed, adds the output `kind` configured by `path`,
// then sets the level from "info", "warn", "debug" or "error".
utils::Error GlobalInit(const std::string& kind, const std::string& path, const std::string& level,
                        int64_t length);

// Adds the file output at path; the level stays as it was.
void SetLogPath(const std::string& path);

// The JSON configuration text {"filename":<path>} for a file output.
std::string FileOutputConfig(const std::string& path);

// Queued logger ----------------------------------------------------------

inline constexpr int LOG_default = 0;
inline constexpr int LOG_console = 1;
inline constexpr int LOG_file = 2;
inline constexpr int LOG_console_and_file = 3;

inline constexpr int log_level_info = 1;
inline constexpr int log_level_debug = 2;
inline constexpr int log_level_warning = 3;
inline constexpr int log_level_error = 4;

struct LogOne {
  std::chrono::system_clock::time_point date;
  int logLevel = 0;
  int t = 0;
  std::string text;  // the formatted message
};

// A file logger fed through a queue of 10000 entries and written by one
// consumer task.
class LogQueue {
 public:
  LogQueue(int t, std::string filepath);
  ~LogQueue();

  // Posts an entry; dropped when the queue is full.
  bool Post(LogOne entry);
  // The line written for an entry (without the output step).
  static std::string FormatLine(const LogOne& e);

  int t;
  std::string filepath;

 private:
  friend std::shared_ptr<LogQueue> NewLog(int t, const std::string& filepath);
  void pro(const LogOne& e);
  std::shared_ptr<utils::Chan<LogOne>> queue_;
};

std::shared_ptr<LogQueue> NewLog(int t, const std::string& filepath);
// Appends text to the file, creating it with mode 0644; errors are ignored.
void tracefile(const std::string& filepath, const std::string& text);
// The queued logger on "log.txt" (made on first use).
LogQueue& NLog();

}  // namespace marvok::engine

#define MLOG(level, ...) ::marvok::engine::Log().Logf((level), __FILE__, __LINE__, __VA_ARGS__)
#define MLOG_E(...) MLOG(::marvok::engine::LevelError, __VA_ARGS__)
#define MLOG_W(...) MLOG(::marvok::engine::LevelWarning, __VA_ARGS__)
#define MLOG_I(...) MLOG(::marvok::engine::LevelInformational, __VA_ARGS__)
#define MLOG_D(...) MLOG(::marvok::engine::LevelDebug, __VA_ARGS__)

// The same, each call site at most once per utils::plainlog::LimitInterval().
// Lines below the logger's level are neither printed nor counted.
#define MLOG_LIMITED(level, ...)                                                                        \
  do {                                                                                                  \
    const int mlog_level_ = (level);                                                                    \
    if (mlog_level_ <= ::marvok::engine::Log().Level()) {                                               \
      static ::utils::plainlog::LineLimit mlog_limit_;                                                  \
      if (auto mlog_held_ = mlog_limit_.Take())                                                         \
        ::marvok::engine::Log().HeldLogf(mlog_level_, __FILE__, __LINE__, *mlog_held_, __VA_ARGS__);    \
    }                                                                                                   \
  } while (0)
#define MLOG_E_LIMITED(...) MLOG_LIMITED(::marvok::engine::LevelError, __VA_ARGS__)
#define MLOG_W_LIMITED(...) MLOG_LIMITED(::marvok::engine::LevelWarning, __VA_ARGS__)
#define MLOG_I_LIMITED(...) MLOG_LIMITED(::marvok::engine::LevelInformational, __VA_ARGS__)
