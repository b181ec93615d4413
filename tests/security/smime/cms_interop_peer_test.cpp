// CMS and S/MIME both ways against the openssl command: signatures of every supported algorithm,
// detached, opaque and streamed (indefinite-length BER); encryption with AES, Triple DES, OAEP and
// recipients named by subject key identifier; key agreement and RC2 refused with their texts; S/MIME
// messages made by `openssl smime` opened here, and ours opened by it. The certificates are made
// here; the signing, encrypting, verifying and decrypting on the other side are openssl's.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "security/smime/WSmime.h"
#include "tests/peers/Peer.h"
#include "tests/security/smime/SmimeProva.h"
#include "tests/support/VelTest.h"

namespace cms_interop_peer_test {

namespace fs = std::filesystem;
using smimeprova::Crea;
using smimeprova::Opzioni;

// Binary mode keeps CRLF as it is. A file that cannot be opened reads as an empty string, which
// the callers' checks then catch.
std::string Leggi(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// Replaces earlier content. The stream closes on return, so openssl started afterwards finds the
// whole file.
void Scrivi(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary);
  f.write(s.data(), static_cast<std::streamsize>(s.size()));
}
std::vector<uint8_t> B(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// A view, not a copy: it is valid only while the vector lives. A temporary passed inside an
// EXPECT_EQ lasts until that statement ends.
std::string_view S(const std::vector<uint8_t>& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

// Writes the certificate and, when chiave is given, its private key. The key has no cipher or
// passphrase, so openssl can read it without prompting.
void ScriviPem(const fs::path& cert, const fs::path* chiave, const WCertificatoX509& c) {
  BIO* b = BIO_new_file(cert.c_str(), "w");
  PEM_write_bio_X509(b, c.X());
  BIO_free(b);
  if (chiave) {
    BIO* k = BIO_new_file(chiave->c_str(), "w");
    PEM_write_bio_PrivateKey(k, c.ChiavePrivata(), nullptr, nullptr, 0, nullptr, nullptr);
    BIO_free(k);
  }
}

// The temporary folder and the certificates of one run. The slash operator gives paths inside that
// folder.
struct Ambiente {
  veltest::CartellaTemporanea Cartella;
  WCertificatoX509 Radice, Intermedia, Rsa, P256, P384;
  fs::path operator/(const std::string& n) const { return Cartella / n; }
};
// Made in SetUpTestSuite and deleted in TearDownTestSuite, so it may be dereferenced only between
// the two.
Ambiente* g_amb = nullptr;

// The tests share one folder and reuse names such as msg.txt, so each writes its own input before
// calling openssl.
class CmsInterop : public ::testing::Test {
 protected:
  // Runs once, root first, then intermediate, then leaves, because each step signs with the
  // private key of the certificate made before it.
  static void SetUpTestSuite() {
    g_amb = new Ambiente();
    Ambiente& a = *g_amb;
    Opzioni r;
    r.Nome = "Radice interop";
    r.Autorita = true;
    a.Radice = Crea(r);
    Opzioni i;
    i.Nome = "Intermedia interop";
    i.Autorita = true;
    // Points at the stored root, which must already be assigned at this point.
    i.Emittente = &a.Radice;
    a.Intermedia = Crea(i);
    // One options object serves the three leaves, so values carry over: each leaf must set again
    // whatever differs. Rsa uses the default key type.
    Opzioni f;
    f.Emittente = &a.Intermedia;
    f.Nome = "Rsa";
    f.Email = "rsa@prova.it";
    a.Rsa = Crea(f);
    f.Nome = "P256";
    f.Email = "p256@prova.it";
    f.Chiave = "p256";
    a.P256 = Crea(f);
    f.Nome = "P384";
    f.Email = "p384@prova.it";
    f.Chiave = "p384";
    a.P384 = Crea(f);
    // Root and intermediate are written without keys; openssl needs them only as certificates. The
    // leaves below also get a .key file, used to sign and decrypt.
    ScriviPem(a / "radice.pem", nullptr, a.Radice);
    ScriviPem(a / "intermedia.pem", nullptr, a.Intermedia);
    for (auto [nome, c] : {std::pair<const char*, WCertificatoX509*>{"rsa", &a.Rsa}, {"p256", &a.P256}, {"p384", &a.P384}}) {
      const fs::path k = a / (std::string(nome) + ".key");
      ScriviPem(a / (std::string(nome) + ".pem"), &k, *c);
    }
  }
  static void TearDownTestSuite() {
    delete g_amb;
    g_amb = nullptr;
  }
  // Runs before each test but after SetUpTestSuite, so the certificates are made even where
  // openssl is absent.
  void SetUp() override { VEL_RICHIEDI_PEER(velpeer::TrovaProgramma("openssl").has_value(), "openssl"); }

  // Runs openssl; fails the test when it exits with an error.
  static std::string Openssl(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "openssl");
    std::string uscita;
    const int rc = velpeer::Esegui(argv, &uscita);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The test therefore
    // goes on after a failed command, and later checks may fail as a consequence.
    EXPECT_EQ(rc, 0) << uscita;
    return uscita;
  }
  static std::string P(const std::string& nome) { return (*g_amb / nome).string(); }
};

// Holds CRLF line ends and non-ASCII letters, so any conversion on either side breaks the
// comparisons. The cms commands pass -binary to stop openssl from translating it.
const std::string kContenuto = "Content-Type: text/plain; charset=utf-8\r\n\r\nCiao dal peer, àèì.\r\n";

// Eight signing variants in three forms, less the two PSS variants in streamed form, make 22
// signatures. Each is verified twice, with and without the root.
TEST_F(CmsInterop, OpensslSignaturesVerifyHere) {
  Scrivi(*g_amb / "msg.txt", kContenuto);
  struct Caso {
    std::string nome, firmatario;
    std::vector<std::string> opzioni;
  };
  const std::vector<Caso> casi = {
      {"rsa sha256", "rsa", {"-md", "sha256"}},
      {"rsa sha384", "rsa", {"-md", "sha384"}},
      {"rsa sha512", "rsa", {"-md", "sha512"}},
      {"rsa pss", "rsa", {"-md", "sha256", "-keyopt", "rsa_padding_mode:pss"}},
      {"rsa pss digest salt", "rsa", {"-md", "sha384", "-keyopt", "rsa_padding_mode:pss", "-keyopt", "rsa_pss_saltlen:digest"}},
      {"ecdsa p256", "p256", {"-md", "sha256"}},
      {"ecdsa p384", "p384", {"-md", "sha384"}},
      {"subject key id", "rsa", {"-md", "sha256", "-keyid"}},
  };
  for (const auto& c : casi) {
    for (const std::string forma : {"detached", "opaque", "streamed"}) {
      // openssl cannot write RSA-PSS signer infos in streaming mode ("illegal zero content").
      if (forma == "streamed" && c.nome.find("pss") != std::string::npos) continue;
      const std::string out = P("firma.der");
      // The intermediate travels inside the signature. The verifier is given only the root, so it
      // must build the chain from leaf through intermediate to root out of what the message
      // carries.
      std::vector<std::string> argv = {"cms", "-sign", "-binary", "-in", P("msg.txt"), "-signer", P(c.firmatario + ".pem"),
                                       "-inkey", P(c.firmatario + ".key"), "-certfile", P("intermedia.pem"),
                                       "-outform", "DER", "-out", out};
      // The options follow -signer, because -keyopt applies to the signer named before it.
      argv.insert(argv.end(), c.opzioni.begin(), c.opzioni.end());
      // Detached is what openssl does by default. The streamed form gets both flags: content
      // embedded, and lengths left open.
      if (forma != "detached") argv.push_back("-nodetach");
      if (forma == "streamed") argv.push_back("-indef");
      Openssl(argv);
      const std::vector<uint8_t> der = B(Leggi(out));
      // Guards the read of der[1] below and stops the test if openssl wrote nothing.
      ASSERT_GT(der.size(), 2u) << c.nome << " " << forma;
      if (forma == "streamed") {
        // The second octet holds the outer length, and 0x80 there means indefinite. Without this
        // check a definite-length file would pass and the BER path would go untested.
        EXPECT_EQ(der[1], 0x80) << c.nome << ": not indefinite-length";
      }
      const std::vector<uint8_t> contenuto = B(kContenuto);
      // A detached signature has no content of its own, so it is passed in. For the other forms
      // nothing is passed, and the verifier must find the content inside.
      const WCmsVerifica v = forma == "detached"
                                 ? WCms::Verifica(der, std::span<const uint8_t>(contenuto), std::nullopt, {g_amb->Radice})
                                 : WCms::Verifica(der, std::nullopt, std::nullopt, {g_amb->Radice});
      EXPECT_TRUE(v.Firma.Valida) << c.nome << " " << forma << ": " << v.Firma.Problema.value_or("");
      EXPECT_TRUE(v.Firma.Attendibile) << c.nome << " " << forma << ": " << v.Firma.ProblemaCertificato.value_or("");
      EXPECT_TRUE(v.Firma.Quando.has_value()) << c.nome;
      EXPECT_EQ(S(v.Contenuto), kContenuto) << c.nome << " " << forma;
      // Without the custom root the signature stays valid but untrusted.
      const WCmsVerifica senza = WCms::Verifica(der, forma == "detached" ? std::optional<std::span<const uint8_t>>(contenuto)
                                                                         : std::nullopt,
                                                std::nullopt, {});
      EXPECT_TRUE(senza.Firma.Valida) << c.nome;
      EXPECT_FALSE(senza.Firma.Attendibile) << c.nome;
    }
  }
}

// These signatures are made correctly, yet SHA-1 alone must make them fail: flagged, neither valid
// nor trusted, and with the fixed SHA-1 text as the problem.
TEST_F(CmsInterop, Sha1SignaturesAreNeitherValidNorTrusted) {
  Scrivi(*g_amb / "msg.txt", kContenuto);
  struct Caso {
    std::string nome, firmatario;
    std::vector<std::string> opzioni;
  };
  // The rows cover the places where SHA-1 can appear: with RSA, with ECDSA, in the PSS parameters,
  // and directly over the content when there are no signed attributes.
  const std::vector<Caso> casi = {
      {"sha1WithRSA", "rsa", {"-md", "sha1"}},
      {"ecdsa-with-SHA1", "p256", {"-md", "sha1"}},
      {"rsa pss over sha1", "rsa", {"-md", "sha1", "-keyopt", "rsa_padding_mode:pss"}},
      {"sha1WithRSA, no signed attributes", "rsa", {"-md", "sha1", "-noattr"}},
  };
  const std::vector<uint8_t> contenuto = B(kContenuto);
  for (const auto& c : casi) {
    const std::string out = P("sha1.der");
    std::vector<std::string> argv = {"cms", "-sign", "-binary", "-in", P("msg.txt"), "-signer", P(c.firmatario + ".pem"),
                                     "-inkey", P(c.firmatario + ".key"), "-certfile", P("intermedia.pem"),
                                     "-outform", "DER", "-out", out};
    argv.insert(argv.end(), c.opzioni.begin(), c.opzioni.end());
    Openssl(argv);
    const WCmsVerifica v = WCms::Verifica(B(Leggi(out)), std::span<const uint8_t>(contenuto), std::nullopt, {g_amb->Radice});
    EXPECT_TRUE(v.Firma.Sha1) << c.nome;
    EXPECT_FALSE(v.Firma.Valida) << c.nome;
    EXPECT_FALSE(v.Firma.Attendibile) << c.nome;
    EXPECT_EQ(v.Firma.Problema, std::string(WCmsFirma::ProblemaSha1)) << c.nome;
  }
  // The same signer over SHA-256 stays valid and trusted.
  Openssl({"cms", "-sign", "-binary", "-in", P("msg.txt"), "-signer", P("rsa.pem"), "-inkey", P("rsa.key"), "-certfile",
           P("intermedia.pem"), "-outform", "DER", "-out", P("sha256.der"), "-md", "sha256"});
  // The control case: same signer, content and chain, with only the digest changed. It shows that
  // the refusals above come from SHA-1 and not from the setup.
  const WCmsVerifica buona =
      WCms::Verifica(B(Leggi(P("sha256.der"))), std::span<const uint8_t>(contenuto), std::nullopt, {g_amb->Radice});
  EXPECT_FALSE(buona.Firma.Sha1);
  EXPECT_TRUE(buona.Firma.Valida);
  EXPECT_TRUE(buona.Firma.Attendibile);
}

TEST_F(CmsInterop, OurSignaturesVerifyInOpenssl) {
  const std::vector<uint8_t> contenuto = B(kContenuto);
  Scrivi(*g_amb / "msg.txt", kContenuto);
  for (const auto* c : {&g_amb->Rsa, &g_amb->P256}) {
    const WCertificatiX509 catena = {g_amb->Intermedia, g_amb->Radice};
    const WDerByte der = WCms::Firma(contenuto, *c, &catena);
    Scrivi(*g_amb / "nostra.der", S(der));
    // The signature is detached, so -content supplies the signed text. Only the root is given as
    // trusted; the intermediate has to come from the chain that Firma embedded.
    Openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", P("nostra.der"), "-content", P("msg.txt"), "-CAfile",
             P("radice.pem"), "-out", P("verificato.txt")});
    EXPECT_EQ(Leggi(*g_amb / "verificato.txt"), kContenuto);
    // The signed attributes as openssl reads them.
    const std::string stampa = Openssl({"cms", "-cmsout", "-print", "-inform", "DER", "-in", P("nostra.der")});
    // The dump must show the signing time and, on the next line, a cipher name. Nothing is
    // encrypted here, so that name is something the signature announces.
    EXPECT_NE(stampa.find("signingTime"), std::string::npos);
    EXPECT_NE(stampa.find("aes-256-cbc"), std::string::npos);
  }
}

