// The family of JMAP and Graph accounts on its own: a local archive with its offline action log,
// an id map on disk, a stand-in for the server's executor and one for its neighbours (the id maps,
// the status line, the problem texts), without the engine object.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/posta/IVelViciniRemoto.h"
#include "engine/posta/VelPostaRemoto.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/base/WErrore.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/graph/WGraphPosta.h"
#include "mail/protocols/jmap/WJmapClient.h"
#include "mail/store/WMailStore.h"
#include "net/http/WHttp.h"
#include "tests/support/VelTest.h"

namespace velpostaremotosolo_test {

struct Segreti final : IVelSegreti {
  void Salva(const std::string&, const std::string&) override {}
  std::optional<std::string> Leggi(const std::string&) override { return std::nullopt; }
  void Elimina(const std::string&) override {}
};

// The neighbours as a test sets them: one id map and one folder-id map file; every other call is
// recorded or refused.
struct Vicini final : IVelViciniRemoto {
  explicit Vicini(const std::filesystem::path& dir)
      : mappa(std::make_shared<VelMappaRemota>(dir / "mappa.uid")), fileCartelle(dir / "mappa.cartelle") {}
  std::string TokenAccessoAsync(const VelAccount&, const std::string&, std::stop_token) override {
    throw WOperazioneNonValida("nessun accesso in questa prova");
  }
  void DimenticaAccesso(const VelAccount&) override {}
  std::string SpiegaOAuth(const std::string& messaggio) override { return messaggio; }
  std::shared_ptr<VelMappaRemota> Mappa(const VelAccount&) override { return mappa; }
  VelCartelleRemote Cartelle(const VelAccount&) override { return VelCartelleRemote(fileCartelle); }
  std::mutex& ScrittoreCartelle(const VelAccount&) override { return scrittore; }
  void Notifica(const std::string& testo) override { notifiche.push_back(testo); }
  void SegnaProblema(const VelAccount&, const std::optional<std::string>& testo) override { problemi.push_back(testo); }
  void SegnaScartate(const VelAccount&, const std::vector<std::string>&) override {}
  VelMappaSpeciali CartelleSpecialiDi(const std::string&) override { return {}; }

  std::shared_ptr<VelMappaRemota> mappa;
  std::filesystem::path fileCartelle;
  std::mutex scrittore;
  std::vector<std::string> notifiche;
  std::vector<std::optional<std::string>> problemi;
};

// The server's executor: records each call; a move gives the message a new id, as Graph does.
struct Remota final : IVelPostaRemota {
  std::string Nome() const override { return "prova"; }
  void SegnaAsync(const std::string& id, WMailFlags flag, bool metti, std::stop_token) override {
    chiamate.push_back("segna " + id + " " + std::to_string(static_cast<int>(flag)) + (metti ? " +" : " -"));
  }
  std::string SpostaAsync(const std::string& id, const std::string& cartellaId, std::stop_token) override {
    chiamate.push_back("sposta " + id + " " + cartellaId);
    return id + "-spostato";
  }
  void EliminaAsync(const std::string& id, std::stop_token) override { chiamate.push_back("elimina " + id); }
  void EtichetteAsync(const std::string& id, const std::string& etichetta, bool aggiungi,
                      const std::vector<std::string>& attuali, std::stop_token) override {
    std::string t = "etichetta " + id + " " + etichetta + (aggiungi ? " +" : " -");
    for (const auto& a : attuali) t += " " + a;
    chiamate.push_back(t);
  }
  std::string CreaCartellaAsync(const std::optional<std::string>&, const std::string& nome, std::stop_token) override {
    chiamate.push_back("crea " + nome);
    return "nuova-" + nome;
  }
  void RinominaCartellaAsync(const std::string&, const std::string&, std::stop_token) override {}
  void EliminaCartellaAsync(const std::string&, std::stop_token) override {}
  bool Scartata(const WErrore&) const override { return false; }
  bool Passeggera(const WErrore&) const override { return false; }
  void ProvaAsync(std::stop_token) override {}

  std::vector<std::string> chiamate;
};

}  // namespace velpostaremotosolo_test

