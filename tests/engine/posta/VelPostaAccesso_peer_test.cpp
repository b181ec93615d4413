// Sign-in and server connections against a real Dovecot: XOAUTH2 through Dovecot's oauth2 passdb
// with a fake provider, the protocol trace of real sessions, the certificate decision on
// certificates made here with the openssl command, and STARTTLS that the server stops offering.

#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>

#include "engine/posta/VelPosta.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/protocols/pop3/WPop3Client.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/engine/posta/VelFornitoreProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "mail/protocols/smtp/WSmtpClient.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/Dovecot.h"

namespace velpostaaccessopeer_test {

// A password or Google account of the test user at Dovecot's implicit-TLS port.
VelAccount AccountDovecot(const velpeer::DovecotProva& d, const std::string& indirizzo, const std::string& host = "localhost",
                          VelAutenticazione tipo = VelAutenticazione::Password) {
  // PortaImap carries the port of whichever protocol the account uses, so the POP3 cases start
  // from this account and overwrite Protocollo and PortaImap.
  VelAccount a = velpostaprova::NuovoAccount(indirizzo, host);
  a.PortaImap = d.PortaTls();
  a.Sicurezza = WImapSicurezza::Tls;
  a.Utente = velpeer::DovecotProva::kUtente;
  a.Autenticazione = tipo;
  return a;
}

// A message of about 12 KB whose lines are all different.
std::string MessaggioLungo() {
  std::string m = "From: a@esempio.test\r\nTo: b@esempio.test\r\nSubject: traccia\r\nMessage-ID: <traccia@esempio.test>\r\n\r\n";
  // Numbering from 1000 keeps four digits on each line: i = 0 gives riga-del-corpo-1000 and i =
  // 399 gives riga-del-corpo-1399. A search for one number therefore matches a single line, which
  // lets the trace checks tell which part of the body was logged.
  for (int i = 0; i < 400; ++i) m += "riga-del-corpo-" + std::to_string(1000 + i) + " testo di prova\r\n";
  return m;
}

}  // namespace velpostaaccessopeer_test

// The base fixture supplies dovecot_. The provider and the profile are built anew for each test,
// so renewals, cached tokens and saved accounts do not carry over from one test to the next.
class VelPostaAccessoDovecot : public velpeer::ProvaConDovecot<true> {
 protected:
  velfornitoreprova::Fornitore fornitore_;
  velpostaprova::Profilo profilo_;
};

TEST_F(VelPostaAccessoDovecot, Xoauth2RifiutatoDimenticaIlToken) {
  auto posta = profilo_.Apri(fornitore_.Opzioni());
  VelAccount a = velpostaaccessopeer_test::AccountDovecot(*dovecot_, "utente@esempio.test", "localhost",
                                                         VelAutenticazione::Google);
  // The first access token is one the introspection endpoint calls inactive.
  fornitore_.ImpostaRinnovi({velfornitoreprova::Token("token-scaduto", std::nullopt), velfornitoreprova::Token(velpeer::DovecotProva::kTokenValido, std::nullopt)});
  // The exact text is compared because the user has to learn that signing in again is the remedy;
  // a generic connection error would fail here.
  EXPECT_EQ(posta->VerificaAsync(a, "rinnovo-0", {}), "Google ha rifiutato l'accesso: ripeti \"Accedi con Google\".");
  // The refused token was forgotten: the next connection renews it, and the one after that uses
  // the cached one.
  EXPECT_EQ(posta->VerificaAsync(a, "rinnovo-0", {}), std::nullopt);
  // This call must succeed without a renewal. The provider was given two answers and both are used
  // by now.
  EXPECT_EQ(posta->VerificaAsync(a, "rinnovo-0", {}), std::nullopt);
  // Three checks but two renewals: the first obtained token-scaduto, the second the valid token,
  // and the third reused it. A third entry would mean the cache is ignored; a single one would
  // mean the refused token was kept.
  EXPECT_EQ(fornitore_.Rinnovi(), (std::vector<std::string>{"rinnovo-0", "rinnovo-0"}));

  // The same over POP3 (another account, so its token cache starts empty).
  a = velpostaaccessopeer_test::AccountDovecot(*dovecot_, "pop@esempio.test", "localhost", VelAutenticazione::Google);
  a.Protocollo = VelProtocollo::Pop3;
  a.PortaImap = dovecot_->PortaPop3Tls();
  // The answers are handed out in this order, so the inactive token must come first; with the
  // valid one in front, the refusal expected next would not happen.
  fornitore_.ImpostaRinnovi({velfornitoreprova::Token("token-scaduto", std::nullopt), velfornitoreprova::Token(velpeer::DovecotProva::kTokenValido, std::nullopt)});
  EXPECT_NE(posta->VerificaAsync(a, "rinnovo-1", {}), std::nullopt);
  EXPECT_EQ(posta->VerificaAsync(a, "rinnovo-1", {}), std::nullopt);
  EXPECT_EQ(posta->VerificaAsync(a, "rinnovo-1", {}), std::nullopt);
  // The provider's list keeps growing through the test, so the two IMAP entries are still in front
  // of the two POP3 ones.
  EXPECT_EQ(fornitore_.Rinnovi(), (std::vector<std::string>{"rinnovo-0", "rinnovo-0", "rinnovo-1", "rinnovo-1"}));
}

