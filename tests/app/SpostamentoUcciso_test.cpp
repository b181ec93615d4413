// The archive move killed part way, then the real program started again: the mail ends up whole in
// the new folder, the settings name it, the booking is gone, and no message is left behind in the
// old folder. The kills are of two kinds: the mover stopped at each of its steps in a child (the
// state a kill of the program leaves), and the real program killed at random moments while its move
// window copies across file systems (VELASTRO_PROVE_UCCISIONI rounds, VELASTRO_SEME_UCCISIONI seed).

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "engine/posta/VelPosta.h"
#include "foundation/app/VelSettings.h"
#include "import/backup/VelFileSistema.h"
#include "import/backup/VelSpostaArchivio.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/import/ImportUccisa.h"
#include "tests/import/backup/BackupProva.h"
#include "tests/app/support/VelProgrammaUcciso.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace spostamentoucciso_test {

namespace fs = std::filesystem;

using velprogrammaucciso::Programma;
using velprogrammaucciso::SegretiVuoti;

// The bodies of the archive at `cartella`, in record order.
std::vector<std::string> Corpi(const fs::path& profilo, const fs::path& cartella) {
  SegretiVuoti s;
  VelPosta posta(profilo / "config/accounts.json", cartella, s);
  std::vector<std::string> corpi;
  const int32_t n = posta.Archivio().Tabella().Conteggio();
  for (int32_t id = 1; id <= n; ++id) corpi.push_back(posta.Archivio().Leggi(id));
  posta.Dispose();
  return corpi;
}

// A profile whose archive (at `archivio`, named in the settings) holds `messaggi` messages, with a
// move booked to `nuova` as the settings window books it.
void Prepara(const fs::path& profilo, const fs::path& archivio, const fs::path& nuova, int messaggi) {
  fs::create_directories(profilo / "config");
  VelSettings s;
  s.ImpostaCartellaArchivio(archivio.string());
  s.Salva((profilo / "config/settings.json").string());
  {
    SegretiVuoti sg;
    VelPosta posta(profilo / "config/accounts.json", archivio, sg);
    for (int i = 0; i < messaggi; ++i) {
      const std::string m = "From: a@esempio.test\r\nSubject: messaggio " + std::to_string(i) +
                            "\r\nDate: Mon, 09 Mar 2026 10:00:00 +0000\r\n\r\ncorpo " + std::to_string(i) + "\r\n";
      (void)posta.Archivio().Salva("locale", {i % 2 ? "INBOX" : "Archivio"}, m, 0, WMailFlags::Nessuno, true);
    }
    posta.Dispose();
  }
  VelSpostaArchivio::Prenota(profilo / "dati", archivio.string(), nuova.string());
}

std::map<std::string, std::string> Ambiente(const fs::path& profilo) {
  return {{"VELASTRO_PROFILO", profilo.string()},
          {"QT_QPA_PLATFORM", "offscreen"},
          {"XDG_CONFIG_HOME", (profilo / "xdg").string()}};
}

size_t Conta(const fs::path& profilo, const std::string& testo) {
  const fs::path registro = profilo / "dati/log/velastro.log";
  const std::string r = fs::exists(registro) ? veltest::LeggiFile(registro) : "";
  size_t n = 0;
  for (size_t p = r.find(testo); p != std::string::npos; p = r.find(testo, p + 1)) ++n;
  return n;
}

// Starts the program and lets it run until its main window has finished starting.
void AvviaFinoAllElenco(const fs::path& profilo) {
  const size_t prima = Conta(profilo, "avvio: elenco pronto in ");
  velpeer::Processo p({Programma()}, Ambiente(profilo));
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return Conta(profilo, "avvio: elenco pronto in ") > prima; },
                                         std::chrono::minutes(2)))
      << veltest::LeggiFile(profilo / "dati/log/velastro.log");
  ::kill(p.Pid(), SIGKILL);
  (void)p.Termina();
}

// The whole archive in `nuova`, named by the settings, nothing of it left in `vecchia`.
void ControllaSpostato(const fs::path& profilo, const fs::path& vecchia, const fs::path& nuova,
                       const std::vector<std::string>& corpi) {
  EXPECT_EQ(VelSettings::Carica((profilo / "config/settings.json").string()).CartellaArchivio(), nuova.string());
  EXPECT_FALSE(VelSpostaArchivio::InAttesa(profilo / "dati"));
  EXPECT_FALSE(fs::exists(nuova / VelSpostaArchivio::NomeSegno));
  EXPECT_EQ(Corpi(profilo, nuova), corpi);
  for (const auto& v : velbackup_detail::Elenca(vecchia, velbackup_detail::FileDiBlocco))
    ADD_FAILURE() << "left in the old folder: " << v.Relativo;
}

