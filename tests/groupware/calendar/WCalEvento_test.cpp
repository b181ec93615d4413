/*
 * Checks how calendar events and tasks are read from iCalendar text and written back. For events,
 * a component is parsed into a WCalEvento, fields are changed, and ScriviComponente brings the
 * component held by the event up to date before it is turned into text. Tasks go through
 * WCalAttivita::Analizza and Ics. Written text is mostly compared in full, so property order,
 * quoting and omitted lines are part of what is tested; the time stamp is passed in to keep it
 * fixed.
 */
#include "groupware/calendar/WCalEvento.h"

#include <gtest/gtest.h>

#include "groupware/calendar/WCalAttivita.h"
#include "groupware/calendar/WCalFusi.h"

namespace {

// Ticks of a civil reading with no zone applied; seconds are accepted because a DTSTAMP is checked
// down to them.
int64_t TCalEvento(int a, int me, int g, int o = 0, int mi = 0, int s = 0) {
  return WTempo::Ticks(WDataCivile{a, me, g, o, mi, s, 0});
}

// The body needs a CRLF after its last line, since END:VEVENT follows directly. The component is
// read on its own, without a calendar around it.
WCalEvento LeggiEvento(const std::string& corpo) {
  auto r = WICal::Analizza("BEGIN:VEVENT\r\n" + corpo + "END:VEVENT\r\n");
  return WCalEvento::DaComponente(r.at(0));
}

// Reading tolerates loose input: blanks and a plus sign around SEQUENCE, a lower-case STATUS,
// MAILTO in capitals, blanks around COLOR.
TEST(WCalEvento, Lettura) {
  WCalEvento e = LeggiEvento(
      "UID:u1\r\nSUMMARY:Riunione\\, breve\r\nDTSTART;TZID=Europe/Rome:20240305T090000\r\n"
      "DURATION:PT1H\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\r\nEXDATE;TZID=Europe/Rome:20240312T090000,20240319T090000\r\n"
      "RDATE;VALUE=PERIOD:20240301T090000Z/PT1H\r\nRDATE:20240401T090000\r\nSEQUENCE: +3 \r\nSTATUS:confirmed\r\n"
      "ORGANIZER;CN=Capo:MAILTO:capo@x.it\r\nATTENDEE;PARTSTAT=accepted;RSVP=true;ROLE=REQ-PARTICIPANT:mailto:a@x."
      "it\r\n"
      "ATTENDEE:mailto:\r\nATTENDEE:b@x.it\r\nCOLOR: red \r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:PT0S\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT5M\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240101T000000Z\r\nEND:VALARM\r\n");
  EXPECT_EQ(e.Uid, "u1");
  EXPECT_EQ(e.Titolo, "Riunione, breve");
  EXPECT_EQ(e.Inizio, (WCalTempo{TCalEvento(2024, 3, 5, 9), std::string("Europe/Rome"), false, false}));
  EXPECT_EQ(e.Durata, TicksPerOra);
  ASSERT_TRUE(e.Regola);
  // One EXDATE line with two values separated by a comma gives two exclusions, and the TZID of the
  // line applies to the second as well.
  EXPECT_EQ(e.Escluse.size(), 2u);
  EXPECT_EQ(e.Escluse[1].Tzid, std::optional<std::string>("Europe/Rome"));
  // Two RDATE lines, one of them a PERIOD, leave a single addition.
  ASSERT_EQ(e.Aggiunte.size(), 1u);
  EXPECT_EQ(e.Sequenza, 3);
  EXPECT_EQ(e.Stato, std::optional<std::string>("CONFIRMED"));
  EXPECT_EQ(e.Organizzatore, (WCalPersona{"Capo", "capo@x.it", std::nullopt, std::nullopt, false}));
  ASSERT_EQ(e.Partecipanti.size(), 3u);
  EXPECT_EQ(e.Partecipanti[0], (WCalPersona{"", "a@x.it", "ACCEPTED", "REQ-PARTICIPANT", true}));
  // An attendee with nothing after "mailto:" stays in the list with an empty address, so positions
  // still match the source lines; the next one shows that the prefix is optional.
  EXPECT_EQ(e.Partecipanti[1].Email, "");
  EXPECT_EQ(e.Partecipanti[2].Email, "b@x.it");
  EXPECT_EQ(e.Colore, std::optional<std::string>("red"));
  // Offsets are stored as time before the start, so -PT15M becomes plus 15 minutes. The repeated
  // 15 is kept once, and triggers tied to the end or to an absolute time are left out.
  EXPECT_EQ(e.Avvisi, (std::vector<int64_t>{15 * TicksPerMinuto, 0}));
  EXPECT_EQ(e.AvvisiSonori, (std::set<int64_t>{0}));  // the first alarm of an offset decides
  WCalEvento vuoto = LeggiEvento("UID:x\r\n");
  // Without DTSTART the event is still built, with a start at tick 0, rather than refused.
  EXPECT_EQ(vuoto.Inizio, (WCalTempo{0, std::nullopt, false, true}));
  // The pointer refers to a temporary property, which lives until the end of this statement; the
  // address must be read within it.
  EXPECT_EQ(WCalEvento::Persona(WICal::Proprieta("ATTENDEE:MAILTO:mario").operator->())->Email, "mario");
}

// Properties the event does not model keep their text and relative order and come first; the
// modelled ones are written again after them in a fixed order.
TEST(WCalEvento, ScritturaToccaSoloIlModellato) {
  WCalEvento e = LeggiEvento(
      "X-A:1\r\nUID:u1\r\nSUMMARY:Vecchio\r\nLOCATION:Sala\r\nDTSTART;VALUE=DATE:20240310\r\nDURATION:P2D\r\n"
      "EXDATE;VALUE=DATE:20240311,20240312,20240313\r\nX-B;P=\"a:b\":2\r\nSEQUENCE:0\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT5M\r\nX-C:3\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20240101T000000Z\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n");
  // An empty title still writes a SUMMARY line, while an empty place removes LOCATION. SEQUENCE:0
  // is not written back either.
  e.Titolo = "";
  e.Luogo = "";
  // A sound is tied to an alarm by equal offset: this matches the -PT10M trigger, whose alarm is
  // then written as AUDIO instead of DISPLAY.
  e.AvvisiSonori.insert(10 * TicksPerMinuto);
  WCalEvento::ScriviComponente(e, TCalEvento(2024, 1, 2, 3, 4, 5));
  const char* atteso =
      "BEGIN:VEVENT\r\n"
      "X-A:1\r\n"
      "X-B;P=\"a:b\":2\r\n"
      "UID:u1\r\n"
      "DTSTAMP:20240102T030405Z\r\n"
      "SUMMARY:\r\n"
      "DTSTART;VALUE=DATE:20240310\r\n"
      "DURATION:P2D\r\n"
      "EXDATE;VALUE=DATE:20240311\r\n"
      "EXDATE;VALUE=DATE:20240312\r\n"
      "EXDATE;VALUE=DATE:20240313\r\n"
      "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT5M\r\nX-C:3\r\nEND:VALARM\r\n"
      "BEGIN:VALARM\r\nACTION:AUDIO\r\nDESCRIPTION:\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
      "END:VEVENT\r\n";
  // The three excluded dates come out on separate lines, and the alarm tied to the end keeps its
  // X-C line.
  EXPECT_EQ(WICal::Scrivi(*e.Componente), atteso);
  // Setting an end writes DTEND and drops DURATION.
  e.Fine = WCalTempo::Data(TCalEvento(2024, 3, 12));
  WCalEvento::ScriviComponente(e, TCalEvento(2024, 1, 2));
  EXPECT_TRUE(e.Componente->Prima("DTEND"));
  EXPECT_FALSE(e.Componente->Prima("DURATION"));
  // Read again: the same event.
  WCalEvento r = WCalEvento::DaComponente(e.Componente);
  EXPECT_EQ(r.Escluse, e.Escluse);
  EXPECT_EQ(r.Avvisi, e.Avvisi);
  EXPECT_EQ(r.AvvisiSonori, e.AvvisiSonori);
}

// An event filled in by hand rather than read from text, to fix the order of the properties and
// the form of people's lines.
TEST(WCalEvento, PersoneEOrdine) {
  WCalEvento e;
  e.Titolo = "Pranzo";
  e.Inizio = WCalTempo{TCalEvento(2024, 5, 1, 13), std::string("Europe/Rome"), false, false};
  e.Fine = WCalTempo{TCalEvento(2024, 5, 1, 14), std::string("Europe/Rome"), false, false};
  e.Sequenza = 2;
  e.Stato = "TENTATIVE";
  e.Regola = WRecurrenceRule::Analizza("FREQ=DAILY;COUNT=2");
  e.IdRicorrenza = WCalTempo{TCalEvento(2024, 5, 1, 13), std::string("Europe/Rome"), false, false};
  e.Organizzatore = WCalPersona{"Rossi, Mario", "m@x.it", std::nullopt, std::nullopt, false};
  e.Partecipanti = {WCalPersona{"Anna", "a@x.it", "ACCEPTED", "CHAIR", true}};
  e.Colore = "blue";
  // A negative value is an alarm after the start, written as TRIGGER:PT5M without a sign. No sound
  // is set for it, so its action is DISPLAY.
  e.Avvisi = {-5 * TicksPerMinuto};
  WCalEvento::ScriviComponente(e, TCalEvento(2024, 1, 1));
  EXPECT_TRUE(e.Uid.ends_with("@velastro"));
  // No UID was assigned above, yet the event has one after the write: 32 characters plus a suffix
  // of nine. The expected text takes it from the event because it cannot be known beforehand.
  EXPECT_EQ(e.Uid.size(), 32u + 9u);
  // The comma in the organizer's name forces quotes around CN, while a plain name goes without.
  // The alarm description repeats the title.
  std::string atteso = "BEGIN:VEVENT\r\nUID:" + e.Uid +
                       "\r\nDTSTAMP:20240101T000000Z\r\nSUMMARY:Pranzo\r\n"
                       "DTSTART;TZID=Europe/Rome:20240501T130000\r\nDTEND;TZID=Europe/Rome:20240501T140000\r\n"
                       "RRULE:FREQ=DAILY;COUNT=2\r\nRECURRENCE-ID;TZID=Europe/Rome:20240501T130000\r\nSEQUENCE:2\r\n"
                       "STATUS:TENTATIVE\r\nORGANIZER;CN=\"Rossi, Mario\":mailto:m@x.it\r\n"
                       "ATTENDEE;CN=Anna;ROLE=CHAIR;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:a@x.it\r\nCOLOR:blue\r\n"
                       "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Pranzo\r\nTRIGGER:PT5M\r\nEND:VALARM\r\n"
                       "END:VEVENT\r\n";
  EXPECT_EQ(WICal::Scrivi(*e.Componente), atteso);
}

// Length of an occurrence in real time, never negative in these cases. A date without an end lasts
// a day, a timed start without an end lasts nothing. In the night of the clock change, 22:00 to
// 04:00 in Rome is 21:00Z to 02:00Z: five hours, not six. The zones object is empty, so no
// VTIMEZONE supplies that offset.
TEST(WCalEvento, DurataOccorrenza) {
  WCalFusi f;
  struct Caso {
    const char* corpo;
    int64_t attesa;
  } casi[] = {
      {"DTSTART;VALUE=DATE:20240310\r\nDTEND;VALUE=DATE:20240312\r\n", 2 * TicksPerGiorno},
      {"DTSTART;VALUE=DATE:20240310\r\n", TicksPerGiorno},
      {"DTSTART;VALUE=DATE:20240310\r\nDTEND;VALUE=DATE:20240310\r\n", 0},
      // An end day before the start day: one day, not a negative length.
      {"DTSTART;VALUE=DATE:20240310\r\nDTEND;VALUE=DATE:20240305\r\n", TicksPerGiorno},
      {"DTSTART:20240310T100000Z\r\nDTEND:20240310T090000Z\r\n", 0},
      {"DTSTART:20240310T100000\r\nDURATION:-PT1H\r\n", 0},
      {"DTSTART;TZID=Europe/Rome:20240330T220000\r\nDTEND;TZID=Europe/Rome:20240331T040000\r\n", 5 * TicksPerOra},
      {"DTSTART:20240310T100000\r\n", 0},
  };
  for (const auto& c : casi) EXPECT_EQ(WCalEvento::DurataOccorrenza(LeggiEvento(c.corpo), &f), c.attesa) << c.corpo;
}

// Four tasks cover a missing UID, the two ways of being done, and due times given in UTC, as a
// date and with a zone.
TEST(WCalAttivita, LetturaEScrittura) {
  auto v = WCalAttivita::Analizza(
      "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:Senza uid\r\nSTATUS:completed\r\nPRIORITY:+1\r\nEND:VTODO\r\n"
      "BEGIN:VTODO\r\nUID:t2\r\nSTATUS:IN-PROCESS\r\nCOMPLETED:20240102T100000Z\r\nPRIORITY: 5\r\n"
      "DUE:20240301T120000Z\r\nEND:VTODO\r\n"
      "BEGIN:VTODO\r\nUID:t3\r\nSTATUS:NEEDS-ACTION\r\nPRIORITY:3\r\nDUE;VALUE=DATE:20240301\r\n"
      "DESCRIPTION:a\\, b\\; c\\nd\r\nX-VELASTRO-MESSAGE-ID:<m@x>\r\nLAST-MODIFIED:20240101T000000Z\r\nEND:VTODO\r\n"
      "BEGIN:VTODO\r\nUID:t4\r\nDUE;TZID=America/New_York:20240301T120000\r\nEND:VTODO\r\n"
      "END:VCALENDAR\r\n");
  ASSERT_EQ(v.size(), 4u);
  // A task read without a UID gets 32 characters and no "@" part, unlike one created from scratch
  // further down.
  EXPECT_EQ(v[0].Uid.size(), 32u);
  EXPECT_EQ(v[0].Uid.find('@'), std::string::npos);
  EXPECT_TRUE(v[0].Fatta);
  // The value "+1" gives 0, and so does " 5" in the next task, although SEQUENCE accepts a sign
  // and blanks in an event.
  EXPECT_EQ(v[0].Priorita, 0);
  // The status says IN-PROCESS, but a COMPLETED time is enough to count as done.
  EXPECT_TRUE(v[1].Fatta);
  EXPECT_EQ(v[1].Priorita, 0);
  EXPECT_FALSE(v[1].SoloData);
  EXPECT_EQ(v[1].Scadenza, TCalEvento(2024, 3, 1, 13));  // 12:00Z in Rome's local time
  EXPECT_EQ(v[1].FattaIl->UtcTicks(), TCalEvento(2024, 1, 2, 10));
  EXPECT_FALSE(v[2].Fatta);
  EXPECT_TRUE(v[2].SoloData);
  EXPECT_EQ(v[2].Scadenza, TCalEvento(2024, 3, 1));
  EXPECT_EQ(v[2].Note, "a, b; c\nd");
  EXPECT_EQ(v[3].Scadenza, TCalEvento(2024, 3, 1, 12));  // the zone is ignored: read as local time

  std::string atteso =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvesi Ingegneria//Velastro//IT\r\nBEGIN:VTODO\r\nUID:t3\r\n"
      "DTSTAMP:20240501T080000Z\r\nLAST-MODIFIED:20240101T000000Z\r\nSUMMARY:\r\nDESCRIPTION:a\\, b\\; c\\nd\r\n"
      "DUE;VALUE=DATE:20240301\r\nPRIORITY:3\r\nSTATUS:NEEDS-ACTION\r\nX-VELASTRO-MESSAGE-ID:<m@x>\r\n"
      "END:VTODO\r\nEND:VCALENDAR\r\n";
  // The second argument becomes DTSTAMP only; LAST-MODIFIED keeps the value that was read.
  EXPECT_EQ(WCalAttivita::Ics(v[2], TCalEvento(2024, 5, 1, 8)), atteso);
  std::string t1 = WCalAttivita::Ics(v[1], TCalEvento(2024, 5, 1, 8));
  // The due time held as 13:00 local goes back to 12:00Z, so reading and writing do not move it.
  EXPECT_NE(t1.find("\r\nDUE:20240301T120000Z\r\n"), std::string::npos) << t1;
  EXPECT_NE(t1.find("\r\nSTATUS:COMPLETED\r\nCOMPLETED:20240102T100000Z\r\n"), std::string::npos) << t1;
  std::string t0 = WCalAttivita::Ics(v[0], TCalEvento(2024, 5, 1, 8));
  // This task is done but has no completion time, so the time of writing takes its place.
  EXPECT_NE(t0.find("\r\nCOMPLETED:20240501T080000Z\r\n"), std::string::npos) << t0;
  WCalAttivita nuova;
  EXPECT_TRUE(nuova.Uid.ends_with("@velastro"));
  // Here no time is passed to Ics, so fields are compared rather than the text, whose stamp is not
  // fixed.
  auto riletta = WCalAttivita::Analizza(WCalAttivita::Ics(v[2]));
  ASSERT_EQ(riletta.size(), 1u);
  EXPECT_EQ(riletta[0].Note, v[2].Note);
  EXPECT_EQ(riletta[0].Scadenza, v[2].Scadenza);
}

}  // namespace
