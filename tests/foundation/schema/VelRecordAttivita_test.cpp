// "attivita.json": task lists, tasks and pending deletions, the local list put first after reading,
// and the fallback for a damaged file. TZ is Europe/Rome (set by CTest).

#include "foundation/schema/VelRecordAttivita.h"

#include <gtest/gtest.h>

#include "tests/foundation/schema/VelFileJsonProva.h"

namespace fs = std::filesystem;

namespace {

// Checks the stored form of the task data and how the load completes it. AttesiAttivita() builds
// the data that must match the golden text, and VelAttivitaFile::Salva and Carica take it through
// a real file. Carica also receives a display name, used when it has to add a local list; this
// constant is that name where the tests look at it. Adding the list changes the loaded data and
// not the file, so tests compare the bytes on disk after loading.
const char* kAttivitaLocali = "Attivit\u00E0";

std::string GoldenAttivita() { return veltest::LeggiFile(veltest::Fixture("foundation/schema/data/contratti/attivita.json")); }

VelDatiAttivita AttesiAttivita() {
  VelDatiAttivita d;
  VelElencoAttivita l;
  l.Id = "locale";
  l.Nome = kAttivitaLocali;
  VelElencoAttivita c;
  c.Id = "c0ffee123456";
  c.Nome = "Lavoro";
  c.Tipo = VelTipoElencoAttivita::CalDav;
  c.Url = "https://dav.esempio.it/calendari/mario/lavoro/";
  c.Account = "caldav-00112233445566778899aabbccddeeff";
  c.Problema = "HTTP 503";
  d.Elenchi = {l, c};
  VelAttivita a;
  a.Uid = "00112233445566778899aabbccddeeff@velastro";
  a.Elenco = "locale";
  a.Titolo = "Rispondere ad Anna";
  a.Note = "vedi la mail \"Offerta\"";
  a.Scadenza = WDataOra::Locale(WTempo::Ticks({2025, 3, 15, 0, 0, 0, 0}));
  a.Fatta = true;
  a.FattaIl = WDataOraOffset{WTempo::Ticks({2025, 3, 14, 16, 45, 10, 5'000'000}), 0};
  a.Priorita = 1;
  a.Mail = "<abc@esempio.it>";
  a.MailOggetto = "Offerta";
  a.Modificata = *a.FattaIl;
  VelAttivita b;
  b.Uid = "todo-remoto-1";
  b.Elenco = "c0ffee123456";
  b.Titolo = "Rinnovo";
  b.Priorita = 9;
  b.Href = "https://dav.esempio.it/calendari/mario/lavoro/todo-remoto-1.ics";
  b.Etag = "\"1234\"";
  b.DaMandare = true;
  b.Modificata = WDataOraOffset{WTempo::Ticks({2025, 3, 13, 8, 0, 0, 0}), 0};
  d.Attivita = {a, b};
  // List id and address joined by a line feed. The id has 12 characters, so the separator stands
  // at index 12.
  d.DaTogliere = {"c0ffee123456\nhttps://dav.esempio.it/calendari/mario/lavoro/vecchia.ics"};
  return d;
}

}  // namespace

TEST(VelRecordAttivita, GoldenScrittoERiletto) {
  EXPECT_EQ(VelJson::Scrivi(AttesiAttivita()), GoldenAttivita());
  veltest::CartellaTemporanea dir;
  const fs::path p = dir / "calendari" / "attivita.json";
  VelAttivitaFile::Salva(p, AttesiAttivita());
  EXPECT_EQ(veltest::LeggiFile(p), GoldenAttivita());
  // The name passed differs from the stored one, so an inserted or renamed list would break the
  // comparison.
  const VelDatiAttivita letti = VelAttivitaFile::Carica(p, "altro nome");
  EXPECT_EQ(letti, AttesiAttivita());  // the local list is there already: nothing inserted
  // The kind of the date has to survive the text form: it goes out as Locale and must come back as
  // Locale, not as another kind.
  EXPECT_EQ(letti.Attivita[0].Scadenza->Tipo, WTipoData::Locale);
  EXPECT_EQ(letti.DaTogliere[0].find('\n'), 12u);
}

