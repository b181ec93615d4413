// The key stores' JSON: the index of own certificates, the own OpenPGP keys, origin files, and the
// two-text secret values. TZ is Europe/Rome (set by CTest).

#include "foundation/schema/VelRecordChiavi.h"

#include <gtest/gtest.h>

#include "tests/foundation/schema/VelFileJsonProva.h"

namespace fs = std::filesystem;

namespace {

// Checks the stored form of the key files by comparing written text with golden fixtures and
// reading that text back to equal values. Personali builds fresh, equal rows at each call, so it
// serves both as the writer's input and as the expected result. The damage test feeds prepared
// byte cases to the file loaders and then looks at what was returned, at the .bak copies and at
// the captured log. The last two tests need no temporary folder, because the secret value and its
// Base64 work on texts alone.
std::string FixtureChiavi(const std::string& nome) {
  return veltest::LeggiFile(veltest::Fixture("foundation/schema/data/contratti/" + nome));
}

// The last argument counts steps of 100 nanoseconds within the second: the 1'250'000 used below is
// 0.125 s.
WDataOra Locale(int a, int m, int g, int h, int mi, int s, int32_t fr = 0) {
  return WDataOra::Locale(WTempo::Ticks({a, m, g, h, mi, s, fr}));
}

// The second row has an absent third field and an ampersand in its last text, so the golden file
// pins how both are written.
std::vector<VelVoceCertificato> Personali() {
  return {
      {"3A7F1C9B2D4E6F8091A2B3C4D5E6F708192A3B4C", "mario@esempio.it", "Mario Rossi", "CA di prova",
       Locale(2027, 1, 31, 23, 59, 59)},
      {"00112233445566778899AABBCCDDEEFF00112233", "mario@lavoro.example", std::nullopt, "Lavoro & Co",
       Locale(2026, 7, 1, 12, 0, 0)},
  };
}

}  // namespace

TEST(VelRecordChiavi, GoldenDegliIndici) {
  EXPECT_EQ(VelJson::Scrivi(Personali()), FixtureChiavi("personali.json"));
  const VelOrigineChiavePgp origine{VelOrigineChiave::Autocrypt, Locale(2025, 3, 14, 10, 20, 30, 1'250'000)};
  EXPECT_EQ(VelJson::Scrivi(origine), FixtureChiavi("origine.json"));
  const std::vector<std::string> proprie = {"8B1F2C3D4E5F60718293A4B5C6D7E8F901234567",
                                            "FEDCBA9876543210FEDCBA9876543210FEDCBA98"};
  EXPECT_EQ(VelJson::Scrivi(proprie), FixtureChiavi("proprie.json"));

  veltest::CartellaTemporanea dir;
  // Nothing here creates the "certificati" and "openpgp" folders, so the writers have to make
  // missing parents themselves.
  VelFileChiavi::ScriviPersonali(dir / "certificati" / "personali.json", Personali());
  VelFileChiavi::ScriviOrigine(dir / "openpgp" / "8B1F.json", origine);
  VelFileChiavi::ScriviProprie(dir / "openpgp" / "proprie.json", proprie);
  EXPECT_EQ(veltest::LeggiFile(dir / "certificati" / "personali.json"), FixtureChiavi("personali.json"));
  EXPECT_EQ(VelFileChiavi::LeggiPersonali(dir / "certificati" / "personali.json"), Personali());
  EXPECT_EQ(VelFileChiavi::LeggiOrigine(dir / "openpgp" / "8B1F.json"), origine);
  EXPECT_EQ(VelFileChiavi::LeggiProprie(dir / "openpgp" / "proprie.json"), proprie);
  // The kind is checked by itself, so a loss of the local marking shows up whether or not equality
  // looks at it.
  EXPECT_EQ(VelFileChiavi::LeggiPersonali(dir / "certificati" / "personali.json")[0].Scadenza.Tipo,
            WTipoData::Locale);
}

TEST(VelRecordChiavi, RecordPosizionaliConChiaviMancanti) {
  // The keys come in another order than the fields, and "Altro" is unknown with a nested value:
  // the reader must match by name and skip the whole nested part.
  auto righe = VelJson::Leggi<std::vector<VelVoceCertificato>>(
      R"([{"Email": "a@b.it", "Altro": {"x": [1]}, "Impronta": "AB"}])");
  ASSERT_TRUE(righe);
  EXPECT_EQ(righe->at(0), (VelVoceCertificato{"AB", "a@b.it", std::nullopt, std::nullopt, WDataOra{}}));
  EXPECT_EQ(righe->at(0).Scadenza.Ticks, 0);  // 0001-01-01T00:00:00, earlier than any real expiry
  // Inside a readable record a missing "Tipo" means Propria, unlike a file that is missing as a
  // whole, which the next test expects to be Importata.
  auto o = VelJson::Leggi<VelOrigineChiavePgp>(R"({"Quando": "2025-03-14T10:20:30+01:00"})");
  EXPECT_EQ(o->Tipo, VelOrigineChiave::Propria);
  EXPECT_EQ(VelJson::Leggi<VelOrigineChiavePgp>(R"({"Tipo": 2})")->Tipo, VelOrigineChiave::Autocrypt);
}

