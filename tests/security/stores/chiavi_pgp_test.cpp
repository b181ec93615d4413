// The OpenPGP key ring: own keys and their secrets, imports (with the wrong pass phrase midway),
// Autocrypt intake, the choice of keys and the settings rows.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/base/WBase64.h"
#include "foundation/schema/VelRecordChiavi.h"
#include "security/pgpmime/WPgpMime.h"
#include "security/stores/VelChiaviPgp.h"
#include "tests/security/stores/SegretiProva.h"
#include "tests/support/VelTest.h"

namespace chiavi_pgp_test {

namespace fs = std::filesystem;

using SegretiPgpFinti = storeprova::SegretiInMemoria;

std::string ValoreAutocrypt(const WPgpChiave& k, const std::string& addr) {
  return "addr=" + addr + "; keydata=" + CodificaBase64(WPgpArmatura::Decodifica(k.EsportaPubblica()).Dati);
}

class ChiaviPgp : public ::testing::Test {
 protected:
  veltest::CartellaTemporanea dir;
  SegretiPgpFinti segreti;
  VelChiaviPgp ring{dir / "openpgp", segreti};
  int cambiate = 0;
  void SetUp() override {
    ring.Cambiate.Iscrivi([this] { ++cambiate; });
  }
  fs::path File(const std::string& nome, std::string_view testo) {
    std::ofstream f(dir / nome, std::ios::binary);
    f.write(testo.data(), static_cast<std::streamsize>(testo.size()));
    return dir / nome;
  }
};

TEST_F(ChiaviPgp, CreaStoresARandomPassphraseAndAppends) {
  const VelChiaveVista a = ring.Crea("Io", "io@prova.it");
  const VelChiaveVista b = ring.Crea("Io bis", "io@prova.it");
  EXPECT_TRUE(a.Propria);
  EXPECT_EQ(a.Origine, VelOrigineChiave::Propria);
  EXPECT_EQ(a.Email, std::vector<std::string>{"io@prova.it"});
  EXPECT_EQ(ring.LeggiProprie(), (std::vector<std::string>{a.Impronta, b.Impronta}));
  const VelValoreSegreto s = VelValoreSegreto::Leggi(segreti.m.at("pgp-" + a.Impronta));
  EXPECT_EQ(s.Password.size(), 32u);
  EXPECT_EQ(ring.Mie()->size(), 2u);
  EXPECT_EQ(cambiate, 2);
  // The latest created key signs (equal times: the first in the list).
  EXPECT_TRUE(ring.MiaPer("IO@prova.it"));
  EXPECT_EQ(a.ImprontaLeggibile().size(), 49u);
}

TEST_F(ChiaviPgp, ImportKeepsPublicKeysBeforeAWrongPassphrase) {
  const auto pub1 = WPgpChiave::Crea("Uno", "uno@prova.it", "", 1700000000);
  const auto sec = WPgpChiave::Crea("Mia", "mia@prova.it", "digitata", 1700000000);
  const auto pub2 = WPgpChiave::Crea("Due", "due@prova.it", "", 1700000000);
  const std::string file = pub1->EsportaPubblica() + sec->EsportaSegreta() + pub2->EsportaPubblica();
  const fs::path f = File("misto.asc", file);
  EXPECT_TRUE(ring.ContieneSegrete(f));
  EXPECT_EQ(ring.Importa(f, std::string_view("sbagliata")), "Passphrase errata.");
  EXPECT_TRUE(fs::exists(dir / "openpgp" / (pub1->ImprontaEsadecimale() + ".asc")));
  EXPECT_FALSE(fs::exists(dir / "openpgp" / (pub2->ImprontaEsadecimale() + ".asc")));
  EXPECT_TRUE(ring.Mie()->empty());
  // With the right one: the own key is stored, under a pass phrase other than the typed one.
  EXPECT_EQ(ring.Importa(f, std::string_view("digitata")), std::nullopt);
  const VelValoreSegreto s = VelValoreSegreto::Leggi(segreti.m.at("pgp-" + sec->ImprontaEsadecimale()));
  EXPECT_NE(s.Password, "digitata");
  EXPECT_EQ(s.Materiale.find("digitata"), std::string::npos);
  ASSERT_EQ(ring.Mie()->size(), 1u);
  EXPECT_EQ(ring.OrigineDi(pub1->ImprontaEsadecimale()).Tipo, VelOrigineChiave::Importata);
  EXPECT_EQ(ring.Importa(File("vuoto.asc", "niente"), std::nullopt), "Il file non contiene chiavi OpenPGP valide.");
  EXPECT_FALSE(ring.ContieneSegrete(dir / "manca.asc"));
  // Own keys first, then the others by address.
  const auto elenco = ring.Elenco();
  ASSERT_EQ(elenco.size(), 3u);
  EXPECT_TRUE(elenco[0].Propria);
  EXPECT_EQ(elenco[1].Email[0], "due@prova.it");
  EXPECT_EQ(elenco[2].Email[0], "uno@prova.it");
  // Export of the secret key under a new pass phrase; the stored secret does not change.
  const auto esportata = ring.EsportaSegreta(sec->ImprontaEsadecimale(), "nuova");
  ASSERT_TRUE(esportata);
  auto riletta = WPgpChiave::Leggi(PgpByte(*esportata));
  ASSERT_EQ(riletta.size(), 1u);
  EXPECT_TRUE(riletta[0]->Sblocca("nuova"));
  EXPECT_EQ(VelValoreSegreto::Leggi(segreti.m.at("pgp-" + sec->ImprontaEsadecimale())).Password, s.Password);
}

TEST_F(ChiaviPgp, AutocryptIntake) {
  const auto a1 = WPgpChiave::Crea("Anna", "anna@prova.it", "", 1700000000);
  const auto a2 = WPgpChiave::Crea("Anna", "anna@prova.it", "", 1700000100);
  const int64_t t0 = WTempo::DaUnixSecondi(1700000000);
  const int64_t giorno = WTempo::DaUnixSecondi(86400) - WTempo::DaUnixSecondi(0);
  // Not the sender's header: ignored.
  ring.DaAutocrypt(ValoreAutocrypt(*a1, "anna@prova.it"), std::string_view("altro@prova.it"), t0);
  ring.DaAutocrypt(ValoreAutocrypt(*a1, "anna@prova.it"), std::nullopt, t0);
  EXPECT_EQ(cambiate, 0);
  // Learnt.
  ring.DaAutocrypt(ValoreAutocrypt(*a1, "anna@prova.it"), std::string_view("Anna@Prova.it"), t0);
  EXPECT_EQ(cambiate, 1);
  EXPECT_EQ(ring.OrigineDi(a1->ImprontaEsadecimale()).Tipo, VelOrigineChiave::Autocrypt);
  EXPECT_EQ(ring.Di("anna@prova.it")->ImprontaEsadecimale(), a1->ImprontaEsadecimale());
  // The same key again, from a newer message: nothing changes, nothing is raised.
  ring.DaAutocrypt(ValoreAutocrypt(*a1, "anna@prova.it"), std::string_view("anna@prova.it"), t0 + giorno);
  EXPECT_EQ(cambiate, 1);
  // A new key from a message that arrived earlier: ignored.
  EXPECT_EQ(ring.DaAutocrypt(ValoreAutocrypt(*a2, "anna@prova.it"), std::string_view("anna@prova.it"), t0),
            VelChiaviPgp::EsitoAutocrypt::Nulla);
  EXPECT_EQ(ring.Di("anna@prova.it")->ImprontaEsadecimale(), a1->ImprontaEsadecimale());
  // From a later one: kept aside for the user, the known key stays in use.
  EXPECT_EQ(
      ring.DaAutocrypt(ValoreAutocrypt(*a2, "anna@prova.it"), std::string_view("anna@prova.it"), t0 + 2 * giorno),
      VelChiaviPgp::EsitoAutocrypt::Cambiata);
  EXPECT_EQ(cambiate, 2);
  EXPECT_EQ(ring.Di("anna@prova.it")->ImprontaEsadecimale(), a1->ImprontaEsadecimale());
  EXPECT_EQ(ring.DaConfermare(), (std::vector<VelChiaviPgp::Cambiata>{{"anna@prova.it", a1->ImprontaEsadecimale(),
                                                                       a2->ImprontaEsadecimale(), t0 + 2 * giorno}}));
  EXPECT_FALSE(fs::exists(dir / "openpgp" / (a2->ImprontaEsadecimale() + ".asc")));
  // Opened again, that message still says so; the user accepts: the new key replaces the old one.
  EXPECT_EQ(
      ring.DaAutocrypt(ValoreAutocrypt(*a2, "anna@prova.it"), std::string_view("anna@prova.it"), t0 + 2 * giorno),
      VelChiaviPgp::EsitoAutocrypt::Cambiata);
  EXPECT_TRUE(ring.AccettaCambiata("Anna@Prova.it"));
  EXPECT_FALSE(ring.AccettaCambiata("anna@prova.it"));
  EXPECT_TRUE(ring.DaConfermare().empty());
  EXPECT_FALSE(fs::exists(dir / "openpgp" / (a1->ImprontaEsadecimale() + ".asc")));
  EXPECT_FALSE(fs::exists(dir / "openpgp" / (a1->ImprontaEsadecimale() + ".json")));
  EXPECT_FALSE(fs::exists(dir / "openpgp" / (a2->ImprontaEsadecimale() + ".cambiata")));
  EXPECT_EQ(ring.Di("anna@prova.it")->ImprontaEsadecimale(), a2->ImprontaEsadecimale());
  EXPECT_EQ(ring.OrigineDi(a2->ImprontaEsadecimale()).Tipo, VelOrigineChiave::Autocrypt);
  // A refused one goes, the key in use stays.
  EXPECT_EQ(
      ring.DaAutocrypt(ValoreAutocrypt(*a1, "anna@prova.it"), std::string_view("anna@prova.it"), t0 + 3 * giorno),
      VelChiaviPgp::EsitoAutocrypt::Cambiata);
  ring.RifiutaCambiata("anna@prova.it");
  EXPECT_TRUE(ring.DaConfermare().empty());
  EXPECT_FALSE(fs::exists(dir / "openpgp" / (a1->ImprontaEsadecimale() + ".cambiata")));
  EXPECT_EQ(ring.Di("anna@prova.it")->ImprontaEsadecimale(), a2->ImprontaEsadecimale());
  // A manual import of the key makes it Importata; Autocrypt never replaces it afterwards.
  ASSERT_EQ(ring.Importa(File("a2.asc", a2->EsportaPubblica()), std::nullopt), std::nullopt);
  EXPECT_EQ(ring.OrigineDi(a2->ImprontaEsadecimale()).Tipo, VelOrigineChiave::Importata);
  EXPECT_EQ(
      ring.DaAutocrypt(ValoreAutocrypt(*a1, "anna@prova.it"), std::string_view("anna@prova.it"), t0 + 4 * giorno),
      VelChiaviPgp::EsitoAutocrypt::Nulla);
  EXPECT_EQ(ring.Di("anna@prova.it")->ImprontaEsadecimale(), a2->ImprontaEsadecimale());
}

// "autocrypt.visti" written by earlier versions holds Date headers, which a sender can put in 2099:
// such a time counts as now, so the next message that arrives still counts as later.
TEST_F(ChiaviPgp, UnaDataFuturaDiUnVecchioFileNonBlocca) {
  const auto a1 = WPgpChiave::Crea("Bea", "bea@prova.it", "", 1700000000);
  fs::create_directories(dir / "openpgp");
  const int64_t nel2099 = WTempo::DaUnixSecondi(4070908800);
  {
    std::ofstream f(dir / "openpgp" / "autocrypt.visti");
    f << "bea@prova.it\t" << nel2099 << "\n";
  }
  const int64_t adesso = WDataOra::AdessoUtc().Ticks;
  EXPECT_EQ(ring.DaAutocrypt(ValoreAutocrypt(*a1, "bea@prova.it"), std::string_view("bea@prova.it"),
                             adesso + WTempo::DaUnixSecondi(60) - WTempo::DaUnixSecondi(0)),
            VelChiaviPgp::EsitoAutocrypt::Imparata);
  EXPECT_EQ(ring.Di("bea@prova.it")->ImprontaEsadecimale(), a1->ImprontaEsadecimale());
}

TEST_F(ChiaviPgp, AutocryptNeverTouchesAnOwnAddressAndDiPrefersOwnKeys) {
  const VelChiaveVista mia = ring.Crea("Io", "io@prova.it");
  const auto estranea = WPgpChiave::Crea("Falso", "io@prova.it", "", 1800000000);
  ring.DaAutocrypt(ValoreAutocrypt(*estranea, "io@prova.it"), std::string_view("io@prova.it"),
                   WTempo::DaUnixSecondi(1800000000));
  EXPECT_FALSE(fs::exists(dir / "openpgp" / (estranea->ImprontaEsadecimale() + ".asc")));
  ASSERT_EQ(ring.Importa(File("e.asc", estranea->EsportaPubblica()), std::nullopt), std::nullopt);
  EXPECT_EQ(ring.Di("io@prova.it")->ImprontaEsadecimale(), mia.Impronta);
  EXPECT_TRUE(ring.HaChiaveDi("IO@PROVA.IT"));
  EXPECT_FALSE(ring.HaChiaveDi("nessuno@prova.it"));
  EXPECT_TRUE(ring.EsportaPubblica(mia.Impronta));
  EXPECT_FALSE(ring.EsportaPubblica("00"));
  ring.Elimina(mia.Impronta);
  EXPECT_TRUE(ring.LeggiProprie().empty());
  EXPECT_EQ(segreti.m.count("pgp-" + mia.Impronta), 0u);
  EXPECT_EQ(ring.Di("io@prova.it")->ImprontaEsadecimale(), estranea->ImprontaEsadecimale());
}

}  // namespace chiavi_pgp_test