// The mover stopped at each kind of step it has (the first file, one in the middle, the last,
// the verified mark, a removed source, the clean-up) and after its end, before the window stored
// the new folder: each time the next start of the program ends with the move done.
void OgniPasso(const fs::path& baseNuova) {
  // The steps of one whole run, by name.
  std::vector<std::string> passi;
  {
    veltest::CartellaTemporanea t;
    Prepara(t.Percorso(), t / "dati/posta", baseNuova / "conta", 6);
    velbackup_detail::PuntoProva = [&](std::string_view nome) { passi.emplace_back(nome); };
    ASSERT_EQ(VelSpostaArchivio::Esegui(*VelSpostaArchivio::InAttesa(t / "dati")), std::nullopt);
    velbackup_detail::PuntoProva = nullptr;
    fs::remove_all(baseNuova / "conta");
  }
  std::vector<int> scelti{-1};  // -1: the run ended, the window never stored the folder
  auto primo = [&](const std::string& nome) {
    for (size_t i = 0; i < passi.size(); ++i)
      if (passi[i] == nome) return static_cast<int>(i);
    return -1;
  };
  auto ultimo = [&](const std::string& nome) {
    for (size_t i = passi.size(); i-- > 0;)
      if (passi[i] == nome) return static_cast<int>(i);
    return -1;
  };
  for (int p : {primo("segno"), primo("file"), (primo("file") + ultimo("file")) / 2, ultimo("file"),
                primo("verificato"), primo("sorgente-tolta"), primo("pulito")})
    if (p >= 0 && std::find(scelti.begin(), scelti.end(), p) == scelti.end()) scelti.push_back(p);

  for (int passo : scelti) {
    SCOPED_TRACE("killed at step " + std::to_string(passo) + (passo >= 0 ? " (" + passi[passo] + ")" : ""));
    veltest::CartellaTemporanea t;
    const fs::path profilo = t.Percorso(), vecchia = profilo / "dati/posta";
    const fs::path nuova = baseNuova / ("nuova-" + std::to_string(passo + 1));
    Prepara(profilo, vecchia, nuova, 6);
    const auto corpi = Corpi(profilo, vecchia);
    ASSERT_EQ(corpi.size(), 6u);
    const auto prenotata = *VelSpostaArchivio::InAttesa(profilo / "dati");
    const bool ucciso = backupprova::UccisoAlPasso(passo < 0 ? 1 << 30 : passo, [&] {
      if (VelSpostaArchivio::Esegui(prenotata)) _exit(4);
    });
    EXPECT_EQ(ucciso, passo >= 0);
    AvviaFinoAllElenco(profilo);
    ControllaSpostato(profilo, vecchia, nuova, corpi);
    // Another start changes nothing.
    AvviaFinoAllElenco(profilo);
    ControllaSpostato(profilo, vecchia, nuova, corpi);
    std::error_code ec;
    fs::remove_all(nuova, ec);
  }
}

TEST(SpostamentoUcciso, UnoSpostamentoUccisoAOgniPassoSiCompletaAlRiavvio) {
  veltest::CartellaTemporanea base;
  OgniPasso(base.Percorso());
}

TEST(SpostamentoUcciso, UnaCopiaSuUnAltroDiscoUccisaAOgniPassoSiCompletaAlRiavvio) {
  backupprova::CartellaAltroDisco disco;
  if (disco.Percorso().empty()) GTEST_SKIP() << "no second file system (/dev/shm)";
  OgniPasso(disco.Percorso());
}

// The real program killed at random moments while its move window copies the archive onto another
// file system (every copy flushed: the run takes long enough to be hit), started again each time
// the booking is still there.
TEST(SpostamentoUcciso, IlProgrammaUccisoDuranteLoSpostamentoNonPerdeNiente) {
  backupprova::CartellaAltroDisco disco;
  if (disco.Percorso().empty()) GTEST_SKIP() << "no second file system (/dev/shm)";
  veltest::CartellaTemporanea t;
  // The archive on the memory file system, the new folder on the disk: every copy is flushed there.
  const fs::path profilo = t.Percorso(), vecchia = disco.Percorso() / "posta", nuova = profilo / "nuova";
  Prepara(profilo, vecchia, nuova, 150);
  const auto corpi = Corpi(profilo, vecchia);
  ASSERT_EQ(corpi.size(), 150u);
  int prove = 4;
  if (const char* v = std::getenv("VELASTRO_PROVE_UCCISIONI")) prove = std::max(1, std::atoi(v));
  std::mt19937 caso(importuccisa::Seme());
  int colpite = 0;
  for (int i = 0; i < prove && VelSpostaArchivio::InAttesa(profilo / "dati"); ++i) {
    velpeer::Processo p({Programma()}, Ambiente(profilo));
    // Waits for the move to be under way: its mark in the new folder, or the program done with it.
    const bool iniziato = veltest::AttendiCondizione(
        [&] { return fs::exists(nuova / VelSpostaArchivio::NomeSegno) || !VelSpostaArchivio::InAttesa(profilo / "dati"); },
        std::chrono::minutes(2));
    ASSERT_TRUE(iniziato) << veltest::LeggiFile(profilo / "dati/log/velastro.log");
    ::usleep(std::uniform_int_distribution<useconds_t>(0, 150'000)(caso));
    ::kill(p.Pid(), SIGKILL);
    (void)p.Termina();
    if (fs::exists(nuova / VelSpostaArchivio::NomeSegno)) ++colpite;
  }
  std::printf("killed part way: %d of %d starts\n", colpite, prove);
  ::testing::Test::RecordProperty("uccisioni_a_meta", std::to_string(colpite));
  AvviaFinoAllElenco(profilo);
  ControllaSpostato(profilo, vecchia, nuova, corpi);
}

}  // namespace spostamentoucciso_test