TEST_F(CmsInterop, OpensslEncryptionDecryptsHere) {
  Scrivi(*g_amb / "msg.txt", kContenuto);
  struct Caso {
    std::string nome;
    std::vector<std::string> opzioni;
  };
  // The first three rows leave the RSA padding at openssl's default. "oaep sha1" names no digest
  // because SHA-1 is the OAEP default.
  const std::vector<Caso> casi = {
      {"aes128", {"-aes128"}},
      {"aes256", {"-aes256"}},
      {"des3", {"-des3"}},
      {"oaep sha256", {"-aes256", "-keyopt", "rsa_padding_mode:oaep", "-keyopt", "rsa_oaep_md:sha256"}},
      {"oaep sha1", {"-aes128", "-keyopt", "rsa_padding_mode:oaep"}},
      {"subject key id", {"-aes256", "-keyid"}},
      {"streamed", {"-aes256", "-indef"}},
  };
  for (const auto& c : casi) {
    // A key-agreement recipient first (skipped here); -keyopt applies to the recipient before it.
    std::vector<std::string> argv = {"cms", "-encrypt", "-binary", "-in", P("msg.txt"), "-outform", "DER", "-out",
                                     P("env.der"), "-recip", P("p256.pem"), "-recip", P("rsa.pem")};
    // Appended after -recip rsa.pem, so the padding options bind to the RSA recipient. After
    // p256.pem they would apply to the EC one.
    argv.insert(argv.end(), c.opzioni.begin(), c.opzioni.end());
    Openssl(argv);
    const std::vector<uint8_t> der = B(Leggi(*g_amb / "env.der"));
    // Only the RSA certificate is offered, so Decifra must pass over the P-256 entry and find the
    // one it can use.
    EXPECT_EQ(S(WCms::Decifra(der, {g_amb->Rsa})), kContenuto) << c.nome;
  }
}

