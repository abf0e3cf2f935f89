/*
 * Writes log lines along two separate paths. The levelled path filters by a number, formats the
 * text printf-style and hands it to spdlog, whose distributing sink passes it to the outputs added
 * so far. The queued path posts entries to a channel, and one consumer task turns each into a line
 * for standard output, a file or both. Both process-wide instances are made on first use and never
 * destroyed.
 */
#include "marvok/engine/log.h"

#include <fcntl.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "utils/go.h"
#include "utils/utils.h"

namespace marvok::engine {

namespace {
// A number without a case of its own, such as 5, is tagged as debug, though filtering still uses
// the number itself.
spdlog::level::level_enum ToSpd(int level) {
  switch (level) {
    case LevelError: return spdlog::level::err;
    case LevelWarning: return spdlog::level::warn;
    case LevelInformational: return spdlog::level::info;
    default: return spdlog::level::debug;
  }
}
const char* kPattern = "%Y-%m-%d %H:%M:%S.%e [%L] %v";
}  // namespace

struct Logger::Impl {
  std::shared_ptr<spdlog::logger> logger;
  // Outputs are added while other tasks log: the distributing sink adds and
  // writes under its own lock, where the logger's own sink list has none.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs;
  // The filter of the levelled path; atomic, so it can change while other tasks log. Lower numbers
  // are more severe: at 4, levels 3 and 4 pass and 6 is dropped.
  std::atomic<int> level{LevelDebug};
};

Logger::Logger() : impl_(std::make_unique<Impl>()) {
  impl_->outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
  impl_->logger = std::make_shared<spdlog::logger>("marvok", impl_->outputs);
  // spdlog lets every line through, which leaves the level above as the only filter; flushing from
  // trace up pushes each line out at once.
  impl_->logger->set_level(spdlog::level::trace);
  impl_->logger->flush_on(spdlog::level::trace);
}

Logger::~Logger() = default;

utils::Error Logger::AddOutput(const std::string& kind, const std::string& config) {
  spdlog::sink_ptr sink;
  try {
    if (kind == "console") {
      sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    } else if (kind == "file") {
      auto j = nlohmann::json::parse(config);
      if (!j.is_object() || !j.contains("filename") || !j["filename"].is_string())
        return utils::Error("file output needs a filename");
      // Rotates at 64 MiB and keeps up to 5 older files. A file that cannot be opened throws here,
      // as bad JSON does above, and both become the returned error.
      sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          j["filename"].get<std::string>(), 64 * 1024 * 1024, 5);
    } else {
      return utils::Error("unknown adaptername \"" + kind + "\"");
    }
  } catch (const std::exception& e) {
    return utils::Error(e.what());
  }
  // Set before the sink is shared, so no line goes out in spdlog's default layout.
  sink->set_pattern(kPattern);
  impl_->outputs->add_sink(sink);
  return {};
}

void Logger::SetLevel(int level) { impl_->level.store(level); }
int Logger::Level() const { return impl_->level.load(); }

void Logger::Logf(int level, const char* file, int line, const char* fmt, ...) {
  if (level > impl_->level.load()) return;
  va_list ap;
  va_start(ap, fmt);
  VLogf(level, file, line, fmt, ap);
  va_end(ap);
}

void Logger::VLogf(int level, const char* file, int line, const char* fmt, va_list ap) {
  // Checked again because callers may come here directly, without passing through Logf.
  if (level > impl_->level.load()) return;
  std::string msg = utils::VFormat(fmt, ap);
  // The finished message goes in as an argument, so braces in it are not read as spdlog
  // placeholders.
  impl_->logger->log(ToSpd(level), "[{}:{}] {}", utils::BaseName(file), line, msg);
}

void Logger::HeldLogf(int level, const char* file, int line, uint64_t held, const char* fmt, ...) {
  if (level > impl_->level.load()) return;
  // The count goes out as a line of its own at the same level, so the same filter applies to both.
  if (held) Logf(level, file, line, "%s", utils::plainlog::HeldBackText(held).c_str());
  va_list ap;
  va_start(ap, fmt);
  VLogf(level, file, line, fmt, ap);
  va_end(ap);
}

