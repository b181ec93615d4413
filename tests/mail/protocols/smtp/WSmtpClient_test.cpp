/*
 * Drives WSmtpClient over plain local connections against a scripted server, checking the texts
 * and codes of its exceptions, the lines the server received and whether the client ends up
 * closed. Most tests build a script with Copione, hand it to ServerFinto, connect, and then sign
 * in or send. Scripts that must break the order, stay silent or hang up are written out as
 * lambdas. The answers follow the order of the client's commands, so a client that sends one
 * command more or fewer gets the wrong reply. Expected messages are in Italian, except where a
 * test switches the language.
 */
#include "mail/protocols/smtp/WSmtpClient.h"

#include <gtest/gtest.h>

#include <exception>
#include <mutex>
#include <optional>

#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"

namespace {

using namespace std::chrono_literals;
using velpeer::Canale;
using velpeer::ServerFinto;

std::vector<uint8_t> B(std::string_view s) { return {s.begin(), s.end()}; }

// Server that greets, answers EHLO with `ehlo` lines, then follows `risposte`: each client line
// is read and answered with the next text (sent as is).
std::function<void(Canale&)> Copione(std::vector<std::string> ehlo, std::vector<std::string> risposte,
                                     std::string saluto = "220 prova ESMTP\r\n") {
  // Captured by value: the script runs after Copione has returned, when its parameters no longer
  // exist.
  return [=](Canale& c) {
    c.Invia(saluto);
    // A greeting other than 220 ends the conversation here; the wait leaves it to the client to
    // close first.
    if (saluto.rfind("220", 0) != 0) {
      c.AttendiChiusura(2s);
      return;
    }
    auto riga = c.LeggiRiga();
    if (!riga) return;
    std::string r;
    // All lines but the last carry "250-", the last "250 ": {"x", "AUTH PLAIN"} becomes "250-x"
    // and "250 AUTH PLAIN". An empty list yields no reply at all.
    for (size_t i = 0; i < ehlo.size(); ++i) r += "250" + std::string(i + 1 < ehlo.size() ? "-" : " ") + ehlo[i] + "\r\n";
    c.Invia(r);
    for (const auto& risposta : risposte) {
      auto l = c.LeggiRiga();
      if (!l) return;
      // The 354 is sent from here and is not part of `risposte`. The entry for DATA is the verdict
      // on the message, sent once the lone "." has been read.
      if (*l == "DATA") {
        c.Invia("354 avanti\r\n");
        std::string corpo;
        while (auto d = c.LeggiRiga()) {
          if (*d == ".") break;
        }
      }
      c.Invia(risposta);
    }
    // Holds the line open after the last scripted answer, so that the client does not see a
    // hang-up the test did not ask for.
    c.AttendiChiusura(2s);
  };
}

using Log = veltest::RegistroProva;

// The reply reader seen through the greeting: a refused greeting shows the reply's code and text.
TEST(WSmtpRisposte, RigheMultipleEFormeNonValide) {
  // The code comes from the last line of the reply, and the texts of its lines are joined with a
  // newline. A reply without three leading digits has no code, so Codice is 0 and the raw line is
  // quoted. Bytes above ASCII become one "?" each, hence two for the two UTF-8 bytes of the
  // accented letter.
  struct Caso {
    const char* nome;
    std::string saluto;
    int32_t codice;
    std::string messaggio;
  } casi[] = {
      {"due righe", "554-A\r\n554 B\r\n", 554, "il server non e' pronto: A\nB"},
      {"l'ultimo codice conta", "220-A\r\n421 B\r\n", 421, "il server non e' pronto: A\nB"},
      {"solo codice", "554\r\n", 554, "il server non e' pronto: "},
      {"LF da solo e CR da solo", "554-A\n554-B\r554 C\r\n", 554, "il server non e' pronto: A\nB\nC"},
      {"byte alti come ?", "554 caf\xC3\xA9\r\n", 554, "il server non e' pronto: caf??"},
      {"due caratteri", "22\r\n", 0, "risposta non valida: 22"},
      {"non cifre", "2x0 ciao\r\n", 0, "risposta non valida: 2x0 ciao"},
  };
  for (const auto& c : casi) {
    // Declared ahead of the server, which reads it by reference, so it is destroyed after the
    // server.
    std::string saluto = c.saluto;
    ServerFinto s([&](Canale& ch) {
      ch.Invia(saluto);
      ch.AttendiChiusura(2s);
    });
    WSmtpClient cl;
    try {
      cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
      // ADD_FAILURE does not leave the function as FAIL would, so the remaining cases still run.
      ADD_FAILURE() << c.nome;
    } catch (const WSmtpException& e) {
      EXPECT_EQ(e.Messaggio(), c.messaggio) << c.nome;
      EXPECT_EQ(e.Codice(), c.codice) << c.nome;
    }
  }
}

// A reply longer than the limit leaves unread bytes on the line: the client refuses it and closes the
// connection whatever the interface's language says the refusal in.
TEST(WSmtpRisposte, UnaRispostaTroppoLungaChiudeLaConnessioneInOgniLingua) {
  const struct {
    const char* lingua;
    const char* atteso;
  } casi[] = {
      {"it", "risposta del server SMTP troppo lunga"},
      {"en", "SMTP server response too long"},
      {"ar", "رد خادم SMTP طويل جدًا"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.lingua);
    WTranslate::Imposta(c.lingua, [](std::string_view l) { return VelLingua::File(l); });
    // Each line is 4 + 300 + 2 = 306 bytes, under the limit of 512, but the two make 612: the
    // limit is on the whole reply, not on one line. The second line also has a "-", so the reply
    // never ends by itself.
    ServerFinto s(
        Copione({"x", "AUTH PLAIN"}, {"535-" + std::string(300, 'a') + "\r\n535-" + std::string(300, 'b') + "\r\n"}));
    WSmtpClient cl;
    // Large enough for the greeting and the EHLO reply, so the connection succeeds and the refusal
    // falls on the sign-in.
    cl.MaxRisposta = 512;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    ASSERT_TRUE(cl.Connesso());
    try {
      cl.AutenticaAsync("u", "p");
      ADD_FAILURE() << "accepted";
    } catch (const WSmtpException& e) {
      EXPECT_EQ(e.Messaggio(), c.atteso);
    }
    EXPECT_FALSE(cl.Connesso());
  }
  // Imposta is static and its effect outlives this test, while the other tests compare Italian
  // texts.
  WTranslate::Imposta("it", [](std::string_view l) { return VelLingua::File(l); });
}

TEST(WSmtpConnessione, SalutoRifiutatoEHeloDiRiserva) {
  {
    ServerFinto s(Copione({}, {}, "554 5.7.1 niente posta\r\n"));
    WSmtpClient cl;
    try {
      cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
      FAIL();
    } catch (const WSmtpException& e) {
      // The text keeps the enhanced code 5.7.1 but not the 554, which is given by Codice; a 5xx
      // code makes the failure permanent.
      EXPECT_EQ(e.Messaggio(), "il server non e' pronto: 5.7.1 niente posta");
      EXPECT_EQ(e.Codice(), 554);
      EXPECT_TRUE(e.Permanente());
    }
  }
  {
    // EHLO refused, HELO accepted: no extensions, so password sign-in goes straight to PLAIN.
    ServerFinto s([](Canale& c) {
      // Written by hand because Copione answers the first command with 250 lines and cannot refuse
      // EHLO.
      c.Invia("220 vecchio\r\n");
      c.LeggiRiga();
      c.Invia("502 comando sconosciuto\r\n");
      c.LeggiRiga();
      c.Invia("250 vecchio\r\n");
      auto auth = c.LeggiRiga();
      // Success depends on PLAIN carrying its credentials on the command line itself; any other
      // form gets 500 and makes the sign-in throw.
      c.Invia(auth && auth->rfind("AUTH PLAIN ", 0) == 0 ? "235 ok\r\n" : "500 no\r\n");
      c.AttendiChiusura(2s);
    });
    WSmtpClient cl;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    EXPECT_TRUE(cl.Estensioni().empty());
    EXPECT_NO_THROW(cl.AutenticaAsync("u", "p"));
    auto r = s.Ricevute();
    // Stops before the indexing below if lines are missing; EHLO, HELO and AUTH are expected.
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r[0], "EHLO velastro.localdomain");
    EXPECT_EQ(r[1], "HELO velastro.localdomain");
  }
}