// Both refusals are checked by their exact text, so rewording a message in the library means
// changing it here too.
TEST_F(CmsInterop, KeyAgreementAndRc2AreRefusedWithTheirTexts) {
  Scrivi(*g_amb / "msg.txt", kContenuto);
  // An EC recipient makes openssl use key agreement, and it is the only recipient. Even the holder
  // of the P-256 key is therefore told that the message is for none of their certificates.
  Openssl({"cms", "-encrypt", "-binary", "-in", P("msg.txt"), "-outform", "DER", "-out", P("ec.der"), "-aes256", P("p256.pem")});
  try {
    (void)WCms::Decifra(B(Leggi(*g_amb / "ec.der")), {g_amb->P256});
    // Reached only when Decifra did not throw, which is itself the failure.
    FAIL();
  } catch (const WCmsException& e) {
    EXPECT_EQ(e.Messaggio(), "il messaggio non è cifrato per nessuno dei tuoi certificati");
  }
  // RC2 lives in the legacy provider. Naming a provider explicitly stops openssl from loading the
  // default one by itself, so both are listed.
  Openssl({"cms", "-encrypt", "-binary", "-provider", "legacy", "-provider", "default", "-in", P("msg.txt"), "-outform",
           "DER", "-out", P("rc2.der"), "-rc2", P("rsa.pem")});
  try {
    (void)WCms::Decifra(B(Leggi(*g_amb / "rc2.der")), {g_amb->Rsa});
    FAIL();
  } catch (const WCmsException& e) {
    // The recipient is found this time, so the refusal concerns the content cipher, and the text
    // carries its object identifier.
    EXPECT_EQ(e.Messaggio(), "cifratura del contenuto non gestita (1.2.840.113549.3.2)");
  }
}

