// Interoperability of the OpenPGP engine with gpg, sq and sqop, both directions. Keys and messages
// are made at test time by those tools in a temporary GNUPGHOME; the keys are generated once for the
// whole program.

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "security/pgp/WPgp.h"
#include "security/pgp/WPgpChiave.h"
#include "tests/peers/GnuPg.h"
#include "tests/peers/Peer.h"

namespace {

using velpeer::GnuPg;

struct ChiaveGpg {
  std::string Nome;  // also the address's local part
  std::string Fpr;
  std::string Passphrase;
  std::shared_ptr<WPgpChiave> Pubblica;
  std::shared_ptr<WPgpChiave> Segreta;  // unlocked
};

WPgpByte B(const std::string& s) { return PgpByte(s); }

// Made once for the whole program: key generation (RSA 4096 above all) is the slow part.
GnuPg* g_ = nullptr;
std::vector<ChiaveGpg>* chiavi_ = nullptr;
std::shared_ptr<WPgpChiave>* nostraK_ = nullptr;

class PgpInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!GnuPg::Disponibile()) return;
    g_ = new GnuPg();
    struct Def {
      std::string nome, algo, usi;
      std::optional<std::string> sotto;
      std::string pass;
    };
    const std::vector<Def> defs = {
        {"rsa2048", "rsa2048", "cert,sign", "rsa2048", ""},
        {"rsa3072", "rsa3072", "cert,sign,encr", std::nullopt, ""},
        {"rsa4096", "rsa4096", "cert,sign,encr", std::nullopt, "quattromila"},
        {"p256", "nistp256", "cert,sign", "nistp256", ""},
        {"p384", "nistp384", "cert,sign", "nistp384", "segreta"},
        {"p521", "nistp521", "cert,sign", "nistp521", ""},
        {"ed25519", "ed25519", "cert,sign", "cv25519", "piuma"},
    };
    chiavi_ = new std::vector<ChiaveGpg>();
    for (const auto& d : defs) {
      ChiaveGpg c;
      c.Nome = d.nome;
      c.Passphrase = d.pass;
      c.Fpr = g_->NuovaChiave(d.nome + " <" + d.nome + "@prova.it>", d.algo, d.usi, d.sotto, d.pass);
      std::string pub, sec;
      g_->Gpg({"--armor", "--export", c.Fpr}, &pub);
      g_->Gpg({"--passphrase", d.pass, "--output", "sec.pgp", "--export-secret-keys", c.Fpr});
      sec = g_->Leggi("sec.pgp");
      auto pubs = WPgpChiave::Leggi(B(pub.substr(pub.find("-----BEGIN"))));
      auto secs = WPgpChiave::Leggi(B(sec));
      if (pubs.size() == 1) c.Pubblica = pubs[0];
      if (secs.size() == 1) {
        c.Segreta = secs[0];
        if (!c.Segreta->Sblocca(d.pass)) c.Segreta.reset();
      }
      chiavi_->push_back(std::move(c));
    }
    // Our own key, imported into gpg with its secret part.
    nostraK_ = new std::shared_ptr<WPgpChiave>(WPgpChiave::Crea("Noi Stessi", "Noi@Prova.it", "nostra"));
    g_->Scrivi("nostra.pub.asc", (*nostraK_)->EsportaPubblica());
    g_->Scrivi("nostra.sec.asc", (*nostraK_)->EsportaSegreta());
    g_->Gpg({"--passphrase", "nostra", "--import", g_->File("nostra.sec.asc").string()});
    g_->Gpg({"--import", g_->File("nostra.pub.asc").string()});
  }
  static void TearDownTestSuite() {
    delete g_;
    g_ = nullptr;
    delete chiavi_;
    chiavi_ = nullptr;
    delete nostraK_;
    nostraK_ = nullptr;
  }
  void SetUp() override { VEL_RICHIEDI_PEER(g_ != nullptr, "gpg"); }
};