TEST(WSmtpEstensioni, AuthInMinuscoloEAuthUgualeLogin) {
  ServerFinto s(Copione({"prova", "auth login plain", "AUTH=LOGIN", "SIZE 1000", "8BITMIME"}, {}));
  WSmtpClient cl;
  cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
  // Method names keep the server's spelling, and the separate "AUTH=LOGIN" line does not add a
  // second login.
  EXPECT_EQ(cl.MetodiAuth(), (std::vector<std::string>{"login", "plain"}));
  // The whole word is the key, since the parameter is split off at the space and not at "=".
  // Asking for "size" below finds "SIZE", so keys are matched without regard to case.
  EXPECT_EQ(cl.Estensioni().count("AUTH=LOGIN"), 1u);
  EXPECT_EQ(cl.Estensioni().at("size"), "1000");
}

TEST(WSmtpAccesso, MetodiERegistroMascherato) {
  {
    // LOGIN takes three exchanges: the command, the user name and the password, each of the first
    // two answered with 334. The final 535 is the verdict.
    ServerFinto s(Copione({"x", "AUTH LOGIN"}, {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "535 no\r\n"}));
    WSmtpClient cl;
    Log log;
    cl.Registro = log.Funzione();
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    try {
      cl.AutenticaAsync("mario", "segreta");
      FAIL();
    } catch (const WSmtpException& e) {
      // The exception names the command that failed, and here that is the password line, so it is
      // masked as in the log.
      EXPECT_EQ(e.Messaggio(), "***: 535 no");
    }
    std::vector<std::string> client;
    for (const auto& l : log.righe)
      if (l.rfind("C: ", 0) == 0) client.push_back(l);
    // The method stays readable, while the two lines that carry credentials are replaced whole.
    EXPECT_EQ(client, (std::vector<std::string>{"C: EHLO velastro.localdomain", "C: AUTH LOGIN", "C: ***", "C: ***"}));
    // Searches the lines of both directions, not just those of the client.
    for (const auto& l : log.righe) EXPECT_EQ(l.find("c2VncmV0YQ"), std::string::npos) << l;
  }
  {
    ServerFinto s(Copione({"x", "AUTH CRAM-MD5"}, {}));
    WSmtpClient cl;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    try {
      cl.AutenticaAsync("u", "p");
      FAIL();
    } catch (const WSmtpException& e) {
      EXPECT_EQ(e.Messaggio(), "il server non offre un metodo di accesso con password (CRAM-MD5)");
      // No reply from the server is behind this failure, so there is no code to report.
      EXPECT_EQ(e.Codice(), 0);
    }
  }
  {
    // XOAUTH2 answered with an error challenge: one empty line, then the final reply counts.
    ServerFinto s(Copione({"x", "AUTH XOAUTH2"}, {"334 eyJzdGF0dXMiOiI0MDEifQ==\r\n", "535 5.7.8 rifiutato\r\n"}));
    WSmtpClient cl;
    Log log;
    cl.Registro = log.Funzione();
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    try {
      cl.AutenticaXOAuth2Async("u@example.test", "token-segreto");
      FAIL();
    } catch (const WSmtpException& e) {
      EXPECT_EQ(e.Messaggio(), "accesso rifiutato: 5.7.8 rifiutato");
      EXPECT_EQ(e.Codice(), 535);
    }
    auto r = s.Ricevute();
    // The server gives its final reply only after the client has answered the 334, and the empty
    // line is that answer. Without it both sides would wait.
    EXPECT_EQ(r.back(), "");
    for (const auto& l : log.righe) EXPECT_EQ(l.find("token"), std::string::npos) << l;
    // With XOAUTH2 the token travels on the AUTH line, so only the part after the method name is
    // masked.
    EXPECT_NE(std::find(log.righe.begin(), log.righe.end(), "C: AUTH XOAUTH2 ***"), log.righe.end());
  }
}

