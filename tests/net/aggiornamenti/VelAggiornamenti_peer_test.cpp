// The update service end to end: a signed list and packages served by Python's HTTP file server,
// a key pair made at test time, and the outcomes of each check.

#include "net/aggiornamenti/VelAggiornamenti.h"

#include <gtest/gtest.h>

#include "foundation/app/VelLog.h"
#include "foundation/base/WLog.h"
#include "net/aggiornamenti/WAggiornamento.h"
#include "tests/net/aggiornamenti/StrumentiAggiornamento.h"
#include "tests/peers/Peer.h"
#include "tests/peers/ServerCartella.h"
#include "tests/support/VelTest.h"

namespace velaggiornamenti_peer_test {

namespace fs = std::filesystem;

using strumentiaggiornamento::Strumento;

// Publishes signed update lists on a local HTTP server and compares what the update service
// returns for each. SetUp makes the key pair, the served packages and a program folder with an old
// executable; a test then publishes a list, builds a service bound to its address and public key,
// and runs a check. Site, cache and program folder lie under one temporary directory, so a test
// can change what is served or cached between two checks. A list must be published before the
// check that should see it.
class VelAggiornamentiPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_RICHIEDI_PEER(strumentiaggiornamento::Disponibili(), "python3 with python3-cryptography");
    // The tool leaves the private key in the file, where Pubblica finds it for signing, and prints
    // the public key, which Servizio hands to the service.
    pubblica_ = Strumento({"chiave", (dir_ / "privata.pem").string()});
    fs::create_directories(sito_ / "pacchetti");
    fs::create_directories(prog_);
    veltest::ScriviFile(prog_ / "Velastro", "vecchia");
    server_ = std::make_unique<velpeer::ServerCartella>(sito_);
    ASSERT_TRUE(server_->Pronto());
    // Pubblica reads the size and hash of these files, so its `tipo` must be one of the two made
    // here.
    for (const char* tipo : {"buono", "senza-cartella"}) {
      fs::path p = sito_ / "pacchetti" / (std::string(tipo) + ".tar.gz");
      Strumento({"pacchetto", tipo, p.string()});
    }
  }

  // Publishes a list of version `versione` with one package of `tipo` for `piattaforma`.
  void Pubblica(const std::string& versione, const std::string& piattaforma, const std::string& tipo = "buono") {
    fs::path p = sito_ / "pacchetti" / (tipo + ".tar.gz");
    // Size and hash are taken from the package itself, so the list agrees with what is served. The
    // package address is relative to the list.
    std::string lista = R"({"versione": ")" + versione + R"(", "note": {"it": "novita'", "en": "news"},
      "pacchetti": [{"url": "pacchetti/)" + tipo + R"(.tar.gz", "piattaforma": ")" + piattaforma +
                        R"(", "sha256": ")" + WAggiornamento::Sha256(p) + R"(", "byte": )" +
                        std::to_string(fs::file_size(p)) + "}]}";
    veltest::ScriviFile(sito_ / "elenco.json", lista);
    // The signature covers the bytes on disk, so the list has to be written first; otherwise the
    // previous list would be signed.
    veltest::ScriviFile(sito_ / "elenco.json.sig", Strumento({"firma", (dir_ / "privata.pem").string(),
                                                               (sito_ / "elenco.json").string()}));
  }

  // Each call gives a new service over the same cache folder, which is how the tests imitate a
  // restart.
  std::unique_ptr<VelAggiornamenti> Servizio(const std::string& versione = "1.0.0") {
    auto s = std::make_unique<VelAggiornamenti>((dir_ / "cache").string(), versione, server_->Url("/elenco.json"),
                                                pubblica_);
    s->ImpostaPiattaforma("linux-x64");
    s->ImpostaCartellaProgramma(prog_.string());
    return s;
  }

  veltest::CartellaTemporanea dir_;
  // Built from dir_, so dir_ must be declared above. Members are destroyed in reverse order, which
  // also ends the server before its folder goes.
  fs::path sito_ = dir_ / "sito";
  fs::path prog_ = dir_ / "programma" / "Velastro";
  std::string pubblica_;
  std::unique_ptr<velpeer::ServerCartella> server_;
};

using Esito = VelEsitoAggiornamento;