TEST_F(CmsInterop, TamperedLastBlockFromOpenssl) {
  // Twenty octets fill one AES block and four octets of a second, which CBC padding completes with
  // twelve octets of value 12.
  Scrivi(*g_amb / "msg.txt", "01234567890123456789");
  Openssl({"cms", "-encrypt", "-binary", "-in", P("msg.txt"), "-outform", "DER", "-out", P("t.der"), "-aes256", P("rsa.pem")});
  std::vector<uint8_t> der = B(Leggi(*g_amb / "t.der"));
  // Proves that the untouched file decrypts, so the failure below can come only from the changed
  // octet.
  ASSERT_EQ(S(WCms::Decifra(der, {g_amb->Rsa})), "01234567890123456789");
  // In CBC a changed ciphertext octet flips the same bits in the next plaintext block. The last
  // padding octet, 0x0C, becomes 0xFC, or 252, more than the 16 that a block allows.
  der[der.size() - 17] ^= 0xF0;  // last octet of the block before the last: breaks the padding
  try {
    (void)WCms::Decifra(der, {g_amb->Rsa});
    FAIL();
  } catch (const WCmsException& e) {
    EXPECT_EQ(e.Messaggio(), "contenuto cifrato rovinato");
  }
}

// The result holds a single signature even when the message has two.
TEST_F(CmsInterop, TwoSignersAreJudgedOnTheFirst) {
  Scrivi(*g_amb / "msg.txt", kContenuto);
  Openssl({"cms", "-sign", "-binary", "-nodetach", "-in", P("msg.txt"), "-signer", P("rsa.pem"), "-inkey", P("rsa.key"),
           "-signer", P("p256.pem"), "-inkey", P("p256.key"), "-certfile", P("intermedia.pem"), "-outform", "DER",
           "-out", P("due.der")});
  const WCmsVerifica v = WCms::Verifica(B(Leggi(*g_amb / "due.der")), std::nullopt, std::nullopt, {g_amb->Radice});
  EXPECT_TRUE(v.Firma.Valida);
  ASSERT_TRUE(v.Firma.Certificato);
  // DER sorts the signer entries by their encoding, not by command-line order, so either signer
  // may come first.
  EXPECT_TRUE(*v.Firma.Certificato == g_amb->Rsa || *v.Firma.Certificato == g_amb->P256);
  // The two signers and the intermediate; the root is not in the message.
  EXPECT_EQ(v.Firma.CertificatiInclusi.size(), 3u);
}