void GpgKeysReadWithTheirFingerprintsAndUnlock() {
  for (const auto& c : *chiavi_) {
    SCOPED_TRACE(c.Nome);
    ASSERT_TRUE(c.Pubblica) << "public key not read";
    ASSERT_TRUE(c.Segreta) << "secret key not read or not unlocked";
    EXPECT_EQ(c.Pubblica->ImprontaEsadecimale(), c.Fpr);
    EXPECT_EQ(c.Pubblica->Email(), std::vector<std::string>{c.Nome + "@prova.it"});
    EXPECT_TRUE(c.Pubblica->PerCifrare()) << "no encryption material";
    EXPECT_FALSE(c.Pubblica->Segreta());
    EXPECT_TRUE(c.Segreta->PerFirmare()) << "no signing material";
  }
  // A protected key stays locked under a wrong pass phrase.
  std::string sec;
  g_->Gpg({"--passphrase", "segreta", "--armor", "--export-secret-keys", (*chiavi_)[4].Fpr}, &sec);
  auto k = WPgpChiave::Leggi(B(sec.substr(sec.find("-----BEGIN"))));
  ASSERT_EQ(k.size(), 1u);
  EXPECT_FALSE(k[0]->Sblocca("sbagliata"));
  EXPECT_TRUE(k[0]->Sblocca("segreta"));
}

void TheirMessagesOpenHere() {
  const std::string testo = "Buongiorno,\nquesto è un messaggio di prova.\n";
  g_->Scrivi("m.txt", testo);
  const std::vector<std::string> compressioni = {"zip", "zlib", "none"};
  WPgpChiavi note;
  for (const auto& c : *chiavi_) note.push_back(c.Pubblica);
  int n = 0;
  for (const auto& c : *chiavi_) {
    ASSERT_TRUE(c.Segreta);
    for (const auto& comp : compressioni) {
      const bool firma = (n++ % 2) == 0;
      SCOPED_TRACE(c.Nome + " " + comp + (firma ? " signed" : ""));
      std::vector<std::string> a = {"--trust-model", "always", "--compress-algo", comp, "--output", "m.pgp",
                                    "--recipient", c.Fpr};
      if (firma) {
        a.insert(a.end(), {"--passphrase", c.Passphrase, "--local-user", c.Fpr, "--sign"});
      }
      a.insert(a.end(), {"--encrypt", g_->File("m.txt").string()});
      std::string log;
      ASSERT_EQ(g_->Gpg(a, &log), 0) << log;
      const WPgpEsito e = WPgp::Apri(B(g_->Leggi("m.pgp")), {c.Segreta}, note);
      ASSERT_FALSE(e.Errore) << *e.Errore;
      EXPECT_TRUE(e.Decifrato);
      EXPECT_EQ(PgpTesto(e.Dati), testo);
      if (firma) {
        ASSERT_TRUE(e.Firma);
        EXPECT_TRUE(e.Firma->Valida) << e.Firma->Problema.value_or("");
      } else {
        EXPECT_FALSE(e.Firma);
      }
    }
  }
  // Signed only, compressed, not encrypted.
  std::string log;
  ASSERT_EQ(g_->Gpg({"--local-user", (*chiavi_)[0].Fpr, "--output", "s.pgp", "--sign", g_->File("m.txt").string()}, &log), 0) << log;
  const WPgpEsito e = WPgp::Apri(B(g_->Leggi("s.pgp")), {}, note);
  ASSERT_FALSE(e.Errore) << *e.Errore;
  EXPECT_FALSE(e.Cifrato);
  EXPECT_EQ(PgpTesto(e.Dati), testo);
  ASSERT_TRUE(e.Firma);
  EXPECT_TRUE(e.Firma->Valida);
}

void OurMessagesOpenInGpg() {
  const std::string testo = "Messaggio nostro\r\ncon due righe\r\n";
  const auto& noi = *nostraK_;
  for (const auto& c : *chiavi_) {
    for (bool firma : {false, true}) {
      SCOPED_TRACE(c.Nome + (firma ? " signed" : ""));
      const WPgpByte m = WPgp::Cifra(B(testo), {c.Pubblica}, firma ? noi : nullptr);
      g_->Scrivi("nostro.pgp", PgpTesto(m));
      std::string log;
      ASSERT_EQ(g_->Gpg({"--passphrase", c.Passphrase, "--status-fd", "2", "--output", "chiaro.txt", "--decrypt",
                         g_->File("nostro.pgp").string()},
                        &log),
                0)
          << log;
      EXPECT_EQ(g_->Leggi("chiaro.txt"), testo);
      if (firma) {
        EXPECT_NE(log.find("[GNUPG:] GOODSIG"), std::string::npos) << log;
        EXPECT_NE(log.find("[GNUPG:] VALIDSIG"), std::string::npos) << log;
      }
      EXPECT_NE(log.find("[GNUPG:] DECRYPTION_OKAY"), std::string::npos) << log;
      EXPECT_NE(log.find("[GNUPG:] GOODMDC"), std::string::npos) << log;
    }
  }
  // To our own key, signed by one of gpg's keys read here: gpg decrypts with our secret key.
  const WPgpByte m = WPgp::Cifra(B(testo), {noi}, (*chiavi_)[3].Segreta);
  g_->Scrivi("nostro2.pgp", PgpTesto(m));
  std::string log;
  ASSERT_EQ(g_->Gpg({"--passphrase", "nostra", "--status-fd", "2", "--output", "chiaro2.txt", "--decrypt",
                     g_->File("nostro2.pgp").string()},
                    &log),
            0)
      << log;
  EXPECT_EQ(g_->Leggi("chiaro2.txt"), testo);
  EXPECT_NE(log.find("[GNUPG:] GOODSIG"), std::string::npos) << log;
}

