// Entry point of the test programs.
//
// The task pool's workers are detached, so some may still be running (a key
// derivation, a socket shutting down) when the last test returns. Under
// ThreadSanitizer the library tear-down that exit() runs then races those
// workers and can crash or hang a run whose tests all passed, so that build
// leaves with _exit once the results are out. Every other build exits
// normally, which keeps the leak check of the address-sanitizer build.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "utils/sanitizer.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  const int rc = RUN_ALL_TESTS();
#if UTILS_THREAD_SANITIZER
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
#endif
  return rc;
}
