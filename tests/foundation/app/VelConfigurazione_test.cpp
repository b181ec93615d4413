// The configuration export: its file form, the refusal of files of other programs, and the
// selective application of imported settings with their change events.

#include "foundation/app/VelConfigurazione.h"

#include <gtest/gtest.h>

#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"

#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

// The same fixture is the expected output of the export and the input of the reading test, so a
// change to the format touches both.
std::string Golden() { return veltest::LeggiFile(veltest::Fixture("foundation/app/data/velastro-config.json")); }

// These values are written out in the golden file; changing one here means changing it there too.
VelSettings Impostazioni() {
  VelSettings s;
  s.ImpostaTema(VelTema::Scuro);
  s.ImpostaFidato("anna@esempio.it", true);
  s.ImpostaFirma(std::string("Mario <mario@esempio.it>"));
  return s;
}

// Borrows the first account of the schema's own fixture, so the golden file depends on that one as
// well.
VelAccount Conto() {
  auto l = VelJson::Leggi<std::vector<VelAccount>>(
      veltest::LeggiFile(veltest::Fixture("foundation/schema/data/contratti/accounts.json")));
  return l->at(0);
}

// Records the keys of the change events in the order they arrive. The subscription holds this
// object's address, so the object must not be moved and must outlive every later change to the
// settings it listens to.
struct Ascolto {
  explicit Ascolto(VelSettings& s) {
    s.Cambiata.Iscrivi([this](const std::string& k) { chiavi.push_back(k); });
  }
  std::vector<std::string> chiavi;
};

}  // namespace

TEST(VelConfigurazione, GoldenDelFileEsportato) {
  VelConfigurazione::Contenuto c;
  // The ticks are the local clock time and 60 is the offset in minutes; together they are written
  // as 2025-03-14T09:26:53.5897932+01:00. The last number counts units of 100 ns.
  c.Esportato = {WTempo::Ticks({2025, 3, 14, 9, 26, 53, 5897932}), 60};
  c.Impostazioni.emplace(Impostazioni());
  c.Account = {Conto()};
  EXPECT_EQ(VelJson::Scrivi(c), Golden());

  // Esporta writes the same, with the time of the export, and never the archive folder.
  VelSettings s = Impostazioni();
  // Set so that a leak of the archive folder into the export would break the comparison with the
  // golden text.
  s.ImpostaCartellaArchivio(std::string("/home/mario/Posta"));
  veltest::CartellaTemporanea dir;
  // The folder "esportazioni" does not exist yet, so the export has to create it.
  const fs::path p = dir / "esportazioni" / "velastro-config.json";
  const int64_t prima = WDataOraOffset::AdessoUtc().UtcTicks();
  VelConfigurazione::Esporta(p, s, {Conto()});
  std::string scritto = veltest::LeggiFile(p);
  // 14 is the length of the searched text with its opening quote, so a points to the first
  // character of the time.
  const size_t a = scritto.find("\"Esportato\": \"") + 14;
  const std::string quando = scritto.substr(a, scritto.find('"', a) - a);
  WDataOraOffset esportato;
  ASSERT_TRUE(VelJsonAnalizzaDataOffset(quando, esportato)) << quando;
  // The export time may fall up to one second before the reading taken above.
  EXPECT_GE(esportato.UtcTicks(), prima - TicksPerSecondo);
  // The offset must be the local zone's at that very moment, which daylight saving can change. One
  // side is in minutes and the other in seconds, hence the 60.
  EXPECT_EQ(esportato.OffsetMinuti * 60, WTempo::OffsetLocale(esportato.UtcTicks()));
  // The time is the one part that varies from run to run; with the fixed time in its place, the
  // rest can be compared byte for byte.
  scritto.replace(a, quando.size(), "2025-03-14T09:26:53.5897932+01:00");
  EXPECT_EQ(scritto, Golden());
  EXPECT_EQ(s.CartellaArchivio(), "/home/mario/Posta");  // the caller's settings are untouched
}