void OurKeyPassesGpgChecksAndSqInspect() {
  std::string log;
  ASSERT_EQ(g_->Gpg({"--check-sigs", "noi@prova.it"}, &log), 0) << log;
  EXPECT_NE(log.find("sig!"), std::string::npos) << log;
  EXPECT_EQ(log.find("sig-"), std::string::npos) << log;
  EXPECT_EQ(log.find("bad signature"), std::string::npos) << log;
  EXPECT_NE(log.find("] Noi Stessi <Noi@Prova.it>"), std::string::npos) << log;
  const auto sq = velpeer::TrovaProgramma("sq");
  VEL_RICHIEDI_PEER(sq.has_value(), "sq");
  std::string ins;
  ASSERT_EQ(velpeer::Shell("sq inspect --certifications nostra.pub.asc", g_->Casa(), &ins), 0) << ins;
  EXPECT_NE(ins.find((*nostraK_)->ImprontaEsadecimale()), std::string::npos) << ins;
  EXPECT_EQ(ins.find("Invalid"), std::string::npos) << ins;
  EXPECT_NE(ins.find("transport encryption"), std::string::npos) << ins;
  EXPECT_NE(ins.find("signing"), std::string::npos) << ins;
  ins.clear();
  ASSERT_EQ(velpeer::Shell("sq inspect nostra.sec.asc", g_->Casa(), &ins), 0) << ins;
  EXPECT_NE(ins.find("Transferable Secret Key"), std::string::npos) << ins;
}

void DetachedAndTextSignaturesBothWays() {
  const std::string testo = "riga uno\nriga due  \n";
  g_->Scrivi("d.txt", testo);
  WPgpChiavi note;
  for (const auto& c : *chiavi_) note.push_back(c.Pubblica);
  note.push_back(*nostraK_);
  for (const auto& c : *chiavi_) {
    SCOPED_TRACE(c.Nome);
    std::string log;
    // Theirs here: binary, text mode and cleartext.
    ASSERT_EQ(g_->Gpg({"--passphrase", c.Passphrase, "--local-user", c.Fpr, "--output", "d.sig", "--detach-sign",
                       g_->File("d.txt").string()},
                      &log),
              0)
        << log;
    auto v = WPgp::Verifica(B(testo), B(g_->Leggi("d.sig")), note);
    EXPECT_TRUE(v.Valida) << v.Problema.value_or("");
    EXPECT_EQ(v.Chiave, c.Pubblica);
    ASSERT_EQ(g_->Gpg({"--passphrase", c.Passphrase, "--local-user", c.Fpr, "--textmode", "--armor", "--output",
                       "t.asc", "--detach-sign", g_->File("d.txt").string()},
                      &log),
              0)
        << log;
    v = WPgp::Verifica(B(testo), B(g_->Leggi("t.asc")), note);
    EXPECT_TRUE(v.Valida) << v.Problema.value_or("");
    ASSERT_EQ(g_->Gpg({"--passphrase", c.Passphrase, "--local-user", c.Fpr, "--output", "c.asc", "--clearsign",
                       g_->File("d.txt").string()},
                      &log),
              0)
        << log;
    const WPgpInChiaro ic = WPgpArmatura::InChiaro(g_->Leggi("c.asc"));
    ASSERT_TRUE(ic.Trovato);
    v = WPgp::VerificaInChiaro(ic.Testo, ic.Firma, note);
    EXPECT_TRUE(v.Valida) << v.Problema.value_or("");
    // A changed text does not verify.
    v = WPgp::Verifica(B(testo + "x"), B(g_->Leggi("d.sig")), note);
    EXPECT_FALSE(v.Valida);
    // Ours in gpg, made with their secret key read here (RSA, ECDSA, EdDSA signing).
    const WPgpByte s = WPgp::FirmaStaccata(B(testo), *c.Segreta);
    g_->Scrivi("nostra.sig", PgpTesto(s));
    log.clear();
    EXPECT_EQ(g_->Gpg({"--status-fd", "2", "--verify", g_->File("nostra.sig").string(), g_->File("d.txt").string()},
                      &log),
              0)
        << log;
    EXPECT_NE(log.find("[GNUPG:] GOODSIG"), std::string::npos) << log;
  }
  // Our own key's detached signature, armoured.
  const WPgpByte s = WPgp::FirmaStaccata(B(testo), **nostraK_);
  g_->Scrivi("noi.asc", WPgpArmatura::Codifica("SIGNATURE", s));
  std::string log;
  EXPECT_EQ(g_->Gpg({"--status-fd", "2", "--verify", g_->File("noi.asc").string(), g_->File("d.txt").string()}, &log), 0)
      << log;
  EXPECT_NE(log.find("[GNUPG:] GOODSIG"), std::string::npos) << log;
}

