// PGP/MIME, inline OpenPGP and cleartext-signed messages built around gpg and sqop output give the
// expected verdicts here; our protected messages decrypt and verify in gpg; a key made by the key
// ring is imported and used by gpg.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/base/WBase64.h"
#include "security/pgpmime/WPgpMime.h"
#include "tests/peers/GnuPg.h"
#include "tests/peers/Peer.h"

namespace pgpmime_interop_peer_test {

using velpeer::GnuPg;

// Passes keys and messages between WPgpMime and gpg or sqop, and checks both the recovered text
// and the signature verdict. The suite set-up makes one key on each side and gives each side the
// other's; the tests share these through the file-level pointers. For incoming messages the peer
// writes the armour, the test wraps it in MIME and Apri opens it; for outgoing ones Proteggi
// builds the message and gpg reads the armour cut out of it. Tests also reuse file names such as
// entita.txt in the same gpg home, so they must run one after another.
GnuPg* g_gpg = nullptr;
// Fingerprint of gpg's key, in the same hex form as ImprontaEsadecimale; it selects the key on gpg
// command lines.
std::string* g_fpr = nullptr;
std::shared_ptr<WPgpChiave>* g_sua = nullptr;   // gpg's key, public
std::shared_ptr<WPgpChiave>* g_nostra = nullptr;  // our key, with secret

class PgpMimeInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without gpg the pointers stay null. SetUp checks g_gpg before each test body, so no test
    // gets as far as dereferencing them.
    if (!GnuPg::Disponibile()) return;
    g_gpg = new GnuPg();
    // The ed25519 key may only certify and sign; the cv25519 one is what lets our side encrypt to
    // this peer.
    g_fpr = new std::string(g_gpg->NuovaChiave("Gpg <gpg@prova.it>", "ed25519", "cert,sign", std::string("cv25519")));
    g_gpg->Gpg({"--armor", "--output", g_gpg->File("gpg.pub").string(), "--export", *g_fpr});
    auto chiavi = WPgpChiave::Leggi(PgpByte(g_gpg->Leggi("gpg.pub")));
    // at(0) throws if the export held no key, so the suite stops here and not at a later use.
    g_sua = new std::shared_ptr<WPgpChiave>(chiavi.at(0));
    g_nostra = new std::shared_ptr<WPgpChiave>(WPgpChiave::Crea("Nostra", "nostra@prova.it", "", std::nullopt));
    g_gpg->Scrivi("nostra.pub", (*g_nostra)->EsportaPubblica());
    // The secret key leaves under the pass phrase "pw", and the import below must give gpg the
    // same one to read it.
    g_gpg->Scrivi("nostra.sec", (*g_nostra)->EsportaSegretaCon("pw"));
    g_gpg->Gpg({"--import", g_gpg->File("nostra.pub").string()});
    g_gpg->Gpg({"--passphrase", "pw", "--import", g_gpg->File("nostra.sec").string()});
  }
  static void TearDownTestSuite() {
    // If gpg was absent these pointers are null, and delete does nothing.
    delete g_sua;
    delete g_nostra;
    delete g_fpr;
    delete g_gpg;
    g_gpg = nullptr;
  }
  void SetUp() override { VEL_RICHIEDI_PEER(g_gpg != nullptr, "gpg"); }

  // Runs gpg, expects exit code 0 and returns its log for further checks. EXPECT does not stop the
  // test, so after a failure the caller carries on with whatever files exist; ASSERT cannot be
  // used in a function that returns a value.
  static std::string Gpg(const std::vector<std::string>& a) {
    std::string log;
    EXPECT_EQ(g_gpg->Gpg(a, &log), 0) << log;
    return log;
  }
};

// The signatures cover these exact bytes, CRLF line ends and 8-bit characters included. The same
// constant is therefore written to gpg's input file, placed in the MIME part and expected back.
const std::string kEntita = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\nDa gpg, àè.\r\n";
// Ends without the blank line that closes a header, so a Content-Type appended to it still belongs
// to the message header.
const std::string kTesta = "From: gpg@prova.it\r\nTo: nostra@prova.it\r\nSubject: prova\r\nMIME-Version: 1.0\r\n";

// Builds the two-part form of PGP/MIME: a control part holding "Version: 1", then the armour as an
// octet-stream.
std::string Cifrato(const std::string& armatura) {
  return kTesta +
         "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"b\"\r\n\r\n"
         "--b\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
         "--b\r\nContent-Type: application/octet-stream\r\n\r\n" +
         armatura + "\r\n--b--\r\n";
}

