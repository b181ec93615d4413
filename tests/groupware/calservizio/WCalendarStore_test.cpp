/*
 * Tests a calendar store against a real temporary folder, where a calendar is a subfolder with a
 * ".wcal" descriptor and a series is an ".ics" file in it. The Negozio fixture gives a test its
 * own folder, a clock fixed at kAdesso and a store that Riapri replaces, as a restart of the
 * program would. Many tests write, cut or re-stamp files directly and then compare what the store
 * reads back. The counters Analisi, LettureFile and ElenchiCartelle tell work done again from
 * answers taken out of a cache. Failing writes come from a WOperazioniFileDiProva held in a scope,
 * and the multi-file tests also build the store's change record byte by byte.
 */
#include "groupware/calservizio/WCalendarStore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WScritturaAtomica.h"
#include "groupware/calendar/WCalFusi.h"
#include "groupware/calendar/WICal.h"
#include "groupware/calendar/WRecurrenceRule.h"
#include "mail/archive/WBinario.h"
#include "mail/archive/WFolderName.h"
#include "tests/support/VelTest.h"

namespace wcalendarstore_test {

namespace fs = std::filesystem;

// 2026-03-02 10:00:00 UTC.
const int64_t kAdesso = WTempo::Ticks({2026, 3, 2, 10, 0, 0, 0});

// The closing line is appended directly, so a non-empty body must end in CRLF. An empty body gives
// a valid calendar with nothing in it, which the Sostituisci test needs. The closing line is 15
// bytes long with its CRLF, a length the truncation test relies on.
std::string Vcal(const std::string& corpo) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Prova//IT\r\n" + corpo + "END:VCALENDAR\r\n";
}

// The start is either a bare value or begins with ";" to carry parameters: "20260302T090000"
// becomes "DTSTART:20260302T090000", while ";TZID=Europe/Rome:20260303T090000" is joined as it
// stands. Extra properties go just before END:VEVENT and must be whole lines ending in CRLF.
std::string Vevent(const std::string& uid, const std::string& inizio, const std::string& altro = "") {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART" +
         (inizio.starts_with(";") ? inizio : ":" + inizio) +
         "\r\nSUMMARY:Evento " + uid + "\r\n" + altro + "END:VEVENT\r\n";
}

// One hour ahead of UTC from the last Sunday of October, two hours from the last Sunday of March.
// The text ends in CRLF, so it can be put in front of a Vevent inside Vcal.
const char* kZonaRoma =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Rome\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\n"
    "TZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
    "DTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "END:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

