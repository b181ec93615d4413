// Calendar invitations in the engine, on small iCalendar fixtures (a request with its time zone and
// a weekly rule, a reply, a cancellation, a published event, an all-day event, one without
// organizer): finding the calendar part, the reader's record, answering (the calendar first, the
// REPLY draft through the send path, here held back by the send delay) and cancellations, which
// only the stored organizer may make.

#include <gtest/gtest.h>

#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaInvitiCalendario.h"
#include "groupware/calservizio/VelCalendario.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/support/VelTest.h"

namespace velpostainviti_test {

// Serves as the account's address, as the archive's account key and as the ATTENDEE in the
// fixtures; the three must agree for the user to be found among those invited.
const char* const kMioInviti = "io@esempio.test";

// Must stay above the constants built with Cal: they are initialized in order of definition, and
// kRichiesta reads this string while it is being built. By these rules 22 December is in standard
// time, +01:00, so 10:00 in Rome is 09:00 UTC.
const std::string kFuso =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Rome\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\n"
    "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

// Wraps the lines of one event in a calendar with the given METHOD. evento must end with CRLF,
// because END:VEVENT is appended straight after it.
std::string Cal(const std::string& metodo, const std::string& evento, bool conFuso = false) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Ditta//Agenda//IT\r\nMETHOD:" + metodo + "\r\n" +
         (conFuso ? kFuso : std::string()) + "BEGIN:VEVENT\r\n" + evento + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The main fixture, with zone, place and weekly rule. The user's ATTENDEE has no CN, so a name in
// the answer has to come from the account.
const std::string kRichiesta = Cal("REQUEST",
                                   "UID:riu@ditta.test\r\nDTSTAMP:20261201T080000Z\r\nSEQUENCE:2\r\n"
                                   "DTSTART;TZID=Europe/Rome:20261222T100000\r\nDTEND;TZID=Europe/Rome:20261222T113000\r\n"
                                   "RRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:Riunione\r\nLOCATION:Sala Verde\r\n"
                                   "ORGANIZER;CN=Lucia Bianchi:mailto:lucia@ditta.test\r\n"
                                   "ATTENDEE;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:io@esempio.test\r\n",
                                   true);
// The three attendees cover the ways an answer is listed: name and status, address only, and a
// name without PARTSTAT.
const std::string kRisposta = Cal("REPLY",
                                  "UID:riu@ditta.test\r\nDTSTAMP:20261202T080000Z\r\n"
                                  "DTSTART;TZID=Europe/Rome:20261222T100000\r\nSUMMARY:Riunione\r\n"
                                  "ORGANIZER:mailto:io@esempio.test\r\n"
                                  "ATTENDEE;CN=Anna Neri;PARTSTAT=ACCEPTED:mailto:anna@esempio.test\r\n"
                                  "ATTENDEE;PARTSTAT=DECLINED:mailto:bruno@esempio.test\r\n"
                                  "ATTENDEE;CN=Carlo:mailto:carlo@esempio.test\r\n");
// Cancels the event of kRichiesta: same UID, with SEQUENCE 3 above the request's 2. The organizer
// is a parameter so that a test can make it differ from the stored one or from the mail's sender.
std::string Annullamento(const std::string& organizzatore) {
  return Cal("CANCEL", "UID:riu@ditta.test\r\nDTSTAMP:20261203T080000Z\r\nSEQUENCE:3\r\n"
                       "DTSTART;TZID=Europe/Rome:20261222T100000\r\nSUMMARY:Riunione\r\nSTATUS:CANCELLED\r\n"
                       "ORGANIZER:mailto:" + organizzatore + "\r\nATTENDEE:mailto:io@esempio.test\r\n",
             true);
}
// A published event has an organizer but no ATTENDEE, so there is nobody to answer for.
const std::string kPubblicato = Cal("PUBLISH",
                                    "UID:pub@ditta.test\r\nDTSTAMP:20261201T080000Z\r\nDTSTART:20261222T090000Z\r\n"
                                    "SUMMARY:Festa\r\nORGANIZER:mailto:lucia@ditta.test\r\n");
// DTSTART is a date without a time and DTEND is left out, so the reader has to work out the end by
// itself.
const std::string kTuttoIlGiorno = Cal("REQUEST",
                                       "UID:gita@ditta.test\r\nDTSTAMP:20261201T080000Z\r\nDTSTART;VALUE=DATE:20261224\r\n"
                                       "SUMMARY:Gita\r\nORGANIZER:mailto:lucia@ditta.test\r\n"
                                       "ATTENDEE:mailto:io@esempio.test\r\n");
// An invitation with nobody to send a reply to; answering it can only touch the calendar.
const std::string kSenzaOrganizzatore = Cal("REQUEST",
                                            "UID:solo@ditta.test\r\nDTSTAMP:20261201T080000Z\r\n"
                                            "DTSTART:20261222T090000Z\r\nDTEND:20261222T100000Z\r\nSUMMARY:Da solo\r\n"
                                            "ATTENDEE:mailto:io@esempio.test\r\n");

// One attachment of a test mail. tipo is the whole Content-Type value, parameters included, and
// ics is the body, which need not be a calendar.
struct Parte {
  std::string tipo;
  std::string nome;
  std::string ics;
};

std::string Invito(const std::string& da, const std::vector<Parte>& parti) {
  std::string m = "From: " + da +
                  "\r\nTo: io@esempio.test\r\nSubject: Invito\r\nDate: Tue, 01 Dec 2026 09:00:00 +0100\r\n"
                  "Message-ID: <inv1@ditta.test>\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: multipart/mixed; boundary=\"CC\"\r\n\r\n--CC\r\nContent-Type: text/plain\r\n\r\n"
                  "Sei invitato.\r\n";
  for (const auto& p : parti)
    m += "--CC\r\nContent-Type: " + p.tipo + "\r\nContent-Disposition: attachment; filename=\"" + p.nome + "\"\r\n\r\n" +
         p.ics + "\r\n";
  return m + "--CC--\r\n";
}

// Gives each test a fresh profile with one named account, a calendar that is not yet connected to
// the engine, and a record of the status messages.
class Inviti : public ::testing::Test {
 protected:
  // The account id is read back after saving, since the tests need it to disable or change the
  // account. The calendar is created here but left unconnected, so a test can also see how the
  // engine behaves without one.
  void SetUp() override {
    posta_ = profilo_.Apri();
    VelAccount a = velpostaprova::NuovoAccount(kMioInviti);
    a.Nome = "Io Stesso";
    posta_->Salva(a, "pw");
    account_ = posta_->Account().front()->Id;
    calendario_ = std::make_shared<VelCalendario>(dir_ / "calendario", nullptr);
    posta_->Stato.Iscrivi([this](const std::string& s) { stati_.push_back(s); });
  }
  // Connects the calendar through the adapter. calendario_ stays shared with it, so tests can fill
  // or inspect the same data directly.
  void ConCalendario() { posta_->ImpostaCalendario(std::make_shared<VelCalendarioDellaPosta>(calendario_)); }
  // Stores the raw mail in the archive under the test account and returns the id by which the
  // engine knows it.
  int32_t Salva(const std::string& byte, const std::string& cartella = "INBOX") {
    return posta_->Archivio().Salva(kMioInviti, {cartella}, byte, 0, WMailFlags::Nessuno, false).Id;
  }
  // Opens the stored mail and asks for its invitation, or nothing if it has none.
  std::optional<VelInvito> Di(int32_t id) { return posta_->InvitoDi(id, posta_->Apri(id).Messaggio); }
  // The only outbox item's message.
  WMailMessage InUscita() {
    // An empty outbox fails the expectation and then makes at(0) throw, so the test stops instead
    // of reading past the end. The mail is read from the queue file, named after the item's Coda.
    const auto voci = posta_->VociInUscita();
    EXPECT_EQ(voci.size(), 1u);
    return WMailMessage::Analizza(veltest::LeggiFile(posta_->CartellaUscita() / (voci.at(0).Coda + ".eml")));
  }

