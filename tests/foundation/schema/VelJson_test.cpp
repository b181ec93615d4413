// The serialisation context: writer bytes, the strict reader's cases, enumerations, dates, records.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "foundation/schema/VelJson.h"
#include "foundation/schema/VelRecordImpostazioni.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace {

// Two names differ only in case, so an exact match has to win: "Alfa" reads as 0 and "alfa" as 1.
// "ALFA" fits both and is refused, while "BETA" has one candidate and reads as 2.
enum class Lettera : int32_t { Alfa = 0, alfa = 1, Beta = 2 };

struct Interno {
  std::string Nome;
  // A default other than zero tells a missing key, which leaves 7, from a value read as 0.
  int32_t N = 7;
  bool operator==(const Interno&) const = default;
};

// Positional: built from Id and Nome; Nota is assigned afterwards.
struct Pos {
  Pos(int32_t id, std::optional<std::string> nome) : Id(id), Nome(std::move(nome)) {}
  Pos() = default;
  // The default is -1 so that a missing Id can be recognised: the reader passes 0 to the
  // constructor, and the member's own default must not appear.
  int32_t Id = -1;
  std::optional<std::string> Nome;
  std::string Nota = "predefinita";
  bool operator==(const Pos&) const = default;
};

// One record with a field for each kind of value under test. Several defaults are neither zero nor
// empty (5, "def", 15, {"x"}), so that a key left out, a null and an explicit empty value give
// different results.
struct Tutto {
  bool B = true;
  int32_t I = 5;
  int64_t L = 0;
  double D = 0.5;
  std::string S = "def";
  std::optional<std::string> SO;
  std::optional<int32_t> IO = 15;
  WDataOra Data;
  std::optional<WDataOra> DataO;
  WDataOraOffset Off;
  std::optional<WDataOraOffset> OffO;
  VelTema Tema = VelTema::Automatico;
  Lettera Let = Lettera::Beta;
  std::vector<std::string> Lista{"x"};
  VelMappa<std::string> Mappa;
  std::vector<Interno> Interni;
  std::optional<Interno> In;
  std::vector<Pos> Posizionali;
  // The kind of Data and the offset of Off are compared separately, so a change in either is seen
  // whatever the == of those types looks at.
  bool operator==(const Tutto& o) const {
    return B == o.B && I == o.I && L == o.L && D == o.D && S == o.S && SO == o.SO && IO == o.IO &&
           Data == o.Data && Data.Tipo == o.Data.Tipo && DataO == o.DataO && Off == o.Off &&
           Off.OffsetMinuti == o.Off.OffsetMinuti && OffO == o.OffO && Tema == o.Tema &&
           Let == o.Let && Lista == o.Lista && Mappa == o.Mappa && Interni == o.Interni &&
           In == o.In && Posizionali == o.Posizionali;
  }
};

}  // namespace

// The specialisations stand outside the unnamed namespace because a template can only be
// specialised in a namespace that encloses it. They must also come before the first read or write
// of these types.
template <>
struct VelEnum<Lettera> {
  static constexpr std::array<VelVoceEnum, 3> Voci{{{"Alfa", 0}, {"alfa", 1}, {"Beta", 2}}};
};
template <>
struct VelDescrizione<Interno> {
  static constexpr auto Campi = std::make_tuple(VelCampo("Nome", &Interno::Nome), VelCampo("N", &Interno::N));
};
template <>
struct VelDescrizione<Pos> {
  // The VelParametro entries are listed in the order the constructor takes them. The order of keys
  // in a document is free: a case below gives Nota first and Id last.
  static constexpr auto Campi = std::make_tuple(VelParametro("Id", &Pos::Id), VelParametro("Nome", &Pos::Nome),
                                                VelCampo("Nota", &Pos::Nota));
};
template <>
struct VelDescrizione<Tutto> {
  // A field added to Tutto has to be entered here and in operator== as well, or the round-trip
  // tests will not notice its loss.
  static constexpr auto Campi = std::make_tuple(
      VelCampo("B", &Tutto::B), VelCampo("I", &Tutto::I), VelCampo("L", &Tutto::L), VelCampo("D", &Tutto::D),
      VelCampo("S", &Tutto::S), VelCampo("SO", &Tutto::SO), VelCampo("IO", &Tutto::IO),
      VelCampo("Data", &Tutto::Data), VelCampo("DataO", &Tutto::DataO), VelCampo("Off", &Tutto::Off),
      VelCampo("OffO", &Tutto::OffO), VelCampo("Tema", &Tutto::Tema), VelCampo("Let", &Tutto::Let),
      VelCampo("Lista", &Tutto::Lista), VelCampo("Mappa", &Tutto::Mappa), VelCampo("Interni", &Tutto::Interni),
      VelCampo("In", &Tutto::In), VelCampo("Posizionali", &Tutto::Posizionali));
};


