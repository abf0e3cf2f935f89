// Entry point of the test programs.
//
// The task pool's workers are detached, so some may still be running (a key
// derivation, a socket shutting down, a reconnect a closing session started)
// when the last test returns; the program waits for them before it exits, so
// that none runs while the process tears down. Under ThreadSanitizer the
// library tear-down that exit() runs still races a task that outlives that
// wait, so that build leaves with _exit once the results are out. Every other
// build exits normally, which keeps the leak check of the address-sanitizer
// build.
//
// A test program ended by SIGTERM says first who sent it (process id and
// command line), since a test run that just vanishes leaves nothing else to
// go on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "utils/go.h"
#include "utils/sanitizer.h"

namespace {

// Appends text, or a number, to buf (of cap bytes) at n; never past cap.
void Append(char* buf, size_t cap, size_t& n, const char* text) {
  while (*text && n < cap) buf[n++] = *text++;
}
void Append(char* buf, size_t cap, size_t& n, long v) {
  char digits[24];
  int k = 0;
  const bool minus = v < 0;
  unsigned long u = minus ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do digits[k++] = static_cast<char>('0' + u % 10); while ((u /= 10) > 0);
  if (minus) digits[k++] = '-';
  while (k > 0 && n < cap) buf[n++] = digits[--k];
}

// Only system calls here: it runs in a signal handler.
void SayWhoTerminated(int sig, siginfo_t* info, void*) {
  char text[512];
  const size_t cap = sizeof text - 2;
  size_t n = 0;
  Append(text, cap, n, "\ntest program: SIGTERM from pid ");
  Append(text, cap, n, static_cast<long>(info->si_pid));
  Append(text, cap, n, " (");
  char path[64];
  size_t p = 0;
  Append(path, sizeof path - 1, p, "/proc/");
  Append(path, sizeof path - 1, p, static_cast<long>(info->si_pid));
  Append(path, sizeof path - 1, p, "/cmdline");
  path[p] = 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    const ssize_t got = read(fd, text + n, cap - 2 - n);
    for (ssize_t i = 0; i < got; i++)
      if (text[n + static_cast<size_t>(i)] == 0) text[n + static_cast<size_t>(i)] = ' ';
    if (got > 0) n += static_cast<size_t>(got);
    close(fd);
  }
  Append(text, cap, n, ")\n");
  (void)!write(2, text, n);
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa = {};
  sa.sa_sigaction = SayWhoTerminated;
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  testing::InitGoogleMock(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  if (!utils::WaitGoIdle(std::chrono::seconds(10)))
    std::printf("test exit: %zu tasks still running\n", utils::GoBusyCount());
#if UTILS_THREAD_SANITIZER
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
#endif
  return rc;
}
