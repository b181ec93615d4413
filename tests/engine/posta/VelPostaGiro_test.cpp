// The synchronisation pass without a server: the gate, the again mark, interruption, suspension,
// the steps after the accounts, and the accounts that fail without reaching a server.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "engine/posta/VelPosta.h"
#include "foundation/app/WTranslate.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/Peer.h"

namespace velpostagiro_test {

const std::string kGiaInCorso = "Sto già scaricando la posta: aspetta la fine del giro in corso";
const std::string kInterrotta = "Sincronizzazione interrotta: riparte al prossimo controllo.";

// One engine with the steps of the pass recorded, and a switch that holds the step just before the
// outbox (forgetting the special-folder maps, once per round) until the pass is interrupted or the
// test lets it go; `uscite_` counts the rounds that reached the outbox.
class VelPostaGiro : public ::testing::Test {
 protected:
  void SetUp() override {
    posta_ = profilo_.Apri();
    posta_->Passi.DimenticaCartelleSpeciali = [this] {
      ++dimenticate_;
      ++uscite_;
      std::unique_lock lk(m_);
      dentro_ = true;
      cv_.notify_all();
      if (!trattieni_) return;
      // The interruption stops the pass's own token, which this step is not handed: look at it
      // between short waits (the pass then ends at its next check).
      while (!lascia_ && !posta_->AnnullamentoGiro.Richiesto()) cv_.wait_for(lk, std::chrono::milliseconds(10));
    };
    posta_->Passi.MandaAzioni = [this](std::stop_token) { ++azioni_; };
    posta_->Stato.Iscrivi([this](const std::string& s) {
      std::lock_guard lk(m_);
      stati_.push_back(s);
    });
    posta_->Avanzamento.Iscrivi([this](const std::optional<VelAvanzamento>& a) {
      std::lock_guard lk(m_);
      avanzamenti_.push_back(a);
    });
  }

  void AttendiDentro() {
    std::unique_lock lk(m_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(60), [this] { return dentro_; }));
  }
  void Lascia() {
    std::lock_guard lk(m_);
    lascia_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Stati() {
    std::lock_guard lk(m_);
    return stati_;
  }
  bool InStati(const std::string& s) {
    for (const auto& x : Stati())
      if (x == s) return true;
    return false;
  }

  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_;
  std::atomic<int> uscite_{0}, dimenticate_{0}, azioni_{0};
  std::mutex m_;
  std::condition_variable_any cv_;
  bool trattieni_ = false, dentro_ = false, lascia_ = false;
  std::vector<std::string> stati_;
  std::vector<std::optional<VelAvanzamento>> avanzamenti_;
};

TEST(VelPostaGiroVirtuale, SoloTutteImportantiEContrassegnate) {
  struct Caso {
    std::vector<std::string> attributi;
    bool virtuale;
  } casi[] = {
      {{"\\All"}, true},           {{"\\HasNoChildren", "\\all"}, true}, {{"\\IMPORTANT"}, true},
      {{"\\Flagged"}, true},       {{"\\Sent"}, false},                  {{"All"}, false},
      {{"\\Noselect"}, false},     {{}, false},                          {{"\\Allx"}, false},
  };
  for (const auto& c : casi)
    EXPECT_EQ(VelPosta::Virtuale(WImapCartella{"X", "/", c.attributi}), c.virtuale) << c.attributi.size();
}

TEST_F(VelPostaGiro, SenzaAccountSpedisceSalvaERiproponeLeAzioniSoloSeSegnate) {
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_EQ(uscite_, 1);
  EXPECT_EQ(dimenticate_, 1);
  EXPECT_EQ(azioni_, 0);
  {
    std::lock_guard lk(m_);
    ASSERT_EQ(avanzamenti_.size(), 2u);
    EXPECT_EQ(avanzamenti_[0], (VelAvanzamento{"Ricevi", 0, 0}));
    EXPECT_FALSE(avanzamenti_[1].has_value());
  }
  // Marked, but the log is empty: nothing to replay, and the mark is spent.
  posta_->AzioniInAttesa = 1;
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_EQ(azioni_, 0);
  EXPECT_EQ(posta_->AzioniInAttesa.load(), 0);
  WMailAzione a;
  a.Cartella = "x@esempio.test/INBOX";
  a.Uid = 7;
  posta_->Archivio().Azioni().Aggiungi(a);
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_EQ(azioni_, 0);  // not marked
  posta_->AzioniInAttesa = 1;
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_EQ(azioni_, 1);
  EXPECT_TRUE(posta_->SemaforoGiro.Libero());
  EXPECT_FALSE(posta_->AnnullamentoGiro.Presente());
}

TEST_F(VelPostaGiro, CancelloOccupatoDaIlTestoOIlSegno) {
  velprova::RegistroCatturato log;
  auto sospensione = posta_->SospendiSincronizzazione();
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_TRUE(InStati(kGiaInCorso));
  EXPECT_EQ(posta_->AncoraUnGiro.load(), 0);
  posta_->SincronizzaTuttoAsync({}, true);
  EXPECT_EQ(posta_->AncoraUnGiro.load(), 1);
  EXPECT_EQ(uscite_, 0);
  EXPECT_FALSE(posta_->SemaforoGiro.Libero());
  sospensione->Rilascia();
  sospensione->Rilascia();
  // The pass asked for meanwhile starts once the gate is free, once.
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return uscite_ == 1 && posta_->SemaforoGiro.Libero(); },
                                         std::chrono::seconds(120)));
  EXPECT_EQ(posta_->AncoraUnGiro.load(), 0);
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_EQ(uscite_, 2);
  EXPECT_EQ(posta_->AncoraUnGiro.load(), 0);
  auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, "sincronizzazione sospesa"));
  EXPECT_TRUE(velprova::Contiene(righe, "sincronizzazione ripresa"));
  EXPECT_TRUE(velprova::Contiene(righe, kGiaInCorso));
}