TEST_F(VelPostaAccessoDovecot, TracciaDeiProtocolli) {
  using velpostaaccessopeer_test::AccountDovecot;
  // The capture starts before the engine opens, so the zero counts at the end cover the whole life
  // of the engine.
  velprova::RegistroCatturato log;
  auto posta = profilo_.Apri(fornitore_.Opzioni());
  fornitore_.ImpostaRinnovi({velfornitoreprova::Token(velpeer::DovecotProva::kTokenValido, std::nullopt)});
  std::vector<std::string> stati;
  posta->Stato.Iscrivi([&](const std::string& s) { stati.push_back(s); });

  // A client made while the switch is off stays silent after it is switched on.
  const VelAccount spento = AccountDovecot(*dovecot_, "spento@esempio.test");
  auto muto = posta->NuovoClient(spento);
  posta->RegistroProtocolli = true;
  muto->ConnettiAsync(spento.ServerImap, spento.PortaImap, spento.Sicurezza, {});
  posta->AutenticaAsync(*muto, spento, velpeer::DovecotProva::kPassword, {});
  muto->LogoutAsync({});
  muto->Chiudi();

  // A password session that writes and reads a long message.
  const VelAccount a = AccountDovecot(*dovecot_, "utente@esempio.test");
  // Made after the switch was turned on, unlike the client above, so this session is the one that
  // fills the IMAP trace.
  auto client = posta->NuovoClient(a);
  client->ConnettiAsync(a.ServerImap, a.PortaImap, a.Sicurezza, {});
  posta->AutenticaAsync(*client, a, velpeer::DovecotProva::kPassword, {});
  (void)client->CreaCartellaAsync("Traccia", {});
  const std::string lungo = velpostaaccessopeer_test::MessaggioLungo();
  (void)client->AggiungiMessaggioAsync(
      "Traccia", std::span(reinterpret_cast<const uint8_t*>(lungo.data()), lungo.size()), WMailFlags{}, {});
  {
    // The sync works on *client, so this block ends its life before the logout and Chiudi below.
    auto sync = posta->NuovaSync(a, *client);
    // The three steps depend on each other: preparing yields the plan, each batch in piano.Lotti
    // is downloaded against that plan, and the folder is concluded last. The appended message is
    // the one item, which gives the reports 0/1 and 1/1 checked further down.
    auto piano = sync->PreparaCartellaAsync(WImapCartella{"Traccia", "/", {}}, {});
    for (const auto& lotto : piano.Lotti) sync->ScaricaLottoAsync(piano, lotto, {});
    (void)sync->ConcludiCartellaAsync(piano, {});
  }
  client->LogoutAsync({});
  client->Chiudi();

  // An XOAUTH2 session.
  const VelAccount g = AccountDovecot(*dovecot_, "google@esempio.test", "localhost", VelAutenticazione::Google);
  // The second argument is the password for a password account and the refresh token for a Google
  // one. This value is unusual on purpose, so that it can be searched for in the log afterwards.
  EXPECT_EQ(posta->VerificaAsync(g, "rinnovo-segreto", {}), std::nullopt);

  // POP3 never traces.
  VelAccount p = AccountDovecot(*dovecot_, "pop@esempio.test");
  p.Protocollo = VelProtocollo::Pop3;
  p.PortaImap = dovecot_->PortaPop3Tls();
  EXPECT_EQ(posta->VerificaAsync(p, velpeer::DovecotProva::kPassword, {}), std::nullopt);

  // The folder's reports reached the status line and the pass tally.
  EXPECT_EQ(stati, (std::vector<std::string>{"utente@esempio.test: Traccia 0/1", "utente@esempio.test: Traccia 1/1"}));
  // One message done out of one expected, the same figures as the last status line.
  EXPECT_EQ(posta->ProgressoGiro.Somma(), (VelPosta::AvanzamentoGiro::Coppia{1, 1}));

  // A copy taken after the last session, so the checks below look at one fixed set of lines.
  const auto righe = log.Righe();
  auto conta = [&](const std::string& testo) {
    return std::count_if(righe.begin(), righe.end(), [&](const std::string& r) { return r.find(testo) != std::string::npos; });
  };
  EXPECT_GT(conta("utente@esempio.test IMAP C: "), 3);
  EXPECT_GT(conta("utente@esempio.test IMAP S: "), 3);
  // Matches the start of a command and the end of its line, leaving out the tag in between, whose
  // digits the test does not fix. Matching the end matters: nothing may follow the asterisks.
  auto contaComando = [&](const std::string& inizio, const std::string& fine) {
    return std::count_if(righe.begin(), righe.end(), [&](const std::string& r) {
      return r.find(inizio) != std::string::npos && r.size() >= fine.size() && r.ends_with(fine);
    });
  };
  // Exactly one: the arguments of LOGIN are replaced by ***, and the POP3 and silent sessions add
  // no line of this kind.
  EXPECT_EQ(contaComando("utente@esempio.test IMAP C: A", " LOGIN ***"), 1);
  EXPECT_EQ(contaComando("google@esempio.test IMAP C: A", " AUTHENTICATE XOAUTH2 ***"), 1);
  EXPECT_EQ(conta("spento@esempio.test"), 0);
  EXPECT_EQ(conta("pop@esempio.test POP3"), 0);
  // Wider than the check before it: a POP3 line logged under a different address would be caught
  // as well.
  EXPECT_EQ(conta(" POP3 "), 0);
  // No secret, no sign-in payload, and of the message only its first few hundred bytes.
  const std::string xoauth2 = WOAuth2::XOAuth2(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kTokenValido);
  // The encoded payload is searched whole and by its first 24 characters, because a trace that
  // cuts long lines could still leak the beginning of it while the full string is not found.
  for (const std::string& segreto : {std::string(velpeer::DovecotProva::kPassword), std::string("segreta"),
                                     std::string(velpeer::DovecotProva::kTokenValido), std::string("rinnovo-segreto"),
                                     xoauth2, xoauth2.substr(0, 24)})
    EXPECT_EQ(conta(segreto), 0) << segreto;
  EXPECT_EQ(conta("riga-del-corpo-1100"), 0);
  EXPECT_EQ(conta("riga-del-corpo-1399"), 0);
  for (const auto& r : righe) {
    if (r.find(" IMAP ") != std::string::npos) {
      // The limit covers the whole log line, address and prefix included, and applies to both
      // directions, so the append and the download are both held to it.
      EXPECT_LT(r.size(), 500u) << r;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Certificates

namespace velpostaaccessopeer_test {

// Names the test resolves itself (ignoring case); anything else goes to the system.
std::mutex nomiM;
// Keys must be stored in lower case, because Risolvi lowers the name it looks up and Punta stores
// the name as given. The mutex above guards both the writes and the lookups.
std::map<std::string, std::string> nomi;

int Risolvi(const char* nome, const char* servizio, const addrinfo* suggerimenti, addrinfo** risultato) {
  std::string indirizzo;
  {
    // The address is copied out under the lock and the lock is released before getaddrinfo, so a
    // slow system lookup does not hold up Punta.
    std::lock_guard lk(nomiM);
    // A null name is legal for getaddrinfo; it becomes an empty key here, is not found in the map,
    // and the original null is passed on.
    std::string minuscolo = nome ? nome : "";
    // The unsigned char parameter is needed because tolower is undefined for negative values,
    // which a plain char can hold for bytes above 127.
    std::transform(minuscolo.begin(), minuscolo.end(), minuscolo.begin(), [](unsigned char c) { return std::tolower(c); });
    auto it = nomi.find(minuscolo);
    if (it != nomi.end()) indirizzo = it->second;
  }
  return getaddrinfo(indirizzo.empty() ? nome : indirizzo.c_str(), servizio, suggerimenti, risultato);
}

// Replaces an earlier entry for the same name. A test uses this to move a host to another
// certificate between two connections.
void Punta(const std::string& nome, const std::string& indirizzo) {
  std::lock_guard lk(nomiM);
  nomi[nome] = indirizzo;
}

// Server certificates made with the openssl command for these tests.
struct CertificatiProva {
  veltest::CartellaTemporanea dir;
  struct Coppia {
    std::filesystem::path Certificato, Chiave;
  };
  // The first two bear the same name but have different keys, so they differ in fingerprint alone;
  // that pair plays a server that changes its certificate.
  Coppia Autofirmato, AltroAutofirmato, Scaduto;

  CertificatiProva() {
    auto o = velpeer::TrovaProgramma("openssl");
    if (!o) throw std::runtime_error("openssl missing");
    // Must be set before the three calls below, which put it first in the command they run.
    openssl_ = o->string();
    Autofirmato = Autofirmato_("server.prova.test", "uno");
    AltroAutofirmato = Autofirmato_("server.prova.test", "due");
    Scaduto = Scaduto_("scaduto.prova.test");
  }
  // The SHA-256 fingerprint as 64 upper-case hexadecimal digits.
  std::string Impronta(const std::filesystem::path& certificato) const {
    // openssl prints a label, an equals sign and the digest in pairs split by colons. Cutting
    // after the equals sign matters because the label itself contains hexadecimal characters;
    // dropping the colons turns "AB:0F" into "AB0F", and 32 bytes into 64 digits.
    std::string out;
    Esegui({openssl_, "x509", "-in", certificato.string(), "-noout", "-fingerprint", "-sha256"}, &out);
    std::string r;
    for (char c : out.substr(out.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(c))) r += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
  }

 private:
  void Esegui(const std::vector<std::string>& argv, std::string* out = nullptr) const {
    std::string o;
    // A failing command throws with openssl's own output as the message, so certificate setup
    // stops at the command that failed.
    if (velpeer::Esegui(argv, &o) != 0) throw std::runtime_error("openssl: " + o);
    if (out) *out = o;
  }
  Coppia Autofirmato_(const std::string& nome, const std::string& file) const {
    Coppia c{dir.Percorso() / (file + ".pem"), dir.Percorso() / (file + ".key")};
    // With -x509 the request is signed by its own key at once. -nodes leaves the key unencrypted,
    // so the server can load it without a passphrase. The name is also put in subjectAltName,
    // where host name checks look for it.
    Esegui({openssl_, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            c.Chiave.string(), "-out", c.Certificato.string(), "-days", "30", "-subj", "/CN=" + nome, "-addext",
            "subjectAltName=DNS:" + nome});
    return c;
  }
  // Self-signed, valid only in January 2020 (made by a one-off self-signing authority).
  Coppia Scaduto_(const std::string& nome) const {
    const auto d = dir.Percorso() / "ca";
    std::filesystem::create_directories(d);
    // openssl ca keeps a database of what it has issued and needs the index file to exist, even
    // empty, along with a first serial number.
    std::ofstream(d / "index.txt").close();
    std::ofstream(d / "serial") << "01\n";
    // copy_extensions = copy carries subjectAltName from the request into the certificate. Without
    // it the certificate would lose that name and could be refused for a name mismatch as well as
    // for its dates. The policy asks for nothing but a common name.
    std::ofstream(d / "ca.cnf") << "[ ca ]\ndefault_ca = prova\n[ prova ]\ndatabase = " << (d / "index.txt").string()
                                << "\nserial = " << (d / "serial").string() << "\nnew_certs_dir = " << d.string()
                                << "\ndefault_md = sha256\npolicy = libera\ncopy_extensions = copy\n"
                                << "[ libera ]\ncommonName = supplied\n";
    Coppia c{dir.Percorso() / "scaduto.pem", dir.Percorso() / "scaduto.key"};
    const auto csr = d / "scaduto.csr";
    // Without -x509 this makes a key and a request, not a certificate; the signing comes in the
    // next step.
    Esegui({openssl_, "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
            c.Chiave.string(), "-out", csr.string(), "-subj", "/CN=" + nome, "-addext", "subjectAltName=DNS:" + nome});
    // -days counts from now, so an expired certificate needs the explicit start and end dates that
    // openssl ca accepts. -selfsign with the request's own key makes the issuer equal to the
    // subject. -batch avoids the confirmation prompts.
    Esegui({openssl_, "ca", "-batch", "-config", (d / "ca.cnf").string(), "-selfsign", "-keyfile", c.Chiave.string(),
            "-in", csr.string(), "-out", c.Certificato.string(), "-startdate", "20200101000000Z", "-enddate",
            "20200201000000Z"});
    return c;
  }
  std::string openssl_;
};

}  // namespace velpostaaccessopeer_test

// One Dovecot serving the shared test CA's certificate on 127.0.0.1 and certificates made here on
// further loopback addresses; the test resolves its own host names to them.
class VelPostaCertificatiDovecot : public ::testing::Test {
 protected:
  // When a program is missing this returns with dovecot_ still null, and SetUp turns that into the
  // missing-peer outcome for each test. The server is shared by the suite, and its certificates
  // must be made before it starts.
  static void SetUpTestSuite() {
    if (!velpeer::DovecotProva::Programma() || !velpeer::TrovaProgramma("openssl")) return;
    ca_ = new veltest::VariabileAmbiente("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
    certificati_ = new velpostaaccessopeer_test::CertificatiProva();
    velpeer::DovecotProva::Opzioni o;
    o.Certificati = {{"127.0.0.3", certificati_->Autofirmato.Certificato, certificati_->Autofirmato.Chiave},
                     {"127.0.0.4", certificati_->Scaduto.Certificato, certificati_->Scaduto.Chiave},
                     {"127.0.0.5", certificati_->AltroAutofirmato.Certificato, certificati_->AltroAutofirmato.Chiave}};
    dovecot_ = new velpeer::DovecotProva(o);
    WConnessione::ImpostaRisolutore(&velpostaaccessopeer_test::Risolvi);
  }
  static void TearDownTestSuite() {
    // The resolver is set on the class, not on a connection, so it would outlive this suite and
    // affect later ones if it were not cleared.
    WConnessione::ImpostaRisolutore(nullptr);
    // The server goes before the certificates, since its configuration names files in the folder
    // that CertificatiProva owns.
    delete dovecot_;
    dovecot_ = nullptr;
    delete certificati_;
    certificati_ = nullptr;
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    VEL_RICHIEDI_PEER(dovecot_ != nullptr, "dovecot (dovecot-imapd) and openssl");
    velpostaaccessopeer_test::Punta("server.prova.test", "127.0.0.3");
    velpostaaccessopeer_test::Punta("scaduto.prova.test", "127.0.0.4");
    velpostaaccessopeer_test::Punta("nome.prova.test", "127.0.0.1");
  }
  VelAccount Account(const std::string& host) const {
    return velpostaaccessopeer_test::AccountDovecot(*dovecot_, "utente@esempio.test", host);
  }

  static inline velpeer::DovecotProva* dovecot_ = nullptr;
  static inline velpostaaccessopeer_test::CertificatiProva* certificati_ = nullptr;
  static inline veltest::VariabileAmbiente* ca_ = nullptr;
  velpostaprova::Profilo profilo_;
};

TEST_F(VelPostaCertificatiDovecot, DecisioniSuiCertificati) {
  struct Caso {
    std::string host;
    std::optional<std::string> problema;  // nothing: accepted
    std::string errori;                   // the policy errors in the log line
  };
  const std::vector<Caso> casi = {
      {"localhost", std::nullopt, ""},  // issued by the CA this test trusts
      {"server.prova.test", "il certificato è autofirmato", "RemoteCertificateChainErrors"},
      {"nome.prova.test", "il certificato è intestato a un altro nome", "RemoteCertificateNameMismatch"},
      {"scaduto.prova.test", "il certificato è scaduto il ", "RemoteCertificateChainErrors"},
  };
  auto posta = profilo_.Apri();
  for (const auto& c : casi) {
    SCOPED_TRACE(c.host);
    // A new capture for each case, so the log line found at the end belongs to this host.
    velprova::RegistroCatturato log;
    auto esito = posta->VerificaAsync(Account(c.host), velpeer::DovecotProva::kPassword, {});
    auto rifiutato = posta->CertificatoRifiutato(c.host);
    if (!c.problema) {
      EXPECT_EQ(esito, std::nullopt);
      EXPECT_EQ(rifiutato, std::nullopt);
      continue;
    }
    ASSERT_TRUE(esito);
    ASSERT_TRUE(rifiutato);
    EXPECT_EQ(*esito, "Certificato del server " + c.host + " non valido: " + rifiutato->Problema + ".");
    EXPECT_EQ(rifiutato->Host, c.host);
    // Tests for a prefix, not equality, because the expiry text goes on with a date that the table
    // leaves out.
    EXPECT_EQ(rifiutato->Problema.rfind(*c.problema, 0), 0u) << rifiutato->Problema;
    // Several problems would be joined by this separator. The expired certificate is also
    // self-signed, yet just the expiry may be reported.
    EXPECT_EQ(rifiutato->Problema.find("; "), std::string::npos) << rifiutato->Problema;
    EXPECT_EQ(rifiutato->Impronta.size(), 64u);
    EXPECT_TRUE(velprova::Contiene(log.Righe(), "certificato rifiutato per " + c.host + ": " + c.errori + " (impronta " +
                                                    rifiutato->Impronta + ")"));
  }
  // What is recorded of a certificate made here.
  auto s = posta->CertificatoRifiutato("SCADUTO.prova.test");
  // The lookup above spells the host in capitals, so finding the entry shows that refusals are
  // stored regardless of case.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Impronta, certificati_->Impronta(certificati_->Scaduto.Certificato));
  EXPECT_EQ(s->Scadenza.AUtc().Ticks, WTempo::DaUnixSecondi(1'580'515'200));  // 2020-02-01 00:00 UTC
  EXPECT_NE(s->Soggetto.find("scaduto.prova.test"), std::string::npos);
  // The certificate was signed with its own key, so both names must be the same.
  EXPECT_EQ(s->Soggetto, s->Emittente);
}

TEST_F(VelPostaCertificatiDovecot, AccettazioneFinoAlCambioDiCertificato) {
  auto posta = profilo_.Apri();
  VelAccount a = Account("Server.Prova.TEST");
  // Saved before the refusal is accepted, so that the engine has a stored account to which the
  // accepted fingerprint can be added.
  posta->Salva(a, velpeer::DovecotProva::kPassword);
  // The connection has to fail first: it is what records the refusal that CertificatoRifiutato
  // returns and AccettaCertificato needs.
  ASSERT_TRUE(posta->VerificaAsync(a, velpeer::DovecotProva::kPassword, {}));
  auto c = posta->CertificatoRifiutato(a);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Host, "Server.Prova.TEST");
  EXPECT_EQ(c->Impronta, certificati_->Impronta(certificati_->Autofirmato.Certificato));

  velprova::RegistroCatturato log;
  posta->AccettaCertificato(a, *c);
  // Accepting also updates the caller's account object. The host was given as Server.Prova.TEST
  // and is found here in lower case.
  ASSERT_NE(a.CertificatiAccettati.Trova("server.prova.test"), nullptr);
  EXPECT_EQ(*a.CertificatiAccettati.Trova("server.prova.test"), c->Impronta);
  EXPECT_EQ(posta->CertificatoRifiutato("server.prova.test"), std::nullopt);
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "certificato accettato per Server.Prova.TEST: " + c->Impronta));
  // Stored with the account, for the next run too.
  auto salvati = VelAccounts::Carica(profilo_.FileAccount());
  ASSERT_EQ(salvati.size(), 1u);
  ASSERT_NE(salvati[0].CertificatiAccettati.Trova("server.prova.test"), nullptr);

  // The host written in lower case by a later connection: accepted, by this engine and the next.
  VelAccount minuscolo = *posta->CopiaAccount(a.Id);
  minuscolo.ServerImap = "server.prova.test";
  EXPECT_EQ(posta->VerificaAsync(minuscolo, velpeer::DovecotProva::kPassword, {}), std::nullopt);
  // The first engine is destroyed before the second opens the same profile. Assigning directly
  // would build the new one while the old one was still alive.
  posta.reset();
  posta = profilo_.Apri();
  EXPECT_EQ(posta->VerificaAsync(minuscolo, velpeer::DovecotProva::kPassword, {}), std::nullopt);

  // The server presents another certificate for the same name: refused and explained again.
  velpostaaccessopeer_test::Punta("server.prova.test", "127.0.0.5");
  // The name was accepted before, but acceptance is tied to the fingerprint, so a new key under
  // the same name is refused again.
  EXPECT_EQ(posta->VerificaAsync(minuscolo, velpeer::DovecotProva::kPassword, {}),
            "Certificato del server server.prova.test non valido: il certificato è autofirmato.");
  auto nuovo = posta->CertificatoRifiutato("server.prova.test");
  ASSERT_TRUE(nuovo);
  EXPECT_EQ(nuovo->Impronta, certificati_->Impronta(certificati_->AltroAutofirmato.Certificato));
  EXPECT_NE(nuovo->Impronta, c->Impronta);
}

TEST_F(VelPostaCertificatiDovecot, RifiutoCancellatoDaUnaConnessionePulita) {
  auto posta = profilo_.Apri();
  const VelAccount a = Account("localhost");
  {
    // Trusting another authority, the same server's certificate is refused and recorded.
    veltest::VariabileAmbiente altra("SSL_CERT_FILE", velpeer::CaProva::NonAttendibile().Ca.string());
    // The engine was opened before the variable changed, so this refusal also shows that the
    // trusted authorities are read when connecting, not once at opening.
    ASSERT_TRUE(posta->VerificaAsync(a, velpeer::DovecotProva::kPassword, {}));
    ASSERT_TRUE(posta->CertificatoRifiutato("localhost"));
  }
  // Leaving the block brings back the suite's SSL_CERT_FILE, so the same certificate verifies
  // again. This success is what removes the recorded refusal, checked below by host and by
  // account.
  EXPECT_EQ(posta->VerificaAsync(a, velpeer::DovecotProva::kPassword, {}), std::nullopt);
  EXPECT_EQ(posta->CertificatoRifiutato("localhost"), std::nullopt);
  EXPECT_EQ(posta->CertificatoRifiutato(a), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// STARTTLS withdrawn

class VelPostaSenzaStartTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velpeer::DovecotProva::Programma()) return;
    velpeer::DovecotProva::Opzioni o;
    o.SenzaTls = true;
    // POP3 is requested just where the installed Dovecot has it; the IMAP test can run without it,
    // and the POP3 test checks the port itself.
    o.Pop3 = velpeer::DovecotProva::ConPop3();
    dovecot_ = new velpeer::DovecotProva(o);
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
  }
  void SetUp() override { VEL_RICHIEDI_PEER(dovecot_ != nullptr, "dovecot (dovecot-imapd)"); }
  static inline velpeer::DovecotProva* dovecot_ = nullptr;
};

TEST_F(VelPostaSenzaStartTls, NessunRipiegoInChiaro) {
  velpostaprova::Profilo p;
  VelPosta::Opzioni o;
  o.ChiaroConsentitoSuLoopback = false;
  auto posta = p.Apri(o);
  posta->RegistroProtocolli = true;
  VelAccount a = velpostaprova::NuovoAccount("utente@esempio.test", "127.0.0.1");
  a.PortaImap = dovecot_->Porta();
  a.Utente = velpeer::DovecotProva::kUtente;
  a.Sicurezza = WImapSicurezza::StartTls;
  a.CredenzialiSenzaTls = true;  // even an account that allows clear text keeps the STARTTLS it chose
  velprova::RegistroCatturato log;
  auto esito = posta->AggiungiConPasswordAsync(a, velpeer::DovecotProva::kPassword, {});
  ASSERT_TRUE(esito);
  EXPECT_NE(esito->find("STARTTLS"), std::string::npos) << *esito;
  // The connection is tried before the account is stored, so a failed attempt leaves no account
  // behind.
  EXPECT_TRUE(posta->Account().empty());
  // The server was never asked to sign in.
  const auto righe = log.Righe();
  // Seeing the greeting proves that the connection was made and traced. Without this check, an
  // empty log would pass the loop below.
  EXPECT_TRUE(velprova::Contiene(righe, "utente@esempio.test IMAP S: * OK"));
  for (const auto& r : righe) {
    // Server lines are skipped because a capability list may itself contain words such as LOGIN or
    // AUTH.
    if (r.find(" IMAP C: ") == std::string::npos) continue;
    EXPECT_EQ(r.find("LOGIN"), std::string::npos) << r;
    EXPECT_EQ(r.find("AUTHENTICATE"), std::string::npos) << r;
  }
  // The server's own log is a second witness, independent of what the client chose to trace.
  EXPECT_EQ(dovecot_->Registro().find("Login: "), std::string::npos) << dovecot_->Registro();
  EXPECT_EQ(dovecot_->Registro().find("auth failed"), std::string::npos) << dovecot_->Registro();

  // Security "none": no password unless the account allows it explicitly.
  a.Sicurezza = WImapSicurezza::Nessuna;
  a.CredenzialiSenzaTls = false;
  auto chiaro = posta->AggiungiConPasswordAsync(a, velpeer::DovecotProva::kPassword, {});
  ASSERT_TRUE(chiaro);
  EXPECT_NE(chiaro->find("la password non viene inviata in chiaro"), std::string::npos) << *chiaro;
  a.CredenzialiSenzaTls = true;
  // The same server and options as the refused attempt; the account's permission is the one thing
  // that changed, so it alone decides the outcome.
  EXPECT_EQ(posta->AggiungiConPasswordAsync(a, velpeer::DovecotProva::kPassword, {}), std::nullopt);
}

TEST_F(VelPostaSenzaStartTls, Pop3SenzaStlsNonRipiega) {
  // Dovecot can be installed without its POP3 part, in which case the port is 0 and this test has
  // nothing to connect to.
  VEL_RICHIEDI_PEER(dovecot_->PortaPop3() != 0, "dovecot pop3d (dovecot-pop3d)");
  velpostaprova::Profilo p;
  VelPosta::Opzioni o;
  o.ChiaroConsentitoSuLoopback = false;
  auto posta = p.Apri(o);
  VelAccount a = velpostaprova::NuovoAccount("pop@esempio.test", "127.0.0.1");
  a.Protocollo = VelProtocollo::Pop3;
  a.PortaImap = dovecot_->PortaPop3();
  a.Utente = velpeer::DovecotProva::kUtente;
  a.Sicurezza = WImapSicurezza::StartTls;
  a.CredenzialiSenzaTls = true;
  auto esito = posta->AggiungiConPasswordAsync(a, velpeer::DovecotProva::kPassword, {});
  ASSERT_TRUE(esito);
  // The POP3 command is STLS. The text "STARTTLS" does not contain these four letters in a row, so
  // an error worded for IMAP would not satisfy this check.
  EXPECT_NE(esito->find("STLS"), std::string::npos) << *esito;
  EXPECT_TRUE(posta->Account().empty());
  const std::string registro = dovecot_->Registro();
  EXPECT_EQ(registro.find("pop3-login: Login"), std::string::npos) << registro;
  EXPECT_EQ(registro.find("auth failed"), std::string::npos) << registro;
}

// ---------------------------------------------------------------------------------------------
// The sending client

TEST(VelPostaInvio, ClientSmtpConCertificatoETraccia) {
  VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
  const auto& ca = velpeer::CaProva::Condivisa();
  veltest::VariabileAmbiente fidata("SSL_CERT_FILE", ca.Ca.string());
  // With --implicit the TLS handshake comes first on the connection, which is why the client below
  // connects with WImapSicurezza::Tls and not StartTls.
  velpeer::Aiosmtpd smtp({"--tls", ca.Certificato.string(), ca.Chiave.string(), "--implicit", "--auth"});
  ASSERT_TRUE(smtp.Pronto());
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  posta->RegistroProtocolli = true;
  VelAccount a = velpostaprova::NuovoAccount("mario@esempio.test");
  // Written with capitals on purpose, to tell the account's host apart from the "localhost" used
  // to connect.
  a.ServerSmtp = "LocalHost";
  const std::string messaggio = velpostaaccessopeer_test::MessaggioLungo();
  velprova::RegistroCatturato log;
  {
    auto c = posta->NuovoClientSmtp(a, "localhost");
    EXPECT_EQ(c->TempoLimite, std::chrono::seconds(60));
    c->ConnettiAsync("localhost", smtp.Porta(), WImapSicurezza::Tls);
    c->AutenticaAsync("mario", "segreta");
    c->InviaAsync("mario@esempio.test", {"b@esempio.test"},
                  std::span(reinterpret_cast<const uint8_t*>(messaggio.data()), messaggio.size()));
    c->QuitAsync();
  }
  // The last body line reached the server, so its absence from the log further down is due to the
  // trace and not to a message cut short.
  EXPECT_NE(smtp.Messaggio(1).find("riga-del-corpo-1399"), std::string::npos);
  {
    // Trusting another authority: the sending server's certificate is refused and kept for its host.
    veltest::VariabileAmbiente altra("SSL_CERT_FILE", velpeer::CaProva::NonAttendibile().Ca.string());
    // The second argument is the host under which a refusal is recorded. The connection goes to
    // "localhost", yet the record must read "LocalHost" as the account has it.
    auto c = posta->NuovoClientSmtp(a, a.ServerSmtp);
    // The client is used directly here, so the refusal arrives as an exception and not as the text
    // that VerificaAsync returns.
    EXPECT_THROW(c->ConnettiAsync("localhost", smtp.Porta(), WImapSicurezza::Tls), WErroreCertificato);
  }
  auto rifiutato = posta->CertificatoRifiutato(a);
  ASSERT_TRUE(rifiutato);
  EXPECT_EQ(rifiutato->Host, "LocalHost");

  const auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, "mario@esempio.test SMTP C: AUTH PLAIN ***"));
  // The message content is logged as its size in bytes after a "<", so the expected number is
  // computed from the same string that was sent.
  EXPECT_TRUE(velprova::Contiene(righe, "mario@esempio.test SMTP C: <" + std::to_string(messaggio.size())));
  EXPECT_TRUE(velprova::Contiene(righe, "mario@esempio.test SMTP S: 235"));
  EXPECT_FALSE(velprova::Contiene(righe, "segreta"));
  // Stricter than the IMAP trace, which may show the beginning of a message: here no body line may
  // appear.
  EXPECT_FALSE(velprova::Contiene(righe, "riga-del-corpo-"));

  // With the switch off, a new client logs nothing.
  posta->RegistroProtocolli = false;
  // Registro is left empty when the switch is off, so the client has nothing to call. Clients made
  // earlier are not covered by this check.
  EXPECT_FALSE(posta->NuovoClientSmtp(a, "localhost")->Registro);
}
