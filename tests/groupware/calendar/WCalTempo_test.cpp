/*
 * Fixes the text forms of calendar times and durations in both directions. Reading is driven by
 * tables that pair a text with the expected value or failure; writing goes through a component and
 * compares the whole serialized text, so stray parameters or duplicate properties show up.
 */
#include "groupware/calendar/WCalTempo.h"

#include <gtest/gtest.h>

#include "groupware/calendar/WICal.h"

namespace {

int64_t TCalTempo(int a, int me, int g, int o = 0, int mi = 0, int s = 0) {
  return WTempo::Ticks(WDataCivile{a, me, g, o, mi, s, 0});
}

TEST(WCalTempo, Lettura) {
  std::optional<std::string> roma = "Europe/Rome";
  struct Caso {
    const char* testo;
    std::optional<WCalTempo> atteso;
  } casi[] = {
      {"20240229", WCalTempo{TCalTempo(2024, 2, 29), std::nullopt, false, true}},
      {"20240301T0930", WCalTempo{TCalTempo(2024, 3, 1, 9, 30), roma, false, false}},
      {"20240301T093015z", WCalTempo{TCalTempo(2024, 3, 1, 9, 30, 15), std::nullopt, true, false}},
      {"  20240301T093015  ", WCalTempo{TCalTempo(2024, 3, 1, 9, 30, 15), roma, false, false}},
      {"2024030", std::nullopt},
      {"20241301", std::nullopt},
      {"20230229", std::nullopt},
      {"20240301T09:30:00", std::nullopt},
      {"20240301T093000.5", std::nullopt},
      {"20240301T240000", std::nullopt},
      {"20240301T093000+0100", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : casi) EXPECT_EQ(WCalTempo::Analizza(c.testo, roma), c.atteso) << c.testo;
}

TEST(WCalTempo, Scrittura) {
  WICalComponente c("VEVENT");
  auto d = WCalTempo::Analizza("20240301", std::string("Europe/Rome"));
  EXPECT_FALSE(d->Tzid);
  WICalProprieta& p = d->ScriviIn(c, "DTSTART");
  EXPECT_EQ(WICal::Scrivi(c), "BEGIN:VEVENT\r\nDTSTART;VALUE=DATE:20240301\r\nEND:VEVENT\r\n");
  (void)p;
  WCalTempo u{TCalTempo(2024, 3, 1, 8), std::nullopt, true, false};
  // Writing the same property again replaces it: VALUE=DATE from the previous write must vanish
  // along with the old value.
  u.ScriviIn(c, "DTSTART");
  EXPECT_EQ(WICal::Scrivi(c), "BEGIN:VEVENT\r\nDTSTART:20240301T080000Z\r\nEND:VEVENT\r\n");
  WCalTempo z{TCalTempo(2024, 3, 1, 8), std::string("Europe/Rome"), false, false};
  z.ScriviIn(c, "DTSTART");
  EXPECT_EQ(WICal::Scrivi(c), "BEGIN:VEVENT\r\nDTSTART;TZID=Europe/Rome:20240301T080000\r\nEND:VEVENT\r\n");
}

TEST(WCalDurata, Lettura) {
  const int64_t M = TicksPerMinuto, H = TicksPerOra, D = TicksPerGiorno;
  struct Caso {
    const char* testo;
    bool ok;
    int64_t durata;
  } casi[] = {
      {"PT15M", true, 15 * M},
      {"-PT15M", true, -15 * M},
      {"P1W", true, 7 * D},
      {"P1DT12H", true, 36 * H},
      {"pt10m", true, 10 * M},
      {"P", true, 0},
      {"PT", true, 0},
      {"15M", false, 0},
      {"PTM", false, 0},
      {"P2W3D", true, 17 * D},
      {"P1Y", true, 0},
      {"P1H", true, 0},
      {"+P1D", true, D},
      {"", false, 0},
      {"P99999999999D", false, 0},
      {"P2147483647W", false, 0},  // beyond the range of a duration: a failure, never an exception
  };
  // Years, and hours without a preceding T, are accepted but add nothing, so P1Y and P1H succeed
  // with zero. A unit without digits fails.
  for (const auto& c : casi) {
    auto [ok, d] = WCalDurata::Analizza(c.testo);
    EXPECT_EQ(ok, c.ok) << c.testo;
    EXPECT_EQ(d, c.durata) << c.testo;
  }
}

TEST(WCalDurata, Scrittura) {
  const int64_t S = TicksPerSecondo, M = TicksPerMinuto, H = TicksPerOra, D = TicksPerGiorno;
  struct Caso {
    int64_t durata;
    const char* testo;
  } casi[] = {{0, "PT0S"},        {D, "P1D"},     {90 * M, "PT1H30M"},     {-15 * M, "-PT15M"},
              {26 * H, "P1DT2H"}, {7 * D, "P7D"}, {D + 30 * S, "P1DT30S"}, {INT64_MIN, "-P10675199DT2H48M5S"}};
  // Weeks are never written, so seven days give P7D. INT64_MIN has no positive counterpart, so its
  // sign cannot simply be flipped; the fraction of a second left over is dropped.
  for (const auto& c : casi) EXPECT_EQ(WCalDurata::Scrivi(c.durata), c.testo);
}

}  // namespace
