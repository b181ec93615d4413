// The rule family on its own: a local archive, the local mailbox changes and a stand-in for its
// neighbours (the account of a folder, the Trash folder), without the engine object.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "engine/posta/IVelViciniRegole.h"
#include "engine/posta/VelCasella.h"
#include "engine/posta/VelPostaRegole.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/support/VelTest.h"

namespace velpostaregolesole_test {

// The neighbours as a test sets them: the Trash folder of each account root, one account for every
// folder, the local mailbox changes; every question is counted.
struct Vicini final : IVelViciniRegole {
  explicit Vicini(WMailStore& archivio) : casella(std::make_shared<VelCasellaLocale>(archivio)) {}
  std::shared_ptr<const VelAccount> AccountPer(const std::string& cartella) override {
    ++domandeAccount;
    ultimaCartella = cartella;
    return account;
  }
  std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso) override {
    auto it = cestini.find(radice);
    if (uso != "\\Trash" || it == cestini.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<IVelCasella> Casella() override { return casella; }

  std::shared_ptr<const VelAccount> account;
  std::map<std::string, std::string> cestini;
  std::shared_ptr<IVelCasella> casella;
  int domandeAccount = 0;
  std::string ultimaCartella;
};

struct Banco {
  veltest::CartellaTemporanea dir;
  WMailStore archivio{dir.Percorso() / "posta"};
  WEvento<> cambiata;
  std::atomic<int32_t> soglia{-1};
  std::mutex bloccoSoglia;
  Vicini vicini{archivio};
  VelPostaRegole regole{archivio, cambiata, soglia, bloccoSoglia, vicini};
  int eventi = 0;

  Banco() {
    for (const char* c : {"INBOX", "Cestino", "Lavoro"}) (void)archivio.Cartella("io", {c});
    (void)cambiata.Iscrivi([this] { ++eventi; });
  }
  ~Banco() { archivio.Dispose(); }
  int32_t Salva(const std::string& cartella, const std::string& oggetto) {
    const std::string m = "From: anna@esempio.test\r\nTo: io@esempio.test\r\nSubject: " + oggetto +
                          "\r\nDate: Thu, 17 Dec 2026 11:00:00 +0000\r\n\r\ncorpo\r\n";
    return archivio.Salva("io", {cartella}, m, 0, WMailFlags::Nessuno, false).Id;
  }
  std::string Cartella(int32_t id) { return archivio.Tabella().Trova(id)->Cartella; }
};

VelRegola Regola(VelCondizioneRegola condizione, VelAzioneDiRegola azione) {
  VelRegola r;
  r.Nome = "prova";
  r.Condizioni = {std::move(condizione)};
  r.Azioni = {std::move(azione)};
  return r;
}

TEST(VelPostaRegoleSole, IlCestinoEQuelloCheDiconoIVicini) {
  Banco b;
  const int32_t id = b.Salva("INBOX", "offerta imperdibile");
  const auto regola = Regola({VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, "offerta"},
                             {VelAzioneRegola::Cestino, ""});
  // Without a Trash folder the message stays where it is: nothing changed, no event.
  EXPECT_EQ(b.regole.ApplicaRegole({id}, {regola}), 0);
  EXPECT_EQ(b.Cartella(id), "io/INBOX");
  EXPECT_EQ(b.eventi, 0);
  // The Trash the neighbours name is where it goes; once there, the rule does nothing more.
  b.vicini.cestini["io"] = "io/Cestino";
  EXPECT_EQ(b.regole.ApplicaRegole({id}, {regola}), 1);
  EXPECT_EQ(b.Cartella(id), "io/Cestino");
  EXPECT_EQ(b.eventi, 1);
  EXPECT_EQ(b.regole.ApplicaRegole({id}, {regola}), 0);
  EXPECT_EQ(b.eventi, 1);
}

TEST(VelPostaRegoleSole, LAccountDellaCondizioneVieneDaiVicini) {
  Banco b;
  const int32_t id = b.Salva("Lavoro", "riunione");
  const VelCondizioneRegola condizione{VelCampoRegola::Account, VelConfrontoRegola::Uguale, "IO@esempio.test"};
  VelDatiRegola senza(b.regole, b.archivio.Tabella().Trova(id));
  EXPECT_FALSE(b.regole.Vale(condizione, senza));
  EXPECT_EQ(b.vicini.ultimaCartella, "io/Lavoro");
  VelAccount a;
  a.Indirizzo = "io@esempio.test";
  b.vicini.account = std::make_shared<const VelAccount>(a);
  VelDatiRegola con(b.regole, b.archivio.Tabella().Trova(id));
  EXPECT_TRUE(b.regole.Vale(condizione, con));
  // A condition on the subject never asks the neighbours, nor reads the message file.
  const int domande = b.vicini.domandeAccount;
  VelDatiRegola oggetto(b.regole, b.archivio.Tabella().Trova(id));
  EXPECT_TRUE(b.regole.Vale(VelCondizioneRegola{VelCampoRegola::Oggetto, VelConfrontoRegola::Uguale, "Riunione"}, oggetto));
  EXPECT_EQ(b.vicini.domandeAccount, domande);
  EXPECT_FALSE(oggetto.Tentato());
}

TEST(VelPostaRegoleSole, LeNuoveSonoQuelleDellInArrivoDopoLaSoglia) {
  Banco b;
  const auto regola = Regola({VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, "x"},
                             {VelAzioneRegola::Sposta, "io/Lavoro"});
  const int32_t vecchia = b.Salva("INBOX", "x vecchia");
  // The first run only sets the watermark: mail stored before the start is left alone.
  EXPECT_EQ(b.regole.RegoleSuNuove({regola}), 0);
  EXPECT_EQ(b.soglia.load(), vecchia);
  EXPECT_EQ(b.Cartella(vecchia), "io/INBOX");
  const int32_t nuova = b.Salva("INBOX", "x nuova");
  const int32_t altrove = b.Salva("Cestino", "x altrove");
  EXPECT_EQ(b.regole.RegoleSuNuove({regola}), 1);
  EXPECT_EQ(b.Cartella(nuova), "io/Lavoro");
  EXPECT_EQ(b.Cartella(altrove), "io/Cestino");
  EXPECT_EQ(b.soglia.load(), altrove);
  // A second run finds nothing new.
  EXPECT_EQ(b.regole.RegoleSuNuove({regola}), 0);
  EXPECT_EQ(b.eventi, 1);
}

}  // namespace velpostaregolesole_test
