/*
 * Checks the choice of a date and time for something to happen later. Leggi turns typed text into
 * minutes after midnight, or nothing. Verifica combines those with the chosen day, converts the
 * local moment for comparison with the current UTC ticks, and returns either the local moment or a
 * message to show. Scrivi formats an hour and minute in the form the message asks for.
 */
#include "ui/logica/VelSceltaOra.h"

#include <gtest/gtest.h>

#include "foundation/base/WTempo.h"

namespace VelSceltaOraTest {

TEST(VelSceltaOra, TimeForms) {
  // Minutes count from midnight: 8·60 + 30 = 510, and 23:59 gives 1439. The hour may have one
  // digit if a separator follows, but without one exactly four digits are needed, so "830" is
  // refused. Minutes need two digits, and digits of other scripts are not accepted.
  struct Caso {
    const char* testo;
    std::optional<int> minuti;
  } casi[] = {
      {"8:30", 510},   {"08:30", 510}, {"8.30", 510},  {"0830", 510},  {"  08:30 ", 510}, {"0:00", 0},
      {"23:59", 1439}, {"2359", 1439}, {"830", {}},    {"8:3", {}},    {"24:00", {}},     {"12:60", {}},
      {"", {}},        {"8:300", {}},  {"123:00", {}}, {"8-30", {}},   {"ab:cd", {}},     {"+8:30", {}},
      {"08.3", {}},    {"08:30:00", {}}, {"08300", {}}, {"٠٨:٣٠", {}},
  };
  for (const auto& c : casi) EXPECT_EQ(VelSceltaOra::Leggi(c.testo), c.minuti) << c.testo;
}

// Takes a local date and time and gives UTC ticks, so the result depends on the time zone of the
// process.
int64_t Utc(int anno, int mese, int giorno, int ora, int minuto, int secondo) {
  WDataCivile c{anno, mese, giorno, ora, minuto, secondo, 0};
  return WTempo::UtcDaLocale(WTempo::Ticks(c));
}

TEST(VelSceltaOra, OnlyMomentsMoreThanAMinuteAheadAreAccepted) {
  // 2026-06-10 10:29:30 local (TZ pinned to Europe/Rome).
  const int64_t adesso = Utc(2026, 6, 10, 10, 29, 30);
  const VelDataSemplice oggi{2026, 6, 10};
  // A future moment can still be refused: 30 seconds ahead is within the minute of margin, 90
  // seconds is beyond it.
  auto e = VelSceltaOra::Verifica(oggi, "10:30", adesso);  // 30 s ahead
  EXPECT_FALSE(e.Locale);
  EXPECT_EQ(e.Errore, "Scegli un'ora futura.");
  e = VelSceltaOra::Verifica(oggi, "10:31", adesso);  // 90 s ahead
  ASSERT_TRUE(e.Locale);
  EXPECT_EQ(WTempo::Civile(*e.Locale), (WDataCivile{2026, 6, 10, 10, 31, 0, 0}));
  e = VelSceltaOra::Verifica(oggi, "08:00", adesso);
  EXPECT_EQ(e.Errore, "Scegli un'ora futura.");
  e = VelSceltaOra::Verifica(VelDataSemplice{2026, 6, 11}, "0800", adesso);
  EXPECT_TRUE(e.Locale);
}

TEST(VelSceltaOra, MissingDateOrBadTimeGiveTheTimeMessage) {
  const int64_t adesso = Utc(2026, 6, 10, 10, 0, 0);
  EXPECT_EQ(VelSceltaOra::Verifica(std::nullopt, "11:00", adesso).Errore, "Scrivi l'ora come 08:30.");
  EXPECT_EQ(VelSceltaOra::Verifica(VelDataSemplice{2026, 6, 11}, "24:00", adesso).Errore, "Scrivi l'ora come 08:30.");
  // 30 February does not exist, and it gets the same message as an unreadable time rather than
  // rolling over into March.
  EXPECT_EQ(VelSceltaOra::Verifica(VelDataSemplice{2026, 2, 30}, "10:00", adesso).Errore, "Scrivi l'ora come 08:30.");
  EXPECT_EQ(VelSceltaOra::Scrivi(8, 5), "08:05");
}

}  // namespace VelSceltaOraTest
