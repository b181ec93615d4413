// Answering an invitation against real peers: the iTIP REPLY goes out through an SMTP submission
// server (aiosmtpd) and the message it received is checked with python3-icalendar (the text/calendar
// part with its method, METHOD, the one ATTENDEE with its PARTSTAT and name, the organizer, the
// invitation's VTIMEZONE and the start in that zone), for each answer.

#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaInvitiCalendario.h"
#include "groupware/calservizio/VelCalendario.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaChatProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/GnuPg.h"  // velpeer::Shell
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velpostainviti_peer_test {

// A full mail whose calendar part is an attachment inside multipart/mixed. The user is listed
// without a CN, so the name "Io Stesso" that kControllo demands in the reply cannot come from
// here. The second attendee, already ACCEPTED, is there to show that the reply drops everyone but
// the user. UID, SEQUENCE:2 and the times must match the values in kControllo, so change both
// together.
const char* const kInvito =
    "From: Lucia Bianchi <lucia@ditta.test>\r\nTo: io@esempio.test\r\nSubject: Invito: Riunione\r\n"
    "Date: Tue, 01 Dec 2026 09:00:00 +0100\r\nMessage-ID: <inv7@ditta.test>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"CC\"\r\n\r\n--CC\r\nContent-Type: text/plain\r\n\r\nSei invitato.\r\n"
    "--CC\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n"
    "Content-Disposition: attachment; filename=\"invito.ics\"\r\n\r\n"
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Ditta//Agenda//IT\r\nMETHOD:REQUEST\r\n"
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Rome\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
    "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
    "BEGIN:VEVENT\r\nUID:riu@ditta.test\r\nDTSTAMP:20261201T080000Z\r\nSEQUENCE:2\r\n"
    "DTSTART;TZID=Europe/Rome:20261222T100000\r\nDTEND;TZID=Europe/Rome:20261222T113000\r\n"
    "SUMMARY:Riunione di reparto\r\nORGANIZER;CN=Lucia Bianchi:mailto:lucia@ditta.test\r\n"
    "ATTENDEE;CN=Altro;PARTSTAT=ACCEPTED:mailto:altro@ditta.test\r\n"
    "ATTENDEE;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:io@esempio.test\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
    "--CC--\r\n";

// Checks the received message with python3-icalendar; prints OK, else what is wrong.
const char* const kControllo = R"PY(import email, sys
from email import policy
from icalendar import Calendar

m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=policy.default)
parti = [p for p in m.walk() if p.get_content_type() == 'text/calendar']
assert len(parti) == 1, 'parti text/calendar: %d' % len(parti)
p = parti[0]
assert (p.get_param('method') or '').upper() == 'REPLY', 'method del tipo: %r' % p.get_param('method')
cal = Calendar.from_ical(p.get_payload(decode=True))
assert str(cal['METHOD']) == 'REPLY', cal.get('METHOD')
fusi = cal.walk('VTIMEZONE')
assert len(fusi) == 1 and str(fusi[0]['TZID']) == 'Europe/Rome', fusi
eventi = cal.walk('VEVENT')
assert len(eventi) == 1, len(eventi)
e = eventi[0]
assert str(e['UID']) == 'riu@ditta.test'
assert int(e['SEQUENCE']) == 2
assert 'DTSTAMP' in e
partecipanti = e.get('ATTENDEE')
assert not isinstance(partecipanti, list), 'più di un ATTENDEE: %r' % partecipanti
assert str(partecipanti).lower() == 'mailto:io@esempio.test', partecipanti
assert partecipanti.params['PARTSTAT'] == sys.argv[2], partecipanti.params
assert partecipanti.params.get('CN') == 'Io Stesso', partecipanti.params
assert str(e['ORGANIZER']).lower() == 'mailto:lucia@ditta.test'
assert e['DTSTART'].params.get('TZID') == 'Europe/Rome', e['DTSTART'].params
assert e['DTSTART'].dt.isoformat() == '2026-12-22T10:00:00+01:00', e['DTSTART'].dt.isoformat()
assert e['DTEND'].dt.isoformat() == '2026-12-22T11:30:00+01:00', e['DTEND'].dt.isoformat()
print('OK')
)PY";

}  // namespace velpostainviti_peer_test