  veltest::CartellaTemporanea dir_;
  velpostaprova::Profilo profilo_;
  // Declared after the profile and the folder, and members are destroyed in reverse order, so the
  // engine goes away before both of them.
  std::unique_ptr<VelPosta> posta_;
  std::string account_;
  std::shared_ptr<VelCalendario> calendario_;
  std::vector<std::string> stati_;
};

// Ticks of a wall-clock time, with no zone conversion. Leaving out hour and minute gives midnight,
// as L(2026, 12, 24) does for an all-day start.
int64_t L(int anno, int mese, int giorno, int ora = 0, int minuto = 0) {
  return WTempo::Ticks({anno, mese, giorno, ora, minuto, 0, 0});
}

}  // namespace velpostainviti_test

using velpostainviti_test::Inviti;

// First which attachment counts as the invitation, then the fields read from it.
TEST_F(Inviti, ParteDelCalendarioERecordDelLettore) {
  using namespace velpostainviti_test;
  const std::string lucia = "Lucia Bianchi <lucia@ditta.test>";
  struct Caso {
    std::string nome;
    std::vector<Parte> parti;
    std::optional<int32_t> allegato;  // nothing: no invitation
    std::string metodo;
  };
  // Either the text/calendar type or an .ics extension in any case is enough, and the first match
  // wins. In the third case the image is attachment 0, r.ics is 1 and b is 2, so the result is 1
  // with REPLY, even though b has the explicit calendar type. The name "ics" has no dot and so no
  // extension. A published or truncated calendar gives no invitation despite its type.
  const std::vector<Caso> casi = {
      {"text/calendar senza .ics", {{"text/calendar; method=REQUEST", "invito", kRichiesta}}, 0, "REQUEST"},
      {".ics in maiuscolo come ottetti", {{"application/octet-stream", "INVITO.ICS", kRichiesta}}, 0, "REQUEST"},
      {"il primo dei due",
       {{"image/png", "a.png", "x"}, {"application/octet-stream", "r.ics", kRisposta}, {"text/calendar", "b", kRichiesta}},
       1, "REPLY"},
      {"nome di tre caratteri", {{"application/octet-stream", "ics", kRichiesta}}, std::nullopt, ""},
      {"pubblicato", {{"text/calendar; method=PUBLISH", "festa.ics", kPubblicato}}, std::nullopt, ""},
      {"illeggibile", {{"text/calendar", "rotto.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n"}}, std::nullopt, ""},
      {"nessun calendario", {{"image/png", "a.png", "x"}}, std::nullopt, ""},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const auto inv = Di(Salva(Invito(lucia, c.parti)));
    // Compares presence before values, so both optionals hold a value by the time the loop goes
    // past the next line.
    ASSERT_EQ(inv.has_value(), c.allegato.has_value());
    if (!inv) continue;
    EXPECT_EQ(inv->Allegato, *c.allegato);
    EXPECT_EQ(inv->Metodo, c.metodo);
  }

  // The request in full: times in local time from its own time zone, the weekly rule.
  const auto r = Di(Salva(Invito(lucia, {{"text/calendar", "invito.ics", kRichiesta}})));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Uid, "riu@ditta.test");
  EXPECT_EQ(r->Titolo, "Riunione");
  EXPECT_EQ(r->Luogo, "Sala Verde");
  EXPECT_EQ(r->Organizzatore, "Lucia Bianchi <lucia@ditta.test>");
  // The 10:00 written in the Rome zone is expected back as local 10:00, so this relies on the
  // tests running with Rome's offset.
  EXPECT_EQ(r->Inizio, L(2026, 12, 22, 10));
  EXPECT_EQ(r->Fine, L(2026, 12, 22, 11, 30));
  EXPECT_FALSE(r->TuttoIlGiorno);
  EXPECT_TRUE(r->Ricorrente);
  EXPECT_EQ(r->MioIndirizzo, kMioInviti);
  // Empty because no calendar is connected yet; the NEEDS-ACTION written in the invitation is not
  // reported as the user's status.
  EXPECT_EQ(r->MioStato, std::nullopt);
  // For a request the list of answers is present but empty.
  ASSERT_TRUE(r->Risposte);
  EXPECT_TRUE(r->Risposte->empty());

  // All day: local midnight, one day long without an end.
  const auto g = Di(Salva(Invito(lucia, {{"text/calendar", "gita.ics", kTuttoIlGiorno}})));
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->TuttoIlGiorno);
  EXPECT_EQ(g->Inizio, L(2026, 12, 24));
  // The end is exclusive: an event on the 24th ends at midnight of the 25th.
  EXPECT_EQ(g->Fine, L(2026, 12, 25));
  EXPECT_EQ(g->Organizzatore, "lucia@ditta.test");

  // A missing organizer gives an empty string and does not stop the mail from being an invitation.
  const auto n = Di(Salva(Invito(lucia, {{"text/calendar", "solo.ics", kSenzaOrganizzatore}})));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Organizzatore, "");

  // A received answer lists each attendee: its name or address, and its status or "?".
  const auto rep = Di(Salva(Invito("anna@esempio.test", {{"text/calendar", "r.ics", kRisposta}})));
  ASSERT_TRUE(rep && rep->Risposte);
  EXPECT_EQ(*rep->Risposte, (std::vector<std::string>{"Anna Neri: ACCEPTED", "bruno@esempio.test: DECLINED",
                                                       "Carlo: ?"}));

  // The view of the reader carries it; the stored status shows once answered.
  const int32_t id = Salva(Invito(lucia, {{"text/calendar", "invito.ics", kRichiesta}}));
  EXPECT_TRUE(posta_->Leggi(id)->Invito);
  ConCalendario();
  // The status is written straight into the calendar without answering. The stored mail is
  // unchanged, so the TENTATIVE read below can only come from the calendar, matched by UID.
  calendario_->ApplicaInvito(*WCalInvito::Analizza(kRichiesta), kMioInviti, std::string("TENTATIVE"));
  EXPECT_EQ(Di(id)->MioStato, "TENTATIVE");
}