// Sets a file's modification time so that a test never depends on the clock's resolution.
void Tocca(const fs::path& p, int64_t secondi) {
  // Access and modification time get the same whole second. A failed assertion here returns only
  // from this helper, so the calling test carries on with the failure recorded.
  struct timespec t[2] = {{secondi, 0}, {secondi, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// The order of the members matters: the store is built from the folder and the clock, so both must
// be declared before it. Destruction runs the other way, and the store goes first.
class Negozio : public ::testing::Test {
 protected:
  veltest::CartellaTemporanea dir_;
  WOrologioFinto orologio_{kAdesso};
  std::unique_ptr<WCalendarStore> store_ = std::make_unique<WCalendarStore>(dir_ / "calendario", orologio_);
  WCalendarStore& S() { return *store_; }
  // The new store is built before the old one is destroyed, so for a moment two stores exist on
  // the same folder. What was held in memory and the counters start afresh; only what is on disk
  // carries over.
  void Riapri() { store_ = std::make_unique<WCalendarStore>(dir_ / "calendario", orologio_); }
};

// The store is kept through the whole table, so the order of the cases counts: the second "Lavoro"
// gets "%!2" only because the first already took the plain name. Escapes are "%" and the byte in
// hexadecimal, "/" being 2F and "." being 2E. A literal "%" becomes "%25". "CON" is a reserved
// device name on Windows, and escaping its first letter is enough to avoid it. An empty name gets
// the folder "Calendario" but stays empty as a display name.
TEST_F(Negozio, NomiDelleCartelle) {
  struct Caso {
    std::string nome;
    std::string cartella;
  } casi[] = {
      {"Lavoro", "Lavoro"},     {"Lavoro", "Lavoro%!2"}, {"Lavoro", "Lavoro%!3"}, {"", "Calendario"},
      {"", "Calendario%!2"},    {"Casa/Ufficio", "Casa%2FUfficio"}, {"CON", "%43ON"}, {"Viaggi.", "Viaggi%2E"},
      {"50% sconto", "50%25 sconto"},
  };
  for (const auto& c : casi) {
    auto d = S().CreaCalendario(c.nome, "#112233", WCalTipo::Locale, std::nullopt);
    EXPECT_EQ(d->Id, c.cartella) << c.nome;
    EXPECT_EQ(d->Nome, c.nome);
    EXPECT_TRUE(fs::is_directory(S().Cartella() / c.cartella)) << c.cartella;
  }
  // Both "Lavoro" calendars keep their display name.
  auto l2 = S().Calendario("Lavoro%!2");
  ASSERT_TRUE(l2);
  EXPECT_EQ(l2->Nome, "Lavoro");
  // A subscription is read-only from its creation.
  EXPECT_TRUE(S().CreaCalendario("Festività", "#F5A524", WCalTipo::Abbonamento, "https://x.test/f.ics")->SoloLettura);
  // A very long name still gives a folder the file system accepts.
  auto lungo = S().CreaCalendario(std::string(400, 'z'), "#000000", WCalTipo::Locale, std::nullopt);
  // The folder name is shortened to at most 200 bytes, so the 400 letters can no longer be worked
  // out from it. The full name has to come back from what was stored.
  EXPECT_LE(lungo->Id.size(), 200u);
  EXPECT_EQ(S().Calendario(lungo->Id)->Nome, std::string(400, 'z'));
}

TEST_F(Negozio, DescrittoreScrittoComeLoVuoleIlFormato) {
  WCalCalendario c;
  c.Id = "Lavoro";
  c.Nome = "Caffè <fine> & \"amici\"";
  c.Colore = "#7F77DD";
  c.Tipo = WCalTipo::CalDav;
  c.Url = "https://dav.example/cal/";
  c.Account = "caldav-0123";
  c.Remoti["a@x"] = {"/cal/a.ics", "\"e1\""};
  // The ticks hold the local wall time and 60 is the offset in minutes, so this is 11:30 at
  // +01:00, or 10:30 UTC. The expected text shows the wall time, not the UTC one.
  c.Aggiornato = WDataOraOffset{WTempo::Ticks({2026, 3, 2, 11, 30, 0, 0}), 60};
  c.Pendenti["b@x"] = "elimina";
  const std::string atteso =
      "{\n"
      "  \"Nome\": \"Caff\\u00E8 \\u003Cfine\\u003E \\u0026 \\u0022amici\\u0022\",\n"
      "  \"Colore\": \"#7F77DD\",\n"
      "  \"Visibile\": true,\n"
      "  \"Tipo\": \"CalDav\",\n"
      "  \"Url\": \"https://dav.example/cal/\",\n"
      "  \"Account\": \"caldav-0123\",\n"
      "  \"Etag\": null,\n"
      "  \"Remoti\": {\n"
      "    \"a@x\": [\n"
      "      \"/cal/a.ics\",\n"
      "      \"\\u0022e1\\u0022\"\n"
      "    ]\n"
      "  },\n"
      "  \"Aggiornato\": \"2026-03-02T11:30:00+01:00\",\n"
      "  \"Pendenti\": {\n"
      "    \"b@x\": \"elimina\"\n"
      "  },\n"
      "  \"SoloLettura\": false\n"
      "}";
  EXPECT_EQ(WCalJson::Scrivi(c), atteso);
  auto letto = WCalJson::Leggi(atteso);
  ASSERT_TRUE(letto);
  // The Id is the folder's name and is not part of the JSON, so it must be filled in by hand
  // before the two can compare equal.
  letto->Id = "Lavoro";
  EXPECT_EQ(*letto, c);
}

// Tells two outcomes apart. A descriptor that parses is used even when fields are missing: keys in
// the wrong case count as unknown, so the name comes out empty. One that fails is dropped whole
// and the folder's name is used: with the kind "Boh" even the readable "N" is lost. The folder is
// listed as a calendar in both cases.
TEST_F(Negozio, DescrittoriLettiConTolleranza) {
  struct Caso {
    const char* nome;
    std::string testo;  // what ".wcal" holds; "-" for no file
    WCalTipo tipo;
    std::string nomeAtteso;
    bool soloLettura;
  } casi[] = {
      {"tipo numerico", R"({"Nome":"N","Tipo":2})", WCalTipo::CalDav, "N", false},
      {"tipo per nome", R"({"Nome":"N","Tipo":"Graph","SoloLettura":true})", WCalTipo::Graph, "N", true},
      {"chiavi sconosciute", R"({"Nome":"N","Altro":[1,{"x":null}],"Tipo":"Abbonamento"})", WCalTipo::Abbonamento,
       "N", false},
      {"chiavi con altre maiuscole", R"({"nome":"N","tipo":2})", WCalTipo::Locale, "", false},
      {"null", "null", WCalTipo::Locale, "Mio calendario", false},
      {"non JSON", "{\"Nome\":", WCalTipo::Locale, "Mio calendario", false},
      {"tipo sconosciuto", R"({"Nome":"N","Tipo":"Boh"})", WCalTipo::Locale, "Mio calendario", false},
      {"nessun file", "-", WCalTipo::Locale, "Mio calendario", false},
      {"BOM", "\xEF\xBB\xBF{\"Nome\":\"B\"}", WCalTipo::Locale, "B", false},
  };
  for (const auto& c : casi) {
    const fs::path cartella = S().Cartella() / "Mio calendario";
    // The folder is made anew for each case, or the "nessun file" case would find the descriptor
    // of the case before it.
    fs::remove_all(cartella);
    fs::create_directories(cartella);
    if (c.testo != "-") veltest::ScriviFile(cartella / ".wcal", c.testo);
    auto lista = S().Calendari();
    ASSERT_EQ(lista.size(), 1u) << c.nome;
    EXPECT_EQ(lista[0]->Id, "Mio calendario") << c.nome;
    EXPECT_EQ(lista[0]->Tipo, c.tipo) << c.nome;
    EXPECT_EQ(lista[0]->Nome, c.nomeAtteso) << c.nome;
    EXPECT_EQ(lista[0]->SoloLettura, c.soloLettura) << c.nome;
  }
  // A numeric kind is written back by name.
  fs::remove_all(S().Cartella() / "Mio calendario");
  fs::create_directories(S().Cartella() / "Dav");
  veltest::ScriviFile(S().Cartella() / "Dav" / ".wcal", R"({"Nome":"D","Tipo":2})");
  // The callback changes nothing and returns true, and the descriptor is still written. That
  // rewrite is what turns the number 2 into "CalDav".
  ASSERT_TRUE(S().Modifica("Dav", [](WCalCalendario&) { return true; }));
  EXPECT_NE(veltest::LeggiFile(S().Cartella() / "Dav" / ".wcal").find("\"Tipo\": \"CalDav\""), std::string::npos);
  // A folder without descriptor takes the exact name kept beside it, else its own unescaped name.
  fs::create_directories(S().Cartella() / "Casa%2FUfficio");
  fs::create_directories(S().Cartella() / "x");
  WFolderName::ScriviOriginale(S().Cartella() / "x", "Nome originale");
  EXPECT_EQ(S().Calendario("Casa%2FUfficio")->Nome, "Casa/Ufficio");
  EXPECT_EQ(S().Calendario("x")->Nome, "Nome originale");
  // With no descriptor there is no colour to read, and this is the default expected in its place.
  EXPECT_EQ(S().Calendario("x")->Colore, "#30C0E0");
}

// Cuts the descriptor at each possible length. The closing brace is the last byte, so only the
// full text parses. A prefix that already holds the whole "Nome" line must still give the folder's
// name "T" and not a half-filled calendar, whose missing bookkeeping could later be written back
// as if it were complete.
TEST_F(Negozio, DescrittoreTroncatoLettoSenzaDanni) {
  WCalCalendario c;
  c.Id = "T";
  c.Nome = "Troncato";
  c.Tipo = WCalTipo::Graph;
  c.Remoti["u"] = {"h", "e"};
  c.Pendenti["u"] = "scrivi";
  const std::string testo = WCalJson::Scrivi(c);
  fs::create_directories(S().Cartella() / "T");
  // The bound is inclusive so that the last round writes the whole text and shows that the
  // fallback comes from the cut alone.
  for (size_t n = 0; n <= testo.size(); ++n) {
    veltest::ScriviFile(S().Cartella() / "T" / ".wcal", testo.substr(0, n));
    auto d = S().Calendario("T");
    ASSERT_TRUE(d) << n;
    EXPECT_EQ(d->Nome, n == testo.size() ? "Troncato" : "T") << n;
  }
}

// Follows one series through a first save, a save that changes nothing and a save without zone
// definitions. The event has no UID when it is saved, so the store must make one, and the file is
// then found through the UID read back.
TEST_F(Negozio, SerieSalvataERiletta) {
  auto cal = S().CreaCalendario("Lavoro", "#112233", WCalTipo::Locale, std::nullopt);
  auto radici = WICal::Analizza(
      Vcal(std::string(kZonaRoma) + Vevent("", "20260302T090000", "RRULE:FREQ=DAILY;COUNT=3\r\n")));
  auto eventi = WCalendarStore::EventiConUid(*WCalendarStore::Vcalendar(radici));
  ASSERT_TRUE(eventi.empty());  // no UID yet: not an event of a series
  WCalEvento e;
  e.Titolo = "Riunione";
  e.Inizio = WCalTempo{WTempo::Ticks({2026, 3, 2, 9, 0, 0, 0}), "Europe/Rome", false, false};
  e.Fine = WCalTempo{WTempo::Ticks({2026, 3, 2, 10, 0, 0, 0}), "Europe/Rome", false, false};
  std::vector<std::shared_ptr<const WICalComponente>> zone;
  for (const auto& z : WICal::Analizza(Vcal(kZonaRoma)).at(0)->FigliDi("VTIMEZONE")) zone.push_back(z);
  // A definition holding nothing but its TZID, for a zone the event does not use. It is passed in
  // only to show that the store leaves it out.
  auto altraZona = std::make_shared<WICalComponente>("VTIMEZONE");
  altraZona->ImpostaTesto("TZID", "America/New_York");
  zone.push_back(altraZona);
  S().SalvaSerie(cal->Id, {e}, zone);

  auto tutte = S().Serie(cal->Id);
  ASSERT_EQ(tutte.size(), 1u);
  // A reference into the snapshot that tutte keeps alive. It stays valid, with its old content,
  // through the later saves of the same series.
  const auto& s = *tutte[0];
  // 32 generated characters and the 9 of "@velastro".
  EXPECT_EQ(s.Uid.size(), 41u);
  EXPECT_TRUE(s.Uid.ends_with("@velastro"));
  EXPECT_EQ(s.Calendario->Id, cal->Id);
  ASSERT_EQ(s.Eventi.size(), 1u);
  EXPECT_EQ(s.Eventi[0]->Titolo, "Riunione");
  // Only the zone the event uses is written, once.
  ASSERT_EQ(s.FusiDefiniti.size(), 1u);
  EXPECT_EQ(*WCalEvento::Testo(*s.FusiDefiniti[0], "TZID"), "Europe/Rome");
  const std::string testo = veltest::LeggiFile(S().FileEvento(cal->Id, s.Uid));
  EXPECT_TRUE(testo.starts_with("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Orvesi Ingegneria//Velastro//IT\r\n"
                                "BEGIN:VTIMEZONE\r\n"));
  // The stamp is the fixture's clock, 10:00 UTC on 2 March, and not the time of the machine. A
  // fixed clock is also what allows a second save to produce identical text.
  EXPECT_NE(testo.find("DTSTAMP:20260302T100000Z\r\n"), std::string::npos);
  EXPECT_EQ(testo.find("\xEF\xBB\xBF"), std::string::npos);

  // The same text again leaves the file alone.
  const fs::path file = S().FileEvento(cal->Id, s.Uid);
  // An old time is set on the file so that a rewrite would show: a file written again would carry
  // the present time and the comparison below would fail.
  Tocca(file, 1'000'000'000);
  S().SalvaSerie(cal->Id, s.Copie(), s.FusiDefiniti);
  EXPECT_EQ(*WCalendarStore::TempoFile(file), WTempo::DaUnixSecondi(1'000'000'000));
  // A zone nobody uses is not written; one used without a definition given gets the system's.
  S().SalvaSerie(cal->Id, s.Copie(), {});
  EXPECT_EQ(veltest::LeggiFile(file).find("TZID:America/New_York"), std::string::npos);
  EXPECT_NE(veltest::LeggiFile(file).find("BEGIN:VTIMEZONE\r\nTZID:Europe/Rome\r\n"), std::string::npos);
  // The snapshot handed out earlier did not change.
  EXPECT_EQ(s.FusiDefiniti.size(), 1u);
}

// Every TZID written has its definition in the same object, and the object read on its own gives
// the instants the event had: zones of the system, and a name only this client knows (read in the
// local zone, and written as such).
TEST_F(Negozio, OgniTzidScrittoHaLaSuaDefinizione) {
  auto cal = S().CreaCalendario("Fusi", "#112233", WCalTipo::Locale, std::nullopt);
  // The cases cover zones on both sides of the equator and a name that no system knows. At Lord
  // Howe the clocks move by half an hour only, from 02:00 to 02:30, so the 02:15 of 5 October 2025
  // does not exist, and both sets of rules must settle it the same way.
  struct Caso {
    const char* tzid;
    WDataCivile inizio;
  } casi[] = {
      {"Europe/Rome", {2026, 7, 2, 9, 0, 0, 0}},
      {"America/New_York", {2026, 1, 15, 18, 30, 0, 0}},
      {"Australia/Lord_Howe", {2025, 10, 5, 2, 15, 0, 0}},  // inside a gap
      {"Ufficio privato", {2026, 3, 2, 9, 0, 0, 0}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.tzid);
    WCalEvento e;
    e.Titolo = "Fuso";
    e.Inizio = WCalTempo{WTempo::Ticks(c.inizio), std::string(c.tzid), false, false};
    e.Fine = WCalTempo{WTempo::Ticks(c.inizio) + TicksPerOra, std::string(c.tzid), false, false};
    e.Regola = WRecurrenceRule::Analizza("FREQ=MONTHLY;COUNT=12");
    // No definition is passed, so the one found in the file must have been supplied by the store.
    S().SalvaSerie(cal->Id, {e}, {});
    const auto serie = S().Serie(cal->Id);
    ASSERT_FALSE(serie.empty());
    const std::string testo = veltest::LeggiFile(S().FileEvento(cal->Id, serie.back()->Uid));
    auto radici = WICal::Analizza(testo);
    ASSERT_EQ(radici.size(), 1u);
    const auto definizioni = radici[0]->FigliDi("VTIMEZONE");
    ASSERT_EQ(definizioni.size(), 1u) << testo;
    EXPECT_EQ(WCalEvento::Testo(*definizioni[0], "TZID"), std::optional<std::string>(c.tzid));
    // The first set of zones comes from the saved object alone, the second has no definitions of
    // its own. Equal instants from both mean that another program could read the file without
    // knowing our zones.
    WCalFusi proprie = WCalFusi::Da(*radici[0]);
    WCalFusi sistema;
    // Walks twelve months from the start so that summer and winter time are both compared.
    // Starting from October 2025, the step mese = 3 gives (9 + 3) % 12 + 1 = 1 for the month and
    // 2025 + 12 / 12 = 2026 for the year.
    for (int mese = 0; mese < 12; ++mese) {
      WDataCivile d = c.inizio;
      d.Mese = static_cast<decltype(d.Mese)>((c.inizio.Mese - 1 + mese) % 12 + 1);
      d.Anno = static_cast<decltype(d.Anno)>(c.inizio.Anno + (c.inizio.Mese - 1 + mese) / 12);
      const WCalTempo t{WTempo::Ticks(d), std::string(c.tzid), false, false};
      EXPECT_EQ(t.Assoluto(&proprie).UtcTicks(), t.Assoluto(&sistema).UtcTicks()) << WCalTesto(t.Muro);
    }
    // Removed so that the calendar holds one series at a time and back() in the next round is the
    // one just saved, whose UID is generated and not known here.
    S().EliminaSerie(cal->Id, serie.back()->Uid);
  }
}

// An analysis is kept for as long as the file keeps its time, and a failed one counts too. Without
// that, a broken file would be parsed again at each scan.
TEST_F(Negozio, CacheDelleAnalisiPerDataDelFile) {
  auto cal = S().CreaCalendario("C", "#112233", WCalTipo::Locale, std::nullopt);
  const fs::path buono = S().Cartella() / cal->Id / "a.ics";
  const fs::path rotto = S().Cartella() / cal->Id / "b.ics";
  veltest::ScriviFile(buono, Vcal(Vevent("a", "20260302T090000")));
  veltest::ScriviFile(rotto, "non è un calendario");
  Tocca(buono, 1'000'000'000);
  Tocca(rotto, 1'000'000'000);
  EXPECT_EQ(S().Serie().size(), 1u);
  // Two files were parsed, though only the good one gave a series.
  EXPECT_EQ(S().Analisi(), 2u);
  auto primo = S().Serie(cal->Id, "a");
  EXPECT_EQ(S().Serie().size(), 1u);
  EXPECT_EQ(S().Analisi(), 2u);  // neither the good nor the broken file was parsed again
  veltest::ScriviFile(buono, Vcal(Vevent("a", "20260303T090000")));
  // Moved 100 seconds on, so the change shows even if the two writes fell within the same step of
  // the file system's clock.
  Tocca(buono, 1'000'000'100);
  auto secondo = S().Serie(cal->Id, "a");
  ASSERT_TRUE(secondo);
  EXPECT_EQ(S().Analisi(), 3u);
  EXPECT_EQ(secondo->Eventi[0]->Inizio.Muro, WTempo::Ticks({2026, 3, 3, 9, 0, 0, 0}));
  // The series handed out before the change still has its old start: a new analysis makes a new
  // object and leaves the earlier one as it was.
  EXPECT_EQ(primo->Eventi[0]->Inizio.Muro, WTempo::Ticks({2026, 3, 2, 9, 0, 0, 0}));
  // A leftover temporary file of a killed write is not a series.
  veltest::ScriviFile(S().Cartella() / cal->Id / "a.ics.tmp-0a1b2c3d", Vcal(Vevent("z", "20260302T090000")));
  EXPECT_EQ(S().Serie().size(), 1u);
}

// The titles of every series, in name order.
std::vector<std::string> Titoli(const std::vector<std::shared_ptr<const WCalSerie>>& serie) {
  std::vector<std::string> r;
  // Uid and title are joined so that a title ending up under the wrong series shows as a
  // difference. Sorting keeps the comparison independent of the order in which the store returns
  // the series.
  for (const auto& s : serie) r.push_back(s->Uid + "=" + s->Eventi.at(0)->Titolo);
  std::sort(r.begin(), r.end());
  return r;
}

// Two titles of equal length give files of equal size, which the test with "Primo" and "Altro"
// depends on.
std::string ConTitolo(const std::string& uid, const std::string& titolo) {
  return Vcal("BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260302T090000\r\nSUMMARY:" +
              titolo + "\r\nEND:VEVENT\r\n");
}

// The cases build on each other: each starts from the files the previous one left, and its
// expected list is the whole content after its own change. Reordering them means rewriting those
// lists.
TEST_F(Negozio, CartellaNonCambiataNonElencataDiNuovo) {
  auto cal = S().CreaCalendario("C", "#112233", WCalTipo::Locale, std::nullopt);
  const fs::path cartella = S().Cartella() / cal->Id;
  for (const char* uid : {"a", "b", "c"}) veltest::ScriviFile(cartella / (std::string(uid) + ".ics"), Vcal(Vevent(uid, "20260302T090000")));
  struct Caso {
    const char* nome;
    std::function<void()> cambia;
    std::vector<std::string> attese;
  };
  const std::vector<Caso> casi = {
      {"aggiunto", [&] { veltest::ScriviFile(cartella / "d.ics", Vcal(Vevent("d", "20260302T090000"))); },
       {"a=Evento a", "b=Evento b", "c=Evento c", "d=Evento d"}},
      // Replaced whole, as every writer of the program does (sent by a synchronisation, not by the store).
      {"cambiato",
       [&] {
         WAtomicFile::ScriviTesto(cartella / "b.ics", ConTitolo("b", "Nuovo b"), false);
       },
       {"a=Evento a", "b=Nuovo b", "c=Evento c", "d=Evento d"}},
      // Rewritten in place, as another program may: the folder itself does not change.
      {"riscritto sul posto",
       [&] {
         veltest::ScriviFile(cartella / "a.ics", ConTitolo("a", "Altro a"));
         Tocca(cartella / "a.ics", 1'000'000'100);
       },
       {"a=Altro a", "b=Nuovo b", "c=Evento c", "d=Evento d"}},
      {"tolto", [&] { fs::remove(cartella / "c.ics"); }, {"a=Altro a", "b=Nuovo b", "d=Evento d"}},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    // The folder last changed long ago: its listing is kept.
    Tocca(cartella, 1'000'000'000);
    const auto prima = Titoli(S().Serie());
    // Taken after a first scan, since stamping the folder may itself cause a listing. From here a
    // scan with no change must leave the counter alone, and a scan after one change must add
    // exactly one.
    const uint64_t elenchi = S().ElenchiCartelle();
    EXPECT_EQ(Titoli(S().Serie()), prima);
    EXPECT_EQ(S().ElenchiCartelle(), elenchi);
    caso.cambia();
    EXPECT_EQ(Titoli(S().Serie()), caso.attese);
    // Holds for the file rewritten in place too, where the folder keeps its stamp. The folder's
    // time alone is therefore not enough to decide that a kept listing still stands.
    EXPECT_EQ(S().ElenchiCartelle(), elenchi + 1);
  }
  // The text cache forgets the removed file.
  Riapri();
  EXPECT_EQ(Titoli(S().Serie()), casi.back().attese);
  EXPECT_EQ(S().LettureFile(), 0u);
  // The count of records follows the four bytes of the magic. Four files existed in the course of
  // the test, and with "c" removed three are left.
  EXPECT_EQ(WBinario::LeggiI32(veltest::LeggiFile(S().Cartella() / ".testi.cache").data() + 4), 3);
}

// A series saved twice within one step of the file system's clock, the second time with as many
// bytes (as the program saves a series: the file replaced whole): the second is what is read.
TEST_F(Negozio, SerieSostituitaConLoStessoTempoRiletta) {
  // Both titles have five letters and both files get the same time, so neither size nor
  // modification time can tell the second from the first. The store must notice the replacement by
  // something else.
  auto cal = S().CreaCalendario("C", "#112233", WCalTipo::Locale, std::nullopt);
  const fs::path f = S().Cartella() / cal->Id / "a.ics";
  WAtomicFile::ScriviTesto(f, ConTitolo("a", "Primo"), false);
  Tocca(f, 1'000'000'000);
  // These reads put the first text in the store's memory. Without them the second text would be
  // read for the first time below, and a stale answer could not show up.
  ASSERT_TRUE(S().Serie(cal->Id, "a"));
  EXPECT_EQ(S().Serie(cal->Id, "a")->Eventi.at(0)->Titolo, "Primo");
  WAtomicFile::ScriviTesto(f, ConTitolo("a", "Altro"), false);
  Tocca(f, 1'000'000'000);
  ASSERT_TRUE(S().Serie(cal->Id, "a"));
  EXPECT_EQ(S().Serie(cal->Id, "a")->Eventi.at(0)->Titolo, "Altro");
  // Checked again through the full scan, which must not give a different answer from the lookup of
  // a single series.
  EXPECT_EQ(Titoli(S().Serie()), std::vector<std::string>{"a=Altro"});
}

// The folder's time is put back after the new file arrives, so a store that trusted an equal stamp
// would go on returning only "a".
TEST_F(Negozio, CambioCheLasciaLoStessoTimbroVisto) {
  auto cal = S().CreaCalendario("C", "#112233", WCalTipo::Locale, std::nullopt);
  const fs::path cartella = S().Cartella() / cal->Id;
  veltest::ScriviFile(cartella / "a.ics", Vcal(Vevent("a", "20260302T090000")));
  // Two changes within one step of the file system's clock leave the folder the same stamp.
  Tocca(cartella, 1'000'000'000);
  EXPECT_EQ(Titoli(S().Serie()), std::vector<std::string>{"a=Evento a"});
  // The baseline comes after the first scan, so the one extra listing expected at the end can only
  // be due to "b".
  const uint64_t elenchi = S().ElenchiCartelle();
  veltest::ScriviFile(cartella / "b.ics", Vcal(Vevent("b", "20260302T090000")));
  Tocca(cartella, 1'000'000'000);  // the second change left the same stamp
  EXPECT_EQ(Titoli(S().Serie()), (std::vector<std::string>{"a=Evento a", "b=Evento b"}));
  EXPECT_EQ(S().ElenchiCartelle(), elenchi + 1);
}

// The text cache is checked by counting files read: five at the first scan, none after a restart,
// one when a single file changed.
TEST_F(Negozio, CacheDeiTestiRisparmiaLeLetture) {
  auto cal = S().CreaCalendario("C", "#112233", WCalTipo::Locale, std::nullopt);
  for (int i = 0; i < 5; ++i)
    veltest::ScriviFile(S().Cartella() / cal->Id / ("s" + std::to_string(i) + ".ics"),
                        Vcal(Vevent("s" + std::to_string(i), "20260302T090000")));
  EXPECT_EQ(S().Serie().size(), 5u);
  EXPECT_EQ(S().LettureFile(), 5u);
  const fs::path cache = S().Cartella() / ".testi.cache";
  ASSERT_TRUE(fs::exists(cache));
  const std::string byte = veltest::LeggiFile(cache);
  EXPECT_EQ(byte.substr(0, 4), "WACT");
  EXPECT_EQ(WBinario::LeggiI32(byte.data() + 4), 5);

  // A new start reads the cache, not the files.
  Riapri();
  EXPECT_EQ(S().Serie().size(), 5u);
  EXPECT_EQ(S().LettureFile(), 0u);
  // A removed file leaves the cache at the next full scan; a changed one is read again.
  fs::remove(S().Cartella() / cal->Id / "s0.ics");
  veltest::ScriviFile(S().Cartella() / cal->Id / "s1.ics", Vcal(Vevent("s1", "20260305T090000")));
  Tocca(S().Cartella() / cal->Id / "s1.ics", 1'000'000'000);
  EXPECT_EQ(S().Serie().size(), 4u);
  // Only s1 was read again. The texts of the other three came from the cache, although a file
  // beside them had been removed.
  EXPECT_EQ(S().LettureFile(), 1u);
  Riapri();
  auto s1 = S().Serie(cal->Id, "s1");
  ASSERT_TRUE(s1);
  // After another restart the later date must still be the one returned, so the old text of s1 has
  // not survived in the cache.
  EXPECT_EQ(s1->Eventi[0]->Inizio.Muro, WTempo::Ticks({2026, 3, 5, 9, 0, 0, 0}));
  EXPECT_EQ(WBinario::LeggiI32(veltest::LeggiFile(cache).data() + 4), 4);
}

// Fixes the layout of the cache, which files already on disk depend on: "WACT", the number of
// records as a little-endian 32-bit integer, then for each record the path with its length in
// front, the time as a little-endian 64-bit integer and the text with its length. Lengths are
// written seven bits to a byte, low bits first, the top bit meaning that more follow. 200 is 0x48
// with that bit set, 0xC8, followed by 0x01.
TEST(CacheDeiTesti, FormatoDelFile) {
  const std::string percorsoLungo = "C/" + std::string(198, 'p');  // 200 bytes: a two-byte length
  const std::string byte = WCalendarStore::ScritturaTesti::Scrivi(
      {{"Lavoro/a.ics", {"ab", 0x0102030405060708}}, {percorsoLungo, {"", -1}}});
  // The length is given because the literal contains zero bytes, and a string built without it
  // would end at the first one.
  std::string atteso("WACT\x02\x00\x00\x00", 8);
  atteso += "\x0C" "Lavoro/a.ics";
  atteso += std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8);
  // The literal is split on purpose. "a" and "b" are hexadecimal digits, and written together they
  // would be taken as part of the escape.
  atteso += "\x02" "ab";
  atteso += "\xC8\x01" + percorsoLungo;
  // The time -1 in two's complement is eight bytes of 0xFF, so negative times must survive the
  // round trip.
  atteso += std::string(8, '\xFF');
  atteso += std::string(1, '\0');
  EXPECT_EQ(byte, atteso);
  auto letti = WCalendarStore::LetturaTesti::Leggi(atteso);
  ASSERT_TRUE(letti);
  EXPECT_EQ(letti->size(), 2u);
  EXPECT_EQ(letti->at("Lavoro/a.ics"), (std::pair<std::string, int64_t>{"ab", 0x0102030405060708}));
  EXPECT_EQ(letti->at(percorsoLungo), (std::pair<std::string, int64_t>{"", -1}));
  // A later record of the same path wins.
  std::string doppio("WACT\x02\x00\x00\x00", 8);
  // Both records have the key "k" and the time zero and differ only in the text, so just their
  // order can decide.
  for (const char* t : {"x", "y"}) {
    doppio += "\x01" "k";
    doppio += std::string(8, '\0');
    doppio += std::string("\x01") + t;
  }
  EXPECT_EQ(WCalendarStore::LetturaTesti::Leggi(doppio)->at("k").first, "y");
}

// The cache can be rebuilt, so damage must cost no more than reading the files again. No series
// may be lost and no error may reach the caller, whatever the bytes hold.
TEST_F(Negozio, CacheDeiTestiDanneggiata) {
  auto cal = S().CreaCalendario("C", "#112233", WCalTipo::Locale, std::nullopt);
  for (int i = 0; i < 3; ++i)
    veltest::ScriviFile(S().Cartella() / cal->Id / ("s" + std::to_string(i) + ".ics"),
                        Vcal(Vevent("s" + std::to_string(i), "20260302T090000")));
  ASSERT_EQ(S().Serie().size(), 3u);
  const fs::path cache = S().Cartella() / ".testi.cache";
  const std::string buona = veltest::LeggiFile(cache);

  // Announces 2147483647 records with no byte after the count. The reader must refuse it and not
  // act on the number.
  std::string enorme = "WACT";
  WBinario::I32(enorme, 0x7FFFFFFF);
  std::string lunghezzaFalsa = "WACT";
  WBinario::I32(lunghezzaFalsa, 1);
  // A path of 4294967295 bytes in a file that ends right there: a length has to be compared with
  // what is left before it is used.
  WBinario::Varint(lunghezzaFalsa, 0xFFFFFFFFu);
  std::vector<std::pair<std::string, std::string>> danni = {
      {"magia straniera", "XACT" + buona.substr(4)},
      {"conteggio negativo", "WACT\xFF\xFF\xFF\xFF"},
      {"conteggio enorme", enorme},
      {"lunghezza oltre il file", lunghezzaFalsa},
      {"varint senza fine", "WACT\x01\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"},
  };
  // Cuts at 0, 7, 14 and so on, so they land in different fields without trying each length. The
  // full size is left out, since that would be an intact cache.
  for (size_t n = 0; n < buona.size(); n += 7) danni.emplace_back("troncata a " + std::to_string(n), buona.substr(0, n));
  for (const auto& [nome, byte] : danni) {
    veltest::ScriviFile(cache, byte);
    Riapri();
    auto tutte = S().Serie();
    ASSERT_EQ(tutte.size(), 3u) << nome;
    // All three files are read, even where the cut came after some complete records: a damaged
    // cache is dropped as a whole and not used in part.
    EXPECT_EQ(S().LettureFile(), 3u) << nome;
    // The cache was written again, whole.
    EXPECT_EQ(WBinario::LeggiI32(veltest::LeggiFile(cache).data() + 4), 3) << nome;
  }
  EXPECT_FALSE(WCalendarStore::LetturaTesti::Leggi(enorme));
  EXPECT_FALSE(WCalendarStore::LetturaTesti::Leggi(lunghezzaFalsa));
}

// The first two UIDs share 600 letters and differ only after them, so a name made by simply
// cutting the UID would put both in one file. The others hold separators, a climbing path and
// characters that some file systems refuse.
TEST_F(Negozio, UidLunghiDannoNomiLimitati) {
  auto cal = S().CreaCalendario("C", "#112233", WCalTipo::Locale, std::nullopt);
  const std::string base(600, 'u');
  for (const std::string& uid : {base + "-uno@x", base + "-due@x", std::string(300, '/') + "@x", std::string("../../fuori"),
                                 std::string(".."), std::string("a\\b:c*?")}) {
    WCalEvento e;
    e.Uid = uid;
    e.Titolo = "lungo";
    e.Inizio = WCalTempo::Data(WTempo::Ticks({2026, 3, 2, 0, 0, 0, 0}));
    S().SalvaSerie(cal->Id, {e}, {});
    const fs::path f = S().FileEvento(cal->Id, uid);
    // 255 bytes is the usual limit for one name on Linux file systems. 300 slashes escaped at
    // three bytes each would come to 900.
    EXPECT_LE(f.filename().string().size(), 255u);
    // Whatever the UID holds, its file stays inside the calendar's folder.
    EXPECT_EQ(f.parent_path(), S().Cartella() / cal->Id) << uid;
    auto s = S().Serie(cal->Id, uid);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Uid, uid);
  }
  // Six UIDs went in and six series come out, so no two of them shared a file.
  EXPECT_EQ(S().Serie(cal->Id).size(), 6u);
  EXPECT_TRUE(fs::exists(S().Cartella() / cal->Id / "%2E%2E.ics"));
  // An empty UID has no file name to be given. SalvaSerie accepts an event without one because it
  // makes a UID first; asking for the path directly has no such step.
  EXPECT_THROW((void)S().FileEvento(cal->Id, ""), WArgomentoNonValido);
}

// A file written by another program may hold several UIDs under a name that matches none of them.
// It is read as one series marked UidMultipli, and saving that series is refused: writing it under
// the UID "a" would leave "a" in two files.
TEST_F(Negozio, FileConPiuUidNonRiscrittoConUnoSolo) {
  auto cal = S().CreaCalendario("C", "#112233", WCalTipo::Locale, std::nullopt);
  const fs::path f = S().Cartella() / cal->Id / "risorsa.ics";
  const std::string testo = Vcal(Vevent("a", "20260302T090000") + Vevent("b", "20260303T090000"));
  veltest::ScriviFile(f, testo);
  auto tutte = S().Serie(cal->Id);
  ASSERT_EQ(tutte.size(), 1u);
  EXPECT_TRUE(tutte[0]->UidMultipli);
  EXPECT_EQ(tutte[0]->Eventi.size(), 2u);
  EXPECT_THROW(S().SalvaSerie(cal->Id, tutte[0]->Copie(), {}), WArgomentoNonValido);
  // The refusal comes before anything is written: the file keeps its bytes and none was made for
  // "a".
  EXPECT_EQ(veltest::LeggiFile(f), testo);
  EXPECT_FALSE(fs::exists(S().FileEvento(cal->Id, "a")));
}

// Sostituisci returns the number of series it stored, but 0 has two meanings. Text that is not a
// calendar gives 0 and leaves the series alone, as a failed download should. A valid calendar
// without events also gives 0 and empties the folder. A caller cannot tell the two apart by the
// number.
TEST_F(Negozio, SostituisciEliminaCalendario) {
  auto cal = S().CreaCalendario("Abbonato", "#112233", WCalTipo::Abbonamento, "https://x.test/a.ics");
  EXPECT_EQ(S().Sostituisci(cal->Id, "niente calendario"), 0);
  // Three events make two series, because the second "a" has a RECURRENCE-ID and belongs with the
  // first as a changed occurrence.
  EXPECT_EQ(S().Sostituisci(cal->Id, Vcal(std::string(kZonaRoma) + Vevent("a", "20260302T090000") +
                                          Vevent("b", ";TZID=Europe/Rome:20260303T090000") +
                                          Vevent("a", "20260309T090000", "RECURRENCE-ID:20260309T090000\r\n"))),
            2);
  auto tutte = S().Serie(cal->Id);
  ASSERT_EQ(tutte.size(), 2u);
  auto a = S().Serie(cal->Id, "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Eventi.size(), 2u);
  // The zone was defined once for the whole text. The series split off from it must take along the
  // definition its events refer to.
  EXPECT_EQ(S().Serie(cal->Id, "b")->FusiDefiniti.size(), 1u);
  EXPECT_EQ(S().Sostituisci(cal->Id, "niente calendario"), 0);
  EXPECT_EQ(S().Serie(cal->Id).size(), 2u);
  EXPECT_EQ(S().Sostituisci(cal->Id, Vcal(Vevent("c", "20260302T090000"))), 1);
  EXPECT_EQ(S().Serie(cal->Id).size(), 1u);
  EXPECT_EQ(S().Sostituisci(cal->Id, Vcal("")), 0);
  EXPECT_TRUE(S().Serie(cal->Id).empty());

  // Deleting a calendar and creating one of the same name gives a fresh folder with no series.
  EXPECT_EQ(S().Sostituisci(cal->Id, Vcal(Vevent("d", "20260302T090000"))), 1);
  S().EliminaCalendario(cal->Id);
  EXPECT_FALSE(fs::exists(S().Cartella() / cal->Id));
  auto nuovo = S().CreaCalendario("Abbonato", "#112233", WCalTipo::Locale, std::nullopt);
  // The name is free again once the folder is gone, so no "%!2" is added. With the same Id as
  // before, anything still remembered for the deleted calendar would turn up in the new one, and
  // the checks below rule that out.
  EXPECT_EQ(nuovo->Id, cal->Id);
  EXPECT_TRUE(S().Serie(nuovo->Id).empty());
  EXPECT_FALSE(S().Serie(nuovo->Id, "d"));
}

// A write that fails at the rename must leave three things as they were: the bytes on disk, the
// folder without temporary files, and the store's own view of the series.
TEST_F(Negozio, ScritturaInterrottaLasciaIlFileDiPrima) {
  auto cal = S().CreaCalendario("C", "#112233", WCalTipo::CalDav, "https://x.test/");
  WCalEvento e;
  e.Uid = "u@x";
  e.Titolo = "prima";
  e.Inizio = WCalTempo::Data(WTempo::Ticks({2026, 3, 2, 0, 0, 0, 0}));
  S().SalvaSerie(cal->Id, {e}, {});
  const std::string serie = veltest::LeggiFile(S().FileEvento(cal->Id, "u@x"));
  const std::string descrittore = veltest::LeggiFile(S().Cartella() / cal->Id / ".wcal");
  {
    WOperazioniFile guasto;
    guasto.Rinomina = [](const char*, const char*) {
      errno = EIO;
      return -1;
    };
    // Waits asked of the file operations take no time here, so repeated attempts at the rename do
    // not slow the test.
    guasto.Dormi = [](std::chrono::milliseconds) {};
    WOperazioniFileDiProva prova(guasto);
    e.Titolo = "dopo";
    EXPECT_ANY_THROW(S().SalvaSerie(cal->Id, {e}, {}));
    EXPECT_ANY_THROW(S().Modifica(cal->Id, [](WCalCalendario& c) {
      c.Pendenti["u@x"] = "scrivi";
      return true;
    }));
  }
  EXPECT_EQ(veltest::LeggiFile(S().FileEvento(cal->Id, "u@x")), serie);
  EXPECT_EQ(veltest::LeggiFile(S().Cartella() / cal->Id / ".wcal"), descrittore);
  for (const auto& voce : fs::directory_iterator(S().Cartella() / cal->Id))
    EXPECT_EQ(voce.path().filename().string().find(".tmp"), std::string::npos) << voce.path();
  // The event passed to the failed save already said "dopo". Reading "prima" shows that the store
  // did not keep in memory what never reached the disk.
  EXPECT_EQ(S().Serie(cal->Id, "u@x")->Eventi[0]->Titolo, "prima");
}

// A change of several series files left half made: the record written before the files is
// completed by the next store opened on the folder (files written, files removed, the record gone),
// and a record the disk damaged (cut, zero-filled, a byte changed) is set aside without touching a
// file, the store opening as usual.
TEST_F(Negozio, ModificaDiPiuFileCompletataAllaRiapertura) {
  auto a = S().CreaCalendario("A", "#112233", WCalTipo::Locale, std::nullopt);
  auto b = S().CreaCalendario("B", "#112233", WCalTipo::Locale, std::nullopt);
  auto evento = [](const std::string& uid, const std::string& titolo) {
    WCalEvento e;
    e.Uid = uid;
    e.Titolo = titolo;
    e.Inizio = WCalTempo{WTempo::Ticks({2026, 3, 2, 9, 0, 0, 0}), std::nullopt, true, false};
    e.Fine = WCalTempo{WTempo::Ticks({2026, 3, 2, 10, 0, 0, 0}), std::nullopt, true, false};
    return e;
  };
  // The change as a killed process leaves it: recorded, no file touched yet. The record is made by
  // a store whose every file write after the record's own rename ends the process.
  auto registrata = [&] {
    S().SalvaSerie(a->Id, {evento("uno", "Vecchio")}, {});
    S().SalvaSerie(a->Id, {evento("due", "Da spostare")}, {});
    // The child works on a copy of the parent's store and on the same folder, so the record it
    // leaves is found by the parent.
    const pid_t figlio = ::fork();
    if (figlio == 0) {
      int rinomine = 0;
      WOperazioniFile op;
      op.Rinomina = [&](const char* da, const char* verso) -> int {
        // The first rename puts the record in place and is let through. The second would replace
        // the first series file, and the child ends just before it. _exit skips destructors, so
        // the child does not tear down the fixture, whose folder the parent still needs.
        if (rinomine++ == 1) ::_exit(0);
        return ::rename(da, verso);
      };
      WOperazioniFileDiProva prova(op);
      // Moving a series takes two parts: "due" is written in B, and a part with no events removes
      // it from A. Left half done, it would exist twice or not at all, which is why both go in one
      // record.
      std::vector<WCalendarStore::ParteModifica> parti;
      parti.push_back({a->Id, "uno", {evento("uno", "Nuovo")}, {}});
      parti.push_back({b->Id, "due", {evento("due", "Spostato")}, {}});
      parti.push_back({a->Id, "due", {}, {}});
      S().SalvaInsieme(std::move(parti));
      ::_exit(3);
    }
    int stato = 0;
    ASSERT_EQ(::waitpid(figlio, &stato, 0), figlio);
    // Status 0 comes only from the second rename. Status 3 would mean that the change ran to its
    // end, and then there would be nothing to complete.
    ASSERT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0) << stato;
    ASSERT_TRUE(fs::exists(dir_ / "calendario" / WCalendarStore::NomeModifica));
  };
  auto titoli = [&] {
    std::map<std::string, std::string> r;
    for (const auto& s : S().Serie()) r[s->Calendario->Nome + "/" + s->Uid] = s->Eventi.at(0)->Titolo;
    return r;
  };
  const std::map<std::string, std::string> prima{{"A/due", "Da spostare"}, {"A/uno", "Vecchio"}};
  registrata();
  // The store that is already open still shows the old titles. The record alone alters nothing
  // until a store is opened on the folder.
  EXPECT_EQ(titoli(), prima);
  Riapri();
  EXPECT_EQ(titoli(), (std::map<std::string, std::string>{{"A/uno", "Nuovo"}, {"B/due", "Spostato"}}));
  EXPECT_FALSE(fs::exists(dir_ / "calendario" / WCalendarStore::NomeModifica));

  // Zeroing the record or flipping one bit in the middle keeps its length, so a length check is
  // not enough to reveal them. In all the cases the record must be judged as a whole before a
  // single part of it is applied.
  struct Danno {
    const char* nome;
    std::function<void(std::string&)> fai;
  } danni[] = {
      {"tagliato", [](std::string& t) { t.resize(t.size() / 2); }},
      {"ultimo byte via", [](std::string& t) { t.pop_back(); }},
      {"azzerato", [](std::string& t) { t.assign(t.size(), '\0'); }},
      {"un byte cambiato", [](std::string& t) { t[t.size() / 2] ^= 0x20; }},
      {"vuoto", [](std::string& t) { t.clear(); }},
  };
  for (const auto& d : danni) {
    SCOPED_TRACE(d.nome);
    // Brings the folder back to nothing, "B/due" from the completed change included, so that the
    // state after each registrata equals prima. The record set aside by the previous case is
    // removed too, or the last check could find the wrong one.
    for (const auto& s : S().Serie()) S().EliminaSerie(s->Calendario->Id, s->Uid);
    fs::remove(dir_ / "calendario" / (std::string(WCalendarStore::NomeModifica) + ".guasta"));
    registrata();
    std::string byte = veltest::LeggiFile(dir_ / "calendario" / WCalendarStore::NomeModifica);
    d.fai(byte);
    veltest::ScriviFile(dir_ / "calendario" / WCalendarStore::NomeModifica, byte);
    Riapri();
    EXPECT_EQ(titoli(), prima);
    EXPECT_FALSE(fs::exists(dir_ / "calendario" / WCalendarStore::NomeModifica));
    // The damaged bytes are kept unaltered under the new name, so they can still be looked at.
    EXPECT_EQ(veltest::LeggiFile(dir_ / "calendario" / (std::string(WCalendarStore::NomeModifica) + ".guasta")), byte);
  }
}

// A disk that fills in the middle of a change of several files: the change fails with the system's
// words, and the next change first finishes it, so no file stays half of one and half of the other.
TEST_F(Negozio, ModificaDiPiuFileInterrottaDaUnDiscoPienoFinitaDallaSuccessiva) {
  auto a = S().CreaCalendario("A", "#112233", WCalTipo::Locale, std::nullopt);
  auto evento = [](const std::string& uid, const std::string& titolo) {
    WCalEvento e;
    e.Uid = uid;
    e.Titolo = titolo;
    e.Inizio = WCalTempo{WTempo::Ticks({2026, 3, 2, 9, 0, 0, 0}), std::nullopt, true, false};
    e.Fine = WCalTempo{WTempo::Ticks({2026, 3, 2, 10, 0, 0, 0}), std::nullopt, true, false};
    return e;
  };
  S().SalvaSerie(a->Id, {evento("uno", "Vecchio uno")}, {});
  S().SalvaSerie(a->Id, {evento("due", "Vecchio due")}, {});
  auto titoli = [&] {
    std::map<std::string, std::string> r;
    for (const auto& s : S().Serie()) r[s->Uid] = s->Eventi.at(0)->Titolo;
    return r;
  };
  {
    // Counts calls and not files, so the test relies on one write for the record and one for each
    // series file. If the writer split a file into several calls, the failure would fall at
    // another point. Only the third call fails; later ones go through.
    int scritture = 0;
    WOperazioniFile op;
    op.Scrivi = [&](int fd, const void* d, size_t n) -> ssize_t {
      if (++scritture == 3) {  // the record and the first file went; the second does not fit
        errno = ENOSPC;
        return -1;
      }
      return ::write(fd, d, n);
    };
    WOperazioniFileDiProva prova(op);
    std::vector<WCalendarStore::ParteModifica> parti;
    parti.push_back({a->Id, "uno", {evento("uno", "Nuovo uno")}, {}});
    parti.push_back({a->Id, "due", {evento("due", "Nuovo due")}, {}});
    try {
      S().SalvaInsieme(std::move(parti));
      FAIL() << "a full disk went unnoticed";
    } catch (const WErrore& e) {
      EXPECT_NE(e.Messaggio().find("spazio esaurito sul dispositivo"), std::string::npos) << e.Messaggio();
    }
  }
  // The record has to outlive the failure. It is the only place that still holds the new text of
  // "due" after "uno" has been replaced.
  EXPECT_TRUE(fs::exists(dir_ / "calendario" / WCalendarStore::NomeModifica));
  // Room again: the next change, on another file, finishes the first.
  std::vector<WCalendarStore::ParteModifica> parti;
  parti.push_back({a->Id, "tre", {evento("tre", "Tre")}, {}});
  parti.push_back({a->Id, "quattro", {evento("quattro", "Quattro")}, {}});
  // Shares no series with the failed change, so the new title of "due" found below can only come
  // from the record.
  S().SalvaInsieme(std::move(parti));
  EXPECT_EQ(titoli(), (std::map<std::string, std::string>{
                          {"due", "Nuovo due"}, {"quattro", "Quattro"}, {"tre", "Tre"}, {"uno", "Nuovo uno"}}));
  EXPECT_FALSE(fs::exists(dir_ / "calendario" / WCalendarStore::NomeModifica));
}

// A recorded change that cannot be finished at the start (one of its files cannot be replaced) does
// not keep the store closed; the record stays, and a later start, once the obstacle is gone,
// finishes it.
TEST(ModificaDiPiuFile, UnaModificaCheNonSiCompletaNonImpedisceLApertura) {
  // The record is written by hand: magic, number of entries, then path, a byte that is 1 here and
  // the file's text for each entry, and last a hash of all the bytes before it. Changing that
  // format means changing this test and the one on paths.
  veltest::CartellaTemporanea dir;
  fs::create_directories(dir / "calendario/A");
  std::string b;
  WBinario::U32(b, WCalendarStore::MagiaModifica);
  WBinario::I32(b, 2);
  for (const char* nome : {"A/uno.ics", "A/due.ics"}) {
    WBinario::Stringa(b, nome);
    WBinario::U8(b, 1);
    WBinario::Stringa(b, std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:") +
                             std::string(nome).substr(2, 3) +
                             "\r\nDTSTART:20260302T090000Z\r\nSUMMARY:Nuovo\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  }
  // The hash is computed before U64 appends it, so it covers everything written so far and not
  // itself.
  WBinario::U64(b, WBinario::Hash64(b));
  veltest::ScriviFile(dir / "calendario" / WCalendarStore::NomeModifica, b);
  // A folder where the second file goes: it cannot be replaced.
  fs::create_directories(dir / "calendario/A/due.ics/dentro");
  {
    WCalendarStore s(dir / "calendario");
    EXPECT_EQ(s.Calendari().size(), 1u);
    EXPECT_TRUE(fs::exists(dir / "calendario" / WCalendarStore::NomeModifica));
  }
  fs::remove_all(dir / "calendario/A/due.ics");
  // The same record is applied again from the start, so repeating an entry that already went
  // through the first time must do no harm.
  WCalendarStore s(dir / "calendario");
  EXPECT_FALSE(fs::exists(dir / "calendario" / WCalendarStore::NomeModifica));
  std::set<std::string> titoli;
  for (const auto& x : s.Serie()) titoli.insert(x->Uid + " " + x->Eventi.at(0)->Titolo);
  EXPECT_EQ(titoli, (std::set<std::string>{"due Nuovo", "uno Nuovo"}));
}

// A series file cut short (no end of its VCALENDAR) is read for what it holds and known as cut; a
// whole one, whatever blanks or letter case end it, is not.
TEST_F(Negozio, UnFileTroncatoVieneRiconosciuto) {
  auto cal = S().CreaCalendario("A", "#112233", WCalTipo::Locale, std::nullopt);
  // The table cuts this text by position. Taking off 15 bytes removes exactly "END:VCALENDAR" and
  // its CRLF. Cutting at "SUMMARY" leaves an event with its UID and start but no end, which must
  // still be found under "t".
  const std::string intero = Vcal(Vevent("t", "20260302T090000Z"));
  struct Caso {
    const char* nome;
    std::string testo;
    bool troncata;
  } casi[] = {
      {"intero", intero, false},
      {"intero con spazi in fondo", intero + "\r\n \r\n", false},
      {"minuscole", intero.substr(0, intero.size() - 15) + "end:vcalendar\r\n", false},
      {"tagliato dopo l'evento", intero.substr(0, intero.find("END:VCALENDAR")), true},
      {"tagliato nell'evento", intero.substr(0, intero.find("SUMMARY")), true},
  };
  for (const auto& k : casi) {
    SCOPED_TRACE(k.nome);
    // Written directly, but under the name the store itself uses for this UID, so the lookup finds
    // it.
    veltest::ScriviFile(S().FileEvento(cal->Id, "t"), k.testo);
    auto serie = S().Serie(cal->Id, "t");
    ASSERT_TRUE(serie);
    EXPECT_EQ(serie->Troncata, k.troncata);
    S().EliminaSerie(cal->Id, "t");
  }
}

// A record that names a path outside its calendar folder is damage too: nothing outside is written.
TEST(ModificaDiPiuFile, UnPercorsoFuoriDallaCartellaNonVieneScritto) {
  // The hash of these records is correct, so only the check of the path can refuse them. What is
  // allowed is a calendar folder and an ".ics" file directly inside it: climbing, absolute and
  // deeper paths are refused, and so is another extension.
  veltest::CartellaTemporanea dir;
  fs::create_directories(dir / "calendario/A");
  for (const std::string relativo : {"../fuori.ics", "A/../../fuori.ics", "/fuori.ics", "A/b/fuori.ics", "A/..",
                                     "A/fuori.txt"}) {
    SCOPED_TRACE(relativo);
    std::string b;
    WBinario::U32(b, WCalendarStore::MagiaModifica);
    WBinario::I32(b, 1);
    WBinario::Stringa(b, relativo);
    WBinario::U8(b, 1);
    WBinario::Stringa(b, "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    WBinario::U64(b, WBinario::Hash64(b));
    veltest::ScriviFile(dir / "calendario" / WCalendarStore::NomeModifica, b);
    WCalendarStore s(dir / "calendario");
    // Taken from the store's folder, both "../fuori.ics" and "A/../../fuori.ics" would land here,
    // one level above it.
    EXPECT_FALSE(fs::exists(dir / "fuori.ics"));
    EXPECT_FALSE(fs::exists(dir / "calendario/fuori.ics"));
    EXPECT_FALSE(fs::exists(dir / "calendario/A/fuori.txt"));
    // Unlike a change that merely met an obstacle, a refused record does not stay under its name,
    // where the next start would pick it up again.
    EXPECT_FALSE(fs::exists(dir / "calendario" / WCalendarStore::NomeModifica));
  }
}

// Modifica reads the descriptor, changes it and writes it back, and the whole sequence has to be
// exclusive. If two threads started from the same version, the later write would erase the mark of
// the earlier one.
TEST_F(Negozio, ModificheConcorrentiDelDescrittoreNonSiPerdono) {
  auto cal = S().CreaCalendario("C", "#112233", WCalTipo::CalDav, "https://x.test/");
  constexpr int kFili = 4, kSegni = 25;
  std::atomic<bool> fine{false};
  // A pass that keeps rewriting the remote bookkeeping while edits add their marks.
  std::thread passaggio([&] {
    int n = 0;
    while (!fine) {
      S().Modifica(cal->Id, [&](WCalCalendario& c) {
        c.Etag = "ctag-" + std::to_string(++n);
        // The remainder keeps the map at no more than seven entries, so the descriptor does not
        // grow with the number of passes.
        c.Remoti["r" + std::to_string(n % 7)] = {"/h", "e"};
        return true;
      });
    }
  });
  std::vector<std::thread> fili;
  // The thread's number is captured by value because the loop variable moves on while the thread
  // runs. It goes into the key, so the 100 marks are all different.
  for (int f = 0; f < kFili; ++f)
    fili.emplace_back([&, f] {
      for (int i = 0; i < kSegni; ++i)
        S().Modifica(cal->Id, [&](WCalCalendario& c) {
          c.Pendenti["f" + std::to_string(f) + "-" + std::to_string(i)] = "scrivi";
          return true;
        });
    });
  for (auto& t : fili) t.join();
  // Set only after the threads adding marks have ended, so the rewriting pass competes with them
  // to the last one.
  fine = true;
  passaggio.join();
  auto d = S().Calendario(cal->Id);
  // Four threads with 25 marks each: fewer than 100 means that an update was lost.
  EXPECT_EQ(d->Pendenti.size(), static_cast<size_t>(kFili * kSegni));
  EXPECT_TRUE(d->Etag.has_value());
}

// Readers go through whole scans while the main thread saves, and each series is saved four times
// in the 40 rounds. A reader may hold a series while it is being replaced, which works only
// because published series are not modified.
TEST_F(Negozio, LettoriEScrittoriInsieme) {
  auto cal = S().CreaCalendario("C", "#112233", WCalTipo::Locale, std::nullopt);
  for (int i = 0; i < 10; ++i)
    veltest::ScriviFile(S().Cartella() / cal->Id / ("s" + std::to_string(i) + ".ics"),
                        Vcal(Vevent("s" + std::to_string(i), "20260302T090000")));
  std::atomic<bool> fine{false};
  std::vector<std::thread> lettori;
  for (int k = 0; k < 3; ++k)
    lettori.emplace_back([&] {
      while (!fine)
        for (const auto& s : S().Serie())
          for (const auto& e : s->Eventi) EXPECT_FALSE(e->Uid.empty());
    });
  for (int i = 0; i < 40; ++i) {
    auto s = S().Serie(cal->Id, "s" + std::to_string(i % 10));
    ASSERT_TRUE(s);
    // The events are changed in a copy. Those in the snapshot are shared with the reader threads.
    auto copie = s->Copie();
    // The number makes the text different at each round. An identical text would leave the file
    // alone, and the readers would have no write to compete with.
    copie[0].Titolo = "cambiato " + std::to_string(i);
    S().SalvaSerie(cal->Id, std::move(copie), s->FusiDefiniti);
  }
  fine = true;
  for (auto& t : lettori) t.join();
  EXPECT_EQ(S().Serie().size(), 10u);
}

}  // namespace wcalendarstore_test