namespace {

// Ticks of a civil date and time. The last argument is a fraction counted in ticks, ten million to
// the second: 2'500'000 is a quarter of a second and 10 is one microsecond.
int64_t T(int a, int me, int g, int o = 0, int mi = 0, int se = 0, int32_t fr = 0) {
  return WTempo::Ticks(WDataCivile{a, me, g, o, mi, se, fr});
}

// The value that tutto.json holds. The write test, the read test and the Python and jq checks all
// rely on it, so a change here needs the same change in the file and in those checks.
Tutto Campione() {
  Tutto t;
  t.B = false;
  t.I = INT32_MIN;
  t.L = INT64_MAX;
  t.D = 280.0;
  // Mixes quotes, a backslash, short escapes, control characters without a short form, 0x7F, a
  // two-byte letter and a character beyond the 16-bit range, which JSON escapes as a surrogate
  // pair.
  t.S = "Citt\xC3\xA0 \"q\" <a> & 'b' + `c` \\ /\b\t\n\f\r\x01\x1B\x7F\xF0\x9F\x98\x80~";
  t.SO = std::nullopt;
  t.IO = std::nullopt;
  t.Data = WDataOra::Utc(T(2024, 5, 1, 10, 20, 30));
  t.DataO = WDataOra::Locale(T(2024, 5, 1, 10, 20, 30, 2'500'000));
  t.Off = WDataOraOffset{T(2024, 1, 15, 8), 0};
  // A fraction of one tick needs all seven decimals, and -210 minutes is the offset -03:30.
  t.OffO = WDataOraOffset{T(2024, 1, 15, 8, 0, 0, 1), -210};
  t.Tema = VelTema::Scuro;
  // 7 has no name in VelEnum<Lettera>, so it goes out as a plain number; the Python check below
  // expects d['Let']==7.
  t.Let = static_cast<Lettera>(7);
  t.Lista = {};
  t.Mappa.Imposta("a", "1");
  // "a" and "A" are two separate keys: the map does not fold case.
  t.Mappa.Imposta("A", "\xC3\xA9");
  t.Interni = {Interno{"x", 1}, Interno{"", 0}};
  t.In = std::nullopt;
  t.Posizionali = {Pos(3, std::nullopt)};
  t.Posizionali[0].Nota = "n";
  return t;
}

// The message of the error raised by reading `json`, or an empty text if it reads. The table test
// uses it as its failure message, which gtest evaluates only when the assertion fails.
std::string Errore(std::string_view json) {
  try {
    (void)VelJson::Leggi<Tutto>(json);
  } catch (const VelJsonErrore& e) {
    return e.Messaggio();
  }
  return "";
}

}  // namespace

TEST(VelJson, ScritturaUgualeAlFileDiRiferimento) {
  // The comparison is byte for byte, so any difference in spacing, key order or escapes fails.
  EXPECT_EQ(VelJson::Scrivi(Campione()), veltest::LeggiFile(veltest::Fixture("foundation/schema/data/tutto.json")));
}

TEST(VelJson, ContenitoriVuotiSuUnaRigaENullAllaRadice) {
  EXPECT_EQ(VelJson::Scrivi(std::vector<int32_t>{}), "[]");
  EXPECT_EQ(VelJson::Scrivi(VelMappa<int32_t>{}), "{}");
  EXPECT_EQ(VelJson::Scrivi(std::optional<Tutto>{}), "null");
  // The inner empty array stays on one line, while a filled one opens up and indents by two spaces
  // for each level.
  EXPECT_EQ(VelJson::Scrivi(std::vector<std::vector<int32_t>>{{}, {1, 2}}), "[\n  [],\n  [\n    1,\n    2\n  ]\n]");
}

TEST(VelJson, NumeriInFormaBreve) {
  // Each number takes the shortest text that reads back to the same double: 280.0 loses its
  // decimals and a third keeps sixteen digits. The loop checks both directions.
  struct Caso {
    double v;
    const char* atteso;
  } casi[] = {{280.0, "280"}, {0.5, "0.5"}, {0.1, "0.1"}, {-2.25, "-2.25"}, {1.0 / 3, "0.3333333333333333"},
              {123456789.125, "123456789.125"}, {0.0, "0"}};
  for (const auto& c : casi) {
    EXPECT_EQ(VelJson::Scrivi(c.v), c.atteso);
    EXPECT_EQ(*VelJson::Leggi<double>(c.atteso), c.v);
  }
}

TEST(VelJson, ScritturaRifiutaNonFinitiEAnnidamentoProfondo) {
  Tutto t;
  // JSON has no form for NaN or the infinities, so the writer throws instead of putting out a text
  // that no strict reader would take.
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    t.D = d;
    EXPECT_THROW(VelJson::Scrivi(t), WArgomentoNonValido);
  }
  std::string out;
  VelJsonScrittore w(out);
  // 64 open arrays are accepted and the 65th throws. The loop is outside EXPECT_THROW, so a limit
  // that came too early would fail the test as well.
  for (int i = 0; i < 64; ++i) w.ApriArray();
  EXPECT_THROW(w.ApriArray(), WArgomentoNonValido);
}

TEST(VelJson, LetturaDelFileDiRiferimento) {
  auto r = VelJson::Leggi<Tutto>(veltest::LeggiFile(veltest::Fixture("foundation/schema/data/tutto.json")));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Campione());
  EXPECT_EQ(r->Data.Tipo, WTipoData::Utc);
  // operator== above leaves DataO to the optional's own comparison, so its kind is checked here.
  EXPECT_EQ(r->DataO->Tipo, WTipoData::Locale);
}