TEST_F(Inviti, RisposteSenzaInvioOSenzaAccount) {
  using namespace velpostainviti_test;
  ConCalendario();
  // Without organizer only the calendar changes.
  const int32_t solo = Salva(Invito("lucia@ditta.test", {{"text/calendar", "solo.ics", kSenzaOrganizzatore}}));
  auto r = posta_->RispondiInvitoAsync(solo, "ACCEPTED", {});
  // Inviato here means that the answer is complete, not that a mail left: the outbox count below
  // stays at 0.
  EXPECT_EQ(r.Esito, VelEsitoInvio::Inviato);
  EXPECT_EQ(r.Messaggio, "Evento aggiornato nel calendario.");
  EXPECT_EQ(calendario_->MioStato("solo@ditta.test", kMioInviti), "ACCEPTED");
  EXPECT_EQ(posta_->InUscita(), 0);

  // A published event is refused like a mail with no calendar at all, and it must not slip into
  // the calendar on the way.
  const int32_t pub = Salva(Invito("lucia@ditta.test", {{"text/calendar", "festa.ics", kPubblicato}}));
  r = posta_->RispondiInvitoAsync(pub, "ACCEPTED", {});
  EXPECT_EQ(r.Esito, VelEsitoInvio::Errore);
  EXPECT_EQ(r.Messaggio, "Nessun invito in questo messaggio.");
  EXPECT_EQ(calendario_->CalendarioDi("pub@ditta.test"), std::nullopt);

  // An unknown mail id throws, while a known mail without an invitation returns Errore as above.
  // FAIL is reached only if nothing was thrown.
  try {
    (void)posta_->RispondiInvitoAsync(4242, "ACCEPTED", {});
    FAIL() << "nessuna eccezione";
  } catch (const WNonTrovato& e) {
    EXPECT_EQ(e.Messaggio(), "mail 4242");
  }

  // No enabled account at all: nothing changes.
  const int32_t riu = Salva(Invito("lucia@ditta.test", {{"text/calendar", "riu.ics", kRichiesta}}));
  // The only account is switched off. The calendar is connected, so finding no event afterwards
  // shows that the missing account is noticed before anything is written.
  posta_->ImpostaAttivo(account_, false);
  r = posta_->RispondiInvitoAsync(riu, "ACCEPTED", {});
  EXPECT_EQ(r.Esito, VelEsitoInvio::Errore);
  EXPECT_EQ(r.Messaggio, "Nessun account con cui rispondere.");
  EXPECT_EQ(calendario_->CalendarioDi("riu@ditta.test"), std::nullopt);
}