TEST_F(VelAggiornamentiPeer, Esiti) {
  auto s = Servizio();
  int eventi = 0;
  s->DiventatoPronto.Iscrivi([&](const VelAggiornamentoPronto&) { ++eventi; });

  Pubblica("1.0.0", "linux-x64");
  EXPECT_EQ(s->ControllaAsync("it"), (VelControlloAggiornamenti{Esito::Aggiornato, "1.0.0", "", ""}));
  // A leading v and a pre-release suffix on the running number do not make an update: 1.0.0-rc.1
  // is not newer than 1.0.0.
  Pubblica("v1.0.0-rc.1", "linux-x64");
  EXPECT_EQ(s->ControllaAsync("it").Esito, Esito::Aggiornato);

  // The version is newer but has no package for linux-x64, so the user is only told. The notes
  // have no "fr" text and fall back to "en".
  Pubblica("2.0.0", "linux-arm64");
  EXPECT_EQ(s->ControllaAsync("fr"), (VelControlloAggiornamenti{Esito::SoloAvviso, "2.0.0", "news", ""}));

  // The upper-case platform must still match linux-x64: the same list reaches Pronto below once
  // the program folder is usable. Until then the missing folder alone holds the outcome at
  // SoloAvviso.
  Pubblica("2.0.0", "LINUX-X64");
  s->ImpostaCartellaProgramma(std::nullopt);
  EXPECT_EQ(s->ControllaAsync("it"), (VelControlloAggiornamenti{Esito::SoloAvviso, "2.0.0", "novita'", ""}));
  // A program folder whose parent accepts no new files (not even from the superuser).
  s->ImpostaCartellaProgramma("/proc/sys/kernel");
  EXPECT_EQ(s->ControllaAsync("it").Esito, Esito::SoloAvviso);
  s->ImpostaCartellaProgramma(prog_.string());

  EXPECT_EQ(s->ControllaAsync("it"), (VelControlloAggiornamenti{Esito::Pronto, "2.0.0", "novita'", ""}));
  // The checks that ended in SoloAvviso raised no event; only the one that reached Pronto did.
  EXPECT_EQ(eventi, 1);
  auto pronto = s->Pronto();
  ASSERT_TRUE(pronto.has_value());
  fs::path nuova = dir_ / "cache" / "2.0.0" / "estratto" / "Velastro";
  EXPECT_EQ(*pronto, (VelAggiornamentoPronto{"2.0.0", "novita'", (nuova / "Velastro").string(), nuova.string()}));
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "2.0.0" / "buono.tar.gz"));
  EXPECT_EQ(pronto->ToString().rfind("VelAggiornamentoPronto { Versione = 2.0.0, Note = novita', Eseguibile = ", 0), 0u);

  // A second check with the same list: ready again, with nothing fetched but the list.
  fs::rename(sito_ / "pacchetti" / "buono.tar.gz", dir_ / "buono.tar.gz");
  // The package has just been moved off the site, so a new download would fail and the outcome
  // would not be Pronto.
  EXPECT_EQ(s->ControllaAsync("it"), (VelControlloAggiornamenti{Esito::Pronto, "2.0.0", "novita'", ""}));
  // Being ready again for the same version does not raise the event a second time.
  EXPECT_EQ(eventi, 1);

  // After a restart the cached package is found again and unpacked without a download.
  auto dopo = Servizio();
  // This service remembers nothing of the earlier checks and the site still lacks the package, so
  // Pronto can only come from the cached file.
  EXPECT_EQ(dopo->ControllaAsync("it").Esito, Esito::Pronto);

  // A cached package of the right size but another SHA-256 is downloaded again.
  fs::rename(dir_ / "buono.tar.gz", sito_ / "pacchetti" / "buono.tar.gz");
  std::string buono = veltest::LeggiFile(sito_ / "pacchetti" / "buono.tar.gz");
  std::string guasto = buono;
  // Flipping one bit keeps the length, so a comparison of sizes alone would accept the damaged
  // file.
  guasto[guasto.size() / 2] ^= 0x20;
  veltest::ScriviFile(dir_ / "cache" / "2.0.0" / "buono.tar.gz", guasto);
  auto terzo = Servizio();
  EXPECT_EQ(terzo->ControllaAsync("it").Esito, Esito::Pronto);
  EXPECT_EQ(veltest::LeggiFile(dir_ / "cache" / "2.0.0" / "buono.tar.gz"), buono);

  // A package without the program folder at its top.
  Pubblica("3.0.0", "linux-x64", "senza-cartella");
  // The list itself was valid, so version and notes are reported along with the error; with a bad
  // signature both stay empty.
  EXPECT_EQ(s->ControllaAsync("it"),
            (VelControlloAggiornamenti{Esito::Errore, "3.0.0", "novita'", "il pacchetto non contiene Velastro"}));
}