TEST_F(VelPostaGiro, IlSegnoFaRipartireIlGiro) {
  // An IDLE listener's request arriving while the outbox of the pass is being sent.
  posta_->Passi.DimenticaCartelleSpeciali = [this] {
    ++dimenticate_;
    if (++uscite_ == 1) posta_->SincronizzaTuttoAsync({}, true);
  };
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_EQ(uscite_, 2);
  EXPECT_EQ(dimenticate_, 2);
  EXPECT_EQ(posta_->AncoraUnGiro.load(), 0);
  std::lock_guard lk(m_);
  ASSERT_EQ(avanzamenti_.size(), 3u);
  EXPECT_EQ(avanzamenti_[1], (VelAvanzamento{"Ricevi", 0, 0}));
}

TEST_F(VelPostaGiro, InterruzioneDaIlTestoESenzaFallimento) {
  posta_->InterrompiSincronizzazione();  // nothing runs: nothing happens
  trattieni_ = true;
  posta_->AzioniInAttesa = 1;
  posta_->Archivio().Azioni().Aggiungi(WMailAzione{});
  auto giro = std::async(std::launch::async, [this] { posta_->SincronizzaTuttoAsync({}, false); });
  AttendiDentro();
  posta_->AncoraUnGiro = 1;
  posta_->InterrompiSincronizzazione();
  EXPECT_NO_THROW(giro.get());
  EXPECT_TRUE(InStati(kInterrotta));
  EXPECT_EQ(posta_->AncoraUnGiro.load(), 0);
  EXPECT_EQ(azioni_, 0);
  EXPECT_EQ(posta_->AzioniInAttesa.load(), 1);  // left for the next pass
  EXPECT_TRUE(posta_->SemaforoGiro.Libero());
  std::lock_guard lk(m_);
  EXPECT_FALSE(avanzamenti_.back().has_value());
}