TEST_F(Inviti, LaRispostaRispettaIlRitardoDInvio) {
  using namespace velpostainviti_test;
  ConCalendario();
  // With a delay the reply waits in the outbox, where its text can be read without a mail server,
  // and the outcome is Programmato.
  posta_->RitardoInvio = 30;
  const int32_t id = Salva(Invito("Lucia Bianchi <lucia@ditta.test>", {{"text/calendar", "riu.ics", kRichiesta}}));
  const auto r = posta_->RispondiInvitoAsync(id, "ACCEPTED", {});
  EXPECT_EQ(r.Esito, VelEsitoInvio::Programmato);
  // The calendar was updated before the mail left.
  EXPECT_EQ(calendario_->MioStato("riu@ditta.test", kMioInviti), "ACCEPTED");
  const WMailMessage m = InUscita();
  EXPECT_EQ(m.Oggetto, "Accettato: Riunione");
  ASSERT_EQ(m.A.size(), 1u);
  EXPECT_EQ(m.A[0].Indirizzo, "lucia@ditta.test");
  // The organizer's CN is kept as the recipient's display name.
  EXPECT_EQ(m.A[0].Nome, "Lucia Bianchi");
  EXPECT_EQ(m.InRispostaA, "inv1@ditta.test");
  ASSERT_TRUE(m.Testo);
  // The sentence uses the account's Nome, since the invitation gives the user no name.
  EXPECT_NE(m.Testo->find("Io Stesso ha accettato l'invito «Riunione»."), std::string::npos) << *m.Testo;
}