TEST_F(CmsInterop, OurEncryptionDecryptsInOpenssl) {
  const std::vector<uint8_t> contenuto = B(kContenuto);
  const WDerByte der = WCms::Cifra(contenuto, {g_amb->Rsa});
  Scrivi(*g_amb / "nostro.der", S(der));
  // openssl uses rsa.pem to pick the recipient entry and rsa.key to open it, so this also checks
  // how Cifra names the recipient.
  Openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", P("nostro.der"), "-recip", P("rsa.pem"), "-inkey",
           P("rsa.key"), "-out", P("chiaro.txt")});
  EXPECT_EQ(Leggi(*g_amb / "chiaro.txt"), kContenuto);
}

TEST_F(CmsInterop, OpensslSmimeMessagesOpenHere) {
  // A complete MIME entity with its own header, since this is what openssl wraps and what must
  // reappear after opening.
  Scrivi(*g_amb / "entita.txt", "Content-Type: text/plain\r\n\r\nCorpo firmato.\r\n");
  // Detached (multipart/signed) and opaque signed mail, then signed-and-encrypted mail.
  Openssl({"smime", "-sign", "-in", P("entita.txt"), "-signer", P("rsa.pem"), "-inkey", P("rsa.key"), "-certfile",
           P("intermedia.pem"), "-from", "rsa@prova.it", "-to", "rsa@prova.it", "-subject", "Firmato", "-out",
           P("firmato.eml")});
  Openssl({"smime", "-sign", "-nodetach", "-in", P("entita.txt"), "-signer", P("p256.pem"), "-inkey", P("p256.key"),
           "-certfile", P("intermedia.pem"), "-subject", "Opaco", "-out", P("opaco.eml")});
  for (const char* nome : {"firmato.eml", "opaco.eml"}) {
    const std::string m = Leggi(*g_amb / nome);
    EXPECT_TRUE(WSmime::Protetta(m)) << nome;
    // No private certificate is passed, because a signed message needs none to be opened.
    const WSmimeEsito e = WSmime::Apri(m, {}, std::nullopt, {g_amb->Radice});
    ASSERT_FALSE(e.Errore) << nome << ": " << *e.Errore;
    ASSERT_TRUE(e.Firma) << nome;
    EXPECT_TRUE(e.Firma->Valida) << nome << ": " << e.Firma->Problema.value_or("");
    EXPECT_TRUE(e.Firma->Attendibile) << nome;
    EXPECT_NE(e.Eml.find("Corpo firmato."), std::string::npos) << nome;
    // The outer Subject must survive the removal of the wrapper, and the result must no longer
    // look protected, or a second opening would find another layer.
    EXPECT_NE(e.Eml.find("Subject: "), std::string::npos) << nome;
    EXPECT_FALSE(WSmime::Protetta(e.Eml)) << nome;
  }
  // The signed mail from above becomes the content to encrypt, giving a signature inside
  // encryption.
  Openssl({"smime", "-encrypt", "-aes256", "-in", P("firmato.eml"), "-subject", "Cifrato", "-out", P("cifrato.eml"),
           P("rsa.pem")});
  // One call must remove both layers: decrypt with the RSA key, then verify the signature found
  // within, and report on both.
  const WSmimeEsito e = WSmime::Apri(Leggi(*g_amb / "cifrato.eml"), {g_amb->Rsa}, std::nullopt, {g_amb->Radice});
  ASSERT_FALSE(e.Errore) << *e.Errore;
  EXPECT_TRUE(e.Cifrato);
  EXPECT_TRUE(e.Decifrato);
  ASSERT_TRUE(e.Firma);
  EXPECT_TRUE(e.Firma->Valida);
  EXPECT_NE(e.Eml.find("Corpo firmato."), std::string::npos);
}

