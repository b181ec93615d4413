/*
 * Feeds iCalendar text to WCalEspansione::Occorrenze and compares the occurrences that come back
 * inside a time window. A calendar is built as a string, parsed into its events and its zone
 * definitions, then expanded between two instants with a maximum number of starts. Most checks
 * turn the result into short strings of UTC start and title, so order, dropped entries and
 * duplicates show up in one comparison. The expected values assume that the local zone is Rome,
 * which matters for all-day events and local days.
 */
#include "groupware/calendar/WCalEspansione.h"

#include <gtest/gtest.h>

#include "foundation/base/WErrore.h"
#include "groupware/calendar/WCalFusi.h"

namespace {

// Ticks of a civil reading with no zone applied, so the same helper serves for wall-clock values
// such as Muro and for UTC values; the caller decides which one it means.
int64_t T(int a, int me, int g, int o = 0, int mi = 0) { return WTempo::Ticks(WDataCivile{a, me, g, o, mi, 0, 0}); }
WDataOraOffset Utc(int a, int me, int g, int o = 0, int mi = 0) { return {T(a, me, g, o, mi), 0}; }

// Events and zones of one parsed calendar, kept together because the expansion needs both: a TZID
// in an event may name a VTIMEZONE of the same text.
struct Serie {
  std::vector<std::shared_ptr<const WCalEvento>> eventi;
  WCalFusi fusi;
};

// Only the first root is read, and at(0) throws if the text holds none. Zones are taken from the
// whole calendar, so a VTIMEZONE may stand after the events that use it.
Serie Leggi(const std::string& testo) {
  Serie s;
  auto radici = WICal::Analizza(testo);
  s.fusi = WCalFusi::Da(*radici.at(0));
  for (const auto& ev : radici.at(0)->FigliDi("VEVENT"))
    s.eventi.push_back(std::make_shared<const WCalEvento>(WCalEvento::DaComponente(ev)));
  return s;
}

// The body must end with its own CRLF, because END:VCALENDAR is joined straight to it.
std::string Cal(const std::string& corpo) { return "BEGIN:VCALENDAR\r\n" + corpo + "END:VCALENDAR\r\n"; }

// "yyyyMMddTHHmmss" of each occurrence's UTC start, with the title.
std::vector<std::string> Inizi(const std::vector<WCalOccorrenza>& v) {
  // The order of the result is kept, not sorted here, so a comparison with this list also checks
  // the order of the expansion.
  std::vector<std::string> r;
  for (const auto& o : v) r.push_back(WCalTesto(o.Inizio.UtcTicks()) + " " + o.Evento->Titolo);
  return r;
}

using V = std::vector<std::string>;

// One UID with a master and three overrides. The rule gives 5, 12, 19 and 26 January, 2 and 9
// February. EXDATE removes the 12th although it holds a date and no time, the 19th is moved to
// 10:00 and the cancelled 2 February disappears. Removed starts still use up COUNT, so the series
// ends on 9 February.
TEST(WCalEspansione, SostitutiEsclusioniAggiunte) {
  Serie s = Leggi(
      Cal("BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Serie\r\nDTSTART;TZID=Europe/Rome:20240105T090000\r\nDURATION:PT1H\r\n"
          "RRULE:FREQ=WEEKLY;COUNT=6\r\nEXDATE;VALUE=DATE:20240112\r\nRDATE:20240126T090000\r\n"
          "RDATE:20240127T080000Z\r\nEND:VEVENT\r\n"
          "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Spostata\r\nRECURRENCE-ID;TZID=Europe/Rome:20240119T090000\r\n"
          "DTSTART;TZID=Europe/Rome:20240119T100000\r\nDURATION:PT1H\r\nEND:VEVENT\r\n"
          "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Annullata\r\nRECURRENCE-ID;TZID=Europe/Rome:20240202T090000\r\n"
          "DTSTART;TZID=Europe/Rome:20240202T090000\r\nSTATUS:CANCELLED\r\nEND:VEVENT\r\n"
          "BEGIN:VEVENT\r\nUID:a\r\nSUMMARY:Mai prodotta\r\nRECURRENCE-ID;TZID=Europe/Rome:20240110T090000\r\n"
          "DTSTART;TZID=Europe/Rome:20240110T090000\r\nEND:VEVENT\r\n"));
  auto v = WCalEspansione::Occorrenze(s.eventi, s.fusi, Utc(2024, 1, 1), Utc(2024, 3, 1), 2000);
  // The override for 10 January appears although the rule has no start that day. The RDATE of 26
  // January coincides with a start of the rule and is listed once. The one of 27 January, 08:00Z,
  // becomes 08:00 in Rome, hence 07:00 UTC.
  EXPECT_EQ(Inizi(v), (V{"20240105T080000 Serie", "20240110T080000 Mai prodotta", "20240119T090000 Spostata",
                         "20240126T080000 Serie", "20240127T070000 Serie", "20240209T080000 Serie"}));
  // An RDATE in UTC is read in the master's zone; the override keeps the old wall-clock reading.
  EXPECT_EQ(v[2].Muro, T(2024, 1, 19, 9));
  // The key joins the UID and a UTC time: 09:00 in Rome in January is 08:00 UTC.
  EXPECT_EQ(v[0].Chiave(), "a|20240105T080000");
}

// First and last local day of an occurrence, for all-day and timed events, with ends that are
// missing, equal to the start or before it.
TEST(WCalEspansione, GiorniLocali) {
  Serie s =
      Leggi(Cal("BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:Tre "
                "giorni\r\nDTSTART;VALUE=DATE:20240310\r\nDTEND;VALUE=DATE:20240312\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:2\r\nSUMMARY:Un giorno\r\nDTSTART;VALUE=DATE:20240310\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:3\r\nSUMMARY:Stesso\r\nDTSTART;VALUE=DATE:20240310\r\nDTEND;VALUE=DATE:"
                "20240310\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:4\r\nSUMMARY:notte\r\nDTSTART;TZID=Europe/Rome:20240310T220000\r\n"
                "DTEND;TZID=Europe/Rome:20240311T020000\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:5\r\nSUMMARY:Mezzanotte\r\nDTSTART;TZID=Europe/Rome:20240310T220000\r\n"
                "DTEND;TZID=Europe/Rome:20240311T000000\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:6\r\nSUMMARY:Rovescio\r\nDTSTART;VALUE=DATE:20240310\r\nDTEND;VALUE=DATE:"
                "20240308\r\nEND:VEVENT\r\n"));
  auto v = WCalEspansione::Occorrenze(s.eventi, s.fusi, Utc(2024, 3, 1), Utc(2024, 4, 1), 2000);
  // Stops the test here on a wrong count, since v[4] and v[5] are read below.
  ASSERT_EQ(v.size(), 6u);
  std::map<std::string, std::pair<int64_t, int64_t>> giorni;
  for (const auto& o : v) giorni[o.Evento->Titolo] = {o.GiornoInizio, o.GiornoFine};
  // DTEND is exclusive for dates: an end of 12 March makes 11 March the last day.
  EXPECT_EQ(giorni["Tre giorni"], std::make_pair(T(2024, 3, 10), T(2024, 3, 11)));
  EXPECT_EQ(giorni["Un giorno"], std::make_pair(T(2024, 3, 10), T(2024, 3, 10)));
  EXPECT_EQ(giorni["Stesso"], std::make_pair(T(2024, 3, 10), T(2024, 3, 10)));
  EXPECT_EQ(giorni["notte"], std::make_pair(T(2024, 3, 10), T(2024, 3, 11)));
  // An end at exactly midnight does not touch the new day, while "notte", which ends at 02:00,
  // reaches 11 March.
  EXPECT_EQ(giorni["Mezzanotte"], std::make_pair(T(2024, 3, 10), T(2024, 3, 10)));
  // An end two days before the start is treated as a single day, so the last day never precedes
  // the first here.
  EXPECT_EQ(giorni["Rovescio"], std::make_pair(T(2024, 3, 10), T(2024, 3, 10)));
  // Same start: ordered by title without regard to case.
  V titoli;
  for (const auto& o : v)
    if (o.TuttoIlGiorno) titoli.push_back(o.Evento->Titolo);
  EXPECT_EQ(titoli, (V{"Rovescio", "Stesso", "Tre giorni", "Un giorno"}));
  // The timed events start at 22:00 and so follow the four all-day ones, which start at midnight;
  // between the two the title decides.
  EXPECT_EQ(v[4].Evento->Titolo, "Mezzanotte");
  EXPECT_EQ(v[5].Evento->Titolo, "notte");
}

// The window includes its start and excludes its end. An event without length at W0 is in, one at
// W1 is out. One that ends at W0 is out, but a single second beyond it is enough to bring it in.
TEST(WCalEspansione, BordiDellaFinestra) {
  Serie s =
      Leggi(Cal("BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:A W0\r\nDTSTART:20240301T000000Z\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:2\r\nSUMMARY:A W1\r\nDTSTART:20240302T000000Z\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:3\r\nSUMMARY:Finisce a "
                "W0\r\nDTSTART:20240229T230000Z\r\nDTEND:20240301T000000Z\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:4\r\nSUMMARY:Attraversa "
                "W0\r\nDTSTART:20240229T230000Z\r\nDTEND:20240301T000001Z\r\nEND:VEVENT\r\n"));
  auto v = WCalEspansione::Occorrenze(s.eventi, s.fusi, Utc(2024, 3, 1), Utc(2024, 3, 2), 2000);
  EXPECT_EQ(Inizi(v), (V{"20240229T230000 Attraversa W0", "20240301T000000 A W0"}));
  // An all-day event on the day the clocks go forward ends at the next local midnight: it stays out
  // of a window that begins then.
  Serie g = Leggi(Cal("BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:Pasqua\r\nDTSTART;VALUE=DATE:20240331\r\nEND:VEVENT\r\n"));
  // Midnight of 1 April at +120 minutes, that is 22:00 UTC on 31 March. The day has 23 hours:
  // adding a fixed 24 to its start, 23:00 UTC on 30 March, would end it an hour late and let it
  // into this window.
  WDataOraOffset aprile{T(2024, 4, 1), 120};
  EXPECT_TRUE(WCalEspansione::Occorrenze(g.eventi, g.fusi, aprile, Utc(2024, 5, 1), 2000).empty());
  auto marzo = WCalEspansione::Occorrenze(g.eventi, g.fusi, Utc(2024, 3, 1), aprile, 2000);
  ASSERT_EQ(marzo.size(), 1u);
  EXPECT_EQ(marzo[0].Fine, aprile);
}

// UNTIL in UTC against a master with a zone. The limit 08:00Z is 09:00 in the zone defined by the
// calendar, exactly the third start, which is kept because the limit is inclusive. Comparing 09:00
// with a bare 08:00 would lose it.
TEST(WCalEspansione, UntilUtcNelFusoDelMaster) {
  const char* zona =
      "BEGIN:VTIMEZONE\r\nTZID:Roma\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\n"
      "TZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
      "DTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
      "END:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  Serie s = Leggi(Cal(std::string(zona) + "BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:U\r\nDTSTART;TZID=Roma:20240108T090000\r\n"
                                          "RRULE:FREQ=DAILY;UNTIL=20240110T080000Z\r\nEND:VEVENT\r\n"));
  auto v = WCalEspansione::Occorrenze(s.eventi, s.fusi, Utc(2024, 1, 1), Utc(2024, 2, 1), 2000);
  EXPECT_EQ(Inizi(v), (V{"20240108T080000 U", "20240109T080000 U", "20240110T080000 U"}));
  // A UTC master stops at its UTC limit, whatever the local zone: a series cut one second before
  // its third start keeps two.
  Serie u = Leggi(Cal("BEGIN:VEVENT\r\nUID:2\r\nSUMMARY:Z\r\nDTSTART:20240108T090000Z\r\n"
                      "RRULE:FREQ=DAILY;UNTIL=20240110T085959Z\r\nEND:VEVENT\r\n"));
  auto w = WCalEspansione::Occorrenze(u.eventi, u.fusi, Utc(2024, 1, 1), Utc(2024, 2, 1), 2000);
  // Reading the limit in Rome's time would give 09:59:59 and let the third start, at 09:00,
  // through.
  EXPECT_EQ(Inizi(w), (V{"20240108T090000 Z", "20240109T090000 Z"}));
}