TEST(WSmtpInvio, DestinatariDimensioniEParametri) {
  {
    ServerFinto s(Copione({"x", "SIZE 1000"}, {}));
    WSmtpClient cl;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    try {
      // One byte over the announced SIZE. The script has no answer for MAIL FROM, so the client
      // must refuse by itself, using the code 552. Both sizes are under 1024 bytes and show as 0
      // KB.
      cl.InviaAsync("a@x", {"b@x"}, std::vector<uint8_t>(1001, 'a'));
      FAIL();
    } catch (const WSmtpException& e) {
      EXPECT_EQ(e.Messaggio(), "messaggio troppo grande per il server (0 KB, massimo 0 KB)");
      EXPECT_EQ(e.Codice(), 552);
    }
    // An empty recipient list is an error as well, not a send that trivially succeeds.
    EXPECT_THROW(cl.InviaAsync("a@x", {}, B("x")), WSmtpException);
  }
  {
    // One refused and one 251: sent, then the partial failure lists only the refused one.
    ServerFinto s(Copione({"x", "SIZE 1000", "8BITMIME", "SMTPUTF8"},
                          {"250 ok\r\n", "550 5.1.1 sconosciuto\r\n", "251 inoltro\r\n", "250 accettato\r\n"}));
    WSmtpClient cl;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    try {
      // Exactly 1000 bytes against SIZE 1000: the limit is inclusive, unlike the 1001 refused
      // above.
      cl.InviaAsync("j\xC3\xB6rg@x", {"no@x", "si@x"}, std::vector<uint8_t>(1000, 'a'));
      FAIL();
    } catch (const WSmtpException&) {
      // Pins down that WSmtpParziale does not derive from WSmtpException: a caller that catches
      // only the latter would not see a partial refusal.
      FAIL() << "a partial refusal is not a WSmtpException";
    } catch (const WSmtpParziale& e) {
      EXPECT_EQ(e.Messaggio(), "alcuni destinatari sono stati rifiutati: no@x (5.1.1 sconosciuto)");
    }
    auto r = s.Ricevute();
    // r[0] is EHLO. BODY=8BITMIME is added even though this body is pure ASCII, and SMTPUTF8 goes
    // with the non-ASCII sender; the announced SIZE is not repeated as a parameter.
    EXPECT_EQ(r[1], "MAIL FROM:<j\xC3\xB6rg@x> BODY=8BITMIME SMTPUTF8");
  }
  {
    ServerFinto s(Copione({"x"}, {"250 ok\r\n", "550 no\r\n", "553 mai\r\n", "250 reset\r\n"}));
    WSmtpClient cl;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    try {
      cl.InviaAsync("a@x", {"b@x", "c@x"}, B("Subject: x\r\n\r\ny\r\n"));
      FAIL();
    } catch (const WSmtpException& e) {
      EXPECT_EQ(e.Messaggio(), "destinatari rifiutati: b@x (no); c@x (mai)");
      // With several refusals the code is that of the first one, 550 and not 553, while the
      // message lists them all.
      EXPECT_EQ(e.Codice(), 550);
    }
    // MAIL FROM was accepted, so the transaction is open on the server and must be reset before
    // the connection can take another send.
    EXPECT_EQ(s.Ricevute().back(), "RSET");
  }
  {
    // Every recipient refused only for now: the failure is temporary, with the server's code.
    ServerFinto s(Copione({"x"}, {"250 ok\r\n", "451 dopo\r\n", "452 pieno\r\n", "250 reset\r\n"}));
    WSmtpClient cl;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    try {
      cl.InviaAsync("a@x", {"b@x", "c@x"}, B("Subject: x\r\n\r\ny\r\n"));
      FAIL();
    } catch (const WSmtpException& e) {
      // Again the first refusal gives the code; being 4xx, it is not permanent.
      EXPECT_EQ(e.Codice(), 451);
      EXPECT_FALSE(e.Permanente());
    }
  }
}

