/*
 * Checks the reading and writing of mail dates. Tables pair a written date with the expected clock
 * time and offset, or with no value when the text must be refused; a second table covers the zone
 * names. The last test writes dates out and reads them back, so that the two directions stay in
 * agreement.
 */
#include "mail/model/WMailDate.h"

#include <gtest/gtest.h>

namespace {

// The expected value as written: civil clock time at the offset.
std::optional<WDataOraOffset> D(int a, int me, int g, int h, int mi, int s, int offset) {
  // Ticks hold the local clock time, not UTC: 09:07 at +0100 and 09:07 at -0500 have equal Ticks
  // and differ only in the offset. The result is optional so that it can stand beside nullopt in
  // the table.
  return WDataOraOffset{WTempo::Ticks(WDataCivile{a, me, g, h, mi, s, 0}), offset};
}

// Used only in failure messages, where a raw tick count would tell the reader nothing. It accepts
// an empty value because a refused date is printed too.
std::string Mostra(const std::optional<WDataOraOffset>& d) {
  if (!d) return "(nessuna)";
  const auto c = WTempo::Civile(d->Ticks);
  char b[64];
  std::snprintf(b, sizeof b, "%04d-%02d-%02d %02d:%02d:%02d %+d", c.Anno, c.Mese, c.Giorno, c.Ora, c.Minuto,
                c.Secondo, d->OffsetMinuti);
  return b;
}

TEST(WMailDate, Analizza) {
  // The same moment for the many rows that differ only in form: with or without weekday, with
  // comments, full month names, a fraction of a second that is dropped, or a two-digit year.
  const auto base = D(2026, 1, 5, 9, 7, 3, 60);
  // Years below 50 count from 2000 and those from 50 to 99 from 1900, so 49 is 2049 and 50 is
  // 1950; "0001" likewise reads as 2001. Second 60 becomes 59 and unreadable seconds become 0, but
  // hour 24 or a day the month lacks refuses the whole date. The last day of 9999 at 23:30 -0100
  // is refused because in UTC it falls in the year 10000.
  const struct {
    const char* testo;
    std::optional<WDataOraOffset> atteso;
  } casi[] = {
      {"Mon, 05 Jan 2026 09:07:03 +0100", base},
      {"05 Jan 2026 09:07:03 +0100", base},
      {"Mon, 05, Jan 2026 09:07:03 +0100", base},
      {"Mon, 05 Jan 2026 09:07:03 +0100 (CET)", base},
      {"Mon, 5 Jan 2026 09:07:03 +0100", base},
      {"Mon (lunedi (proprio)), 5 Jan 2026 09:07:03 +0100", base},
      {"Mon, Jan 5 2026 09:07:03 +0100", base},
      {"Monday, 5 January 2026 09:07:03 +0100", base},
      {"5 Jan 2026 09:07:03.250 +0100", base},
      {"5 Jan 2026 9:07:03 CET", base},
      {"5 Jan 26 09:07:03 +0100", base},
      {"5 Jan 99 09:07 GMT", D(1999, 1, 5, 9, 7, 0, 0)},
      {"5 Jan 49 09:07 GMT", D(2049, 1, 5, 9, 7, 0, 0)},
      {"5 Jan 50 09:07 GMT", D(1950, 1, 5, 9, 7, 0, 0)},
      {"5 Jan -5 09:07 GMT", D(1995, 1, 5, 9, 7, 0, 0)},
      {"5 Jan 2026 09:07:60 GMT", D(2026, 1, 5, 9, 7, 59, 0)},
      {"5 Jan 2026 09:07:xx GMT", D(2026, 1, 5, 9, 7, 0, 0)},
      {"5 Jan 2026 09:07:03 EST", D(2026, 1, 5, 9, 7, 3, -300)},
      {"5 Jan 2026 09:07:03 est", D(2026, 1, 5, 9, 7, 3, -300)},
      {"5 Jan 2026 09:07:03 PDT", D(2026, 1, 5, 9, 7, 3, -420)},
      {"5 Jan 2026 09:07:03 CEST", D(2026, 1, 5, 9, 7, 3, 120)},
      {"5 Jan 2026 09:07:03 XYZ", D(2026, 1, 5, 9, 7, 3, 0)},
      {"5 Jan 2026 09:07:03", D(2026, 1, 5, 9, 7, 3, 0)},
      {"5 Jan 2026 09:07:03 -0330", D(2026, 1, 5, 9, 7, 3, -210)},
      // A numeric zone beyond fourteen hours counts as UTC on either side of Greenwich.
      {"5 Jan 2026 09:07:03 +9999", D(2026, 1, 5, 9, 7, 3, 0)},
      {"5 Jan 2026 09:07:03 -9999", D(2026, 1, 5, 9, 7, 3, 0)},
      {"5 Jan 2026 09:07:03 +1400", D(2026, 1, 5, 9, 7, 3, 840)},
      {"5 Jan 2026 09:07:03 -1400", D(2026, 1, 5, 9, 7, 3, -840)},
      {"29 Feb 2024 00:00:00 +0000", D(2024, 2, 29, 0, 0, 0, 0)},
      {"31 Apr 2026 10:00:00 +0000", std::nullopt},
      {"29 Feb 2025 10:00:00 +0000", std::nullopt},
      {"5 Jan 2026 24:00:00 +0000", std::nullopt},
      // Fallback forms.
      {"2026-01-05T09:07:03Z", D(2026, 1, 5, 9, 7, 3, 0)},
      {"2026-01-05T09:07:03+01:00", base},
      {"2026-01-05 09:07:03", D(2026, 1, 5, 9, 7, 3, 0)},
      {"2026-01-05", D(2026, 1, 5, 0, 0, 0, 0)},
      {"5 Jan 2026", D(2026, 1, 5, 0, 0, 0, 0)},
      {"01/05/2026 09:07", D(2026, 1, 5, 9, 7, 0, 0)},
      {"Mon Jan  5 09:07:03 2026", D(2026, 1, 5, 9, 7, 3, 0)},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"nessuna data qui", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"31 Dec 9999 23:30 -0100", std::nullopt},
      {"1 Jan 0001 00:30 +0100", D(2001, 1, 1, 0, 30, 0, 60)},
  };
  for (const auto& c : casi) {
    const auto r = WMailDate::Analizza(c.testo);
    EXPECT_EQ(r.has_value(), c.atteso.has_value()) << c.testo << " -> " << Mostra(r);
    // The fields are compared only when both sides have a value; a mismatch in presence was
    // already reported above, and reading an empty optional must be avoided.
    if (r && c.atteso) {
      EXPECT_EQ(r->Ticks, c.atteso->Ticks) << c.testo << " -> " << Mostra(r);
      EXPECT_EQ(r->OffsetMinuti, c.atteso->OffsetMinuti) << c.testo << " -> " << Mostra(r);
    }
  }
}

