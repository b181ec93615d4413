// The outbox record beside each queued message and the snooze list: their stored form, defaults,
// positional attachment records, and the fallbacks for damaged files.

#include "foundation/schema/VelRecordUscita.h"

#include <gtest/gtest.h>


#include "tests/foundation/schema/VelFileJsonProva.h"

namespace fs = std::filesystem;

namespace {

// Tests the outbox record and the snooze map, both as text against golden fixtures and through
// their file functions. Atteso and SnoozeAttesi rebuild the expected values on each call, so a
// written, loaded and expected copy can be compared freely. The two files treat damage
// differently: an unreadable outbox record counts as absent and logs nothing, while an unreadable
// snooze file gives an empty map with one log line and a .bak copy. A further test fixes the name
// root of queued records, whose text order must follow time.
std::string FixtureUscita(const char* nome) {
  return veltest::LeggiFile(veltest::Fixture(std::string("foundation/schema/data/contratti/") + nome));
}

VelInUscita Atteso() {
  VelBozza b;
  b.AccountId = "0123456789abcdef0123456789abcdef";
  b.A = "Anna <anna@esempio.it>";
  b.Cc = "luca@esempio.it";
  b.Oggetto = "Re: Offerta <urgente>";
  b.Testo = "Ciao,\nva bene.";
  b.FileAllegati = {"/home/mario/listino.pdf"};
  // The first size needs more than 32 bits; the second attachment has no name and size 0, so the
  // golden file shows how an absent name is stored.
  b.AllegatiDaMessaggio = {{42, 0, "offerta.pdf", 5'000'000'000}, {42, 1, std::nullopt, 0}};
  b.InRispostaA = "<abc@esempio.it>";
  b.Riferimenti = {"<abc@esempio.it>"};
  b.Risposta = 42;
  b.Firma = true;
  VelInUscita u;
  // Account, subject and reply id stand both in the record and in its draft, and the two copies
  // are stored separately.
  u.AccountId = b.AccountId;
  u.Mittente = "mario@esempio.it";
  u.Destinatari = {"anna@esempio.it", "luca@esempio.it"};
  u.Risposta = 42;
  u.Tentativi = 2;
  u.Oggetto = b.Oggetto;
  // 2'500'000 steps of 100 nanoseconds are a quarter of a second.
  u.NonPrima = WDataOra::Utc(WTempo::Ticks({2025, 3, 14, 9, 26, 53, 2'500'000}));
  u.Programmato = true;
  u.Bozza = b;
  return u;
}

// "17" goes in first although "-3" sorts before it as text and as a number, and also has the
// earlier time; any sorting on the way would change the golden text.
VelMappa<VelPosticipata> SnoozeAttesi() {
  VelMappa<VelPosticipata> m;
  m.Imposta("17", {WDataOra::Utc(WTempo::Ticks({2025, 3, 15, 7, 0, 0, 0})), "mario@esempio.it/INBOX"});
  m.Imposta("-3", {WDataOra::Utc(WTempo::Ticks({2025, 3, 14, 18, 30, 0, 0})), "mario@esempio.it/Lavoro/Clienti"});
  return m;
}

}  // namespace

TEST(VelRecordUscita, GoldenDelRecordInUscita) {
  EXPECT_EQ(VelJson::Scrivi(Atteso()), FixtureUscita("uscita.json"));
  auto letto = VelJson::Leggi<VelInUscita>(FixtureUscita("uscita.json"));
  ASSERT_TRUE(letto);
  EXPECT_EQ(*letto, Atteso());
  // The kind must come back as UTC and not as local time.
  EXPECT_EQ(letto->NonPrima->Tipo, WTipoData::Utc);
  veltest::CartellaTemporanea dir;
  VelUscitaFile::Scrivi(dir / "uscita" / "x.json", Atteso());
  EXPECT_EQ(veltest::LeggiFile(dir / "uscita" / "x.json"), FixtureUscita("uscita.json"));
  EXPECT_EQ(VelUscitaFile::Leggi(dir / "uscita" / "x.json"), Atteso());
}

TEST(VelRecordUscita, ChiaviMancantiEAllegatiPosizionali) {
  auto u = VelJson::Leggi<VelInUscita>(R"({"Bozza": {"AllegatiDaMessaggio": [
      {"Byte": 7, "Nome": "a.txt", "Indice": 2, "Id": 9, "Sconosciuta": [1, {"x": 2}]},
      {"Id": 3}]}})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->AccountId, "");
  EXPECT_TRUE(u->Destinatari.empty());
  // Absent optional keys stay empty, while texts, lists and counts fall back to their empty or
  // zero values.
  EXPECT_FALSE(u->NonPrima);
  EXPECT_FALSE(u->Risposta);
  EXPECT_EQ(u->Tentativi, 0);
  EXPECT_FALSE(u->Programmato);
  ASSERT_TRUE(u->Bozza);
  const auto& al = u->Bozza->AllegatiDaMessaggio;
  ASSERT_EQ(al.size(), 2u);
  // Keys in another order read the same; a missing "Nome" is none, not an empty text.
  EXPECT_EQ(al[0], (VelAllegatoDaMessaggio{9, 2, "a.txt", 7}));
  EXPECT_EQ(al[1], (VelAllegatoDaMessaggio{3, 0, std::nullopt, 0}));
  EXPECT_FALSE(u->Bozza->CalendarioMetodo);
  EXPECT_FALSE(VelJson::Leggi<VelInUscita>("{}")->Bozza);
  // A "Byte" beyond 64 bits and a fraction in "Tentativi" fail.
  EXPECT_THROW((void)VelJson::Leggi<VelAllegatoDaMessaggio>(R"({"Byte": 9223372036854775808})"), VelJsonErrore);
  // 1.0 is whole in value, yet an integer field refuses the written fraction.
  EXPECT_THROW((void)VelJson::Leggi<VelInUscita>(R"({"Tentativi": 1.0})"), VelJsonErrore);
}