TEST(WSmtpInvio, EsitoIgnotoSoloSeLaLineaCadeDopoIlMessaggio) {
  // Closed after the whole message, before the verdict: the server may have it.
  ServerFinto dopo([](Canale& c) {
    c.Invia("220 x\r\n");
    // The answers to EHLO, MAIL FROM, RCPT TO and DATA, in this order.
    for (const char* r : {"250 x\r\n", "250 ok\r\n", "250 ok\r\n", "354 avanti\r\n"}) {
      if (!c.LeggiRiga()) return;
      c.Invia(r);
    }
    // After the final "." the script simply returns, which drops the connection without a verdict.
    while (auto d = c.LeggiRiga())
      if (*d == ".") break;
  });
  WSmtpClient a;
  a.ConnettiAsync("127.0.0.1", dopo.Porta(), WImapSicurezza::Nessuna);
  EXPECT_ANY_THROW(a.InviaAsync("a@x", {"b@x"}, B("Subject: x\r\n\r\ny\r\n")));
  // The flag separates this case from the one below: sending again here could deliver the message
  // twice.
  EXPECT_TRUE(a.EsitoIgnoto());
  // Closed before the message: nothing can have gone.
  ServerFinto prima([](Canale& c) {
    c.Invia("220 x\r\n");
    // Answers EHLO, then reads MAIL FROM and leaves without a reply.
    if (c.LeggiRiga()) c.Invia("250 x\r\n");
    (void)c.LeggiRiga();
  });
  WSmtpClient b;
  b.ConnettiAsync("127.0.0.1", prima.Porta(), WImapSicurezza::Nessuna);
  EXPECT_ANY_THROW(b.InviaAsync("a@x", {"b@x"}, B("Subject: x\r\n\r\ny\r\n")));
  EXPECT_FALSE(b.EsitoIgnoto());
}

