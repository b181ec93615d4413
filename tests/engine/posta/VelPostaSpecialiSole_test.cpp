// The family of special folders and labels on its own: a local archive, a clock that moves only
// when told to and a stand-in for its neighbours (the account of a root, a folder's server mark),
// without the engine object.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

#include "engine/posta/IVelViciniSpeciali.h"
#include "engine/posta/VelPostaSpeciali.h"
#include "foundation/base/WTempo.h"
#include "mail/store/WMailStore.h"
#include "tests/support/VelTest.h"

namespace velpostaspecialisole_test {

// The neighbours as a test sets them: one account for the root "io", the server marks by folder
// name; every question for a folder's mark is counted.
struct Vicini final : IVelViciniSpeciali {
  AccountPtr AccountDiRadice(const std::string& radice) override { return radice == "io" ? account : nullptr; }
  bool CambiaAccount(const std::function<bool(std::vector<AccountPtr>&)>& cambia) override {
    std::vector<AccountPtr> lista{account};
    if (!cambia(lista)) return false;
    account = lista.front();
    ++scritture;
    return true;
  }
  VelInfoCartellaNodo InfoNodo(const std::filesystem::path& cartella) override {
    ++letture;
    const std::string nome = cartella.filename().string();
    auto it = marche.find(nome);
    return {nome, it == marche.end() ? std::nullopt : std::optional(it->second)};
  }
  std::vector<VelPrima> Fotografa(const std::vector<int32_t>&) override { return {}; }
  void Ricorda(const std::string&, const std::vector<VelPrima>&, bool) override {}
  void AzioniEtichette(const WMailRecord&, const std::vector<std::string>&, const std::vector<std::string>&,
                       VelCodaAzioni&) override {}

  std::shared_ptr<const VelAccount> account;
  std::map<std::string, std::string> marche;
  int letture = 0;
  int scritture = 0;
};

struct Banco {
  veltest::CartellaTemporanea dir;
  WMailStore archivio{dir.Percorso() / "posta"};
  WOrologioFinto orologio;
  WEvento<> cambiata;
  WEvento<> accountCambiati;
  Vicini vicini;
  VelPostaSpeciali speciali{VelPostaSpeciali::Nucleo{archivio, orologio, cambiata, accountCambiati}, vicini};
  int eventiAccount = 0;

  Banco() {
    for (const char* c : {"INBOX", "Cestino", "Spazzatura", "Vecchie"}) (void)archivio.Cartella("io", {c});
    VelAccount a;
    a.Id = "a1";
    a.Indirizzo = "io";
    vicini.account = std::make_shared<const VelAccount>(a);
    (void)accountCambiati.Iscrivi([this] { ++eventiAccount; });
  }
  ~Banco() { archivio.Dispose(); }
};

TEST(VelPostaSpecialiSole, LaSceltaDellUtenteVinceSullaMarcaCheVinceSulNome) {
  Banco b;
  // Only the name: "Cestino" is a Trash by its name.
  EXPECT_EQ(b.speciali.CartellaSpecialeDi("io", "\\Trash"), "io/Cestino");
  // The server's mark beats the name.
  b.vicini.marche["Spazzatura"] = "\\Trash";
  b.speciali.DimenticaCartelleSpeciali();
  EXPECT_EQ(b.speciali.CartellaSpecialeDi("io", "\\Trash"), "io/Spazzatura");
  // The user's choice beats both, is stored on the account through the neighbours and forgets the
  // cache at once; the folder's use follows.
  b.speciali.ScegliCartellaSpeciale("io/Vecchie", "\\Trash");
  EXPECT_EQ(b.vicini.scritture, 1);
  EXPECT_EQ(b.eventiAccount, 1);
  EXPECT_EQ(b.speciali.CartellaSpecialeDi("io", "\\Trash"), "io/Vecchie");
  EXPECT_TRUE(b.speciali.UsoSceltoAMano("io/Vecchie"));
  EXPECT_EQ(b.speciali.UsoEffettivo("io/Vecchie"), "\\Trash");
  // The marked folder lost its role to the choice.
  EXPECT_EQ(b.speciali.UsoEffettivo("io/Spazzatura"), std::nullopt);
  // Back to automatic: the mark again.
  b.speciali.ScegliCartellaSpeciale("io/Vecchie", std::nullopt);
  EXPECT_EQ(b.speciali.CartellaSpecialeDi("io", "\\Trash"), "io/Spazzatura");
  EXPECT_FALSE(b.speciali.UsoSceltoAMano("io/Vecchie"));
  // A root without an account changes nothing and raises nothing.
  b.speciali.ScegliCartellaSpeciale("altro/Cestino", "\\Trash");
  EXPECT_EQ(b.vicini.scritture, 2);
  EXPECT_EQ(b.eventiAccount, 2);
}

TEST(VelPostaSpecialiSole, LaMappaValeDieciSecondiDellOrologioFinchELAccountELoStesso) {
  Banco b;
  (void)b.speciali.CartelleSpecialiDi("io");
  const int prima = b.vicini.letture;
  EXPECT_GT(prima, 0);
  // Within the time on the engine's clock the folders are not walked again.
  b.orologio.Avanza(std::chrono::milliseconds(VelPostaSpeciali::DurataSpecialiMs - 1));
  (void)b.speciali.CartelleSpecialiDi("io");
  EXPECT_EQ(b.vicini.letture, prima);
  // Once it has passed, they are.
  b.orologio.Avanza(std::chrono::milliseconds(1));
  (void)b.speciali.CartelleSpecialiDi("io");
  EXPECT_EQ(b.vicini.letture, 2 * prima);
  // A changed account snapshot (another device chose a folder) rebuilds the map at once.
  VelAccount a = *b.vicini.account;
  a.CartelleSpeciali.Imposta("\\Junk", "Vecchie");
  b.vicini.account = std::make_shared<const VelAccount>(a);
  EXPECT_EQ(b.speciali.CartellaSpecialeDi("io", "\\Junk"), "io/Vecchie");
  EXPECT_EQ(b.vicini.letture, 3 * prima);
}

}  // namespace velpostaspecialisole_test
