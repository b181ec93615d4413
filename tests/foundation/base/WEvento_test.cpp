/*
 * Checks that handlers run in subscription order, that a raise works on the list it began with,
 * and that subscribing and raising may overlap across threads.
 */
#include "foundation/base/WEvento.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(WEvento, OrdineIscrizioneECancellazione) {
  WEvento<int> e;
  std::vector<int> visti;
  auto a = e.Iscrivi([&](int v) { visti.push_back(v * 10 + 1); });
  e.Iscrivi([&](int v) { visti.push_back(v * 10 + 2); });
  e.Solleva(1);
  e.Cancella(a);
  // An id that was never given out must be ignored: the second raise still adds 22.
  e.Cancella(999);
  e.Solleva(2);
  EXPECT_EQ(visti, (std::vector<int>{11, 12, 22}));
  EXPECT_EQ(e.Numero(), 1u);
}

TEST(WEvento, IscrizioniDuranteLoSollevamento) {
  WEvento<> e;
  int chiamateNuovo = 0, chiamateB = 0;
  WEvento<>::Id b = 0;
  e.Iscrivi([&] {
    // Adding and removing from inside a handler: this raise keeps the list it started with.
    e.Iscrivi([&] { ++chiamateNuovo; });
    e.Cancella(b);
  });
  // The first handler captures b by reference, so the id must be stored before the first raise.
  b = e.Iscrivi([&] { ++chiamateB; });
  e.Solleva();
  EXPECT_EQ(chiamateB, 1);
  EXPECT_EQ(chiamateNuovo, 0);
  e.Solleva();
  EXPECT_EQ(chiamateB, 1);
  EXPECT_EQ(chiamateNuovo, 1);
}

TEST(WEvento, ConcorrenzaTraIscrittiESollevatori) {
  WEvento<> e;
  std::atomic<int> chiamate{0};
  std::atomic<bool> fine{false};
  std::thread sollevatore([&] {
    while (!fine) e.Solleva();
  });
  for (int i = 0; i < 2000; ++i) {
    auto id = e.Iscrivi([&] { ++chiamate; });
    e.Cancella(id);
  }
  // The raising thread loops until this is set, so it must come before join.
  fine = true;
  sollevatore.join();
  EXPECT_EQ(e.Numero(), 0u);
}

}  // namespace
