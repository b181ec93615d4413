// "ui.json" and the window and list state's pure functions: placement on the screens, the message
// list's sort with its tie-breaks, and subject prefixes.

#include "foundation/app/VelStatoUi.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "foundation/base/WLog.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

// Returns the content of a reference file, while veltest::Fixture returns only its path.
std::string Fixture(const std::string& nome) { return veltest::LeggiFile(veltest::Fixture("foundation/app/data/" + nome)); }

// Must agree field by field with "ui.json". It includes a negative position, fractional sizes and
// two window names that differ only in case, so the comparison also covers how numbers are written
// and how names are told apart.
VelStatoUi Atteso() {
  VelStatoUi s;
  s.Finestre.Imposta("principale", {100, -20, 1280, 800.5, true});
  s.Finestre.Imposta("Principale", {});
  s.Finestre.Imposta("lettura", {1930, 40, 900.25, 700, false});
  s.LarghezzaCartelle = 312.5;
  s.ProporzioneElenco = 0.45;
  s.Ordina = VelColonna::Oggetto;
  s.Discendente = false;
  return s;
}

// Builds a row dated noon UTC on the given day of March 2025. The day and the id matter even when
// a test sorts by text, because they decide between equal rows.
RigaMessaggio Riga(int32_t id, int giorno, std::string da, std::string oggetto = "", std::string a = "") {
  RigaMessaggio r;
  r.Id = id;
  r.Data = WDataOra::Utc(WTempo::Ticks({2025, 3, giorno, 12, 0, 0, 0}));
  r.Da = std::move(da);
  r.Oggetto = std::move(oggetto);
  r.A = std::move(a);
  return r;
}

// Reduces the rows to their ids, so that an expected order can be written as a short list.
std::vector<int32_t> Ids(const std::vector<RigaMessaggio>& r) {
  std::vector<int32_t> v;
  for (const auto& x : r) v.push_back(x.Id);
  return v;
}

}  // namespace

TEST(VelStatoUi, GoldenEPredefiniti) {
  EXPECT_EQ(VelJson::Scrivi(VelStatoUi{}), Fixture("ui-predefinito.json"));
  EXPECT_EQ(VelJson::Scrivi(Atteso()), Fixture("ui.json"));
  veltest::CartellaTemporanea dir;
  const fs::path p = dir / "config" / "ui.json";
  Atteso().Salva(p);
  EXPECT_EQ(veltest::LeggiFile(p), Fixture("ui.json"));
  const VelStatoUi letto = VelStatoUi::Carica(p);
  EXPECT_EQ(letto, Atteso());
  EXPECT_EQ(letto.Finestre.size(), 3u);  // "principale" and "Principale" are two windows
  // Windows keep the order in which they were added. A map sorted by bytes would put "Principale"
  // first, and the saved file would no longer match the reference.
  EXPECT_EQ(letto.Finestre.begin()->first, "principale");
}

