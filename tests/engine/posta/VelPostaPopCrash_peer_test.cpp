// A POP3 download killed with SIGKILL at random points: the engine runs in a child process (this
// program, re-run on a hidden test) that is killed while it takes and deletes an account's mail; the
// engine opened again on the same profile must then complete its next pass with every message the
// server was given in the archive exactly once, byte for byte, and none left on the server.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/pop3/WPop3Client.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaCrashProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/Peer.h"

namespace velpostapopcrash_test {

const char* kIndirizzoPopCrash = "popcrash@esempio.test";

// The child's pass: the profile folder and the server's port come in the environment.
TEST(DISABLED_VelPostaPopFiglio, Giro) {
  const char* cartella = std::getenv("VELPOP_PROFILO");
  const char* porta = std::getenv("VELPOP_PORTA");
  if (!cartella || !porta) GTEST_SKIP() << "run only by VelPostaPopCrash";
  velpostaprova::SegretiProva segreti;
  const std::filesystem::path dir = cartella;
  VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti);
  VelAccount a = velpostaprova::NuovoAccount(kIndirizzoPopCrash, "127.0.0.1");
  a.Id = "popcrash";
  a.Protocollo = VelProtocollo::Pop3;
  a.Utente = velpeer::DovecotProva::kUtente;
  a.Sicurezza = WImapSicurezza::Nessuna;
  a.PortaImap = std::atoi(porta);
  a.LasciaSulServer = false;
  posta.Salva(a, velpeer::DovecotProva::kPassword);
  posta.SincronizzaTuttoAsync({}, false);
  ASSERT_FALSE(posta.Problema(a.Id).has_value()) << *posta.Problema(a.Id);
}

class VelPostaPopCrash : public ::testing::Test {
 protected:
  void SetUp() override { VEL_RICHIEDI_PEER(velpeer::DovecotProva::ConPop3(), "dovecot (dovecot-pop3d)"); }

  // Runs the child's pass; kills its process group after `uccidiDopo` when given. Returns the wait
  // status (nothing when killed).
  std::optional<int> Figlio(std::optional<std::chrono::milliseconds> uccidiDopo) {
    return velpostacrashprova::FiglioCrash(
        "DISABLED_VelPostaPopFiglio.Giro",
        {{"VELPOP_PROFILO", profilo_.Percorso().string()}, {"VELPOP_PORTA", std::to_string(dovecot_->PortaPop3())}},
        profilo_.Percorso() / "figlio.log", uccidiDopo);
  }

  // The unique ids the server lists now, read by a client of our own.
  size_t SulServer() {
    WPop3Client c;
    c.ConnettiAsync("127.0.0.1", dovecot_->PortaPop3(), WImapSicurezza::Nessuna);
    c.LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword);
    const size_t n = c.UidAsync().size();
    c.QuitAsync();
    return n;
  }

  std::unique_ptr<velpeer::DovecotProva> dovecot_;
  veltest::CartellaTemporanea profilo_;
};

TEST_F(VelPostaPopCrash, UccisoMentrePrendeNessunMessaggioPersoODoppio) {
  if (IsSkipped()) return;
  dovecot_ = std::make_unique<velpeer::DovecotProva>(true);
  int volte = 25;
  if (const char* v = std::getenv("VELASTRO_GIRO_UCCISIONI")) volte = std::max(1, std::atoi(v));
  std::mt19937 caso(20261220);
  std::map<std::string, velpostacrashprova::SulServerCrash> dati;  // every message given, by Message-ID
  int dati_n = 0;
  auto aggiungi = [&](int quanti) {
    velpostacrashprova::SeminaCrash(*dovecot_, "INBOX", dati_n, quanti, dati);
    dati_n += quanti;
  };
  int uccisi = 0;
  velpostacrashprova::UccisioniACaso(
      volte, caso, 40, 20, aggiungi, [this](auto punto) { return Figlio(punto); }, profilo_.Percorso() / "figlio.log",
      [&](int i) {
        // The restart (here, in this process) and its next pass, which completes.
        velpostaprova::SegretiProva segreti;
        VelPosta posta(profilo_.Percorso() / "config" / "accounts.json", profilo_.Percorso() / "posta", segreti);
        auto account = posta.AccountDaId("popcrash");
        ASSERT_TRUE(account);
        segreti.Salva(account->ChiaveSegreto(), velpeer::DovecotProva::kPassword);
        posta.SincronizzaTuttoAsync({}, false);
        ASSERT_FALSE(posta.Problema("popcrash").has_value()) << "round " << i << ": " << *posta.Problema("popcrash");
        auto& store = posta.Archivio();
        ASSERT_EQ(velpostacrashprova::ConfrontaCartella(store, store.Cartella(kIndirizzoPopCrash, {"INBOX"}), dati), "")
            << "round " << i;
        // Every message taken was deleted on the server, a deletion the kill cut short included.
        ASSERT_EQ(SulServer(), 0u) << "round " << i;
      },
      uccisi);
  if (HasFatalFailure()) return;
  // Most kill points fall inside a pass (the rest after it ended, which proves nothing but harms nothing).
  EXPECT_GT(uccisi, volte / 3);
}

}  // namespace velpostapopcrash_test