void SqopBothWays() {
  const auto sqop = velpeer::TrovaProgramma("sqop");
  VEL_RICHIEDI_PEER(sqop.has_value(), "sqop");
  const auto& casa = g_->Casa();
  std::string log;
  g_->Scrivi("pw.txt", "parola");
  ASSERT_EQ(velpeer::Shell("sqop generate-key --with-key-password=pw.txt '<sqop@prova.it>' > sqop.key && "
                           "sqop extract-cert < sqop.key > sqop.cert",
                           casa, &log),
            0)
      << log;
  auto ks = WPgpChiave::Leggi(B(g_->Leggi("sqop.key")));
  auto cs = WPgpChiave::Leggi(B(g_->Leggi("sqop.cert")));
  ASSERT_EQ(ks.size(), 1u);
  ASSERT_EQ(cs.size(), 1u);
  ASSERT_TRUE(ks[0]->Sblocca("parola"));
  // Its signing subkey carries a back-signature, so it counts.
  ASSERT_TRUE(ks[0]->PerFirmare());
  EXPECT_NE(ks[0]->PerFirmare(), ks[0]->Primaria);
  const auto& noi = *nostraK_;
  const std::string testo = "dati per sqop\n";
  g_->Scrivi("q.txt", testo);
  // Theirs here: encrypted and signed with their signing subkey.
  log.clear();
  ASSERT_EQ(velpeer::Shell("sqop encrypt --sign-with=sqop.key --with-key-password=pw.txt sqop.cert < q.txt > q.pgp",
                           casa, &log),
            0)
      << log;
  const WPgpEsito e = WPgp::Apri(WPgpArmatura::Decodifica(g_->Leggi("q.pgp"), "MESSAGE").Dati, {ks[0]}, {cs[0]});
  ASSERT_FALSE(e.Errore) << *e.Errore;
  EXPECT_EQ(PgpTesto(e.Dati), testo);
  ASSERT_TRUE(e.Firma);
  EXPECT_TRUE(e.Firma->Valida) << e.Firma->Problema.value_or("");
  // Their detached signature, binary and text.
  for (const std::string modo : {"binary", "text"}) {
    log.clear();
    ASSERT_EQ(velpeer::Shell("sqop sign --as=" + modo + " --with-key-password=pw.txt sqop.key < q.txt > q.sig", casa, &log), 0)
        << log;
    const auto v = WPgp::Verifica(B(testo), B(g_->Leggi("q.sig")), {cs[0]});
    EXPECT_TRUE(v.Valida) << modo << ": " << v.Problema.value_or("");
  }
  // Ours in sqop: encrypted to their certificate, signed by us, with and without signature.
  for (bool firma : {false, true}) {
    const WPgpByte m = WPgp::Cifra(B(testo), {cs[0]}, firma ? noi : nullptr);
    g_->Scrivi("n.pgp", PgpTesto(m));
    log.clear();
    // sqop refuses an unsigned message when asked to verify, so it verifies only signed ones.
    const std::string verifica = firma ? "--verify-out=ver.txt --verify-with=nostra.pub.asc " : "";
    ASSERT_EQ(velpeer::Shell("sqop decrypt --with-key-password=pw.txt " + verifica + "sqop.key < n.pgp > n.txt", casa, &log),
              0)
        << log;
    EXPECT_EQ(g_->Leggi("n.txt"), testo);
    if (firma) {
      EXPECT_NE(g_->Leggi("ver.txt").find(noi->ImprontaEsadecimale()), std::string::npos) << g_->Leggi("ver.txt");
    }
  }
  // Our detached signature verifies in sqop; our secret key decrypts what sqop encrypts to us.
  g_->Scrivi("n.sig", PgpTesto(WPgp::FirmaStaccata(B(testo), *noi)));
  log.clear();
  EXPECT_EQ(velpeer::Shell("sqop verify n.sig nostra.pub.asc < q.txt", casa, &log), 0) << log;
  log.clear();
  ASSERT_EQ(velpeer::Shell("sqop encrypt nostra.pub.asc < q.txt > a_noi.pgp", casa, &log), 0) << log;
  const WPgpEsito e2 = WPgp::Apri(WPgpArmatura::Decodifica(g_->Leggi("a_noi.pgp"), "MESSAGE").Dati, {noi}, {});
  ASSERT_FALSE(e2.Errore) << *e2.Errore;
  EXPECT_EQ(PgpTesto(e2.Dati), testo);
}

