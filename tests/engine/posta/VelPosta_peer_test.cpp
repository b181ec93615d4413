// The engine against a real Dovecot: account checks, adds that fail, edits that make no traffic,
// credentials refused without TLS, and the failure texts of real refusals and certificates.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "engine/posta/VelPosta.h"
#include "foundation/app/VelLingua.h"
#include "mail/protocols/imap/WImapClient.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/Dovecot.h"

namespace velpostapeer_test {

// Connections to Dovecot's address `indirizzo` that reached its login process so far (each ends
// in one line of the login process naming the local address). Only this test uses 127.0.0.2.
int Accessi(const velpeer::DovecotProva& d, const std::string& indirizzo) {
  // Each call takes the full log text anew, so the count is a running total since the server
  // started, not the connections since the last call. The text stays in a local string because the
  // line views below point into it.
  const std::string log = d.Registro();
  const std::string nome = "lip=" + indirizzo + ",";
  int n = 0;
  size_t inizio = 0;
  while (inizio < log.size()) {
    size_t fine = log.find('\n', inizio);
    // A last line without a newline still counts. The next start then becomes size + 1, which ends
    // the loop.
    if (fine == std::string::npos) fine = log.size();
    const std::string_view riga(log.data() + inizio, fine - inizio);
    if (riga.find("imap-login: ") != std::string_view::npos && riga.find(nome) != std::string_view::npos) ++n;
    inizio = fine + 1;
  }
  return n;
}

// A loopback listener that only counts the connections it accepts.
class Ascoltatore {
 public:
  // Binds to port 0, so the system picks a free port and parallel runs cannot collide. The socket
  // already listens before the thread starts, so a connection made straight after construction
  // waits in the backlog and is still accepted.
  Ascoltatore() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t n = sizeof a;
    // The bind call leaves the chosen port unknown to the caller; reading the address back is what
    // gives Porta() its value.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
    t_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        // The flag is looked at after accept returns, so a connection that arrives while the
        // object is being destroyed is closed without being counted.
        if (c < 0 || fermo_) {
          if (c >= 0) close(c);
          return;
        }
        ++conteggio_;
        close(c);
      }
    });
  }
  // The order matters. The flag goes up first so that the thread leaves its loop when it wakes;
  // shutdown makes a blocked accept return on Linux. Without that wake-up the join would wait
  // forever.
  ~Ascoltatore() {
    fermo_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    t_.join();
  }
  int Porta() const { return porta_; }
  int Conteggio() const { return conteggio_; }

 private:
  int fd_ = -1;
  int porta_ = 0;
  std::atomic<bool> fermo_{false};
  // Written by the accepting thread and read by the test while that thread is still running, hence
  // atomic.
  std::atomic<int> conteggio_{0};
  std::thread t_;
};

}  // namespace velpostapeer_test

class VelPostaConDovecot : public velpeer::ProvaConDovecot<> {
 protected:
  VelAccount Account(const std::string& host = "localhost") const {
    VelAccount a = velpostaprova::NuovoAccount("utente@esempio.test", host);
    a.PortaImap = dovecot_->PortaTls();
    a.Sicurezza = WImapSicurezza::Tls;
    a.Utente = velpeer::DovecotProva::kUtente;
    return a;
  }
  // A real refusal of Dovecot: LOGIN with a wrong password, or XOAUTH2 with a bad token.
  WImapException Rifiuto(bool oauth) const {
    // Uses the protocol client directly, not the engine, so the caller gets the exception as the
    // protocol raised it and can hand it to Spiega with an account of its choice.
    WImapClient c;
    c.ConnettiAsync("localhost", dovecot_->PortaTls(), WImapSicurezza::Tls, {});
    try {
      if (oauth)
        c.AutenticaXOAuth2Async(velpeer::DovecotProva::kUtente, "token-scaduto", {});
      else
        c.LoginAsync(velpeer::DovecotProva::kUtente, "sbagliata", {});
    } catch (const WImapException& e) {
      // Returned by value, so the copy outlives both the handler and the client that raised it.
      return e;
    }
    // Reached only when the server let the login through. It throws rather than return something,
    // so a test cannot go on with a refusal that never took place.
    throw std::runtime_error("accesso non rifiutato");
  }
  // Waits until Dovecot has logged `n` connections to `indirizzo`, and checks there are no more.
  void AttendiAccessi(const std::string& indirizzo, int n) const {
    // The server is another process and writes its log in its own time, so the count is polled.
    // The equality check after the wait then catches extra connections already logged by that
    // moment.
    EXPECT_TRUE(veltest::AttendiCondizione([&] { return velpostapeer_test::Accessi(*dovecot_, indirizzo) >= n; }))
        << dovecot_->Registro();
    EXPECT_EQ(velpostapeer_test::Accessi(*dovecot_, indirizzo), n) << dovecot_->Registro();
  }
};

