/*
 * Checks the calendar's rules without drawing anything: the days a view covers, the layout of
 * events in a day, the reading of typed times, reminders, priorities and drags, and the wording of
 * dates. Times are tick counts that L builds and D turns back into text, so the tables stay
 * readable. Layout is a chain: BloccoNelGiorno cuts an occurrence to one day, Disponi gives the
 * blocks columns, and Rettangolo turns block and column into pixels. The last two tests change the
 * language through WTranslate, which outlives a test, and set Italian again because other checks
 * expect Italian texts.
 */
#include "ui/logica/VelCalendarioRegole.h"

#include <gtest/gtest.h>

#include "foundation/app/VelFormatoData.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WTempo.h"

namespace velcalendarioregoletest {

// Leaving out the time gives midnight, which is how the tables below name a whole day.
int64_t L(int anno, int mese, int giorno, int ora = 0, int minuto = 0, int secondo = 0) {
  return WTempo::Ticks({anno, mese, giorno, ora, minuto, secondo, 0});
}

// Writes ticks down to the minute. Seconds are dropped, so two times that differ only there
// compare as equal.
std::string D(int64_t t) {
  const auto c = WTempo::Civile(t);
  char b[32];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d", c.Anno, c.Mese, c.Giorno, c.Ora, c.Minuto);
  return b;
}

using V = VelVistaCalendario;
using R = VelCalendarioRegole;

// The end of a range is exclusive, and the time of the given day is ignored. A month covers 42
// days from the Monday on or before its 1st: 1 March 2026 is a Sunday, so the grid starts on 23
// February and ends before 6 April. The agenda covers 60 days from the given day itself, with no
// move back to Monday.
TEST(VelCalendarioRegole, RangesStartOnMondayAndCoverSixWeeksForAMonth) {
  struct Caso {
    const char* nome;
    V vista;
    int64_t giorno;
    const char* inizio;
    const char* fine;
  } casi[] = {
      {"day", V::Giorno, L(2026, 3, 8, 15, 30), "2026-03-08 00:00", "2026-03-09 00:00"},
      {"week on a Sunday", V::Settimana, L(2026, 3, 8), "2026-03-02 00:00", "2026-03-09 00:00"},
      {"week on a Monday", V::Settimana, L(2026, 3, 2), "2026-03-02 00:00", "2026-03-09 00:00"},
      {"month whose 1st is a Sunday", V::Mese, L(2026, 3, 20), "2026-02-23 00:00", "2026-04-06 00:00"},
      {"month whose 1st is a Monday", V::Mese, L(2026, 6, 30), "2026-06-01 00:00", "2026-07-13 00:00"},
      {"agenda", V::Agenda, L(2026, 12, 10), "2026-12-10 00:00", "2027-02-08 00:00"},
  };
  for (const auto& c : casi) {
    const auto [a, b] = R::Intervallo(c.vista, c.giorno);
    EXPECT_EQ(D(a), c.inizio) << c.nome;
    EXPECT_EQ(D(b), c.fine) << c.nome;
  }
}

// Moving by a month keeps the day number where it exists and otherwise takes the month's last day.
// The step can't be undone exactly: 31 March goes to 30 April, and from there back to 30 March.
// The agenda moves 30 days while showing 60, so neighbouring pages share half their days.
TEST(VelCalendarioRegole, StepsClampTheDayOfMonthAndPageTheAgendaBy30Days) {
  struct Caso {
    V vista;
    int64_t giorno;
    int direzione;
    const char* atteso;
  } casi[] = {
      {V::Giorno, L(2026, 12, 31), 1, "2027-01-01 00:00"},
      {V::Settimana, L(2026, 3, 4), -1, "2026-02-25 00:00"},
      {V::Mese, L(2026, 3, 31), 1, "2026-04-30 00:00"},
      {V::Mese, L(2026, 4, 30), -1, "2026-03-30 00:00"},
      {V::Mese, L(2028, 1, 31), 1, "2028-02-29 00:00"},
      {V::Mese, L(2026, 1, 15), -1, "2025-12-15 00:00"},
      {V::Agenda, L(2026, 3, 1), 1, "2026-03-31 00:00"},
  };
  for (const auto& c : casi) EXPECT_EQ(D(R::Sposta(c.vista, c.giorno, c.direzione)), c.atteso) << D(c.giorno);
}

TEST(VelCalendarioRegole, StoredViewIsMatchedByExactNameOrNumberElseWeek) {
  // Names are matched with their case, so "mese" falls back to the week. A number must stand for
  // an existing view: "2" does, "7" does not.
  const std::pair<const char*, V> casi[] = {{"Mese", V::Mese},      {"2", V::Mese},          {"Giorno", V::Giorno},
                                            {"Agenda", V::Agenda},  {"mese", V::Settimana},  {"", V::Settimana},
                                            {"Anno", V::Settimana}, {"7", V::Settimana}};
  for (const auto& [testo, vista] : casi) EXPECT_EQ(R::VistaDaTesto(testo), vista) << testo;
  EXPECT_EQ(R::NomeVista(V::Agenda), "Agenda");
}

// The first argument is the chosen day, the second the current time. Today the time is rounded up
// to a half hour and an exact one is kept; at 23:45 that carries the event over to midnight of the
// next day. On another day the current time plays no part.
TEST(VelCalendarioRegole, NewEventStartsAtTheNextHalfHourTodayElseAtNine) {
  EXPECT_EQ(D(R::InizioNuovoEvento(L(2026, 3, 2), L(2026, 3, 2, 10, 0))), "2026-03-02 10:00");
  EXPECT_EQ(D(R::InizioNuovoEvento(L(2026, 3, 2), L(2026, 3, 2, 10, 1))), "2026-03-02 10:30");
  EXPECT_EQ(D(R::InizioNuovoEvento(L(2026, 3, 2), L(2026, 3, 2, 10, 30))), "2026-03-02 10:30");
  EXPECT_EQ(D(R::InizioNuovoEvento(L(2026, 3, 2), L(2026, 3, 2, 23, 45))), "2026-03-03 00:00");
  EXPECT_EQ(D(R::InizioNuovoEvento(L(2026, 3, 5), L(2026, 3, 2, 10, 1))), "2026-03-05 09:00");
}

// Boxes as (start, end) in minutes of the day.
struct CasoDisposizione {
  const char* nome;
  std::vector<VelBloccoGiorno> blocchi;
  // One entry per block, in the order of blocchi: the column counted from zero on the left, then
  // the number of columns its cluster is divided into.
  std::vector<VelPostoGiorno> posti;
};

// Blocks linked by overlaps form a cluster and share its column count; each takes the leftmost
// column that is free at its start. In the third case B holds column 1 until 600, so C, starting
// at 630, reuses it and the cluster needs two columns, not three. Blocks are placed by start, the
// longer first on a tie, but the results keep the order of the input.
TEST(VelCalendarioRegole, OverlapLayoutClustersAndFirstFitColumns) {
  const CasoDisposizione casi[] = {
      {"10:00-11:00 with 10:30-11:30", {{600, 660}, {630, 690}}, {{0, 2}, {1, 2}}},
      {"touching events are two clusters", {{600, 660}, {660, 720}}, {{0, 1}, {0, 1}}},
      {"A 9-12, B 9:30-10, C 10:30-11", {{540, 720}, {570, 600}, {630, 660}}, {{0, 2}, {1, 2}, {1, 2}}},
      {"equal starts: the longer goes left", {{600, 630}, {600, 720}}, {{1, 2}, {0, 2}}},
      {"a chain joins one cluster", {{540, 600}, {590, 650}, {640, 700}, {720, 750}},
       {{0, 2}, {1, 2}, {0, 2}, {0, 1}}},
      {"three at once", {{600, 660}, {600, 660}, {600, 660}}, {{0, 3}, {1, 3}, {2, 3}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : casi) EXPECT_EQ(R::Disponi(c.blocchi), c.posti) << c.nome;
}

// The expected numbers fit a scale of 48 pixels an hour: 600 minutes lie at 480, plus 1 for the
// gap, and an hour is 48 high, less 2. The left edge is 100 for the column before it plus 2.
TEST(VelCalendarioRegole, BoxesAreAtLeastTwentyMinutesAndEighteenPixels) {
  // Two columns in a 204-pixel column: each 100 wide less 2.
  EXPECT_EQ(R::Rettangolo({600, 660}, {1, 2}, 204), (VelRettangoloEvento{102, 481, 98, 46}));
  // Very narrow columns keep 10 pixels.
  EXPECT_EQ(R::Rettangolo({600, 660}, {0, 30}, 204).Larghezza, 10);

  VelOccorrenza cinque;
  cinque.Inizio = L(2026, 3, 2, 10, 0);
  cinque.Fine = L(2026, 3, 2, 10, 5);
  const auto b = R::BloccoNelGiorno(cinque, L(2026, 3, 2));
  ASSERT_TRUE(b);
  // Five minutes from 10:00 would end at 605; the block is stretched to the 20-minute minimum.
  // Since the stretching happens here, Disponi also sees the longer block and short neighbours
  // don't cover each other.
  EXPECT_EQ(b->Fine, 620);
  // Twenty minutes are 16 pixels, less 2 for the gap; the result of 14 is raised to the minimum
  // height.
  EXPECT_EQ(R::Rettangolo(*b, {0, 1}, 204).Altezza, 18);
}

// The cut at midnight comes before the 20-minute minimum. The event from 23:50 to 00:05 is first
// cut to 1430-1440 and then stretched to 1450, beyond the day's 1440 minutes, so code using a
// block must accept an end past the last line.
TEST(VelCalendarioRegole, TimedOccurrencesAreCutAtMidnightAndLongOnesLeaveTheGrid) {
  auto occ = [](int64_t a, int64_t b) {
    VelOccorrenza o;
    o.Inizio = a;
    o.Fine = b;
    return o;
  };
  struct Caso {
    const char* nome;
    VelOccorrenza o;
    int64_t giorno;
    // Start and end in minutes from the midnight of giorno, or no value when the occurrence has no
    // box on that day.
    std::optional<std::pair<double, double>> atteso;
  } casi[] = {
      {"22-02 on its first day", occ(L(2026, 3, 2, 22), L(2026, 3, 3, 2)), L(2026, 3, 2), {{1320, 1440}}},
      {"22-02 on the next day", occ(L(2026, 3, 2, 22), L(2026, 3, 3, 2)), L(2026, 3, 3), {{0, 120}}},
      {"ending at midnight", occ(L(2026, 3, 2, 22), L(2026, 3, 3, 0)), L(2026, 3, 3), std::nullopt},
      {"23:50 reaches past the last line", occ(L(2026, 3, 2, 23, 50), L(2026, 3, 3, 0, 5)), L(2026, 3, 2),
       {{1430, 1450}}},
      {"24 hours goes to the all-day row", occ(L(2026, 3, 2, 9), L(2026, 3, 3, 9)), L(2026, 3, 2), std::nullopt},
      {"another day", occ(L(2026, 3, 2, 9), L(2026, 3, 2, 10)), L(2026, 3, 4), std::nullopt},
  };
  for (const auto& c : casi) {
    const auto b = R::BloccoNelGiorno(c.o, c.giorno);
    // Stops the test on a mismatch, so the expected pair is read below only when it exists.
    ASSERT_EQ(b.has_value(), c.atteso.has_value()) << c.nome;
    if (b) {
      EXPECT_EQ(std::make_pair(b->Minuti, b->Fine), *c.atteso) << c.nome;
    }
  }
  // The limit is inclusive: exactly 24 hours is long, one minute less still belongs in the grid.
  EXPECT_TRUE(R::Lungo(occ(L(2026, 3, 2, 9), L(2026, 3, 3, 9))));
  EXPECT_FALSE(R::Lungo(occ(L(2026, 3, 2, 9), L(2026, 3, 3, 8, 59))));
}

// The first value is the minute under the pointer, the second how far into the box it was grabbed;
// their difference is the new start. It goes to the nearest quarter: 442 is 29.47 quarters and
// gives 435, 443 is 29.53 and gives 450. The result stays between 0 and 1425, the last quarter
// that starts within the day.
TEST(VelCalendarioRegole, DropsSnapToQuarterHoursWithinTheDay) {
  struct Caso {
    double sotto, presa;
    int atteso;
  } casi[] = {
      {7 * 60 + 22, 0, 7 * 60 + 15}, {7 * 60 + 23, 0, 7 * 60 + 30},
      {427.5, 0, 420},  // 28.5 quarters: the half goes to the even 28
      {442.5, 0, 450},  // 29.5 quarters: to 30
      {1439, 0, 1425},  {1500, 0, 1425}, {20, 45, 0},  {600, 30, 570},
  };
  for (const auto& c : casi) EXPECT_EQ(R::MinutoDiArrivo(c.sotto, c.presa), c.atteso) << c.sotto << " " << c.presa;
  // The argument is in pixels: 500 at 48 an hour is minute 625, taken down to the half hour at
  // 600. A half hour is 24 pixels, so 23.9 still belongs to the first.
  EXPECT_EQ(R::MezzOraSotto(500), 600);
  EXPECT_EQ(R::MezzOraSotto(23.9), 0);
}

// Without a separator, one or two digits are an hour, and with three or four the last two are the
// minutes: "930" is 9 * 60 + 30 = 570. After a colon or a point exactly two digits are needed, so
// "9:5" is refused rather than guessed. The last accepted time is 23:59, minute 1439.
TEST(VelCalendarioRegole, EditorTimesAsTyped) {
  const std::pair<const char*, std::optional<int>> casi[] = {
      {"9", 540},        {"09", 540},        {"9:30", 570},     {"9.30", 570},     {"930", 570},
      {"0930", 570},     {"  14:05 ", 845},  {"0", 0},          {"23:59", 1439},   {"2359", 1439},
      {"24:00", std::nullopt}, {"24", std::nullopt}, {"9:5", std::nullopt}, {"abc", std::nullopt},
      {"", std::nullopt},      {"9:60", std::nullopt}, {"12345", std::nullopt}, {":30", std::nullopt},
      {"9:30:00", std::nullopt}, {"-1", std::nullopt}, {"9 30", std::nullopt}, {"1a30", std::nullopt},
  };
  for (const auto& [testo, atteso] : casi) EXPECT_EQ(R::LeggiOra(testo), atteso) << "'" << testo << "'";
}

// With no reminder yet the proposal is 15. For 15 and 60 it is 120, the next choice above 60, and
// not the unused 30. A present value need not be on offer: 45 leads to 60. Above the largest
// choice the search starts again from the first unused one, and when all are taken 15 comes back
// although it is a duplicate.
TEST(VelCalendarioRegole, NextReminderTakesTheNextLargerChoiceElseTheFirstUnused) {
  const std::vector<int> offerti = {0, 5, 10, 15, 30, 60, 120, 1440, 10080};
  EXPECT_EQ(R::ProssimoAnticipo({}, offerti), 15);
  EXPECT_EQ(R::ProssimoAnticipo({15, 60}, offerti), 120);
  EXPECT_EQ(R::ProssimoAnticipo({10080}, offerti), 0);
  EXPECT_EQ(R::ProssimoAnticipo({10080, 0}, offerti), 5);
  EXPECT_EQ(R::ProssimoAnticipo({45}, offerti), 60);
  EXPECT_EQ(R::ProssimoAnticipo(offerti, offerti), 15);
}

TEST(VelCalendarioRegole, WhenLineWithPluralLeads) {
  auto occ = [](int64_t inizio, bool tuttoIlGiorno = false, std::optional<std::string> luogo = std::nullopt) {
    VelOccorrenza o;
    o.Inizio = inizio;
    o.Fine = inizio + TicksPerOra;
    o.TuttoIlGiorno = tuttoIlGiorno;
    o.Luogo = std::move(luogo);
    return o;
  };
  struct Caso {
    const char* nome;
    VelOccorrenza o;
    int64_t adesso;
    const char* atteso;
  } casi[] = {
      {"15 minutes", occ(L(2026, 3, 2, 10)), L(2026, 3, 2, 9, 45), "tra 15 minuti · 10:00"},
      {"one minute, singular", occ(L(2026, 3, 2, 10)), L(2026, 3, 2, 9, 59), "tra 1 minuto · 10:00"},
      {"under a minute", occ(L(2026, 3, 2, 10)), L(2026, 3, 2, 9, 59, 30), "adesso · 10:00"},
      {"already begun", occ(L(2026, 3, 2, 10)), L(2026, 3, 2, 10, 20), "adesso · 10:00"},
      {"2.5 hours round to 2", occ(L(2026, 3, 2, 12, 30)), L(2026, 3, 2, 10), "tra 2 ore · 12:30"},
      {"3.5 hours round to 4", occ(L(2026, 3, 2, 13, 30)), L(2026, 3, 2, 10), "tra 4 ore · 13:30"},
      {"tomorrow", occ(L(2026, 3, 3, 8, 30)), L(2026, 3, 2, 22), "domani · 08:30"},
      {"an hour before, across midnight", occ(L(2026, 3, 3, 8, 30)), L(2026, 3, 3, 7, 30), "tra 60 minuti · 08:30"},
      {"in three days", occ(L(2026, 3, 5, 10)), L(2026, 3, 2, 10), "gio 5 mar · 10:00"},
      {"all day today", occ(L(2026, 3, 2), true), L(2026, 3, 2, 9), "Tutto il giorno"},
      {"all day tomorrow with a place", occ(L(2026, 3, 3), true, "Sala blu"), L(2026, 3, 2, 9),
       "domani · Tutto il giorno · Sala blu"},
      {"empty place adds nothing", occ(L(2026, 3, 2, 10), false, ""), L(2026, 3, 2, 9, 45), "tra 15 minuti · 10:00"},
  };
  for (const auto& c : casi) EXPECT_EQ(R::Quando(c.o, c.adesso), c.atteso) << c.nome;
}

// There are four bands, stored as 0, 1, 5 and 9: 1 to 4 fall in 1, 6 to 9 in 9, and values outside
// 0 to 9 count as 0. When saving, the first argument is the old priority and the second the chosen
// band. A 3 stays 3 while band 1 is selected, so opening and saving an event doesn't flatten a
// finer value; choosing another band stores that band's number.
TEST(VelCalendarioRegole, ForeignPrioritiesKeepTheirValueWhileTheirBandStays) {
  const std::pair<int32_t, int> bande[] = {{0, 0}, {1, 1}, {2, 1}, {4, 1}, {5, 5}, {6, 9}, {8, 9}, {9, 9}, {-3, 0}, {12, 0}};
  for (const auto& [p, b] : bande) EXPECT_EQ(R::BandaPriorita(p), b) << p;
  EXPECT_EQ(R::PrioritaDaSalvare(3, 1), 3);
  EXPECT_EQ(R::PrioritaDaSalvare(7, 9), 7);
  EXPECT_EQ(R::PrioritaDaSalvare(3, 5), 5);
  EXPECT_EQ(R::PrioritaDaSalvare(7, 0), 0);
}

// The calls follow the mouse: Premi arms the chip, Muovi tells whether a drag is on, Bersaglio
// records the place under the pointer, and Rilascia gives the outcome and disarms.
TEST(VelCalendarioRegole, ChipOpensUnderSixPixelsAndDragsFromSix) {
  const int64_t inizio = L(2026, 3, 2, 10);
  VelStatoEtichetta s;
  s.Premi(100, 100);
  // The limit applies to each axis alone: 5 pixels both ways is about 7 along the diagonal and
  // still counts as a click.
  EXPECT_FALSE(s.Muovi(105, 95));
  EXPECT_EQ(s.Rilascia(inizio), VelStatoEtichetta::Esito::Apri);
  EXPECT_FALSE(s.Armata());

  s.Premi(100, 100);
  EXPECT_TRUE(s.Muovi(100, 106));
  EXPECT_TRUE(s.Muovi(101, 101));  // once dragging, every move asks the target
  s.Bersaglio(inizio);
  EXPECT_EQ(s.Rilascia(inizio), VelStatoEtichetta::Esito::Nulla) << "dropped on its own place";

  s.Premi(100, 100);
  EXPECT_TRUE(s.Muovi(94, 100));
  s.Bersaglio(inizio + TicksPerGiorno);
  EXPECT_EQ(s.Rilascia(inizio), VelStatoEtichetta::Esito::Sposta);
  // The target can still be read after the release, which is when a caller told to move the event
  // needs it.
  EXPECT_EQ(s.BersaglioAttuale(), inizio + TicksPerGiorno);

  s.Premi(100, 100);
  EXPECT_TRUE(s.Muovi(150, 100));
  s.Bersaglio(std::nullopt);
  EXPECT_EQ(s.Rilascia(inizio), VelStatoEtichetta::Esito::Nulla) << "no target";

  s.Premi(100, 100);
  EXPECT_TRUE(s.Muovi(150, 100));
  s.Bersaglio(inizio + TicksPerGiorno);
  // Losing the mouse capture cancels the drag, so the valid target set just before must not move
  // the event on a later release.
  s.PerdiCattura();
  EXPECT_FALSE(s.Armata());
  EXPECT_FALSE(s.Trascina());
  EXPECT_EQ(s.Rilascia(inizio), VelStatoEtichetta::Esito::Nulla) << "a release after the capture was lost";
  EXPECT_FALSE(s.Muovi(300, 300)) << "moves while idle do nothing";
}

TEST(VelCalendarioRegole, TitlesAndCultureFormats) {
  // The title names the last day shown, Sunday 8 March, and not the exclusive end of the range,
  // which is Monday the 9th.
  EXPECT_EQ(R::TitoloPeriodo(V::Settimana, L(2026, 3, 4)), "2 marzo – 8 marzo 2026");
  EXPECT_EQ(R::TitoloPeriodo(V::Mese, L(2026, 3, 4)), "Marzo 2026");
  EXPECT_EQ(R::TitoloPeriodo(V::Giorno, L(2026, 3, 4)), "Mercoledì 4 marzo 2026");
  EXPECT_EQ(R::TitoloPeriodo(V::Agenda, L(2026, 3, 4)), "Agenda");
  EXPECT_EQ(R::Maiuscola(""), "");
  // The first letter takes two bytes in UTF-8, so changing the case of the first byte alone would
  // not work.
  EXPECT_EQ(R::Maiuscola("èra"), "Èra");
  EXPECT_EQ(R::OraInvariante(L(2026, 3, 4, 7, 5)), "07:05");
  // A local reading on the night clocks go forward is written as it stands.
  EXPECT_EQ(R::Formatta(L(2026, 3, 29, 2, 30), "HH:mm"), "02:30");
}

TEST(VelCalendarioRegole, ShortTimesKeptPerMinuteFollowTheCulture) {
  // Seconds never show, the same minute on another day reads the same, a new culture reads anew.
  const std::pair<int64_t, const char*> casi[] = {{L(2026, 3, 4, 7, 5), "07:05"},
                                                  {L(2026, 3, 4, 7, 5) + 59 * TicksPerSecondo, "07:05"},
                                                  {L(2027, 11, 30, 7, 5), "07:05"},
                                                  {L(2026, 3, 4, 0, 0), "00:00"},
                                                  {L(2026, 3, 4, 23, 59) + 30 * TicksPerSecondo, "23:59"},
                                                  {L(2026, 3, 4, 13, 30), "13:30"}};
  for (const auto& [t, atteso] : casi) EXPECT_EQ(R::OraCorta(t), atteso) << atteso;
  // The function finds no translation for any key; what matters here is the language code. The
  // same 13:30 was read in Italian just before, so a text kept from then would show up as a wrong
  // result.
  WTranslate::Imposta("en", [](std::string_view) { return std::optional<std::string>(); });
  // A narrow no-break space stands before the day period in the English format; an ordinary space
  // would not compare equal.
  EXPECT_EQ(R::OraCorta(L(2026, 3, 4, 13, 30)), "1:30\u202fPM");
  EXPECT_EQ(R::OraCorta(L(2026, 3, 4, 7, 5)), "7:05\u202fAM");
  WTranslate::Imposta("it", [](std::string_view) { return std::optional<std::string>(); });
  EXPECT_EQ(R::OraCorta(L(2026, 3, 4, 13, 30)), "13:30");
}

// Two digits of year leave a mail of 2099 looking like one of 1999: every offered culture writes
// its short date with the year in full, in its own order and digits.
TEST(VelCalendarioRegole, ShortDateWritesTheYearInFull) {
  const std::pair<const char*, const char*> casi[] = {
      {"it", "01/01/2099"}, {"en", "1/1/2099"},   {"de", "01.01.2099"}, {"fr", "01/01/2099"},
      {"es", "1/1/2099"},   {"ru", "01.01.2099"}, {"ja", "2099/01/01"}, {"zh-Hans", "2099/1/1"},
      {"ar", "\u0661\u200f/\u0661\u200f/\u0662\u0660\u0669\u0669"}};
  for (const auto& [lingua, atteso] : casi) {
    WTranslate::Imposta(lingua, [](std::string_view) { return std::optional<std::string>(); });
    EXPECT_EQ(R::DataCorta(L(2099, 1, 1, 10, 0)), atteso) << lingua;
    // The search uses ASCII digits. Arabic writes the year with its own digits, so that is the one
    // language where "1999" must not be found.
    EXPECT_EQ(R::DataCorta(L(1999, 1, 1, 10, 0)).find("1999") != std::string::npos, std::string(lingua) != "ar")
        << lingua;
  }
  // Imposta stays in force after the test ends, so Italian is set again for whatever runs next in
  // the process.
  WTranslate::Imposta("it", [](std::string_view) { return std::optional<std::string>(); });
  // The second argument replaces a run of exactly two "y". Runs of one, three or four stay as they
  // are, and so does text in quotes: in "'yy' dd/MM/yy" only the last pair changes.
  const std::pair<const char*, const char*> schemi[] = {
      {"dd/MM/yy", "dd/MM/y"},          {"d.M.y", "d.M.y"},       {"yyyy/MM/dd", "yyyy/MM/dd"},
      {"'yy' dd/MM/yy", "'yy' dd/MM/y"}, {"yyy", "yyy"},           {"", ""},
      {"dd/MM/yy, HH:mm", "dd/MM/y, HH:mm"}};
  for (const auto& [schema, atteso] : schemi) EXPECT_EQ(velformatodata::AnnoPieno(schema, "y"), atteso) << schema;
}

}  // namespace velcalendarioregoletest
