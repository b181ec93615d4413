/*
 * Exercises the calendar service on a store in a test folder, from creating calendars to
 * concurrent syncing. Tests write iCalendar series with Scrivi, read them back as occurrences
 * through Righe, and watch the fixture's cambiamenti_ counter to see when a change is announced.
 * Replacing cal_ with a service opened on the same folder stands for a restart, so what is read
 * next comes from disk. The last two tests follow the pending marks: a save sets one, a pass takes
 * a snapshot, sends, and removes just what it took, with the gate keeping passes apart.
 */
#include "groupware/calservizio/VelCalendario.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "foundation/app/VelLog.h"
#include "foundation/base/WLog.h"
#include "tests/groupware/calservizio/ProvaCalendario.h"

namespace velcalendario_test {

using velcalprova::Ev;
using velcalprova::L;
using velcalprova::Vcal;

// The empty subclass gives these tests a suite name of their own; state and helpers come from the
// base fixture.
class Servizio : public velcalprova::ProvaServizio {};

TEST_F(Servizio, PersonaleCreatoEAncoraDopoLUltimo) {
  auto righe = C().Calendari();
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].Nome, "Personale");
  EXPECT_EQ(righe[0].Colore, "#30C0E0");
  EXPECT_EQ(righe[0].Tipo, VelTipoCalendario::Locale);
  EXPECT_FALSE(righe[0].SoloLettura);
  auto altro = C().CreaCalendario("Lavoro", "#112233");
  EXPECT_EQ(C().Calendari().size(), 2u);
  // Both calendars are deleted, the default one included, yet the list read next has one row: the
  // default is back with its usual name and colour.
  C().EliminaCalendario(righe[0].Id);
  C().EliminaCalendario(altro.Id);
  righe = C().Calendari();
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].Nome, "Personale");
  EXPECT_EQ(righe[0].Colore, "#30C0E0");
  // One creation and two deletions make three. The default calendar that comes back after them
  // adds no fourth notice.
  EXPECT_EQ(cambiamenti_, 3);
  // Opening the store again adds nothing.
  cal_ = std::make_unique<VelCalendario>(dir_ / "calendario", nullptr, orologio_);
  EXPECT_EQ(C().Calendari().size(), 1u);
}

TEST_F(Servizio, ImpostaEProblemi) {
  const std::string id = C().Calendari()[0].Id;
  C().Imposta(id, false, std::string("#000000"), std::string("Mio"));
  // An unknown id is passed over without an exception and without a notice, so the counter stays
  // at the one change made by the call above.
  C().Imposta("nessuno", true, std::nullopt, std::nullopt);
  EXPECT_EQ(cambiamenti_, 1);
  auto r = C().Calendari()[0];
  EXPECT_FALSE(r.Visibile);
  EXPECT_EQ(r.Colore, "#000000");
  EXPECT_EQ(r.Nome, "Mio");
  // The cases build on each other, so their order matters. SegnaProblema answers whether the
  // stored text changed: "Server giù" gives true, then false when repeated, and nullopt clears the
  // text, which counts as a change just the first time.
  struct Caso {
    std::optional<std::string> testo;
    bool cambia;
  } casi[] = {{"Server giù", true}, {"Server giù", false}, {"Altro", true}, {std::nullopt, true}, {std::nullopt, false}};
  for (const auto& c : casi) {
    EXPECT_EQ(C().SegnaProblema(id, c.testo), c.cambia);
    EXPECT_EQ(C().Problema(id), c.testo);
    EXPECT_EQ(C().Calendari()[0].Problema, c.testo);
  }
}