// A move queued with a read mark and a label queued after it under the same uid (the moved copy has
// none of its own meanwhile): the replay moves the message, and the changes reach it under the id
// the move gave; the uid follows the new id, the local copy has it back, and only the other
// account's action stays queued.
TEST(VelPostaRemotoSolo, LeModificheSeguonoLoSpostamento) {
  using namespace velpostaremotosolo_test;
  veltest::CartellaTemporanea dir;
  WMailStore archivio{dir.Percorso() / "posta"};
  Segreti segreti;
  WHttp http;
  WEvento<> cambiata;
  const std::string radiceGraph = "https://graph.esempio.test/v1.0";
  const std::function<void(std::chrono::seconds, std::stop_token)> dormi;
  Vicini vicini(dir.Percorso());
  VelPostaRemoto remoto({archivio, http, segreti, cambiata, radiceGraph, dormi}, vicini);

  VelAccount account;
  account.Id = "g1";
  account.Indirizzo = "io@esempio.test";
  account.Protocollo = VelProtocollo::Graph;
  const std::string inbox = archivio.Cartella(account.Indirizzo, {"INBOX"});
  const std::string lavoro = archivio.Cartella(account.Indirizzo, {"Lavoro"});
  const std::string altrove = archivio.Cartella("altro@esempio.test", {"INBOX"});
  {
    VelCartelleRemote cartelle(vicini.fileCartelle);
    cartelle.Imposta("c-lavoro", lavoro, std::nullopt);
    cartelle.Salva();
  }
  const uint32_t uid = vicini.mappa->Nuovo("m1");
  const std::string m = "From: anna@esempio.test\r\nSubject: prova\r\n\r\ncorpo\r\n";
  const int32_t id = archivio.Salva(account.Indirizzo, {"INBOX"}, m, uid, WMailFlags::Nessuno, false).Id;
  (void)archivio.Sposta(id, lavoro, 0);
  archivio.ImpostaFlag(id, WMailFlags::Letto);
  archivio.ImpostaEtichette(id, {"lavoro"});
  archivio.Azioni().AggiungiTutte({
      WMailAzione{WMailTipoAzione::Sposta, inbox, uid, WMailFlags::Nessuno, lavoro, id},
      WMailAzione{WMailTipoAzione::AggiungiFlag, inbox, uid, WMailFlags::Letto, std::nullopt, id},
      WMailAzione{WMailTipoAzione::AggiungiEtichetta, inbox, uid, WMailFlags::Nessuno, "lavoro", id},
      WMailAzione{WMailTipoAzione::AggiungiFlag, altrove, 3, WMailFlags::Letto, std::nullopt, 0},
  });

  Remota remota;
  VelCartelleRemote cartelle = vicini.Cartelle(account);
  EXPECT_EQ(remoto.AzioniRemoteAsync(account, remota, *vicini.mappa, cartelle, {}), 3);
  EXPECT_EQ(remota.chiamate, (std::vector<std::string>{
                                 "sposta m1 c-lavoro",
                                 "segna m1-spostato " + std::to_string(static_cast<int>(WMailFlags::Letto)) + " +",
                                 "etichetta m1-spostato lavoro + lavoro",
                             }));
  EXPECT_EQ(vicini.mappa->Uid("m1-spostato"), uid);
  EXPECT_EQ(VelMappaRemota(dir.Percorso() / "mappa.uid").Uid("m1-spostato"), uid);
  EXPECT_EQ(archivio.Tabella().Trova(id)->Uid, uid);
  const auto resto = archivio.Azioni().Tutte();
  ASSERT_EQ(resto.size(), 1u);
  EXPECT_EQ(resto[0].Cartella, altrove);
  archivio.Dispose();
}

// Which failures of one request are refusals for good (the change is dropped), which the server may
// get over (the change waits and is tried again), and which are the account's (the replay stops,
// nothing counted): a refused token or session, a network failure.
TEST(VelPostaRemotoSolo, IFallimentiDiUnaRichiestaSiDistinguono) {
  WHttp http;
  WGraphPosta graph(http);
  WJmapClient jmap(http);
  const VelGraphRemota g(graph);
  const VelJmapRemota j(jmap);
  struct Caso {
    const char* nome;
    std::shared_ptr<WErrore> errore;
    bool scartata, passeggera;
  };
  const Caso casiGraph[] = {
      {"400", std::make_shared<WGraphException>("x", 400), true, true},
      {"404", std::make_shared<WGraphException>("x", 404), true, true},
      {"403", std::make_shared<WGraphException>("x", 403), false, true},
      {"500", std::make_shared<WGraphException>("x", 500), false, true},
      {"503", std::make_shared<WGraphException>("x", 503), false, true},
      {"401", std::make_shared<WGraphException>("x", 401), false, false},
      {"senza stato", std::make_shared<WGraphException>("x", std::nullopt), false, false},
      {"rete", std::make_shared<WErrore>("x", WTipoErrore::Rete), false, false},
  };
  for (const auto& c : casiGraph) {
    EXPECT_EQ(g.Scartata(*c.errore), c.scartata) << c.nome;
    // A refusal for good is decided first; Passeggera matters only for the others.
    if (!c.scartata) {
      EXPECT_EQ(g.Passeggera(*c.errore), c.passeggera) << c.nome;
    }
  }
  const Caso casiJmap[] = {
      {"errore di metodo", std::make_shared<WJmapException>("x", "invalidProperties"), true, false},
      {"500", std::make_shared<WJmapException>("x", std::nullopt, 500), false, true},
      {"403", std::make_shared<WJmapException>("x", std::nullopt, 403), false, true},
      {"401", std::make_shared<WJmapException>("x", std::nullopt, 401), false, false},
      {"senza stato", std::make_shared<WJmapException>("x"), false, false},
      {"tempo", std::make_shared<WErrore>("x", WTipoErrore::TempoScaduto), false, false},
  };
  for (const auto& c : casiJmap) {
    EXPECT_EQ(j.Scartata(*c.errore), c.scartata) << c.nome;
    EXPECT_EQ(j.Passeggera(*c.errore), c.passeggera) << c.nome;
  }
}