TEST_F(PgpMimeInterop, GpgMessagesOpenHere) {
  g_gpg->Scrivi("entita.txt", kEntita);
  // The fingerprint names our key to gpg. The commands that encrypt to it pass "--trust-model
  // always", because the key was merely imported and gpg has no trust path to it.
  const std::string nostra = (*g_nostra)->ImprontaEsadecimale();
  // Encrypted and signed in one OpenPGP message.
  Gpg({"--armor", "--trust-model", "always", "--local-user", *g_fpr, "--recipient", nostra, "--sign", "--encrypt",
       "--output", g_gpg->File("es.asc").string(), g_gpg->File("entita.txt").string()});
  // The first list holds keys that can decrypt, the second holds keys that can verify signatures.
  const WPgpMimeEsito e = WPgpMime::Apri(Cifrato(g_gpg->Leggi("es.asc")), {*g_nostra}, {*g_sua});
  ASSERT_FALSE(e.Errore) << *e.Errore;
  EXPECT_TRUE(e.Decifrato);
  ASSERT_TRUE(e.Firma);
  EXPECT_TRUE(e.Firma->Valida) << e.Firma->Problema.value_or("");
  // The opened message is the outer header with the decrypted entity joined on: the entity's own
  // Content-Type takes the place of the multipart one.
  EXPECT_EQ(e.Eml, kTesta + kEntita);

  // Detached signature in multipart/signed.
  Gpg({"--armor", "--local-user", *g_fpr, "--detach-sign", "--digest-algo", "SHA512", "--output",
       g_gpg->File("firma.asc").string(), g_gpg->File("entita.txt").string()});
  // The CRLF written before the closing "--s" belongs to the boundary, not to the part. The signed
  // bytes thus remain exactly kEntita, with its own final CRLF.
  const std::string firmato = kTesta +
                              "Content-Type: multipart/signed; micalg=pgp-sha512; protocol=\"application/pgp-signature\"; "
                              "boundary=\"s\"\r\n\r\n--s\r\n" +
                              kEntita + "\r\n--s\r\nContent-Type: application/pgp-signature\r\n\r\n" +
                              g_gpg->Leggi("firma.asc") + "\r\n--s--\r\n";
  // Nothing is encrypted, so no decryption key is given.
  const WPgpMimeEsito f = WPgpMime::Apri(firmato, {}, {*g_sua});
  ASSERT_TRUE(f.Firma);
  EXPECT_TRUE(f.Firma->Valida) << f.Firma->Problema.value_or("");
  EXPECT_EQ(f.Eml, kTesta + kEntita);

  // Inline: an armoured message as the whole text/plain body, then a cleartext-signed one.
  g_gpg->Scrivi("testo.txt", "Testo in linea.\r\n");
  Gpg({"--armor", "--trust-model", "always", "--recipient", nostra, "--encrypt", "--output",
       g_gpg->File("inline.asc").string(), g_gpg->File("testo.txt").string()});
  const std::string inl = kTesta + "Content-Type: text/plain\r\n\r\n" + g_gpg->Leggi("inline.asc");
  // The outer type is plain text/plain, so the protection has to be recognised from the armour in
  // the body.
  EXPECT_TRUE(WPgpMime::Protetta(inl));
  const WPgpMimeEsito i = WPgpMime::Apri(inl, {*g_nostra}, {});
  ASSERT_FALSE(i.Errore) << *i.Errore;
  // The text must follow the blank line directly, with no armour left before it.
  EXPECT_NE(i.Eml.find("\r\n\r\nTesto in linea.\r\n"), std::string::npos);
  Gpg({"--local-user", *g_fpr, "--clearsign", "--output", g_gpg->File("chiaro.asc").string(),
       g_gpg->File("testo.txt").string()});
  const std::string chiaro = kTesta + "Content-Type: text/plain\r\n\r\n" + g_gpg->Leggi("chiaro.asc");
  const WPgpMimeEsito c = WPgpMime::Apri(chiaro, {}, {*g_sua});
  ASSERT_TRUE(c.Firma);
  EXPECT_TRUE(c.Firma->Valida) << c.Firma->Problema.value_or("");
  // A cleartext signature hides nothing, so the message must count as signed but not as encrypted.
  EXPECT_FALSE(c.Cifrato);
  // The armour lines must be gone from the result, while the text they enclosed stays.
  EXPECT_EQ(c.Eml.find("BEGIN PGP"), std::string::npos);
  EXPECT_NE(c.Eml.find("Testo in linea."), std::string::npos);
}

