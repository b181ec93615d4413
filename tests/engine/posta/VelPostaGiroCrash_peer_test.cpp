// A pass killed with SIGKILL at random points: the engine runs in a child process (this program,
// re-run on a hidden test) that is killed while it downloads; the engine opened again on the same
// profile must then complete its next pass with every server message in the archive exactly once,
// each stored file byte for byte the server's and with the server's flags.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaCrashProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/Peer.h"

namespace velpostagirocrash_test {

using velpostacrashprova::SeminaCrash;
using velpostacrashprova::SulServerCrash;

const char* kIndirizzoCrash = "crash@esempio.test";
const char* kCartelleCrash[] = {"INBOX", "Uno", "Due", "Tre"};

// The child's pass: the profile folder and the server's port come in the environment.
TEST(DISABLED_VelPostaGiroFiglio, Giro) {
  const char* cartella = std::getenv("VELGIRO_PROFILO");
  const char* porta = std::getenv("VELGIRO_PORTA");
  if (!cartella || !porta) GTEST_SKIP() << "run only by VelPostaGiroCrash";
  velpostaprova::SegretiProva segreti;
  const std::filesystem::path dir = cartella;
  VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti);
  VelAccount a = velpostaprova::NuovoAccount(kIndirizzoCrash, "127.0.0.1");
  a.Id = "crash";
  a.Utente = velpeer::DovecotProva::kUtente;
  a.Sicurezza = WImapSicurezza::Nessuna;
  a.PortaImap = std::atoi(porta);
  posta.Salva(a, velpeer::DovecotProva::kPassword);
  posta.SincronizzaTuttoAsync({}, false);
  ASSERT_FALSE(posta.Problema(a.Id).has_value()) << *posta.Problema(a.Id);
}

class VelPostaGiroCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_RICHIEDI_PEER(velpeer::DovecotProva::Programma().has_value(), "dovecot (dovecot-imapd)");
  }

  // Runs the child's pass; kills its process group after `uccidiDopo` when given. Returns the wait
  // status (nothing when killed).
  std::optional<int> Figlio(std::optional<std::chrono::milliseconds> uccidiDopo) {
    return velpostacrashprova::FiglioCrash(
        "DISABLED_VelPostaGiroFiglio.Giro",
        {{"VELGIRO_PROFILO", profilo_.Percorso().string()}, {"VELGIRO_PORTA", std::to_string(dovecot_->Porta())}},
        profilo_.Percorso() / "figlio.log", uccidiDopo);
  }

  std::unique_ptr<velpeer::DovecotProva> dovecot_;
  veltest::CartellaTemporanea profilo_;
};

TEST_F(VelPostaGiroCrash, Ucciso50VolteNessunMessaggioPersoODoppio) {
  if (IsSkipped()) return;
  dovecot_ = std::make_unique<velpeer::DovecotProva>();
  int volte = 50;
  if (const char* v = std::getenv("VELASTRO_GIRO_UCCISIONI")) volte = std::max(1, std::atoi(v));
  std::mt19937 caso(20261218);
  std::map<std::string, int> sulServer;
  std::map<std::string, std::map<std::string, SulServerCrash>> messaggiServer;  // by folder, Message-ID
  auto aggiungi = [&](int perCartella) {
    for (const char* c : kCartelleCrash) {
      SeminaCrash(*dovecot_, c, sulServer[c], perCartella, messaggiServer[c]);
      sulServer[c] += perCartella;
    }
  };
  int uccisi = 0;
  velpostacrashprova::UccisioniACaso(
      volte, caso, 60, 30, aggiungi, [this](auto punto) { return Figlio(punto); }, profilo_.Percorso() / "figlio.log",
      [&](int i) {
        // The restart (here, in this process) and its next pass, which completes and leaves every
        // server message here once.
        velpostaprova::SegretiProva segreti;
        VelPosta posta(profilo_.Percorso() / "config" / "accounts.json", profilo_.Percorso() / "posta", segreti);
        auto account = posta.AccountDaId("crash");
        ASSERT_TRUE(account);
        segreti.Salva(account->ChiaveSegreto(), velpeer::DovecotProva::kPassword);
        posta.SincronizzaTuttoAsync({}, false);
        ASSERT_FALSE(posta.Problema("crash").has_value()) << "round " << i << ": " << *posta.Problema("crash") << "\n"
                                                          << dovecot_->Registro();
        auto& store = posta.Archivio();
        std::map<std::string, std::multiset<std::string>> locali;
        for (const auto& r : store.Tabella().Tutti()) locali[r.Cartella].insert(r.MessageId);
        for (const char* c : kCartelleCrash) {
          std::multiset<std::string> attesi;
          for (int n = 0; n < sulServer[c]; ++n)
            attesi.insert(std::string(c) + "-" + std::to_string(n) + "@crash.test");
          const std::string cartella = store.Cartella(kIndirizzoCrash, {c});
          ASSERT_EQ(locali[cartella], attesi) << "round " << i << ", folder " << c;
          // Each stored file is the server's message byte for byte, with the server's flags: a file
          // cut short by the kill, or one whose flags were lost with it, does not pass.
          const auto& server = messaggiServer[c];
          int diversi = 0;
          std::string primi;  // the first few differences
          for (const auto& r : store.Tabella().Tutti()) {
            if (r.Cartella != cartella) continue;
            const auto& atteso = server.at(r.MessageId);
            const bool byteUguali = store.Leggi(r.Id) == atteso.Byte;
            const bool flagUguali = (r.Flag & ~WMailFlags::Allegati) == atteso.Flag;
            if (byteUguali && flagUguali) continue;
            if (++diversi <= 5)
              primi += "\n  " + r.MessageId + (byteUguali ? "" : ": stored file differs from the server's") +
                       (flagUguali ? ""
                                   : ": flags " + std::to_string(static_cast<uint32_t>(r.Flag)) + ", on the server " +
                                         std::to_string(static_cast<uint32_t>(atteso.Flag)));
          }
          ASSERT_EQ(diversi, 0) << "round " << i << ", folder " << c << primi;
        }
      },
      uccisi);
  if (HasFatalFailure()) return;
  // Most kill points fall inside a pass (the rest after it ended, which proves nothing but harms nothing).
  EXPECT_GT(uccisi, volte / 3);
}

}  // namespace velpostagirocrash_test