// Each case: a document, whether it reads, and a check of the value read.
TEST(VelJson, TabellaDiLettura) {
  struct Caso {
    const char* json;
    bool valido;
    // Null for the refused documents, which leave no value to check.
    std::function<bool(const Tutto&)> controllo;
  };
  // The first two checks hold a reference to this record, so it must outlive the table.
  const Tutto d;
  // Null follows the kind of the field: a plain text or list keeps its initial value, an optional
  // becomes empty (IO goes from 15 to none), and numbers, booleans, enumerations and plain dates
  // refuse it. Null elements inside a list are dropped, so [null, "a", null] reads as one element.
  const std::vector<Caso> casi = {
      {"{}", true, [&](const Tutto& t) { return t == d; }},
      {" \r\n\t{ } \n", true, [&](const Tutto& t) { return t == d; }},
      {"", false, nullptr},
      {"   \n ", false, nullptr},
      {"{} x", false, nullptr},
      {"{}{}", false, nullptr},
      {"{\"I\": 5,}", false, nullptr},
      {"{\"Lista\": [\"a\",]}", false, nullptr},
      {"{\"Lista\": [,\"a\"]}", false, nullptr},
      {"{/*c*/\"I\": 5}", false, nullptr},
      {"{\"I\": 5} // c", false, nullptr},
      {"{'I': 5}", false, nullptr},
      {"{I: 5}", false, nullptr},
      {"{\"I\": 5", false, nullptr},
      {"\xEF\xBB\xBF{}", false, nullptr},  // text reads take no BOM; files strip it first
      // keys
      {"{\"I\": 1, \"I\": 2}", true, [](const Tutto& t) { return t.I == 2; }},
      {"{\"i\": 9}", true, [](const Tutto& t) { return t.I == 5; }},
      {"{\"\\u0049\": 9}", true, [](const Tutto& t) { return t.I == 9; }},
      {"{\"Zzz\": {\"a\": [1, {\"b\": null}, \"}\"]}, \"I\": 8}", true, [](const Tutto& t) { return t.I == 8; }},
      // 32-bit and 64-bit integers
      {"{\"I\": 2147483647}", true, [](const Tutto& t) { return t.I == INT32_MAX; }},
      {"{\"I\": -2147483648}", true, [](const Tutto& t) { return t.I == INT32_MIN; }},
      {"{\"I\": -0}", true, [](const Tutto& t) { return t.I == 0; }},
      {"{\"I\": 2147483648}", false, nullptr},
      {"{\"I\": -2147483649}", false, nullptr},
      {"{\"I\": 5.0}", false, nullptr},
      {"{\"I\": 1e2}", false, nullptr},
      {"{\"I\": \"5\"}", false, nullptr},
      {"{\"I\": 05}", false, nullptr},
      {"{\"I\": +5}", false, nullptr},
      {"{\"I\": null}", false, nullptr},
      {"{\"L\": 9223372036854775807}", true, [](const Tutto& t) { return t.L == INT64_MAX; }},
      {"{\"L\": -9223372036854775808}", true, [](const Tutto& t) { return t.L == INT64_MIN; }},
      {"{\"L\": 9223372036854775808}", false, nullptr},
      // floating point
      {"{\"D\": 2.5E+3}", true, [](const Tutto& t) { return t.D == 2500; }},
      {"{\"D\": 1e-400}", true, [](const Tutto& t) { return t.D == 0; }},
      {"{\"D\": 1e400}", false, nullptr},
      {"{\"D\": NaN}", false, nullptr},
      {"{\"D\": \"NaN\"}", false, nullptr},
      {"{\"D\": Infinity}", false, nullptr},
      {"{\"D\": .5}", false, nullptr},
      {"{\"D\": 1.}", false, nullptr},
      // booleans
      {"{\"B\": false}", true, [](const Tutto& t) { return !t.B; }},
      {"{\"B\": 1}", false, nullptr},
      {"{\"B\": \"true\"}", false, nullptr},
      {"{\"B\": True}", false, nullptr},
      {"{\"B\": null}", false, nullptr},
      // texts and the null rule
      {"{\"S\": \"\\u00e9\\u003c\\/\\\"\"}", true, [](const Tutto& t) { return t.S == "\xC3\xA9</\""; }},
      {"{\"S\": \"\\uD83D\\uDE00\"}", true, [](const Tutto& t) { return t.S == "\xF0\x9F\x98\x80"; }},
      {"{\"S\": null}", true, [](const Tutto& t) { return t.S == "def"; }},
      {"{\"SO\": null}", true, [](const Tutto& t) { return !t.SO; }},
      {"{\"SO\": \"x\"}", true, [](const Tutto& t) { return t.SO == "x"; }},
      {"{\"S\": 5}", false, nullptr},
      {"{\"S\": {}}", false, nullptr},
      {"{\"S\": \"a\tb\"}", false, nullptr},
      {"{\"S\": \"\\ud800\"}", false, nullptr},
      {"{\"S\": \"\\udc00\\ud800\"}", false, nullptr},
      {"{\"S\": \"\\x41\"}", false, nullptr},
      {"{\"S\": \"\\u00G9\"}", false, nullptr},
      {"{\"S\": \"\xC3\"}", false, nullptr},
      {"{\"S\": \"\xC0\xAF\"}", false, nullptr},
      {"{\"S\": \"\xED\xA0\x80\"}", false, nullptr},
      {"{\"IO\": null}", true, [](const Tutto& t) { return !t.IO; }},
      {"{\"IO\": 30}", true, [](const Tutto& t) { return t.IO == 30; }},
      // lists and maps
      {"{\"Lista\": null}", true, [](const Tutto& t) { return t.Lista == std::vector<std::string>{"x"}; }},
      {"{\"Lista\": []}", true, [](const Tutto& t) { return t.Lista.empty(); }},
      {"{\"Lista\": [null, \"a\", null]}", true, [](const Tutto& t) { return t.Lista == std::vector<std::string>{"a"}; }},
      {"{\"Lista\": [\"a\", 1]}", false, nullptr},
      {"{\"Lista\": {}}", false, nullptr},
      {"{\"Mappa\": {\"a\": \"1\", \"A\": \"2\"}}", true, [](const Tutto& t) { return t.Mappa.size() == 2; }},
      {"{\"Mappa\": {\"a\": \"1\", \"a\": \"3\"}}", true,
       [](const Tutto& t) { return t.Mappa.size() == 1 && *t.Mappa.Trova("a") == "3"; }},
      {"{\"Interni\": [{}, null, {\"N\": 2, \"X\": [1]}]}", true,
       [](const Tutto& t) { return t.Interni == std::vector<Interno>{{"", 7}, {"", 2}}; }},
      {"{\"In\": null}", true, [](const Tutto& t) { return !t.In; }},
      {"{\"In\": {\"Nome\": \"q\"}}", true, [](const Tutto& t) { return t.In == Interno{"q", 7}; }},
      // positional records: arguments in any order, missing ones take the zero value
      {"{\"Posizionali\": [{\"Nota\": \"z\", \"Nome\": \"n\", \"Id\": 4, \"Altro\": {}}]}", true,
       [](const Tutto& t) {
         // The document gives Nota before the constructor arguments and adds an unknown key, so
         // the reader has to hold Nota back until the record can be built.
         Pos p(4, "n");
         p.Nota = "z";
         return t.Posizionali == std::vector<Pos>{p};
       }},
      {"{\"Posizionali\": [{}]}", true,
       [](const Tutto& t) { return t.Posizionali == std::vector<Pos>{Pos(0, std::nullopt)}; }},
      {"{\"Posizionali\": [{\"Id\": 1, \"Id\": 2, \"Nome\": null}]}", true,
       [](const Tutto& t) { return t.Posizionali == std::vector<Pos>{Pos(2, std::nullopt)}; }},
      // enumerations
      {"{\"Tema\": \"Scuro\"}", true, [](const Tutto& t) { return t.Tema == VelTema::Scuro; }},
      {"{\"Tema\": \"scuro\"}", true, [](const Tutto& t) { return t.Tema == VelTema::Scuro; }},
      {"{\"Tema\": \" Scuro \"}", true, [](const Tutto& t) { return t.Tema == VelTema::Scuro; }},
      {"{\"Tema\": \"2\"}", true, [](const Tutto& t) { return t.Tema == VelTema::Scuro; }},
      {"{\"Tema\": 2}", true, [](const Tutto& t) { return t.Tema == VelTema::Scuro; }},
      {"{\"Tema\": \"7\"}", true, [](const Tutto& t) { return static_cast<int>(t.Tema) == 7; }},
      {"{\"Tema\": 7}", true, [](const Tutto& t) { return static_cast<int>(t.Tema) == 7; }},
      {"{\"Tema\": \"-1\"}", true, [](const Tutto& t) { return static_cast<int>(t.Tema) == -1; }},
      {"{\"Tema\": \"Buio\"}", false, nullptr},
      {"{\"Tema\": true}", false, nullptr},
      {"{\"Tema\": null}", false, nullptr},
      {"{\"Tema\": 2.0}", false, nullptr},
      {"{\"Tema\": 2147483648}", false, nullptr},
      {"{\"Let\": \"alfa\"}", true, [](const Tutto& t) { return t.Let == Lettera::alfa; }},
      {"{\"Let\": \"Alfa\"}", true, [](const Tutto& t) { return t.Let == Lettera::Alfa; }},
      {"{\"Let\": \"ALFA\"}", false, nullptr},
      {"{\"Let\": \"BETA\"}", true, [](const Tutto& t) { return t.Let == Lettera::Beta; }},
      // dates
      {"{\"Data\": null}", false, nullptr},
      {"{\"Data\": 5}", false, nullptr},
      {"{\"Data\": \"2024-02-30\"}", false, nullptr},
      {"{\"DataO\": null}", true, [](const Tutto& t) { return !t.DataO; }},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.json);
    if (!c.valido) {
      EXPECT_THROW((void)VelJson::Leggi<Tutto>(c.json), VelJsonErrore);
      // Leaves before the check below, because calling an empty std::function would throw.
      continue;
    }
    std::optional<Tutto> t;
    ASSERT_NO_THROW(t = VelJson::Leggi<Tutto>(c.json)) << Errore(c.json);
    ASSERT_TRUE(t);
    EXPECT_TRUE(c.controllo(*t));
  }
}

