/*
 * Runs the SMTP client against real servers: aiosmtpd for sign-in, TLS, recipients and exact
 * delivery, and Postfix's smtp-sink for forced refusals. Each test starts its own server and
 * checks that it is ready before connecting. The aiosmtpd tests then compare what the server
 * stored, numbered from 1, with what was sent. Their fixture points the trusted certificates at
 * the test authority, on which the TLS cases depend.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>

#include "mail/protocols/smtp/WSmtpClient.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace {

using namespace std::chrono_literals;

using velpeer::Aiosmtpd;

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// The body has lines with one dot, with two, and a dot alone. Sent as it is, the lone dot would
// end DATA early and lose "fine", so finding the stored text equal shows that the dots were
// escaped and restored exactly.
const std::string kMessaggio =
    "From: Mario <mario@example.test>\r\nTo: b@example.test\r\nSubject: prova\r\n\r\n"
    "riga uno\r\n.riga con punto\r\n..due punti\r\n.\r\nfine\r\n";

class SmtpReale : public ::testing::Test {
 protected:
  void SetUp() override { VEL_RICHIEDI_PEER(Aiosmtpd::Presente(), "python3-aiosmtpd"); }
  // As a member it is in place before SetUp and the test body, hence before a client opens a TLS
  // connection.
  veltest::VariabileAmbiente ca_{"SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string()};
};

TEST_F(SmtpReale, InvioInChiaroConPlainEPuntiIntatti) {
  Aiosmtpd s({"--auth"});
  ASSERT_TRUE(s.Pronto()) << s.Registro();
  WSmtpClient c;
  c.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
  EXPECT_EQ(c.MetodiAuth(), (std::vector<std::string>{"LOGIN", "PLAIN", "XOAUTH2"}));
  c.AutenticaAsync("mario", "segreta");
  c.InviaAsync("mario@example.test", {"b@example.test"}, B(kMessaggio));
  c.QuitAsync();
  EXPECT_EQ(s.Messaggio(1), kMessaggio);
  // The extension is asked for even though this message is plain ASCII.
  EXPECT_NE(s.Busta(1).find("BODY=8BITMIME"), std::string::npos);
}

TEST_F(SmtpReale, StartTlsEImplicito) {
  const auto& ca = velpeer::CaProva::Condivisa();
  {
    Aiosmtpd s({"--auth", "--tls", ca.Certificato.string(), ca.Chiave.string()});
    ASSERT_TRUE(s.Pronto()) << s.Registro();
    WSmtpClient c;
    c.ConnettiAsync("localhost", s.Porta(), WImapSicurezza::StartTls);
    EXPECT_EQ(c.Estensioni().count("STARTTLS"), 0u);  // the second EHLO's table
    c.AutenticaAsync("mario", "segreta");
    c.InviaAsync("a@example.test", {"b@example.test"}, B(kMessaggio));
    c.QuitAsync();
    EXPECT_EQ(s.Messaggio(1), kMessaggio);
  }
  {
    Aiosmtpd s({"--auth", "--implicit", "--tls", ca.Certificato.string(), ca.Chiave.string()});
    ASSERT_TRUE(s.Pronto()) << s.Registro();
    WSmtpClient c;
    c.ConnettiAsync("localhost", s.Porta(), WImapSicurezza::Tls);
    c.AutenticaXOAuth2Async("mario@example.test", "tok");
    c.InviaAsync("a@example.test", {"b@example.test"}, B("Subject: x\r\n\r\ny"));
    c.QuitAsync();
    // The text sent has no final line end. The dot that closes DATA must stand on a line of its
    // own, so a CR LF is added, and it stays in the stored message.
    EXPECT_EQ(s.Messaggio(1), "Subject: x\r\n\r\ny\r\n");
  }
  {
    // A chain nobody trusts is refused unless the hook accepts it.
    const auto& estranea = velpeer::CaProva::NonAttendibile();
    Aiosmtpd s({"--implicit", "--tls", estranea.Certificato.string(), estranea.Chiave.string()});
    ASSERT_TRUE(s.Pronto());
    WSmtpClient rifiuta;
    // With no hook set, an untrusted chain ends the connection attempt with the certificate error.
    EXPECT_THROW(rifiuta.ConnettiAsync("localhost", s.Porta(), WImapSicurezza::Tls), WErroreCertificato);
    WSmtpClient accetta;
    int chiamate = 0;
    accetta.ConvalidaCertificato = [&](const WCertificatoServer& cert) {
      ++chiamate;
      // Accepts the chain error only if the name matches. The two flags are tested apart because
      // one certificate can carry several errors at once.
      return HaErrore(cert.Errori, WErroriCertificato::CatenaNonValida) &&
             !HaErrore(cert.Errori, WErroriCertificato::NomeNonCorrispondente);
    };
    accetta.ConnettiAsync("localhost", s.Porta(), WImapSicurezza::Tls);
    // The hook is asked once for the connection.
    EXPECT_EQ(chiamate, 1);
    accetta.InviaAsync("a@example.test", {"b@example.test"}, B(kMessaggio));
    accetta.QuitAsync();
    EXPECT_EQ(s.Messaggio(1), kMessaggio);
  }
}

TEST_F(SmtpReale, LoginXoauth2RifiutatoERegistro) {
  Aiosmtpd s({"--auth"});
  ASSERT_TRUE(s.Pronto());
  std::mutex m;
  std::vector<std::string> log;
  {
    // The block destroys the client before `log` is read below without the mutex, so its hook can
    // no longer add lines by then.
    WSmtpClient c;
    c.Registro = [&](const std::string& r) {
      std::lock_guard g(m);
      log.push_back(r);
    };
    c.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    try {
      c.AutenticaXOAuth2Async("mario@example.test", "sbagliato");
      FAIL();
    } catch (const WSmtpException& e) {
      EXPECT_EQ(e.Codice(), 535);
      // The message keeps the enhanced code 5.7.8 and the server's words, while 535 is available
      // only through Codice().
      EXPECT_EQ(e.Messaggio(), "accesso rifiutato: 5.7.8 token rifiutato");
    }
  }
  for (const auto& r : log) {
    EXPECT_EQ(r.find("sbagliato"), std::string::npos) << r;
    // Six bytes fill two whole base64 groups, so these eight characters are the same whatever
    // follows the "m".
    EXPECT_EQ(r.find("dXNlcj1t"), std::string::npos) << r;  // base64 of "user=m..."
  }
}

TEST_F(SmtpReale, DestinatariParzialiESmtpUtf8) {
  Aiosmtpd s;
  ASSERT_TRUE(s.Pronto());
  WSmtpClient c;
  c.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
  try {
    // The sender has a non-ASCII letter, so the envelope must ask for SMTPUTF8. One recipient out
    // of three is refused: the message still goes to the other two, and the exception reports the
    // refused one with the server's reason.
    c.InviaAsync("j\xC3\xB6rg@example.test", {"rifiuta@example.test", "inoltra@example.test", "ok@example.test"},
                 B(kMessaggio));
    FAIL();
  } catch (const WSmtpParziale& e) {
    EXPECT_EQ(e.Rifiutati(), (std::vector<std::string>{"rifiuta@example.test (5.1.1 utente sconosciuto)"}));
  }
  std::string busta = s.Busta(1);
  EXPECT_NE(busta.find("SMTPUTF8"), std::string::npos) << busta;
  EXPECT_NE(busta.find("TO inoltra@example.test\nTO ok@example.test"), std::string::npos) << busta;
  try {
    // With every recipient refused there is nothing to deliver, so this is a plain failure with
    // the server's code and not a partial one.
    c.InviaAsync("a@example.test", {"rifiuta1@example.test", "rifiuta2@example.test"}, B(kMessaggio));
    FAIL();
  } catch (const WSmtpException& e) {
    EXPECT_EQ(e.Codice(), 550);
    EXPECT_TRUE(e.Permanente());
  }
  // RSET left the session usable.
  c.InviaAsync("a@example.test", {"ok@example.test"}, B(kMessaggio));
  // Number 2 and not 3: the attempt with no accepted recipient stored nothing.
  EXPECT_EQ(s.Messaggio(2), kMessaggio);
}

// Postfix's smtp-sink with forced refusals.
TEST(SmtpSink, RispostedErroreForzate) {
  auto sink = velpeer::TrovaProgramma("smtp-sink");
  VEL_RICHIEDI_PEER(sink.has_value(), "smtp-sink (postfix)");
  // Each case refuses a different step of the delivery. The code is checked as a range because
  // smtp-sink chooses the exact number; 5xx must read as permanent and 4xx as temporary.
  struct Caso {
    const char* opzione;
    const char* comando;
    int32_t codiceMin, codiceMax;
    bool permanente;
  } casi[] = {{"-f", "DATA", 500, 599, true}, {"-r", "MAIL", 400, 499, false}, {"-f", "RCPT", 500, 599, true}};
  for (const auto& k : casi) {
    // Declared before the process, so the process is gone by the time the folder holding its log
    // is destroyed.
    veltest::CartellaTemporanea dir;
    int porta = velpeer::PortaLibera();
    // smtp-sink must drop root's rights to a user of its own, and cannot switch user otherwise.
    std::vector<std::string> argomenti{sink->string()};
    if (::geteuid() == 0) argomenti.insert(argomenti.end(), {"-u", "nobody"});
    argomenti.insert(argomenti.end(), {k.opzione, k.comando, "127.0.0.1:" + std::to_string(porta), "10"});
    velpeer::Processo p(argomenti, {}, dir / "sink.log");
    // The process starts on its own time, and connecting before it listens would fail.
    ASSERT_TRUE(velpeer::AttendiPorta(porta));
    WSmtpClient c;
    c.ConnettiAsync("127.0.0.1", porta, WImapSicurezza::Nessuna);
    try {
      c.InviaAsync("a@example.test", {"b@example.test"}, B(kMessaggio));
      ADD_FAILURE() << k.comando;
    } catch (const WSmtpException& e) {
      EXPECT_GE(e.Codice(), k.codiceMin) << k.comando << ": " << e.Messaggio();
      EXPECT_LE(e.Codice(), k.codiceMax) << k.comando;
      EXPECT_EQ(e.Permanente(), k.permanente) << k.comando;
    }
    // A refusal at MAIL, RCPT or DATA must leave the client able to end the session without
    // throwing.
    c.QuitAsync();
  }
}

}  // namespace