// No calendar is connected here, and the answers must be queued all the same.
TEST_F(Inviti, TestiDelleRisposte) {
  using namespace velpostainviti_test;
  posta_->RitardoInvio = 30;
  // An account without a display name signs with its address.
  auto senzaNome = *posta_->CopiaAccount(account_);
  // Works on a copy, so the change takes effect only when the account is saved again.
  senzaNome.Nome = "";
  posta_->Salva(senzaNome, "pw");
  struct Caso {
    std::string risposta, oggetto, testo;
  };
  // An answer other than the known words is worded as a refusal, as X-ALTRO shows.
  const std::vector<Caso> casi = {
      {"TENTATIVE", "Forse: Riunione", "io@esempio.test ha risposto forse all'invito «Riunione»."},
      {"DECLINED", "Rifiutato: Riunione", "io@esempio.test ha rifiutato l'invito «Riunione»."},
      {"X-ALTRO", "Rifiutato: Riunione", "io@esempio.test ha rifiutato l'invito «Riunione»."},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.risposta);
    const int32_t id = Salva(Invito("lucia@ditta.test", {{"text/calendar", "riu.ics", kRichiesta}}));
    ASSERT_EQ(posta_->RispondiInvitoAsync(id, c.risposta, {}).Esito, VelEsitoInvio::Programmato);
    const WMailMessage m = InUscita();
    EXPECT_EQ(m.Oggetto, c.oggetto);
    ASSERT_TRUE(m.Testo);
    EXPECT_NE(m.Testo->find(c.testo), std::string::npos) << *m.Testo;
    // Deletes both queue files of the item, the mail and its .json companion, because InUscita
    // expects exactly one item on the next round.
    for (const auto& v : posta_->VociInUscita()) {
      std::filesystem::remove(posta_->CartellaUscita() / (v.Coda + ".eml"));
      std::filesystem::remove(posta_->CartellaUscita() / (v.Coda + ".json"));
    }
  }
}

