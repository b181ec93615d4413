// The real program killed (SIGKILL) at moments spread over its start-up: the settings file and the
// archive come through untouched, and the next start runs normally (the lock left behind does not
// keep it out). VELASTRO_PROVE_UCCISIONI sets the number of kills (8 by default).

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "engine/posta/VelPosta.h"
#include "foundation/app/VelSettings.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/app/support/VelProgrammaUcciso.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace avviouciso_test {

using velprogrammaucciso::Programma;
using velprogrammaucciso::SegretiVuoti;

int32_t Contati(const std::filesystem::path& profilo, std::vector<std::string>* corpi = nullptr) {
  SegretiVuoti s;
  VelPosta posta(profilo / "config/accounts.json", profilo / "dati/posta", s);
  const int32_t n = posta.Archivio().Tabella().Conteggio();
  if (corpi)
    for (int32_t id = 1; id <= n; ++id) corpi->push_back(posta.Archivio().Leggi(id));
  posta.Dispose();
  return n;
}

TEST(AvvioUcciso, UnaUccisioneDuranteLAvvioNonPerdeNiente) {
  veltest::CartellaTemporanea dir;
  const std::filesystem::path profilo = dir.Percorso();
  std::filesystem::create_directories(profilo / "config");
  VelSettings s;
  s.ImpostaIntervalloControlloMinuti(17);
  s.ImpostaFirma("Saluti");
  s.Salva((profilo / "config/settings.json").string());
  const std::string impostazioni = veltest::LeggiFile(profilo / "config/settings.json");
  {
    SegretiVuoti sg;
    VelPosta posta(profilo / "config/accounts.json", profilo / "dati/posta", sg);
    for (int i = 0; i < 40; ++i) {
      const std::string m = "From: a@esempio.test\r\nSubject: messaggio " + std::to_string(i) +
                            "\r\nDate: Mon, 09 Mar 2026 10:00:00 +0000\r\n\r\ncorpo " + std::to_string(i) + "\r\n";
      (void)posta.Archivio().Salva("locale", {"INBOX"}, m, 0, WMailFlags::Nessuno, true);
    }
    posta.Dispose();
  }
  std::vector<std::string> corpi;
  const int32_t totale = Contati(profilo, &corpi);
  ASSERT_EQ(totale, 40);

  int prove = 8;
  if (const char* v = std::getenv("VELASTRO_PROVE_UCCISIONI")) prove = std::max(1, std::atoi(v));
  const std::map<std::string, std::string> ambiente{{"VELASTRO_PROFILO", profilo.string()},
                                                    {"QT_QPA_PLATFORM", "offscreen"},
                                                    {"XDG_CONFIG_HOME", (profilo / "xdg").string()}};
  for (int i = 0; i < prove; ++i) {
    // Kill points spread over the first second and a half, where the start-up does its work.
    const auto ritardo = std::chrono::milliseconds(1500 * i / prove);
    velpeer::Processo p({Programma()}, ambiente);
    std::this_thread::sleep_for(ritardo);
    ::kill(p.Pid(), SIGKILL);
    (void)p.Termina();
    EXPECT_EQ(veltest::LeggiFile(profilo / "config/settings.json"), impostazioni) << "uccisione " << i;
    EXPECT_FALSE(std::filesystem::exists(profilo / "config/settings.json.bak")) << "uccisione " << i;
    std::vector<std::string> dopo;
    const int32_t contati = Contati(profilo, &dopo);
    EXPECT_EQ(contati, totale) << "uccisione " << i << "\n"
                               << (contati == totale ? std::string() : veltest::LeggiFile(profilo / "dati/log/velastro.log"));
    EXPECT_EQ(dopo, corpi) << "uccisione " << i;
  }
  // A normal start afterwards: not kept out by a lock left behind, and it ends cleanly.
  ASSERT_TRUE(velprogrammaucciso::AvvioIntero(ambiente, std::chrono::minutes(2)));
  const std::string registro = veltest::LeggiFile(profilo / "dati/log/velastro.log");
  EXPECT_NE(registro.find("avvio: elenco pronto in "), std::string::npos);
  EXPECT_EQ(VelSettings::Carica((profilo / "config/settings.json").string()).IntervalloControlloMinuti(), 17);
}

TEST(AvvioUcciso, UnSecondoAvvioCedeERiavvioAspettaIlLucchetto) {
  veltest::CartellaTemporanea dir;
  const std::filesystem::path profilo = dir.Percorso();
  const std::map<std::string, std::string> ambiente{{"VELASTRO_PROFILO", profilo.string()},
                                                    {"QT_QPA_PLATFORM", "offscreen"},
                                                    {"XDG_CONFIG_HOME", (profilo / "xdg").string()}};
  const auto registro = profilo / "dati/log/velastro.log";
  auto conta = [&](const std::string& testo) {
    const std::string r = std::filesystem::exists(registro) ? veltest::LeggiFile(registro) : "";
    size_t n = 0;
    for (size_t p = r.find(testo); p != std::string::npos; p = r.find(testo, p + 1)) ++n;
    return n;
  };
  velpeer::Processo primo({Programma()}, ambiente);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return conta("avvio: elenco pronto in ") == 1; }, std::chrono::minutes(2)));

  // A second start hands over to the running one and ends.
  velpeer::Processo secondo({Programma()}, ambiente);
  const auto esito = secondo.Attendi(std::chrono::minutes(2));
  ASSERT_TRUE(esito.has_value());
  EXPECT_TRUE(WIFEXITED(*esito) && WEXITSTATUS(*esito) == 0) << *esito;
  EXPECT_EQ(conta("Velastro è già aperto su questo archivio: portata in primo piano la finestra esistente"), 1u);
  EXPECT_TRUE(primo.Vivo());

  // A restart waits for the lock: it starts once the first has gone.
  auto conChiusura = ambiente;
  conChiusura["VELASTRO_CHIUDI_DOPO_AVVIO"] = "1";
  velpeer::Processo riavvio({Programma(), "--riavvio"}, conChiusura);
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return conta(" avviato \u00B7 ") == 3; }, std::chrono::minutes(2)));
  // Meanwhile it keeps trying instead of giving up after one try (a slow machine only weakens this).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(riavvio.Vivo());
  EXPECT_EQ(conta("avvio: elenco pronto in "), 1u);
  ::kill(primo.Pid(), SIGKILL);
  (void)primo.Termina();
  const auto esitoRiavvio = riavvio.Attendi(std::chrono::minutes(2));
  ASSERT_TRUE(esitoRiavvio.has_value());
  EXPECT_TRUE(WIFEXITED(*esitoRiavvio) && WEXITSTATUS(*esitoRiavvio) == 0) << *esitoRiavvio;
  EXPECT_EQ(conta("avvio: elenco pronto in "), 2u);
}

}  // namespace avviouciso_test
