// The family of mailbox changes on its own: a local archive with its offline action log, the
// synchronisation gate and a stand-in for its neighbours (the Trash of each account root), without
// the engine object.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

#include "engine/posta/IVelViciniModifiche.h"
#include "engine/posta/VelCancello.h"
#include "engine/posta/VelPostaModifiche.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/base/WErrore.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "tests/support/VelTest.h"

namespace velpostamodifichesole_test {

struct Segreti final : IVelSegreti {
  void Salva(const std::string&, const std::string&) override {}
  std::optional<std::string> Leggi(const std::string&) override { return std::nullopt; }
  void Elimina(const std::string&) override {}
};

// The neighbours as a test sets them: the Trash of each account root; no account, so nothing is
// ever replayed on a server.
struct Vicini final : IVelViciniModifiche {
  std::vector<AccountPtr> Account() override { return {}; }
  std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso) override {
    auto it = cestini.find(radice);
    if (uso != "\\Trash" || it == cestini.end()) return std::nullopt;
    return it->second;
  }
  std::unique_ptr<WImapClient> NuovoClient(const VelAccount&) override {
    throw WOperazioneNonValida("nessun server in questa prova");
  }
  void AutenticaAsync(WImapClient&, const VelAccount&, const std::string&, std::stop_token) override {}
  bool ErroreDiRete(const WErrore&) override { return false; }
  std::string Spiega(const WErrore&, const VelAccount&) override { return {}; }
  void EtichetteGmail(WImapSync&) override {}
  void MandaAzioniRemote(const VelAccount&, const std::string&, std::stop_token) override {}
  void AzioneScartata(const std::string&, const std::string&) override {}
  void SegnaScartate(const VelAccount&, const std::vector<std::string>&) override {}

  std::map<std::string, std::string> cestini;
};

struct Banco {
  veltest::CartellaTemporanea dir;
  WMailStore archivio{dir.Percorso() / "posta"};
  Segreti segreti;
  WEvento<> cambiata;
  VelCancello semaforo;
  std::atomic<int32_t> inAttesa{0};
  Vicini vicini;
  VelPostaModifiche modifiche{VelPostaModifiche::Nucleo{archivio, segreti, cambiata, semaforo, inAttesa}, vicini};
  int eventi = 0;

  Banco() {
    for (const char* c : {"INBOX", "Cestino"}) (void)archivio.Cartella("io", {c});
    (void)cambiata.Iscrivi([this] { ++eventi; });
  }
  ~Banco() { archivio.Dispose(); }
  int32_t Salva(const std::string& cartella, uint32_t uid) {
    const std::string m = "From: anna@esempio.test\r\nTo: io@esempio.test\r\nSubject: prova\r\n"
                          "Date: Thu, 17 Dec 2026 11:00:00 +0000\r\n\r\ncorpo\r\n";
    return archivio.Salva("io", {cartella}, m, uid, WMailFlags::Nessuno, false).Id;
  }
  std::string Cartella(int32_t id) { return archivio.Tabella().Trova(id)->Cartella; }
  std::vector<WMailTipoAzione> Azioni() {
    std::vector<WMailTipoAzione> tipi;
    for (const auto& a : archivio.Azioni().Tutte()) tipi.push_back(a.Tipo);
    return tipi;
  }
};

TEST(VelPostaModificheSole, IlCestinoEQuelloCheDiconoIViciniELAnnullaRiportaIndietro) {
  Banco b;
  const int32_t id = b.Salva("INBOX", 7);
  b.vicini.cestini["io"] = "io/Cestino";
  // Into the neighbours' Trash: nothing for good, one event, the server's move queued, undo offered.
  EXPECT_EQ(b.modifiche.Definitivi({id}), 0);
  EXPECT_EQ(b.modifiche.Elimina({id}), 0);
  EXPECT_EQ(b.Cartella(id), "io/Cestino");
  EXPECT_EQ(b.eventi, 1);
  EXPECT_EQ(b.Azioni(), std::vector{WMailTipoAzione::Sposta});
  const auto testo = b.modifiche.DaAnnullare();
  ASSERT_TRUE(testo);
  // Undo under the free gate: back in its folder, and the queued move withdrawn (the server never
  // saw it); the slot is empty and the gate free again.
  EXPECT_EQ(b.modifiche.AnnullaAsync({}), testo);
  EXPECT_EQ(b.Cartella(id), "io/INBOX");
  EXPECT_TRUE(b.Azioni().empty());
  EXPECT_EQ(b.eventi, 2);
  EXPECT_FALSE(b.modifiche.DaAnnullare());
  EXPECT_TRUE(b.semaforo.Libero());
  // Without a Trash it goes for good: the server's deletion queued, and the undo slot (here a
  // flag change's) forgotten, since a deletion cannot be undone.
  b.vicini.cestini.clear();
  b.modifiche.CambiaFlag({id}, WMailFlags::Letto, true, std::string("Mail segnata come letta"));
  ASSERT_TRUE(b.modifiche.DaAnnullare());
  EXPECT_EQ(b.modifiche.Definitivi({id}), 1);
  EXPECT_EQ(b.modifiche.Elimina({id}), 1);
  EXPECT_FALSE(b.archivio.Tabella().Trova(id));
  EXPECT_EQ(b.Azioni(), (std::vector{WMailTipoAzione::AggiungiFlag, WMailTipoAzione::Elimina}));
  EXPECT_FALSE(b.modifiche.DaAnnullare());
}

}  // namespace velpostamodifichesole_test