// A cancellation is applied only if both the sender and the ORGANIZER it names match the organizer
// stored with the event.
TEST_F(Inviti, AnnullamentoSoloDallOrganizzatore) {
  using namespace velpostainviti_test;
  const int32_t daLucia = Salva(Invito("Lucia <Lucia@Ditta.test>", {{"text/calendar", "c.ics", Annullamento("lucia@ditta.test")}}));
  EXPECT_EQ(posta_->TogliInvitoAnnullato(daLucia), VelPosta::EsitoAnnullamento::Nessuno);  // no calendar
  ConCalendario();
  calendario_->ApplicaInvito(*WCalInvito::Analizza(kRichiesta), kMioInviti, std::string("ACCEPTED"));
  ASSERT_TRUE(calendario_->CalendarioDi("riu@ditta.test"));

  struct Caso {
    std::string nome;
    std::string da;
    std::string organizzatore;
  };
  // Each case breaks the match differently: wrong sender with the right organizer, sender and
  // organizer that agree with each other but not with the event, and the right sender naming
  // someone else.
  const std::vector<Caso> estranei = {
      {"un altro mittente a nome dell'organizzatore", "mallory@altrove.test", "lucia@ditta.test"},
      {"un altro mittente che si dice organizzatore", "mallory@altrove.test", "mallory@altrove.test"},
      {"l'organizzatore che indica un altro", "lucia@ditta.test", "mallory@altrove.test"},
  };
  for (const auto& c : estranei) {
    SCOPED_TRACE(c.nome);
    // Cleared for each case because the comparison below is on the whole list: exactly one
    // message, with no leftovers from the case before.
    stati_.clear();
    const int32_t id = Salva(Invito(c.da, {{"text/calendar", "c.ics", Annullamento(c.organizzatore)}}));
    EXPECT_EQ(posta_->TogliInvitoAnnullato(id), VelPosta::EsitoAnnullamento::NonOrganizzatore);
    EXPECT_TRUE(calendario_->CalendarioDi("riu@ditta.test"));
    EXPECT_EQ(stati_, std::vector<std::string>{
                          "L'annullamento non viene dall'organizzatore della riunione: l'evento resta nel calendario."});
  }
  // A request is no cancellation.
  const int32_t richiesta = Salva(Invito("lucia@ditta.test", {{"text/calendar", "r.ics", kRichiesta}}));
  // Sent by the real organizer and for the same UID, so only its METHOD keeps it from removing the
  // event.
  EXPECT_EQ(posta_->TogliInvitoAnnullato(richiesta), VelPosta::EsitoAnnullamento::Nessuno);
  EXPECT_TRUE(calendario_->CalendarioDi("riu@ditta.test"));

  // The refused attempts must not have changed the event or its organizer, otherwise the genuine
  // cancellation would fail here.
  EXPECT_EQ(posta_->TogliInvitoAnnullato(daLucia), VelPosta::EsitoAnnullamento::Applicato);
  EXPECT_EQ(calendario_->CalendarioDi("riu@ditta.test"), std::nullopt);
  // Nothing left to cancel.
  EXPECT_EQ(posta_->TogliInvitoAnnullato(daLucia), VelPosta::EsitoAnnullamento::Nessuno);
}