TEST(VelConfigurazione, LetturaEFileNonNostri) {
  veltest::CartellaTemporanea dir;
  const fs::path p = dir / "c.json";
  veltest::ScriviFile(p, Golden());
  auto l = VelConfigurazione::Leggi(p);
  ASSERT_TRUE(l.Impostazioni);
  EXPECT_EQ(l.Impostazioni->Tema(), VelTema::Scuro);
  EXPECT_FALSE(l.Impostazioni->CartellaArchivio());
  ASSERT_EQ(l.Account.size(), 1u);
  EXPECT_EQ(l.Account[0], Conto());

  // An archive folder in an imported file is cleared.
  veltest::ScriviFile(p, R"({"Programma": "Velastro", "Impostazioni": {"CartellaArchivio": "/x"}})");
  l = VelConfigurazione::Leggi(p);
  EXPECT_FALSE(l.Impostazioni->CartellaArchivio());
  EXPECT_TRUE(l.Account.empty());
  // Missing or null settings are no error: the file is accepted and simply brings none. Nor does
  // an unfamiliar version number make it a foreign file.
  for (const char* testo : {R"({"Programma": "Velastro"})", R"({"Programma": "Velastro", "Impostazioni": null})",
                            R"({"Programma": "Velastro", "Versione": 7})"}) {
    veltest::ScriviFile(p, testo);
    EXPECT_FALSE(VelConfigurazione::Leggi(p).Impostazioni) << testo;
  }

  // All of these parse as JSON and are refused for the program name alone, which is compared with
  // its case. The last has a byte order mark before the braces, which must not turn the refusal
  // into a syntax error.
  for (const char* estraneo : {"null", "{}", R"({"Programma": "velastro"})", R"({"Programma": null})",
                               R"({"Programma": "Altro", "Impostazioni": {}})", "\xEF\xBB\xBF{}"}) {
    SCOPED_TRACE(estraneo);
    veltest::ScriviFile(p, estraneo);
    try {
      VelConfigurazione::Leggi(p);
      // Reports the failure without leaving the loop, so the remaining inputs are still tried.
      ADD_FAILURE() << "accettato";
    } catch (const WDatiNonValidi& e) {
      EXPECT_EQ(e.Messaggio(), "Il file non \u00E8 una configurazione di Velastro.");
    }
  }
  // Files that are not JSON, or cannot be read, give their own error.
  for (const char* rotto : {"", "{", R"({"Programma": "Velastro", "Account": {}})"}) {
    // The third text has the right program name, but an object where the list of accounts belongs.
    // That is a JSON error, not a foreign file.
    veltest::ScriviFile(p, rotto);
    EXPECT_THROW(VelConfigurazione::Leggi(p), VelJsonErrore) << rotto;
  }
  EXPECT_THROW(VelConfigurazione::Leggi(dir / "manca.json"), WNonTrovato);
}

// A file chosen by mistake: larger than any export (a sparse file, so the test takes no disk), or
// a device that never ends. Refused as not an export, before it is read: the read of the first one
// would hold it all in memory, and the second one would never end.
TEST(VelConfigurazione, UnFileTroppoGrandeONonRegolareSiRifiutaSenzaLeggerlo) {
  veltest::CartellaTemporanea dir;
  struct Caso {
    std::string nome;
    fs::path percorso;
  };
  std::vector<Caso> casi;
  // The first size is the smallest one refused. The second is 4294967296, one more than 32 bits
  // can hold, so a size cut to 32 bits would read as 0 and pass.
  for (const auto& [nome, byte] : {std::pair<std::string, int64_t>{"appena oltre", VelConfigurazione::MassimoByte + 1},
                                   {"4 GiB", int64_t{4} << 30}}) {
    const fs::path p = dir / (nome + ".json");
    // The file begins like a proper export, so its first bytes give no cause for refusal; resizing
    // then fills the rest with zeros.
    veltest::ScriviFile(p, "{\"Programma\": \"Velastro\"}");
    fs::resize_file(p, static_cast<uintmax_t>(byte));
    casi.push_back({nome, p});
  }
  // The size limit alone would not stop a device, which reports no useful length.
  casi.push_back({"un dispositivo", "/dev/zero"});
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    try {
      VelConfigurazione::Leggi(c.percorso);
      ADD_FAILURE() << "accettato";
    } catch (const WDatiNonValidi& e) {
      EXPECT_EQ(e.Messaggio(), "Il file non \u00E8 una configurazione di Velastro.");
    }
  }
  // At the limit it is read as any other file (here: JSON, then spaces).
  const fs::path limite = dir / "al limite.json";
  // The JSON text is 25 characters long, so with the spaces the file has exactly MassimoByte
  // bytes. JSON allows white space after the value.
  veltest::ScriviFile(limite, "{\"Programma\": \"Velastro\"}" +
                                  std::string(static_cast<size_t>(VelConfigurazione::MassimoByte) - 25, ' '));
  ASSERT_EQ(fs::file_size(limite), static_cast<uintmax_t>(VelConfigurazione::MassimoByte));
  EXPECT_FALSE(VelConfigurazione::Leggi(limite).Impostazioni);
}

TEST(VelConfigurazione, IlRifiutoSegueLaLinguaDellInterfaccia) {
  veltest::CartellaTemporanea dir;
  const fs::path p = dir / "altro.json";
  veltest::ScriviFile(p, "{}");
  // The translation is set for the whole process, so the Italian is put back at the end for the
  // tests that compare Italian messages.
  WTranslate::Imposta("en", [](std::string_view c) { return VelLingua::File(c); });
  try {
    VelConfigurazione::Leggi(p);
    ADD_FAILURE() << "accettato";
  } catch (const WDatiNonValidi& e) {
    EXPECT_EQ(e.Messaggio(), "The file is not a Velastro configuration.");
  }
  WTranslate::Imposta("it", nullptr);
}

