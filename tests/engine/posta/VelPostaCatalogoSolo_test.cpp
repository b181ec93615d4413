// The storage-and-catalogue family on its own: a local archive and a stand-in for its neighbours
// (the accounts, the special use of an account's folder, the undo slot, the gate, the families that
// fed a local archive), without the engine object.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/posta/IVelViciniCatalogo.h"
#include "engine/posta/VelPostaCatalogo.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/support/VelTest.h"

namespace velpostacatalogosolo_test {

// The neighbours as a test sets them: one account root, the uses of its folders, a gate; every
// call is written down.
struct Vicini final : IVelViciniCatalogo {
  std::vector<AccountPtr> Account() override { return {account}; }
  AccountPtr AccountDiRadice(const std::string& radice) override { return radice == radiceAccount ? account : nullptr; }
  std::optional<std::string> UsoCartellaAccount(const std::string& cartella) override {
    chiesti.push_back(cartella);
    auto it = usi.find(cartella);
    if (it == usi.end()) return std::nullopt;
    return it->second;
  }
  void DimenticaAnnullabile() override { detti.push_back("annulla"); }
  std::unique_ptr<VelSospensione> SospendiSincronizzazione(std::stop_token st) override {
    cancello.Attendi(st);
    detti.push_back("sospesa");
    return std::make_unique<VelSospensione>(cancello, [this] { detti.push_back("ripresa"); });
  }
  void DimenticaFeed() override { detti.push_back("feed"); }
  void DimenticaGruppi() override { detti.push_back("gruppi"); }
  void DimenticaOrigine(const std::string& origine) override { detti.push_back("origine " + origine); }

  AccountPtr account = [] {
    auto a = std::make_shared<VelAccount>();
    a->Id = "a1";
    a->Indirizzo = "io@esempio.test";
    return std::shared_ptr<const VelAccount>(a);
  }();
  std::string radiceAccount;  // the account's top-level folder in the archive
  std::map<std::string, std::string> usi;
  std::vector<std::string> chiesti;
  std::vector<std::string> detti;
  VelCancello cancello;
};

struct Banco {
  veltest::CartellaTemporanea dir;
  WMailStore archivio{dir.Percorso() / "posta"};
  WEvento<> cambiata;
  Vicini vicini;
  VelPostaCatalogo catalogo{archivio, cambiata, vicini};
  int eventi = 0;

  Banco() {
    (void)cambiata.Iscrivi([this] { ++eventi; });
    vicini.radiceAccount = archivio.Cartella("io@esempio.test");
  }
  ~Banco() { archivio.Dispose(); }
  int32_t Salva(const std::string& primo, const std::vector<std::string>& livelli) {
    return archivio
        .Salva(primo, livelli, "From: anna@esempio.test\r\nSubject: x\r\n\r\ncorpo\r\n", 0, WMailFlags::Nessuno, false)
        .Id;
  }
};

}  // namespace velpostacatalogosolo_test

TEST(VelPostaCatalogoSolo, LUsoDiUnaCartellaDellAccountVieneDaiViciniQuelloDiUnArchivioDalNome) {
  velpostacatalogosolo_test::Banco b;
  const std::string spazzatura = b.archivio.Cartella("io@esempio.test", {"Spazzatura"});
  const std::string cestinoAccount = b.archivio.Cartella("io@esempio.test", {"Cestino"});
  const std::string cestinoLocale = b.archivio.Cartella("Vecchia", {"Cestino"});
  const std::string spamLocale = b.archivio.Cartella("Vecchia", {"Spam"});
  b.vicini.usi[spazzatura] = "\\Trash";
  const struct {
    std::string cartella;
    VelTipoSvuotabile atteso;
  } casi[] = {
      {spazzatura, VelTipoSvuotabile::Cestino},      // the neighbours say so, whatever the name
      {cestinoAccount, VelTipoSvuotabile::Nessuna},  // the name alone does not decide for an account
      {cestinoLocale, VelTipoSvuotabile::Cestino},   // a local archive's folder by its name
      {spamLocale, VelTipoSvuotabile::Indesiderata},
      {"Vecchia", VelTipoSvuotabile::Nessuna},  // a top-level folder never
  };
  for (const auto& c : casi) EXPECT_EQ(b.catalogo.Svuotabile(c.cartella), c.atteso) << c.cartella;
  EXPECT_EQ(b.vicini.chiesti, (std::vector<std::string>{spazzatura, cestinoAccount}));
}

TEST(VelPostaCatalogoSolo, TogliereUnArchivioLocaleTieneIlCancelloEAvvisaChiLoAlimentava) {
  velpostacatalogosolo_test::Banco b;
  const int32_t notizia = b.Salva("RSS", {"Blog"});
  const int32_t mia = b.Salva("io@esempio.test", {"INBOX"});
  // An account's folder is no local archive: nothing is removed, nobody is told.
  EXPECT_EQ(b.catalogo.RimuoviArchivioLocaleAsync(b.vicini.radiceAccount, {}), -1);
  EXPECT_TRUE(b.vicini.detti.empty());
  EXPECT_EQ(b.catalogo.RimuoviArchivioLocaleAsync("RSS", {}), 1);
  EXPECT_EQ(b.vicini.detti, (std::vector<std::string>{"sospesa", "ripresa", "feed", "origine RSS"}));
  EXPECT_FALSE(b.archivio.Tabella().Trova(notizia));
  EXPECT_TRUE(b.archivio.Tabella().Trova(mia));
  EXPECT_TRUE(b.vicini.cancello.Libero());
  EXPECT_EQ(b.eventi, 1);
}
