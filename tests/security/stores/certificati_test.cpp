// The S/MIME certificate store: imports, the choice tables of MioPer and Di, what Ricorda keeps, and
// the files and secrets it writes.

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>

#include <fstream>
#include <string>

#include "foundation/app/IVelSegreti.h"
#include "foundation/schema/VelRecordChiavi.h"
#include "security/stores/VelCertificati.h"
#include "tests/security/smime/SmimeProva.h"
#include "tests/security/stores/SegretiProva.h"
#include "tests/support/VelTest.h"

namespace certificati_test {

namespace fs = std::filesystem;
using smimeprova::Crea;
using smimeprova::Opzioni;

using SegretiFinti = storeprova::SegretiInMemoria;

// Builds a PKCS#12 file in memory and returns its DER bytes. With conChiave false both the key and
// the leaf are left out, so the file holds just the certificates in altri; a caller that still
// wants the leaf's certificate inside must list it there.
std::string Pkcs12(const WCertificatoX509& c, const WCertificatiX509& altri, const char* password, bool conChiave = true) {
  STACK_OF(X509)* s = sk_X509_new_null();
  // The stack holds borrowed pointers: sk_X509_push takes no reference and altri keeps ownership.
  // That is why sk_X509_free below releases the stack alone; sk_X509_pop_free would free
  // certificates that are still in use.
  for (const auto& a : altri) sk_X509_push(s, a.X());
  PKCS12* p = PKCS12_create(password, nullptr, conChiave ? c.ChiavePrivata() : nullptr, conChiave ? c.X() : nullptr, s,
                            0, 0, 0, 0, 0);
  sk_X509_free(s);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_PKCS12 allocates the buffer itself, so it has to be copied into the
  // string and then released with OPENSSL_free.
  const int n = i2d_PKCS12(p, &der);
  PKCS12_free(p);
  std::string r(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return r;
}

// Binary mode keeps the DER bytes unchanged. The stream closes on return, so the file is complete
// before an import opens it.
void Scrivi(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}

struct CertPki {
  WCertificatoX509 Radice, Mia, MiaLunga, Tua, TuaLunga, TuaScaduta, SoloSoggetto, SenzaEmail;
};

// Built on the first call and then shared by the tests of this program, so thumbprints agree
// wherever they are compared. Radice comes first because the others are issued by it through a
// pointer into k, which is valid only while the lambda runs.
const CertPki& Pki() {
  static const CertPki p = [] {
    CertPki k;
    Opzioni r;
    r.Nome = "Radice";
    r.Autorita = true;
    k.Radice = Crea(r);
    // The same options are reused down to TuaScaduta, and a field that is not set again carries
    // over: Mia and MiaLunga share name and address and differ in their end date, as do Tua and
    // TuaLunga.
    Opzioni o;
    o.Emittente = &k.Radice;
    o.Nome = "Io";
    o.Email = "Io@Prova.it";
    k.Mia = Crea(o);
    o.Fine = smimeprova::Adesso() + 3 * 365 * 86400;
    k.MiaLunga = Crea(o);
    o.Nome = "Tu";
    o.Email = "tu@prova.it";
    o.Fine = smimeprova::Adesso() + 200 * 86400;
    k.Tua = Crea(o);
    o.Fine = smimeprova::Adesso() + 5 * 365 * 86400;
    k.TuaLunga = Crea(o);
    // The start moves back as well, so that the validity still runs forwards: from 100 days ago to
    // yesterday.
    o.Inizio = smimeprova::Adesso() - 100 * 86400;
    o.Fine = smimeprova::Adesso() - 86400;
    k.TuaScaduta = Crea(o);
    // Fresh options, so the Email set above does not carry over: SoloSoggetto has its address in
    // the subject alone, and SenzaEmail, once that is cleared, has none.
    Opzioni s;
    s.Emittente = &k.Radice;
    s.Nome = "Soggetto";
    s.EmailSoggetto = "SOGGETTO@prova.it";
    k.SoloSoggetto = Crea(s);
    s.EmailSoggetto.clear();
    s.Nome = "Nessuno";
    k.SenzaEmail = Crea(s);
    return k;
  }();
  return p;
}

class Certificati : public ::testing::Test {
 protected:
  veltest::CartellaTemporanea dir;
  SegretiFinti segreti;
  // Declared after dir and segreti because its initializer uses both; members are also destroyed
  // in reverse, so the store goes before the folder and the secrets.
  VelCertificati store{dir / "certificati", segreti};
  int cambiati = 0;
  void SetUp() override {
    store.Cambiati.Iscrivi([this] { ++cambiati; });
  }
  // An existing file of the same name is overwritten, which lets the failure table reuse one name
  // for all its cases.
  fs::path File(const std::string& nome, std::string_view byte) {
    Scrivi(dir / nome, byte);
    return dir / nome;
  }
};

TEST_F(Certificati, ImportingTwiceKeepsOneRowAndNeverTheTypedPassword) {
  const auto& p = Pki();
  const fs::path f = File("mio.p12", Pkcs12(p.Mia, {p.Radice}, "parola-segreta"));
  EXPECT_EQ(store.ImportaPersonale(f, "parola-segreta"), std::nullopt);
  EXPECT_EQ(store.ImportaPersonale(f, "parola-segreta"), std::nullopt);
  // Both imports raise the event, although the second adds neither a row nor a secret.
  EXPECT_EQ(cambiati, 2);
  const auto righe = store.LeggiPersonali();
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].Impronta, p.Mia.Impronta());
  EXPECT_EQ(righe[0].Email, "io@prova.it");
  EXPECT_EQ(righe[0].Nome, "Io");
  EXPECT_EQ(righe[0].Emittente, "Radice");
  ASSERT_EQ(segreti.m.size(), 1u);
  // The secret's name comes from the thumbprint, so importing the same certificate again lands on
  // the same entry.
  const std::string& valore = segreti.m.at("smime-" + p.Mia.Impronta());
  EXPECT_EQ(valore.find("parola-segreta"), std::string::npos);
  const VelValoreSegreto s = VelValoreSegreto::Leggi(valore);
  EXPECT_EQ(s.Password.size(), 32u);
  // The stored PKCS#12 opens with the stored random password and holds key and chain.
  const auto c = VelCertificati::CaricaPkcs12(s.BytePkcs12(), s.Password);
  EXPECT_EQ(c.Certificato, p.Mia);
  ASSERT_EQ(c.Altri.size(), 1u);
  EXPECT_EQ(c.Altri[0], p.Radice);
  // MioPer gives the leaf with its key and the chain as companions.
  const auto m = store.MioPer("IO@prova.it");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Certificato, p.Mia);
  EXPECT_TRUE(m->Certificato.HaChiavePrivata());
  ASSERT_EQ(m->Altri.size(), 1u);
  const auto elenco = store.Elenco(VelTipoCertificato::Personale);
  ASSERT_EQ(elenco.size(), 1u);
  EXPECT_EQ(elenco[0].Tipo, VelTipoCertificato::Personale);
  EXPECT_FALSE(elenco[0].Scaduto());
}

