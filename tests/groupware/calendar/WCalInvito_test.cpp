/*
 * Checks how an invitation is read from iCalendar text, answered, marked with an attendee's state
 * and described for display. The tests wrap VEVENT text in a calendar through Invito, which adds a
 * method line and two zone definitions, and pass it to WCalInvito::Analizza. What comes back then
 * feeds Risposta, ConStato or Descrivi. Expected times are wall-clock ticks, and those of Descrivi
 * are local times, so they hold when the process runs in the Europe/Rome zone.
 */
#include "groupware/calendar/WCalInvito.h"

#include <gtest/gtest.h>

#include "foundation/base/WErrore.h"

namespace {

int64_t TCalInvito(int a, int me, int g, int o = 0, int mi = 0) { return WTempo::Ticks(WDataCivile{a, me, g, o, mi, 0, 0}); }

// The first zone changes offset twice a year, the second stays at -05:00. Replies must repeat both
// definitions byte for byte, even the one the event does not use, so line breaks and property
// order here are part of the expected output.
const char* kZone =
    "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Eastern\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\nTZOFFSETFROM:-0500\r\n"
    "TZOFFSETTO:-0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// The method argument brings its own line end, so an empty string leaves the property out
// altogether. The default is in lower case to show that the method is read as upper case.
std::string Invito(const std::string& eventi, const char* metodo = "METHOD:request\r\n") {
  return std::string("BEGIN:VCALENDAR\r\nPRODID:-//Altro//IT\r\nVERSION:2.0\r\n") + metodo + kZone + eventi +
         "END:VCALENDAR\r\n";
}

// Same UID as kMaster but with a RECURRENCE-ID, so it stands for one moved occurrence. It has no
// attendee, which ConStato must then add.
const char* kOverride =
    "BEGIN:VEVENT\r\nUID:riunione-1\r\nRECURRENCE-ID;TZID=W. Europe Standard Time:20240306T100000\r\n"
    "DTSTART;TZID=W. Europe Standard Time:20240306T110000\r\nSUMMARY:Spostata\r\nEND:VEVENT\r\n";
// The METHOD inside the VEVENT is deliberate: the ConStato test expects it to be gone afterwards.
// The attendee's mixed-case address lets the tests look it up with another spelling.
const char* kMaster =
    "BEGIN:VEVENT\r\nUID:riunione-1\r\nSUMMARY:Punto settimanale\r\nLOCATION:Sala 2\r\n"
    "DTSTART;TZID=W. Europe Standard Time:20240228T100000\r\nDTEND;TZID=W. Europe Standard Time:20240228T110000\r\n"
    "RRULE:FREQ=WEEKLY\r\nORGANIZER;CN=\"Bianchi, Lucia\":mailto:lucia@ditta.it\r\n"
    "ATTENDEE;CN=Mario;RSVP=TRUE;PARTSTAT=NEEDS-ACTION;ROLE=REQ-PARTICIPANT:mailto:Mario@Ditta.it\r\n"
    "METHOD:REQUEST\r\nEND:VEVENT\r\n";

TEST(WCalInvito, EventoPrincipaleEMetodo) {
  auto a = WCalInvito::Analizza(Invito(std::string(kMaster) + kOverride));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Metodo, "REQUEST");
  EXPECT_EQ(a->Evento().Titolo, "Punto settimanale");
  // With the override first the master is still chosen, so the main event does not depend on
  // document order.
  auto b = WCalInvito::Analizza(Invito(std::string(kOverride) + kMaster));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Evento().Titolo, "Punto settimanale");
  // A calendar without METHOD counts as PUBLISH.
  auto c = WCalInvito::Analizza(Invito(kMaster, ""));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Metodo, "PUBLISH");
  // An event without UID, a VEVENT outside a VCALENDAR, plain prose and empty text all give an
  // empty result instead of an exception.
  EXPECT_FALSE(WCalInvito::Analizza(Invito("BEGIN:VEVENT\r\nSUMMARY:senza uid\r\nEND:VEVENT\r\n")));
  EXPECT_FALSE(WCalInvito::Analizza("BEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\n"));
  EXPECT_FALSE(WCalInvito::Analizza("non e' un calendario"));
  EXPECT_FALSE(WCalInvito::Analizza(""));
}

