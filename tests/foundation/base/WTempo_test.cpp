#include "foundation/base/WTempo.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFusoLocale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tests/support/VelTest.h"

namespace {

struct CasoCivile {
  const char* nome;
  WDataCivile civile;
  int64_t ticks;
};

TEST(WTempo, CivileETicksNeiDueSensi) {
  const CasoCivile casi[] = {
      {"inizio", {1, 1, 1, 0, 0, 0, 0}, 0},
      {"epoca unix", {1970, 1, 1, 0, 0, 0, 0}, TicksEpocaUnix},
      {"29 febbraio bisestile", {2024, 2, 29, 12, 30, 15, 1234567}, 638448066151234567},
      {"29 febbraio 2000", {2000, 2, 29, 0, 0, 0, 0}, 630873792000000000},
      {"fine", {9999, 12, 31, 23, 59, 59, 9999999}, TicksMassimi},
  };
  for (const auto& c : casi) {
    int64_t t = -1;
    ASSERT_TRUE(WTempo::ProvaTicks(c.civile, t)) << c.nome;
    EXPECT_EQ(t, c.ticks) << c.nome;
    EXPECT_EQ(WTempo::Civile(c.ticks), c.civile) << c.nome;
  }
}

TEST(WTempo, DateImpossibiliRifiutate) {
  const WDataCivile casi[] = {
      {2023, 2, 29, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0}, {0, 1, 1, 0, 0, 0, 0},
      {10000, 1, 1, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0}, {2024, 4, 31, 0, 0, 0, 0},
      {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 60, 0},
      {2024, 1, 1, 0, 0, 0, 10000000},
  };
  for (const auto& c : casi) {
    int64_t t;
    EXPECT_FALSE(WTempo::ProvaTicks(c, t)) << c.Anno << "-" << c.Mese << "-" << c.Giorno;
  }
  EXPECT_THROW(WTempo::Ticks(casi[0]), WFuoriIntervallo);
}

TEST(WTempo, GiornoDellaSettimana) {
  EXPECT_EQ(WTempo::GiornoSettimana(0), 1);  // 0001-01-01, a Monday
  EXPECT_EQ(WTempo::GiornoSettimana(TicksEpocaUnix), 4);  // 1970-01-01, a Thursday
  EXPECT_EQ(WTempo::GiornoSettimana(WTempo::Ticks({2026, 12, 17, 10, 0, 0, 0})), 4);
}

TEST(WTempo, TimespecTroncatoA100ns) {
  timespec ts{1700000000, 123456789};
  int64_t t = WTempo::DaTimespec(ts);
  EXPECT_EQ(t, TicksEpocaUnix + 1700000000LL * TicksPerSecondo + 1234567);
  timespec r = WTempo::ATimespec(t);
  EXPECT_EQ(r.tv_sec, 1700000000);
  EXPECT_EQ(r.tv_nsec, 123456700);
}

class FusoRoma : public ::testing::Test {
 protected:
  veltest::VariabileAmbiente tz_{"TZ", "Europe/Rome"};
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
};

int64_t T(int y, int mo, int d, int h, int mi) { return WTempo::Ticks({y, mo, d, h, mi, 0, 0}); }

// Europe/Rome: 2024-03-31 02:00 → 03:00 (gap), 2024-10-27 03:00 → 02:00 (overlap).
TEST_F(FusoRoma, LocaleEUtcAttraversoIlCambioDellOra) {
  struct Caso {
    const char* nome;
    int64_t locale;
    int64_t utcAtteso;
    bool nonValida, ambigua;
  } casi[] = {
      {"inverno", T(2024, 1, 15, 12, 0), T(2024, 1, 15, 11, 0), false, false},
      {"estate", T(2024, 7, 15, 12, 0), T(2024, 7, 15, 10, 0), false, false},
      {"prima del salto", T(2024, 3, 31, 1, 59), T(2024, 3, 31, 0, 59), false, false},
      {"nel salto: ora solare", T(2024, 3, 31, 2, 30), T(2024, 3, 31, 1, 30), true, false},
      {"dopo il salto", T(2024, 3, 31, 3, 0), T(2024, 3, 31, 1, 0), false, false},
      {"ora ripetuta: ora solare", T(2024, 10, 27, 2, 30), T(2024, 10, 27, 1, 30), false, true},
      {"dopo la ripetizione", T(2024, 10, 27, 3, 0), T(2024, 10, 27, 2, 0), false, false},
  };
  for (const auto& c : casi) {
    EXPECT_EQ(WTempo::UtcDaLocale(c.locale), c.utcAtteso) << c.nome;
    EXPECT_EQ(WTempo::LocaleNonValida(c.locale), c.nonValida) << c.nome;
    EXPECT_EQ(WTempo::LocaleAmbigua(c.locale), c.ambigua) << c.nome;
    if (!c.nonValida) {
      EXPECT_EQ(WTempo::LocaleDaUtc(c.utcAtteso), c.locale) << c.nome;
    }
  }
  // Both instants of the repeated hour read back as 02:30 local.
  EXPECT_EQ(WTempo::LocaleDaUtc(T(2024, 10, 27, 0, 30)), T(2024, 10, 27, 2, 30));
  EXPECT_EQ(WTempo::LocaleDaUtc(T(2024, 10, 27, 1, 30)), T(2024, 10, 27, 2, 30));
}

TEST_F(FusoRoma, DataOraEOffset) {
  WDataOra u = WDataOra::Utc(T(2024, 7, 1, 10, 0));
  WDataOra l = u.ALocale();
  EXPECT_EQ(l.Tipo, WTipoData::Locale);
  EXPECT_EQ(l.Ticks, T(2024, 7, 1, 12, 0));
  EXPECT_EQ(l.AUtc().Ticks, u.Ticks);
  // Equality compares ticks only, not the kind.
  EXPECT_EQ(WDataOra::Utc(5), (WDataOra{5, WTipoData::NonSpecificato}));

  WDataOraOffset o = WDataOraOffset::LocaleDaUtc(T(2024, 7, 1, 10, 0));
  EXPECT_EQ(o.OffsetMinuti, 120);
  EXPECT_EQ(o.Ticks, T(2024, 7, 1, 12, 0));
  // Same instant, other offset: equal.
  EXPECT_EQ(o, WDataOraOffset::DaUtc(T(2024, 7, 1, 10, 0), -300));
  EXPECT_LT(o, WDataOraOffset::DaUtc(T(2024, 7, 1, 10, 1), 0));
}

// The per-day cache gives what the zone gives for every quarter hour of the days around a change
// (an hour, half an hour, a whole day skipped), walked backwards as a folder's dates are and forwards.
TEST(WFusoLocale, UgualeAlFusoIntornoAiCambi) {
  struct Caso {
    const char* fuso;
    int64_t giorno;  // UTC, the change on it or the day after
  } casi[] = {
      {"Europe/Rome", T(2024, 3, 31, 0, 0)},
      {"Europe/Rome", T(2024, 10, 27, 0, 0)},
      {"Australia/Lord_Howe", T(2024, 4, 6, 0, 0)},
      {"Pacific/Apia", T(2011, 12, 29, 0, 0)},
      {"America/St_Johns", T(2024, 11, 3, 0, 0)},
      {"UTC", T(2024, 6, 1, 0, 0)},
  };
  for (const auto& c : casi) {
    veltest::VariabileAmbiente tz{"TZ", c.fuso};
    tzset();
    std::vector<int64_t> istanti;
    for (int64_t t = c.giorno - 2 * TicksPerGiorno; t < c.giorno + 3 * TicksPerGiorno; t += 15 * TicksPerMinuto)
      istanti.push_back(t + 7 * TicksPerSecondo);
    WFusoLocale indietro, avanti;
    for (auto it = istanti.rbegin(); it != istanti.rend(); ++it)
      ASSERT_EQ(indietro.LocaleDaUtc(*it), WTempo::LocaleDaUtc(*it)) << c.fuso << " " << *it;
    for (int64_t t : istanti) ASSERT_EQ(avanti.LocaleDaUtc(t), WTempo::LocaleDaUtc(t)) << c.fuso << " " << t;
    // The instants just either side of a day's edges.
    for (int64_t t : {c.giorno - 1, c.giorno, c.giorno + TicksPerGiorno - 1, c.giorno + TicksPerGiorno})
      EXPECT_EQ(avanti.LocaleDaUtc(t), WTempo::LocaleDaUtc(t)) << c.fuso << " " << t;
  }
  tzset();
}

TEST(WOrologio, FintoAvanzaInsieme) {
  WOrologioFinto o(1000);
  auto m0 = o.Monotono();
  o.Avanza(std::chrono::milliseconds(3));
  EXPECT_EQ(o.UtcTicks(), 1000 + 3 * TicksPerMillisecondo);
  EXPECT_EQ(o.Monotono() - m0, std::chrono::milliseconds(3));
}

// A wait on the test clock ends when the clock is moved far enough, not with real time; a stop
// ends any wait with false.
TEST(WOrologio, AttesaSulloOrologio) {
  using namespace std::chrono_literals;
  WOrologioFinto o;
  const auto fino = o.Monotono() + 15s;
  std::atomic<int> esito{-1};
  std::thread t([&] { esito = o.Attendi(fino, {}) ? 1 : 0; });
  o.Avanza(10s);
  EXPECT_EQ(esito.load(), -1);
  o.Avanza(5s);
  t.join();
  EXPECT_EQ(esito.load(), 1);
  EXPECT_TRUE(o.Attendi(fino, {}));

  std::stop_source ss;
  std::thread fermato([&] { esito = o.Attendi(o.Monotono() + 1h, ss.get_token()) ? 1 : 0; });
  ss.request_stop();
  fermato.join();
  EXPECT_EQ(esito.load(), 0);

  // The real clock: a short wait ends by itself, a long one with the stop.
  const auto& s = WOrologio::Sistema();
  EXPECT_TRUE(s.Attendi(s.Monotono() + 5ms, {}));
  std::stop_source ss2;
  std::thread lungo([&] { esito = s.Attendi(s.Monotono() + 1h, ss2.get_token()) ? 1 : 0; });
  ss2.request_stop();
  lungo.join();
  EXPECT_EQ(esito.load(), 0);
}

// A thread that still reads the real clock while the process exits (a worker's last job while the
// static objects are destroyed) reads a live clock: the child exits cleanly and reports nothing
// (a read of the destroyed clock is reported by the sanitisers, or calls a pure virtual function).
std::atomic<bool> orologioLettoDalFilo{false};

TEST(WOrologio, SistemaLeggibileMentreIlProcessoEsce) {
  int tubo[2];
  ASSERT_EQ(::pipe(tubo), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(tubo[0]);
    ::dup2(tubo[1], 2);
    std::thread([] {
      for (;;) {
        (void)WOrologio::Sistema().Monotono();
        orologioLettoDalFilo.store(true);
      }
    }).detach();
    while (!orologioLettoDalFilo.load()) std::this_thread::yield();
    std::exit(0);
  }
  ::close(tubo[1]);
  std::string detto;
  char b[512];
  for (ssize_t n; (n = ::read(tubo[0], b, sizeof b)) != 0;)
    if (n > 0) detto.append(b, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  ::close(tubo[0]);
  int stato = 0;
  ASSERT_EQ(::waitpid(pid, &stato, 0), pid);
  EXPECT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0) << stato;
  EXPECT_EQ(detto, "");
}

}  // namespace
