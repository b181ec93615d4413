// The main of every GoogleTest program: pins the time zone and the locale, and tells the tests where
// the source tree (with its fixtures) is, whether the program runs under CTest or by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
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