TEST(WCalInvito, Risposta) {
  auto a = WCalInvito::Analizza(Invito(std::string(kMaster) + kOverride));
  ASSERT_TRUE(a);
  // The reply covers the main event alone: the override, RRULE and LOCATION are dropped, and
  // SEQUENCE:0 is written although the event has none. The comma in the name forces quotes around
  // CN, since a bare comma would separate parameter values.
  std::string testo =
      WCalInvito::Risposta(*a, "mario@ditta.it", std::string("Rossi, Mario"), "ACCEPTED", TCalInvito(2024, 2, 20, 8, 30));
  std::string atteso =
      std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvesi Ingegneria//Velastro//IT\r\nMETHOD:REPLY\r\n") +
      kZone +
      "BEGIN:VEVENT\r\nUID:riunione-1\r\nDTSTAMP:20240220T083000Z\r\n"
      "DTSTART;TZID=W. Europe Standard Time:20240228T100000\r\n"
      "DTEND;TZID=W. Europe Standard Time:20240228T110000\r\nSEQUENCE:0\r\n"
      "SUMMARY:Punto settimanale\r\nORGANIZER;CN=\"Bianchi, Lucia\":mailto:lucia@ditta.it\r\n"
      "ATTENDEE;PARTSTAT=ACCEPTED;CN=\"Rossi, Mario\":mailto:mario@ditta.it\r\n"
      "END:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(testo, atteso);
  // Without a name no CN; an override carries its RECURRENCE-ID; a DURATION is not carried.
  auto b = WCalInvito::Analizza(Invito(
      "BEGIN:VEVENT\r\nUID:u\r\nRECURRENCE-ID:20240301T090000Z\r\nDTSTART;VALUE=DATE:20240301\r\nDURATION:P1D\r\n"
      "SEQUENCE:4\r\nSUMMARY:a\\;b\r\nEND:VEVENT\r\n"));
  // This event has no ORGANIZER, so the reply has none, and the escaped semicolon in SUMMARY comes
  // back escaped once, not twice.
  std::string t2 = WCalInvito::Risposta(*b, "io@x.it", std::string(""), "DECLINED", TCalInvito(2024, 2, 20));
  std::string atteso2 =
      std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvesi Ingegneria//Velastro//IT\r\nMETHOD:REPLY\r\n") +
      kZone +
      "BEGIN:VEVENT\r\nUID:u\r\nDTSTAMP:20240220T000000Z\r\nDTSTART;VALUE=DATE:20240301\r\n"
      "RECURRENCE-ID:20240301T090000Z\r\nSEQUENCE:4\r\nSUMMARY:a\\;b\r\n"
      "ATTENDEE;PARTSTAT=DECLINED:mailto:io@x.it\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  EXPECT_EQ(t2, atteso2);
}

TEST(WCalInvito, RispostaNonAggiungeProprieta) {
  auto a = WCalInvito::Analizza(Invito(kMaster));
  // Address, name and state each contain a line break followed by a property. Copied as they are,
  // they would add a second ATTENDEE, a second METHOD and an X-Y line; parsing the reply again and
  // counting shows that they do not.
  std::string t = WCalInvito::Risposta(*a, "io@x.it\r\nATTENDEE:mailto:altro@x.it", std::string("Io\r\nMETHOD:CANCEL"),
                                       "ACCEPTED\nX-Y:1", TCalInvito(2024, 2, 20));
  auto r = WICal::Analizza(t);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]->Tutte("METHOD").size(), 1u);
  auto ev = r[0]->FigliDi("VEVENT");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Tutte("ATTENDEE").size(), 1u);
  EXPECT_FALSE(ev[0]->Prima("X-Y"));
  // The first character of each break must open a CRLF pair. The inner increment steps over the LF
  // of that pair, which would otherwise be taken for a bare break.
  for (size_t i = 0; i + 1 < t.size(); ++i)
    if (t[i] == '\r' || t[i] == '\n') {
      EXPECT_EQ(t.compare(i, 2, "\r\n"), 0) << "bare line break at " << i;
      ++i;
    }
}