// Names match in any letter case. An unknown one such as IST counts as UTC instead of refusing the
// date, and letters after a numeric zone are ignored.
TEST(WMailDate, TabellaDeiFusi) {
  const struct {
    const char* nome;
    int minuti;
  } fusi[] = {{"UT", 0},     {"UTC", 0},    {"GMT", 0},    {"Z", 0},      {"WET", 0},    {"EST", -300},
              {"EDT", -240}, {"CST", -360}, {"CDT", -300}, {"MST", -420}, {"MDT", -360}, {"PST", -480},
              {"PDT", -420}, {"CET", 60},   {"MET", 60},   {"BST", 60},   {"WEST", 60},  {"CEST", 120},
              {"MEST", 120}, {"cest", 120}, {"Gmt", 0},    {"IST", 0},    {"+0530", 330}, {"-0000", 0},
              {"+0100xyz", 60}};
  for (const auto& f : fusi) {
    const auto r = WMailDate::Analizza(std::string("Tue, 6 Jan 2026 12:00:00 ") + f.nome);
    ASSERT_TRUE(r.has_value()) << f.nome;
    EXPECT_EQ(r->OffsetMinuti, f.minuti) << f.nome;
    // The zone must change the offset alone: the clock time stays at 12:00 for each row.
    EXPECT_EQ(r->Ticks, D(2026, 1, 6, 12, 0, 0, 0)->Ticks) << f.nome;
  }
}

TEST(WMailDate, Scrittura) {
  EXPECT_EQ(WMailDate::DataIntestazione(*D(2026, 1, 5, 9, 7, 3, 60)), "Mon, 05 Jan 2026 09:07:03 +0100");
  EXPECT_EQ(WMailDate::DataIntestazione(*D(2026, 1, 5, 9, 7, 3, -210)), "Mon, 05 Jan 2026 09:07:03 -0330");
  EXPECT_EQ(WMailDate::Fuso(0), "+0000");
  // The hours are zero here, so a sign taken from them would be lost; it has to come from the
  // whole offset.
  EXPECT_EQ(WMailDate::Fuso(-30), "-0030");
  EXPECT_EQ(WMailDate::Fuso(840), "+1400");
  // What is written reads back as the same instant and offset.
  for (int offset : {-840, -210, 0, 60, 345, 840}) {
    // The offsets include both ends of the accepted range, 14 hours either way, and one with odd
    // minutes: 345 is +0545. So close to midnight on the last day of the year, a negative offset
    // puts the UTC date in the next year, which must not leak into the written date.
    const auto d = *D(2031, 12, 31, 23, 59, 58, offset);
    const auto r = WMailDate::Analizza(WMailDate::DataIntestazione(d));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->Ticks, d.Ticks);
    EXPECT_EQ(r->OffsetMinuti, offset);
  }
}

}  // namespace