TEST_F(VelAggiornamentiPeer, FirmaNonValidaERegistro) {
  fs::path log = dir_ / "log" / "velastro.log";
  VelLog::Avvia(log.string(), false);
  Pubblica("2.0.0", "linux-x64");
  // The extra line feed leaves the JSON readable but changes the signed bytes, so only the
  // signature check can refuse it.
  veltest::ScriviFile(sito_ / "elenco.json", veltest::LeggiFile(sito_ / "elenco.json") + "\n");
  auto s = Servizio();
  EXPECT_EQ(s->ControllaAsync("it"), (VelControlloAggiornamenti{Esito::Errore, "", "",
                                                                "firma dell'elenco degli aggiornamenti non valida"}));
  // No list at all: the client's HTTP error.
  fs::remove(sito_ / "elenco.json");
  auto e = s->ControllaAsync("it");
  EXPECT_EQ(e.Esito, Esito::Errore);
  EXPECT_FALSE(e.Messaggio.empty());
  WLog::Quit();
  std::string testo = veltest::LeggiFile(log);
  EXPECT_NE(testo.find("controllo degli aggiornamenti non riuscito: WAggiornamentoException firma dell'elenco "
                       "degli aggiornamenti non valida"),
            std::string::npos)
      << testo;
  EXPECT_NE(testo.find("controllo degli aggiornamenti non riuscito: WHttpException "), std::string::npos) << testo;
}

TEST_F(VelAggiornamentiPeer, AvviaInstallazioneEPulisci) {
  auto s = Servizio();
  // Nothing has been checked yet, so there is no ready update to install.
  EXPECT_FALSE(s->AvviaInstallazione());
  Pubblica("2.0.0", "linux-x64");
  ASSERT_EQ(s->ControllaAsync("it").Esito, Esito::Pronto);
  // The packaged executable is a small script that ignores its arguments.
  EXPECT_TRUE(s->AvviaInstallazione());

  fs::path cache = dir_ / "cache";
  // Around the running 1.0.0: an older version, the same one, its pre-release, a newer one and a
  // name that is not a version.
  for (const char* d : {"0.9.0", "1.0.0", "1.0.0-beta.1", "2.0.0", "tmp"}) fs::create_directories(cache / d / "x");
  veltest::ScriviFile(cache / "0.5.0", "un file");
  // Goes by version and removes only folders not newer than 1.0.0. The plain file 0.5.0 stays
  // although its name is an older version.
  s->Pulisci();
  EXPECT_FALSE(fs::exists(cache / "0.9.0"));
  EXPECT_FALSE(fs::exists(cache / "1.0.0"));
  EXPECT_FALSE(fs::exists(cache / "1.0.0-beta.1"));
  EXPECT_TRUE(fs::exists(cache / "2.0.0"));
  EXPECT_TRUE(fs::exists(cache / "tmp"));
  EXPECT_TRUE(fs::exists(cache / "0.5.0"));
}

TEST(VelAggiornamentiPiattaforma, DallArchitetturaDellaBuild) {
#if defined(__x86_64__)
  EXPECT_EQ(VelAggiornamenti::PiattaformaCorrente(), "linux-x64");
#elif defined(__aarch64__)
  EXPECT_EQ(VelAggiornamenti::PiattaformaCorrente(), "linux-arm64");
#endif
  EXPECT_EQ(VelAggiornamenti::EseguibileIn("/opt/Velastro"), "/opt/Velastro/Velastro");
  EXPECT_EQ(VelAggiornamenti::NomeNelPacchetto(), "Velastro");
  auto c = VelAggiornamenti::CartellaProgrammaCorrente();
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(fs::exists(fs::path(*c)));
  {
    veltest::VariabileAmbiente v("VELASTRO_AGGIORNAMENTI", "https://prova.invalid/x.json");
    EXPECT_EQ(VelAggiornamenti::IndirizzoPredefinito(), "https://prova.invalid/x.json");
  }
  veltest::VariabileAmbiente v("VELASTRO_AGGIORNAMENTI", "");
  EXPECT_EQ(VelAggiornamenti::IndirizzoPredefinito().rfind("https://", 0), 0u);
  // The same length that FirmaDellElenco expects of a P-256 public key made by the tool.
  EXPECT_EQ(VelAggiornamenti::ChiavePredefinita().size(), 124u);
}

}  // namespace velaggiornamenti_peer_test