TEST_F(VelPostaGiro, SospensioneAttendeCheIlGiroLiberiIlCancello) {
  trattieni_ = true;
  auto giro = std::async(std::launch::async, [this] { posta_->SincronizzaTuttoAsync({}, false); });
  AttendiDentro();
  auto sospensione = posta_->SospendiSincronizzazione();
  // Only once the pass has let the gate go.
  EXPECT_EQ(giro.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NO_THROW(giro.get());
  EXPECT_TRUE(InStati(kInterrotta));
  const int prima = uscite_;
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_EQ(uscite_, prima);
  sospensione.reset();
  EXPECT_TRUE(posta_->SemaforoGiro.Libero());
}

TEST_F(VelPostaGiro, GettoneDelChiamanteFermaIlGiroConLAnnullamento) {
  std::stop_source fermo;
  fermo.request_stop();
  EXPECT_THROW(posta_->SincronizzaTuttoAsync(fermo.get_token(), false), WAnnullato);
  EXPECT_TRUE(posta_->SemaforoGiro.Libero());
  EXPECT_EQ(uscite_, 0);

  trattieni_ = true;
  std::stop_source chiamante;
  auto giro = std::async(std::launch::async, [&] { posta_->SincronizzaTuttoAsync(chiamante.get_token(), false); });
  AttendiDentro();
  chiamante.request_stop();
  EXPECT_THROW(giro.get(), WAnnullato);
  EXPECT_FALSE(InStati(kInterrotta));
  EXPECT_TRUE(posta_->SemaforoGiro.Libero());
  EXPECT_FALSE(posta_->AnnullamentoGiro.Presente());
}

TEST_F(VelPostaGiro, AccountSenzaCredenzialiOSpentoERetiIrraggiungibili) {
  // An account that fails on the network, one without secret, one disabled: the pass goes on.
  VelAccount rete = velpostaprova::NuovoAccount("rete@esempio.test", "127.0.0.1");
  rete.PortaImap = velpeer::PortaLibera();
  rete.Sicurezza = WImapSicurezza::Nessuna;
  posta_->Salva(rete, "password");
  VelAccount senza = velpostaprova::NuovoAccount("senza@esempio.test");
  posta_->Salva(senza, "x");
  profilo_.segreti.Elimina(senza.ChiaveSegreto());
  VelAccount spento = velpostaprova::NuovoAccount("spento@esempio.test");
  posta_->Salva(spento, "x");
  posta_->ImpostaAttivo(spento.Id, false);
  profilo_.segreti.Elimina(spento.ChiaveSegreto());

  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_EQ(uscite_, 1);
  EXPECT_EQ(posta_->Problema(rete.Id), "Server 127.0.0.1 non raggiungibile.");
  EXPECT_TRUE(InStati("rete@esempio.test: connessione..."));
  EXPECT_TRUE(InStati("rete@esempio.test: Server 127.0.0.1 non raggiungibile."));
  EXPECT_EQ(posta_->Problema(senza.Id), "Credenziali mancanti: riapri l'account nelle Impostazioni.");
  EXPECT_TRUE(InStati("senza@esempio.test: credenziali mancanti, riapri l'account nelle Impostazioni"));
  EXPECT_FALSE(posta_->Problema(spento.Id).has_value());
  for (const auto& s : Stati()) EXPECT_EQ(s.find("spento@"), std::string::npos) << s;
}

TEST_F(VelPostaGiro, UnFallimentoCheNonERetaFermaIlGiroDopoGliAltri) {
  std::atomic<int> jmap{0};
  posta_->Passi.SincronizzaGraph = [](const VelAccount&, const std::string&, std::stop_token) {
    throw WArgomentoNonValido("guasto interno");
  };
  posta_->Passi.SincronizzaJmap = [&](const VelAccount&, const std::string&, std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++jmap;
  };
  VelAccount g = velpostaprova::NuovoAccount("g@esempio.test");
  g.Protocollo = VelProtocollo::Graph;
  posta_->Salva(g, "x");
  VelAccount j = velpostaprova::NuovoAccount("j@esempio.test");
  j.Protocollo = VelProtocollo::Jmap;
  posta_->Salva(j, "x");
  EXPECT_THROW(posta_->SincronizzaTuttoAsync({}, false), WArgomentoNonValido);
  EXPECT_EQ(jmap, 1);      // the other account finished first
  EXPECT_EQ(uscite_, 0);   // no outbox after a failure
  EXPECT_TRUE(posta_->SemaforoGiro.Libero());
}

TEST_F(VelPostaGiro, GiroInSottofondoFermatoDaDispose) {
  trattieni_ = true;
  posta_->AvviaSincronizzazione(true);
  AttendiDentro();
  posta_->Dispose();  // stops the pass and waits for its thread
  EXPECT_TRUE(posta_->SemaforoGiro.Libero());
  posta_->AvviaSincronizzazione(true);  // after disposal: nothing starts
}

}  // namespace velpostagiro_test