TEST_F(VelPostaConDovecot, AggiuntaVerificata) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  int cambi = 0;
  posta->AccountCambiati.Iscrivi([&] { ++cambi; });
  VelAccount a = Account();
  a.Autenticazione = VelAutenticazione::Google;  // an add with a password is a password account
  // The add returns an empty optional on success and the text for the user on failure; the tests
  // below read its result the same way.
  EXPECT_EQ(posta->AggiungiConPasswordAsync(a, velpeer::DovecotProva::kPassword, {}), std::nullopt);
  ASSERT_EQ(posta->Account().size(), 1u);
  EXPECT_EQ(posta->Account()[0]->Autenticazione, VelAutenticazione::Password);
  // The key comes from the test's own copy of the account, so this also shows that the add kept
  // the identity it was given.
  EXPECT_EQ(p.segreti.Leggi(a.ChiaveSegreto()), velpeer::DovecotProva::kPassword);
  EXPECT_EQ(cambi, 1);
  EXPECT_EQ(VelAccounts::Carica(p.FileAccount()).size(), 1u);
}

TEST_F(VelPostaConDovecot, AggiuntaRifiutataNonSalvaNulla) {
  velpostaprova::Profilo p;
  velprova::RegistroCatturato log;
  {
    // The engine lives in this inner block, so it is already destroyed when the captured log is
    // read at the end.
    auto posta = p.Apri();
    VelAccount a = Account();
    EXPECT_EQ(posta->AggiungiConPasswordAsync(a, "sbagliata", {}), "Utente o password non corretti.");
    VelAccount b = Account();
    // Moves well away from the server's own port and stays in range: 45535 gives 65535, while
    // 45536 would give 65536 and so falls back to 1.
    b.PortaImap = dovecot_->Porta() + 20000 > 65535 ? 1 : dovecot_->Porta() + 20000;  // nobody listens
    b.ServerImap = "127.0.0.1";
    EXPECT_EQ(posta->AggiungiConPasswordAsync(b, velpeer::DovecotProva::kPassword, {}),
              "Server 127.0.0.1 non raggiungibile.");
    // Checked after both kinds of failure, a refused login and an unreachable server. Neither may
    // leave an account in memory, a secret in the store or an accounts file on disk.
    EXPECT_TRUE(posta->Account().empty());
    EXPECT_TRUE(p.segreti.Tutti().empty());
    EXPECT_FALSE(std::filesystem::exists(p.FileAccount()));
  }
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "verifica di utente@esempio.test (localhost:" +
                                                  std::to_string(dovecot_->PortaTls()) +
                                                  ") non riuscita: Utente o password non corretti."));
}