TEST(WSmtpInvio, IndirizziConACapoRifiutatiPrimaDiInviare) {
  // The spare answer is for a MAIL FROM that should not come; if one slipped through, the count at
  // the end would show it.
  ServerFinto s(Copione({"x"}, {"250 ok\r\n"}));
  WSmtpClient cl;
  cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
  // An early ">" with a whole extra command, a bare LF, the brackets themselves and a NUL. The
  // last needs its explicit length of 5, because a C string would stop after "a".
  for (const std::string& cattivo : std::vector<std::string>{"a@x>\r\nRCPT TO:<evil@x", "a@x\nDATA", "<a@x>", std::string("a\0b@x", 5)}) {
    // Each value is tried as sender and as recipient. All eight attempts share one connection,
    // which works because the check comes before the first command.
    EXPECT_THROW(cl.InviaAsync(cattivo, {"b@x"}, B("x")), WSmtpException);
    EXPECT_THROW(cl.InviaAsync("a@x", {cattivo}, B("x")), WSmtpException);
  }
  EXPECT_EQ(s.Ricevute().size(), 1u);  // only EHLO reached the server
}

TEST(WSmtpDotStuffing, Tabella) {
  // A dot is doubled at the start of the text and after LF, so ".." becomes "..."; a CR alone does
  // not begin a line. Text that does not end in a line break gets CRLF, as the closing "." must
  // stand on its own line. Empty input stays empty.
  struct Caso {
    std::string in, out;
  } casi[] = {
      {"", ""},
      {".a\r\n", "..a\r\n"},
      {"a\r\n.b\r\n..\r\n", "a\r\n..b\r\n...\r\n"},
      {"a\n.b", "a\n..b\r\n"},
      {"a\r.b\r\n", "a\r.b\r\n"},
      {"fine", "fine\r\n"},
  };
  for (const auto& c : casi) EXPECT_EQ(WSmtpClient::DotStuffing(B(c.in)), B(c.out)) << c.in;
}

TEST(WSmtpTempo, ComandoScadutoChiudeIlClient) {
  ServerFinto s([](Canale& c) {
    // Greeting and EHLO reply go out together, so the client has to keep the bytes left after the
    // greeting for its next read.
    c.Invia("220 x\r\n250 x\r\n");
    c.LeggiRiga();
    c.LeggiRiga();  // MAIL FROM: never answered
    c.AttendiChiusura(5s);
  });
  WSmtpClient cl;
  cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
  // Shortened only after connecting, so it applies to the send. The server waits 5 s, far longer,
  // hence the time-out is the client's own.
  cl.TempoLimite = 200ms;
  try {
    cl.InviaAsync("a@x", {"b@x"}, B("x"));
    FAIL();
  } catch (const WTempoScaduto& e) {
    EXPECT_EQ(e.Messaggio(), "il server SMTP non risponde");
  }
  // Closing is needed because a late answer to MAIL FROM would otherwise be taken for the answer
  // to a later command.
  EXPECT_FALSE(cl.Connesso());
  try {
    cl.InviaAsync("a@x", {"b@x"}, B("x"));
    FAIL();
  } catch (const WOperazioneNonValida& e) {
    EXPECT_EQ(e.Messaggio(), "non connesso");
  }
  // QUIT on a closed client sends nothing and does not fail.
  EXPECT_NO_THROW(cl.QuitAsync());
}

TEST(WSmtpStartTls, NonOffertoFallisceSenzaTentare) {
  ServerFinto s(Copione({"x", "8BITMIME"}, {}));
  WSmtpClient cl;
  try {
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::StartTls);
    FAIL();
  } catch (const WSmtpException& e) {
    EXPECT_EQ(e.Messaggio(), "il server non offre STARTTLS");
  }
  // A value outside the enumeration is rejected as a bad argument instead of being treated as one
  // of the known modes. The same client object can be used again after the failed attempt.
  EXPECT_THROW(cl.ConnettiAsync("127.0.0.1", s.Porta(), static_cast<WImapSicurezza>(7)), WArgomentoNonValido);
}

