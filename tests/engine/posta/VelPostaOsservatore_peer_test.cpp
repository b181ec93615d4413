// The archive watcher of a running engine against a real IMAP server on loopback: the passes that
// fill the archive from Dovecot, moves, deletions to the Trash and folder commands are the engine's
// own writes and start no reconciliation of the whole archive; a message file added, changed or
// removed by another program afterwards is still noticed, and the lists are told.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Dovecot.h"

namespace velpostaosservatorepeer_test {

const std::string kIoOss = "utente@esempio.test";
constexpr auto kAttesaOss = std::chrono::seconds(120);  // only guards against a hang

std::string MessaggioOss(const std::string& oggetto) {
  return "From: Anna <anna@esempio.test>\r\nTo: utente@esempio.test\r\nSubject: " + oggetto +
         "\r\nMessage-ID: <" + oggetto + "@esempio.test>\r\nDate: Thu, 17 Dec 2026 11:00:00 +0000\r\n\r\ncorpo\r\n";
}

class OsservatoreDovecot : public velpeer::ProvaConDovecot<> {
 protected:
  void SetUp() override {
    velpeer::ProvaConDovecot<>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    posta_ = profilo_.Apri();
    // The pass a folder command starts runs here, when the test chooses.
    posta_->GiroDopoCartella = nullptr;
    VelAccount a = velpostaprova::NuovoAccount(kIoOss, "127.0.0.1");
    a.PortaImap = dovecot_->Porta();
    a.Sicurezza = WImapSicurezza::Nessuna;
    a.Utente = velpeer::DovecotProva::kUtente;
    posta_->Salva(a, velpeer::DovecotProva::kPassword);
    radice_ = WFolderName::ToFs(kIoOss);
    posta_->PostaCambiata.Iscrivi([this] { ++cambi_; });
  }
  void TearDown() override {
    if (posta_) posta_->Dispose();
  }
  WStatoOsservatore Stato() { return posta_->Archivio().StatoOsservatore(); }
  // Runs `cambio` and waits for the watcher's next pass.
  void PoiPassata(const std::function<void()>& cambio) {
    const int64_t prima = Stato().Passate;
    cambio();
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return Stato().Passate > prima; }, kAttesaOss));
  }
  void Passo() {
    posta_->SincronizzaTuttoAsync({}, false);
    ASSERT_FALSE(posta_->Problema(posta_->Account().front()->Id).has_value())
        << *posta_->Problema(posta_->Account().front()->Id) << "\n" << dovecot_->Registro();
  }
  int32_t Id(const std::string& oggetto) {
    for (const auto& r : posta_->Archivio().Tabella().Tutti())
      if (r.Oggetto == oggetto) return r.Id;
    return 0;
  }
  std::filesystem::path File(int32_t id) {
    const auto r = posta_->Archivio().Tabella().Trova(id);
    return posta_->Archivio().PercorsoAssoluto(r->Cartella) / r->NomeFile();
  }

  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_;
  std::string radice_;
  std::atomic<int> cambi_{0};
};

