/*
 * Checks the texts shown for certificates and OpenPGP keys, the address proposed from the user's
 * own, and the names proposed for exported key files. The line builders join the parts that are
 * present with " · " and compare the expiry with a moment passed in, so the tests run against a
 * fixed noon. The key tests change one object step by step, so each expectation depends on the
 * assignments before it.
 */
#include "ui/logica/VelSicurezzaUi.h"

#include <gtest/gtest.h>

namespace velsicurezzaui_test {

using S = VelSicurezzaUi;

// 15 March 2026, noon, local.
const int64_t kAdesso = WTempo::DaUnixSecondi(1773576000);

TEST(VelSicurezzaUi, CertificateLineWithAndWithoutAddressAndExpiry) {
  VelCertificatoVista c;
  c.Email = "anna@esempio.test";
  c.Nome = "Anna Rossi";
  c.Emittente = "CA di prova";
  // One hour after noon is still 15 March, so the line says "scade il"; a day earlier turns it
  // into "SCADUTO il" with 14/03.
  c.Scadenza = WDataOra::Locale(kAdesso + TicksPerOra);  // later today: not yet expired
  EXPECT_EQ(S::RigaCertificato(c, kAdesso), "anna@esempio.test · Anna Rossi · CA di prova · scade il 15/03/2026");
  c.Email.clear();
  c.Scadenza = WDataOra::Locale(kAdesso - TicksPerGiorno);
  EXPECT_EQ(S::RigaCertificato(c, kAdesso), "Anna Rossi · CA di prova · SCADUTO il 14/03/2026");
  EXPECT_TRUE(S::Scaduto(c.Scadenza, kAdesso));
}

TEST(VelSicurezzaUi, KeyLines) {
  VelChiaveVista k;
  k.Impronta = "0123456789ABCDEF0123456789ABCDEF01234567";
  k.Identita = "Bruno <bruno@esempio.test>";
  k.Email = {"bruno@esempio.test", "b@altro.test"};
  k.Propria = true;
  // For one's own key the origin is left out; once Propria is false, the way it arrived is added.
  EXPECT_EQ(S::RigaChiave(k, kAdesso), "Bruno <bruno@esempio.test>");
  k.Propria = false;
  k.Origine = VelOrigineChiave::Autocrypt;
  k.Scadenza = WDataOra::Locale(kAdesso + TicksPerGiorno);
  k.Revocata = true;
  EXPECT_EQ(S::RigaChiave(k, kAdesso), "Bruno <bruno@esempio.test> · arrivata con Autocrypt · scade il 16/03/2026 · REVOCATA");
  k.Identita.clear();
  k.Origine = VelOrigineChiave::Importata;
  k.Revocata = false;
  k.Scadenza = WDataOra::Locale(kAdesso - TicksPerGiorno);
  // Without an identity the addresses stand in for it, joined by commas. With neither, the last
  // check shows the line starting with the separator.
  EXPECT_EQ(S::RigaChiave(k, kAdesso), "bruno@esempio.test, b@altro.test · importata · SCADUTO il 14/03/2026");
  // The 40 hex digits are split into ten groups of four.
  EXPECT_EQ(S::RigaImpronta(k), "impronta 0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567");
  k.Email.clear();
  EXPECT_EQ(S::RigaChiave(k, kAdesso), " · importata · SCADUTO il 14/03/2026");
}

TEST(VelSicurezzaUi, ProposedAddressIsTheFirstNotCovered) {
  VelChiaveVista mia;
  mia.Propria = true;
  mia.Email = {"primo@esempio.test"};
  VelChiaveVista altrui;
  altrui.Email = {"secondo@esempio.test"};
  struct Caso {
    std::vector<std::string> indirizzi;
    std::vector<VelChiaveVista> chiavi;
    std::optional<size_t> atteso;
  };
  const std::vector<Caso> casi = {
      {{}, {mia}, std::nullopt},
      {{"primo@esempio.test", "secondo@esempio.test"}, {}, 0},
      {{"Primo@Esempio.test", "secondo@esempio.test"}, {mia}, 1},
      {{"primo@esempio.test", "secondo@esempio.test"}, {mia, altrui}, 1},  // a correspondent's key covers nothing
      {{"primo@esempio.test"}, {mia}, 0},
  };
  for (const auto& c : casi) EXPECT_EQ(S::IndirizzoProposto(c.indirizzi, c.chiavi), c.atteso);
}

TEST(VelSicurezzaUi, ExportFileNames) {
  VelChiaveVista k;
  k.Impronta = "ABCDEF";
  // The address names the file when there is one, otherwise the fingerprint does.
  EXPECT_EQ(S::NomeFile(k, ".asc"), "ABCDEF.asc");
  k.Email = {"anna@esempio.test"};
  EXPECT_EQ(S::NomeFile(k, "-segreta.asc"), "anna@esempio.test-segreta.asc");
  // An address from a hostile key file cannot point the proposed name at another folder.
  k.Email = {"../../.bashrc"};
  // Each "/" becomes "_", so the name stays a single path component; the dots are kept.
  EXPECT_EQ(S::NomeFile(k, ".asc"), ".._.._.bashrc.asc");
}

}  // namespace velsicurezzaui_test