TEST(VelRecordUscita, CopiaPerCcnScrittaSoloQuandoCe) {
  // The key of a Bcc recipient's own copy is left out of every other record, whose bytes stay as
  // they were; when present it reads back, even empty.
  VelInUscita v;
  v.Destinatari = {"nascosta@esempio.it"};
  EXPECT_EQ(VelJson::Scrivi(v).find("CopiaDi"), std::string::npos);
  // The empty text is tried as well because the writer must decide by presence, not by content.
  for (const std::string di : {"20250314092653123-0a1b2c3d", ""}) {
    v.CopiaDi = di;
    const std::string testo = VelJson::Scrivi(v);
    // Matching the end of the text also pins that "CopiaDi" is the last key.
    EXPECT_TRUE(testo.ends_with("\"CopiaDi\": \"" + di + "\"\n}")) << testo;
    EXPECT_EQ(VelJson::Leggi<VelInUscita>(testo), v);
  }
  EXPECT_FALSE(VelJson::Leggi<VelInUscita>(R"({"CopiaDi": null})")->CopiaDi);
}

TEST(VelRecordUscita, RadiceInOrdineDiAccodamento) {
  // 1'239'999 steps are 123.9999 ms, and the root must cut this to 123 and not round it to 124.
  const std::string r = VelUscitaFile::NuovaRadice(WTempo::Ticks({2025, 3, 14, 9, 26, 53, 1'239'999}));
  // Seventeen digits down to the millisecond, then the dash, make the 18 characters compared.
  EXPECT_EQ(r.substr(0, 18), "20250314092653123-");
  EXPECT_TRUE(velprova::Esadecimale(r.substr(18), 8)) << r;
  // The times are 10'000 steps apart, exactly one millisecond. The digits have a fixed width, so
  // text order is time order; within one millisecond the suffix would decide.
  EXPECT_LT(VelUscitaFile::NuovaRadice(WTempo::Ticks({2025, 3, 14, 9, 26, 53, 0})),
            VelUscitaFile::NuovaRadice(WTempo::Ticks({2025, 3, 14, 9, 26, 53, 10'000})));
}

TEST(VelRecordUscita, RecordIlleggibileContaComeAssente) {
  for (const auto& c : velprova::CasiDanneggiati(R"({"Destinatari": "a@b.it"})", R"({"Oggetto": "x"})")) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea dir;
    veltest::ScriviFile(dir / "r.json", c.byte);
    velprova::RegistroCatturato log;
    auto r = VelUscitaFile::Leggi(dir / "r.json");
    // Nothing is logged even for damaged bytes, so a caller learns of them just by the empty
    // result.
    EXPECT_TRUE(log.Righe().empty());
    EXPECT_EQ(veltest::LeggiFile(dir / "r.json"), c.byte);
    // A null document gives the same empty result as damage, and so does the missing file below.
    if (c.danneggiato || c.byte.find("null") != std::string::npos)
      EXPECT_FALSE(r);
    else
      EXPECT_EQ(r->Oggetto, "x");
  }
  veltest::CartellaTemporanea dir;
  EXPECT_FALSE(VelUscitaFile::Leggi(dir / "manca.json"));
}

TEST(VelRecordUscita, GoldenDellePosticipate) {
  EXPECT_EQ(VelJson::Scrivi(SnoozeAttesi()), FixtureUscita("posticipate.json"));
  veltest::CartellaTemporanea dir;
  VelPosticipateFile::Salva(dir / ".wmail" / "posticipate.json", SnoozeAttesi());
  auto m = VelPosticipateFile::Carica(dir / ".wmail" / "posticipate.json");
  EXPECT_EQ(m, SnoozeAttesi());
  EXPECT_EQ(m.begin()->first, "17");  // map order kept
  auto vuota = VelJson::Leggi<VelMappa<VelPosticipata>>(R"({"5": {}})");
  ASSERT_TRUE(vuota);
  // An entry without keys is kept with tick 0, the start of year 1, and an empty folder.
  EXPECT_EQ(vuota->Trova("5")->Fino.Ticks, 0);
  EXPECT_EQ(vuota->Trova("5")->Cartella, "");
}

TEST(VelRecordUscita, PosticipateIlleggibiliSiRipartonoVuote) {
  // The bad sample has a number where the date text belongs; the good one lacks the date, which is
  // allowed.
  for (const auto& c : velprova::CasiDanneggiati(R"({"5": {"Fino": 3}})", R"({"5": {"Cartella": "x"}})")) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea dir;
    const fs::path p = dir / "posticipate.json";
    veltest::ScriviFile(p, c.byte);
    // The capture must exist before the load, or the line would be logged unseen.
    velprova::RegistroCatturato log;
    auto m = VelPosticipateFile::Carica(p);
    auto righe = log.Righe();
    EXPECT_EQ(veltest::LeggiFile(p), c.byte);
    EXPECT_EQ(fs::exists(dir / "posticipate.json.bak"), c.danneggiato);
    if (c.danneggiato) {
      EXPECT_TRUE(m.empty());
      ASSERT_EQ(righe.size(), 1u);
      EXPECT_NE(righe[0].find("posticipate.json illeggibile: si riparte vuoti (VelJsonErrore)"), std::string::npos)
          << righe[0];
    } else {
      EXPECT_TRUE(righe.empty());
      // One entry for the good sample and none for null, which isn't damage.
      EXPECT_EQ(m.size(), c.byte.find("null") == std::string::npos ? 1u : 0u);
    }
  }
}

TEST(VelRecordUscita, PosticipateNonLeggibiliPerIlSistema) {
  veltest::CartellaTemporanea dir;
  fs::create_directories(dir / "posticipate.json");  // a folder in the file's place: EISDIR on read
  velprova::RegistroCatturato log;
  EXPECT_TRUE(VelPosticipateFile::Carica(dir / "posticipate.json").empty());
  // The same fallback as for bad JSON, but the bracketed name is now the input/output error, so
  // the log tells the two causes apart.
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "posticipate.json illeggibile: si riparte vuoti (WErroreIO)"));
}