TEST_F(VelPostaConDovecot, ModificaSenzaCambiNonFaTraffico) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount a = Account("127.0.0.2");  // this test's own address at the server
  ASSERT_EQ(posta->AggiungiConPasswordAsync(a, velpeer::DovecotProva::kPassword, {}), std::nullopt);
  // Waits for the connection of the add to appear in the log, so that the later totals start from
  // a settled count of 1.
  AttendiAccessi("127.0.0.2", 1);
  velpostapeer_test::Ascoltatore smtp;
  const int prima = 1;

  auto copia = *posta->CopiaAccount(a.Id);
  copia.Nome = "Altro nome";
  // An empty optional means that no new password was typed. Only the name differs, so the edit is
  // saved without asking the server.
  EXPECT_EQ(posta->ModificaAsync(copia, std::nullopt, {}), std::nullopt);
  copia.ServerSmtp = "127.0.0.1";
  copia.PortaSmtp = smtp.Porta();
  // An empty string works like no password at all: the edit passes without a check, and the stored
  // secret is still the old one when it is read further down.
  EXPECT_EQ(posta->ModificaAsync(copia, "", {}), std::nullopt);
  EXPECT_EQ(posta->AccountDaId(a.Id)->PortaSmtp, smtp.Porta());

  // A changed receiving setting is checked: one connection, and a wrong new password is refused.
  copia.PortaImap = dovecot_->Porta();
  // Port and security change together, because STARTTLS begins on the plain port and not on the
  // one where TLS starts at once.
  copia.Sicurezza = WImapSicurezza::StartTls;
  EXPECT_EQ(posta->ModificaAsync(copia, "sbagliata", {}), "Utente o password non corretti.");
  // The refused edit leaves no half-applied state: the saved account keeps its old port and the
  // old password stays in the store.
  EXPECT_EQ(posta->AccountDaId(a.Id)->PortaImap, dovecot_->PortaTls());
  EXPECT_EQ(p.segreti.Leggi(a.ChiaveSegreto()), velpeer::DovecotProva::kPassword);
  // A refused login is a connection too, so the total is 1 + 1 = 2. Had either of the two earlier
  // edits contacted the server, it would be 3 or more.
  AttendiAccessi("127.0.0.2", prima + 1);
  // The same settings without a new password are checked with the stored one and accepted, which
  // brings the total to 1 + 2 = 3.
  EXPECT_EQ(posta->ModificaAsync(copia, std::nullopt, {}), std::nullopt);
  AttendiAccessi("127.0.0.2", prima + 2);
  EXPECT_EQ(posta->AccountDaId(a.Id)->Sicurezza, WImapSicurezza::StartTls);
  // Read after all the edits: the account has pointed at this listener since the second one, and
  // even the edits that were checked did not connect to the sending server.
  EXPECT_EQ(smtp.Conteggio(), 0);
}

TEST_F(VelPostaConDovecot, ModificaConPasswordSuAccountGoogle) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount a = Account();
  a.Autenticazione = VelAutenticazione::Google;
  // Salva stores the account and its secret without a login, which is how an account with a token
  // can be set up here with no provider.
  posta->Salva(a, "token-di-rinnovo");
  auto copia = *posta->CopiaAccount(a.Id);
  // No setting differs from the saved account; the password alone turns it into a password
  // account. It replaces the token under the same key, so no token is left behind.
  EXPECT_EQ(posta->ModificaAsync(copia, velpeer::DovecotProva::kPassword, {}), std::nullopt);
  EXPECT_EQ(posta->AccountDaId(a.Id)->Autenticazione, VelAutenticazione::Password);
  EXPECT_EQ(p.segreti.Leggi(a.ChiaveSegreto()), velpeer::DovecotProva::kPassword);
}

TEST_F(VelPostaConDovecot, CredenzialiMaiInChiaroSenzaConsenso) {
  velpostaprova::Profilo p;
  VelPosta::Opzioni o;
  o.ChiaroConsentitoSuLoopback = false;  // treat the loopback server like any other
  auto posta = p.Apri(o);
  VelAccount a = Account("127.0.0.1");
  a.PortaImap = dovecot_->Porta();
  a.Sicurezza = WImapSicurezza::Nessuna;
  // With the protocol log on, the commands sent by the client end up in the captured lines, where
  // the LOGIN commands can be counted.
  posta->RegistroProtocolli = true;
  velprova::RegistroCatturato log;
  auto esito = posta->AggiungiConPasswordAsync(a, velpeer::DovecotProva::kPassword, {});
  ASSERT_TRUE(esito);
  EXPECT_NE(esito->find("la password non viene inviata in chiaro"), std::string::npos) << *esito;
  EXPECT_TRUE(posta->Account().empty());
  // Consent belongs to the single account. The engine option stays off, so this flag alone makes
  // the second attempt pass.
  a.CredenzialiSenzaTls = true;
  EXPECT_EQ(posta->AggiungiConPasswordAsync(a, velpeer::DovecotProva::kPassword, {}), std::nullopt);
  auto righe = log.Righe();
  // Two adds were tried but one LOGIN is expected: the first attempt must stop before the command
  // is sent, not merely fail afterwards.
  int login = 0;
  for (const auto& r : righe)
    if (r.find("IMAP C: ") != std::string::npos && r.find(" LOGIN ") != std::string::npos) ++login;
  EXPECT_EQ(login, 1);  // only the allowed one
  for (const auto& r : righe) EXPECT_EQ(r.find("segreta"), std::string::npos) << r;
}