TEST(VelConfigurazione, ApplicaSoloLeImpostazioniScelte) {
  VelSettings importate;
  importate.ImpostaTema(VelTema::Chiaro);
  importate.ImpostaFirma(std::string("nuova"));
  importate.ImpostaLingua(std::string("en"));
  importate.ImpostaRitardoInvioSecondi(60);
  importate.ImpostaIntervalloControlloMinuti(30);
  importate.ImpostaRegole({VelRegola{}});
  importate.ImpostaModelli({VelModello{"m", "t"}});
  importate.ImpostaRicerche({VelRicercaSalvata{"r", "q"}});
  // Excluded keys: set on the import, they must keep the destination's values.
  importate.ImpostaCartellaArchivio(std::string("/altro"));
  importate.ImpostaConfigurazioneAutomatica(false);
  importate.ImpostaPerConversazione(true);
  importate.ImpostaNotificaPostaNuova(false);
  importate.ImpostaRegistroProtocolli(true);
  importate.ImpostaAssistentiAi(true);
  importate.ImpostaAssistentiAiInvio(true);
  importate.ImpostaAvvioAccesso(true);
  importate.ImpostaAggiornamentiAutomatici(false);
  importate.ImpostaUltimoControlloAggiornamenti(WDataOraOffset{WTempo::Ticks({2025, 1, 1, 0, 0, 0, 0}), 0});
  importate.ImpostaVersione(9);

  VelSettings d;
  // Set before the listener subscribes, so this change is not among the recorded keys.
  d.ImpostaCartellaArchivio(std::string("/mia/posta"));
  Ascolto a(d);
  VelConfigurazione::Applica(importate, d);
  // The keys come in the order in which the settings are applied. Rules, templates and saved
  // searches are replaced as well, but raise no event.
  EXPECT_EQ(a.chiavi, (std::vector<std::string>{"Tema", "Firma", "Lingua", "RitardoInvioSecondi",
                                                "IntervalloControlloMinuti"}));
  EXPECT_EQ(d.Tema(), VelTema::Chiaro);
  EXPECT_EQ(d.RitardoInvioSecondi(), 60);
  EXPECT_EQ(d.Regole(), importate.Regole());
  EXPECT_EQ(d.Modelli(), importate.Modelli());
  EXPECT_EQ(d.RicercheSalvate(), importate.RicercheSalvate());
  // A fresh object gives the defaults. The destination never had the excluded settings set, so
  // each must still equal its default, though the import carries other values.
  const VelSettings base;
  EXPECT_EQ(d.CartellaArchivio(), "/mia/posta");
  EXPECT_EQ(d.ConfigurazioneAutomatica(), base.ConfigurazioneAutomatica());
  EXPECT_EQ(d.PerConversazione(), base.PerConversazione());
  EXPECT_EQ(d.NotificaPostaNuova(), base.NotificaPostaNuova());
  EXPECT_EQ(d.RegistroProtocolli(), base.RegistroProtocolli());
  EXPECT_EQ(d.AssistentiAi(), base.AssistentiAi());
  EXPECT_EQ(d.AssistentiAiInvio(), base.AssistentiAiInvio());
  EXPECT_EQ(d.AvvioAccesso(), base.AvvioAccesso());
  EXPECT_EQ(d.AggiornamentiAutomatici(), base.AggiornamentiAutomatici());
  EXPECT_FALSE(d.UltimoControlloAggiornamenti());
  EXPECT_EQ(d.Versione(), 1);

  // Applying the same settings again changes nothing.
  a.chiavi.clear();
  // Events are raised for values that differ, not for each one applied, so a second pass is
  // silent.
  VelConfigurazione::Applica(importate, d);
  EXPECT_TRUE(a.chiavi.empty());
}

TEST(VelConfigurazione, MittentiFidatiUnitiUnEventoPerIndirizzo) {
  VelSettings d;
  d.ImpostaFidato("mio@esempio.it", true);
  d.ImpostaFidato("anna@esempio.it", true);
  VelSettings importate;
  // Three addresses are imported, but anna is already trusted, so only two are new and two events
  // follow.
  for (const char* x : {"anna@esempio.it", "nuovo@esempio.it", "altro@esempio.it"}) importate.ImpostaFidato(x, true);
  Ascolto a(d);
  VelConfigurazione::Applica(importate, d);
  EXPECT_EQ(a.chiavi, (std::vector<std::string>{"MittentiFidati", "MittentiFidati"}));
  // A union, not a replacement: "mio" stays though the import lacks it, the existing order is kept
  // and the new addresses go to the end.
  EXPECT_EQ(d.MittentiFidati(), (std::vector<std::string>{"mio@esempio.it", "anna@esempio.it", "nuovo@esempio.it",
                                                          "altro@esempio.it"}));
  // Only the rules differ: replaced without any event.
  VelSettings solo(d);
  solo.ImpostaRegole({VelRegola{}, VelRegola{}});
  a.chiavi.clear();
  VelConfigurazione::Applica(solo, d);
  EXPECT_TRUE(a.chiavi.empty());
  EXPECT_EQ(d.Regole().size(), 2u);
  // A delay of 90 stores 60.
  VelSettings ritardo(d);
  // The value comes in as JSON, as it would from an edited file, and not through the setter. 60
  // seconds is what must arrive in the destination.
  ASSERT_TRUE(VelJson::LeggiIn(R"({"RitardoInvioSecondi": 90})", ritardo));
  VelConfigurazione::Applica(ritardo, d);
  EXPECT_EQ(d.RitardoInvioSecondi(), 60);
}