TEST(VelStatoUi, LetturaTabella) {
  struct Caso {
    const char* nome;
    const char* json;
    std::function<bool(const VelStatoUi&)> controllo;
  };
  // The folder width is held within 160 to 700 and the list's share within 0.15 to 0.85. A value
  // of the wrong kind is not repaired on its own: the unknown column "Mittente" also discards the
  // valid width of 300 beside it. The column may be given as a name in any case, a number or a
  // number in quotes.
  const std::vector<Caso> casi = {
      {"oggetto vuoto", "{}", [](const VelStatoUi& s) { return s == VelStatoUi{}; }},
      {"larghezza 50", R"({"LarghezzaCartelle": 50})", [](const VelStatoUi& s) { return s.LarghezzaCartelle == 160; }},
      {"larghezza 5000", R"({"LarghezzaCartelle": 5000})",
       [](const VelStatoUi& s) { return s.LarghezzaCartelle == 700; }},
      {"proporzione 0.95", R"({"ProporzioneElenco": 0.95})",
       [](const VelStatoUi& s) { return s.ProporzioneElenco == 0.85; }},
      {"proporzione 0.01", R"({"ProporzioneElenco": 0.01})",
       [](const VelStatoUi& s) { return s.ProporzioneElenco == 0.15; }},
      {"ordina oggetto minuscolo", R"({"Ordina": "oggetto"})",
       [](const VelStatoUi& s) { return s.Ordina == VelColonna::Oggetto; }},
      {"ordina 2", R"({"Ordina": 2})", [](const VelStatoUi& s) { return s.Ordina == VelColonna::Oggetto; }},
      {"ordina \"2\"", R"({"Ordina": "2"})", [](const VelStatoUi& s) { return s.Ordina == VelColonna::Oggetto; }},
      {"finestra solo X", R"({"Finestre": {"w": {"X": 10}}})",
       [](const VelStatoUi& s) { return *s.Finestre.Trova("w") == VelFinestra{10, 0, 0, 0, false}; }},
      {"finestra vuota", R"({"Finestre": {"w": {}}})",
       [](const VelStatoUi& s) { return *s.Finestre.Trova("w") == VelFinestra{}; }},
      // Damaged files give the defaults, silently.
      {"Mittente", R"({"Ordina": "Mittente", "LarghezzaCartelle": 300})",
       [](const VelStatoUi& s) { return s == VelStatoUi{}; }},
      {"X frazionario", R"({"Finestre": {"w": {"X": 10.5}}})", [](const VelStatoUi& s) { return s == VelStatoUi{}; }},
      {"X null", R"({"Finestre": {"w": {"X": null}}})", [](const VelStatoUi& s) { return s == VelStatoUi{}; }},
      {"vuoto", "", [](const VelStatoUi& s) { return s == VelStatoUi{}; }},
      {"null", "null", [](const VelStatoUi& s) { return s == VelStatoUi{}; }},
      {"graffa sola", "{", [](const VelStatoUi& s) { return s == VelStatoUi{}; }},
      {"tipo sbagliato", R"({"Discendente": "no"})", [](const VelStatoUi& s) { return s == VelStatoUi{}; }},
      {"BOM", "\xEF\xBB\xBF{\"Discendente\": false}", [](const VelStatoUi& s) { return !s.Discendente; }},
  };
  veltest::CartellaTemporanea dir;
  const fs::path p = dir / "ui.json";
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::ScriviFile(p, c.json);
    EXPECT_TRUE(c.controllo(VelStatoUi::Carica(p)));
    // Loading leaves the file as it was, even when its content is damaged, and makes no ".bak"
    // copy. VelSettings does keep one, so the two loaders must not be treated alike.
    EXPECT_EQ(veltest::LeggiFile(p), c.json);
    EXPECT_FALSE(fs::exists(dir / "ui.json.bak"));
  }
  EXPECT_EQ(VelStatoUi::Carica(dir / "manca.json"), VelStatoUi{});
}

TEST(VelStatoUi, SalvataggioFallitoSoloRegistrato) {
  veltest::CartellaTemporanea dir;
  veltest::ScriviFile(dir / "file", "x");
  std::vector<std::string> righe;
  // The callback appends to a local vector, so it has to be removed before the test ends. Each
  // line is copied into a string because the view need not outlive the call.
  WLog::ImpostaConsole([&](std::string_view r) { righe.emplace_back(r); });
  WLogImpostazioni imp;
  imp.Abilitato = true;
  imp.Console = true;
  // Without colours no control codes can end up inside the text that is searched for below.
  imp.Colori = false;
  WLog::Imposta(imp);
  WLog::Start();
  EXPECT_NO_THROW(VelStatoUi{}.Salva(dir / "file" / "ui.json"));  // a file where the folder should be
  // The log is stopped before the collected lines are read. The console and the settings are
  // global, so the two calls after this put them back for the tests that follow.
  WLog::Quit();
  WLog::ImpostaConsole(nullptr);
  WLog::Imposta(WLogImpostazioni{});
  bool trovata = false;
  for (const auto& r : righe) trovata |= r.find("ui.json non salvato: ") != std::string::npos;
  EXPECT_TRUE(trovata);
  EXPECT_EQ(veltest::LeggiFile(dir / "file"), "x");
}