TEST_F(VelPostaConDovecot, SpiegaRifiutiVeri) {
  VelDominiPosta d;
  d.Gmail = "localhost";  // Dovecot plays the provider named by the test domain
  d.Microsoft365 = "127.0.0.1";
  // The domains are set through a static call and hold for the whole process, so the last line of
  // the test puts the defaults back for the tests that run later.
  VelAutoConfig::ImpostaDomini(d);
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  const WImapException password = Rifiuto(false);
  const WImapException token = Rifiuto(true);
  // Stops here if the exception carries no server reply, since the next line dereferences it.
  ASSERT_TRUE(password.Risposta());
  EXPECT_NE(password.Risposta()->find("AUTHENTICATIONFAILED"), std::string::npos);
  // This host is never contacted. Spiega only compares its name with the provider domains, finds
  // no match and gives the general text. The same exception gives other texts below because the
  // account's host differs.
  VelAccount altro = Account("imap.esempio.test");
  EXPECT_EQ(posta->Spiega(password, altro), "Utente o password non corretti.");
  EXPECT_EQ(posta->Spiega(password, Account("localhost")),
            "Gmail rifiuta la password: usa \"Accedi con Google\" (o una password per le app).");
  EXPECT_EQ(posta->Spiega(password, Account("127.0.0.1")),
            "Microsoft non accetta più la password per IMAP: usa \"Accedi con Microsoft\".");
  VelAccount google = Account("localhost");
  google.Autenticazione = VelAutenticazione::Google;
  EXPECT_EQ(posta->Spiega(token, google), "Google ha rifiutato l'accesso: ripeti \"Accedi con Google\".");
  VelAutoConfig::ImpostaDomini(VelDominiPosta{});
}

TEST_F(VelPostaConDovecot, SpiegaCertificatiRifiutati) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // The server's certificate is not trusted here: the test trusts another authority.
  veltest::VariabileAmbiente ca("SSL_CERT_FILE", velpeer::CaProva::NonAttendibile().Ca.string());
  VelAccount a = Account("localhost");
  auto esito = posta->VerificaAsync(a, velpeer::DovecotProva::kPassword, {});
  EXPECT_EQ(esito, "Certificato del server localhost non valido: il certificato non è emesso da un'autorità "
                   "riconosciuta.");
  // The lookup ignores case: the name is asked for in capitals, and the record holds the host as
  // the account wrote it.
  auto c = posta->CertificatoRifiutato("LOCALHOST");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Impronta.size(), 64u);
  EXPECT_EQ(c->Host, "localhost");

  // Only the sending server's certificate was refused: its host is named.
  velpostaprova::Profilo p2;
  auto posta2 = p2.Apri();
  VelAccount b = Account("127.0.0.2");
  b.ServerSmtp = "localhost";
  {
    WImapClient smtpFinto;  // stands for the sending connection to that host
    // The callback ties the refusal to the sending host in the second engine's records. The
    // connection itself still fails.
    smtpFinto.ConvalidaCertificato = posta2->Convalida(b, b.ServerSmtp);
    EXPECT_THROW(smtpFinto.ConnettiAsync("localhost", dovecot_->PortaTls(), WImapSicurezza::Tls, {}), WErroreCertificato);
  }
  // This exception is built by hand and names no host, so the name in the expected text can only
  // come from the recorded refusal.
  WErroreCertificato tls("certificato rifiutato", WErroriCertificato::CatenaNonValida);
  EXPECT_EQ(posta2->Spiega(tls, b),
            "Certificato del server localhost non valido: il certificato non è emesso da un'autorità riconosciuta.");

  // Nothing recorded for the account's hosts: the general text.
  velpostaprova::Profilo p3;
  auto posta3 = p3.Apri();
  // No validation callback is set, so the refusal is not recorded with an engine. The account's
  // host is still localhost, yet the third engine has no certificate to describe.
  WImapClient semplice;
  try {
    semplice.ConnettiAsync("localhost", dovecot_->PortaTls(), WImapSicurezza::Tls, {});
    FAIL() << "certificato accettato";
  } catch (const WErroreCertificato& e) {
    EXPECT_EQ(posta3->Spiega(e, a), "Connessione sicura non riuscita: certificato del server non valido.");
  }
}

