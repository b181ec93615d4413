// The engine's list files: contacts, linked address books, feeds and news servers.

#include "foundation/schema/VelRecordListe.h"

#include <gtest/gtest.h>

#include "tests/foundation/schema/VelFileJsonProva.h"

namespace fs = std::filesystem;

namespace {

// Checks the four list files in two ways: good lists must match golden fixtures byte for byte and
// load back equal, and damaged ones must load as empty with a .bak copy and one log line. The
// builder functions supply the good lists, and ProvaGolden sends each through the shared writer
// and then through its own loader. The tests between these cover defaults for missing keys, newly
// made ids and the difference between a stored and a computed secret key. In the damage tests the
// original file must keep its bytes whatever the outcome.
std::string Fixture(const char* nome) {
  return veltest::LeggiFile(veltest::Fixture(std::string("foundation/schema/data/contratti/") + nome));
}

// The offset is placed beside the ticks and isn't subtracted from them here.
WDataOraOffset Offset(int a, int m, int g, int h, int mi, int s, int32_t fr, int offMin) {
  return {WTempo::Ticks({a, m, g, h, mi, s, fr}), offMin};
}

// The first contact has two addresses and a line break in its note, which JSON must escape; the
// second leaves the name and phones at their defaults.
std::vector<VelContattoRubrica> Contatti() {
  VelContattoRubrica a;
  a.Nome = "Anna Bianchi";
  a.Email = {"anna@esempio.it", "anna.bianchi@lavoro.example"};
  a.Telefoni = {"+39 02 1234567"};
  a.Organizzazione = "Bianchi & Figli";
  a.Soprannome = "Annina";
  a.Note = "prima riga\nseconda riga";
  a.Origine = "Thunderbird \u00B7 Rubrica personale";
  VelContattoRubrica b;
  b.Email = {"luca@esempio.it"};
  b.Origine = "Lavoro \u00B7 dav.esempio.it";
  b.Raccolto = true;
  // The same id and name as the first address book in Rubriche, so the two fixtures describe one
  // linked book.
  b.Rubrica = "a1b2c3d4e5f6";
  return {a, b};
}

std::vector<VelRubricaCollegata> Rubriche() {
  VelRubricaCollegata a;
  a.Id = "a1b2c3d4e5f6";
  a.Nome = "Lavoro \u00B7 dav.esempio.it";
  a.Url = "https://dav.esempio.it/rubriche/mario/lavoro/";
  a.Contatti = 128;
  // Seven fraction digits, 0.5897932 s: a writer that stopped at milliseconds would lose the last
  // four.
  a.UltimaSincronizzazione = Offset(2025, 3, 14, 9, 26, 53, 5897932, 60);
  // The key carries another id than this record's own, so the round trip fails if the key is ever
  // computed from Id instead of stored.
  a.ChiaveSegreto = "rubrica-0f1e2d3c4b5a";
  VelRubricaCollegata b;
  // Ids are set by hand because a record read without one gets a new id, which no golden file
  // could match.
  b.Id = "0f1e2d3c4b5a";
  b.Tipo = VelTipoRubrica::Microsoft;
  b.Nome = "Microsoft";
  b.Problema = "accesso scaduto";
  b.ChiaveSegreto = "rubrica-0f1e2d3c4b5a";
  return {a, b};
}

std::vector<VelFeed> Feed() {
  VelFeed a;
  a.Nome = "Notizie del progetto";
  a.Url = "https://esempio.it/feed.xml";
  a.UltimoControllo = Offset(2025, 3, 14, 10, 0, 0, 0, 60);
  // The quotes are part of the tag and have to survive escaping and reading.
  a.ETag = "W/\"5e3a-1\"";
  a.UltimaModifica = "Fri, 14 Mar 2025 08:59:00 GMT";
  a.Visti = {"https://esempio.it/1", "https://esempio.it/2"};
  VelFeed b;
  b.Nome = "Vuoto";
  b.Url = "https://esempio.it/vuoto.xml";
  return {a, b};
}

std::vector<VelServerNews> News() {
  VelServerNews s;
  s.Id = "9a8b7c6d5e4f";
  s.Host = "news.esempio.it";
  // Port and security both differ from the defaults 563 and Tls, so a writer or reader that
  // dropped them would be noticed.
  s.Porta = 119;
  s.Sicurezza = VelSicurezzaNews::StartTls;
  s.Utente = "mario";
  s.Nome = "Mario Rossi";
  s.Email = "mario@esempio.it";
  // 4294967296 is 2 to the power 32, which a 32-bit field would cut to 0. The second group has a
  // real 0 and a problem text instead.
  s.Gruppi = {{"it.comp.linux", 4294967296LL, std::nullopt}, {"it.test", 0, "gruppo inesistente"}};
  // An offset of zero is still a stored time, not an absent one.
  s.UltimoControllo = Offset(2025, 3, 14, 8, 0, 0, 0, 0);
  return {s};
}

// Writes `lista` through the file's writer, compares with the golden file, reads it back.
template <class T, class F>
void ProvaGolden(const char* nome, const std::vector<T>& lista, F carica) {
  SCOPED_TRACE(nome);
  EXPECT_EQ(VelJson::Scrivi(lista), Fixture(nome));
  veltest::CartellaTemporanea dir;
  // The ".wmail" folder doesn't exist yet, so Salva must create it.
  const fs::path p = dir / ".wmail" / nome;
  VelListeMotore::Salva(p, lista);
  EXPECT_EQ(veltest::LeggiFile(p), Fixture(nome));
  // The loader is passed in because each list has its own function, while Salva takes them all
  // under one name.
  EXPECT_EQ(carica(p), lista);
  // Loaders turn a parse error into an empty list; this direct read would throw instead and so
  // show the cause.
  auto golden = VelJson::Leggi<std::vector<T>>(Fixture(nome));
  ASSERT_TRUE(golden);
  EXPECT_EQ(*golden, lista);
}

}  // namespace