TEST(VelRecordAttivita, ListaLocaleMessaInTestaSenzaScrivere) {
  struct Caso {
    const char* nome;
    const char* json;
    std::vector<std::string> ids;  // expected list ids after reading
  };
  // One list of kind Locale anywhere in the file is enough, whatever its id or position: "c1",
  // "mio" keeps its order. Without one, a list with id "locale" goes in front, so a file holding
  // just "t" gives "locale", "t".
  const std::vector<Caso> casi = {
      {"oggetto vuoto", "{}", {"locale"}},
      {"solo CalDav", R"({"Elenchi": [{"Id": "c1", "Tipo": "CalDav"}]})", {"locale", "c1"}},
      {"locale seconda", R"({"Elenchi": [{"Id": "c1", "Tipo": 1}, {"Id": "mio", "Tipo": "Locale"}]})", {"c1", "mio"}},
      {"senza Tipo vale Locale", R"({"Elenchi": [{"Id": "x"}]})", {"x"}},
      {"ToDo per numero", R"({"Elenchi": [{"Id": "t", "Tipo": 2}]})", {"locale", "t"}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea dir;
    const fs::path p = dir / "attivita.json";
    veltest::ScriviFile(p, c.json);
    auto d = VelAttivitaFile::Carica(p, kAttivitaLocali);
    std::vector<std::string> ids;
    for (const auto& e : d.Elenchi) ids.push_back(e.Id);
    EXPECT_EQ(ids, c.ids);
    if (d.Elenchi[0].Id == "locale") {
      EXPECT_EQ(d.Elenchi[0].Nome, kAttivitaLocali);
      EXPECT_EQ(d.Elenchi[0].Tipo, VelTipoElencoAttivita::Locale);
    }
    EXPECT_EQ(veltest::LeggiFile(p), c.json);  // not written
  }
  veltest::CartellaTemporanea dir;
  // A missing file is treated like an empty object, and the load does not create it.
  auto d = VelAttivitaFile::Carica(dir / "manca.json", kAttivitaLocali);
  ASSERT_EQ(d.Elenchi.size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "manca.json"));
  // "Tipo": 2 is written back by name.
  veltest::ScriviFile(dir / "a.json", R"({"Elenchi": [{"Id": "t", "Tipo": 2}]})");
  EXPECT_NE(VelJson::Scrivi(VelAttivitaFile::Carica(dir / "a.json", "x")).find("\"Tipo\": \"ToDo\""),
            std::string::npos);
}

TEST(VelRecordAttivita, ChiaviMancantiEIdNuovi) {
  // Taken before reading as the lower bound for Modificata. The later check allows equality, since
  // both readings of the clock can give the same tick.
  const int64_t prima = WDataOraOffset::AdessoUtc().UtcTicks();
  auto d = VelJson::Leggi<VelDatiAttivita>(R"({"Elenchi": [{}], "Attivita": [{}, {"Titolo": "x"}]})");
  ASSERT_TRUE(d);
  EXPECT_TRUE(velprova::Esadecimale(d->Elenchi[0].Id, 12));
  const VelAttivita& t = d->Attivita[0];
  // 32 hex digits plus the 9 characters of "@velastro". The size is asserted first because substr
  // throws when it starts past the end.
  ASSERT_EQ(t.Uid.size(), 32u + 9u);
  EXPECT_TRUE(velprova::Esadecimale(t.Uid.substr(0, 32), 32));
  EXPECT_EQ(t.Uid.substr(32), "@velastro");
  EXPECT_NE(t.Uid, d->Attivita[1].Uid);
  // A task without "Modificata" carries the time of reading.
  EXPECT_GE(t.Modificata.UtcTicks(), prima);
  EXPECT_EQ(t.Modificata.OffsetMinuti, 0);
  EXPECT_FALSE(t.Scadenza);
  EXPECT_FALSE(t.FattaIl);
  EXPECT_EQ(t.Priorita, 0);
  // Absent optional values are written as null, never left out.
  const std::string s = VelJson::Scrivi(*d);
  for (const char* k : {"\"Scadenza\": null", "\"FattaIl\": null", "\"Mail\": null", "\"MailOggetto\": null",
                        "\"Href\": null", "\"Etag\": null", "\"Problema\": null"})
    EXPECT_NE(s.find(k), std::string::npos) << k;
}

TEST(VelRecordAttivita, FileDanneggiatoRegistratoEListaLocale) {
  const std::string valido = R"({"Elenchi": [{"Id": "c1", "Tipo": "CalDav"}]})";
  auto casi = velprova::CasiDanneggiati(R"({"Attivita": [{"Fatta": "no"}]})", valido);
  // An explicit null is damage here, although a missing Modificata is accepted and filled with the
  // time of reading.
  casi.push_back({"Modificata null", R"({"Attivita": [{"Modificata": null}]})", true});
  // One unknown kind name makes the whole file unreadable, instead of falling back to a default
  // for that list.
  casi.push_back({"Tipo sconosciuto", R"({"Elenchi": [{"Tipo": "Exchange"}]})", true});
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea dir;
    const fs::path p = dir / "attivita.json";
    veltest::ScriviFile(p, c.byte);
    velprova::RegistroCatturato log;
    auto d = VelAttivitaFile::Carica(p, kAttivitaLocali);
    auto righe = log.Righe();
    EXPECT_EQ(veltest::LeggiFile(p), c.byte);
    EXPECT_EQ(fs::exists(dir / "attivita.json.bak"), c.danneggiato);
    ASSERT_FALSE(d.Elenchi.empty());
    EXPECT_EQ(d.Elenchi[0].Id, "locale");
    if (c.danneggiato) {
      EXPECT_EQ(d.Elenchi.size(), 1u);
      EXPECT_TRUE(d.Attivita.empty());
      ASSERT_EQ(righe.size(), 1u);
      EXPECT_NE(righe[0].find("attivita.json illeggibile: si riparte vuoti (VelJsonErrore)"), std::string::npos)
          << righe[0];
    } else {
      EXPECT_TRUE(righe.empty());
      // The valid text gives the inserted local list plus "c1", which makes 2; an undamaged case
      // with null leaves the local list alone, which makes 1.
      EXPECT_EQ(d.Elenchi.size(), c.byte.find("null") == std::string::npos ? 2u : 1u);
    }
  }
}
