// A news group's refresh killed (SIGKILL) at random points against INN on loopback: each restart
// finds every article it stored once, and the next refresh brings the rest, nothing twice and
// nothing lost. VELASTRO_PROVE_UCCISIONI sets the number of kills (12 by default).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaCrashProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Inn.h"
#include "tests/peers/Peer.h"

namespace velpostanewscrash_test {

constexpr const char* kGruppo = "local.uccisi";
constexpr const char* kServer = "eeeeeeeeeeee";

std::unique_ptr<VelPosta> Apri(const std::filesystem::path& dir, velpostaprova::SegretiProva& segreti) {
  return std::make_unique<VelPosta>(dir / "config" / "accounts.json", dir / "posta", segreti);
}

// Subject → how many times the group's folder holds it.
std::map<std::string, int> Oggetti(VelPosta& posta) {
  std::map<std::string, int> r;
  const std::string cartella = posta.CartellaGruppo(kGruppo);
  for (const auto& x : posta.Archivio().Tabella().Dove([&](const WMailRecord& m) { return m.Cartella == cartella; }))
    ++r[x.Oggetto];
  return r;
}

}  // namespace velpostanewscrash_test

// Run by the test below in a process of its own: one forced refresh of the profile's news servers.
TEST(DISABLED_NewsFiglio, Aggiorna) {
  using namespace velpostanewscrash_test;
  velpostaprova::SegretiProva segreti;
  auto posta = Apri(std::getenv("VELNEWS_PROFILO"), segreti);
  (void)posta->AggiornaNewsAsync(true, {});
  posta->Dispose();
}

TEST(VelPostaNewsCrash, UnAggiornamentoUccisoNonPerdeNeRaddoppiaGliArticoli) {
  using namespace velpostanewscrash_test;
  VEL_RICHIEDI_PEER(velpeer::InnProva::Disponibile(), "INN (inn2, run as root or news)");
  velpeer::InnProva inn(0, {kGruppo});
  veltest::CartellaTemporanea tmp;
  const std::filesystem::path dir = tmp.Percorso();
  {
    velpostaprova::SegretiProva segreti;
    auto posta = Apri(dir, segreti);
    VelServerNews s;
    s.Id = kServer;
    s.Host = "127.0.0.1";
    s.Porta = inn.Porta();
    s.Sicurezza = VelSicurezzaNews::Nessuna;
    s.Nome = "Anna Rossi";
    s.Email = "anna@esempio.test";
    ASSERT_EQ(posta->SalvaServerNewsAsync(s, std::nullopt, {}), std::nullopt);
    ASSERT_EQ(posta->IscrivitiAsync(kServer, kGruppo, {}), 0);
    posta->Dispose();
  }
  int prove = 12;
  if (const char* v = std::getenv("VELASTRO_PROVE_UCCISIONI")) prove = std::max(1, std::atoi(v));
  std::mt19937 caso(std::random_device{}());
  const auto registro = dir / "figlio.log";
  int pubblicati = 0;
  int uccisi = 0;
  // Within the first download's window (the newest 200) and a refresh's (the newest 1000), so that
  // every article published is one the refreshes must bring.
  velpostacrashprova::UccisioniACaso(
      prove, caso, 150, 60,
      [&](int quanti) {
        inn.Pubblica(kGruppo, quanti, pubblicati + 1);
        pubblicati += quanti;
      },
      [&](std::optional<std::chrono::milliseconds> uccidiDopo) {
        return velpostacrashprova::FiglioCrash("DISABLED_NewsFiglio.Aggiorna", {{"VELNEWS_PROFILO", dir.string()}},
                                               registro, uccidiDopo);
      },
      registro,
      [&](int giro) {
        SCOPED_TRACE("uccisione " + std::to_string(giro));
        velpostaprova::SegretiProva segreti;
        auto posta = Apri(dir, segreti);
        // What the killed refresh stored is there once.
        for (const auto& [oggetto, n] : Oggetti(*posta)) EXPECT_EQ(n, 1) << oggetto;
        // The next refresh brings the rest.
        (void)posta->AggiornaNewsAsync(true, {});
        const auto dopo = Oggetti(*posta);
        ASSERT_EQ(static_cast<int>(dopo.size()), pubblicati);
        for (int k = 1; k <= pubblicati; ++k) {
          const auto it = dopo.find("Articolo " + std::to_string(k));
          ASSERT_NE(it, dopo.end()) << k;
          EXPECT_EQ(it->second, 1) << k;
        }
        EXPECT_EQ(posta->ServerDiNews().at(0).Gruppi.at(0).Problema, std::nullopt);
        posta->Dispose();
      },
      uccisi);
  // The kills fell inside refreshes.
  EXPECT_GT(uccisi, 0);
}