TEST(VelRecordListe, GoldenDeiQuattroFile) {
  ProvaGolden("contatti.json", Contatti(), VelListeMotore::CaricaContatti);
  ProvaGolden("rubriche.json", Rubriche(), VelListeMotore::CaricaRubriche);
  ProvaGolden("notizie.json", Feed(), VelListeMotore::CaricaFeed);
  ProvaGolden("news.json", News(), VelListeMotore::CaricaNews);
  // The offset of a stored time is kept, not only the instant.
  auto r = VelJson::Leggi<std::vector<VelRubricaCollegata>>(Fixture("rubriche.json"));
  EXPECT_EQ((*r)[0].UltimaSincronizzazione->OffsetMinuti, 60);
}

TEST(VelRecordListe, ChiaviMancantiEIdNuovi) {
  // Two servers without an id, because one alone couldn't show that the ids are made anew for each
  // record.
  auto news = VelJson::Leggi<std::vector<VelServerNews>>(R"([{"Gruppi": [{}]}, {}])");
  ASSERT_TRUE(news);
  const VelServerNews& s = (*news)[0];
  EXPECT_TRUE(velprova::Esadecimale(s.Id, 12)) << s.Id;
  EXPECT_NE(s.Id, (*news)[1].Id);
  // The key follows from the id: for "abc" it is "news-abc".
  EXPECT_EQ(s.ChiaveSegreto(), "news-" + s.Id);
  EXPECT_EQ(s.Porta, 563);
  EXPECT_EQ(s.Sicurezza, VelSicurezzaNews::Tls);
  EXPECT_EQ(s.Gruppi.at(0), (VelGruppoNews{"", 0, std::nullopt}));
  EXPECT_FALSE(s.UltimoControllo);

  auto rub = VelJson::Leggi<std::vector<VelRubricaCollegata>>(R"([{"Tipo": 2}])");
  EXPECT_TRUE(velprova::Esadecimale((*rub)[0].Id, 12));
  EXPECT_EQ((*rub)[0].Tipo, VelTipoRubrica::Microsoft);
  EXPECT_NE(VelJson::Scrivi(*rub).find("\"Tipo\": \"Microsoft\""), std::string::npos);
  EXPECT_EQ(VelJson::Leggi<std::vector<VelRubricaCollegata>>("[{}]")->at(0).Tipo, VelTipoRubrica::CardDav);

  auto feed = VelJson::Leggi<std::vector<VelFeed>>("[{}]");
  // Feeds and contacts can be compared with a default record because their defaults are the same
  // each time, unlike the new ids above.
  EXPECT_EQ(feed->at(0), VelFeed{});
  auto contatti = VelJson::Leggi<std::vector<VelContattoRubrica>>("[{}]");
  EXPECT_EQ(contatti->at(0), VelContattoRubrica{});

  // "Sicurezza": 1 reads as StartTls and is written back by name.
  auto uno = VelJson::Leggi<std::vector<VelServerNews>>(R"([{"Id": "x", "Sicurezza": 1}])");
  EXPECT_EQ(uno->at(0).Sicurezza, VelSicurezzaNews::StartTls);
  EXPECT_NE(VelJson::Scrivi(*uno).find("\"Sicurezza\": \"StartTls\""), std::string::npos);
}