// The maximum must not be used up by starts that lie before the window, or a long-running series
// would vanish from the present.
TEST(WCalEspansione, SerieIniziataAnniPrima) {
  // Begun more than five years before the window (over 2000 daily starts): still shown this week.
  Serie s =
      Leggi(Cal("BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:Ogni giorno\r\nDTSTART;TZID=Europe/Rome:20150301T090000\r\n"
                "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\n"
                "BEGIN:VEVENT\r\nUID:2\r\nSUMMARY:Ogni settimana\r\nDTSTART;TZID=Europe/Rome:19800304T090000\r\n"
                "RRULE:FREQ=WEEKLY;BYDAY=MO\r\nEND:VEVENT\r\n"));
  auto v = WCalEspansione::Occorrenze(s.eventi, s.fusi, Utc(2024, 3, 4), Utc(2024, 3, 6), 2000);
  EXPECT_EQ(Inizi(v),
            (V{"20240304T080000 Ogni giorno", "20240304T080000 Ogni settimana", "20240305T080000 Ogni giorno"}));
  // With a maximum of 1: only the first start of each series.
  auto primo = WCalEspansione::Occorrenze(s.eventi, s.fusi, Utc(1980, 1, 1), Utc(2030, 1, 1), 1);
  // 4 March 1980 is a Tuesday, yet it is listed although the rule says BYDAY=MO: DTSTART counts as
  // the first start even when the rule does not match it.
  EXPECT_EQ(Inizi(primo), (V{"19800304T080000 Ogni settimana", "20150301T080000 Ogni giorno"}));
  // A window that holds only a part of a 4000-start series still gets its 2000-start share.
  auto anno = WCalEspansione::Occorrenze(s.eventi, s.fusi, Utc(2024, 1, 1), Utc(2025, 1, 1), 2000);
  // 2024 is a leap year that begins on a Monday: 366 daily starts and 53 Mondays.
  EXPECT_EQ(anno.size(), 366u + 53u);
}

