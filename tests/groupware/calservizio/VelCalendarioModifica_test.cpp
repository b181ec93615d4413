/*
 * Checks every way of changing events: creating, editing, deleting, dragging and moving them
 * between calendars. An edit starts with Nuovo or PerModifica, which fill a VelEventoModifica; the
 * test alters it and hands it to Salva with a VelAmbito that says how much of a series is meant.
 * An occurrence is identified by its original start, which stays valid after it has been moved.
 * Results are read back as displayed rows, as stored iCalendar text and as pending marks, which
 * server calendars collect and local ones do not. One test also kills a child process at every
 * file operation to check that a change spanning two files is completed or undone.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "foundation/base/WScritturaAtomica.h"

#include "groupware/calendar/WICal.h"
#include "tests/groupware/calservizio/ProvaCalendario.h"

namespace velcalendariomodifica_test {

using velcalprova::Ev;
using velcalprova::L;
using velcalprova::Vcal;

class Modifica : public velcalprova::ProvaServizio {
 protected:
  // Righe covers all calendars, so the rows of other series have to be filtered out before
  // counting.
  std::vector<VelOccorrenza> DiSerie(const std::string& uid, int64_t da, int64_t a) {
    std::vector<VelOccorrenza> r;
    for (auto& o : Righe(da, a))
      if (o.Uid == uid) r.push_back(o);
    return r;
  }
  // Opens one occurrence by its original start. If it is not found the test is marked failed and
  // an empty form is returned, so the caller goes on without reading an empty optional.
  VelEventoModifica Occorrenza(const std::string& idCal, const std::string& uid, int64_t originale) {
    auto m = C().PerModifica(idCal, uid, true, originale);
    EXPECT_TRUE(m);
    return m ? *m : VelEventoModifica{};
  }
};

TEST_F(Modifica, NuovoEvento) {
  // With no end given, a timed event lasts one hour, 10:00 to 11:00. An all-day one ends at the
  // start of the next day, since its end is exclusive.
  auto m = C().Nuovo("x", L(2026, 3, 3, 10), false, 0, false);
  EXPECT_EQ(m.Fine, L(2026, 3, 3, 11));
  EXPECT_EQ(m.Avvisi, (std::vector<VelAvviso>{{15, false}}));
  auto g = C().Nuovo("x", L(2026, 3, 3), false, 0, true);
  EXPECT_EQ(g.Fine, L(2026, 3, 4));
  // The default reminder is for timed events only, so an all-day event starts without alerts.
  EXPECT_TRUE(g.Avvisi.empty());
  // Without a default reminder a timed event gets no alert either. This call also passes an
  // explicit end, two hours after the start.
  C().ImpostaPromemoriaPredefinito(std::nullopt);
  EXPECT_TRUE(C().Nuovo("x", L(2026, 3, 3, 10), true, L(2026, 3, 3, 12), false).Avvisi.empty());

  // Saved and read back.
  C().ImpostaPromemoriaPredefinito(10);
  auto n = C().Nuovo(Personale(), L(2026, 3, 3, 10), false, 0, false);
  // Title and place are trimmed on saving, while the notes keep their spaces because they are free
  // text.
  n.Titolo = "  Pranzo  ";
  n.Luogo = " Bar ";
  n.Note = " note ";
  // A colour name is accepted and read back in hexadecimal form, "#ff0000".
  n.Colore = "Red";
  // Four alerts become two: the negative one is dropped, the two at 5 minutes are merged into the
  // one listed first, and the rest are sorted with the earliest warning in front, 30 and then 5.
  n.Avvisi = {{5, true}, {30, false}, {5, false}, {-1, false}};
  const std::string uid = C().Salva(n, VelAmbito::Tutte);
  EXPECT_TRUE(uid.ends_with("@velastro"));
  EXPECT_EQ(cambiamenti_, 1);
  auto letto = C().PerModifica(Personale(), uid, false, 0);
  ASSERT_TRUE(letto);
  EXPECT_EQ(letto->Titolo, "Pranzo");
  EXPECT_EQ(letto->Luogo, "Bar");
  EXPECT_EQ(letto->Note, " note ");
  EXPECT_EQ(letto->Colore, std::optional<std::string>("#ff0000"));
  EXPECT_EQ(letto->Inizio, L(2026, 3, 3, 10));
  EXPECT_EQ(letto->Fine, L(2026, 3, 3, 11));
  EXPECT_EQ(letto->Avvisi, (std::vector<VelAvviso>{{30, false}, {5, true}}));
  // The start is stored as local time with its zone and not converted to UTC, so a repeating event
  // would keep its hour across a clock change.
  EXPECT_NE(Testo(Personale(), uid).find("DTSTART;TZID=Europe/Rome:20260303T100000"), std::string::npos);
  // Nothing is marked in a local calendar.
  EXPECT_TRUE(Segni(Personale()).empty());
}

TEST_F(Modifica, RipetizioniSemplici) {
  // A rule is shown as a simple choice only if that choice says all of it. BYDAY=MO on a Monday
  // and BYMONTHDAY=2 on the 2nd merely repeat the start, so they count as weekly and monthly. A
  // second weekday, an INTERVAL of 2 or a COUNT would be lost, so those are custom.
  struct Caso {
    std::string inizio;
    std::string regola;
    VelRipetizione scelta;
    // Present only for a custom rule, which is kept as text so that saving the form does not
    // simplify it.
    std::optional<std::string> testo;
    bool fino;
    // The last day on which the series really occurs, not just the day written in UNTIL. 09:00Z on
    // the 10th is 10:00 local, after the 09:00 start, so the 10th counts; an UNTIL given as a
    // plain date includes that day.
    int64_t finoAl;
  } casi[] = {
      // 2 March 2026 is a Monday.
      {"20260302T090000", "FREQ=WEEKLY;BYDAY=MO", VelRipetizione::OgniSettimana, std::nullopt, false, 0},
      {"20260302T090000", "FREQ=WEEKLY;BYDAY=MO,WE", VelRipetizione::Personalizzata, "FREQ=WEEKLY;BYDAY=MO,WE", false, 0},
      {"20260302T090000", "FREQ=DAILY;INTERVAL=2", VelRipetizione::Personalizzata, "FREQ=DAILY;INTERVAL=2", false, 0},
      {"20260302T090000", "FREQ=DAILY;COUNT=4", VelRipetizione::Personalizzata, "FREQ=DAILY;COUNT=4", false, 0},
      {"20260302T090000", "FREQ=MONTHLY;BYMONTHDAY=2", VelRipetizione::OgniMese, std::nullopt, false, 0},
      {"20260302T090000", "FREQ=YEARLY", VelRipetizione::OgniAnno, std::nullopt, false, 0},
      // UNTIL at 08:00 local on the 10th, for a series at 09:00: the last day is the 9th.
      {"20260302T090000", "FREQ=DAILY;UNTIL=20260310T070000Z", VelRipetizione::OgniGiorno, std::nullopt, true,
       L(2026, 3, 9)},
      {"20260302T090000", "FREQ=DAILY;UNTIL=20260310T090000Z", VelRipetizione::OgniGiorno, std::nullopt, true,
       L(2026, 3, 10)},
      {"20260302T090000", "FREQ=DAILY;UNTIL=20260310", VelRipetizione::OgniGiorno, std::nullopt, true, L(2026, 3, 10)},
  };
  int n = 0;
  for (const auto& c : casi) {
    // A separate UID for each case, so that no earlier rule is read back in place of the one under
    // check.
    const std::string uid = "r" + std::to_string(n++);
    Scrivi(Personale(), uid,
           Vcal(Ev({"UID:" + uid, "DTSTART;TZID=Europe/Rome:" + c.inizio, "DTEND;TZID=Europe/Rome:20260302T100000",
                    "RRULE:" + c.regola, "SUMMARY:R"})));
    auto m = C().PerModifica(Personale(), uid, false, 0);
    ASSERT_TRUE(m) << c.regola;
    EXPECT_TRUE(m->Ricorrente);
    EXPECT_EQ(m->Ripetizione, c.scelta) << c.regola;
    EXPECT_EQ(m->RegolaTesto, c.testo) << c.regola;
    EXPECT_EQ(m->FinoAttivo, c.fino) << c.regola;
    if (c.fino) {
      EXPECT_EQ(m->FinoAl, c.finoAl) << c.regola;
    }
  }
}

TEST_F(Modifica, SoloQuestaDueVolteLasciaUnaSostituzione) {
  const std::string dav = Calendario("Dav", WCalTipo::CalDav);
  Scrivi(dav, "s", Vcal(Ev({"UID:s", "DTSTART;TZID=Europe/Rome:20260302T090000", "DTEND;TZID=Europe/Rome:20260302T100000",
                            "RRULE:FREQ=DAILY;COUNT=5", "SEQUENCE:3", "SUMMARY:Stand-up"})));
  for (const char* titolo : {"Prima", "Seconda"}) {
    // The second round asks again for 09:00, although the first moved the occurrence to 14:00: the
    // original start is what identifies it.
    auto m = Occorrenza(dav, "s", L(2026, 3, 4, 9));
    EXPECT_TRUE(m.Occorrenza);
    m.Titolo = titolo;
    m.Inizio = L(2026, 3, 4, 14);
    m.Fine = L(2026, 3, 4, 15);
    EXPECT_EQ(C().Salva(m, VelAmbito::SoloQuesta), "s");
  }
  auto serie = S().Serie(dav, "s");
  // One master and one override. The second save replaced the first override; two of them for the
  // same day would be contradictory.
  ASSERT_EQ(serie->Eventi.size(), 2u);
  EXPECT_EQ(serie->Eventi[1]->Titolo, "Seconda");
  // After both saves the override is one step above the series, 4 against 3, and the master is
  // untouched because the rest of the series did not change.
  EXPECT_EQ(serie->Eventi[1]->Sequenza, 4);
  EXPECT_EQ(serie->Eventi[0]->Sequenza, 3);
  auto righe = DiSerie("s", L(2026, 3, 1), L(2026, 3, 10));
  ASSERT_EQ(righe.size(), 5u);
  EXPECT_EQ(righe[2].Titolo, "Seconda");
  EXPECT_EQ(righe[2].Inizio, L(2026, 3, 4, 14));
  // The row is displayed at 14:00 but still carries the 09:00 it came from, which is what the next
  // edit needs.
  EXPECT_EQ(righe[2].Originale, L(2026, 3, 4, 9));
  EXPECT_EQ(Segni(dav), (std::map<std::string, std::string>{{"s", "scrivi"}}));
}

TEST_F(Modifica, QuestaESuccessiveTagliaLaSerie) {
  Scrivi(Personale(), "d", Vcal(Ev({"UID:d", "DTSTART:20260302T090000Z", "DURATION:PT1H", "RRULE:FREQ=DAILY;COUNT=10",
                                    "SUMMARY:Giornaliera"})));
  // The series is written in UTC, so the original start is given on that clock: 09:00, not the
  // 10:00 seen in Rome.
  auto m = Occorrenza(Personale(), "d", WTempo::Ticks({2026, 3, 4, 9, 0, 0, 0}));
  m.Titolo = "Nuova";
  // The cut series keeps its UID, and that is the one returned; the later part gets a new one.
  EXPECT_EQ(C().Salva(m, VelAmbito::QuestaESuccessive), "d");
  const std::string vecchia = Testo(Personale(), "d");
  // The old part now ends one second before the occurrence it was cut at, 08:59:59Z against
  // 09:00Z. COUNT has to go, because a rule may not hold both COUNT and UNTIL.
  EXPECT_NE(vecchia.find("UNTIL=20260304T085959Z"), std::string::npos) << vecchia;
  EXPECT_EQ(vecchia.find("COUNT"), std::string::npos);
  auto tutte = S().Serie(Personale());
  ASSERT_EQ(tutte.size(), 2u);
  auto righe = Righe(L(2026, 3, 1), L(2026, 3, 20));
  // Still ten days in all: 2 and 3 March in the old series, and the remaining eight in the new
  // one. Copying COUNT=10 unchanged would have given twelve.
  ASSERT_EQ(righe.size(), 10u);
  EXPECT_EQ(righe[1].Titolo, "Giornaliera");
  EXPECT_EQ(righe[2].Titolo, "Nuova");
  EXPECT_NE(righe[2].Uid, "d");
  EXPECT_EQ(righe[9].Titolo, "Nuova");
}

// A process killed at each step of a change that touches two series files (an edit of "this and the
// following" occurrences, a series moved to another calendar): the next start finds the calendars
// as they were before the change or as they are after it, every occurrence once, and what the
// change leaves to send to the server marked.
TEST_F(Modifica, UnaModificaDiDueFileUccisaAOgniPassoNonPerdeNeRaddoppia) {
  const std::string dav = Calendario("Dav", WCalTipo::CalDav);
  struct Caso {
    const char* nome;
    std::string calendario;  // where the series starts
    std::function<void(VelCalendario&)> modifica;
    // The calendars after the change: (calendar, title) of each of the ten days.
    std::function<bool(const std::vector<VelOccorrenza>&)> dopo;
  };
  // Accepts exactly ten rows, all in one calendar, with the first two titled `prima` and the other
  // eight `poi`. The border is at 2 because the cut falls on 4 March, the third day. A lost or
  // doubled occurrence changes the count.
  auto giorni = [](const std::vector<VelOccorrenza>& r, const std::string& cal, const char* prima, const char* poi) {
    if (r.size() != 10) return false;
    for (size_t i = 0; i < r.size(); ++i)
      if (r[i].Calendario != cal || r[i].Titolo != (i < 2 ? prima : poi)) return false;
    return true;
  };
  const Caso casi[] = {
      {"questa e successive, locale", Personale(),
       [&](VelCalendario& c) {
         auto m = *c.PerModifica(Personale(), "d", true, WTempo::Ticks({2026, 3, 4, 9, 0, 0, 0}));
         m.Titolo = "Nuova";
         c.Salva(m, VelAmbito::QuestaESuccessive);
       },
       [&](const std::vector<VelOccorrenza>& r) { return giorni(r, Personale(), "Giornaliera", "Nuova"); }},
      {"questa e successive, CalDAV", dav,
       [&](VelCalendario& c) {
         auto m = *c.PerModifica(dav, "d", true, WTempo::Ticks({2026, 3, 4, 9, 0, 0, 0}));
         m.Titolo = "Nuova";
         c.Salva(m, VelAmbito::QuestaESuccessive);
       },
       [&](const std::vector<VelOccorrenza>& r) { return giorni(r, dav, "Giornaliera", "Nuova"); }},
      {"spostata da CalDAV al locale", dav, [&](VelCalendario& c) { EXPECT_FALSE(c.SpostaInCalendario(dav, "d", Personale())); },
       [&](const std::vector<VelOccorrenza>& r) { return giorni(r, Personale(), "Giornaliera", "Giornaliera"); }},
  };
  const std::string serie = Vcal(Ev({"UID:d", "DTSTART:20260302T090000Z", "DURATION:PT1H", "RRULE:FREQ=DAILY;COUNT=10",
                                     "SUMMARY:Giornaliera"}));
  for (const auto& k : casi) {
    bool finita = false;
    bool vistoPrima = false, vistoDopo = false;
    // Each round repeats the whole change from the same start and stops it one file operation
    // later than the round before. The loop ends when the child finishes the change without
    // reaching its step.
    for (int passo = 0; !finita; ++passo) {
      SCOPED_TRACE(std::string(k.nome) + ", passo " + std::to_string(passo));
      // A change that kept starting new file operations would otherwise leave the loop running
      // without end.
      ASSERT_LT(passo, 200) << "the change never ends";
      // The calendars as they were before the change.
      for (const auto& s : S().Serie()) S().EliminaSerie(s->Calendario->Id, s->Uid);
      // Clears the marks left by the previous round, so that the checks on the server calendar see
      // only what this change leaves.
      S().Modifica(dav, [](WCalCalendario& d) {
        d.Pendenti.clear();
        return true;
      });
      Scrivi(k.calendario, "d", serie);
      const std::vector<VelOccorrenza> prima = Righe(L(2026, 3, 1), L(2026, 3, 20));
      ASSERT_TRUE(giorni(prima, k.calendario, "Giornaliera", "Giornaliera"));
      // Empties the output buffers before the fork; the child would otherwise inherit a copy of
      // the pending text, which could then appear twice.
      fflush(nullptr);
      // The child works on its own copy of the service in memory, so only what it does to the
      // files reaches the parent, just as after a real crash.
      const pid_t figlio = ::fork();
      ASSERT_GE(figlio, 0);
      if (figlio == 0) {
        // The process ends, with no clean-up at all, at the `passo`-th step of any file write; a
        // write it ends in leaves half of its bytes.
        int n = 0;
        WOperazioniFile op;
        // Half of the bytes are really written before the exit, which leaves a truncated file for
        // the next start to cope with.
        op.Scrivi = [&](int fd, const void* d, size_t quanti) -> ssize_t {
          if (n++ == passo) {
            (void)::write(fd, d, quanti / 2);
            ::_exit(0);
          }
          return ::write(fd, d, quanti);
        };
        op.Sincronizza = [&](int fd) -> int {
          if (n++ == passo) ::_exit(0);
          return ::fsync(fd);
        };
        // Stopping before the rename leaves the new content under its temporary name and the old
        // file still in place.
        op.Rinomina = [&](const char* da, const char* a) -> int {
          if (n++ == passo) ::_exit(0);
          return ::rename(da, a);
        };
        try {
          // The replaced operations are in force while this object lives, so the change has to run
          // inside the same block.
          WOperazioniFileDiProva prova(op);
          k.modifica(C());
        } catch (...) {
          ::_exit(4);
        }
        ::_exit(3);  // the change ended before this step
      }
      int stato = 0;
      ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
      // The child reports by exit code: 0 if stopped at its step, 3 if the change was completed, 4
      // if it threw. An end by signal is none of these and fails here.
      ASSERT_TRUE(WIFEXITED(stato));
      ASSERT_NE(WEXITSTATUS(stato), 4) << "the change failed";
      finita = WEXITSTATUS(stato) == 3;
      // The next start.
      VelCalendario riaperto(dir_ / "calendario", nullptr, orologio_);
      const auto r = riaperto.Occorrenze(L(2026, 3, 1), L(2026, 3, 20), true);
      // The rows alone are not enough for "as before": there must also be a single series, so a
      // leftover second one counts as an error even if it displays nothing.
      const bool comePrima = giorni(r, k.calendario, "Giornaliera", "Giornaliera") &&
                             riaperto.Store().Serie(std::nullopt).size() == 1;
      const bool comeDopo = k.dopo(r);
      std::string visti;
      for (const auto& o : r) visti += o.Calendario + " " + o.Titolo + "\n";
      ASSERT_TRUE(comePrima || comeDopo) << visti;
      // Records the outcomes met over all the steps. Both must turn up in the end, otherwise the
      // kills would not have covered both sides of the point where the change takes hold.
      vistoPrima |= comePrima && !comeDopo;
      vistoDopo |= comeDopo;
      if (comeDopo) {
        // What the change did to the server's calendar is marked to be sent.
        const auto segni = riaperto.Store().Calendario(dav)->Pendenti;
        // After a cut in the CalDAV calendar both the shortened series and the new one need a
        // mark, or the server would keep ten old days beside the eight new ones.
        for (const auto& o : r)
          if (o.Calendario == dav) {
            EXPECT_EQ(segni.count(o.Uid), 1u) << o.Uid;
          }
        // After the move to the local calendar no row is left in the CalDAV one, so only this mark
        // tells the server to remove the event.
        if (k.calendario == dav && r.front().Calendario != dav) {
          EXPECT_EQ(segni.count("d") ? segni.at("d") : "", "elimina");
        }
      }
      // The record of the change does not outlive the start that completed it.
      EXPECT_FALSE(std::filesystem::exists(dir_ / "calendario" / WCalendarStore::NomeModifica));
    }
    EXPECT_TRUE(vistoPrima);
    EXPECT_TRUE(vistoDopo);
  }
}

TEST_F(Modifica, TutteSenzaSpostareTieneEccezioni) {
  // Six Mondays from 2 March to 6 April, less the 9th, which is excluded: five rows. The 16th is
  // moved from 09:00 to 11:00.
  Scrivi(Personale(), "w",
         Vcal(Ev({"UID:w", "DTSTART;TZID=Europe/Rome:20260302T090000", "DTEND;TZID=Europe/Rome:20260302T100000",
                  "RRULE:FREQ=WEEKLY;COUNT=6", "EXDATE;TZID=Europe/Rome:20260309T090000", "SUMMARY:Settimanale"}) +
              Ev({"UID:w", "RECURRENCE-ID;TZID=Europe/Rome:20260316T090000", "DTSTART;TZID=Europe/Rome:20260316T110000",
                  "DTEND;TZID=Europe/Rome:20260316T120000", "SUMMARY:Spostata"})));
  auto prima = DiSerie("w", L(2026, 3, 1), L(2026, 4, 30));
  ASSERT_EQ(prima.size(), 5u);

  // The whole series, from one of its occurrences, with only the title changed.
  auto m = Occorrenza(Personale(), "w", L(2026, 3, 23, 9));
  m.Titolo = "Rinominata";
  // The form holds the start of 23 March, yet the scope is the whole series: the first day must
  // stay 2 March and not become the 23rd.
  C().Salva(m, VelAmbito::Tutte);
  auto dopo = DiSerie("w", L(2026, 3, 1), L(2026, 4, 30));
  ASSERT_EQ(dopo.size(), 5u);
  EXPECT_EQ(dopo[1].Titolo, "Spostata");
  EXPECT_EQ(dopo[1].Inizio, L(2026, 3, 16, 11));
  for (const auto& o : dopo) EXPECT_NE(o.GiornoInizio, L(2026, 3, 9));

  // Moved by one hour: the removed occurrence stays removed and the changed one stays changed,
  // both moved by the same hour.
  m = Occorrenza(Personale(), "w", L(2026, 3, 23, 9));
  m.Inizio += TicksPerOra;
  m.Fine += TicksPerOra;
  // Only the difference from the opened occurrence is applied, one hour, and it applies to the
  // first start, the excluded day and the changed occurrence alike. If the exclusion stayed at
  // 09:00 it would no longer match, and 9 March would reappear.
  C().Salva(m, VelAmbito::Tutte);
  dopo = DiSerie("w", L(2026, 3, 1), L(2026, 4, 30));
  ASSERT_EQ(dopo.size(), 5u);
  // The change of 16 March goes from 11:00 to 12:00 and its original start from 09:00 to 10:00. 6
  // April is after the switch to summer time and still reads 10:00, since the series is kept in
  // local time.
  const std::vector<int64_t> inizi{L(2026, 3, 2, 10), L(2026, 3, 16, 12), L(2026, 3, 23, 10), L(2026, 3, 30, 10),
                                   L(2026, 4, 6, 10)};
  for (size_t i = 0; i < inizi.size(); ++i) EXPECT_EQ(dopo[i].Inizio, inizi[i]) << i;
  EXPECT_EQ(dopo[1].Titolo, "Spostata");
  EXPECT_EQ(dopo[1].Originale, L(2026, 3, 16, 10));
  // One step for each of the two saves; the series started without a SEQUENCE, which counts as 0.
  EXPECT_EQ(S().Serie(Personale(), "w")->Eventi[0]->Sequenza, 2);

  // The same series opened as a whole and moved a day: still five occurrences, the same gaps.
  auto intera = C().PerModifica(Personale(), "w", false, 0);
  ASSERT_TRUE(intera);
  intera->Inizio += TicksPerGiorno;
  intera->Fine += TicksPerGiorno;
  C().Salva(*intera, VelAmbito::Tutte);
  dopo = DiSerie("w", L(2026, 3, 1), L(2026, 4, 30));
  ASSERT_EQ(dopo.size(), 5u);
  EXPECT_EQ(dopo[1].Inizio, L(2026, 3, 17, 12));
  EXPECT_EQ(dopo[2].Inizio, L(2026, 3, 24, 10));
}

TEST_F(Modifica, SerieDiSoleSostituzioniResta) {
  const std::string dav = Calendario("Dav", WCalTipo::Graph);
  // A series can consist of just an override, with no master, when a calendar holds one occurrence
  // of somebody else's series.
  Scrivi(dav, "o", Vcal(Ev({"UID:o", "RECURRENCE-ID;TZID=Europe/Rome:20260310T090000",
                            "DTSTART;TZID=Europe/Rome:20260310T090000", "DTEND;TZID=Europe/Rome:20260310T100000",
                            "SUMMARY:Una volta", "SEQUENCE:1"})));
  auto righe = DiSerie("o", L(2026, 3, 1), L(2026, 3, 31));
  ASSERT_EQ(righe.size(), 1u);
  // Opened with the values of the displayed row. With no master to go back to, the form treats it
  // as an event on its own and not as an occurrence.
  auto m = C().PerModifica(dav, "o", righe[0].Ricorrente, righe[0].Originale);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->Occorrenza);
  m->Titolo = "Cambiata";
  m->Inizio += TicksPerOra;
  m->Fine += TicksPerOra;
  C().Salva(*m, VelAmbito::Tutte);
  auto serie = S().Serie(dav, "o");
  ASSERT_TRUE(serie);
  ASSERT_EQ(serie->Eventi.size(), 1u);
  // The RECURRENCE-ID has to survive the save: without it the entry would turn into a separate
  // event and lose its tie to the series it belongs to.
  EXPECT_TRUE(serie->Eventi[0]->IdRicorrenza);
  EXPECT_EQ(serie->Eventi[0]->Titolo, "Cambiata");
  EXPECT_EQ(serie->Eventi[0]->Sequenza, 2);
  righe = DiSerie("o", L(2026, 3, 1), L(2026, 3, 31));
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].Inizio, L(2026, 3, 10, 10));
  EXPECT_EQ(Segni(dav).at("o"), "scrivi");
}

TEST_F(Modifica, Eliminazioni) {
  const std::string dav = Calendario("Dav", WCalTipo::CalDav);
  // Five days, 2 to 6 March, with the 5th moved to 15:00.
  const std::string ev = Vcal(Ev({"UID:r", "DTSTART;TZID=Europe/Rome:20260302T090000", "RRULE:FREQ=DAILY;COUNT=5",
                                  "SUMMARY:R"}) +
                              Ev({"UID:r", "RECURRENCE-ID;TZID=Europe/Rome:20260305T090000",
                                  "DTSTART;TZID=Europe/Rome:20260305T150000", "SUMMARY:R2"}));
  Scrivi(dav, "r", ev);
  C().Elimina(dav, "r", true, L(2026, 3, 3, 9), VelAmbito::SoloQuesta);
  // Removing one day adds an exclusion and leaves the rule alone, so four of the five rows remain.
  EXPECT_NE(Testo(dav, "r").find("EXDATE;TZID=Europe/Rome:20260303T090000"), std::string::npos);
  EXPECT_EQ(DiSerie("r", L(2026, 3, 1), L(2026, 3, 10)).size(), 4u);
  EXPECT_EQ(Segni(dav).at("r"), "scrivi");
  // From the 4th onward everything goes, and the 3rd was already excluded, so only 2 March is
  // left. The override of the 5th is deleted too; left behind, it would still be displayed.
  C().Elimina(dav, "r", true, L(2026, 3, 4, 9), VelAmbito::QuestaESuccessive);
  EXPECT_EQ(DiSerie("r", L(2026, 3, 1), L(2026, 3, 10)).size(), 1u);
  EXPECT_EQ(S().Serie(dav, "r")->Eventi.size(), 1u);
  C().Elimina(dav, "r", true, L(2026, 3, 2, 9), VelAmbito::Tutte);
  EXPECT_FALSE(S().Serie(dav, "r"));
  // The earlier "scrivi" is replaced by "elimina": there is no longer any text to send.
  EXPECT_EQ(Segni(dav).at("r"), "elimina");

  Scrivi(dav, "u", Vcal(Ev({"UID:u", "DTSTART;VALUE=DATE:20260302", "SUMMARY:U"})));
  // An event that does not repeat has no single occurrence to exclude, so even the narrowest scope
  // deletes its file.
  C().Elimina(dav, "u", false, 0, VelAmbito::SoloQuesta);
  EXPECT_FALSE(std::filesystem::exists(S().FileEvento(dav, "u")));
  EXPECT_EQ(Segni(dav).at("u"), "elimina");
  // The same UID in the local calendar: it is deleted without a mark, because there is no server
  // to tell.
  Scrivi(Personale(), "u", Vcal(Ev({"UID:u", "DTSTART;VALUE=DATE:20260302", "SUMMARY:U"})));
  C().Elimina(Personale(), "u", false, 0, VelAmbito::Tutte);
  EXPECT_TRUE(Segni(Personale()).empty());
  const int prima = cambiamenti_;
  C().Elimina(Personale(), "nessuno", false, 0, VelAmbito::Tutte);
  EXPECT_EQ(cambiamenti_, prima);
}

TEST_F(Modifica, SolaLetturaRifiutata) {
  const std::string abb = Calendario("Festività", WCalTipo::Abbonamento);
  const std::string testo = Vcal(Ev({"UID:f", "DTSTART;VALUE=DATE:20260304", "SUMMARY:Festa"}));
  Scrivi(abb, "f", testo);
  auto righe = DiSerie("f", L(2026, 3, 1), L(2026, 3, 10));
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_TRUE(righe[0].SoloLettura);
  // Sposta reports a refusal as a message to show, whereas Salva and Elimina throw, so callers
  // have to handle the two in different ways.
  EXPECT_EQ(C().Sposta(righe[0], TicksPerGiorno, VelAmbito::Tutte),
            std::optional<std::string>("Il calendario è di sola lettura: l'evento non si può spostare."));
  // A read-only event can still be opened for viewing, and the form carries the flag along. The
  // refusal comes on saving.
  auto m = C().PerModifica(abb, "f", false, 0);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->SoloLettura);
  m->Titolo = "Altro";
  EXPECT_THROW(C().Salva(*m, VelAmbito::Tutte), VelCalendarioErrore);
  EXPECT_THROW(C().Elimina(abb, "f", false, 0, VelAmbito::Tutte), VelCalendarioErrore);
  // Nuovo accepts a read-only calendar because it only prepares the form; Salva is where the new
  // event is stopped.
  auto nuovo = C().Nuovo(abb, L(2026, 3, 5, 9), false, 0, false);
  EXPECT_THROW(C().Salva(nuovo, VelAmbito::Tutte), VelCalendarioErrore);
  // After all the refusals the text is unchanged to the byte, and the new event was not stored
  // either.
  EXPECT_EQ(Testo(abb, "f"), testo);
  EXPECT_EQ(S().Serie(abb).size(), 1u);

  // A file that holds two UIDs is shown but never written back with one of them.
  Scrivi(Personale(), "doppio", Vcal(Ev({"UID:doppio", "DTSTART;VALUE=DATE:20260304", "SUMMARY:A"}) +
                                     Ev({"UID:altro", "DTSTART;VALUE=DATE:20260305", "SUMMARY:B"})));
  const std::string doppio = Testo(Personale(), "doppio");
  auto d = DiSerie("doppio", L(2026, 3, 1), L(2026, 3, 10));
  ASSERT_EQ(d.size(), 1u);
  // Read-only because of its file, even though the calendar is writable: saving one UID would drop
  // the other from the same file.
  EXPECT_TRUE(d[0].SoloLettura);
  EXPECT_EQ(DiSerie("altro", L(2026, 3, 1), L(2026, 3, 10)).size(), 1u);
  auto md = C().PerModifica(Personale(), "doppio", false, 0);
  ASSERT_TRUE(md);
  EXPECT_THROW(C().Salva(*md, VelAmbito::Tutte), VelCalendarioErrore);
  EXPECT_THROW(C().Elimina(Personale(), "doppio", false, 0, VelAmbito::Tutte), VelCalendarioErrore);
  // The destination is a new writable local calendar, so the refusal can only come from the file
  // being moved.
  EXPECT_EQ(C().SpostaInCalendario(Personale(), "doppio", Calendario("Altro", WCalTipo::Locale)),
            VelCalendario::TestoSoloLettura());
  EXPECT_EQ(Testo(Personale(), "doppio"), doppio);
}

TEST_F(Modifica, SpostamentiTraCalendari) {
  const std::string dav = Calendario("Dav", WCalTipo::CalDav);
  const std::string abb = Calendario("Abb", WCalTipo::Abbonamento);
  Scrivi(Personale(), "m", Vcal(Ev({"UID:m", "DTSTART;TZID=Europe/Rome:20260304T090000", "SUMMARY:M"})));
  Scrivi(abb, "a", Vcal(Ev({"UID:a", "DTSTART;TZID=Europe/Rome:20260304T090000", "SUMMARY:A"})));
  struct Caso {
    std::string da, uid, a;
    // Empty when nothing has to be reported. That includes a move to the calendar the event is
    // already in, which does nothing. An unknown destination gives the same message as an unknown
    // event.
    std::optional<std::string> messaggio;
  } casi[] = {
      {Personale(), "m", Personale(), std::nullopt},
      {Personale(), "m", "nessuno", VelCalendario::TestoEventoNonTrovato()},
      {Personale(), "m", abb, VelCalendario::TestoSoloLettura()},
      {abb, "a", dav, VelCalendario::TestoSoloLettura()},
      {Personale(), "sparito", dav, VelCalendario::TestoEventoNonTrovato()},
  };
  for (const auto& c : casi) EXPECT_EQ(C().SpostaInCalendario(c.da, c.uid, c.a), c.messaggio) << c.da << "→" << c.a;
  // None of the five calls changed anything, so none was announced.
  EXPECT_EQ(cambiamenti_, 0);
  EXPECT_TRUE(S().Serie(Personale(), "m"));
  EXPECT_EQ(C().SpostaInCalendario(Personale(), "m", dav), std::nullopt);
  EXPECT_FALSE(S().Serie(Personale(), "m"));
  EXPECT_TRUE(S().Serie(dav, "m"));
  // Arriving in a server calendar the event must be sent; leaving it again turns the same mark
  // into "elimina". Each of the two moves is announced once, although it touches two calendars.
  EXPECT_EQ(Segni(dav).at("m"), "scrivi");
  EXPECT_EQ(C().SpostaInCalendario(dav, "m", Personale()), std::nullopt);
  EXPECT_EQ(Segni(dav).at("m"), "elimina");
  EXPECT_EQ(cambiamenti_, 2);

  // Dragging a timed occurrence by 90 minutes, and by zero.
  auto righe = DiSerie("m", L(2026, 3, 1), L(2026, 3, 10));
  ASSERT_EQ(righe.size(), 1u);
  // A drag that ends where it began succeeds, and the row read before it is still good for the
  // next call, which goes from 9:00 to 10:30.
  EXPECT_EQ(C().Sposta(righe[0], 0, VelAmbito::Tutte), std::nullopt);
  EXPECT_EQ(C().Sposta(righe[0], 90 * TicksPerMinuto, VelAmbito::Tutte), std::nullopt);
  righe = DiSerie("m", L(2026, 3, 1), L(2026, 3, 10));
  EXPECT_EQ(righe[0].Inizio, L(2026, 3, 4, 10, 30));
  S().EliminaSerie(Personale(), "m");
  // The row is a copy taken before the series was deleted, as when a view has not been refreshed
  // yet. The drag gives a message and does not bring the event back.
  EXPECT_EQ(C().Sposta(righe[0], TicksPerOra, VelAmbito::Tutte), VelCalendario::TestoEventoNonTrovato());
}

TEST_F(Modifica, PartecipantiEStati) {
  Scrivi(Personale(), "p", Vcal(Ev({"UID:p", "DTSTART;TZID=Europe/Rome:20260304T090000", "SUMMARY:Incontro",
                                    "ORGANIZER;CN=Lucia Bianchi:mailto:lucia@x.test",
                                    "ATTENDEE;PARTSTAT=ACCEPTED:mailto:anna@x.test",
                                    "ATTENDEE;CN=Bruno;PARTSTAT=DELEGATED:mailto:bruno@x.test",
                                    "ATTENDEE:mailto:carla@x.test"})));
  auto m = C().PerModifica(Personale(), "p", false, 0);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Organizzatore, "Lucia Bianchi <lucia@x.test>");
  // Name and address are shown together, or the address alone when there is no name. Carla has no
  // PARTSTAT and is listed without a state, not as "in attesa".
  EXPECT_EQ(m->Partecipanti, (std::vector<std::string>{"anna@x.test · accettato", "Bruno <bruno@x.test> · delegated",
                                                       "carla@x.test"}));
  // Only the exact upper-case values are translated. Others are shown in lower case as they are,
  // so "accepted" stays "accepted" and does not become "accettato".
  struct Caso {
    const char* valore;
    const char* testo;
  } casi[] = {{"ACCEPTED", "accettato"}, {"DECLINED", "rifiutato"}, {"TENTATIVE", "forse"},
              {"NEEDS-ACTION", "in attesa"}, {"accepted", "accepted"}, {"X-ALTRO", "x-altro"}};
  for (const auto& c : casi) EXPECT_EQ(VelCalendario::Stato(c.valore), c.testo);
}

}  // namespace velcalendariomodifica_test