// One test runs every exchange, so that the keys are generated once per run of the program (CTest
// starts one process per test).
TEST_F(PgpInterop, ExchangesWithGpgSqAndSqop) {
  {
    SCOPED_TRACE("GpgKeysReadWithTheirFingerprintsAndUnlock");
    GpgKeysReadWithTheirFingerprintsAndUnlock();
  }
  {
    SCOPED_TRACE("TheirMessagesOpenHere");
    TheirMessagesOpenHere();
  }
  {
    SCOPED_TRACE("OurMessagesOpenInGpg");
    OurMessagesOpenInGpg();
  }
  {
    SCOPED_TRACE("OurKeyPassesGpgChecksAndSqInspect");
    OurKeyPassesGpgChecksAndSqInspect();
  }
  {
    SCOPED_TRACE("DetachedAndTextSignaturesBothWays");
    DetachedAndTextSignaturesBothWays();
  }
  {
    SCOPED_TRACE("SqopBothWays");
    SqopBothWays();
  }
}

}  // namespace

// Keys whose life changed after they signed, made with gpg on a clock set by hand: a signing
// subkey whose expiry its owner brought forward to before the signature, the same subkey revoked,
// and a primary whose expiry was taken away (the key as a key ring that merged both versions
// gives it: the old self-signature with its expiry, then the new one without). Each signature is
// judged by what the key's newest self-signatures say.
TEST(PgpInteropTempi, ChiaviScaduteRevocateEProlungate) {
  VEL_RICHIEDI_PEER(GnuPg::Disponibile(), "gpg");
  GnuPg g;
  std::string log;
  auto gpg = [&](std::vector<std::string> a) {
    a.insert(a.begin(), {"--passphrase", ""});
    ASSERT_EQ(g.Gpg(a, &log), 0) << log;
  };
  auto esporta = [&](const std::string& fpr) {
    std::string out;
    EXPECT_EQ(g.Gpg({"--output", "chiave.gpg", "--export", fpr}, &out), 0) << out;
    const std::string b = g.Leggi("chiave.gpg");
    auto k = WPgpChiave::Leggi(B(b));
    EXPECT_EQ(k.size(), 1u);
    return k;
  };
  auto firma = [&](const std::string& quando, const std::string& fpr, const std::string& nome) {
    gpg({"--faked-system-time", quando, "--local-user", fpr, "--digest-algo", "SHA256", "--output", nome,
         "--detach-sign", "in.txt"});
    return B(g.Leggi(nome));
  };
  const std::string testo = "firmato a febbraio\n";
  g.Scrivi("in.txt", testo);

  // Dario: a certify-only primary and a signing subkey, both without expiry; a signature of
  // 1 February; then, on 10 January, the subkey is given an expiry of 15 January.
  gpg({"--faked-system-time", "20240101T000000", "--quick-gen-key", "Dario <dario@esempio.test>", "ed25519", "cert",
       "never"});
  const std::string dario = g.Impronta("dario@esempio.test");
  gpg({"--faked-system-time", "20240101T000100", "--quick-add-key", dario, "ed25519", "sign", "never"});
  const auto firmaDario = firma("20240201T000000", dario, "dario.sig");
  const auto integra = esporta(dario);
  ASSERT_EQ(integra.size(), 1u);
  ASSERT_EQ(integra[0]->Sottochiavi.size(), 1u);
  // The subkey's fingerprint: the second "fpr" record of gpg's listing.
  std::string elenco;
  ASSERT_EQ(g.Gpg({"--with-colons", "--list-keys", dario}, &elenco), 0) << elenco;
  std::vector<std::string> impronte;
  std::istringstream righe(elenco);
  for (std::string riga; std::getline(righe, riga);) {
    if (!riga.starts_with("fpr:")) continue;
    std::vector<std::string> campi;
    std::istringstream r(riga);
    for (std::string c; std::getline(r, c, ':');) campi.push_back(c);
    if (campi.size() > 9) impronte.push_back(campi[9]);
  }
  ASSERT_EQ(impronte.size(), 2u) << elenco;
  const std::string sotto = impronte[1];
  ASSERT_EQ(sotto.size(), 40u) << elenco;
  gpg({"--faked-system-time", "20240110T000000", "--quick-set-expire", dario, "2024-01-15", sotto});
  const auto scaduta = esporta(dario);
  ASSERT_EQ(velpeer::Shell("printf 'key 1\\nrevkey\\ny\\n0\\n\\ny\\nsave\\n' | gpg --homedir . --batch --yes --no-tty "
                           "--pinentry-mode loopback --passphrase '' --command-fd 0 --edit-key " + dario,
                           g.Casa(), &log),
            0)
      << log;
  const auto revocata = esporta(dario);

  // Elena: a key that expired on 10 January, made never-expiring on 5 January; a signature of
  // 1 February. The merged key ring holds both self-signatures, the older first.
  gpg({"--faked-system-time", "20240101T000000", "--quick-gen-key", "Elena <elena@esempio.test>", "ed25519", "sign",
       "2024-01-10"});
  const std::string elena = g.Impronta("elena@esempio.test");
  gpg({"--output", "elena-prima.gpg", "--export", elena});
  gpg({"--faked-system-time", "20240105T000000", "--quick-set-expire", elena, "never"});
  gpg({"--output", "elena-dopo.gpg", "--export", elena});
  const auto firmaElena = firma("20240201T000000", elena, "elena.sig");
  GnuPg altro;
  std::string out;
  ASSERT_EQ(altro.Gpg({"--import", (g.Casa() / "elena-prima.gpg").string()}, &out), 0) << out;
  ASSERT_EQ(altro.Gpg({"--import", (g.Casa() / "elena-dopo.gpg").string()}, &out), 0) << out;
  ASSERT_EQ(altro.Gpg({"--output", "elena.gpg", "--export", elena}, &out), 0) << out;
  const auto prolungata = WPgpChiave::Leggi(B(altro.Leggi("elena.gpg")));
  ASSERT_EQ(prolungata.size(), 1u);

  struct Caso {
    std::string nome;
    const WPgpChiavi* chiavi;
    const WPgpByte* firma;
    bool valida;
    std::optional<std::string> problema;
  };
  const std::vector<Caso> casi{
      {"sottochiave integra", &integra, &firmaDario, true, std::nullopt},
      {"sottochiave scaduta prima della firma", &scaduta, &firmaDario, false, "firmata dopo la scadenza della chiave"},
      {"sottochiave revocata", &revocata, &firmaDario, false, "la chiave del firmatario è stata revocata"},
      {"scadenza tolta", &prolungata, &firmaElena, true, std::nullopt},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const WPgpVerifica v = WPgp::Verifica(B(testo), *c.firma, *c.chiavi);
    EXPECT_EQ(v.Valida, c.valida);
    EXPECT_EQ(v.Problema, c.problema);
    ASSERT_NE(v.Chiave, nullptr);
    EXPECT_EQ(v.Chiave->Email(), std::vector<std::string>{c.chiavi == &prolungata ? "elena@esempio.test" : "dario@esempio.test"});
  }
  // A forged signature body in a revoked subkey's name is not valid, and says why.
  WPgpByte guasta = firmaDario;
  guasta[guasta.size() - 5] ^= 0x40;
  const WPgpVerifica v = WPgp::Verifica(B(testo), guasta, revocata);
  EXPECT_FALSE(v.Valida);
  ASSERT_TRUE(v.Problema);
  EXPECT_NE(*v.Problema, "la chiave del firmatario è stata revocata");
}
