// The stores against real tools: PKCS#12 files written by `openssl pkcs12 -export` (AES with a chain,
// and the legacy RC2 / Triple DES form), and a key made by the key ring exported to gpg, used there
// and its answer read back here.

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <fstream>
#include <string>

#include "security/pgp/WPgp.h"
#include "security/stores/VelCertificati.h"
#include "security/stores/VelChiaviPgp.h"
#include "tests/peers/GnuPg.h"
#include "tests/peers/Peer.h"
#include "tests/security/smime/SmimeProva.h"
#include "tests/security/stores/SegretiProva.h"
#include "tests/support/VelTest.h"

namespace stores_interop_peer_test {

namespace fs = std::filesystem;

using SegretiInterop = storeprova::SegretiInMemoria;

// Writes the certificate and, when chiave is true, its private key into the same PEM file. The
// null cipher leaves the key unencrypted, so `openssl pkcs12 -in` finds both in one file and needs
// no pass phrase to read them.
void ScriviPemInterop(const fs::path& p, const WCertificatoX509& c, bool chiave) {
  BIO* b = BIO_new_file(p.c_str(), "w");
  PEM_write_bio_X509(b, c.X());
  if (chiave) PEM_write_bio_PrivateKey(b, c.ChiavePrivata(), nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(b);
}

// Each case packs the same leaf, key and intermediate with different openssl options, then imports
// the result twice: first with a wrong password, which must give the message, then with the right
// one, which must give back the same certificates and a usable private key.
TEST(StoresInterop, Pkcs12FromOpenssl) {
  VEL_RICHIEDI_PEER(velpeer::TrovaProgramma("openssl").has_value(), "openssl");
  veltest::CartellaTemporanea dir;
  // The chain is root, intermediate, leaf. Each Emittente points at a local certificate, so the
  // issuer has to be created first and stay alive while the next one is made.
  smimeprova::Opzioni r;
  r.Nome = "Radice p12";
  r.Autorita = true;
  const WCertificatoX509 radice = smimeprova::Crea(r);
  smimeprova::Opzioni i;
  i.Nome = "Intermedia p12";
  i.Autorita = true;
  i.Emittente = &radice;
  const WCertificatoX509 intermedia = smimeprova::Crea(i);
  smimeprova::Opzioni f;
  f.Nome = "Utente p12";
  f.Email = "utente@prova.it";
  f.Emittente = &intermedia;
  const WCertificatoX509 foglia = smimeprova::Crea(f);
  ScriviPemInterop(dir / "foglia.pem", foglia, true);
  // The root goes into neither PEM file, so the .p12 holds the leaf and just one further
  // certificate.
  ScriviPemInterop(dir / "catena.pem", intermedia, false);
  struct Caso {
    std::string nome;
    std::vector<std::string> opzioni;
  };
  // These options are appended to the common command line. The first case adds none and so takes
  // whatever the installed openssl uses by default.
  const std::vector<Caso> casi = {
      {"aes (default)", {}},
      {"legacy rc2/3des", {"-legacy"}},
      {"3des", {"-certpbe", "PBE-SHA1-3DES", "-keypbe", "PBE-SHA1-3DES", "-macalg", "sha1"}},
  };
  for (const auto& c : casi) {
    SegretiInterop segreti;
    // Subtracting the vector's start from the element's address gives the case index, so the
    // folders are certificati-0, certificati-1 and certificati-2. This works only because c is a
    // reference into casi. A separate folder and secret store keep one case's import from
    // satisfying the next.
    VelCertificati store(dir / ("certificati-" + std::to_string(&c - casi.data())), segreti);
    std::vector<std::string> argv = {"openssl", "pkcs12", "-export", "-in", (dir / "foglia.pem").string(), "-certfile",
                                     (dir / "catena.pem").string(), "-passout", "pass:chiave p12", "-out",
                                     (dir / "f.p12").string()};
    argv.insert(argv.end(), c.opzioni.begin(), c.opzioni.end());
    std::string log;
    ASSERT_EQ(velpeer::Esegui(argv, &log), 0) << c.nome << ": " << log;
    // The wrong password is tried on the same store as the right one, so the success below also
    // shows that a failed import does not get in the way of a later one.
    EXPECT_EQ(store.ImportaPersonale(dir / "f.p12", "sbagliata"),
              "Password errata, o il file non è un certificato .p12 / .pfx.")
        << c.nome;
    EXPECT_EQ(store.ImportaPersonale(dir / "f.p12", "chiave p12"), std::nullopt) << c.nome;
    const auto m = store.MioPer("utente@prova.it");
    ASSERT_TRUE(m) << c.nome;
    EXPECT_EQ(m->Certificato, foglia) << c.nome;
    EXPECT_TRUE(m->Certificato.HaChiavePrivata()) << c.nome;
    // Altri must carry the intermediate alone: the leaf is in Certificato and is not repeated
    // here.
    ASSERT_EQ(m->Altri.size(), 1u) << c.nome;
    EXPECT_EQ(m->Altri[0], intermedia) << c.nome;
  }
}

// Carries one key in both directions: gpg encrypts to the public half and the ring decrypts, then
// gpg signs with the exported secret half and the ring verifies.
TEST(StoresInterop, KeyMadeHereWorksInGpg) {
  VEL_RICHIEDI_PEER(velpeer::GnuPg::Disponibile(), "gpg");
  veltest::CartellaTemporanea dir;
  SegretiInterop segreti;
  VelChiaviPgp ring(dir / "openpgp", segreti);
  const VelChiaveVista v = ring.Crea("Ring", "ring@prova.it");
  velpeer::GnuPg gpg;
  // The halves go to separate files so that gpg can first be given the public one alone. The
  // secret copy is protected by the pass phrase "esportata", which gpg needs further down.
  ASSERT_TRUE(ring.SalvaPubblica(v.Impronta, gpg.File("ring.pub")));
  ASSERT_TRUE(ring.SalvaCopia(v.Impronta, "esportata", gpg.File("ring.sec")));
  std::string log;
  ASSERT_EQ(gpg.Gpg({"--import", gpg.File("ring.pub").string()}, &log), 0) << log;
  EXPECT_EQ(gpg.Impronta("ring@prova.it"), v.Impronta);
  // gpg encrypts to it; the ring's own key decrypts.
  gpg.Scrivi("m.txt", "per il ring\n");
  // A freshly imported key has no trust in gpg, which would otherwise question or refuse the
  // recipient; `--trust-model always` skips that check.
  ASSERT_EQ(gpg.Gpg({"--trust-model", "always", "--recipient", v.Impronta, "--encrypt", "--output",
                     gpg.File("m.gpg").string(), gpg.File("m.txt").string()},
                    &log),
            0)
      << log;
  const std::string cifrato = gpg.Leggi("m.gpg");
  const WPgpEsito e = WPgp::Apri(PgpByte(cifrato), *ring.Mie(), {});
  ASSERT_FALSE(e.Errore) << *e.Errore;
  EXPECT_EQ(PgpTesto(e.Dati), "per il ring\n");
  // The exported secret key imports into gpg with the chosen pass phrase and signs there.
  ASSERT_EQ(gpg.Gpg({"--passphrase", "esportata", "--import", gpg.File("ring.sec").string()}, &log), 0) << log;
  // A detached signature leaves m.txt as it is, so verification needs both files: the text and
  // m.sig.
  ASSERT_EQ(gpg.Gpg({"--passphrase", "esportata", "--local-user", v.Impronta, "--detach-sign", "--output",
                     gpg.File("m.sig").string(), gpg.File("m.txt").string()},
                    &log),
            0)
      << log;
  // Decryption above used the own keys from Mie(); here the signer is looked up in Note(), which
  // therefore has to include the ring's own key.
  const WPgpVerifica f = WPgp::Verifica(PgpByte(gpg.Leggi("m.txt")), PgpByte(gpg.Leggi("m.sig")), *ring.Note());
  EXPECT_TRUE(f.Valida) << f.Problema.value_or("");
}

}  // namespace stores_interop_peer_test