// The indexes of the own certificates and keys follow the account file's rule: a damaged file is
// copied aside and logged, so the next import cannot silently replace it with one row.
TEST(VelRecordChiavi, IndiciDanneggiatiCopiatiERegistrati) {
  // The first sample is valid JSON with a number where a date belongs, the second is a good
  // certificate list. The same bytes also go to the key list, for which neither sample fits.
  for (const auto& c : velprova::CasiDanneggiati(R"([{"Scadenza": 5}])", R"([{"Impronta": "AB"}])")) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea dir;
    veltest::ScriviFile(dir / "personali.json", c.byte);
    veltest::ScriviFile(dir / "proprie.json", c.byte);
    velprova::RegistroCatturato log;
    auto righe = VelFileChiavi::LeggiPersonali(dir / "personali.json");
    auto proprie = VelFileChiavi::LeggiProprie(dir / "proprie.json");
    // The null case is recognised by searching the bytes, so a new sample that merely contains the
    // word null would be counted as one.
    const bool nullo = c.byte.find("null") != std::string::npos;
    // A null document logs nothing. A damaged one logs two lines, one for each file, and the good
    // certificate list still logs one, because as a key list it is wrong.
    EXPECT_EQ(log.Righe().size(), nullo ? 0u : c.danneggiato ? 2u : 1u);
    EXPECT_EQ(veltest::LeggiFile(dir / "personali.json"), c.byte);
    EXPECT_EQ(fs::exists(dir / "personali.json.bak"), c.danneggiato);
    EXPECT_EQ(fs::exists(dir / "proprie.json.bak"), !nullo);
    EXPECT_EQ(righe.size(), c.danneggiato || c.byte.find("null") != std::string::npos ? 0u : 1u);
    EXPECT_TRUE(proprie.empty());  // an array of objects is no list of texts
  }
  // A missing, null or damaged origin file is Importata, now; nothing is written.
  veltest::CartellaTemporanea dir;
  veltest::ScriviFile(dir / "null.json", "null");
  veltest::ScriviFile(dir / "rotto.json", R"({"Tipo": "Sconosciuto"})");
  for (const char* nome : {"manca.json", "null.json", "rotto.json"}) {
    SCOPED_TRACE(nome);
    // Taken before the read, so that a fallback time made during the read can't be earlier than
    // it.
    const int64_t prima = WDataOra::Adesso().Ticks;
    auto o = VelFileChiavi::LeggiOrigine(dir / nome);
    EXPECT_EQ(o.Tipo, VelOrigineChiave::Importata);
    EXPECT_GE(o.Quando.Ticks, prima);
    EXPECT_EQ(o.Quando.Tipo, WTipoData::Locale);
  }
  EXPECT_FALSE(fs::exists(dir / "manca.json"));
}

TEST(VelRecordChiavi, ValoreSegretoDiDueTesti) {
  // "TWFu" is the Base64 of the three bytes "Man", so the writer that takes Base64 and the one
  // that takes raw bytes must give the same file.
  EXPECT_EQ(VelValoreSegreto::Scrivi("TWFu", "p'ass+w\u00F6rd"), FixtureChiavi("segreto.json"));
  EXPECT_EQ(VelValoreSegreto::ScriviPkcs12("Man", "p'ass+w\u00F6rd"), FixtureChiavi("segreto.json"));
  auto v = VelValoreSegreto::Leggi(FixtureChiavi("segreto.json"));
  EXPECT_EQ(v.Materiale, "TWFu");
  EXPECT_EQ(v.Password, "p'ass+w\u00F6rd");
  EXPECT_EQ(v.BytePkcs12(), "Man");
  // A null password opens the file with an empty one.
  EXPECT_EQ(VelValoreSegreto::Leggi(R"(["TWFu", null])").Password, "");
  // The value must be an array of exactly two elements with a text first; null is accepted for the
  // second alone.
  for (const char* cattivo : {"null", "[]", R"(["TWFu"])", R"(["a", "b", "c"])", R"([null, "x"])", R"([1, "x"])", ""}) {
    SCOPED_TRACE(cattivo);
    EXPECT_THROW(VelValoreSegreto::Leggi(cattivo), WErrore);
  }
  // Three characters are no full group of four, so the error comes when the bytes are asked for.
  EXPECT_THROW((VelValoreSegreto{"TWF", ""}.BytePkcs12()), WDatiNonValidi);
}

TEST(VelRecordChiavi, Base64StandardRfc4648) {
  // The test vectors of RFC 4648, section 10.
  const std::vector<std::pair<std::string, std::string>> casi = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFB\xFF", 2), "+/8="},
  };
  // The last pair reaches the two symbols that differ in the URL alphabet: the bits of FB FF split
  // into 62, 63 and 60, which gives "+/8" and one pad.
  for (const auto& [chiaro, codificato] : casi) {
    EXPECT_EQ(VelValoreSegreto::Base64(chiaro), codificato);
    EXPECT_EQ(VelValoreSegreto::DaBase64(codificato), chiaro);
  }
  // The refusals in turn: padding too short, padding absent, a single symbol holding just 6 bits,
  // a line break, leftover bits that are not zero ("Zh==" would otherwise decode to "f" like
  // "Zg=="), data after padding, and the URL alphabet.
  for (const char* cattivo : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zh==", "Zm8=Zm8=", "-_8="})
    EXPECT_FALSE(VelValoreSegreto::DaBase64(cattivo)) << cattivo;
}