TEST_F(Servizio, ColoriValidi) {
  // Accepted input is trimmed, matched without regard to case and returned as lower-case
  // "#rrggbb". Three digits are doubled one by one, so "#ABC" becomes "#aabbcc"; five or seven
  // digits, a non-hex digit or a word that is not in the table give nullopt rather than a guess.
  struct Caso {
    std::optional<std::string> testo;
    std::optional<std::string> atteso;
  } casi[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},         {"   ", std::nullopt},      {"#ABC", "#aabbcc"},
      {"#A1b2C3", "#a1b2c3"},       {"Red ", "#ff0000"},        {" DodgerBlue", "#1e90ff"}, {"#12345", std::nullopt},
      {"#abcg", std::nullopt},      {"rosso", std::nullopt},    {"grey", "#808080"},        {"gray", "#808080"},
      {"cyan", "#00ffff"},          {"aqua", "#00ffff"},        {"fuchsia", "#ff00ff"},     {"magenta", "#ff00ff"},
      {"#1234567", std::nullopt},   {"white", "#ffffff"},
  };
  for (const auto& c : casi)
    EXPECT_EQ(VelCalendario::ColoreValido(c.testo ? std::optional<std::string_view>(*c.testo) : std::nullopt), c.atteso)
        << c.testo.value_or("<none>");
  // The count pins the size of the table, so adding or removing a name means changing it here.
  // Passing each value back through ColoreValido also proves that the table is stored in the
  // normal form: an upper-case digit would come back changed and fail.
  EXPECT_EQ(VelCalendario::ColoriNominati().size(), 35u);
  for (const auto& [nome, valore] : VelCalendario::ColoriNominati()) {
    EXPECT_EQ(valore.size(), 7u) << nome;
    EXPECT_EQ(VelCalendario::ColoreValido(valore), valore);
  }
}

TEST_F(Servizio, OccorrenzeDelleViste) {
  const std::string id = C().Calendari()[0].Id;
  const std::string nascosto = Calendario("Nascosto", WCalTipo::Locale);
  C().Imposta(nascosto, false, std::nullopt, std::nullopt);
  // An all-day event without DTEND lasts one day. Fine is the exclusive end, 4 March, while
  // GiornoFine is the last day covered, 3 March.
  Scrivi(id, "giorno", Vcal(Ev({"UID:giorno", "DTSTART;VALUE=DATE:20260303", "SUMMARY:Fiera", "COLOR:#ABC"})));
  Scrivi(id, "b", Vcal(Ev({"UID:b", "DTSTART;TZID=Europe/Rome:20260304T090000", "DTEND;TZID=Europe/Rome:20260304T100000",
                           "SUMMARY:Budget", "LOCATION:Sala 2", "COLOR:#12345"})));
  // In early March Rome is one hour ahead of UTC, so 08:00Z is 09:00 there, the same start as
  // Budget. The tie is what puts the title order to the test, and PT30M gives the end at 09:30.
  Scrivi(id, "a", Vcal(Ev({"UID:a", "DTSTART:20260304T080000Z", "DURATION:PT30M", "SUMMARY:agenda", "STATUS:TENTATIVE"})));
  // No SUMMARY, so the placeholder title is expected. COUNT=2 yields 5 and 6 March, and Originale
  // tells the two occurrences of the one UID apart.
  Scrivi(id, "senza", Vcal(Ev({"UID:senza", "DTSTART;TZID=Europe/Rome:20260305T090000", "RRULE:FREQ=DAILY;COUNT=2"})));
  Scrivi(nascosto, "h", Vcal(Ev({"UID:h", "DTSTART;VALUE=DATE:20260303", "SUMMARY:Nascosto"})));

  auto righe = Righe(L(2026, 3, 1), L(2026, 3, 8));
  ASSERT_EQ(righe.size(), 5u);
  const VelOccorrenza& fiera = righe[0];
  EXPECT_EQ(fiera.Titolo, "Fiera");
  EXPECT_TRUE(fiera.TuttoIlGiorno);
  EXPECT_EQ(fiera.Inizio, L(2026, 3, 3));
  EXPECT_EQ(fiera.Fine, L(2026, 3, 4));
  EXPECT_EQ(fiera.GiornoInizio, L(2026, 3, 3));
  EXPECT_EQ(fiera.GiornoFine, L(2026, 3, 3));
  EXPECT_EQ(fiera.Colore, "#aabbcc");
  EXPECT_FALSE(fiera.Ricorrente);
  // Same start: title order with case ignored.
  EXPECT_EQ(righe[1].Titolo, "agenda");
  EXPECT_EQ(righe[1].Stato, std::optional<std::string>("TENTATIVE"));
  EXPECT_EQ(righe[1].Fine, L(2026, 3, 4, 9, 30));
  EXPECT_EQ(righe[2].Titolo, "Budget");
  EXPECT_EQ(righe[2].Colore, "#30C0E0");  // five digits: the calendar's colour
  EXPECT_EQ(righe[2].Luogo, std::optional<std::string>("Sala 2"));
  EXPECT_EQ(righe[2].Inizio, L(2026, 3, 4, 9));
  EXPECT_EQ(righe[3].Titolo, "(senza titolo)");
  EXPECT_TRUE(righe[3].Ricorrente);
  EXPECT_EQ(righe[3].Originale, L(2026, 3, 5, 9));
  EXPECT_EQ(righe[4].Originale, L(2026, 3, 6, 9));
  // With false the hidden calendar is read too: the five rows above plus its one all-day event
  // make six.
  EXPECT_EQ(C().Occorrenze(L(2026, 3, 1), L(2026, 3, 8), false).size(), 6u);
}