// Runs the whole path for each answer: store the invitation, answer it, take the mail the server
// received, then check it with the engine's own parser and with icalendar, and finally look at the
// calendar.
TEST(VelPostaInvitiPeer, RispostaITipValidataDaIcalendar) {
  using namespace velpostainviti_peer_test;
  VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
  // Tries the import with the same /usr/bin/python3 that later runs the check, so a module
  // installed for another interpreter does not count.
  VEL_RICHIEDI_PEER(velpeer::Shell("/usr/bin/python3 -c 'import icalendar'", std::filesystem::temp_directory_path()) == 0,
                    "python3-icalendar");
  velpeer::Aiosmtpd* smtp = velpostachatprova::Smtp();
  // The failure text tests the pointer again, because the assertion also fails when smtp is null
  // and there is then no log to read.
  ASSERT_TRUE(smtp && smtp->Pronto()) << (smtp ? smtp->Registro() : "");
  veltest::CartellaTemporanea dir;
  // Written once and reused for the three answers; the script takes the mail file and the expected
  // PARTSTAT as its arguments.
  veltest::ScriviFile(dir / "controlla.py", kControllo);
  velpostaprova::Profilo profilo;
  auto posta = profilo.Apri();
  (void)velpostachatprova::AccountCheInvia(*posta, *smtp);
  // The test keeps its own pointer to the calendar that the engine's adapter uses, so it can read
  // what answering stored.
  auto calendario = std::make_shared<VelCalendario>(dir / "calendario", nullptr);
  posta->ImpostaCalendario(std::make_shared<VelCalendarioDellaPosta>(calendario));
  // The user's send delay applies to answers as to any mail; here it is off.
  posta->RitardoInvio = 0;

  // oggetto is the answer's Italian word followed by the SUMMARY of the invitation; inCalendario
  // tells whether the event must exist after the answer.
  struct Caso {
    std::string risposta, oggetto;
    bool inCalendario;
  };
  // The order matters: the three cases share one calendar, and DECLINED comes last, so it has the
  // event stored by the earlier answers to remove.
  const std::vector<Caso> casi = {
      {"ACCEPTED", "Accettato: Riunione di reparto", true},
      {"TENTATIVE", "Forse: Riunione di reparto", true},
      {"DECLINED", "Rifiutato: Riunione di reparto", false},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.risposta);
    const int32_t id = posta->Archivio().Salva("io@esempio.test", {"INBOX"}, kInvito, 0, WMailFlags::Nessuno, false).Id;
    // The count is taken before answering because the server keeps its messages across the loop.
    // Messages are numbered from 1: if prima is 1, the reply is message 2 and the count must
    // become 2, which also shows that only one mail went out.
    const int prima = smtp->Ricevuti();
    const auto r = posta->RispondiInvitoAsync(id, c.risposta, {});
    // With no send delay the outcome is Inviato, not Programmato. The checks below need a
    // delivered mail, so a failure here ends the test.
    ASSERT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio;
    ASSERT_EQ(smtp->Ricevuti(), prima + 1);
    const std::string ricevuto = smtp->Messaggio(prima + 1);
    const WMailMessage m = WMailMessage::Analizza(ricevuto);
    EXPECT_EQ(m.Oggetto, c.oggetto);
    EXPECT_EQ(m.InRispostaA, "inv7@ditta.test");
    ASSERT_EQ(m.A.size(), 1u);
    EXPECT_EQ(m.A[0].ToString(), "Lucia Bianchi <lucia@ditta.test>");
    // The SMTP envelope is checked apart from the To header, since the two are separate and only
    // the envelope decides who gets the mail.
    EXPECT_NE(smtp->Busta(prima + 1).find("lucia@ditta.test"), std::string::npos);
    veltest::ScriviFile(dir / "ricevuto.eml", ricevuto);
    std::string uscita;
    // The names are relative because the command runs in the temporary folder. A failed Python
    // assert gives a non-zero exit code, and the captured output becomes the failure text.
    EXPECT_EQ(velpeer::Shell("/usr/bin/python3 controlla.py ricevuto.eml " + c.risposta, dir.Percorso(), &uscita), 0)
        << uscita;
    EXPECT_NE(uscita.find("OK"), std::string::npos) << uscita;
    // The answer is in the user's calendar too (declining removes the meeting).
    EXPECT_EQ(calendario->CalendarioDi("riu@ditta.test").has_value(), c.inCalendario);
    if (c.inCalendario) {
      // The stored status is the same iCalendar word that was passed as the answer. After DECLINED
      // there is no event left to ask about.
      EXPECT_EQ(calendario->MioStato("riu@ditta.test", "io@esempio.test"), c.risposta);
    }
  }
}