TEST_F(VelPostaConDovecot, CertificatoAccettatoDallUtente) {
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  veltest::VariabileAmbiente ca("SSL_CERT_FILE", velpeer::CaProva::NonAttendibile().Ca.string());
  VelAccount a = Account("localhost");
  // The first check must fail, since a returned text counts as true: it is what records the
  // refused certificate read on the next line.
  ASSERT_TRUE(posta->VerificaAsync(a, velpeer::DovecotProva::kPassword, {}));
  auto c = posta->CertificatoRifiutato(a);
  ASSERT_TRUE(c);
  a.CertificatiAccettati.Imposta("localhost", c->Impronta);
  // The variable still names the other authority, so the chain is as untrusted as before. The add
  // succeeds because the accepted fingerprint matches the one presented for this host.
  EXPECT_EQ(posta->AggiungiConPasswordAsync(a, velpeer::DovecotProva::kPassword, {}), std::nullopt);
}

// The template argument gives a server that also answers POP3, whose ports the test below uses.
class VelPostaConDovecotPop : public velpeer::ProvaConDovecot<true> {};

TEST_F(VelPostaConDovecotPop, VerificaPop3) {
  velpostaprova::Profilo p;
  velprova::RegistroCatturato log;
  {
    auto posta = p.Apri();
    VelAccount a = velpostaprova::NuovoAccount("pop@esempio.test", "localhost");
    a.Protocollo = VelProtocollo::Pop3;
    // The field holds the receiving port for either protocol, so a POP3 account keeps its port
    // here as well.
    a.PortaImap = dovecot_->PortaPop3Tls();
    a.Utente = velpeer::DovecotProva::kUtente;
    EXPECT_EQ(posta->AggiungiConPasswordAsync(a, "sbagliata", {}), "Utente o password non corretti.");
    EXPECT_TRUE(posta->Account().empty());
    // The server's refusal reads in the interface's language, and is still known for what it is.
    VelLingua::Imposta("en");
    EXPECT_EQ(posta->AggiungiConPasswordAsync(a, "sbagliata", {}), "Wrong user name or password.");
    // The language is process-wide. It goes back to Italian because the texts below, and other
    // tests, expect it.
    VelLingua::Imposta("it");
    EXPECT_EQ(posta->AggiungiConPasswordAsync(a, velpeer::DovecotProva::kPassword, {}), std::nullopt);
    ASSERT_EQ(posta->Account().size(), 1u);
    EXPECT_EQ(posta->Account()[0]->Protocollo, VelProtocollo::Pop3);
    // STLS on the plain port, refused certificate named like the IMAP one.
    a.PortaImap = dovecot_->PortaPop3();
    a.Sicurezza = WImapSicurezza::StartTls;
    // VerificaAsync only checks: the account already saved keeps its TLS port while this copy
    // tries the plain one.
    EXPECT_EQ(posta->VerificaAsync(a, velpeer::DovecotProva::kPassword, {}), std::nullopt);
    veltest::VariabileAmbiente ca("SSL_CERT_FILE", velpeer::CaProva::NonAttendibile().Ca.string());
    EXPECT_EQ(posta->VerificaAsync(a, velpeer::DovecotProva::kPassword, {}),
              "Certificato del server localhost non valido: il certificato non è emesso da un'autorità "
              "riconosciuta.");
  }
  // Matches the first refused add: Italian text and the TLS port, before the language and the port
  // were changed.
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "verifica POP3 di pop@esempio.test (localhost:" +
                                                  std::to_string(dovecot_->PortaPop3Tls()) +
                                                  ") non riuscita: Utente o password non corretti."));
}