TEST_F(Servizio, SerieRottaSaltataERegistrataUnaVolta) {
  veltest::CartellaTemporanea log;
  VelLog::Avvia((log / "velastro.log").string(), false);
  const std::string id = C().Calendari()[0].Id;
  // An offset of fifteen hours cannot form an instant: the expansion of this series fails.
  Scrivi(id, "rotta", Vcal(Ev({"UID:rotta", "DTSTART;TZID=Lontano:20260303T090000", "SUMMARY:Rotta parola"}),
                           "BEGIN:VTIMEZONE\r\nTZID:Lontano\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                           "TZOFFSETFROM:+1500\r\nTZOFFSETTO:+1500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"));
  Scrivi(id, "buona", Vcal(Ev({"UID:buona", "DTSTART;TZID=Europe/Rome:20260303T090000", "SUMMARY:Buona parola"})));
  // Both the view and the search meet the broken series in each round, six times in total. The
  // good series must still come through, and the log must not grow with the rounds.
  for (int i = 0; i < 3; ++i) {
    auto righe = Righe(L(2026, 3, 1), L(2026, 3, 8));
    ASSERT_EQ(righe.size(), 1u);
    EXPECT_EQ(righe[0].Uid, "buona");
    auto trovate = C().Cerca("parola", 200);
    ASSERT_EQ(trovate.size(), 1u);
    EXPECT_EQ(trovate[0].Uid, "buona");
  }
  WLog::Quit();
  const std::string testo = veltest::LeggiFile(log / "velastro.log");
  size_t volte = 0;
  // The first search wants this series by id and name, the later ones match a skip message for
  // whatever series. A total of 1 therefore also rules out a line about another series after it.
  for (size_t p = testo.find("serie del calendario saltata: " + id + "/rotta"); p != std::string::npos;
       p = testo.find("serie del calendario saltata", p + 1))
    ++volte;
  EXPECT_EQ(volte, 1u) << testo;
  // The calendar shows what cannot be shown, and forgets it once the series is gone.
  auto avvisi = [&] {
    for (const auto& c : C().Calendari())
      if (c.Id == id) return c.Avvisi;
    return std::vector<std::string>{};
  };
  // The notice carries the event's title and the offset in seconds: 15 hours × 3600 = 54000.
  EXPECT_EQ(avvisi(), std::vector<std::string>{
                          "«Rotta parola» non si può mostrare: scarto dal fuso orario fuori intervallo: 54000 secondi"});
  EXPECT_GE(cambiamenti_, 1);
  for (const auto& c : C().Calendari())
    if (c.Id != id) {
      EXPECT_TRUE(c.Avvisi.empty());
    }
  // The notice must go with the series: the calendars are read again with no Righe call in between
  // to refresh them.
  S().EliminaSerie(id, "rotta");
  EXPECT_TRUE(avvisi().empty());
}

// A series with an offset beyond the range of instants (+20:00) is not dropped in silence: the
// calendar names it, and a repaired file is shown again.
TEST_F(Servizio, SerieNonEspandibileMostrataSulCalendario) {
  const std::string id = C().Calendari()[0].Id;
  // Both offsets are the same and the one STANDARD part starts in 1970, so the given offset holds
  // for the 2026 dates without a transition.
  auto fuso = [](const std::string& scarto) {
    return "BEGIN:VTIMEZONE\r\nTZID:Lontano\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:" + scarto +
           "\r\nTZOFFSETTO:" + scarto + "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  };
  const std::string evento = Ev({"UID:lontana", "DTSTART;TZID=Lontano:20260303T090000", "RRULE:FREQ=DAILY;COUNT=3",
                                 "SUMMARY:Serie lontana"});
  Scrivi(id, "lontana", Vcal(evento, fuso("+2000")));
  // Taken after the write, so that the rise checked below comes from reading the view and not from
  // saving the series.
  const int prima = cambiamenti_;
  EXPECT_TRUE(Righe(L(2026, 3, 1), L(2026, 3, 8)).empty());
  EXPECT_GT(cambiamenti_, prima);  // the view is told to read the calendars again
  const auto c = C().Calendari();
  const auto it = std::find_if(c.begin(), c.end(), [&](const VelCalendarioVista& v) { return v.Id == id; });
  ASSERT_NE(it, c.end());
  ASSERT_EQ(it->Avvisi.size(), 1u);
  EXPECT_TRUE(it->Avvisi[0].starts_with("«Serie lontana» non si può mostrare")) << it->Avvisi[0];
  // Same calendar and name, so the file is replaced. At +10:00, 09:00 on 3 March is midnight in
  // Rome on the same day, and all three daily occurrences fall inside the week asked for.
  Scrivi(id, "lontana", Vcal(evento, fuso("+1000")));
  EXPECT_EQ(Righe(L(2026, 3, 1), L(2026, 3, 8)).size(), 3u);
  for (const auto& v : C().Calendari()) EXPECT_TRUE(v.Avvisi.empty()) << v.Nome;
}

TEST_F(Servizio, SegniPendentiPerTipo) {
  // Marks record work for a server that takes edits, so local calendars and subscriptions must
  // keep none.
  struct Caso {
    WCalTipo tipo;
    bool segna;
  } casi[] = {{WCalTipo::Locale, false}, {WCalTipo::Abbonamento, false}, {WCalTipo::CalDav, true}, {WCalTipo::Graph, true}};
  for (const auto& c : casi) {
    const std::string id = Calendario("K" + std::to_string(static_cast<int>(c.tipo)), c.tipo);
    C().Pendente(id, "u1", false);
    C().Pendente(id, "u2", false);
    // A UID holds one mark and the latest call wins: u2 goes from "scrivi" to "elimina".
    C().Pendente(id, "u2", true);
    if (!c.segna) {
      EXPECT_TRUE(Segni(id).empty());
      continue;
    }
    EXPECT_EQ(Segni(id), (std::map<std::string, std::string>{{"u1", "scrivi"}, {"u2", "elimina"}}));
    // A pass removes only the mark it took: one set again meanwhile, even with the same value, stays.
    const auto presi = C().SegniPendenti(id);
    ASSERT_EQ(presi.size(), 2u);
    EXPECT_EQ(presi[1].Uid, "u2");
    EXPECT_EQ(presi[1].Valore, "elimina");
    C().Pendente(id, "u1", false);
    EXPECT_FALSE(C().TogliPendente(id, presi[0]));
    // The generation is right but the value is not, so the mark stays. Removal needs UID, value
    // and generation to agree.
    EXPECT_FALSE(C().TogliPendente(id, {"u2", "scrivi", presi[1].Generazione}));
    EXPECT_TRUE(C().TogliPendente(id, presi[1]));
    EXPECT_FALSE(C().TogliPendente(id, presi[1]));
    EXPECT_FALSE(C().TogliPendente(id, {"nessuno", "scrivi", 0}));
    EXPECT_EQ(Segni(id), (std::map<std::string, std::string>{{"u1", "scrivi"}}));
    // Reading the marks again gives the current generation of u1, which the older snapshot lacked,
    // so removal now succeeds.
    EXPECT_TRUE(C().TogliPendente(id, C().SegniPendenti(id).at(0)));
    C().Pendente(id, "u1", false);
    // Marks survive a restart.
    cal_ = std::make_unique<VelCalendario>(dir_ / "calendario", nullptr, orologio_);
    EXPECT_EQ(Segni(id).size(), 1u);
  }
}

TEST_F(Servizio, PassaggioConnessioneEModificheNonPerdonoSegni) {
  const std::string id = Calendario("Dav", WCalTipo::CalDav);
  std::atomic<bool> fine{false};
  std::atomic<uint64_t> orologio{0};
  std::mutex m;
  std::map<std::string, uint64_t> coperto;  // UID → the latest moment a pass sent its series
  std::map<std::string, uint64_t> ultima;   // UID → the moment of its last edit
  // Two passes (periodic and connect) take turns through the gate; each takes the marks, "sends"
  // them, rewrites the remote bookkeeping and removes what it sent.
  auto passaggio = [&](const char* nome) {
    int n = 0;
    while (!fine) {
      auto turno = C().TurnoCalendari();
      const auto segni = C().SegniPendenti(id);
      // The clock is read after the marks are taken. An edit draws its number before it saves, so
      // a mark in this snapshot belongs to a number no higher than quando; reading the clock first
      // could make a sent edit look uncovered.
      const uint64_t quando = orologio.load();
      for (const auto& s : segni) {
        C().Store().Modifica(id, [&](WCalCalendario& c) {
          c.Etag = std::string(nome) + std::to_string(++n);
          c.Remoti[s.Uid] = {"/" + s.Uid, nome};
          return true;
        });
        // A false answer means that the series was edited after the snapshot. It is not counted as
        // sent, and its new mark is left for a later round.
        if (C().TogliPendente(id, s)) {
          std::lock_guard lk(m);
          coperto[s.Uid] = std::max(coperto[s.Uid], quando);
        }
      }
    }
  };
  std::vector<std::string> uid(4);
  // Four series, starting at 9, 10, 11 and 12, exist before the threads start.
  for (int i = 0; i < 4; ++i) uid[i] = C().Salva(C().Nuovo(id, L(2026, 3, 3, 9 + i), false, 0, false), VelAmbito::Tutte);
  std::thread periodico(passaggio, "p");
  std::thread connessione(passaggio, "c");
  std::vector<std::thread> editor;
  for (int f = 0; f < 2; ++f)
    editor.emplace_back([&, f] {
      // Each editor makes 20 edits over 4 series, five per series. The shift by f lets the two
      // editors meet on the same series at different steps.
      for (int i = 0; i < 20; ++i) {
        const std::string& u = uid[(i + f) % 4];
        auto modello = C().PerModifica(id, u, false, 0);
        ASSERT_TRUE(modello);
        modello->Titolo = "e" + std::to_string(f) + "-" + std::to_string(i);
        // The number is drawn before the save; drawn after it, a pass could send the edit and
        // record a lower moment.
        const uint64_t quando = ++orologio;
        C().Salva(*modello, VelAmbito::Tutte);
        std::lock_guard lk(m);
        ultima[u] = std::max(ultima[u], quando);
      }
    });
  // The editors finish first, so the passes run against them to the end. A pass may then stop with
  // marks left, which the check below accepts.
  for (auto& t : editor) t.join();
  fine = true;
  periodico.join();
  connessione.join();
  // Every series' last edit was either sent by a pass that took its mark, or is still marked.
  const auto rimasti = C().SegniPendenti(id);
  for (const auto& u : uid) {
    const bool marcato = std::any_of(rimasti.begin(), rimasti.end(), [&](const auto& s) { return s.Uid == u; });
    EXPECT_TRUE(marcato || coperto[u] >= ultima[u]) << u;
  }
  // The gate admits one pass at a time.
  auto turno = C().TurnoCalendari();
  // This thread holds the gate through turno, so the try is made from another one and must come
  // back without the lock.
  std::thread([&] { EXPECT_FALSE(C().ProvaTurnoCalendari().owns_lock()); }).join();
}

}  // namespace velcalendario_test