TEST(VelJson, NullAllaRadice) {
  // A null root is a valid document and gives an empty optional, whatever type was asked for. Only
  // a malformed text such as "nul", or something after the null, is an error.
  EXPECT_FALSE(VelJson::Leggi<Tutto>("null"));
  EXPECT_FALSE(VelJson::Leggi<Tutto>(" \n null \n"));
  EXPECT_FALSE(VelJson::Leggi<std::vector<std::string>>("null"));
  EXPECT_THROW((void)VelJson::Leggi<Tutto>("nul"), VelJsonErrore);
  EXPECT_THROW((void)VelJson::Leggi<Tutto>("null x"), VelJsonErrore);
}

TEST(VelJson, ErroriConPercorsoRigaEPosizione) {
  const char* json = "{\n  \"Interni\": [\n    {\"Nome\": \"x\"},\n    {\"N\": \"bad\"}\n  ]\n}";
  try {
    (void)VelJson::Leggi<Tutto>(json);
    FAIL();
  } catch (const VelJsonErrore& e) {
    // Array indexes in the path count from 0, while line and position count from 1. On the fourth
    // line, four spaces, the brace, "N" in quotes, the colon and a space fill ten columns, so the
    // opening quote of "bad" is at 11.
    EXPECT_EQ(e.Percorso(), "$.Interni[1].N");
    EXPECT_EQ(e.Riga(), 4u);
    EXPECT_EQ(e.Posizione(), 11u);
    EXPECT_NE(e.Messaggio().find("$.Interni[1].N"), std::string::npos);
    EXPECT_NE(e.Messaggio().find("riga 4"), std::string::npos);
    EXPECT_EQ(e.Tipo(), WTipoErrore::DatiNonValidi);
  }
  try {
    (void)VelJson::Leggi<Tutto>("{\"Mappa\": {\"k\": 1}}");
    FAIL();
  } catch (const VelJsonErrore& e) {
    // A map key joins the path just as a field name does.
    EXPECT_EQ(e.Percorso(), "$.Mappa.k");
  }
  try {
    (void)VelJson::Leggi<Tutto>("{\"I\": 1}\n  x");
    FAIL();
  } catch (const VelJsonErrore& e) {
    // The position starts again after each line feed: two spaces, then the "x" at 3.
    EXPECT_EQ(e.Riga(), 2u);
    EXPECT_EQ(e.Posizione(), 3u);
  }
}

