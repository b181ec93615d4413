// A JMAP synchronisation killed with SIGKILL while it downloads: the engine runs in a child process
// (this program, re-run on a hidden test) that is killed at random points; the engine opened again
// on the same profile must complete its next synchronisation with every server email stored once,
// and its id map must agree with the archive.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/jmap/WJmapClient.h"
#include "mail/store/WMailStore.h"
#include "net/http/WHttp.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Cyrus.h"
#include "tests/peers/Peer.h"

namespace velpostajmapcrash_test {

VelAccount AccountCrash(const std::string& sessione) {
  VelAccount a = velpostaprova::NuovoAccount("crash@esempio.test", sessione);
  a.Protocollo = VelProtocollo::Jmap;
  a.Utente = velpeer::CyrusProva::kUtente;
  a.Id = "jcrash";
  return a;
}

// The child's synchronisation: the profile folder and the session address come in the environment.
TEST(DISABLED_VelPostaJmapFiglio, Sincronizza) {
  const char* cartella = std::getenv("VELJMAP_PROFILO");
  const char* sessione = std::getenv("VELJMAP_SESSIONE");
  if (!cartella || !sessione) GTEST_SKIP() << "run only by VelPostaJmapCrash";
  velpostaprova::SegretiProva segreti;
  const std::filesystem::path dir = cartella;
  VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti);
  const VelAccount a = AccountCrash(sessione);
  posta.Salva(a, velpeer::CyrusProva::kPassword);
  posta.SincronizzaAsync(*posta.AccountDaId(a.Id), {});
  ASSERT_FALSE(posta.Problema(a.Id).has_value()) << *posta.Problema(a.Id);
}

class VelPostaJmapCrash : public velpeer::ProvaConCyrus {
 protected:
  // Message files in the archive (what the child has stored so far).
  size_t FileMessaggi() const {
    size_t n = 0;
    std::error_code ec;
    const auto radice = profilo_.Percorso() / "posta";
    if (!std::filesystem::exists(radice)) return 0;
    for (auto i = std::filesystem::recursive_directory_iterator(radice, ec); !ec && i != decltype(i)(); i.increment(ec))
      if (i->path().extension() == ".eml") ++n;
    return n;
  }

  // Runs the child; when `uccidiA` is given, kills its process group as soon as the archive holds
  // that many message files (the child is then in the middle of its listing). True when killed.
  bool Figlio(std::optional<size_t> uccidiA) {
    velpeer::Processo p({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                         "--gtest_filter=DISABLED_VelPostaJmapFiglio.Sincronizza"},
                        {{"VELJMAP_PROFILO", profilo_.Percorso().string()}, {"VELJMAP_SESSIONE", cyrus_->UrlSessione()}},
                        profilo_.Percorso() / "figlio.log");
    if (uccidiA) {
      for (;;) {
        if (p.Attendi(std::chrono::milliseconds(2))) return false;
        if (FileMessaggi() >= *uccidiA) break;
      }
      ::kill(-p.Pid(), SIGKILL);
      p.Attendi(std::chrono::seconds(30));
      return true;
    }
    auto fine = p.Attendi(std::chrono::minutes(5));
    EXPECT_TRUE(fine && WIFEXITED(*fine) && WEXITSTATUS(*fine) == 0)
        << veltest::LeggiFile(profilo_.Percorso() / "figlio.log");
    return false;
  }

  veltest::CartellaTemporanea profilo_;
};

TEST_F(VelPostaJmapCrash, UccisoAMetaNienteDoppiNientePersi) {
  WHttp http;
  WJmapClient server(http);
  server.ConnettiAsync(cyrus_->UrlSessione(), velpeer::CyrusProva::kUtente, velpeer::CyrusProva::kPassword);
  int volte = 5;
  if (const char* v = std::getenv("VELASTRO_JMAP_UCCISIONI")) volte = std::max(1, std::atoi(v));
  std::mt19937 caso(20261218);
  int numero = 0;
  auto aggiungi = [&](int quanti) {
    ASSERT_EQ(cyrus_->Riempi("INBOX", quanti, numero), "");
    numero += quanti;
  };
  aggiungi(100);
  Figlio(std::nullopt);
  int uccisi = 0;
  for (int i = 0; i < volte; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    aggiungi(100);
    // Some mail leaves the server too, so the killed pass also has removals to carry out.
    auto [sulServer, stato] = server.TuttiAsync();
    for (size_t k = 0; k < 5 && k < sulServer.size(); ++k) server.EliminaAsync(sulServer[sulServer.size() - 1 - k].Id);
    // Killed after a random number of the 100 new messages were stored.
    std::uniform_int_distribution<size_t> punto(1, 95);
    if (Figlio(FileMessaggi() + punto(caso))) ++uccisi;

    // The restart, here, and its synchronisation, which completes.
    velpostaprova::SegretiProva segreti;
    VelPosta posta(profilo_.Percorso() / "config" / "accounts.json", profilo_.Percorso() / "posta", segreti);
    auto account = posta.AccountDaId("jcrash");
    ASSERT_TRUE(account);
    segreti.Salva(account->ChiaveSegreto(), velpeer::CyrusProva::kPassword);
    posta.SincronizzaAsync(*account, {});
    ASSERT_FALSE(posta.Problema("jcrash").has_value()) << *posta.Problema("jcrash");

    std::set<std::string> attesi;
    for (const auto& e : server.TuttiAsync().first) attesi.insert(e.Id);
    auto mappa = posta.Mappa(*account);
    std::set<std::string> locali;
    std::set<uint32_t> uid;
    const auto record = posta.Archivio().Tabella().Tutti();
    for (const auto& r : record) {
      ASSERT_NE(r.Uid, 0u);
      EXPECT_TRUE(uid.insert(r.Uid).second) << "uid " << r.Uid << " twice";
      auto id = mappa->Id(r.Uid);
      ASSERT_TRUE(id) << "uid " << r.Uid << " without a remote id";
      EXPECT_TRUE(locali.insert(*id).second) << *id << " stored twice";
      EXPECT_LT(r.Uid, mappa->Prossimo());
    }
    EXPECT_EQ(locali, attesi);
    // The map names nothing that the archive lacks.
    EXPECT_EQ(mappa->Dimensione(), record.size());
  }
  // Nearly every kill lands inside the listing (a child that ends first proves nothing but harms nothing).
  EXPECT_GT(uccisi, volte / 2);
}

}  // namespace velpostajmapcrash_test
