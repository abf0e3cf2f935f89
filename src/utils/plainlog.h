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
// Every operation is safe from any thread; one line is written in one piece.
#pragma once

#include <chrono>
#include <functional>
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

// Where whole lines go; an empty function restores the default output.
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

}  // namespace utils::plainlog

#define PLOG(...) ::utils::plainlog::Printf(__FILE__, __LINE__, __VA_ARGS__)
#define PLOGLN(...) ::utils::plainlog::Println(__FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define ALOG_INFO(...) ::utils::plainlog::AsyncInfo(__FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