TEST(VelJson, ProfonditaMassima) {
  // `n` opening brackets followed by as many closing ones, so `n` is the exact depth.
  auto annidato = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string a64 = annidato(64), a65 = annidato(65);
  {
    // The reader has the same limit as the writer, 64 levels accepted and 65 refused, so whatever
    // the writer can produce is not too deep to read.
    VelJsonLettore r(a64);
    EXPECT_NO_THROW(r.Salta());
  }
  {
    VelJsonLettore r(a65);
    EXPECT_THROW(r.Salta(), VelJsonErrore);
  }
  // "X" is an unknown key, which shows that the limit also holds for values that are skipped.
  EXPECT_THROW((void)VelJson::Leggi<Tutto>("{\"X\": " + annidato(10000) + "}"), VelJsonErrore);
  EXPECT_THROW((void)VelJson::Leggi<Tutto>(std::string(100000, '[')), VelJsonErrore);
}

TEST(VelJson, FormeDelleDate) {
  struct Caso {
    const char* testo;
    bool valido;
    int64_t ticks;
    WTipoData tipo;
  };
  // Fractions may have 1 to 16 digits, but those past the seventh are cut without rounding:
  // .123456789 gives 1'234'567. Offsets reach 14:00 at most, either as hours alone or with a
  // colon. They are converted to local time: 10:20:30-05 is 15:20:30 UTC, which is 17:20:30 in
  // Rome in May.
  const Caso casi[] = {
      {"2024-05-01", true, T(2024, 5, 1), WTipoData::NonSpecificato},
      {"2024-05-01T10:20", true, T(2024, 5, 1, 10, 20), WTipoData::NonSpecificato},
      {"2024-05-01T10:20:30", true, T(2024, 5, 1, 10, 20, 30), WTipoData::NonSpecificato},
      {"2024-05-01T10:20:30.5", true, T(2024, 5, 1, 10, 20, 30, 5'000'000), WTipoData::NonSpecificato},
      {"2024-05-01T10:20:30.123456789Z", true, T(2024, 5, 1, 10, 20, 30, 1'234'567), WTipoData::Utc},
      {"2024-05-01T10:20:30.1234567890123456Z", true, T(2024, 5, 1, 10, 20, 30, 1'234'567), WTipoData::Utc},
      {"2024-05-01T10:20Z", true, T(2024, 5, 1, 10, 20), WTipoData::Utc},
      // an offset gives the same instant in local time (Europe/Rome: +02:00 in May, +01:00 in January)
      {"2024-05-01T10:20:30+02:00", true, T(2024, 5, 1, 10, 20, 30), WTipoData::Locale},
      {"2024-05-01T10:20:30-05", true, T(2024, 5, 1, 17, 20, 30), WTipoData::Locale},
      {"2024-01-10T00:30+14:00", true, T(2024, 1, 9, 11, 30), WTipoData::Locale},
      {"2024-01-10T00:30-14:00", true, T(2024, 1, 10, 15, 30), WTipoData::Locale},
      {"0001-01-01T00:00:00", true, 0, WTipoData::NonSpecificato},
      {"9999-12-31T23:59:59.9999999", true, TicksMassimi, WTipoData::NonSpecificato},
      {"2024-02-29", true, T(2024, 2, 29), WTipoData::NonSpecificato},
      {"2024-05-01 10:20:30", false, 0, {}},
      {"2024-02-30", false, 0, {}},
      {"2023-02-29", false, 0, {}},
      {"2024-05-01t10:20:30", false, 0, {}},
      {"2024-05-01T10:20:30z", false, 0, {}},
      {"2024-05-01T24:00:00", false, 0, {}},
      {"2024-05-01T10:60", false, 0, {}},
      {"2024-05-01T10:20:60", false, 0, {}},
      {"2024-05-01T10:20:30.", false, 0, {}},
      {"2024-05-01T10:20:30.12345678901234567", false, 0, {}},
      {"2024-05-01T10:20:30+14:30", false, 0, {}},
      {"2024-05-01T10:20:30+15:00", false, 0, {}},
      {"2024-05-01T10:20:30+02:60", false, 0, {}},
      {"2024-05-01T10:20:30+2:00", false, 0, {}},
      {"2024-05-01T10:20:30+0200", false, 0, {}},
      {"2024-05-01T10:20:30 Z", false, 0, {}},
      {"2024-05-01Z", false, 0, {}},
      {"2024-05-01T10", false, 0, {}},
      {"2024-05-01T10:20:3", false, 0, {}},
      {"2024-5-01", false, 0, {}},
      {"0000-01-01", false, 0, {}},
      {"2024-05-01T10:20Z ", false, 0, {}},
      {"0001-01-01T00:00:00+01:00", false, 0, {}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.testo);
    WDataOra d;
    ASSERT_EQ(VelJsonAnalizzaData(c.testo, d), c.valido);
    if (c.valido) {
      EXPECT_EQ(d.Ticks, c.ticks);
      EXPECT_EQ(d.Tipo, c.tipo);
    }
    // (Year 1 at local midnight lies before the first instant once the local offset is taken off.)
    WDataOraOffset o;
    // Among the accepted rows only the first instant of year 1 has so few ticks, so it alone is
    // left out; refused rows are checked here too.
    if (!c.valido || c.ticks > TicksPerGiorno) {
      EXPECT_EQ(VelJsonAnalizzaDataOffset(c.testo, o), c.valido);
    }
  }
  WDataOraOffset o;
  ASSERT_TRUE(VelJsonAnalizzaDataOffset("2024-05-01T10:20:30Z", o));
  EXPECT_EQ(o.OffsetMinuti, 0);
  ASSERT_TRUE(VelJsonAnalizzaDataOffset("2024-05-01T10:20:30+05:30", o));
  EXPECT_EQ(o.OffsetMinuti, 330);
  // Ticks keeps the clock time as written and is not moved to UTC; the offset stands beside it as
  // 330 minutes.
  EXPECT_EQ(o.Ticks, T(2024, 5, 1, 10, 20, 30));
  ASSERT_TRUE(VelJsonAnalizzaDataOffset("2024-05-01T10:20:30", o));
  // A text without an offset takes the one of the local zone on that date, 120 minutes in May and
  // 60 in January. These expectations need the tests to run in the Europe/Rome zone.
  EXPECT_EQ(o.OffsetMinuti, 120);
  ASSERT_TRUE(VelJsonAnalizzaDataOffset("2024-01-01", o));
  EXPECT_EQ(o.OffsetMinuti, 60);
}

