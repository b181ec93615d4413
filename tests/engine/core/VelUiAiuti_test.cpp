/*
 * Checks three small helpers, each first in sequence on one thread and then, with concurrent
 * callers, against a result that does not depend on how the threads interleave. VelLatest hands
 * out stop sources and cancels the earlier one, VelOperazione swaps a current name held in a
 * process-wide slot, and VelLagMeter keeps a maximum and a count of slow samples. Because that
 * slot outlives each test, the tests using it must leave it empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/VelLagMeter.h"
#include "engine/core/VelLatest.h"
#include "engine/core/VelOperazione.h"

TEST(VelLatest, LaNuovaAnnullaLaPrecedente) {
  VelLatest l;
  std::stop_source estranea;
  EXPECT_FALSE(l.Attuale(estranea));

  auto s1 = l.Nuova();
  EXPECT_TRUE(l.Attuale(s1));
  bool richiamato = false;
  // The callback runs inside the request_stop call, so a plain bool is enough here: Nuova must
  // have cancelled s1 before it returned.
  std::stop_callback cb(s1.get_token(), [&] { richiamato = true; });

  auto s2 = l.Nuova();
  EXPECT_FALSE(l.Attuale(s1));
  EXPECT_TRUE(s1.stop_requested());
  EXPECT_TRUE(richiamato);
  EXPECT_TRUE(l.Attuale(s2));
  EXPECT_FALSE(s2.stop_requested());
  EXPECT_FALSE(l.Attuale(estranea));

  // Cancelled by its own caller: no longer current, though nothing replaced it.
  s2.request_stop();
  EXPECT_FALSE(l.Attuale(s2));
  auto s3 = l.Nuova();
  EXPECT_TRUE(l.Attuale(s3));
}

TEST(VelLatest, ChiamantiConcorrenti) {
  VelLatest l;
  constexpr int kThread = 8, kGiri = 500;
  std::vector<std::vector<std::stop_source>> sorgenti(kThread);
  std::vector<std::thread> t;
  for (int i = 0; i < kThread; ++i)
    t.emplace_back([&, i] {
      for (int j = 0; j < kGiri; ++j) {
        auto s = l.Nuova();
        (void)l.Attuale(s);
        // Each thread appends only to its own inner vector, and the outer one is sized beforehand,
        // so no lock is needed. The stored copy shares its stop state with the issued source, so
        // later cancellations show in it.
        sorgenti[i].push_back(s);
      }
    });
  for (auto& x : t) x.join();
  // Exactly one load survives: the current one; every other was asked to stop.
  int vive = 0, attuali = 0;
  for (auto& v : sorgenti)
    for (auto& s : v) {
      vive += s.stop_requested() ? 0 : 1;
      attuali += l.Attuale(s) ? 1 : 0;
    }
  EXPECT_EQ(vive, 1);
  EXPECT_EQ(attuali, 1);
}

TEST(VelOperazione, IniziaRestituisceIlNomePrecedente) {
  ASSERT_EQ(VelOperazione::Attuale(), std::nullopt);
  auto prima = VelOperazione::Inizia("apertura cartella");
  EXPECT_EQ(prima, std::nullopt);
  EXPECT_EQ(VelOperazione::Attuale(), "apertura cartella");
  {
    VelOperazione::Ambito interno("ricerca");
    EXPECT_EQ(VelOperazione::Attuale(), "ricerca");
  }
  EXPECT_EQ(VelOperazione::Attuale(), "apertura cartella");
  // Passing back the empty value saved in prima clears the slot.
  EXPECT_EQ(VelOperazione::Inizia(prima), "apertura cartella");
  EXPECT_EQ(VelOperazione::Attuale(), std::nullopt);
}

// Each Inizia gets back exactly the name it replaced: following the chain from the empty slot
// through every returned name must visit every name once and end at the slot's final value.
TEST(VelOperazione, ScrittoriELettoriConcorrenti) {
  constexpr int kThread = 6, kGiri = 400;
  std::vector<std::vector<std::pair<std::optional<std::string>, std::string>>> scambi(kThread);
  std::atomic<bool> fine{false};
  std::thread lettore([&] {
    while (!fine) (void)VelOperazione::Attuale();
  });
  std::vector<std::thread> t;
  for (int i = 0; i < kThread; ++i)
    t.emplace_back([&, i] {
      for (int j = 0; j < kGiri; ++j) {
        std::string nome = "op " + std::to_string(i) + "." + std::to_string(j);
        // Names such as "op 3.17" are unique, so each can identify one exchange in the chain
        // below.
        scambi[i].emplace_back(VelOperazione::Inizia(nome), nome);
      }
    });
  for (auto& x : t) x.join();
  fine = true;
  lettore.join();

  std::map<std::optional<std::string>, std::string> successivo;
  // A predecessor returned twice means two writers replaced the same value and one name was lost;
  // emplace then reports a duplicate key.
  for (auto& v : scambi)
    for (auto& [prima, nome] : v) ASSERT_TRUE(successivo.emplace(prima, nome).second) << "nome perso";
  std::optional<std::string> cur;
  size_t passi = 0;
  // The walk starts at the empty slot and stops at the one name no call returned, after 6 × 400 =
  // 2400 steps.
  while (successivo.count(cur)) {
    cur = successivo[cur];
    ++passi;
  }
  EXPECT_EQ(passi, static_cast<size_t>(kThread * kGiri));
  EXPECT_EQ(cur, VelOperazione::Attuale());
  VelOperazione::Inizia(std::nullopt);
}

TEST(VelLagMeter, SogliaEMassimo) {
  struct Caso {
    double ms;
    int64_t massimo;
    int32_t superamenti;
    std::vector<double> lenti;
  };
  VelLagMeter m(50);
  EXPECT_EQ(m.Soglia(), 50.0);
  EXPECT_EQ(m.Massimo(), 0);
  std::vector<double> lenti;
  m.Lento.Iscrivi([&](double ms) { lenti.push_back(ms); });
  const std::vector<Caso> casi = {
      {49.9, 499000, 0, {}},            // below the threshold: only the maximum moves
      {50, 500000, 1, {50}},            // at the threshold: counted and raised
      {12.5, 500000, 1, {50}},          // a smaller sample never lowers the maximum
      {50.00019, 500001, 2, {50, 50.00019}},  // ticks are truncated, not rounded
      {0, 500001, 2, {50, 50.00019}},
  };
  // The cases share one meter, so the expected values are cumulative and their order matters. For
  // 50.00019 ms, 500001.9 ticks become 500001.
  for (const auto& c : casi) {
    SCOPED_TRACE(c.ms);
    m.Registra(c.ms);
    EXPECT_EQ(m.Massimo(), c.massimo);
    EXPECT_EQ(m.Superamenti(), c.superamenti);
    EXPECT_EQ(lenti, c.lenti);
  }
}

TEST(VelLagMeter, CampioniConcorrenti) {
  VelLagMeter m(50);
  std::atomic<int> lenti{0};
  m.Lento.Iscrivi([&](double) { ++lenti; });
  constexpr int kThread = 8, kGiri = 2000;
  std::vector<std::thread> t;
  for (int i = 0; i < kThread; ++i)
    t.emplace_back([&, i] {
      // The samples depend only on i and j, so they can be recomputed afterwards; i = 1, j = 0
      // gives 7919, or 79.19 ms.
      for (int j = 0; j < kGiri; ++j) m.Registra(static_cast<double>((i * 7919 + j * 104729) % 10007) / 100.0);
    });
  for (auto& x : t) x.join();
  int64_t massimo = 0;
  int superamenti = 0;
  for (int i = 0; i < kThread; ++i)
    for (int j = 0; j < kGiri; ++j) {
      double ms = static_cast<double>((i * 7919 + j * 104729) % 10007) / 100.0;
      // Mirrors the meter's truncation to 10000 ticks per millisecond, so the maxima can be
      // compared exactly.
      massimo = std::max(massimo, static_cast<int64_t>(ms * 10000.0));
      superamenti += ms >= 50 ? 1 : 0;
    }
  EXPECT_EQ(m.Massimo(), massimo);
  EXPECT_EQ(m.Superamenti(), superamenti);
  EXPECT_EQ(lenti.load(), superamenti);
}