TEST(VelRecordListe, ChiaveSegretoDelleNewsMaiSalvataQuellaDelleRubricheSi) {
  // The stored key disagrees with the id on purpose: the reader must ignore it, and the computed
  // key wins.
  auto news = VelJson::Leggi<std::vector<VelServerNews>>(R"([{"Id": "abc", "ChiaveSegreto": "news-zzz"}])");
  EXPECT_EQ(news->at(0).ChiaveSegreto(), "news-abc");
  EXPECT_EQ(VelJson::Scrivi(*news).find("ChiaveSegreto"), std::string::npos);
  auto rub = VelJson::Leggi<std::vector<VelRubricaCollegata>>(R"([{"ChiaveSegreto": "rubrica-123"}])");
  EXPECT_EQ(rub->at(0).ChiaveSegreto, "rubrica-123");
}

TEST(VelRecordListe, ContattiDanneggiatiCopiatiInBak) {
  // The bad sample is valid JSON, but "Email" is a text where the record holds a list.
  for (const auto& c : velprova::CasiDanneggiati(R"([{"Email": "a@b.it"}])", R"([{"Nome": "x"}])")) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea dir;
    const fs::path p = dir / "contatti.json";
    veltest::ScriviFile(p, c.byte);
    velprova::RegistroCatturato log;
    auto l = VelListeMotore::CaricaContatti(p);
    const auto righe = log.Righe();
    if (c.danneggiato) {
      ASSERT_EQ(righe.size(), 1u);
      // Parts of the line are searched rather than the whole, so the log may put other text around
      // them.
      EXPECT_NE(righe[0].find("contatti.json illeggibile: si riparte vuoti"), std::string::npos) << righe[0];
      EXPECT_NE(righe[0].find("copia in contatti.json.bak"), std::string::npos) << righe[0];
    } else {
      EXPECT_TRUE(righe.empty());
    }
    EXPECT_EQ(veltest::LeggiFile(p), c.byte);
    EXPECT_EQ(fs::exists(dir / "contatti.json.bak"), c.danneggiato);
    if (c.danneggiato) {
      EXPECT_TRUE(l.empty());
      EXPECT_EQ(veltest::LeggiFile(dir / "contatti.json.bak"), c.byte);
    } else {
      // A null document is an empty list and not damage: no row, no copy and no log line.
      EXPECT_EQ(l.size(), c.byte.find("null") == std::string::npos ? 1u : 0u);
    }
  }
}

TEST(VelRecordListe, AltreListeDanneggiateRegistrate) {
  // The lists have different element types, so each loader is wrapped to return just its row
  // count, and one loop can serve all three.
  struct Lista {
    const char* nome;
    std::function<size_t(const fs::path&)> carica;
    std::string sbagliato;
  };
  // Three kinds of wrong value: an enumeration name that doesn't exist, a text in place of a list,
  // and a number written as text.
  const std::vector<Lista> liste = {
      {"rubriche.json", [](const fs::path& p) { return VelListeMotore::CaricaRubriche(p).size(); },
       R"([{"Tipo": "Exchange"}])"},
      {"notizie.json", [](const fs::path& p) { return VelListeMotore::CaricaFeed(p).size(); },
       R"([{"Visti": "x"}])"},
      {"news.json", [](const fs::path& p) { return VelListeMotore::CaricaNews(p).size(); }, R"([{"Porta": "563"}])"},
  };
  for (const auto& l : liste) {
    // "[{}]" is the good sample: one record made of defaults, hence the count of 1 below.
    for (const auto& c : velprova::CasiDanneggiati(l.sbagliato, "[{}]")) {
      SCOPED_TRACE(std::string(l.nome) + ": " + c.nome);
      veltest::CartellaTemporanea dir;
      const fs::path p = dir / l.nome;
      veltest::ScriviFile(p, c.byte);
      velprova::RegistroCatturato log;
      const size_t n = l.carica(p);
      auto righe = log.Righe();
      EXPECT_EQ(veltest::LeggiFile(p), c.byte);
      EXPECT_EQ(fs::exists(dir / (std::string(l.nome) + ".bak")), c.danneggiato);
      if (c.danneggiato) {
        EXPECT_EQ(n, 0u);
        ASSERT_EQ(righe.size(), 1u);
        // The name in brackets tells the kind of failure; a parse error is expected here, not a
        // read error.
        EXPECT_NE(righe[0].find(std::string(l.nome) + " illeggibile: si riparte vuoti (VelJsonErrore)"),
                  std::string::npos)
            << righe[0];
      } else {
        EXPECT_TRUE(righe.empty());
        EXPECT_EQ(n, c.byte.find("null") == std::string::npos ? 1u : 0u);
      }
    }
  }
}