// Whatever goes wrong on the way to TLS, the client is closed: a later sign-in must find no
// connection instead of sending AUTH PLAIN in clear text.
TEST(WSmtpStartTls, OgniFallimentoChiudeIlClient) {
  struct Caso {
    const char* nome;
    std::string dopoEhlo;  // the server's answer to STARTTLS ("" when the client must not send it)
    std::vector<std::string> ehlo;
    std::string atteso;
  };
  // In the last case a second reply arrives with the 220, before any TLS handshake. Those bytes
  // came in clear text, and keeping them would let them pass for replies from the encrypted
  // session.
  const std::vector<Caso> casi = {
      {"non offerto", "", {"x", "AUTH PLAIN"}, "il server non offre STARTTLS"},
      {"rifiutato", "454 4.7.0 TLS non disponibile\r\n", {"x", "STARTTLS", "AUTH PLAIN"},
       "STARTTLS: 454 4.7.0 TLS non disponibile"},
      {"dati iniettati", "220 pronto\r\n250 AUTH PLAIN\r\n", {"x", "STARTTLS"},
       "dati inattesi prima di STARTTLS: connessione non sicura, interrotta"},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    ServerFinto s([&](Canale& c) {
      c.Invia("220 prova ESMTP\r\n");
      if (!c.LeggiRiga()) return;
      std::string r;
      for (size_t i = 0; i < caso.ehlo.size(); ++i)
        r += "250" + std::string(i + 1 < caso.ehlo.size() ? "-" : " ") + caso.ehlo[i] + "\r\n";
      c.Invia(r);
      // With no scripted answer nothing is read, as the client is expected to give up after EHLO.
      if (!caso.dopoEhlo.empty() && c.LeggiRiga()) c.Invia(caso.dopoEhlo);
      c.AttendiChiusura(5s);
    });
    WSmtpClient cl;
    try {
      cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::StartTls);
      FAIL();
    } catch (const WSmtpException& e) {
      EXPECT_EQ(e.Messaggio(), caso.atteso);
    }
    EXPECT_FALSE(cl.Connesso());
    try {
      // Tried on the same object on purpose: the error must be the missing connection, not a
      // refusal by the server.
      cl.AutenticaAsync("utente", "segreta");
      FAIL();
    } catch (const WOperazioneNonValida& e) {
      EXPECT_EQ(e.Messaggio(), "non connesso");
    }
    // The client's own lines are searched, so the AUTH PLAIN offered by the server does not count.
    for (const auto& riga : s.Ricevute()) EXPECT_EQ(riga.find("AUTH"), std::string::npos) << riga;
  }
}

// A server that accepts the connection and never greets: a time-out, told as such, and closed.
TEST(WSmtpTempo, SalutoMaiArrivatoEUnTempoScaduto) {
  ServerFinto s([](Canale& c) { c.AttendiChiusura(10s); });
  WSmtpClient cl;
  // Set before connecting here, since the wait under test is the one for the greeting.
  cl.TempoLimite = 100ms;
  try {
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    FAIL();
  } catch (const WTempoScaduto& e) {
    EXPECT_EQ(e.Messaggio(), "il server SMTP non risponde");
  }
  EXPECT_FALSE(cl.Connesso());
}

}  // namespace

namespace {

// The commands of a conversation without the message's own lines.
std::vector<std::string> Comandi(const std::vector<std::string>& righe) {
  // Drops EHLO and the body by looking at the start of each line. A body line beginning with "MAIL
  // " or "RCPT " would be taken for a command, so the test messages avoid that.
  std::vector<std::string> r;
  for (const auto& l : righe)
    if (l.starts_with("MAIL ") || l.starts_with("RCPT ") || l == "DATA" || l == "RSET") r.push_back(l);
  return r;
}

}  // namespace