TEST(VelJson, ScritturaDelleDate) {
  EXPECT_EQ(VelJsonTestoData(WDataOra::Utc(T(2024, 5, 1, 10, 20, 30))), "2024-05-01T10:20:30Z");
  // Trailing zeros of the fraction are dropped, so 2'500'000 ticks become ".25", and a zero
  // fraction loses its point too.
  EXPECT_EQ(VelJsonTestoData(WDataOra::Locale(T(2024, 5, 1, 10, 20, 30, 2'500'000))), "2024-05-01T10:20:30.25+02:00");
  EXPECT_EQ(VelJsonTestoData(WDataOra::Locale(T(2024, 1, 1))), "2024-01-01T00:00:00+01:00");
  EXPECT_EQ(VelJsonTestoData(WDataOra{T(2024, 5, 1, 10, 20, 30), WTipoData::NonSpecificato}), "2024-05-01T10:20:30");
  EXPECT_EQ(VelJsonTestoData(WDataOra{T(2024, 5, 1, 10, 20, 30, 5'000'000), WTipoData::NonSpecificato}),
            "2024-05-01T10:20:30.5");
  EXPECT_EQ(VelJsonTestoData(WDataOra{}), "0001-01-01T00:00:00");
  // A zero offset is written as +00:00; the "Z" is kept for dates of the Utc kind.
  EXPECT_EQ(VelJsonTestoDataOffset(WDataOraOffset{T(2024, 5, 1), 0}), "2024-05-01T00:00:00+00:00");
  // Ten ticks are one microsecond, and -570 minutes are nine and a half hours behind UTC.
  EXPECT_EQ(VelJsonTestoDataOffset(WDataOraOffset{T(2024, 5, 1, 0, 0, 0, 10), -570}), "2024-05-01T00:00:00.000001-09:30");
}

