/*
 * Formats log lines and writes them by two routes: Output and Printf write to stderr on the
 * calling thread, while PostAsync queues the line for one resident task that writes to stdout.
 * Either target can be replaced by a Writer. The queue's pending count ties Post, the task and
 * FlushAsync together, and zero means no line is outstanding. LineLimit stands apart from both
 * routes and decides whether a repeated line may go out now.
 */
#include "utils/plainlog.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "utils/chan.h"
#include "utils/go.h"
#include "utils/utils.h"

namespace utils::plainlog {

namespace {

std::atomic<int> g_flags{LstdFlags};

struct Sink {
  std::mutex mu;  // one line at a time
  Writer writer;
  FILE* fallback;

  explicit Sink(FILE* f) : fallback(f) {}

  void Set(Writer w) {
    std::lock_guard<std::mutex> lk(mu);
    writer = std::move(w);
  }
  void Write(std::string_view line) {
    // The writer runs with mu held, so it must not log to this sink or call Set on it, which would
    // lock mu again.
    std::lock_guard<std::mutex> lk(mu);
    if (writer) {
      writer(line);
      return;
    }
    std::fwrite(line.data(), 1, line.size(), fallback);
    std::fflush(fallback);
  }
};

Sink& PlainSink() {
  // Never destroyed, so threads that still log while the process exits find it intact.
  static Sink* s = new Sink(stderr);
  return *s;
}
Sink& AsyncSink() {
  static Sink* s = new Sink(stdout);
  return *s;
}

std::tm Local(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// The asynchronous queue and its one consumer task.
struct AsyncQueue {
  Chan<std::string> q{10000};
  std::mutex mu;
  std::condition_variable idle;
  size_t pending = 0;  // posted and not yet written
  std::string host;

  AsyncQueue() {
    char buf[256] = {0};
    // The last byte is never offered, so the name stays terminated even if it is cut short. host
    // is set before the task starts and is not changed after.
    if (gethostname(buf, sizeof buf - 1) == 0) host = buf;
    GoResident([this] {
      for (;;) {
        auto line = q.Recv();
        if (!line) return;  // closed: nothing more will come
        AsyncSink().Write(*line);
        // Counted down only after the write, which itself runs outside mu so that a slow writer
        // does not hold up Post.
        std::lock_guard<std::mutex> lk(mu);
        if (pending > 0) --pending;
        if (pending == 0) idle.notify_all();
      }
    });
  }

  void Post(std::string line) {
    {
      std::lock_guard<std::mutex> lk(mu);
      // Counted before the send: the task could otherwise write the line first, find pending at 0
      // and skip its decrement, and the late increment would leave FlushAsync waiting for a line
      // already written.
      ++pending;
    }
    if (!q.TrySend(std::move(line))) {
      // A refused line is dropped and its count taken back. If it was the last one, flushers must
      // be woken here, since the task never sees it.
      std::lock_guard<std::mutex> lk(mu);
      if (--pending == 0) idle.notify_all();
    }
  }
};

AsyncQueue& Queue() {
  // Never destroyed: its task runs for the life of the process.
  static AsyncQueue* q = new AsyncQueue;
  return *q;
}

}  // namespace

void SetFlags(int flags) { g_flags.store(flags); }
int Flags() { return g_flags.load(); }

void SetOutput(Writer w) { PlainSink().Set(std::move(w)); }
void SetAsyncOutput(Writer w) { AsyncSink().Set(std::move(w)); }

std::string FormatLine(std::chrono::system_clock::time_point t, int flags, const char* file, int line,
                       std::string_view msg) {
  std::string out;
  if (flags & (Ldate | Ltime | Lmicroseconds)) {
    std::tm tm = Local(t);
    char buf[64];
    if (flags & Ldate) {
      std::snprintf(buf, sizeof buf, "%04d/%02d/%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
      out += buf;
    }
    if (flags & (Ltime | Lmicroseconds)) {
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
      out += buf;
      if (flags & Lmicroseconds) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
        if (us < 0) us += 1000000;
        std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us));
        out += buf;
      }
      out += ' ';
    }
  }
  if (flags & (Lshortfile | Llongfile)) {
    out += (flags & Lshortfile) ? utils::BaseName(file) : file;
    out += ':';
    out += std::to_string(line);
    out += ": ";
  }
  out += msg;
  // The empty test comes first because back() on an empty view is undefined. A message that
  // already ends in a newline gets no second one.
  if (msg.empty() || msg.back() != '\n') out += '\n';
  return out;
}

void Output(const char* file, int line, std::string_view msg) {
  PlainSink().Write(FormatLine(std::chrono::system_clock::now(), Flags(), file, line, msg));
}

void Printf(const char* file, int line, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string msg = utils::VFormat(fmt, ap);
  va_end(ap);
  Output(file, line, msg);
}

std::string FormatAsyncLine(std::chrono::system_clock::time_point t, std::string_view host, const char* file,
                            int line, std::string_view msg) {
  std::tm tm = Local(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  out += " - [INFO] - ";
  out += host;
  out += " - ";
  out += utils::BaseName(file);
  out += ':';
  out += std::to_string(line);
  out += " - ";
  out += msg;
  if (msg.empty() || msg.back() != '\n') out += '\n';
  return out;
}

void PostAsync(const char* file, int line, std::string msg) {
  AsyncQueue& q = Queue();
  q.Post(FormatAsyncLine(std::chrono::system_clock::now(), q.host, file, line, msg));
}

namespace {
std::atomic<int64_t> g_limitNs{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(10)).count()};
}  // namespace

void SetLimitInterval(std::chrono::steady_clock::duration d) {
  g_limitNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::chrono::steady_clock::duration LimitInterval() {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(g_limitNs.load()));
}

// Returns the number of lines held back since the last one let through, or nullopt when this one
// must be held. With a 10 s interval, lines at 0, 3, 7 and 12 s give 0, nullopt, nullopt and 2.
// kNever lets the first line pass whatever the clock reads.
std::optional<uint64_t> LineLimit::Take() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  const int64_t interval = g_limitNs.load(std::memory_order_relaxed);
  int64_t last = last_.load(std::memory_order_relaxed);
  // Of the lines that find the interval over at once, one wins the slot.
  while (last == kNever || now - last >= interval) {
    // Losing to another thread loads its time into last, so the loop test is made again and
    // normally sends this line to the held count. exchange(0) gives each held line to one report
    // only.
    if (last_.compare_exchange_weak(last, now)) return held_.exchange(0);
  }
  held_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

std::string HeldBackText(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " line" : " lines") + " like the next one held back";
}

bool FlushAsync(std::chrono::steady_clock::duration d) {
  AsyncQueue& q = Queue();
  std::unique_lock<std::mutex> lk(q.mu);
  // The wait releases mu so that the task can count down. Lines posted meanwhile count too, so
  // steady logging can use up all of d.
  return q.idle.wait_for(lk, d, [&] { return q.pending == 0; });
}

}  // namespace utils::plainlog
