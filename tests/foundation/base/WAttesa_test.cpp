/*
 * Tests two waits that a stop token can cut short: WDormi, true only after the whole time, and
 * WSegnale, whose Attendi returns true once the signal is set and false on timeout or stop. The
 * 60s waits are checked against 5s limits, so a missed wake-up fails clearly without making slow
 * machines fail.
 */
#include "foundation/base/WAttesa.h"

#include <gtest/gtest.h>

#include <thread>

namespace {
using namespace std::chrono_literals;

TEST(WAttesa, DormeTuttoIlTempoSenzaStop) {
  std::stop_source s;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(WDormi(s.get_token(), 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
}

TEST(WAttesa, RitornaSubitoAlloStop) {
  std::stop_source s;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    s.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(WDormi(s.get_token(), 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  t.join();
  // Already stopped: returns at once.
  EXPECT_FALSE(WDormi(s.get_token(), 60s));
}

TEST(WAttesa, Segnale) {
  WSegnale sg;
  std::stop_source s;
  EXPECT_FALSE(sg.Attendi(s.get_token(), 10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    sg.Imposta();
  });
  EXPECT_TRUE(sg.Attendi(s.get_token(), 60s));
  t.join();
  EXPECT_TRUE(sg.Impostato());
  // The signal stays set after a successful wait; without this reset the next Attendi would return
  // true at once.
  sg.Reimposta();
  std::thread f([&] {
    std::this_thread::sleep_for(10ms);
    s.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(sg.Attendi(s.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  f.join();
}

}  // namespace