// Random records, the same every run.
static std::vector<Tutto> Generati() {
  std::vector<Tutto> out;
  std::mt19937 g(12345);
  // Joins `n` pieces picked at random. Each piece is a complete UTF-8 sequence, so any joining of
  // them is valid text; `n` counts pieces, not bytes.
  auto testo = [&](int n) {
    std::string s;
    std::uniform_int_distribution<int> q(0, 9);
    const char* pezzi[] = {"a", "\"", "\\", "\xC3\xA8", "\xF0\x9F\x98\x80", "\n", "\x01", "<&>", "'+`", "\x7F"};
    for (int i = 0; i < n; ++i) s += pezzi[q(g)];
    return s;
  };
  std::uniform_int_distribution<int64_t> tick(0, TicksMassimi);
  std::uniform_int_distribution<int32_t> i32(INT32_MIN, INT32_MAX);
  // The remainders of `giro` decide which optional fields are set and how long the lists are, so
  // full and empty forms alternate in different combinations.
  for (int giro = 0; giro < 200; ++giro) {
    Tutto t;
    t.B = giro % 2;
    t.I = i32(g);
    t.L = std::uniform_int_distribution<int64_t>(INT64_MIN, INT64_MAX)(g);
    t.D = std::uniform_real_distribution<double>(-1e9, 1e9)(g);
    t.S = testo(giro % 20);
    if (giro % 3) t.SO = testo(3);
    // When `giro` is a multiple of 4, IO keeps its initial 15 rather than becoming empty, unlike
    // SO above, which starts empty.
    if (giro % 4) t.IO = i32(g);
    // The Locale kind is not generated here or for DataO, so these records do not depend on the
    // machine's time zone.
    t.Data = WDataOra{tick(g), giro % 3 == 0 ? WTipoData::Utc : WTipoData::NonSpecificato};
    if (giro % 2) t.DataO = WDataOra::Utc(tick(g));
    // The margin of one day at both ends is wider than the largest offset, 840 minutes or 14
    // hours, so the instant stays in range once the offset is taken off.
    t.Off = WDataOraOffset{std::uniform_int_distribution<int64_t>(TicksPerGiorno, TicksMassimi - TicksPerGiorno)(g),
                           std::uniform_int_distribution<int32_t>(-840, 840)(g)};
    t.Tema = static_cast<VelTema>(giro % 5);
    t.Lista.clear();
    for (int k = 0; k < giro % 4; ++k) t.Lista.push_back(testo(k));
    for (int k = 0; k < giro % 3; ++k) t.Mappa.Imposta(testo(2), testo(2));
    for (int k = 0; k < giro % 3; ++k) t.Interni.push_back(Interno{testo(k), i32(g)});
    if (giro % 5 == 0) t.In = Interno{testo(1), 3};
    for (int k = 0; k < giro % 2; ++k) {
      t.Posizionali.emplace_back(i32(g), giro % 4 ? std::optional<std::string>(testo(2)) : std::nullopt);
      t.Posizionali.back().Nota = testo(1);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Random records written and read back are equal, and write the same text again.
TEST(VelJson, AndataERitornoSuRecordGenerati) {
  for (const auto& t : Generati()) {
    std::string s = VelJson::Scrivi(t);
    auto r = VelJson::Leggi<Tutto>(s);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, t) << s;
    // Writing again catches what operator== may pass over, such as the kind of DataO.
    EXPECT_EQ(VelJson::Scrivi(*r), s);
    // The output is printable ASCII and line feeds only, so letters beyond ASCII and 0x7F must be
    // escaped. Where char is signed, a byte from 0x80 up is negative and fails the first
    // comparison.
    for (char c : s) ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << s;
  }
}

TEST(VelJson, FlussoDiByte) {
  std::stringstream ss;
  VelJson::Scrivi(ss, Campione());
  EXPECT_EQ(ss.str(), VelJson::Scrivi(Campione()));
  // The stream reader skips a byte-order mark, which the text reader refuses in the table above.
  std::stringstream conBom("\xEF\xBB\xBF{\"I\": 3}");
  auto r = VelJson::Leggi<Tutto>(conBom);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->I, 3);
  // A failed write passes nothing to the stream.
  std::stringstream vuoto;
  Tutto t;
  t.D = std::nan("");
  // D comes after three fields that write without trouble, so an empty stream shows that the text
  // is completed before any of it is passed on.
  EXPECT_THROW(VelJson::Scrivi(vuoto, t), WArgomentoNonValido);
  EXPECT_TRUE(vuoto.str().empty());
}

TEST(VelJson, PythonEJqLeggonoOgniDocumento) {
  auto python = std::filesystem::path("/usr/bin/python3");
  auto jq = velpeer::TrovaProgramma("jq");
  VEL_RICHIEDI_PEER(std::filesystem::exists(python), "python3");
  VEL_RICHIEDI_PEER(jq.has_value(), "jq");
  veltest::CartellaTemporanea dir;
  auto file = dir / "t.json";
  veltest::ScriviFile(file, VelJson::Scrivi(Campione()));
  std::string uscita;
  // A failed Python assert ends the process with a non-zero status, so comparing with 0 covers the
  // assertions in the script too.
  ASSERT_EQ(velpeer::Esegui({python.string(), "-c",
                             "import json,sys; d=json.load(open(sys.argv[1])); "
                             "assert d['S'].startswith('Citt\\u00e0 \"q\" <a>'), d['S']; "
                             "assert d['D']==280 and d['Let']==7 and d['Mappa']=={'a':'1','A':'\\u00e9'}",
                             file.string()},
                            &uscita),
            0)
      << uscita;
  uscita.clear();
  // With -e, jq also exits non-zero when its last result is false or null, which turns the
  // condition into a pass or a failure.
  ASSERT_EQ(velpeer::Esegui({jq->string(), "-e", ".Posizionali[0].Id == 3 and .Data == \"2024-05-01T10:20:30Z\"",
                             file.string()},
                            &uscita),
            0)
      << uscita;
  // Every generated document: Python reads back the same texts as the program, jq parses each.
  std::vector<std::string> documenti;
  std::string attesi;
  int i = 0;
  for (const auto& t : Generati()) {
    documenti.push_back((dir / ("g" + std::to_string(i++) + ".json")).string());
    veltest::ScriviFile(documenti.back(), VelJson::Scrivi(t));
    // 0x1F closes each text. It is not among the pieces that make up the generated texts, so it
    // cannot split one, and Python drops the empty item after the last mark with [:-1].
    attesi += t.S + '\x1F';
  }
  veltest::ScriviFile(dir / "attesi.bin", attesi);
  std::vector<std::string> argv = {python.string(), "-c",
                                   "import json,sys\n"
                                   "atteso=open(sys.argv[1],'rb').read().decode('utf-8').split('\\x1f')[:-1]\n"
                                   "letto=[json.load(open(f))['S'] for f in sys.argv[2:]]\n"
                                   "assert letto==atteso, 'testi diversi'\n",
                                   (dir / "attesi.bin").string()};
  // The documents follow in the order in which their texts were added to `attesi`, since Python
  // compares the two lists position by position.
  argv.insert(argv.end(), documenti.begin(), documenti.end());
  uscita.clear();
  ASSERT_EQ(velpeer::Esegui(argv, &uscita), 0) << uscita;
  // The filter asks for the type of B and not its value, because a false B would make jq -e report
  // failure for a document that parsed well.
  std::vector<std::string> jqArgv = {jq->string(), "-e", ".B | type == \"boolean\""};
  jqArgv.insert(jqArgv.end(), documenti.begin(), documenti.end());
  uscita.clear();
  ASSERT_EQ(velpeer::Esegui(jqArgv, &uscita), 0) << uscita;
}

TEST(VelJson, AlberoPerLettoriRigorosi) {
  auto v = VelJsonValore::Leggi(R"({"versione": "1.2", "byte": 12345678901234567890, "note": {"it": "x", "it": "y"},
                                    "pacchetti": [true, null, -0.5e3]})");
  ASSERT_EQ(v.Tipo, VelJsonLettore::Tipo::Oggetto);
  EXPECT_EQ(v.Membro("versione")->Testo, "1.2");
  // Numbers stay as their source text in the tree, so one beyond the 64-bit signed range loses no
  // digits, and "-0.5e3" keeps its form.
  EXPECT_EQ(v.Membro("byte")->Testo, "12345678901234567890");
  // The repeated "it" leaves one member, holding the last value, as with records.
  EXPECT_EQ(v.Membro("note")->Membri.size(), 1u);
  EXPECT_EQ(v.Membro("note")->Membro("it")->Testo, "y");
  ASSERT_EQ(v.Membro("pacchetti")->Elementi.size(), 3u);
  EXPECT_TRUE(v.Membro("pacchetti")->Elementi[0].Booleano);
  EXPECT_EQ(v.Membro("pacchetti")->Elementi[1].Tipo, VelJsonLettore::Tipo::Null);
  EXPECT_EQ(v.Membro("pacchetti")->Elementi[2].Testo, "-0.5e3");
  // Names are matched with their case, and a missing member gives a null pointer instead of an
  // exception.
  EXPECT_EQ(v.Membro("Versione"), nullptr);
  try {
    VelJsonValore::Leggi("{\"a\": [1, 2,]}");
    FAIL();
  } catch (const VelJsonErrore& e) {
    // After the trailing comma the reader is already waiting for a third element, so the path
    // names index 2, which the document does not have.
    EXPECT_EQ(e.Percorso(), "$.a[2]");
  }
  // 70 levels exceed the limit of 64, which therefore applies to the tree as well as to typed
  // reads.
  EXPECT_THROW(VelJsonValore::Leggi(std::string(70, '[') + std::string(70, ']')), VelJsonErrore);
}
