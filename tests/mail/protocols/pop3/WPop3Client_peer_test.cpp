// The POP3 client against a real Dovecot pop3d started on loopback: implicit TLS and STLS, CAPA,
// USER/PASS and XOAUTH2, STAT, UIDL, RETR of messages with dot lines and LF-only lines, DELE, QUIT,
// and the size caps.

#include <gtest/gtest.h>

#include <mutex>

#include "mail/protocols/pop3/WPop3Client.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/support/VelTest.h"

using namespace std::chrono_literals;
using velpeer::DovecotProva;

namespace {

std::string S(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

std::string ConCrLf(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) r += '\r';
    r += s[i];
  }
  return r;
}

// The body as the server sent it (what follows the first empty line).
std::string Corpo(const std::string& m) {
  auto p = m.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : m.substr(p + 4);
}

// Lines that begin with dots, a lone dot, and LF-only line ends as mail arrives from outside.
const std::string kCorpoPunti = ".\n..\n.x\n...tre\nnormale\n\nultima riga\n";

std::string Lettera(const std::string& oggetto, const std::string& corpo) {
  return "From: a@example.org\nTo: utente@example.test\nSubject: " + oggetto + "\nMessage-ID: <" + oggetto +
         "@example.org>\n\n" + corpo;
}

class Pop3Dovecot : public velpeer::ProvaConDovecot<true> {
 protected:

  std::unique_ptr<WPop3Client> Client() {
    auto c = std::make_unique<WPop3Client>();
    c->TempoLimite = 20s;
    c->Registro = [this](const std::string& r) {
      std::lock_guard l(m_);
      registro_.push_back(r);
    };
    return c;
  }
  std::unique_ptr<WPop3Client> Connesso() {
    auto c = Client();
    c->ConnettiAsync("localhost", dovecot_->PortaPop3Tls(), WImapSicurezza::Tls);
    c->LoginAsync(DovecotProva::kUtente, DovecotProva::kPassword);
    return c;
  }
  void Consegna(const std::string& m) { ASSERT_EQ(dovecot_->Consegna("INBOX", m), "") << dovecot_->Registro(); }
  std::string Registro() {
    std::lock_guard l(m_);
    std::string s;
    for (const auto& r : registro_) s += r + "\n";
    return s;
  }

  std::mutex m_;
  std::vector<std::string> registro_;
};

TEST_F(Pop3Dovecot, ImplicitTlsStatUidlRetrDeleQuit) {
  Consegna(Lettera("uno", kCorpoPunti));
  Consegna(Lettera("due", "Ciao.\n"));

  auto c = Client();
  c->ConnettiAsync("localhost", dovecot_->PortaPop3Tls(), WImapSicurezza::Tls);
  EXPECT_TRUE(c->HaCapacita("UIDL"));
  EXPECT_TRUE(c->HaCapacita("SASL"));
  c->LoginAsync(DovecotProva::kUtente, DovecotProva::kPassword);

  auto [numero, dimensione] = c->StatoAsync();
  EXPECT_EQ(numero, 2);
  auto uid = c->UidAsync();
  ASSERT_EQ(uid.size(), 2u);
  EXPECT_EQ(uid[0].second, 1);
  EXPECT_EQ(uid[1].second, 2);
  EXPECT_FALSE(uid[0].first.empty());
  EXPECT_NE(uid[0].first, uid[1].first);

  std::string primo = S(c->ScaricaAsync(1));
  std::string secondo = S(c->ScaricaAsync(2));
  // Dot lines come back as they were stored, and LF-only lines as CR LF.
  EXPECT_EQ(Corpo(primo), ConCrLf(kCorpoPunti));
  EXPECT_NE(primo.find("Subject: uno\r\n"), std::string::npos);
  EXPECT_EQ(Corpo(secondo), "Ciao.\r\n");
  // The server counts octets as it sends them, CR LF included.
  EXPECT_EQ(static_cast<int64_t>(primo.size() + secondo.size()), dimensione);

  EXPECT_EQ(c->OkAsync("DELE 1").rfind("+OK", 0), 0u);
  try {
    c->OkAsync("DELE 1");
    FAIL();
  } catch (const WPop3Exception& e) {
    EXPECT_EQ(e.Messaggio().rfind("DELE: ", 0), 0u) << e.Messaggio();
  }
  try {
    c->ScaricaAsync(99);
    FAIL();
  } catch (const WPop3Exception& e) {
    EXPECT_EQ(e.Messaggio().rfind("RETR: ", 0), 0u) << e.Messaggio();
  }
  c->QuitAsync();
  EXPECT_FALSE(c->Connesso());

  // QUIT committed the deletion; the other message keeps its unique id.
  auto d = Connesso();
  EXPECT_EQ(d->StatoAsync().first, 1);
  auto resto = d->UidAsync();
  ASSERT_EQ(resto.size(), 1u);
  EXPECT_EQ(resto[0].first, uid[1].first);
  d->QuitAsync();

  std::string log = Registro();
  EXPECT_NE(log.find("C: PASS ***"), std::string::npos) << log;
  EXPECT_EQ(log.find(DovecotProva::kPassword), std::string::npos) << log;
  EXPECT_NE(log.find("S: <" + std::to_string(primo.size()) + " byte>"), std::string::npos) << log;
  EXPECT_EQ(log.find("ultima riga"), std::string::npos) << log;
}

