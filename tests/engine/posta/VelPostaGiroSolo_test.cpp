// The synchronisation pass family on its own: a local archive, the gate and a stand-in for its
// neighbours (one POP3 account whose download waits until the test lets it go, the status line,
// the outbox), without the engine object.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/posta/IVelModificheGiro.h"
#include "engine/posta/IVelViciniGiro.h"
#include "engine/posta/VelCancello.h"
#include "engine/posta/VelPostaGiro.h"
#include "foundation/app/Testi.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WTempo.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/support/VelTest.h"

using namespace std::chrono_literals;

namespace velpostagirosolo_test {

// The neighbours as a test sets them: one enabled POP3 account whose download blocks until the
// test opens the latch or the pass's token stops (then it ends as a cancellation); every call is
// recorded.
struct Vicini final : IVelViciniGiro {
  std::vector<std::shared_ptr<const VelAccount>> Account() override { return {account}; }
  void Notifica(const std::string& testo) override {
    std::lock_guard lk(m);
    stati.push_back(testo);
  }
  void SegnaProblema(const VelAccount&, const std::optional<std::string>& testo) override {
    std::lock_guard lk(m);
    problemi.push_back(testo);
  }
  void SegnaScartate(const VelAccount&, const std::vector<std::string>&) override {}
  std::string Spiega(const WErrore& errore, const VelAccount&) override { return errore.Messaggio(); }
  std::unique_ptr<WImapClient> NuovoClient(const VelAccount&) override {
    throw WOperazioneNonValida("nessun server IMAP in questa prova");
  }
  void AutenticaAsync(WImapClient&, const VelAccount&, const std::string&, std::stop_token) override {}
  bool ErroreDiRete(const WErrore&) override { return false; }
  void SincronizzaPopAsync(const VelAccount&, const std::string& segreto, std::stop_token st) override {
    EXPECT_EQ(segreto, "segreta");
    ++scarichi;
    std::unique_lock lk(m);
    if (!cv.wait(lk, st, [&] { return aperto; })) throw WAnnullato("operazione annullata");
  }
  void InviaInUscitaAsync(std::stop_token) override { ++uscite; }
  void InterrompiIndicizzazione() override { ++indicizzazioniInterrotte; }

  void Apri() {
    {
      std::lock_guard lk(m);
      aperto = true;
    }
    cv.notify_all();
  }
  std::vector<std::string> Stati() {
    std::lock_guard lk(m);
    return stati;
  }

  std::shared_ptr<const VelAccount> account;
  std::mutex m;
  std::condition_variable_any cv;
  bool aperto = false;
  std::vector<std::string> stati;
  std::vector<std::optional<std::string>> problemi;
  std::atomic<int> scarichi{0};
  std::atomic<int> uscite{0};
  std::atomic<int> indicizzazioniInterrotte{0};
};

// The mailbox families are never reached by a POP3 account's pass.
struct Modifiche final : IVelModificheGiro {
  void InviaAzioniAsync(std::stop_token) override {}
  void MandaAzioniAsync(std::stop_token) override {}
  VelMappaSpeciali CartelleSpecialiDi(const std::string&) override { return {}; }
  void DimenticaCartelleSpeciali() override {}
  void EtichetteGmail(WImapSync&) override {}
  void PortaEtichetteSuGmail(VelAccount&, WImapClient&) override {}
};

struct Banco {
  veltest::CartellaTemporanea dir;
  WMailStore archivio{dir.Percorso() / "posta"};
  velpostaprova::SegretiProva segreti;
  WEvento<> cambiata;
  WEvento<const std::optional<VelAvanzamento>&> avanzamento;
  VelCancello semaforo;
  std::atomic<int32_t> ancora{0};
  std::atomic<int32_t> inAttesa{0};
  VelAvanzamentoGiro progresso;
  VelSorgenteAnnullamento annullamento;
  VelPassiGiro passi;
  std::atomic<int32_t> gmail{10};
  std::atomic<int32_t> altri{4};
  std::atomic<int64_t> byteInScarico{8 * 1024 * 1024};
  Vicini vicini;
  Modifiche modifiche;
  VelPostaGiro giro{VelPostaGiro::Nucleo{archivio, segreti, WOrologio::Sistema(), cambiata, avanzamento, semaforo,
                                         ancora, inAttesa, progresso, annullamento, passi, gmail, altri,
                                         byteInScarico},
                    vicini, modifiche};
  std::vector<std::optional<VelAvanzamento>> eventi;  // written on the pass's thread, read after its join
  std::exception_ptr esito;                          // what the pass threw, likewise
  std::thread primo;                                 // last: the pass uses all of the above

