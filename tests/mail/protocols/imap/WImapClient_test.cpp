// The IMAP client against scripted servers on loopback, for what real servers will not do: replies
// split across reads, bare LF, over-long lines, BYE in the middle of a command, a stray
// continuation after a failed SASL exchange, bytes injected after the STARTTLS reply, silence,
// the Gmail extension, and the protocol log's masking.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "mail/protocols/imap/WImapClient.h"
#include "net/conn/WXOAuth2.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"

using namespace std::chrono_literals;
using velpeer::Canale;
using velpeer::ServerFinto;

namespace {

// The capabilities travel inside the greeting, so a client that gets this line sends no CAPABILITY
// command and its first real command carries the tag A0001. Tests that depend on an extension not
// listed here send a greeting of their own.
const char* kSaluto = "* OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] pronto\r\n";

// The next command line from the client; its tag is returned ("" when the client went away).
std::string Comando(Canale& c, std::string* riga = nullptr) {
  // The line comes without its line end, and nothing read at all gives the empty tag that scripts
  // can test for.
  auto r = c.LeggiRiga();
  if (!r) return "";
  if (riga) *riga = *r;
  // For "A0001 LOGIN ..." this yields "A0001". A line without a space comes back whole, because
  // find gives npos and substr then takes everything.
  return r->substr(0, r->find(' '));
}

// Collects what the client logs, so that a test can compare the log with what the server really
// received. The client's callback points back into the fixture, so a client must not outlive the
// test that made it.
class ImapFinto : public ::testing::Test {
 protected:
  // Returns a client that has already read the greeting, so the log holds that line before the
  // first command. It suits servers whose greeting is accepted. Tests about a failing connection
  // build their own WImapClient, to catch the exception or to set the limit beforehand.
  std::unique_ptr<WImapClient> Client(int porta, WImapSicurezza sic = WImapSicurezza::Nessuna,
                                      std::chrono::milliseconds limite = 5s) {
    auto c = std::make_unique<WImapClient>();
    // Has to be in place before connecting, or the greeting would be missing from the log that
    // several tests compare from its first entry.
    c->Registro = [this](const std::string& r) {
      std::lock_guard l(m_);
      registro_.push_back(r);
    };
    // The greeting is not under test: a busy machine must not make it miss a short limit.
    c->TempoLimite = 60s;
    c->ConnettiAsync("127.0.0.1", porta, sic, {});
    // From here the caller's limit governs the commands. The field can change on a live client, as
    // the IDLE test does before its last exchange.
    c->TempoLimite = limite;
    return c;
  }
  // Hands out a copy made under the lock, so a test can walk through it while the client goes on
  // logging.
  std::vector<std::string> Registro() {
    std::lock_guard l(m_);
    return registro_;
  }
  std::string RegistroTesto() {
    std::string s;
    // The copy lives as long as the loop, so the lock is not held while the text is put together.
    for (const auto& r : Registro()) s += r + "\n";
    return s;
  }
  // Guards registro_, since commands, and with them log lines, can come from more than one thread
  // in a test.
  std::mutex m_;
  std::vector<std::string> registro_;
};

// Follows the capability list through its two sources. The greeting's list holds X-GM-EXT-1, so
// Gmail() is true; the list in the LOGIN reply replaces it rather than adding to it, so MOVE
// appears and Gmail() turns false.
TEST_F(ImapFinto, GreetingCapabilitiesSpareTheCapabilityCommand) {
  ServerFinto srv([](Canale& c) {
    // The greeting arrives in three reads, the last one ending in a bare LF.
    c.Invia("* OK [CAPABILITY IMAP4rev1 ");
    // The pauses make the pieces likely to reach the client as separate reads. The breaks fall
    // inside the capability list and inside the word "pronto", so the line has to be joined again
    // before it is parsed.
    std::this_thread::sleep_for(30ms);
    c.Invia("IDLE X-GM-EXT-1] pro");
    std::this_thread::sleep_for(30ms);
    c.Invia("nto\n");
    std::string t = Comando(c);
    c.Invia(t + " OK [CAPABILITY IMAP4rev1 IDLE MOVE] ok\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  EXPECT_TRUE(c->Gmail());
  // The log shows one joined line, without the bare LF that ended it.
  EXPECT_EQ(Registro().front(), "S: * OK [CAPABILITY IMAP4rev1 IDLE X-GM-EXT-1] pronto");
  c->LoginAsync("u", "p\"q\\", {});
  // Asked in lower case although the server wrote MOVE: the lookup ignores case.
  EXPECT_TRUE(c->HaCapacita("move"));
  EXPECT_FALSE(c->Gmail());
  auto ricevute = srv.Ricevute();
  ASSERT_EQ(ricevute.size(), 1u);  // no CAPABILITY at all
  EXPECT_EQ(ricevute[0], "A0001 LOGIN \"u\" \"p\\\"q\\\\\"");
  // Looks for the password's escaped form, the one that went over the wire.
  EXPECT_EQ(RegistroTesto().find("p\\\""), std::string::npos);
}

// The decision is made from the greeting alone. With STARTTLS missing from the list, the client
// gives up before its first command, so the server's record must stay empty.
TEST_F(ImapFinto, StartTlsNotOfferedStopsBeforeAnythingIsSent) {
  ServerFinto srv([](Canale& c) {
    c.Invia("* OK [CAPABILITY IMAP4rev1 LOGINDISABLED] pronto\r\n");
    c.AttendiChiusura();
  });
  WImapClient c;
  try {
    c.ConnettiAsync("127.0.0.1", srv.Porta(), WImapSicurezza::StartTls, {});
    // FAIL returns from the test without throwing, so the catch below cannot swallow it.
    FAIL() << "connected without TLS";
  } catch (const WImapException& e) {
    EXPECT_EQ(e.Messaggio(), "il server non offre STARTTLS");
    // No reply is attached because the failure comes from a missing capability, not from an answer
    // to a command.
    EXPECT_FALSE(e.Risposta().has_value());
  }
  EXPECT_FALSE(c.Connesso());
  EXPECT_TRUE(srv.Ricevute().empty());
}

TEST_F(ImapFinto, BytesInjectedAfterTheStartTlsReplyAreRefused) {
  ServerFinto srv([](Canale& c) {
    c.Invia("* OK [CAPABILITY IMAP4rev1 STARTTLS] pronto\r\n");
    // The tag is needed to make the reply a valid completion. With a wrong tag the test would not
    // reach the check for extra bytes.
    std::string t = Comando(c);
    // The reply and a forged line in one write: they must never be read as if they came over TLS.
    c.Invia(t + " OK Begin TLS\r\n* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] finto\r\n");
    c.AttendiChiusura();
  });
  WImapClient c;
  try {
    c.ConnettiAsync("127.0.0.1", srv.Porta(), WImapSicurezza::StartTls, {});
    FAIL() << "injected bytes accepted";
  } catch (const WImapException& e) {
    EXPECT_EQ(e.Messaggio(), "dati inattesi prima di STARTTLS: connessione non sicura, interrotta");
  }
  EXPECT_FALSE(c.Connesso());
}

// A greeting of BYE instead of OK fails the connection itself, and the exception carries the
// server's line without its line end.
TEST_F(ImapFinto, GreetingByeRefusesTheConnection) {
  ServerFinto srv([](Canale& c) { c.Invia("* BYE troppi utenti\r\n"); });
  WImapClient c;
  try {
    c.ConnettiAsync("127.0.0.1", srv.Porta(), WImapSicurezza::Nessuna, {});
    FAIL();
  } catch (const WImapException& e) {
    EXPECT_EQ(e.Messaggio(), "il server ha rifiutato la connessione");
    EXPECT_EQ(e.Risposta(), "* BYE troppi utenti");
  }
}

// Without SASL-IR in the capabilities the client may not put the initial response on the
// AUTHENTICATE line, so it waits for the first "+". The second "+" announces the refusal and has
// to be answered with an empty line. Without that answer the server would not send its tagged NO,
// and the exchange would stay open.
TEST_F(ImapFinto, XOAuth2WithoutSaslIrAndAStrayContinuationAfterTheRefusal) {
  ServerFinto srv([](Canale& c) {
    c.Invia("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] pronto\r\n");
    std::string t = Comando(c);
    c.Invia("+ \r\n");
    c.LeggiRiga();  // the initial response
    c.Invia("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
    c.LeggiRiga();  // the empty answer
    c.Invia(t + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  try {
    c->AutenticaXOAuth2Async("utente@example.org", "tok-segreto", {});
    FAIL();
  } catch (const WImapException& e) {
    EXPECT_EQ(e.Messaggio(), "il server ha risposto NO: [AUTHENTICATIONFAILED] Invalid credentials");
    // The reply is given without its tag, and the message above is built from that same text.
    EXPECT_EQ(e.Risposta(), "NO [AUTHENTICATIONFAILED] Invalid credentials");
  }
  auto ricevute = srv.Ricevute();
  // Three lines: the command, the encoded response and the empty answer. The second proves that
  // the real token went out although the log does not show it.
  ASSERT_EQ(ricevute.size(), 3u);
  EXPECT_EQ(ricevute[0], "A0001 AUTHENTICATE XOAUTH2");
  EXPECT_EQ(ricevute[1], XOAuth2("utente@example.org", "tok-segreto"));
  EXPECT_EQ(ricevute[2], "");
  // The command line is masked with ***, the response that holds the token has no entry of its
  // own, and the empty answer, which reveals nothing, appears as "C: ".
  EXPECT_EQ(Registro(), (std::vector<std::string>{
                            "S: * OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] pronto",
                            "C: A0001 AUTHENTICATE XOAUTH2 ***",
                            "S: + ",
                            "S: + eyJzdGF0dXMiOiI0MDEifQ==",
                            "C: ",
                            "S: A0001 NO [AUTHENTICATIONFAILED] Invalid credentials",
                        }));
  // The connection stays usable after a refusal.
  EXPECT_TRUE(c->Connesso());
}

TEST_F(ImapFinto, XOAuth2String) {
  // "user=" + user + ^A + "auth=Bearer " + token + ^A^A in base64.
  EXPECT_EQ(XOAuth2("someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg"),
            "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==");
}

// A password outside ASCII cannot go in a quoted string, so it is sent as a literal: the client
// announces the byte count, waits for "+" and then sends the bytes.
TEST_F(ImapFinto, PasswordSentAsLiteralNeverReachesTheLog) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    std::string riga;
    std::string t = Comando(c, &riga);
    c.Invia("+ vai\r\n");
    // Eight characters, of which ä and ö take two bytes each in UTF-8: 6 + 2 * 2 = 10. The literal
    // counts bytes, not characters.
    c.LeggiByte(10);  // "pässwörd" in UTF-8
    // Takes the line end that closes the command after the literal. Left unread, it would be taken
    // for the start of the next command.
    c.LeggiRiga();
    c.Invia(t + " OK [CAPABILITY IMAP4rev1] dentro\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  c->LoginAsync("utente", "pässwörd", {});
  EXPECT_EQ(srv.Ricevute().at(0), "A0001 LOGIN \"utente\" {10}");
  // Neither the password, nor its length, nor the user name.
  EXPECT_EQ(Registro(), (std::vector<std::string>{"S: * OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] pronto",
                                                  "C: A0001 LOGIN ***", "S: + vai",
                                                  "S: A0001 OK [CAPABILITY IMAP4rev1] dentro"}));
}

// A server that announces ESEARCH is asked for the UIDs as ranges; one that refuses that form is
// asked the plain way on the same connection, and ranges naming more UIDs than a command's answers
// may hold, or no numbers at all, end the connection instead of the memory.
TEST_F(ImapFinto, SearchAsRangesWhereTheServerOffersThem) {
  // In the good cases 3:5,9,1 is expanded and comes back sorted as 1, 3, 4, 5, 9, an answer
  // without ALL means no match, and the plain SEARCH keeps the server's order, 7 then 2. The range
  // 1:4294967295 names over four billion UIDs; at four bytes each that is about 16 GiB against a
  // limit of 268435456 bytes, so it has to be refused before it is expanded.
  const struct Caso {
    const char* nome;
    std::vector<const char*> risposte;  // to each command, in turn; "%" stands for its tag
    std::vector<uint32_t> uid;
    const char* errore;  // the failure's text, or null
  } casi[] = {
      {"intervalli", {"* ESEARCH (TAG \"%\") UID ALL 3:5,9,1\r\n% OK fatto\r\n"}, {1, 3, 4, 5, 9}, nullptr},
      {"nessuno", {"* ESEARCH (TAG \"%\") UID\r\n% OK fatto\r\n"}, {}, nullptr},
      {"forma rifiutata", {"% BAD RETURN sconosciuto\r\n", "* SEARCH 7 2\r\n% OK fatto\r\n"}, {7, 2}, nullptr},
      {"quattro miliardi", {"* ESEARCH (TAG \"%\") UID ALL 1:4294967295\r\n% OK fatto\r\n"}, {},
       "risposte IMAP a un comando oltre 268435456 byte in memoria"},
      {"insieme guasto", {"* ESEARCH (TAG \"%\") UID ALL 1:x\r\n% OK fatto\r\n"}, {}, "risposta ESEARCH non valida"},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    // A fresh server for each case, because the failing ones end their connection. The script
    // holds a reference to caso, which outlives the server.
    ServerFinto srv([&caso](Canale& c) {
      c.Invia("* OK [CAPABILITY IMAP4rev1 ESEARCH] pronto\r\n");
      for (const char* risposta : caso.risposte) {
        const std::string t = Comando(c);
        // No tag means the client has gone, so the remaining replies have no one to go to.
        if (t.empty()) return;
        std::string r = risposta;
        // Replaces one "%" per turn until none is left. The loop ends because a tag such as A0001
        // contains no "%" itself.
        for (size_t p; (p = r.find('%')) != std::string::npos;) r.replace(p, 1, t);
        c.Invia(r);
      }
      c.AttendiChiusura();
    });
    auto c = Client(srv.Porta());
    try {
      EXPECT_EQ(c->CercaUidAsync("UID 1:*", {}), caso.uid);
      // Reached when the search returned normally, so a case that expects an error text fails here
      // instead of passing unnoticed.
      EXPECT_EQ(caso.errore, nullptr);
      EXPECT_TRUE(c->Connesso());
    } catch (const WErrore& e) {
      ASSERT_NE(caso.errore, nullptr) << e.Messaggio();
      EXPECT_EQ(e.Messaggio(), caso.errore);
      EXPECT_FALSE(c->Connesso());
    }
    // The first command is the same in all five cases; the plain form follows only after a BAD.
    EXPECT_EQ(srv.Ricevute().at(0), "A0001 UID SEARCH RETURN (ALL) UID 1:*");
    c->Chiudi();
  }
}

// The BYE comes where a tagged completion was due, and that completion will not come. The command
// has to end at the BYE, not at the time limit, and an ordinary untagged line before it changes
// nothing.
TEST_F(ImapFinto, ByeInTheMiddleOfACommand) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    Comando(c);
    c.Invia("* 3 EXISTS\r\n* BYE spegnimento\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  try {
    c->CercaUidAsync("ALL", {});
    FAIL();
  } catch (const WImapException& e) {
    EXPECT_EQ(e.Messaggio(), "il server ha chiuso la connessione");
    EXPECT_EQ(e.Risposta(), "* BYE spegnimento");
  }
  EXPECT_FALSE(c->Connesso());
}

// The same BYE that fails a search is the expected answer to LOGOUT, so it raises no error. The
// client reads on to the tagged completion, which is why that is the last line in the log.
TEST_F(ImapFinto, ByeDuringLogoutIsCollected) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    std::string t = Comando(c);
    c.Invia("* BYE ciao\r\n" + t + " OK fatto\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  c->LogoutAsync({});
  EXPECT_FALSE(c->Connesso());
  EXPECT_EQ(srv.Ricevute(), std::vector<std::string>{"A0001 LOGOUT"});
  EXPECT_EQ(Registro().back(), "S: A0001 OK fatto");
}

TEST_F(ImapFinto, LineEndsInArgumentsAreRefusedBeforeSending) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  // Sent as it stands, this argument would reach the server as two commands, the second one
  // deleting a folder.
  EXPECT_THROW(c->ComandoAsync({}, {std::string("NOOP\r\nA1 DELETE INBOX")}), WArgomentoNonValido);
  // The line end sits in the part that would go out only after a continuation. The empty record at
  // the end shows that the whole command is checked first: otherwise "X" would already have been
  // sent.
  EXPECT_THROW(c->ComandoAsync({}, {std::string("X"), WImapDopoContinuazione{"a\nb"}}), WArgomentoNonValido);
  EXPECT_TRUE(c->Connesso());
  EXPECT_TRUE(srv.Ricevute().empty());
}

TEST_F(ImapFinto, OverLongLineClosesTheClient) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    Comando(c);
    std::string blocco(1 << 20, 'x');
    // Five blocks of 1048576 bytes make 5242880 without a line end, beyond the limit of 4194304.
    // The client may close before the last block, so a failed send just ends the script.
    for (int i = 0; i < 5; ++i)
      if (!c.Invia(blocco)) return;
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  try {
    c->CercaUidAsync("ALL", {});
    FAIL();
  } catch (const WErroreIO& e) {
    EXPECT_EQ(e.Messaggio(), "riga IMAP oltre 4194304 byte");
  }
  EXPECT_FALSE(c->Connesso());
  // After the failure the client counts as disconnected, and a new command is refused as an
  // invalid operation instead of as an I/O error.
  try {
    c->CercaUidAsync("ALL", {});
    FAIL();
  } catch (const WOperazioneNonValida& e) {
    EXPECT_EQ(e.Messaggio(), "non connesso");
  }
}

// The limit covers the command as a whole, so a server that keeps sending something does not gain
// time by it.
TEST_F(ImapFinto, SilenceOrATricklingReplyEndsTheCommandAtTheLimit) {
  struct Caso {
    const char* nome;
    std::function<void(Canale&)> dopoIlComando;
  };
  const Caso casi[] = {
      {"silence", [](Canale& c) { c.AttendiChiusura(); }},
      // One byte pair every 20 ms, never ending: every block would renew an inactivity timer for
      // ever. The script gives up after 20 s, so a renewed limit fails the test instead of hanging.
      {"trickle",
       [](Canale& c) {
         c.Invia("* SEARCH");
         auto fine = std::chrono::steady_clock::now() + 20s;
         while (std::chrono::steady_clock::now() < fine) {
           std::this_thread::sleep_for(20ms);
           // A failed send means that the client has closed, which is how the script normally
           // ends, long before its 20 s.
           if (!c.Invia(" 1")) return;
         }
       }},
  };
  for (const auto& caso : casi) {
    ServerFinto srv([&](Canale& c) {
      c.Invia(kSaluto);
      Comando(c);
      caso.dopoIlComando(c);
    });
    // The 300 ms show up in the message as 0.3 s.
    auto c = Client(srv.Porta(), WImapSicurezza::Nessuna, 300ms);
    try {
      c->CercaUidAsync("ALL", {});
      // Not FAIL, which would leave the test: the loop should still try the other case.
      ADD_FAILURE() << caso.nome;
    } catch (const WTempoScaduto& e) {
      EXPECT_EQ(e.Messaggio(), "il server IMAP non risponde da 0.3 s") << caso.nome;
    }
    EXPECT_FALSE(c->Connesso()) << caso.nome;
  }
}

// The stop arrives about 100 ms after the start, while the server holds its reply back for up to 2
// s. If the connection stayed open, the late "* SEARCH 1" could be taken for the answer to the
// next search, so the client closes instead.
TEST_F(ImapFinto, CancellationMidExchangeClosesTheClient) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    std::string t = Comando(c);
    c.LeggiRiga(2s);  // whatever comes next, the reply to the first command arrives late
    c.Invia("* SEARCH 1\r\n" + t + " OK tardi\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  std::stop_source ss;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    ss.request_stop();
  });
  EXPECT_THROW(c->CercaUidAsync("ALL", ss.get_token()), WAnnullato);
  t.join();
  // Never reused with the previous command's reply.
  EXPECT_FALSE(c->Connesso());
  EXPECT_THROW(c->CercaUidAsync("ALL", {}), WOperazioneNonValida);
}

TEST_F(ImapFinto, CommandsFromTwoThreadsGoOutOneAfterTheOther) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    for (int i = 0; i < 2; ++i) {
      std::string t = Comando(c);
      // Leaves the second thread time to send its command while the first is unanswered, if
      // nothing made it wait.
      std::this_thread::sleep_for(50ms);
      c.Invia("* SEARCH " + std::to_string(i + 1) + "\r\n" + t + " OK fatto\r\n");
    }
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  auto a = std::async(std::launch::async, [&] { return c->CercaUidAsync("ALL", {}); });
  auto b = std::async(std::launch::async, [&] { return c->CercaUidAsync("ALL", {}); });
  auto ra = a.get(), rb = b.get();
  // Which thread gets UID 1 and which UID 2 is not fixed, so the test checks that the results
  // differ and hold two UIDs together, as {1} and {2} do.
  EXPECT_EQ(ra.size() + rb.size(), 2u);
  EXPECT_NE(ra, rb);
  EXPECT_EQ(srv.Ricevute(), (std::vector<std::string>{"A0001 UID SEARCH ALL", "A0002 UID SEARCH ALL"}));
}

TEST_F(ImapFinto, LiteralRefusedBeforeItsBytesAreSent) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    std::string t = Comando(c);
    // A tagged NO in place of "+" ends the APPEND before the literal. If the client sent the 100
    // bytes anyway, the next Comando would read them as a command line and the tags would no
    // longer match.
    c.Invia(t + " NO [OVERQUOTA] troppo grande\r\n");
    std::string riga;
    t = Comando(c, &riga);
    c.Invia("* SEARCH\r\n" + t + " OK fatto\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  std::vector<uint8_t> msg(100, 'm');
  try {
    // Eliminato is left out of the flags sent: the APPEND below lists \Seen alone.
    c->AggiungiMessaggioAsync("INBOX", msg, WMailFlags::Letto | WMailFlags::Eliminato, {});
    FAIL();
  } catch (const WImapException& e) {
    // Here the quoted reply keeps its tag, unlike the one of a refused authentication.
    EXPECT_EQ(e.Messaggio(), "il server ha risposto NO: A0001 NO [OVERQUOTA] troppo grande");
  }
  // The next line the server read is the next command, not the message.
  EXPECT_TRUE(c->CercaUidAsync("ALL", {}).empty());
  EXPECT_EQ(srv.Ricevute(), (std::vector<std::string>{"A0001 APPEND \"INBOX\" (\\Seen) {100}", "A0002 UID SEARCH ALL"}));
}

TEST_F(ImapFinto, LongServerLinesAreCutInTheLog) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    std::string t = Comando(c);
    // "* OK " is 5 characters, so the line has 5 + 395 = 400. The log keeps the first 300, that is
    // the 5 and 295 of the z, and adds "...".
    c.Invia("* OK " + std::string(395, 'z') + "\r\n" + t + " OK fatto\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  c->CercaUidAsync("ALL", {});
  auto r = Registro();
  ASSERT_GE(r.size(), 3u);
  // Entry 0 is the greeting and entry 1 the client's command, so the long line is entry 2.
  EXPECT_EQ(r[2], "S: * OK " + std::string(295, 'z') + "...");
}

TEST_F(ImapFinto, GmailLabelsAndNonSynchronisingLiterals) {
  ServerFinto srv([](Canale& c) {
    c.Invia("* OK [CAPABILITY IMAP4rev1 X-GM-EXT-1] Gimap ready\r\n");
    std::string riga;
    std::string t = Comando(c, &riga);
    // The labels mix system names with a backslash, a NIL, and two names in modified UTF-7 that
    // differ only in case. The flags mix cases too, and repeat a keyword. The body is a literal of
    // 5 bytes with a CRLF inside it, so it has to be taken by count and not by line.
    c.Invia("* 1 FETCH (X-GM-LABELS (\"\\\\Inbox\" NIL \"&AMg- urgente\" \"&AOg- URGENTE\" Lavoro \"\\\\Important\") "
            "UID 7 FLAGS (\\SEEN $FORWARDED $Junk \\Recent Lavoro lavoro) RFC822.SIZE 5 BODY[] {5+}\r\nab\r\nc)\r\n"
            "* 2 FETCH (UID 99 FLAGS ())\r\n" +
            t + " OK Success\r\n");
    t = Comando(c, &riga);
    c.Invia(t + " OK Success\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  auto m = c->ScaricaAsync({7}, true, {});
  ASSERT_EQ(m.size(), 1u);  // UID 99 was not asked for
  EXPECT_EQ(m[0].Uid, 7u);
  // \SEEN and $FORWARDED are recognised whatever their case. $Junk and \Recent show up neither
  // here nor among the keywords below, where Lavoro and lavoro count as one.
  EXPECT_EQ(m[0].Flag, WMailFlags::Letto | WMailFlags::Inoltrato);
  EXPECT_EQ(m[0].Etichette, std::vector<std::string>{"Lavoro"});
  // The system labels and the NIL are gone. "È urgente" and "è URGENTE" are the same label even
  // though the differing letter is not ASCII, and the first spelling stays.
  EXPECT_EQ(m[0].EtichetteGmail, (std::vector<std::string>{"È urgente", "Lavoro"}));
  ASSERT_TRUE(m[0].Byte);
  EXPECT_EQ(std::string(m[0].Byte->begin(), m[0].Byte->end()), "ab\r\nc");
  EXPECT_EQ(m[0].Dimensione, 5);
  // UIDs 7, 8 and 9 shrink to 7:9, the true becomes the "+" before X-GM-LABELS, and the à goes out
  // in modified UTF-7 as &AOA-.
  c->ImpostaEtichettaGmailAsync({7, 8, 9}, "Città", true, {});
  EXPECT_EQ(srv.Ricevute(),
            (std::vector<std::string>{"A0001 UID FETCH 7 (UID FLAGS X-GM-LABELS RFC822.SIZE BODY.PEEK[])",
                                      "A0002 UID STORE 7:9 +X-GM-LABELS (\"Citt&AOA-\")"}));
}

TEST_F(ImapFinto, GmailLabelOnAnotherServerFailsBeforeSending) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  try {
    c->ImpostaEtichettaGmailAsync({1}, "x", true, {});
    FAIL();
  } catch (const WImapException& e) {
    EXPECT_EQ(e.Messaggio(), "il server non e' Gmail (manca X-GM-EXT-1)");
  }
  EXPECT_TRUE(srv.Ricevute().empty());
}

// Without MOVE the client copies, marks the originals as deleted and then expunges. The copy has
// to come first: if it failed after the other two, the messages would be lost.
TEST_F(ImapFinto, MoveWithoutTheMoveExtension) {
  ServerFinto srv([](Canale& c) {
    c.Invia("* OK [CAPABILITY IMAP4rev1] pronto\r\n");
    std::string t = Comando(c);
    // The target range is written backwards and is longer than the source. 7:3 is read as 3 to 7,
    // and its numbers are paired in rising order with 3, 4 and 5, which gives 3 to 3, 4 to 4 and 5
    // to 5; the surplus 6 and 7 are left over.
    c.Invia(t + " OK [COPYUID 9 3:5 7:3] fatto\r\n");
    t = Comando(c);
    c.Invia(t + " OK fatto\r\n");
    t = Comando(c);
    c.Invia("* 1 EXPUNGE\r\n" + t + " OK fatto\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  // The UIDs are given out of order and still go out as the single range 3:5.
  auto mappa = c->SpostaAsync({5, 3, 4}, "Archivio", {});
  EXPECT_EQ(mappa, (std::map<uint32_t, uint32_t>{{3, 3}, {4, 4}, {5, 5}}));
  EXPECT_EQ(srv.Ricevute(), (std::vector<std::string>{"A0001 UID COPY 3:5 \"Archivio\"",
                                                      "A0002 UID STORE 3:5 +FLAGS.SILENT (\\Deleted)",
                                                      "A0003 EXPUNGE"}));
}

TEST_F(ImapFinto, IdleCases) {
  ServerFinto srv([](Canale& c) {
    c.Invia("* OK [CAPABILITY IMAP4rev1 IDLE] pronto\r\n");
    // 1: news after an update that does not count.
    std::string t = Comando(c);
    // Neither the OK nor the FLAGS line counts as news, so the client has to go on waiting until
    // EXISTS arrives.
    c.Invia("+ idling\r\n* OK still here\r\n* 3 FLAGS (\\Seen)\r\n");
    std::this_thread::sleep_for(50ms);
    c.Invia("* 4 EXISTS\r\n");
    // Reads the line with which the client ends the IDLE once it has its news.
    c.LeggiRiga();
    // An update can still slip in between DONE and the completion. It has to be read as part of
    // this exchange, or the next command would find it.
    c.Invia("* 5 EXISTS\r\n" + t + " OK IDLE terminated\r\n");
    // 2: refused.
    t = Comando(c);
    c.Invia(t + " BAD no\r\n");
    // 3: DONE never answered.
    t = Comando(c);
    c.Invia("+ idling\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta(), WImapSicurezza::Nessuna, 60s);
  EXPECT_EQ(c->IdleAsync(10s, {}), WImapFineIdle::Novita);
  try {
    c->IdleAsync(10s, {});
    FAIL();
  } catch (const WImapException& e) {
    EXPECT_EQ(e.Messaggio(), "IDLE rifiutato");
    EXPECT_EQ(e.Risposta(), "A0002 BAD no");
  }
  EXPECT_TRUE(c->Connesso());
  // Only the exchange that is never answered runs under a short limit.
  c->TempoLimite = 300ms;
  // The wait ends normally after 50 ms. What runs out is the 300 ms limit on the answer to DONE,
  // so this is a time-out and not Scaduto.
  EXPECT_THROW(c->IdleAsync(50ms, {}), WTempoScaduto);
  EXPECT_FALSE(c->Connesso());
}

// A server may end the IDLE by itself with its tagged completion: nothing is left for DONE to end,
// and the connection stays in step for the next command.
TEST_F(ImapFinto, IdleEndedByTheServer) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    std::string t = Comando(c);
    // One write holds the continuation, an update that is not news and the completion. The client
    // has to notice the completion by itself and reports Scaduto, although the 60 s have not
    // passed.
    c.Invia("+ idling\r\n* 2 FLAGS (\\Seen)\r\n" + t + " OK IDLE finito dal server\r\n");
    t = Comando(c);
    c.Invia("+ idling\r\n" + t + " NO troppo a lungo\r\n");
    t = Comando(c);
    c.Invia(t + " OK fatto\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  EXPECT_EQ(c->IdleAsync(60s, {}), WImapFineIdle::Scaduto);
  try {
    c->IdleAsync(60s, {});
    FAIL();
  } catch (const WImapException& e) {
    EXPECT_EQ(e.Messaggio(), "IDLE terminato con errore");
    EXPECT_EQ(e.Risposta(), "A0002 NO troppo a lungo");
  }
  // The NOOP gets its own answer, and the record below shows no DONE between the commands. A stray
  // DONE would have been read by the script in place of the next command.
  EXPECT_EQ(c->InviaAsync({std::string("NOOP")}, {}).Stato, "OK");
  EXPECT_EQ(srv.Ricevute(), (std::vector<std::string>{"A0001 IDLE", "A0002 IDLE", "A0003 NOOP"}));
}

TEST_F(ImapFinto, IdleNeedsTheCapability) {
  ServerFinto srv([](Canale& c) {
    c.Invia("* OK [CAPABILITY IMAP4rev1] pronto\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  try {
    c->IdleAsync(1s, {});
    FAIL();
  } catch (const WImapException& e) {
    EXPECT_EQ(e.Messaggio(), "il server non offre IDLE");
  }
  EXPECT_TRUE(srv.Ricevute().empty());
}

// The tag counter belongs to the client and not to the connection: after reconnecting it goes on
// with A0002. The same script serves both connections, and the server's record covers both.
TEST_F(ImapFinto, TagsContinueAcrossReconnections) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    std::string t = Comando(c);
    c.Invia(t + " OK fatto\r\n");
    c.AttendiChiusura(2s);
  });
  auto c = Client(srv.Porta());
  c->CercaUidAsync("ALL", {});
  c->Chiudi();
  c->ConnettiAsync("127.0.0.1", srv.Porta(), WImapSicurezza::Nessuna, {});
  c->CercaUidAsync("ALL", {});
  EXPECT_EQ(srv.Ricevute(), (std::vector<std::string>{"A0001 UID SEARCH ALL", "A0002 UID SEARCH ALL"}));
  // The set of UIDs is plain text from the caller, so it gets the same check for line ends as
  // other arguments.
  EXPECT_THROW(c->StatoMessaggiAsync("1:*\r\nA1 EXPUNGE", {}), WArgomentoNonValido);
}

TEST_F(ImapFinto, SilentGreetingEndsTheConnectionWithTheTimeOut) {
  ServerFinto srv([](Canale& c) { c.AttendiChiusura(); });
  WImapClient c;
  // Set before connecting, because here the limit has to cover the wait for the greeting itself.
  c.TempoLimite = 300ms;
  try {
    c.ConnettiAsync("127.0.0.1", srv.Porta(), WImapSicurezza::Nessuna, {});
    FAIL();
  } catch (const WTempoScaduto& e) {
    EXPECT_EQ(e.Messaggio(), "il server IMAP non risponde da 0.3 s");
  }
  EXPECT_FALSE(c.Connesso());
  std::stop_source ss;
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    ss.request_stop();
  });
  // Long enough that the stop after 100 ms, and not the limit, ends this second attempt. It also
  // shows that a client whose connection failed can try again.
  c.TempoLimite = 30s;
  EXPECT_THROW(c.ConnettiAsync("127.0.0.1", srv.Porta(), WImapSicurezza::Nessuna, ss.get_token()), WAnnullato);
  t.join();
  EXPECT_FALSE(c.Connesso());
}

TEST_F(ImapFinto, PasswordQuotedAfterALiteralUserIsNotLogged) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    std::string t = Comando(c);
    c.Invia("+ vai\r\n");
    // Six characters, with ü taking two bytes: 5 + 2 = 7.
    c.LeggiByte(7);  // "ütente"
    c.LeggiRiga();   // the rest of the command
    c.Invia(t + " OK [CAPABILITY IMAP4rev1] dentro\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  c->LoginAsync("ütente", "segreta", {});
  // The password starts a line of its own after the literal, with no LOGIN in front of it to
  // recognise it by. Masking therefore has to last for the whole command. The literal's bytes were
  // read by count and do not appear in this record.
  EXPECT_EQ(srv.Ricevute(), (std::vector<std::string>{"A0001 LOGIN {7}", " \"segreta\""}));
  EXPECT_EQ(Registro(), (std::vector<std::string>{"S: * OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] pronto",
                                                  "C: A0001 LOGIN ***", "S: + vai",
                                                  "S: A0001 OK [CAPABILITY IMAP4rev1] dentro"}));
}

TEST_F(ImapFinto, FolderListingAndSelection) {
  ServerFinto srv([](Canale& c) {
    c.Invia("* OK [CAPABILITY IMAP4rev1 SPECIAL-USE LIST-EXTENDED] pronto\r\n");
    std::string t = Comando(c);
    // The extended LIST was offered by the greeting and is refused all the same, so the client
    // falls back to the plain form on the same connection.
    c.Invia(t + " BAD RETURN non capito\r\n");
    t = Comando(c);
    // Three answers count, and the LSUB line is ignored. The second name comes as a literal:
    // "Archivio " is 9 bytes and &AOA- is 5, hence {14}. The third carries extended data after the
    // name, which must not disturb the parsing.
    c.Invia("* LIST (\\HasNoChildren \\Sent) \".\" \"Posta inviata\"\r\n"
            "* LIST (\\Noselect) NIL {14}\r\nArchivio &AOA-\r\n"
            "* LIST () \".\" Lavoro..2024 (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n"
            "* LSUB () \".\" Ignorata\r\n" + t + " OK fatto\r\n");
    t = Comando(c);
    // The later EXISTS wins, so the count is 14 and not 12, and its lower case does not matter.
    // READ-ONLY on the tagged line stands against the READ-WRITE before it.
    c.Invia("* 12 EXISTS\r\n* 14 exists\r\n* OK [UIDVALIDITY 77] v\r\n* OK [UIDNEXT 900] n\r\n"
            "* OK [READ-WRITE] rw\r\n" + t + " OK [READ-ONLY] fatto\r\n");
    t = Comando(c);
    c.Invia("* OK [UIDVALIDITY abc] v\r\n" + t + " OK fatto\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  auto cartelle = c->ElencaAsync({});
  ASSERT_EQ(cartelle.size(), 3u);
  EXPECT_EQ(cartelle[0].Nome, "Posta inviata");
  EXPECT_EQ(cartelle[0].UsoSpeciale(), "\\Sent");
  EXPECT_EQ(cartelle[1].Nome, "Archivio à");
  EXPECT_FALSE(cartelle[1].Delimitatore.has_value());
  // A NIL delimiter means that the folder has no levels to split, so the name is its single level.
  EXPECT_EQ(cartelle[1].Livelli(), std::vector<std::string>{"Archivio à"});
  EXPECT_FALSE(cartelle[1].Selezionabile());
  // Splitting "Lavoro..2024" at the dots leaves an empty level in the middle, which is dropped.
  EXPECT_EQ(cartelle[2].Livelli(), (std::vector<std::string>{"Lavoro", "2024"}));
  auto stato = c->SelezionaAsync("Posta inviata", true, {});
  // In order: the name, 14 messages, UIDVALIDITY 77, UIDNEXT 900, opened read-only.
  EXPECT_EQ(stato, (WImapStatoCartella{"Posta inviata", 14, 77, 900, true}));
  EXPECT_THROW(c->SelezionaAsync("Altro", false, {}), WFormatoNonValido);
  EXPECT_EQ(c->Selezionata(), stato);  // a failed selection changes nothing
  c->Chiudi();
  EXPECT_FALSE(c->Selezionata().has_value());
  EXPECT_EQ(srv.Ricevute(), (std::vector<std::string>{"A0001 LIST \"\" \"*\" RETURN (SPECIAL-USE)",
                                                      "A0002 LIST \"\" \"*\"", "A0003 EXAMINE \"Posta inviata\"",
                                                      "A0004 SELECT \"Altro\""}));
}

// What a SELECT's answer says the server keeps: [READ-ONLY] on the tagged answer opens the folder
// read-only, and PERMANENTFLAGS lists the flags kept (none at all, or nothing said).
TEST_F(ImapFinto, SelectionSaysWhatTheServerKeeps) {
  ServerFinto srv([](Canale& c) {
    c.Invia("* OK [CAPABILITY IMAP4rev1] pronto\r\n");
    std::string t = Comando(c);
    c.Invia("* OK [PERMANENTFLAGS (\\Seen \\Flagged $label1 \\*)] ok\r\n" + t + " OK [READ-WRITE] fatto\r\n");
    t = Comando(c);
    c.Invia("* OK [PERMANENTFLAGS ()] Read-only mailbox.\r\n" + t + " OK [READ-ONLY] fatto\r\n");
    t = Comando(c);
    c.Invia(t + " OK fatto\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  auto s = c->SelezionaAsync("Uno", false, {});
  EXPECT_FALSE(s.SolaLettura);
  EXPECT_EQ(s.FlagPermanenti, (std::vector<std::string>{"\\Seen", "\\Flagged", "$label1", "\\*"}));
  s = c->SelezionaAsync("Due", false, {});
  EXPECT_TRUE(s.SolaLettura);
  // An empty list says that the server keeps no flags. It differs from the nullopt further down,
  // where the server said nothing about them.
  EXPECT_EQ(s.FlagPermanenti, std::vector<std::string>{});
  s = c->SelezionaAsync("Tre", false, {});
  EXPECT_FALSE(s.SolaLettura);
  EXPECT_EQ(s.FlagPermanenti, std::nullopt);
  c->Chiudi();
}

// The CONDSTORE parameter goes out only when asked for and announced; HIGHESTMODSEQ is read
// (NOMODSEQ and its absence give 0), and the changed-since fetch names its mod-sequence.
TEST_F(ImapFinto, CondstoreSelectionAndChangedSinceFetch) {
  struct Caso {
    const char* capacita;
    bool chiesto;
    const char* risposta;  // the untagged responses of the selection
    const char* comando;   // the selection the server receives
    uint64_t modseq;
  };
  // The mod-sequence 715194045007 does not fit in 32 bits, so a narrower type anywhere on the way
  // would show. The last two cases separate the two conditions: announced but not asked for, and
  // asked for but not announced.
  const std::vector<Caso> casi = {
      {"IMAP4rev1 CONDSTORE", true, "* OK [HIGHESTMODSEQ 715194045007] m\r\n", "A0001 EXAMINE \"INBOX\" (CONDSTORE)",
       715194045007},
      {"IMAP4rev1 CONDSTORE", true, "* OK [NOMODSEQ] no\r\n", "A0001 EXAMINE \"INBOX\" (CONDSTORE)", 0},
      {"IMAP4rev1 CONDSTORE", false, "", "A0001 EXAMINE \"INBOX\"", 0},
      {"IMAP4rev1", true, "", "A0001 EXAMINE \"INBOX\"", 0},
  };
  for (const auto& caso : casi) {
    SCOPED_TRACE(std::string(caso.capacita) + (caso.chiesto ? " asked" : ""));
    ServerFinto srv([&](Canale& c) {
      c.Invia(std::string("* OK [CAPABILITY ") + caso.capacita + "] pronto\r\n");
      std::string t = Comando(c);
      c.Invia("* 3 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n" + std::string(caso.risposta) + t + " OK fatto\r\n");
      t = Comando(c);
      c.Invia("* 2 FETCH (UID 8 FLAGS (\\Seen) MODSEQ (715194045008))\r\n" + t + " OK fatto\r\n");
      c.AttendiChiusura();
    });
    auto c = Client(srv.Porta());
    auto stato = c->SelezionaAsync("INBOX", true, {}, caso.chiesto);
    EXPECT_EQ(stato.HighestModSeq, caso.modseq);
    EXPECT_EQ(stato.Esistenti, 3);
    // The mod-sequence goes out as the caller gave it in all the cases, including the one whose
    // server does not announce CONDSTORE.
    auto flag = c->StatoMessaggiAsync("1:3", {}, 715194045007);
    ASSERT_EQ(flag.size(), 1u);
    // The key is the UID 8, not the message number 2 at the start of the FETCH line.
    EXPECT_EQ(flag[8].Flag, WMailFlags::Letto);
    EXPECT_EQ(srv.Ricevute(), (std::vector<std::string>{caso.comando,
                                                        "A0002 UID FETCH 1:3 (UID FLAGS) (CHANGEDSINCE 715194045007)"}));
  }
}

// RETURN (SPECIAL-USE) needs LIST-EXTENDED as well. With SPECIAL-USE alone the client sends the
// plain LIST at once, without trying the other form first.
TEST_F(ImapFinto, SpecialUseWithoutListExtendedUsesThePlainList) {
  ServerFinto srv([](Canale& c) {
    c.Invia("* OK [CAPABILITY IMAP4rev1 SPECIAL-USE] pronto\r\n");
    std::string t = Comando(c);
    c.Invia("* LIST () \"/\" INBOX\r\n" + t + " OK fatto\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  EXPECT_EQ(c->ElencaAsync({}).size(), 1u);
  EXPECT_EQ(srv.Ricevute(), std::vector<std::string>{"A0001 LIST \"\" \"*\""});
}

// The sizes come in the order asked, whatever order the server answers in; a message left out
// counts 0, and a wild or negative figure stays within what one message can be.
TEST_F(ImapFinto, SizesOnlyFetchKeepsTheAskedOrderAndSaneFigures) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    std::string t = Comando(c);
    c.Invia("* 3 FETCH (UID 9 RFC822.SIZE 99999999999999999)\r\n* 1 FETCH (UID 4 RFC822.SIZE 120)\r\n"
            "* 2 FETCH (UID 7 RFC822.SIZE -5)\r\n* 4 FETCH (UID 30 RFC822.SIZE 8)\r\n" +
            t + " OK fatto\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  const auto d = c->DimensioniAsync({4, 5, 7, 9}, {});
  // UID 4 gives 120, 5 was not answered and gives 0, 7 has -5 and is raised to 0, and 9 is cut to
  // the largest literal allowed. UID 30 was not asked for and is left out.
  EXPECT_EQ(d, (std::vector<int64_t>{120, 0, 0, c->Limiti.LetteraleMassimo}));
  EXPECT_EQ(srv.Ricevute(), std::vector<std::string>{"A0001 UID FETCH 4:5,7,9 (UID RFC822.SIZE)"});
}

TEST_F(ImapFinto, AppendUidAndFetchFormatErrors) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    std::string t = Comando(c);
    c.Invia("+ ok\r\n");
    // The three bytes of the message, then the rest of the command line, which is empty and is
    // recorded as a line of its own.
    c.LeggiByte(3);
    c.LeggiRiga();
    // The second number, 3955, is the new message's UID and becomes the result. The second APPEND
    // gets no such code, and its result is 0.
    c.Invia(t + " OK [APPENDUID 38505 3955] fatto\r\n");
    t = Comando(c);
    c.Invia("+ ok\r\n");
    c.LeggiByte(3);
    c.LeggiRiga();
    c.Invia(t + " OK fatto\r\n");
    t = Comando(c);
    c.Invia("* 1 FETCH (UID x1 FLAGS ())\r\n" + t + " OK fatto\r\n");
    t = Comando(c);
    // The same bad UID that makes ScaricaAsync throw is skipped here, and so is UID 6, which has
    // no FLAGS. UID 5 alone is left.
    c.Invia("* 1 FETCH (UID x1 FLAGS ())\r\n* 2 FETCH (UID 5 FLAGS (\\Draft))\r\n* 3 FETCH (UID 6)\r\n" + t +
            " OK fatto\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  std::vector<uint8_t> m{'a', 'b', 'c'};
  EXPECT_EQ(c->AggiungiMessaggioAsync("Bozze", m, WMailFlags::Bozza, {}), 3955u);
  EXPECT_EQ(c->AggiungiMessaggioAsync("Bozze", m, WMailFlags::Nessuno, {}), 0u);
  EXPECT_THROW(c->ScaricaAsync({1}, false, {}), WFormatoNonValido);
  auto stato = c->StatoMessaggiAsync("1:*", {});
  EXPECT_EQ(stato.size(), 1u);
  EXPECT_EQ(stato[5].Flag, WMailFlags::Bozza);
  auto r = srv.Ricevute();
  ASSERT_GE(r.size(), 2u);
  EXPECT_EQ(r[0], "A0001 APPEND \"Bozze\" (\\Draft) {3}");
  // Index 2, because entry 1 is the empty rest of the first APPEND after its literal.
  EXPECT_EQ(r[2], "A0002 APPEND \"Bozze\" () {3}");
}

TEST_F(ImapFinto, SlowUploadWithoutServerDataTimesOut) {
  // Declared before the server, so that it still exists while the script polls it.
  std::atomic<bool> finito{false};
  ServerFinto srv([&](Canale& c) {
    c.Invia(kSaluto);
    Comando(c);
    c.Invia("+ vai\r\n");
    // Reads nothing more: the client's writes stall once the socket buffers are full.
    veltest::AttendiCondizione([&] { return finito.load(); });
  });
  auto c = Client(srv.Porta(), WImapSicurezza::Nessuna, 300ms);
  // 64 MiB, meant to be far more than the socket buffers take, so the client gets stuck in
  // writing. The limit has to cover that as well as waiting for a reply.
  std::vector<uint8_t> grande(64 * 1024 * 1024, 'x');
  EXPECT_THROW(c->AggiungiMessaggioAsync("INBOX", grande, WMailFlags::Nessuno, {}), WTempoScaduto);
  EXPECT_FALSE(c->Connesso());
  finito = true;
}

TEST_F(ImapFinto, CloseFromAnotherThreadAbortsTheCommand) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    Comando(c);
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  std::thread t([&] {
    // Waits until the server has the command, so that Chiudi interrupts one in progress and does
    // not merely come before it.
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return !srv.Ricevute().empty(); }));
    c->Chiudi();
  });
  try {
    c->CercaUidAsync("ALL", {});
    FAIL();
  } catch (const WErroreIO& e) {
    EXPECT_EQ(e.Messaggio(), "connessione chiusa");
  }
  t.join();
  // The interrupted command fails as an I/O error, whereas a later one is refused because there is
  // no connection.
  EXPECT_THROW(c->CercaUidAsync("ALL", {}), WOperazioneNonValida);
  c->LogoutAsync({});  // nothing to send, no failure
}

TEST_F(ImapFinto, OversizedLiteralFromTheServerClosesTheClient) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    Comando(c);
    // None of the announced bytes follow. The client has to refuse on the number alone, 2000000000
    // against a limit of 209715200, before it waits or reserves memory for them.
    c.Invia("* 1 FETCH (UID 1 BODY[] {2000000000}\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  try {
    c->ScaricaAsync({1}, true, {});
    FAIL();
  } catch (const WErroreIO& e) {
    EXPECT_EQ(e.Messaggio(), "letterale IMAP oltre 209715200 byte");
  }
  EXPECT_FALSE(c->Connesso());
}

// A line that is neither "+" nor the tagged completion leaves the APPEND undecided. The client
// reports it as BAD and closes, since a completion arriving later would be read as part of the
// next command's answer.
TEST_F(ImapFinto, UntaggedReplyInsteadOfAContinuationClosesTheClient) {
  ServerFinto srv([](Canale& c) {
    c.Invia(kSaluto);
    Comando(c);
    // Not the continuation, and not the completion either: the completion is still to come.
    c.Invia("* OK [ALERT] quota quasi piena\r\n");
    c.AttendiChiusura();
  });
  auto c = Client(srv.Porta());
  std::vector<uint8_t> m{'x'};
  try {
    c->AggiungiMessaggioAsync("INBOX", m, WMailFlags::Nessuno, {});
    FAIL();
  } catch (const WImapException& e) {
    EXPECT_EQ(e.Messaggio(), "il server ha risposto BAD: * OK [ALERT] quota quasi piena");
  }
  EXPECT_FALSE(c->Connesso());
}

}  // namespace