// 127.0.0.2 is not a secure connection for Dovecot: plain-text sign-in works only after STLS.
TEST_F(Pop3Dovecot, StlsBeforeSignIn) {
  {
    auto c = Client();
    c->ConnettiAsync("127.0.0.2", dovecot_->PortaPop3(), WImapSicurezza::Nessuna);
    EXPECT_TRUE(c->HaCapacita("STLS"));
    EXPECT_THROW(c->LoginAsync(DovecotProva::kUtente, DovecotProva::kPassword), WPop3Exception);
    c->QuitAsync();
  }
  auto c = Client();
  c->ConnettiAsync("127.0.0.2", dovecot_->PortaPop3(), WImapSicurezza::StartTls);
  // The capabilities were read again inside TLS.
  EXPECT_TRUE(c->HaCapacita("USER"));
  EXPECT_FALSE(c->HaCapacita("STLS"));
  c->LoginAsync(DovecotProva::kUtente, DovecotProva::kPassword);
  EXPECT_GE(c->StatoAsync().first, 0);
  c->QuitAsync();
  std::string log = Registro();
  EXPECT_NE(log.find("C: STLS"), std::string::npos) << log;
}

TEST_F(Pop3Dovecot, XOAuth2AcceptedAndRefusedThroughTheChallenge) {
  auto c = Client();
  c->ConnettiAsync("localhost", dovecot_->PortaPop3Tls(), WImapSicurezza::Tls);
  c->AutenticaXOAuth2Async(DovecotProva::kUtente, DovecotProva::kTokenValido);
  EXPECT_GE(c->StatoAsync().first, 0);
  c->QuitAsync();

  // Dovecot refuses a bad token with a "+ <json>" challenge and waits for an empty line.
  auto d = Client();
  d->ConnettiAsync("localhost", dovecot_->PortaPop3Tls(), WImapSicurezza::Tls);
  try {
    d->AutenticaXOAuth2Async(DovecotProva::kUtente, "token-scaduto");
    FAIL();
  } catch (const WPop3Exception& e) {
    EXPECT_EQ(e.Messaggio().rfind("accesso rifiutato: ", 0), 0u) << e.Messaggio();
  }
  std::string log = Registro();
  EXPECT_EQ(log.find("token-"), std::string::npos) << log;
  EXPECT_NE(log.find("C: AUTH XOAUTH2 ***"), std::string::npos) << log;
  EXPECT_NE(log.find("S: + "), std::string::npos) << log;
  d->QuitAsync();
}

TEST_F(Pop3Dovecot, CapsCloseTheClient) {
  Consegna(Lettera("grande", std::string(200, 'x') + "\n" + std::string(4000, 'y') + "\n"));
  int32_t ultimo = 0;
  {
    auto c = Connesso();
    ultimo = c->StatoAsync().first;  // the message just delivered
    c->Limiti.MaxMessaggio = 2000;
    try {
      c->ScaricaAsync(ultimo);
      FAIL();
    } catch (const WPop3Exception& e) {
      EXPECT_EQ(e.Messaggio(), "messaggio del server POP3 oltre 2000 byte");
    }
    EXPECT_FALSE(c->Connesso());
  }
  {
    // Dovecot's CAPA lists "SASL PLAIN LOGIN XOAUTH2", longer than 12 bytes.
    auto c = Client();
    c->Limiti.MaxRiga = 12;
    try {
      c->ConnettiAsync("localhost", dovecot_->PortaPop3Tls(), WImapSicurezza::Tls);
      FAIL();
    } catch (const WPop3Exception& e) {
      EXPECT_EQ(e.Messaggio(), "riga del server POP3 oltre 12 byte");
    }
    EXPECT_FALSE(c->Connesso());
  }
  // With the default caps the message comes whole.
  auto c = Connesso();
  EXPECT_GT(c->ScaricaAsync(ultimo).size(), 4200u);
  c->QuitAsync();
}

}  // namespace