// A server that takes only so many recipients per transaction answers 452 to the next: those from
// there on get the message in a further transaction, each recipient exactly once, and a real
// refusal is still a refusal.
TEST(WSmtpInvio, TroppiDestinatariInUnaTransazioneVannoNellaSuccessiva) {
  // `risposte` has one entry per command, with the verdict in the place of DATA. In the first case
  // a@x and b@x are accepted and c@x gets 452: d@x is not asked, DATA follows, and the next
  // transaction starts again from c@x. This gives the groups a b, c d and e. A 452 before anyone
  // is accepted refuses just that recipient, and the next one is still asked. In the last case the
  // error is partial, because a@x already has the message.
  struct Caso {
    const char* nome;
    std::vector<std::string> destinatari;
    std::vector<std::string> risposte;
    std::vector<std::string> comandi;
    std::string parziale;  // empty: sent to everyone
  } casi[] = {
      {"limite di due su cinque",
       {"a@x", "b@x", "c@x", "d@x", "e@x"},
       {"250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "452 4.5.3 troppi destinatari\r\n", "250 preso\r\n",
        "250 ok\r\n", "250 ok\r\n", "250 ok\r\n", "452 4.5.3 troppi destinatari\r\n", "250 preso\r\n",
        "250 ok\r\n", "250 ok\r\n", "250 preso\r\n"},
       {"MAIL FROM:<m@x>", "RCPT TO:<a@x>", "RCPT TO:<b@x>", "RCPT TO:<c@x>", "DATA",
        "MAIL FROM:<m@x>", "RCPT TO:<c@x>", "RCPT TO:<d@x>", "RCPT TO:<e@x>", "DATA",
        "MAIL FROM:<m@x>", "RCPT TO:<e@x>", "DATA"},
       ""},
      {"un rifiuto vero prima e dopo il limite",
       {"no@x", "a@x", "b@x", "mai@x", "c@x"},
       {"250 ok\r\n", "550 5.1.1 sconosciuto\r\n", "250 ok\r\n", "452 4.5.3 troppi\r\n", "250 preso\r\n",
        "250 ok\r\n", "250 ok\r\n", "550 5.1.1 nemmeno\r\n", "250 ok\r\n", "250 preso\r\n"},
       {"MAIL FROM:<m@x>", "RCPT TO:<no@x>", "RCPT TO:<a@x>", "RCPT TO:<b@x>", "DATA",
        "MAIL FROM:<m@x>", "RCPT TO:<b@x>", "RCPT TO:<mai@x>", "RCPT TO:<c@x>", "DATA"},
       "alcuni destinatari sono stati rifiutati: no@x (5.1.1 sconosciuto); mai@x (5.1.1 nemmeno)"},
      {"la forma antica 552 5.5.3",
       {"a@x", "b@x"},
       {"250 ok\r\n", "250 ok\r\n", "552 5.5.3 troppi\r\n", "250 preso\r\n", "250 ok\r\n", "250 ok\r\n",
        "250 preso\r\n"},
       {"MAIL FROM:<m@x>", "RCPT TO:<a@x>", "RCPT TO:<b@x>", "DATA", "MAIL FROM:<m@x>", "RCPT TO:<b@x>", "DATA"},
       ""},
      {"452 al primo: riguarda quel destinatario, nessun altro giro",
       {"pieno@x", "a@x"},
       {"250 ok\r\n", "452 4.2.2 casella piena\r\n", "250 ok\r\n", "250 preso\r\n"},
       {"MAIL FROM:<m@x>", "RCPT TO:<pieno@x>", "RCPT TO:<a@x>", "DATA"},
       "alcuni destinatari sono stati rifiutati: pieno@x (4.2.2 casella piena)"},
      {"tutti rifiutati nel secondo giro",
       {"a@x", "b@x"},
       {"250 ok\r\n", "250 ok\r\n", "452 4.5.3 troppi\r\n", "250 preso\r\n", "250 ok\r\n", "550 5.1.1 no\r\n",
        "250 reset\r\n"},
       {"MAIL FROM:<m@x>", "RCPT TO:<a@x>", "RCPT TO:<b@x>", "DATA", "MAIL FROM:<m@x>", "RCPT TO:<b@x>", "RSET"},
       "alcuni destinatari sono stati rifiutati: b@x (5.1.1 no)"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    ServerFinto s(Copione({"x"}, c.risposte));
    WSmtpClient cl;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    try {
      cl.InviaAsync("m@x", c.destinatari, B("Subject: x\r\n\r\ny\r\n"));
      // Reached only when nothing was thrown, so a case that expects a partial refusal fails here.
      EXPECT_EQ(c.parziale, "");
    } catch (const WSmtpIncompleto& e) {
      // Caught ahead of WSmtpParziale, so that an interrupted send cannot pass for a partial
      // refusal.
      ADD_FAILURE() << e.Messaggio();
    } catch (const WSmtpParziale& e) {
      EXPECT_EQ(e.Messaggio(), c.parziale);
    }
    EXPECT_EQ(Comandi(s.Ricevute()), c.comandi);
  }
}

// After a transaction was accepted, a further one that fails for now names who has not got the
// message yet, and who may have it; a refusal for good there is a partial refusal.
TEST(WSmtpInvio, TransazioneSuccessivaInterrotta) {
  // Unlike Copione, it returns right after its last answer, and this hang-up is how the tests
  // break the line at a chosen point.
  auto server = [](std::vector<std::string> risposte, bool chiudiDopoIlMessaggio) {
    return [=](Canale& c) {
      c.Invia("220 x\r\n");
      if (!c.LeggiRiga()) return;
      c.Invia("250 x\r\n");
      int dati = 0;
      for (const auto& r : risposte) {
        auto l = c.LeggiRiga();
        if (!l) return;
        if (*l == "DATA") {
          c.Invia("354 avanti\r\n");
          while (auto d = c.LeggiRiga())
            if (*d == ".") break;
          // The counter goes up at each DATA whatever the flag says. The first message gets its
          // verdict; at the second, with the flag set, the script leaves before sending one.
          if (++dati == 2 && chiudiDopoIlMessaggio) return;
        }
        c.Invia(r);
      }
    };
  };
  // Answers MAIL FROM, a@x, b@x (transaction full), the first message and the second MAIL FROM. So
  // a@x is served, and `poi` begins with the answer to RCPT TO for b@x.
  const std::vector<std::string> primo = {"250 ok\r\n", "250 ok\r\n", "452 4.5.3 troppi\r\n", "250 preso\r\n",
                                          "250 ok\r\n"};
  // One send to three recipients through a server giving `primo` then `poi`: how it ended.
  struct Esito {
    // Holds the exception with its real type, so each block can rethrow it and catch what it
    // expects.
    std::exception_ptr errore;
    bool ignoto = false;
    std::vector<std::string> comandi;
  };
  auto invia = [&](const std::vector<std::string>& poi, bool chiudiDopoIlMessaggio) {
    auto risposte = primo;
    risposte.insert(risposte.end(), poi.begin(), poi.end());
    ServerFinto s(server(risposte, chiudiDopoIlMessaggio));
    WSmtpClient cl;
    cl.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna);
    Esito e;
    try {
      cl.InviaAsync("m@x", {"a@x", "b@x", "c@x"}, B("Subject: x\r\n\r\ny\r\n"));
    } catch (...) {
      e.errore = std::current_exception();
    }
    // Read also after a successful send, and before the client goes out of scope.
    e.ignoto = cl.EsitoIgnoto();
    e.comandi = Comandi(s.Ricevute());
    return e;
  };
  // Gives nothing both when the send succeeded and when it failed with another type; the
  // ASSERT_TRUE of the caller reports either.
  auto incompleto = [](const Esito& e) -> std::optional<WSmtpIncompleto> {
    try {
      if (e.errore) std::rethrow_exception(e.errore);
    } catch (const WSmtpIncompleto& x) {
      return x;
    } catch (...) {
    }
    return std::nullopt;
  };
  {
    // The line breaks right after the second MAIL FROM was accepted.
    const auto e = invia({}, false);
    const auto i = incompleto(e);
    ASSERT_TRUE(i);
    // c@x was never named to the server, yet it is listed with b@x: whoever has not got the
    // message is left over.
    EXPECT_EQ(i->Rimasti(), (std::vector<std::string>{"b@x", "c@x"}));
    EXPECT_TRUE(i->Incerti().empty());
    EXPECT_TRUE(i->Rifiutati().empty());
    EXPECT_EQ(i->Causa(), "connessione chiusa dal server SMTP");
    // The first message had its verdict and the second was never written, so nothing is in doubt.
    EXPECT_FALSE(e.ignoto);
  }
  {
    // The second message was written, its verdict never came.
    const auto i = incompleto(invia({"250 ok\r\n", "250 ok\r\n", "250 mai\r\n"}, true));
    ASSERT_TRUE(i);
    EXPECT_TRUE(i->Rimasti().empty());
    // Both were accepted and the body was sent, so they are uncertain and must not appear among
    // those still to be served.
    EXPECT_EQ(i->Incerti(), (std::vector<std::string>{"b@x", "c@x"}));
  }
  {
    // The limit holds for the whole session: the second transaction takes nobody, and the ones left
    // wait for another connection.
    const auto e = invia({"452 4.5.3 troppi per questa sessione\r\n", "250 reset\r\n"}, false);
    const auto i = incompleto(e);
    ASSERT_TRUE(i);
    // The 452 meets the first recipient of this transaction, but b@x is left over instead of
    // refused, and c@x is not even asked: the next command is RSET.
    EXPECT_EQ(i->Rimasti(), (std::vector<std::string>{"b@x", "c@x"}));
    EXPECT_TRUE(i->Rifiutati().empty());
    EXPECT_EQ(i->Causa(), "troppi destinatari: 4.5.3 troppi per questa sessione");
    ASSERT_FALSE(e.comandi.empty());
    EXPECT_EQ(e.comandi.back(), "RSET");
  }
  {
    // The second message refused for good: its recipients are refused, the first got it.
    const auto e = invia({"250 ok\r\n", "250 ok\r\n", "554 5.6.0 no\r\n"}, false);
    // Rethrowing a null exception_ptr is undefined, so the test must stop here if the send
    // succeeded.
    ASSERT_TRUE(e.errore);
    try {
      std::rethrow_exception(e.errore);
    } catch (const WSmtpIncompleto& x) {
      FAIL() << x.Messaggio();
    } catch (const WSmtpParziale& x) {
      // The verdict on the message is attached to each recipient of that transaction; a@x, served
      // by the first one, is not listed.
      EXPECT_EQ(x.Rifiutati(), (std::vector<std::string>{"b@x (messaggio rifiutato: 5.6.0 no)",
                                                         "c@x (messaggio rifiutato: 5.6.0 no)"}));
    }
  }
}