TEST(VelStatoUi, FinestraRiportataSugliSchermi) {
  // Two screens side by side: the second begins at x = 1920, where the first ends. Windows that
  // have to be moved go to the first one in the list.
  const std::vector<VelRettangolo> due = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Caso {
    const char* nome;
    VelFinestra p;
    std::vector<VelRettangolo> schermi;
    double scala;
    VelFinestra atteso;
  };
  // A window stays put if at least 120 × 80 pixels of it are visible: at x = 1800 exactly 1920 −
  // 1800 = 120 remain, at 1801 only 119. A moved window is centred: (1920 − 800) / 2 = 560. One
  // that is too large is cut to 90 %, 1728 × 972, which centres at 96, 54, plus the screen's own
  // origin if it has one. Positions are in pixels but sizes in units, so at scaling 2 a width of
  // 400 is centred as 800.
  const std::vector<Caso> casi = {
      {"nessuno schermo", {-5000, -5000, 800, 600, false}, {}, 1, {-5000, -5000, 800, 600, false}},
      {"dentro il primo", {100, 100, 800, 600, false}, due, 1, {100, 100, 800, 600, false}},
      {"sul secondo", {2000, 100, 800, 600, true}, due, 1, {2000, 100, 800, 600, true}},
      // 119 × 500 pixels visible on the right edge: moved, centred on the first screen.
      {"119 x 500", {1801, 100, 800, 500, false}, {{0, 0, 1920, 1080}}, 1, {560, 290, 800, 500, false}},
      {"120 x 80", {1800, 1000, 800, 500, false}, {{0, 0, 1920, 1080}}, 1, {1800, 1000, 800, 500, false}},
      {"fuori da tutti", {-3000, 5000, 800, 600, false}, due, 1, {560, 240, 800, 600, false}},
      // Oversize: at most 90 % of the first screen, centred; the maximised flag stays.
      {"troppo grande", {-5000, -5000, 3000, 2000, true}, {{0, 0, 1920, 1080}}, 1, {96, 54, 1728, 972, true}},
      {"troppo grande, schermo spostato", {9000, 9000, 3000, 2000, false}, {{100, 50, 1920, 1080}}, 1,
       {196, 104, 1728, 972, false}},
      // Scaling 2: the window measures 800 × 600 pixels for 400 × 300 units.
      {"scala 2 visibile", {1800, 100, 400, 300, false}, {{0, 0, 1920, 1080}}, 2, {1800, 100, 400, 300, false}},
      {"scala 2 fuori", {-900, 100, 400, 300, false}, {{0, 0, 1920, 1080}}, 2, {560, 240, 400, 300, false}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const VelFinestra r = VelStatoUi::DentroGliSchermi(c.p, c.schermi, c.scala);
    EXPECT_EQ(r, c.atteso) << r.X << "," << r.Y << " " << r.L << "x" << r.A;
  }
}

// Sizes of any magnitude in the file never reach a float-to-integer conversion unbounded.
TEST(VelStatoUi, DimensioniEstremeLimitate) {
  veltest::CartellaTemporanea dir;
  const auto p = dir / "ui.json";
  // Both values are valid JSON numbers, so the file is not treated as damaged. The width is cut to
  // DimensioneMassima and the negative height raised to 0 while loading.
  veltest::ScriviFile(p, R"({"Finestre": {"principale": {"X": 5, "Y": 6, "L": 1e300, "A": -1e300}}})");
  const VelStatoUi s = VelStatoUi::Carica(p);
  ASSERT_TRUE(s.Finestre.Trova("principale"));
  const VelFinestra f = *s.Finestre.Trova("principale");
  EXPECT_EQ(f.L, VelStatoUi::DimensioneMassima);
  EXPECT_EQ(f.A, 0.0);
  // Built by hand, this window skips the limits applied on loading, so DentroGliSchermi has to
  // cope alone. The width times the scaling, 1e300 × 1e300, overflows a double to infinity, and a
  // NaN height makes every ordered comparison false, so a plain minimum or maximum may let it
  // through.
  VelFinestra estrema;
  estrema.L = 1e300;
  estrema.A = std::nan("");
  const VelFinestra n = VelStatoUi::DentroGliSchermi(estrema, {{0, 0, 1920, 1080}}, 1e300);
  EXPECT_LE(n.L, 1920.0);
  EXPECT_GE(n.X, 0);
}

TEST(VelStatoUi, CartelleCreatePrivate) {
  veltest::CartellaTemporanea dir;
  VelStatoUi{}.Salva(dir / "a" / "b" / "ui.json");
  // Each folder created on the way must be open to its owner only, not just the last one. The mask
  // leaves out special bits such as set-group-id, which a folder may inherit from its parent.
  for (const auto& c : {dir / "a", dir / "a" / "b"})
    EXPECT_EQ(fs::status(c).permissions() & fs::perms::all, fs::perms::owner_all) << c;
}

TEST(VelStatoUi, PrefissiTolti) {
  // Prefixes are removed one after another, in any case and with or without a blank after the
  // colon. At most eight characters may stand before the colon: "Inoltra " with one blank is just
  // within that, with two blanks it is not. Accents count, so "Ré:" stays, and a subject made only
  // of a prefix becomes empty.
  const std::vector<std::pair<const char*, const char*>> casi = {
      {"Re: Fwd: Offerta", "Offerta"},
      {"R: I: Offerta", "Offerta"},
      {"AW:Offerta", "Offerta"},
      {"  RE :  fw: SV:Tr: WG: inoltra: Offerta", "Offerta"},
      {"Riepilogo: marzo", "Riepilogo: marzo"},
      {"Annuncio importante: nulla", "Annuncio importante: nulla"},
      {":Re: x", ":Re: x"},
      {"   Offerta", "Offerta"},
      {"Re:", ""},
      {"Fwd:  ", ""},
      {"", ""},
      {"Ré: x", "Ré: x"},
      {"Inoltra : x", "x"},
      {"Inoltra  : x", "Inoltra  : x"},  // nine characters before the colon
  };
  for (const auto& [dentro, fuori] : casi) EXPECT_EQ(VelStatoUi::SenzaPrefissi(dentro), fuori) << dentro;
}

TEST(VelStatoUi, OrdinamentoEParita) {
  // Same sender in other case: equal for the column; the newer date first, then the larger id.
  const std::vector<RigaMessaggio> righe = {
      Riga(1, 10, "anna"), Riga(2, 12, "Anna"), Riga(3, 11, "bruno"), Riga(4, 12, "ANNA"), Riga(5, 9, ""),
  };
  // The empty sender comes first, then the three spellings of "anna", then "bruno". Rows 4 and 2
  // share day 12, so the larger id leads, and row 1 from day 10 follows. In the descending order
  // below, the groups swap places but 4, 2, 1 stays: the tie-breaks are not reversed.
  EXPECT_EQ(Ids(VelStatoUi::Ordinate(righe, VelColonna::Da, false)), (std::vector<int32_t>{5, 4, 2, 1, 3}));
  EXPECT_EQ(Ids(VelStatoUi::Ordinate(righe, VelColonna::Da, true)), (std::vector<int32_t>{3, 4, 2, 1, 5}));
  EXPECT_EQ(Ids(VelStatoUi::Ordinate(righe, VelColonna::Data, false)), (std::vector<int32_t>{5, 1, 3, 4, 2}));
  EXPECT_EQ(Ids(VelStatoUi::Ordinate(righe, VelColonna::Data, true)), (std::vector<int32_t>{4, 2, 3, 1, 5}));
  // The given list is not changed.
  EXPECT_EQ(Ids(righe), (std::vector<int32_t>{1, 2, 3, 4, 5}));

  const std::vector<RigaMessaggio> oggetti = {
      Riga(1, 1, "", "Re: offerta"), Riga(2, 2, "", "Zeta"), Riga(3, 3, "", "Fwd: OFFERTA"), Riga(4, 1, "", "alfa"),
  };
  // Subjects are compared without their prefixes and ignoring case, so "Re: offerta" and "Fwd:
  // OFFERTA" tie and the newer row 3 comes first. With the prefixes, row 3 would be sorted under F
  // and row 1 under R.
  EXPECT_EQ(Ids(VelStatoUi::Ordinate(oggetti, VelColonna::Oggetto, false)), (std::vector<int32_t>{4, 3, 1, 2}));
  EXPECT_EQ(Ids(VelStatoUi::Ordinate(oggetti, VelColonna::Oggetto, true)), (std::vector<int32_t>{2, 3, 1, 4}));
  const std::vector<RigaMessaggio> dest = {Riga(1, 1, "", "", "b@x"), Riga(2, 1, "", "", "A@x")};
  EXPECT_EQ(Ids(VelStatoUi::Ordinate(dest, VelColonna::A, false)), (std::vector<int32_t>{2, 1}));
  // An unknown column number sorts by date.
  EXPECT_EQ(Ids(VelStatoUi::Ordinate(righe, static_cast<VelColonna>(9), false)), (std::vector<int32_t>{5, 1, 3, 4, 2}));
  // The result is 0 only because the date and the id are equal too. Rows with different ids never
  // tie, so the sorted order does not depend on the order of the input.
  EXPECT_EQ(VelStatoUi::ConfrontoRighe(Riga(1, 1, "x"), Riga(1, 1, "X"), VelColonna::Da, true), 0);
}

// The order made in the rows' own vector is the order of the copying one, row for row (texts,
// flags and labels moved along), for every column and direction: ties, long cycles of places, a
// list already in order and an empty one.
TEST(VelStatoUi, OrdinamentoSulPostoComeQuelloInCopia) {
  std::vector<RigaMessaggio> righe;
  // The remainders give 11 days, 2 senders, 5 subjects and 6 values for the last text, so 40 rows
  // produce many ties in every column. The step factors 7 and 13 scatter the values, so rows have
  // to travel far to reach their places.
  for (int i = 0; i < 40; ++i) {
    RigaMessaggio r = Riga(i + 1, 1 + (i * 7) % 11, i % 3 ? "Anna" : "bruno", (i % 4 ? "Re: " : "") + std::to_string(i % 5),
                           std::to_string((i * 13) % 6) + "@x");
    // These fields play no part in the order. They show whether a whole row was moved, since a row
    // that left its label or flags behind would still have the right id.
    r.Letto = i % 2;
    r.Etichette = {"e" + std::to_string(i)};
    r.SoloColonne = i % 5 == 0;
    righe.push_back(std::move(r));
  }
  const auto inOrdine = VelStatoUi::Ordinate(righe, VelColonna::Data, true);
  for (const auto& lista : {righe, inOrdine, std::vector<RigaMessaggio>{}})
    for (auto colonna : {VelColonna::Data, VelColonna::Da, VelColonna::Oggetto, VelColonna::A})
      for (bool discendente : {false, true}) {
        const auto attese = VelStatoUi::Ordinate(lista, colonna, discendente);
        // The copying version has to run first, because the moved list is given up. The loop
        // variable is const, and moving it directly could not reach an overload that changes the
        // vector, so a separate copy is needed.
        auto copia = lista;
        EXPECT_EQ(VelStatoUi::Ordinate(std::move(copia), colonna, discendente), attese)
            << static_cast<int>(colonna) << discendente << lista.size();
      }
}

// Texts compare in the current culture: case ignored, accents not, letters in the language's order
// (not by code point).
TEST(VelStatoUi, ConfrontoNellaCulturaCorrente) {
  // The default locale belongs to the whole process. It is saved here and put back at the end, so
  // that later tests do not sort by Italian rules by accident.
  const icu::Locale prima = icu::Locale::getDefault();
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale::setDefault(icu::Locale("it", "IT"), st);
  ASSERT_TRUE(U_SUCCESS(st));
  const std::vector<RigaMessaggio> righe = {Riga(1, 1, "fabio"), Riga(2, 1, "\u00C9lodie"), Riga(3, 1, "elena"),
                                            Riga(4, 1, "Zoe"), Riga(5, 1, "\u00E9lodie")};
  // "Élodie" and "élodie" tie (the larger id first); both sort between "elena" and "fabio".
  EXPECT_EQ(Ids(VelStatoUi::Ordinate(righe, VelColonna::Da, false)), (std::vector<int32_t>{3, 5, 2, 1, 4}));
  // Case is ignored but the accent is not: "e" and "é" differ even though everything else in the
  // two rows is equal.
  EXPECT_NE(VelStatoUi::ConfrontoRighe(Riga(1, 1, "e"), Riga(1, 1, "\u00E9"), VelColonna::Da, false), 0);
  icu::Locale::setDefault(prima, st);
}