TEST_F(Certificati, ImportFailuresGiveTheirTexts) {
  const auto& p = Pki();
  struct Caso {
    std::string nome, byte, password, testo;
  };
  // In the "no key" case Mia is passed among the companions: the file does contain the leaf's
  // certificate, and the private key is all it lacks.
  const std::vector<Caso> casi = {
      {"wrong password", Pkcs12(p.Mia, {}, "giusta"), "sbagliata",
       "Password errata, o il file non è un certificato .p12 / .pfx."},
      {"not pkcs12", "questo non è un pkcs12", "", "Password errata, o il file non è un certificato .p12 / .pfx."},
      {"no key", Pkcs12(p.Mia, {p.Mia, p.Radice}, "x", false), "x",
       "Il file non contiene la chiave privata: serve il certificato completo (.p12 / .pfx) esportato con la chiave."},
      {"no address", Pkcs12(p.SenzaEmail, {}, "x"), "x",
       "Il certificato non riporta un indirizzo di posta: non si può usare per le mail."},
  };
  for (const auto& c : casi) {
    EXPECT_EQ(store.ImportaPersonale(File("f.p12", c.byte), c.password), c.testo) << c.nome;
  }
  EXPECT_TRUE(store.ImportaPersonale(dir / "manca.p12", "x").has_value());
  // Checked before the public imports below, one of which succeeds: a refused personal import
  // leaves no secret and raises nothing.
  EXPECT_TRUE(segreti.m.empty());
  EXPECT_EQ(cambiati, 0);

  EXPECT_EQ(store.ImportaPubblico(File("x.cer", "spazzatura"), VelTipoCertificato::Corrispondente),
            "Il file non è un certificato valido (.cer, .crt o .pem).");
  const auto der = p.SenzaEmail.Der();
  const std::string senza(der.begin(), der.end());
  EXPECT_EQ(store.ImportaPubblico(File("s.cer", senza), VelTipoCertificato::Corrispondente),
            "Il certificato non riporta un indirizzo di posta: non si può usare per le mail.");
  // An authority needs no address.
  EXPECT_EQ(store.ImportaPubblico(File("s.cer", senza), VelTipoCertificato::Autorita), std::nullopt);
  EXPECT_EQ(store.Pubblici(VelTipoCertificato::Autorita).size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "certificati" / "autorita" / (p.SenzaEmail.Impronta() + ".cer")));
}

TEST_F(Certificati, EmailFromSanOrSubject) {
  const auto& p = Pki();
  EXPECT_EQ(VelCertificati::Email(p.Mia), "io@prova.it");
  EXPECT_EQ(VelCertificati::Email(p.SoloSoggetto), "soggetto@prova.it");
  EXPECT_EQ(VelCertificati::Email(p.SenzaEmail), std::nullopt);
}

