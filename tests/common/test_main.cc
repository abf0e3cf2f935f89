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
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "utils/go.h"
#include "utils/sanitizer.h"

int main(int argc, char** argv) {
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
