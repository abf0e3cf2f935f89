// The plain console loggers of the SDK, the program entry and a few lines of
// the IM store and the election.
//
// Plain logger: each line is the prefix chosen by the flags (date
// "2006/01/02 ", time "15:04:05 ", the caller's file and line "file.cc:12: ")
// followed by the message and a line end. `PLOG` is printf-style; `PLOGLN`
// joins the default text forms of its operands with one blank. Lines go to
// standard error unless an output is set.
//
// Asynchronous logger (`ALOG_INFO`): each line is the date and time to the
// second, " - [INFO] - ", the host name, " - ", the caller's file and line,
// " - ", and the operands' default text forms joined by one blank (a format
// text among them is printed literally). Lines are queued and printed on
// standard output by a task of the logger's own, so the caller never waits on
// the console; a line that finds the queue (10000 lines) full is dropped.
//
// Lines a peer can make the node print (refusals, decode errors, warnings)
// go through a `LineLimit` of their call site (the `..._LIMITED` macros here
// and in marvok/engine/log.h): each site prints at most one line per
// interval (`SetLimitInterval`, 10 s at start), and the next line it prints
// after holding some back is preceded by one line that counts them. The text
// of the line itself stays as it is.
//
// Every operation is safe from any thread; one line is written in one piece.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace utils::plainlog {

inline constexpr int Ldate = 1;
inline constexpr int Ltime = 2;
inline constexpr int Lmicroseconds = 4;
inline constexpr int Llongfile = 8;
inline constexpr int Lshortfile = 16;
inline constexpr int LstdFlags = Ldate | Ltime;

// Flags of the plain logger (LstdFlags at start).
void SetFlags(int flags);
int Flags();

// Where whole lines go; an empty function restores the default output. The
// logger keeps the writer and calls it from its writer thread (asynchronous)
// or the logging thread (plain) until it is replaced: what it captures must
// outlive that, and a writer that is replaced may still finish a line.
using Writer = std::function<void(std::string_view line)>;
void SetOutput(Writer w);       // plain logger (default: standard error)
void SetAsyncOutput(Writer w);  // asynchronous logger (default: standard output)

// The default text form of a value: its stream form, booleans as true/false.
template <class... A>
std::string Join(const A&... a) {
  std::ostringstream os;
  os << std::boolalpha;
  [[maybe_unused]] bool first = true;
  ((os << (first ? "" : " ") << a, first = false), ...);
  return os.str();
}

// The line for a message as the plain logger writes it (with its line end).
std::string FormatLine(std::chrono::system_clock::time_point t, int flags, const char* file, int line,
                       std::string_view msg);
void Output(const char* file, int line, std::string_view msg);
void Printf(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
template <class... A>
void Println(const char* file, int line, const A&... a) {
  Output(file, line, Join(a...));
}

// The line for a message as the asynchronous logger writes it.
std::string FormatAsyncLine(std::chrono::system_clock::time_point t, std::string_view host, const char* file,
                            int line, std::string_view msg);
void PostAsync(const char* file, int line, std::string msg);
template <class... A>
void AsyncInfo(const char* file, int line, const A&... a) {
  PostAsync(file, line, Join(a...));
}
// Waits until every queued asynchronous line has been written, at most d.
// True when the queue was drained.
bool FlushAsync(std::chrono::steady_clock::duration d);

// The interval of every LineLimit (10 s at start); tests shorten it.
void SetLimitInterval(std::chrono::steady_clock::duration d);
std::chrono::steady_clock::duration LimitInterval();

// One call site's bound on printed lines. `Take` answers whether a line may
// be printed now and, when it may, how many were held back since the last
// one printed. Lock-free; safe from any thread.
class LineLimit {
 public:
  // The count held back when the line may be printed now, else none (and
  // the line is counted).
  std::optional<uint64_t> Take();

 private:
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> last_{kNever};  // steady-clock ns of the last line let through
  std::atomic<uint64_t> held_{0};
};

// The line that counts the lines held back before the one that follows it.
std::string HeldBackText(uint64_t n);

}  // namespace utils::plainlog

#define PLOG(...) ::utils::plainlog::Printf(__FILE__, __LINE__, __VA_ARGS__)
#define PLOGLN(...) ::utils::plainlog::Println(__FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define ALOG_INFO(...) ::utils::plainlog::AsyncInfo(__FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The same lines, each call site at most once per LimitInterval().
#define UTILS_PLAINLOG_LIMITED_(emit)                                                         \
  do {                                                                                        \
    static ::utils::plainlog::LineLimit plainlog_limit_;                                      \
    if (auto plainlog_held_ = plainlog_limit_.Take()) {                                       \
      if (*plainlog_held_) ::utils::plainlog::Output(__FILE__, __LINE__,                      \
                                                     ::utils::plainlog::HeldBackText(*plainlog_held_)); \
      emit;                                                                                   \
    }                                                                                         \
  } while (0)
#define PLOG_LIMITED(...) UTILS_PLAINLOG_LIMITED_(PLOG(__VA_ARGS__))
#define PLOGLN_LIMITED(...) UTILS_PLAINLOG_LIMITED_(PLOGLN(__VA_ARGS__))
#define ALOG_INFO_LIMITED(...)                                                                       \
  do {                                                                                               \
    static ::utils::plainlog::LineLimit plainlog_limit_;                                             \
    if (auto plainlog_held_ = plainlog_limit_.Take()) {                                              \
      if (*plainlog_held_)                                                                           \
        ::utils::plainlog::PostAsync(__FILE__, __LINE__, ::utils::plainlog::HeldBackText(*plainlog_held_)); \
      ALOG_INFO(__VA_ARGS__);                                                                        \
    }                                                                                                \
  } while (0)
