/*
 * Checks recurrence rules in two ways: reading rule text and writing it back in normal form, and
 * expanding a rule into the list of its occurrences. The expansion tests go through one helper
 * that parses the rule, runs the expansion and turns each instant into text, so expected values
 * are readable strings such as "20240306T090000". Tables hold the ordinary cases. Separate tests
 * cover the end of the supported date range and windows that begin long after the series does.
 */
#include "groupware/calendar/WRecurrenceRule.h"

#include <gtest/gtest.h>

namespace {

// Hour and minute default to 0, so a bare date means midnight. This matters for end bounds: with
// an end of 31 March, an occurrence at 09:00 that day is already too late.
int64_t TRecurrenceRule(int a, int me, int g, int o = 0, int mi = 0) { return WTempo::Ticks(WDataCivile{a, me, g, o, mi, 0, 0}); }

std::string Testo(int64_t t) { return WCalTesto(t); }

// A rule that does not parse is recorded as a failure and gives an empty list, so a table loop
// goes on to its next row. EXPECT is needed here because the ASSERT macros work only in functions
// returning void.
std::vector<std::string> Espandi(const char* regola, int64_t inizio, int64_t fine, int64_t massimo = 1000,
                                 std::optional<int64_t> limite = std::nullopt,
                                 std::optional<int64_t> da = std::nullopt) {
  auto r = WRecurrenceRule::Analizza(regola);
  EXPECT_TRUE(r) << regola;
  std::vector<std::string> v;
  if (!r) return v;
  for (int64_t t : WRecurrence::Espandi(*r, inizio, fine, massimo, limite, da)) v.push_back(Testo(t));
  return v;
}

using V = std::vector<std::string>;

// The start is always the first result, even when it does not fit the rule: BYDAY=-1FR from Monday
// 1 January 2024 yields 1 January, then the last Fridays. Months or years lacking the day are
// skipped, not moved to a nearby day, so a monthly rule from 31 January goes straight to 31 March.
TEST(WRecurrenceRule, Espansione) {
  struct Caso {
    const char* regola;
    int64_t inizio, fine;
    // Caps the number of results with the start included, so a maximum of 1 leaves the start
    // alone.
    int64_t massimo;
    V attesi;
  } casi[] = {
      // From a Wednesday: the start, then Monday and Wednesday; the Monday before is not produced.
      {"FREQ=WEEKLY;BYDAY=MO,WE",
       TRecurrenceRule(2024, 3, 6, 9),
       TRecurrenceRule(2024, 3, 19),
       100,
       {"20240306T090000", "20240311T090000", "20240313T090000", "20240318T090000"}},
      // Every other week, weeks counted from the Sunday before the start (a Monday).
      {"FREQ=WEEKLY;INTERVAL=2;WKST=SU;BYDAY=MO,SU",
       TRecurrenceRule(2024, 3, 4, 9),
       TRecurrenceRule(2024, 3, 31),
       100,
       {"20240304T090000", "20240317T090000", "20240318T090000"}},
      {"FREQ=MONTHLY",
       TRecurrenceRule(2024, 1, 31, 8),
       TRecurrenceRule(2024, 8, 1),
       100,
       {"20240131T080000", "20240331T080000", "20240531T080000", "20240731T080000"}},
      {"FREQ=MONTHLY;BYDAY=-1FR",
       TRecurrenceRule(2024, 1, 1, 8),
       TRecurrenceRule(2024, 4, 1),
       100,
       {"20240101T080000", "20240126T080000", "20240223T080000", "20240329T080000"}},
      {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
       TRecurrenceRule(2024, 1, 31, 8),
       TRecurrenceRule(2024, 5, 1),
       100,
       {"20240131T080000", "20240229T080000", "20240329T080000", "20240430T080000"}},
      {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
       TRecurrenceRule(2020, 1, 1, 2),
       TRecurrenceRule(2023, 1, 1),
       100,
       {"20200101T020000", "20200329T020000", "20210328T020000", "20220327T020000"}},
      {"FREQ=YEARLY;BYDAY=20MO",
       TRecurrenceRule(2024, 1, 1),
       TRecurrenceRule(2026, 1, 1),
       100,
       {"20240101T000000", "20240513T000000", "20250519T000000"}},
      {"FREQ=YEARLY",
       TRecurrenceRule(2024, 2, 29, 12),
       TRecurrenceRule(2033, 1, 1),
       100,
       {"20240229T120000", "20280229T120000", "20320229T120000"}},
      {"FREQ=DAILY;COUNT=3",
       TRecurrenceRule(2024, 1, 1, 7),
       TRecurrenceRule(2025, 1, 1),
       100,
       {"20240101T070000", "20240102T070000", "20240103T070000"}},
      {"FREQ=DAILY;COUNT=1", TRecurrenceRule(2024, 1, 1, 7), TRecurrenceRule(2025, 1, 1), 100, {"20240101T070000"}},
      {"FREQ=DAILY;UNTIL=20240103",
       TRecurrenceRule(2024, 1, 1, 7),
       TRecurrenceRule(2025, 1, 1),
       100,
       {"20240101T070000", "20240102T070000", "20240103T070000"}},
      {"FREQ=DAILY;UNTIL=20240102T070000",
       TRecurrenceRule(2024, 1, 1, 7),
       TRecurrenceRule(2025, 1, 1),
       100,
       {"20240101T070000", "20240102T070000"}},
      {"FREQ=DAILY", TRecurrenceRule(2024, 1, 1, 7), TRecurrenceRule(2025, 1, 1), 1, {"20240101T070000"}},
      {"FREQ=HOURLY", TRecurrenceRule(2024, 1, 1, 7), TRecurrenceRule(2025, 1, 1), 100, {"20240101T070000"}},
      // 31 February never comes: the rule ends after its empty periods, without running away.
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=31", TRecurrenceRule(2024, 1, 1), TRecurrenceRule(9999, 12, 31), 100, {"20240101T000000"}},
      // A start after the end produces nothing at all.
      {"FREQ=DAILY", TRecurrenceRule(2024, 1, 2), TRecurrenceRule(2024, 1, 1), 100, {}},
  };
  // UNTIL is inclusive. With a time it admits an occurrence at exactly that instant; as a bare
  // date it admits the whole day, so UNTIL=20240103 keeps 3 January at 07:00.
  for (const auto& c : casi) EXPECT_EQ(Espandi(c.regola, c.inizio, c.fine, c.massimo), c.attesi) << c.regola;
}

// Reading is lenient and writing is canonical. Bad list items are dropped one at a time, as
// BYMONTH=13,2 becomes BYMONTH=2, while an unusable INTERVAL, COUNT, UNTIL or WKST is left out
// without rejecting the rule. An interval of 1 is the default and is not written.
TEST(WRecurrenceRule, LetturaEScrittura) {
  struct Caso {
    const char* testo;
    const char* scritto;
  } casi[] = {
      {"FREQ=weekly;byday=mo;interval=1", "FREQ=WEEKLY;BYDAY=MO"},
      {"FREQ=DAILY;INTERVAL=0;COUNT=0", "FREQ=DAILY"},
      {"FREQ=MONTHLY;BYMONTH=13,2;BYMONTHDAY=0,-1,32", "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=-1"},
      {"FREQ=MONTHLY;BYDAY=+2TU,XX,1,-1su,+-1MO", "FREQ=MONTHLY;BYDAY=2TU,-1SU,MO"},
      {"FREQ=WEEKLY;WKST=XX", "FREQ=WEEKLY"},
      {"FREQ=WEEKLY;WKST=su", "FREQ=WEEKLY;WKST=SU"},
      {" FREQ = YEARLY ; UNTIL=20301231T235959Z;;=x;y;BYSETPOS=1,-1,0;BYYEARDAY=366,367",
       "FREQ=YEARLY;UNTIL=20301231T235959Z;BYYEARDAY=366;BYSETPOS=1,-1"},
      {"FREQ=DAILY;INTERVAL= +3 ;COUNT=5;UNTIL=garbage", "FREQ=DAILY;INTERVAL=3;COUNT=5"},
  };
  // Parts come out in a fixed order whatever the input order: BYSETPOS read before BYYEARDAY is
  // written after it.
  for (const auto& c : casi) {
    auto r = WRecurrenceRule::Analizza(c.testo);
    ASSERT_TRUE(r) << c.testo;
    EXPECT_EQ(r->ToString(), c.scritto) << c.testo;
  }
  // FREQ is the one part a rule cannot do without.
  EXPECT_FALSE(WRecurrenceRule::Analizza("INTERVAL=2;COUNT=3"));
  EXPECT_FALSE(WRecurrenceRule::Analizza(""));
}

// Each expansion here gets INT64_MAX as its end, so only the rule itself or the limit of year 9999
// can stop it. A size of 1 means the start alone was produced.
TEST(WRecurrenceRule, PeriodiNonEsconoDall9999) {
  // Huge intervals, UNTIL in 9999 and starts in the last year stop before the end of the range.
  EXPECT_EQ(Espandi("FREQ=YEARLY;INTERVAL=2147483647", TRecurrenceRule(9000, 1, 1), INT64_MAX).size(), 1u);
  // The interval is the largest 32-bit signed value, so adding it to a year or month count in 32
  // bits would overflow.
  EXPECT_EQ(Espandi("FREQ=MONTHLY;INTERVAL=2147483647", TRecurrenceRule(9000, 1, 1), INT64_MAX).size(), 1u);
  EXPECT_EQ(Espandi("FREQ=WEEKLY;INTERVAL=2147483647", TRecurrenceRule(9000, 1, 1), INT64_MAX).size(), 1u);
  EXPECT_EQ(Espandi("FREQ=DAILY;INTERVAL=2147483647", TRecurrenceRule(9000, 1, 1), INT64_MAX).size(), 1u);
  auto v = Espandi("FREQ=DAILY;UNTIL=99991231T235959", TRecurrenceRule(9999, 12, 29, 10), INT64_MAX);
  EXPECT_EQ(v, (V{"99991229T100000", "99991230T100000", "99991231T100000"}));
  // 30 February never exists, so the walk has to give up on empty periods without an occurrence to
  // stop it.
  EXPECT_EQ(Espandi("FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", TRecurrenceRule(9000, 1, 1), INT64_MAX).size(), 1u);
}

// The last argument opens the window: occurrences before it are left out, except the start, and do
// not use up the maximum. From 1 January 2019 to 1 March 2024 there are 1886 days, far beyond the
// maximum of 20.
TEST(WRecurrenceRule, FinestraSaltaIPeriodiPrecedenti) {
  // A daily series begun five years earlier still shows inside this window, with a maximum of 20.
  auto v = Espandi("FREQ=DAILY", TRecurrenceRule(2019, 1, 1, 9), TRecurrenceRule(2024, 3, 4), 20, std::nullopt, TRecurrenceRule(2024, 3, 1));
  EXPECT_EQ(v, (V{"20190101T090000", "20240301T090000", "20240302T090000", "20240303T090000"}));
  // The same periods and positions as a walk from the start.
  const char* regole[] = {"FREQ=WEEKLY;INTERVAL=3;BYDAY=TU,FR",
                          "FREQ=MONTHLY;INTERVAL=5;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=2,-1",
                          "FREQ=YEARLY;INTERVAL=3;BYMONTH=2;BYMONTHDAY=29", "FREQ=DAILY;INTERVAL=7"};
  // Skipping ahead must keep the phase of INTERVAL. The three-yearly 29 February rule shows it:
  // 1990 plus 30 is 2020, a leap year on the cycle, so that date must appear in the window.
  for (const char* r : regole) {
    V tutto = Espandi(r, TRecurrenceRule(1990, 2, 28, 9), TRecurrenceRule(2030, 1, 1), 1'000'000);
    V finestra = Espandi(r, TRecurrenceRule(1990, 2, 28, 9), TRecurrenceRule(2030, 1, 1), 1'000'000, std::nullopt, TRecurrenceRule(2020, 1, 1));
    V atteso{tutto.front()};
    // The expected list is the start plus whatever the full walk gives from 2020 on. Comparing
    // strings is enough because the fixed-width text sorts in time order.
    for (const auto& s : tutto)
      if (s >= "20200101T000000") atteso.push_back(s);
    EXPECT_EQ(finestra, atteso) << r;
  }
  // COUNT still counts from the first start.
  EXPECT_EQ(Espandi("FREQ=DAILY;COUNT=5", TRecurrenceRule(2024, 1, 1, 9), TRecurrenceRule(2025, 1, 1), 100, std::nullopt, TRecurrenceRule(2024, 1, 4)),
            (V{"20240101T090000", "20240104T090000", "20240105T090000"}));
  // A maximum of 1 still yields the first start alone.
  EXPECT_EQ(Espandi("FREQ=DAILY", TRecurrenceRule(2019, 1, 1, 9), TRecurrenceRule(2024, 3, 4), 1, std::nullopt, TRecurrenceRule(2024, 3, 1)),
            (V{"20190101T090000"}));
}

}  // namespace
