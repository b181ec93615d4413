// The main of every GoogleTest program: pins the time zone and the locale, tells the tests where
// the source tree (with its fixtures) is, whether the program runs under CTest or by hand, and
// ignores SIGPIPE as the program's own entry does (a peer that resets a connection gives the
// write an error instead of killing the test program).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("TZ", "Europe/Rome", 1);
  tzset();
  setenv("LANG", "C.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  setenv("VELASTRO_SOURCE_DIR", VELASTRO_SOURCE_DIR_COMPILATO, 0);
  setenv("VELASTRO_BUILD_DIR", VELASTRO_BUILD_DIR_COMPILATO, 0);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