Logger& Log() {
  // Never destroyed: tasks may still log while the process exits.
  static Logger* l = [] {
    auto* lg = new Logger();
    lg->AddOutput("console", "");
    lg->SetLevel(LevelDebug);
    return lg;
  }();
  return *l;
}

utils::Error GlobalInit(const std::string& kind, const std::string& path, const std::string& level,
                        int64_t length) {
  Logger& l = Log();
  // The output is added before the level is looked at: an unknown level returns an error, but the
  // new output stays and the level is unchanged.
  if (auto err = l.AddOutput(kind, path)) return err;
  if (level == "info") l.SetLevel(LevelInformational);
  else if (level == "warn") l.SetLevel(LevelWarning);
  else if (level == "debug") l.SetLevel(LevelDebug);
  else if (level == "error") l.SetLevel(LevelError);
  else return utils::Error(ERROR_unprocessed_level);
  return {};
}

// Building the text through the JSON library escapes quotes and backslashes in the path, so
// AddOutput parses the same path back.
std::string FileOutputConfig(const std::string& path) {
  nlohmann::json j;
  j["filename"] = path;
  return j.dump();
}

void SetLogPath(const std::string& path) { (void)GlobalInit("file", FileOutputConfig(path), "", 1000); }

// Queued logger ----------------------------------------------------------

LogQueue::LogQueue(int t_, std::string fp)
    : t(t_), filepath(std::move(fp)), queue_(std::make_shared<utils::Chan<LogOne>>(10000)) {}

LogQueue::~LogQueue() {
  // Ends the consumer task once it has drained the queue.
  queue_->Close();
}

bool LogQueue::Post(LogOne entry) { return queue_->TrySend(std::move(entry)); }

std::string LogQueue::FormatLine(const LogOne& e) {
  auto tt = std::chrono::system_clock::to_time_t(e.date);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.date.time_since_epoch()).count() % 1000;
  if (ms < 0) ms += 1000;
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  const char* prefix = " [?] ";
  switch (e.logLevel) {
    case log_level_info: prefix = " [I] "; break;
    case log_level_debug: prefix = " [D] "; break;
    case log_level_warning: prefix = " [W] "; break;
    case log_level_error: prefix = " [E] "; break;
  }
  return std::string(buf) + prefix + e.text + "\n";
}

void LogQueue::pro(const LogOne& e) {
  // An entry's own kind wins; LOG_default falls back to the kind the queue was made with.
  int kind = e.t == LOG_default ? t : e.t;
  std::string line = FormatLine(e);
  // Kind 1 (console only) prints the line; nothing feeds it in this system.
  if (kind == LOG_console || kind == LOG_console_and_file) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (kind == LOG_file || kind == LOG_console_and_file) tracefile(filepath, line);
}

std::shared_ptr<LogQueue> NewLog(int t, const std::string& filepath) {
  auto q = std::make_shared<LogQueue>(t, filepath);
  std::weak_ptr<LogQueue> wq = q;
  auto ch = q->queue_;
  // The task holds the channel strongly but the queue object only weakly: a strong reference would
  // keep the destructor, which closes the channel, from running while the task waits.
  utils::GoResident([wq, ch] {
    while (auto e = ch->Recv()) {
      if (auto s = wq.lock()) s->pro(*e);
      else return;
    }
  });
  return q;
}

void tracefile(const std::string& filepath, const std::string& text) {
  // Opened anew for each line, so a log file moved away is created again by the next one.
  int fd = ::open(filepath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t off = 0;
  while (off < text.size()) {
    // A write may take only part: if 60 of 100 bytes go out, the next turn sends the other 40.
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  ::close(fd);
}

LogQueue& NLog() {
  static std::shared_ptr<LogQueue>* q = new std::shared_ptr<LogQueue>(NewLog(LOG_console, "log.txt"));
  return **q;
}

}  // namespace marvok::engine