TEST_F(Certificati, ChoiceTables) {
  const auto& p = Pki();
  // Correspondents: one expiring sooner, one later, one expired; the own one expires sooner still.
  for (const auto* c : {&p.Tua, &p.TuaLunga, &p.TuaScaduta}) store.Salva(*c, VelTipoCertificato::Corrispondente);
  EXPECT_EQ(store.Di("TU@prova.it"), p.TuaLunga);
  EXPECT_TRUE(store.HaCertificatoDi("tu@prova.it"));
  EXPECT_FALSE(store.HaCertificatoDi("altro@prova.it"));
  // Own certificates: the latest-expiring one is chosen, and it wins over correspondents.
  ASSERT_EQ(store.ImportaPersonale(File("a.p12", Pkcs12(p.Mia, {}, "a")), "a"), std::nullopt);
  ASSERT_EQ(store.ImportaPersonale(File("b.p12", Pkcs12(p.MiaLunga, {}, "b")), "b"), std::nullopt);
  EXPECT_EQ(store.MioPer("io@prova.it")->Certificato, p.MiaLunga);
  // Tua is already stored, so saving it again adds no row. The four correspondents counted at the
  // end are Tua, TuaLunga, TuaScaduta and SoloSoggetto.
  store.Salva(p.Tua, VelTipoCertificato::Corrispondente);
  EXPECT_EQ(store.Di("io@prova.it"), p.MiaLunga);
  // The cache is a snapshot: a list handed out survives a change.
  const auto miei = store.Miei();
  store.Elimina(p.MiaLunga.Impronta());
  EXPECT_EQ(miei->size(), 2u);
  EXPECT_EQ(store.Miei()->size(), 1u);
  EXPECT_EQ(store.MioPer("io@prova.it")->Certificato, p.Mia);
  EXPECT_EQ(segreti.m.count("smime-" + p.MiaLunga.Impronta()), 0u);
  // Correspondents sorted by address.
  store.Salva(p.SoloSoggetto, VelTipoCertificato::Corrispondente);
  const auto elenco = store.Elenco(VelTipoCertificato::Corrispondente);
  ASSERT_EQ(elenco.size(), 4u);
  EXPECT_EQ(elenco[0].Email, "soggetto@prova.it");
  EXPECT_EQ(elenco[3].Email, "tu@prova.it");
}

TEST_F(Certificati, RicordaKeepsOnlyTrustedSendersAndNeverReplacesSilently) {
  const auto& p = Pki();
  // Reloading from DER drops the private key that p.Tua carries. The table needs both forms: the
  // keyless copy stands for a sender's certificate, and p.Tua itself is the "own key" case.
  const WCertificatoX509 tua = *WCertificatoX509::Carica(p.Tua.Der());
  const WCertificatoX509 tuaLunga = *WCertificatoX509::Carica(p.TuaLunga.Der());
  struct Caso {
    const char* nome;
    const WCertificatoX509* c;
    const char* mittente;
    bool attendibile;
    VelRicordo atteso;
  };
  // The order matters, since the cases share one store: "already kept" and "another for the same
  // address" depend on the save made by "trusted sender", and the cases before it must leave the
  // store without a certificate for that address.
  const std::vector<Caso> casi = {
      {"untrusted", &tua, "tu@prova.it", false, VelRicordo::Nessuno},
      {"not the sender", &tua, "altro@prova.it", true, VelRicordo::Nessuno},
      {"own key", &p.Tua, "tu@prova.it", true, VelRicordo::Nessuno},
      {"trusted sender", &tua, "TU@prova.it", true, VelRicordo::Salvato},
      {"already kept", &tua, "tu@prova.it", true, VelRicordo::Nessuno},
      {"another for the same address", &tuaLunga, "tu@prova.it", true, VelRicordo::Diverso},
  };
  for (const auto& c : casi) EXPECT_EQ(store.Ricorda(*c.c, c.mittente, c.attendibile), c.atteso) << c.nome;
  // The stored certificate came from the keyless copy yet equals p.Tua, so equality does not
  // depend on the private key.
  EXPECT_EQ(store.Di("tu@prova.it"), p.Tua);
  // Unlike an import, Ricorda raises no event even when it saves.
  EXPECT_EQ(cambiati, 0);
}

// The event is raised without looking at whether anything was removed, and neither building the
// store nor deleting creates its folder.
TEST_F(Certificati, EliminaOfAnUnknownThumbprintStillRaises) {
  store.Elimina("0000000000000000000000000000000000000000");
  EXPECT_EQ(cambiati, 1);
  EXPECT_FALSE(fs::exists(dir / "certificati"));
}

TEST_F(Certificati, UnreadableSecretsAreSkipped) {
  const auto& p = Pki();
  ASSERT_EQ(store.ImportaPersonale(File("a.p12", Pkcs12(p.Mia, {}, "a")), "a"), std::nullopt);
  // Changed behind the store's back, which raises nothing. It has to happen before the first call
  // to Miei in this test, because a list cached earlier could still hold the certificate. The
  // value is well-formed JSON whose first string is not Base64; the entry is skipped, and the
  // result is an empty list, not an error.
  segreti.m.begin()->second = "[\"non base64!\", \"x\"]";
  EXPECT_TRUE(store.Miei()->empty());
}

}  // namespace certificati_test