  Banco() {
    VelAccount a = velpostaprova::NuovoAccount("anna@esempio.test");
    a.Protocollo = VelProtocollo::Pop3;
    segreti.Salva(a.ChiaveSegreto(), "segreta");
    vicini.account = std::make_shared<const VelAccount>(a);
    (void)avanzamento.Iscrivi([this](const std::optional<VelAvanzamento>& e) { eventi.push_back(e); });
  }
  ~Banco() {
    // After a failed assertion too: the download let go and the pass waited for.
    vicini.Apri();
    Attendi();
    archivio.Dispose();
  }

  // Starts a pass on a thread of its own.
  void Avvia() {
    primo = std::thread([this] {
      try {
        giro.SincronizzaTuttoAsync({}, false);
      } catch (...) {
        esito = std::current_exception();
      }
    });
  }
  // Waits for that pass to end.
  void Attendi() {
    if (primo.joinable()) primo.join();
  }
};

}  // namespace velpostagirosolo_test

// While a pass runs, a pass asked with `ancora` only marks the running one, and one asked without
// it only says so on the status line; both return at once. The running pass then runs its
// account once more, sends the outbox after each round, and gives the gate back.
TEST(VelPostaGiroSolo, UnSecondoGiroSegnaSoloAncora) {
  velpostagirosolo_test::Banco b;
  b.Avvia();
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return b.vicini.scarichi.load() == 1; }, 120s));
  EXPECT_FALSE(b.semaforo.Libero());
  EXPECT_TRUE(b.annullamento.Presente());

  b.giro.SincronizzaTuttoAsync({}, true);
  EXPECT_EQ(b.ancora.load(), 1);
  b.giro.SincronizzaTuttoAsync({}, false);
  EXPECT_EQ(b.vicini.Stati().back(), "Sto già scaricando la posta: aspetta la fine del giro in corso");
  EXPECT_EQ(b.vicini.scarichi.load(), 1);
  EXPECT_EQ(b.vicini.uscite.load(), 0);

  b.vicini.Apri();
  b.Attendi();
  EXPECT_FALSE(b.esito);
  EXPECT_EQ(b.vicini.scarichi.load(), 2);
  EXPECT_EQ(b.vicini.uscite.load(), 2);
  EXPECT_EQ(b.ancora.load(), 0);
  EXPECT_TRUE(b.semaforo.Libero());
  EXPECT_FALSE(b.annullamento.Presente());
  ASSERT_FALSE(b.eventi.empty());
  EXPECT_EQ(b.eventi.back(), std::nullopt);
}

// An interruption (and a suspension, which interrupts first) ends the running pass as a normal
// end with its status text: no failure, no outbox, the mark of another round dropped, the index
// alignment stopped too, the gate given back (to the suspension, which then holds it).
TEST(VelPostaGiroSolo, UnInterruzioneChiudeIlGiroConIlSuoTesto) {
  for (const bool sospendi : {false, true}) {
    SCOPED_TRACE(sospendi ? "sospensione" : "interruzione");
    velpostagirosolo_test::Banco b;
    b.Avvia();
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return b.vicini.scarichi.load() == 1; }, 120s));
    b.giro.SincronizzaTuttoAsync({}, true);
    ASSERT_EQ(b.ancora.load(), 1);

    std::unique_ptr<VelSospensione> sospensione;
    if (sospendi) {
      sospensione = b.giro.SospendiSincronizzazione();
    } else {
      b.giro.InterrompiSincronizzazione();
    }
    b.Attendi();
    EXPECT_FALSE(b.esito);
    EXPECT_EQ(b.vicini.Stati().back(), Testi::SincronizzazioneInterrotta());
    EXPECT_EQ(b.vicini.scarichi.load(), 1);
    EXPECT_EQ(b.vicini.uscite.load(), 0);
    EXPECT_EQ(b.ancora.load(), 0);
    EXPECT_EQ(b.vicini.indicizzazioniInterrotte.load(), sospendi ? 0 : 1);
    EXPECT_FALSE(b.annullamento.Presente());
    EXPECT_EQ(b.semaforo.Libero(), !sospendi);
    if (sospendi) {
      // A pass asked while suspended waits for nothing: it only marks another round.
      b.giro.SincronizzaTuttoAsync({}, true);
      EXPECT_EQ(b.vicini.scarichi.load(), 1);
      sospensione.reset();
      EXPECT_TRUE(b.semaforo.Libero());
    }
  }
}