TEST_F(PgpMimeInterop, OurMessagesOpenInGpg) {
  const std::string m = kTesta + "Content-Type: text/plain; charset=us-ascii\r\n\r\nDal nostro lato.\r\n";
  const WPgpChiavi dest = {*g_sua};
  // With a recipient list Proteggi encrypts and signs; with a null list, as further down, it only
  // signs.
  const std::string cifrato = WPgpMime::Proteggi(m, *g_nostra, &dest, nullptr);
  const size_t a = cifrato.find("-----BEGIN PGP MESSAGE-----");
  const size_t z = cifrato.find("-----END PGP MESSAGE-----");
  ASSERT_NE(a, std::string::npos);
  // The END line is 25 characters long, so z + 25 - a takes the armour from its first dash to its
  // last and leaves out the MIME around it.
  g_gpg->Scrivi("nostro.asc", cifrato.substr(a, z + 25 - a));
  const std::string log = Gpg({"--decrypt", "--output", g_gpg->File("nostro.txt").string(), g_gpg->File("nostro.asc").string()});
  // Only Content-Type and body come out of the decryption: From, To, Subject and MIME-Version are
  // not part of the encrypted entity.
  EXPECT_EQ(g_gpg->Leggi("nostro.txt"), "Content-Type: text/plain; charset=us-ascii\r\n\r\nDal nostro lato.\r\n");
  EXPECT_NE(log.find("Good signature"), std::string::npos) << log;

  const std::string firmato = WPgpMime::Proteggi(m, *g_nostra, nullptr, nullptr);
  const std::string entita = "Content-Type: text/plain; charset=us-ascii\r\n\r\nDal nostro lato.\r\n";
  const size_t s = firmato.find("-----BEGIN PGP SIGNATURE-----");
  const size_t t = firmato.find("-----END PGP SIGNATURE-----");
  ASSERT_NE(s, std::string::npos);
  // The entity must stand unchanged in the signed message, because gpg is given a separate copy of
  // it below and not the part itself.
  EXPECT_NE(firmato.find(entita), std::string::npos);
  // Here the END line is 27 characters long.
  g_gpg->Scrivi("firma.asc", firmato.substr(s, t + 27 - s));
  g_gpg->Scrivi("entita.txt", entita);
  // gpg takes the detached signature first and the signed data second.
  const std::string v = Gpg({"--verify", g_gpg->File("firma.asc").string(), g_gpg->File("entita.txt").string()});
  EXPECT_NE(v.find("Good signature"), std::string::npos) << v;
}

TEST_F(PgpMimeInterop, AutocryptHeaderOfAGpgKey) {
  std::string log;
  // Exported without "--armor", since keydata is the base64 of the binary key.
  ASSERT_EQ(g_gpg->Gpg({"--output", g_gpg->File("gpg.bin").string(), "--export", *g_fpr}, &log), 0) << log;
  const std::string valore = "addr=GPG@prova.it; prefer-encrypt=mutual; keydata=" + CodificaBase64(g_gpg->Leggi("gpg.bin"));
  const auto a = WPgpMime::LeggiAutocrypt(valore);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Indirizzo, "gpg@prova.it");
  EXPECT_TRUE(a->Mutual);
  EXPECT_EQ(a->Chiave->ImprontaEsadecimale(), *g_fpr);
}

TEST_F(PgpMimeInterop, SqopMessagesOpenHere) {
  const auto sqop = velpeer::TrovaProgramma("sqop");
  VEL_RICHIEDI_PEER(sqop.has_value(), "sqop");
  // The shell commands run in gpg's home directory, so their bare file names are the ones Scrivi
  // writes and Leggi reads.
  const auto casa = g_gpg->Casa();
  std::string log;
  ASSERT_EQ(velpeer::Shell("sqop generate-key '<sqop@prova.it>' > sq.key && sqop extract-cert < sq.key > sq.cert", casa, &log),
            0)
      << log;
  g_gpg->Scrivi("nostra.cert", (*g_nostra)->EsportaPubblica());
  g_gpg->Scrivi("entita.txt", kEntita);
  // sqop signs with its own new key and encrypts to our certificate, so opening the result needs
  // our secret key and sqop's certificate.
  ASSERT_EQ(velpeer::Shell("sqop encrypt --sign-with=sq.key nostra.cert < entita.txt > sq.asc", casa, &log), 0) << log;
  auto sqcert = WPgpChiave::Leggi(PgpByte(g_gpg->Leggi("sq.cert")));
  // Checked before sqcert[0] is used below.
  ASSERT_EQ(sqcert.size(), 1u);
  const WPgpMimeEsito e = WPgpMime::Apri(Cifrato(g_gpg->Leggi("sq.asc")), {*g_nostra}, {sqcert[0]});
  ASSERT_FALSE(e.Errore) << *e.Errore;
  ASSERT_TRUE(e.Firma);
  EXPECT_TRUE(e.Firma->Valida);
  EXPECT_EQ(e.Eml, kTesta + kEntita);
}

}  // namespace pgpmime_interop_peer_test