// Offsets with seconds are legal and must expand normally. The calendar also defines a zone at
// +20:00 that no event uses, and that alone must not make the expansion fail.
TEST(WCalEspansione, ScartiConSecondiNonFermanoLaSerie) {
  Serie s = Leggi(
      Cal("BEGIN:VTIMEZONE\r\nTZID:Lmt\r\nBEGIN:STANDARD\r\nDTSTART:18000101T000000\r\nTZOFFSETFROM:+004944\r\n"
          "TZOFFSETTO:+004944\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
          "BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:L\r\nDTSTART;TZID=Lmt:20240301T090000\r\nDTEND;TZID=Lmt:20240301T100000\r\n"
          "RRULE:FREQ=DAILY;COUNT=2\r\nEND:VEVENT\r\n"
          "BEGIN:VTIMEZONE\r\nTZID:Assurdo\r\nBEGIN:STANDARD\r\nDTSTART:18000101T000000\r\nTZOFFSETTO:+2000\r\n"
          "END:STANDARD\r\nEND:VTIMEZONE\r\n"));
  auto v = WCalEspansione::Occorrenze(s.eventi, s.fusi, Utc(2024, 3, 1), Utc(2024, 3, 3), 2000);
  ASSERT_EQ(v.size(), 2u);
  // 09:00 less 49 minutes and 44 seconds is 08:10:16 UTC; dropping the seconds would shift the
  // start.
  EXPECT_EQ(v[0].Inizio.UtcTicks(), T(2024, 3, 1, 9) - (49 * 60 + 44) * TicksPerSecondo);
  EXPECT_EQ(v[0].Fine.UtcTicks() - v[0].Inizio.UtcTicks(), TicksPerOra);
  Serie a =
      Leggi(Cal("BEGIN:VTIMEZONE\r\nTZID:Assurdo\r\nBEGIN:STANDARD\r\nDTSTART:18000101T000000\r\nTZOFFSETTO:+2000\r\n"
                "END:STANDARD\r\nEND:VTIMEZONE\r\n"
                "BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:L\r\nDTSTART;TZID=Assurdo:20240301T090000\r\nEND:VEVENT\r\n"));
  // Once an event uses the +20:00 zone the expansion throws. Parsing happens outside this check,
  // so the error has to come from Occorrenze and not from reading the text.
  EXPECT_THROW(WCalEspansione::Occorrenze(a.eventi, a.fusi, Utc(2024, 3, 1), Utc(2024, 3, 3), 2000),
               WArgomentoNonValido);
}

// A cancelled master silences its rule but not its override, which still appears at its own
// 10:00Z. In the second series the RDATE repeats the second start of the rule and must not double
// it.
TEST(WCalEspansione, MasterAnnullatoEAggiunteDoppie) {
  Serie s = Leggi(Cal(
      "BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:M\r\nSTATUS:CANCELLED\r\nDTSTART:20240301T090000Z\r\nRRULE:FREQ=DAILY\r\nEND:"
      "VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:1\r\nSUMMARY:O\r\nRECURRENCE-ID:20240302T090000Z\r\nDTSTART:20240302T100000Z\r\nEND:"
      "VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:2\r\nSUMMARY:R\r\nDTSTART;TZID=Europe/Rome:20240301T090000\r\nRRULE:FREQ=DAILY;COUNT=2\r\n"
      "RDATE;TZID=Europe/Rome:20240302T090000\r\nEND:VEVENT\r\n"));
  auto v = WCalEspansione::Occorrenze(s.eventi, s.fusi, Utc(2024, 3, 1), Utc(2024, 3, 5), 2000);
  EXPECT_EQ(Inizi(v), (V{"20240301T080000 R", "20240302T080000 R", "20240302T100000 O"}));
}

}  // namespace