TEST(WCalInvito, ConStato) {
  auto a = WCalInvito::Analizza(Invito(std::string(kMaster) + kOverride));
  // The address is matched without regard to case. A matching attendee keeps name, address
  // spelling and role, while the state changes and RSVP is cleared; an event without a match gains
  // a new attendee with the address as given.
  auto& eventi = WCalInvito::ConStato(*a, "mario@ditta.IT", "TENTATIVE");
  ASSERT_EQ(eventi.size(), 2u);
  ASSERT_EQ(eventi[0].Partecipanti.size(), 1u);
  EXPECT_EQ(eventi[0].Partecipanti[0], (WCalPersona{"Mario", "Mario@Ditta.it", "TENTATIVE", "REQ-PARTICIPANT", false}));
  ASSERT_EQ(eventi[1].Partecipanti.size(), 1u);
  EXPECT_EQ(eventi[1].Partecipanti[0], (WCalPersona{"", "mario@ditta.IT", "TENTATIVE", std::nullopt, false}));
  EXPECT_FALSE(eventi[0].Componente->Prima("METHOD"));
}

TEST(WCalInvito, Descrizione) {
  auto a = WCalInvito::Analizza(Invito(kMaster));
  VelInvito v = a->Descrivi(1, std::string("mario@ditta.it"), std::string("NEEDS-ACTION"));
  EXPECT_EQ(v.Metodo, "REQUEST");
  EXPECT_EQ(v.Uid, "riunione-1");
  EXPECT_EQ(v.Inizio, TCalInvito(2024, 2, 28, 10));
  EXPECT_EQ(v.Fine, TCalInvito(2024, 2, 28, 11));
  EXPECT_EQ(v.Luogo, "Sala 2");
  EXPECT_EQ(v.Organizzatore, "Bianchi, Lucia <lucia@ditta.it>");
  // NEEDS-ACTION is shown as no state at all, whereas ACCEPTED below is passed through.
  EXPECT_FALSE(v.MioStato);
  EXPECT_TRUE(v.Ricorrente);
  // The list is present but empty for a REQUEST; a REPLY fills it with one entry per attendee.
  EXPECT_TRUE(v.Risposte->empty());

  auto r = WCalInvito::Analizza(
      Invito("BEGIN:VEVENT\r\nUID:u\r\nORGANIZER:mailto:capo@x.it\r\nDTSTART;TZID=Eastern:20240301T090000\r\n"
             "ATTENDEE:mailto:senza@x.it\r\nATTENDEE;CN=Anna;PARTSTAT=DECLINED:mailto:a@x.it\r\nEND:VEVENT\r\n",
             "METHOD:REPLY\r\n"));
  VelInvito w = r->Descrivi(0, std::nullopt, std::string("ACCEPTED"));
  EXPECT_EQ(w.Organizzatore, "capo@x.it");
  EXPECT_EQ(w.Inizio, TCalInvito(2024, 3, 1, 15));  // 09:00 at -05:00 is 15:00 in Rome
  // The address stands in for a missing CN and a question mark for a missing PARTSTAT.
  EXPECT_EQ(*w.Risposte, (std::vector<std::string>{"senza@x.it: ?", "Anna: DECLINED"}));
  EXPECT_EQ(w.MioStato, std::optional<std::string>("ACCEPTED"));

  auto s = WCalInvito::Analizza(Invito("BEGIN:VEVENT\r\nUID:u\r\nEND:VEVENT\r\n"));
  EXPECT_FALSE(s->Descrivi(0, std::nullopt, std::nullopt).Inizio);
  auto z = WCalInvito::Analizza(
      "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:X\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETTO:+9959\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:u\r\n"
      "DTSTART;TZID=X:20240101T000000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  ASSERT_TRUE(z);
  // The offset +9959 does not stop the parsing. It fails only here, when the start has to become
  // an instant.
  EXPECT_THROW(z->Descrivi(0, std::nullopt, std::nullopt), WArgomentoNonValido);
}

}  // namespace
