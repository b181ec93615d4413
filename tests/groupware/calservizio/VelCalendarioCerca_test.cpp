/*
 * Checks three ways in which calendar data is found or arrives: word search, invitations and
 * cancellations received by mail, and events made from a mail. Events are laid down as iCalendar
 * text with Scrivi, the service is called, and the outcome is read back as displayed rows, as
 * stored text, or as the pending marks kept for a server calendar. Times in the expectations are
 * local, and the clock stands at Monday 2 March 2026, which decides the occurrence a search shows.
 * Messages go through WCalInvito::Analizza first, and ApplicaInvito then decides whether they
 * change the store.
 */
#include "groupware/calservizio/VelAgendaMail.h"
#include "groupware/calendar/WCalInvito.h"
#include "tests/groupware/calservizio/ProvaCalendario.h"

namespace velcalendariocerca_test {

using velcalprova::Ev;
using velcalprova::L;
using velcalprova::Vcal;

class Cerca : public velcalprova::ProvaServizio {
 protected:
  // Keeps the order of the rows, so one comparison checks both what was found and how it was
  // sorted.
  std::vector<std::string> Uid(const std::vector<VelOccorrenza>& righe) {
    std::vector<std::string> r;
    for (const auto& o : righe) r.push_back(o.Uid);
    return r;
  }
};

TEST_F(Cerca, ParoleEPrefissi) {
  Scrivi(Personale(), "riu", Vcal(Ev({"UID:riu", "DTSTART;TZID=Europe/Rome:20260305T090000", "SUMMARY:Riunione di reparto",
                                      "LOCATION:Sala Verde", "ORGANIZER;CN=Lucia Bianchi:mailto:lucia@ditta.test"})));
  Scrivi(Personale(), "pra", Vcal(Ev({"UID:pra", "DTSTART;TZID=Europe/Rome:20260306T130000", "SUMMARY:Pranzo",
                                      "DESCRIPTION:con il reparto vendite", "ATTENDEE;CN=Ética:mailto:etica@x.test"})));
  // Every word of the query must be found, in any order and whatever its case. A word has to match
  // whole unless it ends in "*", which makes it a prefix: "riun" finds nothing, "riun*" finds
  // "Riunione". Several stars count as one, and stars alone are no word, so that query finds
  // nothing instead of everything. "sala-verde" is not split into the two words of the place name.
  struct Caso {
    std::string query;
    std::vector<std::string> uid;
  } casi[] = {
      {"riun*", {"riu"}},
      {"riun", {}},
      {"reparto riun*", {"riu"}},
      {"reparto", {"riu", "pra"}},
      {"REPARTO", {"riu", "pra"}},
      {"  reparto   vend** ", {"pra"}},
      {"r", {}},
      {"r*", {"riu", "pra"}},
      {"etica", {"pra"}},
      {"bianchi", {"riu"}},
      {"ditta", {"riu"}},
      {"sala-verde", {}},
      {"  *  ** ", {}},
      {"", {}},
  };
  // Both events match "reparto", one in the title and one in the description, and they come back
  // by date: 5 March, then 6 March.
  for (const auto& c : casi) EXPECT_EQ(Uid(C().Cerca(c.query, 200)), c.uid) << c.query;
  EXPECT_EQ(C().Cerca("reparto", 1).size(), 1u);
  // Japanese written without spaces: a word inside the title, the whole title, a prefix.
  Scrivi(Personale(), "kai", Vcal(Ev({"UID:kai", "DTSTART;TZID=Europe/Rome:20260307T100000",
                                      "SUMMARY:会議の予定", "LOCATION:本社会議室"})));
  // Without spaces there are no words to compare whole, so two or more characters match where they
  // stand together: "予定" is the end of the title and "会議室" the end of the place.
  for (const char* q : {"会議", "会議の予定", "予定", "会議室", "会*"})
    EXPECT_EQ(Uid(C().Cerca(q, 200)), std::vector<std::string>{"kai"}) << q;
  // "議題" shares just one character with the title. A single character without a star is not
  // enough, and in the last query the second word is not in this event.
  for (const char* q : {"議題", "会", "会議 reparto"}) EXPECT_TRUE(C().Cerca(q, 200).empty()) << q;
  // A hidden calendar is not searched.
  C().Imposta(Personale(), false, std::nullopt, std::nullopt);
  EXPECT_TRUE(C().Cerca("reparto", 200).empty());
}

TEST_F(Cerca, OccorrenzaMostrataEOrdine) {
  // Today is Monday 2 March 2026.
  Scrivi(Personale(), "vecchia", Vcal(Ev({"UID:vecchia", "DTSTART;TZID=Europe/Rome:20240304T090000",
                                          "RRULE:FREQ=WEEKLY", "SUMMARY:Comitato settimanale"})));
  // Three monthly occurrences, 1 December, 1 January and 1 February, so the series is over by
  // today and the last of them is the one shown.
  Scrivi(Personale(), "finita", Vcal(Ev({"UID:finita", "DTSTART;TZID=Europe/Rome:20251201T090000",
                                         "RRULE:FREQ=MONTHLY;COUNT=3", "SUMMARY:Comitato mensile"})));
  // It ran from 15 to 17 June 2020. For a series this far back the search shows its first day and
  // not its last.
  Scrivi(Personale(), "antica", Vcal(Ev({"UID:antica", "DTSTART;TZID=Europe/Rome:20200615T090000",
                                         "RRULE:FREQ=DAILY;COUNT=3", "SUMMARY:Comitato antico"})));
  // The end date of an all-day event is exclusive: it covers 1, 2 and 3 March and is therefore
  // under way today.
  Scrivi(Personale(), "ora", Vcal(Ev({"UID:ora", "DTSTART;VALUE=DATE:20260301", "DTEND;VALUE=DATE:20260304",
                                      "SUMMARY:Comitato in corso"})));
  Scrivi(Personale(), "dopo", Vcal(Ev({"UID:dopo", "DTSTART;TZID=Europe/Rome:20260401T090000", "SUMMARY:Comitato futuro"})));
  auto righe = C().Cerca("comitato", 200);
  // What is under way or still to come is listed first, nearest first: 1 March, 2 March, 1 April.
  // What is over follows, most recent first: February 2026, then 2020.
  EXPECT_EQ(Uid(righe), (std::vector<std::string>{"ora", "vecchia", "dopo", "finita", "antica"}));
  ASSERT_EQ(righe.size(), 5u);
  EXPECT_EQ(righe[1].Inizio, L(2026, 3, 2, 9));   // the next occurrence of a series two years old
  EXPECT_EQ(righe[3].Inizio, L(2026, 2, 1, 9));   // the last occurrence, last month
  EXPECT_EQ(righe[4].Inizio, L(2020, 6, 15, 9));  // five years ago: its first occurrence
}

TEST_F(Cerca, InvitoAccettatoInUnNuovoCalendario) {
  // A subscription is read-only, so it must be passed over when a home for the invitation is
  // chosen, and the local calendar is preferred to the CalDAV one.
  Calendario("Abb", WCalTipo::Abbonamento);
  const std::string dav = Calendario("Dav", WCalTipo::CalDav);
  auto invito = WCalInvito::Analizza(Vcal(
      Ev({"UID:inv@x", "DTSTART;TZID=Europe/Rome:20260310T100000", "SUMMARY:Revisione", "SEQUENCE:1",
          "ORGANIZER;CN=Capo:mailto:capo@x.test", "ATTENDEE;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:Io@X.test"}),
      "METHOD:REQUEST\r\n"));
  ASSERT_TRUE(invito);
  // An event that no calendar holds has no answer at all, which is different from NEEDS-ACTION.
  EXPECT_EQ(C().MioStato("inv@x", "io@x.test"), std::nullopt);
  C().ApplicaInvito(*invito, "io@x.test", std::string("ACCEPTED"));
  EXPECT_EQ(C().CalendarioDi("inv@x"), std::optional<std::string>(Personale()));
  // The address is written in three different cases, in the invitation, in the call and in this
  // question, and still names the same attendee.
  EXPECT_EQ(C().MioStato("inv@x", "IO@x.test"), std::optional<std::string>("ACCEPTED"));
  // METHOD belongs to the message and not to a stored event, and the RSVP request is dropped once
  // the answer has been given.
  EXPECT_EQ(Testo(Personale(), "inv@x").find("METHOD"), std::string::npos);
  EXPECT_EQ(Testo(Personale(), "inv@x").find("RSVP"), std::string::npos);
  EXPECT_EQ(cambiamenti_, 1);
  // No writable local calendar: the first writable one (a CalDAV calendar) takes it, marked.
  C().Imposta(Personale(), false, std::nullopt, std::nullopt);
  S().Modifica(Personale(), [](WCalCalendario& c) {
    c.SoloLettura = true;
    return true;
  });
  // The text names no attendee and the call below passes no answer. The event is stored all the
  // same, and the state of the user reads NEEDS-ACTION.
  auto altro = WCalInvito::Analizza(Vcal(Ev({"UID:due@x", "DTSTART;VALUE=DATE:20260311", "SUMMARY:Due"})));
  C().ApplicaInvito(*altro, "io@x.test", std::nullopt);
  EXPECT_EQ(C().CalendarioDi("due@x"), std::optional<std::string>(dav));
  EXPECT_EQ(C().MioStato("due@x", "io@x.test"), std::optional<std::string>("NEEDS-ACTION"));
  EXPECT_EQ(Segni(dav).at("due@x"), "scrivi");
  // Every calendar read-only: refused, nothing stored.
  S().Modifica(dav, [](WCalCalendario& c) {
    c.SoloLettura = true;
    return true;
  });
  auto terzo = WCalInvito::Analizza(Vcal(Ev({"UID:tre@x", "DTSTART;VALUE=DATE:20260312", "SUMMARY:Tre"})));
  EXPECT_THROW(C().ApplicaInvito(*terzo, "io@x.test", std::string("ACCEPTED")), VelCalendarioErrore);
  EXPECT_EQ(C().CalendarioDi("tre@x"), std::nullopt);
  // An update of a series held by a read-only calendar is refused too.
  EXPECT_THROW(C().ApplicaInvito(*altro, "io@x.test", std::string("ACCEPTED")), VelCalendarioErrore);
  // The refused update left the stored state alone: ACCEPTED was not written over it.
  EXPECT_EQ(C().MioStato("due@x", "io@x.test"), std::optional<std::string>("NEEDS-ACTION"));
}

TEST_F(Cerca, AnnullamentiERifiuti) {
  const std::string dav = Calendario("Dav", WCalTipo::CalDav);
  // Four Mondays at 10:00: 2, 9, 16 and 23 March, with the third moved to 15:00. The series is at
  // SEQUENCE 2 and the moved occurrence at 3, so a cancellation can be current for one and
  // outdated for the other.
  const std::string serie =
      Vcal(Ev({"UID:m@x", "DTSTART;TZID=Europe/Rome:20260302T100000", "RRULE:FREQ=WEEKLY;COUNT=4", "SEQUENCE:2",
               "SUMMARY:Settimanale", "ORGANIZER:mailto:capo@x.test", "ATTENDEE;PARTSTAT=ACCEPTED:mailto:io@x.test"}) +
           Ev({"UID:m@x", "RECURRENCE-ID;TZID=Europe/Rome:20260316T100000", "DTSTART;TZID=Europe/Rome:20260316T150000",
               "SEQUENCE:3", "SUMMARY:Spostata", "ORGANIZER:mailto:capo@x.test"}));
  // Some cases delete the series and others mark it, so each one starts from a fresh copy. The
  // marks are cleared after the writing, so that a mark seen later comes from the cancellation.
  auto ripristina = [&] {
    Scrivi(dav, "m@x", serie);
    S().Modifica(dav, [](WCalCalendario& c) {
      c.Pendenti.clear();
      return true;
    });
  };
  auto giorni = [&] {
    std::vector<int64_t> r;
    for (const auto& o : Righe(L(2026, 3, 1), L(2026, 4, 30)))
      if (o.Uid == "m@x") r.push_back(o.GiornoInizio);
    return r;
  };
  const std::vector<int64_t> tutti{L(2026, 3, 2), L(2026, 3, 9), L(2026, 3, 16), L(2026, 3, 23)};
  auto cancella = [](const std::string& righe) {
    auto i = WCalInvito::Analizza(Vcal(righe, "METHOD:CANCEL\r\n"));
    EXPECT_TRUE(i);
    return *i;
  };
  // A cancellation counts if it comes from the organizer of the event and its SEQUENCE is not
  // below that of what it cancels. SEQUENCE 5 does not help the wrong organizer, 1 is too old for
  // the series at 2, and 2 is too old for the occurrence at 3, although it would do for the other
  // days.
  struct Caso {
    const char* nome;
    std::string invito;
    std::optional<std::string> partecipazione;
    std::optional<std::string> mittente;
    // The occurrence to cancel is found by its instant and not by its text: 09:00Z on 9 March is
    // 10:00 in Rome, so that Monday goes. Cancelling the moved one must not bring back 16 March at
    // its original 10:00.
    std::vector<int64_t> restano;
    // Removing one occurrence rewrites the series, hence "scrivi". Removing all of it leaves
    // "elimina" for the server, and an ignored message leaves no mark.
    std::optional<std::string> segno;
  } casi[] = {
      {"da un altro organizzatore",
       Ev({"UID:m@x", "DTSTART;TZID=Europe/Rome:20260302T100000", "SEQUENCE:5", "ORGANIZER:mailto:intruso@x.test"}),
       std::nullopt, std::nullopt, tutti, std::nullopt},
      {"mittente diverso dall'organizzatore",
       Ev({"UID:m@x", "DTSTART;TZID=Europe/Rome:20260302T100000", "SEQUENCE:5", "ORGANIZER:mailto:capo@x.test"}),
       std::nullopt, "intruso@x.test", tutti, std::nullopt},
      {"sequenza vecchia",
       Ev({"UID:m@x", "DTSTART;TZID=Europe/Rome:20260302T100000", "SEQUENCE:1", "ORGANIZER:mailto:capo@x.test"}),
       std::nullopt, std::nullopt, tutti, std::nullopt},
      {"sequenza vecchia di un'istanza",
       Ev({"UID:m@x", "RECURRENCE-ID;TZID=Europe/Rome:20260316T100000", "DTSTART;TZID=Europe/Rome:20260316T150000",
           "SEQUENCE:2", "ORGANIZER:mailto:capo@x.test"}),
       std::nullopt, std::nullopt, tutti, std::nullopt},
      {"un'istanza annullata",
       Ev({"UID:m@x", "RECURRENCE-ID:20260309T090000Z", "DTSTART:20260309T090000Z", "SEQUENCE:2",
           "ORGANIZER:mailto:CAPO@x.test"}),
       std::nullopt, "capo@x.test", {L(2026, 3, 2), L(2026, 3, 16), L(2026, 3, 23)}, "scrivi"},
      {"l'istanza spostata annullata",
       Ev({"UID:m@x", "RECURRENCE-ID;TZID=Europe/Rome:20260316T100000", "DTSTART;TZID=Europe/Rome:20260316T150000",
           "SEQUENCE:3", "ORGANIZER:mailto:capo@x.test"}),
       std::nullopt, std::nullopt, {L(2026, 3, 2), L(2026, 3, 9), L(2026, 3, 23)}, "scrivi"},
      {"tutta la serie annullata",
       Ev({"UID:m@x", "DTSTART;TZID=Europe/Rome:20260302T100000", "SEQUENCE:2", "ORGANIZER:mailto:capo@x.test"}),
       std::nullopt, std::nullopt, {}, "elimina"},
  };
  for (const auto& c : casi) {
    ripristina();
    C().ApplicaInvito(cancella(c.invito), "io@x.test", c.partecipazione, c.mittente);
    EXPECT_EQ(giorni(), c.restano) << c.nome;
    auto segni = Segni(dav);
    EXPECT_EQ(segni.count("m@x") ? std::optional<std::string>(segni.at("m@x")) : std::nullopt, c.segno) << c.nome;
  }
  // Declining one occurrence removes only that one; declining the series removes it.
  ripristina();
  auto istanza = WCalInvito::Analizza(Vcal(Ev({"UID:m@x", "RECURRENCE-ID;TZID=Europe/Rome:20260323T100000",
                                               "DTSTART;TZID=Europe/Rome:20260323T100000", "SEQUENCE:2"}),
                                           "METHOD:REQUEST\r\n"));
  C().ApplicaInvito(*istanza, "io@x.test", std::string("DECLINED"));
  EXPECT_EQ(giorni(), (std::vector<int64_t>{L(2026, 3, 2), L(2026, 3, 9), L(2026, 3, 16)}));
  // This request carries no SEQUENCE while the stored series is at 2. Declining is the user's own
  // choice and removes the series all the same.
  auto intera = WCalInvito::Analizza(Vcal(Ev({"UID:m@x", "DTSTART;TZID=Europe/Rome:20260302T100000"}), "METHOD:REQUEST\r\n"));
  C().ApplicaInvito(*intera, "io@x.test", std::string("DECLINED"));
  EXPECT_TRUE(giorni().empty());
  EXPECT_EQ(Segni(dav).at("m@x"), "elimina");
  // A cancellation for a UID nobody holds changes nothing but is announced.
  const int prima = cambiamenti_;
  C().ApplicaInvito(cancella(Ev({"UID:nessuno@x", "DTSTART:20260302T090000Z"})), "", std::nullopt);
  EXPECT_EQ(cambiamenti_, prima + 1);
}

TEST_F(Cerca, AggiornamentoDiUnIstanzaSiUnisce) {
  Scrivi(Personale(), "m@x",
         Vcal(Ev({"UID:m@x", "DTSTART;TZID=Europe/Rome:20260302T100000", "RRULE:FREQ=WEEKLY;COUNT=4",
                  "SUMMARY:Settimanale", "ORGANIZER:mailto:capo@x.test", "ATTENDEE;PARTSTAT=ACCEPTED:mailto:io@x.test"}) +
              Ev({"UID:m@x", "RECURRENCE-ID;TZID=Europe/Rome:20260316T100000",
                  "DTSTART;TZID=Europe/Rome:20260316T150000", "SUMMARY:Spostata"})));
  // The update holds a single occurrence, 9 March moved to 17:00, and no master. If it replaced
  // the stored text, the other Mondays and the change already made on the 16th would be lost.
  auto invito = WCalInvito::Analizza(Vcal(
      Ev({"UID:m@x", "RECURRENCE-ID;TZID=Europe/Rome:20260309T100000", "DTSTART;TZID=Europe/Rome:20260309T170000",
          "SUMMARY:Sera", "SEQUENCE:1", "ORGANIZER:mailto:capo@x.test", "ATTENDEE;RSVP=TRUE:mailto:io@x.test"}),
      "METHOD:REQUEST\r\n"));
  C().ApplicaInvito(*invito, "io@x.test", std::string("TENTATIVE"));
  auto serie = S().Serie(Personale(), "m@x");
  ASSERT_TRUE(serie);
  // The master, the change of 16 March that was already there and the new one of 9 March.
  ASSERT_EQ(serie->Eventi.size(), 3u);
  EXPECT_TRUE(serie->Master());
  std::vector<std::string> titoli;
  for (const auto& o : Righe(L(2026, 3, 1), L(2026, 4, 30))) titoli.push_back(o.Titolo);
  EXPECT_EQ(titoli, (std::vector<std::string>{"Settimanale", "Sera", "Spostata", "Settimanale"}));
  // The state asked for the UID is that of the whole series, still ACCEPTED; answering TENTATIVE
  // to one occurrence does not alter it.
  EXPECT_EQ(C().MioStato("m@x", "io@x.test"), std::optional<std::string>("ACCEPTED"));
}

TEST_F(Cerca, AgendaDaUnaMail) {
  // The reminder goes to 09:00 on the next day that is not Saturday or Sunday. Friday evening and
  // the weekend all lead to Monday the 9th, and the first minute of Monday already leads to
  // Tuesday.
  struct Giorno {
    int64_t data;
    int64_t atteso;
  } giorni[] = {
      {L(2026, 3, 6, 18), L(2026, 3, 9, 9)},   // Friday
      {L(2026, 3, 7, 8), L(2026, 3, 9, 9)},    // Saturday
      {L(2026, 3, 8, 23, 59), L(2026, 3, 9, 9)},  // Sunday
      {L(2026, 3, 9, 0), L(2026, 3, 10, 9)},   // Monday
  };
  for (const auto& g : giorni) EXPECT_EQ(VelAgendaMail::Quando(g.data), g.atteso);

  // A blank subject and no date: the title falls back to the sender, and the description has no
  // "Data" line.
  VelMailAgenda senza{"   ", "Anna <anna@x.test>", std::nullopt};
  EXPECT_EQ(VelAgendaMail::Titolo(senza, false), "Rispondere: Anna <anna@x.test>");
  VelMailAgenda mail{" Preventivo ", "Bruno", L(2026, 3, 6, 18, 5)};
  EXPECT_EQ(VelAgendaMail::Titolo(mail, true), "Rivedere: Preventivo");
  // The description keeps the subject as received, outer spaces included, while the title trims
  // it. Of the date only the year and the time are checked, which leaves its written form free.
  const std::string d = VelAgendaMail::Descrizione(mail);
  EXPECT_TRUE(d.starts_with("Da: Bruno\nData: ")) << d;
  EXPECT_TRUE(d.ends_with("\nOggetto:  Preventivo ")) << d;
  EXPECT_NE(d.find("2026"), std::string::npos) << d;
  EXPECT_NE(d.find("18:05"), std::string::npos) << d;
  EXPECT_EQ(VelAgendaMail::Descrizione(senza), "Da: Anna <anna@x.test>\nOggetto:    ");

  // The moment passed in is a Friday at 18:00, so the event is set for Monday from 9:00 to 9:30,
  // with one alert at 15 minutes.
  auto m = VelAgendaMail::Evento(C(), Personale(), mail, true, L(2026, 3, 6, 18));
  EXPECT_EQ(m.Calendario, Personale());
  EXPECT_EQ(m.Inizio, L(2026, 3, 9, 9));
  EXPECT_EQ(m.Fine, L(2026, 3, 9, 9, 30));
  EXPECT_EQ(m.Avvisi, (std::vector<VelAvviso>{{15, false}}));
  EXPECT_EQ(m.Titolo, "Rivedere: Preventivo");

  // Of the two flags the first tells whether the calendar is shown, the second whether it is
  // read-only. "c", shown and writable, is preferred. Without it the hidden but writable "a" is
  // taken before the read-only "b", and an empty list gives no choice.
  std::vector<VelCalendarioVista> righe{{"a", "A", "#000000", false, false, VelTipoCalendario::Locale, {}, {}, {}},
                                        {"b", "B", "#000000", true, true, VelTipoCalendario::Abbonamento, {}, {}, {}},
                                        {"c", "C", "#000000", true, false, VelTipoCalendario::CalDav, {}, {}, {}}};
  EXPECT_EQ(VelAgendaMail::CalendarioPredefinito(righe), std::optional<std::string>("c"));
  righe.pop_back();
  EXPECT_EQ(VelAgendaMail::CalendarioPredefinito(righe), std::optional<std::string>("a"));
  EXPECT_EQ(VelAgendaMail::CalendarioPredefinito({}), std::nullopt);
}

}  // namespace velcalendariocerca_test