TEST_F(OsservatoreDovecot, OwnWritesPassOutsideChangesAreNoticed) {
  {
    auto c = std::make_unique<WImapClient>();
    c->ConnettiAsync("127.0.0.1", dovecot_->Porta(), WImapSicurezza::Nessuna, {});
    c->LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
    for (const auto& f : c->ElencaAsync({}))
      if (f.Selezionabile()) {
        (void)c->SelezionaAsync(f.Nome, false, {});
        if (auto uid = c->CercaUidAsync("ALL", {}); !uid.empty()) c->CancellaDefinitivoAsync(uid, {});
      }
    (void)c->CreaCartellaAsync("Lavoro", {});
    c->LogoutAsync({});
  }
  for (int i = 0; i < 40; ++i) ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioOss("posta-" + std::to_string(i))), "");
  for (int i = 0; i < 5; ++i) ASSERT_EQ(dovecot_->Consegna("Lavoro", MessaggioOss("lavoro-" + std::to_string(i))), "");
  posta_->AvviaOsservazione();

  // The engine's own writes: the first pass, moves, deletions to the Trash, a pass bringing new
  // mail, folder commands and the pass after them.
  const struct {
    const char* nome;
    std::function<void()> cambio;
  } propri[] = {
      {"first pass", [&] { Passo(); }},
      {"move", [&] { EXPECT_EQ(posta_->Sposta(std::vector<int32_t>{Id("posta-0"), Id("posta-1")}, radice_ + "/Lavoro"), 2); }},
      {"delete to the Trash", [&] { EXPECT_EQ(posta_->Elimina(std::vector<int32_t>{Id("posta-2"), Id("posta-3")}), 0); }},
      {"pass with new mail",
       [&] {
         ASSERT_EQ(dovecot_->Consegna("INBOX", MessaggioOss("arrivata")), "");
         Passo();
       }},
      {"folder commands",
       [&] {
         EXPECT_EQ(posta_->CreaCartellaAsync(radice_ + "/Lavoro", "Clienti", {}), std::nullopt);
         EXPECT_EQ(posta_->Sposta(std::vector<int32_t>{Id("posta-4")}, radice_ + "/Lavoro/Clienti"), 1);
         Passo();
         EXPECT_EQ(posta_->RinominaCartellaAsync(radice_ + "/Lavoro", "Progetti", {}), std::nullopt);
         Passo();
       }},
  };
  for (const auto& c : propri) {
    SCOPED_TRACE(c.nome);
    PoiPassata(c.cambio);
    EXPECT_EQ(Stato().Riconciliazioni, 0);
  }
  ASSERT_EQ(posta_->Archivio().Tabella().Conteggio(), 46);
  ASSERT_NE(Id("arrivata"), 0);
  EXPECT_EQ(posta_->Archivio().Tabella().Trova(Id("posta-4"))->Cartella, radice_ + "/Progetti/Clienti");
  EXPECT_FALSE(posta_->Archivio().UltimoErrore());

  // Another program's changes: each is reconciled and the lists are told.
  const std::string inbox = radice_ + "/INBOX";
  const int32_t cambiata = Id("posta-10"), tolta = Id("posta-11");
  const struct {
    const char* nome;
    std::function<void()> cambio;
    std::function<bool()> visto;
  } esterni[] = {
      {"file added",
       [&] { veltest::ScriviFile(posta_->Archivio().PercorsoAssoluto(inbox) / "da-fuori.eml", MessaggioOss("da-fuori")); },
       [&] { return Id("da-fuori") != 0; }},
      {"file changed",
       [&] {
         std::ofstream f(File(cambiata), std::ios::app | std::ios::binary);
         f << "riga aggiunta da fuori\r\n";
       },
       [&] {
         return posta_->Archivio().Tabella().Trova(cambiata)->Dimensione ==
                static_cast<int64_t>(std::filesystem::file_size(File(cambiata)));
       }},
      {"file removed", [&] { std::filesystem::remove(File(tolta)); },
       [&] { return !posta_->Archivio().Tabella().Trova(tolta); }},
  };
  int64_t riconciliazioni = 0;
  for (const auto& c : esterni) {
    SCOPED_TRACE(c.nome);
    const int prima = cambi_.load();
    PoiPassata(c.cambio);
    ASSERT_TRUE(veltest::AttendiCondizione(c.visto, kAttesaOss));
    EXPECT_GT(Stato().Riconciliazioni, riconciliazioni);
    riconciliazioni = Stato().Riconciliazioni;
    EXPECT_TRUE(veltest::AttendiCondizione([&] { return cambi_.load() > prima; }, kAttesaOss));
  }
  EXPECT_EQ(posta_->Archivio().Riconcilia(), WRiconciliazione{});
}

}  // namespace velpostaosservatorepeer_test