TEST_F(CmsInterop, OurMessagesOpenInOpensslSmime) {
  const std::string m =
      "From: rsa@prova.it\r\nTo: rsa@prova.it\r\nSubject: nostro\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=us-ascii\r\n\r\nTesto nostro.\r\n";
  // Only the intermediate is sent along; openssl gets the root through -CAfile.
  const WCertificatiX509 catena = {g_amb->Intermedia};
  const WCertificatiX509 destinatari = {g_amb->Rsa};
  Scrivi(*g_amb / "firmato.eml", WSmime::Proteggi(m, &g_amb->Rsa, &catena, nullptr));
  // Without -out, openssl prints the verified content, which the helper returns as captured
  // output.
  const std::string v = Openssl({"smime", "-verify", "-in", P("firmato.eml"), "-CAfile", P("radice.pem")});
  EXPECT_NE(v.find("Testo nostro."), std::string::npos) << v;
  Scrivi(*g_amb / "protetto.eml", WSmime::Proteggi(m, &g_amb->Rsa, &catena, &destinatari));
  // Decryption writes the inner entity to a file and the next command verifies that file, which
  // works only if Proteggi signs first and encrypts the signed result.
  Openssl({"smime", "-decrypt", "-in", P("protetto.eml"), "-recip", P("rsa.pem"), "-inkey", P("rsa.key"), "-out",
           P("interno.eml")});
  const std::string w = Openssl({"smime", "-verify", "-in", P("interno.eml"), "-CAfile", P("radice.pem")});
  EXPECT_NE(w.find("Testo nostro."), std::string::npos) << w;
}

}  // namespace cms_interop_peer_test
