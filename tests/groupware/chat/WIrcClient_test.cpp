// The IRC client against scripted servers: what the real servers here do not offer (SASL, several
// CAP LS lines, refusals by numeric, lines longer than the buffer).
#include <gtest/gtest.h>

#include "foundation/base/WBase64.h"
#include "groupware/chat/WIrcClient.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"

namespace velircclient_test {

using velpeer::Canale;
using velpeer::ServerFinto;

// Connects without registering, so that a test can still change the client's settings before
// AccediAsync. The log is attached first and sees everything from the start.
std::unique_ptr<WIrcClient> Collega(ServerFinto& s, veltest::RegistroProva* log = nullptr) {
  auto c = std::make_unique<WIrcClient>();
  if (log) c->Registro = log->Funzione();
  c->ConnettiAsync("127.0.0.1", s.Porta(), 2, {});
  return c;
}

// Reads the four registration lines the client sends before any answer.
void Registrazione(Canale& c, std::vector<std::string>* righe = nullptr) {
  // Three lines are counted: CAP LS, NICK and USER. PASS is sent only with a server password, and
  // stepping the index back keeps it out of the count, so four lines are read with a password and
  // three without. A closed connection ends the loop early.
  for (int i = 0; i < 3; ++i) {
    auto r = c.LeggiRiga();
    if (!r) return;
    if (righe) righe->push_back(*r);
    if (r->rfind("PASS ", 0) == 0) --i;
  }
}

TEST(WIrcClientCopione, CapOverSeveralLinesAndSaslPlainInChunks) {
  std::string utente(200, 'u');
  std::string password(150, 'p');
  std::vector<std::string> ricevute;
  ServerFinto s([&](Canale& c) {
    Registrazione(c);
    // The star after LS announces another line, so the client must wait for the second one before
    // it asks for anything. Here sasl also carries a value, and below Server-Time has capitals;
    // both must still be recognised.
    c.Invia(":srv CAP * LS * :multi-prefix sasl=PLAIN,EXTERNAL\r\n");
    c.Invia(":srv CAP * LS :Server-Time account-tag\r\n");
    (void)c.LeggiRiga();  // CAP REQ
    c.Invia(":srv CAP * ACK :server-time sasl\r\n");
    (void)c.LeggiRiga();  // AUTHENTICATE PLAIN
    // A message for the user in the middle of the SASL exchange: it must neither disturb the login
    // nor get lost.
    c.Invia(":anna!a@h PRIVMSG io :presto\r\nAUTHENTICATE +\r\n");
    for (;;) {
      auto r = c.LeggiRiga();
      if (!r) return;
      // A chunk shorter than 400 characters is the last one. The payload is 200 + 1 + 200 + 1 +
      // 150 = 552 bytes, or 736 Base64 characters: the first line carries 400 and the loop goes
      // on, the second carries 336 and ends it.
      if (r->size() < 13 + 400) break;
    }
    c.Invia(":srv 900 io io!i@h io :logged in\r\n:srv 903 io :SASL successful\r\n");
    (void)c.LeggiRiga();  // CAP END
    // The lines after the welcome come in the same write, so whatever the client has already
    // buffered must survive the end of registration.
    c.Invia(":srv 001 io :Benvenuto\r\nPING :abc\r\n:srv NOTICE io :dopo\r\n");
    (void)c.LeggiRiga();  // PONG
    c.AttendiChiusura();
  });
  veltest::RegistroProva log;
  auto c = Collega(s, &log);
  c->AccediAsync("io", "Io Reale", std::nullopt, utente, password, {});
  // Only what was both wanted and acknowledged, in lower case; multi-prefix and account-tag are
  // not requested.
  EXPECT_EQ(c->Capacita(), (std::set<std::string>{"server-time", "sasl"}));
  auto m = c->LeggiAsync({});
  EXPECT_EQ(m.Ultimo(), "presto");
  // The PING in between is answered inside LeggiAsync and not returned to the caller.
  m = c->LeggiAsync({});
  EXPECT_EQ(m.Ultimo(), "dopo");
  // The PONG reaches the server a little later. Disposing of the client at once could lose it.
  ASSERT_TRUE(veltest::AttendiCondizione([&] {
    auto r = s.Ricevute();
    return !r.empty() && r.back() == "PONG :abc";
  }));
  c->Dispose();
  ricevute = s.Ricevute();
  ASSERT_GE(ricevute.size(), 9u);
  EXPECT_EQ(ricevute[0], "CAP LS 302");
  EXPECT_EQ(ricevute[1], "NICK io");
  EXPECT_EQ(ricevute[2], "USER io 0 * :Io Reale");
  EXPECT_EQ(ricevute[3], "CAP REQ :server-time sasl");
  EXPECT_EQ(ricevute[4], "AUTHENTICATE PLAIN");
  std::string b64;
  // Five fixed lines come first. The loop then joins the chunks and leaves i on the line after
  // them, which must be CAP END.
  size_t i = 5;
  for (; i < ricevute.size() && ricevute[i].rfind("AUTHENTICATE ", 0) == 0; ++i) {
    EXPECT_LE(ricevute[i].size(), 13u + 400u);
    b64 += ricevute[i].substr(13);
  }
  // SASL PLAIN is identity, user and password separated by NUL bytes; here the user name is sent
  // as the identity as well.
  EXPECT_EQ(DecodificaBase64(b64), utente + std::string(1, '\0') + utente + std::string(1, '\0') + password);
  EXPECT_EQ(ricevute[i], "CAP END");
  EXPECT_EQ(ricevute[i + 1], "PONG :abc");
  std::lock_guard g(log.m);
  for (const auto& r : log.righe) EXPECT_EQ(r.find(password.substr(0, 20)), std::string::npos) << r;
  // Base64 hides nothing, so the encoded payload must be masked in the log too.
  EXPECT_NE(std::find(log.righe.begin(), log.righe.end(), "C: AUTHENTICATE ***"), log.righe.end());
}

TEST(WIrcClientCopione, SaslPayloadOfExactly400BytesEndsWithPlus) {
  // 300 payload bytes are 400 Base64 characters.
  std::string utente(100, 'u'), password(98, 'p');
  std::vector<std::string> ricevute;
  ServerFinto s([&](Canale& c) {
    Registrazione(c);
    c.Invia("CAP * LS :sasl\r\n");
    c.LeggiRiga();
    c.Invia("CAP * ACK :sasl\r\n");
    c.LeggiRiga();
    c.Invia("AUTHENTICATE +\r\n");
    // Both lines are stored before 904 is sent, so they are complete by the time the client
    // throws.
    ricevute.push_back(c.LeggiRiga().value_or(""));
    ricevute.push_back(c.LeggiRiga().value_or(""));
    c.Invia(":srv 904 io :SASL authentication failed\r\n");
    c.AttendiChiusura();
  });
  auto c = Collega(s);
  try {
    c->AccediAsync("io", "", std::nullopt, utente, password, {});
    FAIL();
  } catch (const WIrcException& e) {
    EXPECT_EQ(e.Codice(), 904);
    EXPECT_EQ(e.Messaggio(), "accesso SASL rifiutato: SASL authentication failed");
  }
  c->Dispose();
  ASSERT_EQ(ricevute.size(), 2u);
  // 100 + 1 + 100 + 1 + 98 = 300 bytes, which fill one chunk exactly.
  EXPECT_EQ(ricevute[0].size(), 13u + 400u);
  // A full chunk tells the server that more follows, so a lone + has to mark the end; without it
  // the server would go on waiting.
  EXPECT_EQ(ricevute[1], "AUTHENTICATE +");
}

// One refusal: the line the server sends, without its CR LF, and what the exception must carry.
// ERROR has no numeric, so its code is 0.
struct CasoRifiuto {
  const char* risposta;
  int32_t codice;
  const char* messaggio;
};

TEST(WIrcClientCopione, RefusalsByNumeric) {
  const CasoRifiuto casi[] = {
      {":s 464 io :Password incorrect", 464, "password del server sbagliata: Password incorrect"},
      {":s 465 io :Banned", 465, "accesso vietato dal server: Banned"},
      {":s 902 io :Nick locked", 902, "accesso SASL rifiutato: Nick locked"},
      {":s 905 io :Too long", 905, "accesso SASL rifiutato: Too long"},
      {"ERROR :Closing link", 0, "il server ha chiuso: Closing link"},
  };
  for (const auto& k : casi) {
    // Each case gets a new server and client, because a refusal ends the registration.
    ServerFinto s([&](Canale& c) {
      Registrazione(c);
      c.Invia(std::string(k.risposta) + "\r\n");
      c.AttendiChiusura();
    });
    auto c = Collega(s);
    try {
      // The password makes the client send PASS, the line that Registrazione reads without
      // counting.
      c->AccediAsync("io", "", std::string("pw"), std::nullopt, std::nullopt, {});
      ADD_FAILURE() << k.risposta;
    } catch (const WIrcException& e) {
      EXPECT_EQ(e.Codice(), k.codice) << k.risposta;
      EXPECT_EQ(e.Messaggio(), k.messaggio);
    }
    c->Dispose();
  }
}

TEST(WIrcClientCopione, ErroneousNickGetsTwoUnderscoresThenFails) {
  std::vector<std::string> nick;
  ServerFinto s([&](Canale& c) {
    Registrazione(c);
    // Three refusals but only two replies are read: after io_ and io__ the client must give up
    // instead of sending a third variant.
    for (int i = 0; i < 3; ++i) {
      c.Invia(":s 432 * x :Erroneous nickname\r\n");
      if (i < 2) nick.push_back(c.LeggiRiga().value_or(""));
    }
    c.AttendiChiusura();
  });
  auto c = Collega(s);
  try {
    c->AccediAsync("io", "", std::nullopt, std::nullopt, std::nullopt, {});
    FAIL();
  } catch (const WIrcException& e) {
    EXPECT_EQ(e.Codice(), 432);
    EXPECT_EQ(e.Messaggio(), "nick non accettato: Erroneous nickname");
  }
  c->Dispose();
  EXPECT_EQ(nick, (std::vector<std::string>{"NICK io_", "NICK io__"}));
}

TEST(WIrcClientCopione, OverlongLineIsDroppedUpToItsEnd) {
  ServerFinto s([&](Canale& c) {
    Registrazione(c);
    c.Invia(":s 001 io :ciao\r\n");
    // 20,000 bytes without LF whose tail looks like a command: never parsed.
    std::string lunga = ":x PRIVMSG io :" + std::string(20000 - 30, 'a') + " :x QUIT :finto\r\n";
    // The 30 taken off in the length are the 15 bytes of the head and the 15 of the tail, so
    // 20,000 bytes come before CR LF. If the client resumed in the middle of the line, the tail
    // could pass for a QUIT from x.
    c.Invia(lunga);
    c.Invia(":anna!a@h PRIVMSG io :vera\r\n");
    c.AttendiChiusura();
  });
  auto c = Collega(s);
  c->AccediAsync("io", "", std::nullopt, std::nullopt, std::nullopt, {});
  auto m = c->LeggiAsync({});
  EXPECT_EQ(m.Comando, "PRIVMSG");
  // The very next line must be read whole: dropping ends at the LF and takes nothing after it.
  EXPECT_EQ(m.Ultimo(), "vera");
  c->Dispose();
}

TEST(WIrcClientCopione, ClosedStreamAndUnsafeLines) {
  ServerFinto s([&](Canale& c) {
    Registrazione(c);
    // The welcome names another nick than the one asked for, and the client must adopt it.
    c.Invia(":s 001 io__x :ciao\r\n");
    c.LeggiRiga();  // CAP END
    c.Chiudi();
  });
  auto c = Collega(s);
  c->AccediAsync("io", "", std::nullopt, std::nullopt, std::nullopt, {});
  EXPECT_EQ(c->Nick(), "io__x");
  // A lone CR can end a line for some servers, so it is refused just like CR LF. The server may
  // have closed by now, yet the bad argument is what must be reported.
  EXPECT_THROW(c->InviaAsync("PRIVMSG #a :x\rQUIT", {}), WArgomentoNonValido);
  // A space would end the target and push the rest into the next parameter.
  EXPECT_THROW(c->ScriviAsync("#a b", "x", {}), WArgomentoNonValido);
  EXPECT_THROW(c->EntraAsync("#a\r\nQUIT", std::nullopt, {}), WArgomentoNonValido);
  try {
    (void)c->LeggiAsync({});
    FAIL();
  } catch (const WErroreIO& e) {
    EXPECT_EQ(e.Messaggio(), "connessione chiusa dal server");
  }
}

TEST(WIrcClientCopione, TimeLimitEndsRegistration) {
  ServerFinto s([&](Canale& c) {
    Registrazione(c);
    // The script stays silent for much longer than the client's 200 ms, so only the client's own
    // limit can end the wait.
    c.AttendiChiusura(std::chrono::seconds(20));
  });
  auto c = Collega(s);
  // Changed after connecting, so the short limit applies to the registration alone.
  c->TempoLimite = std::chrono::milliseconds(200);
  EXPECT_THROW(c->AccediAsync("io", "", std::nullopt, std::nullopt, std::nullopt, {}), WTempoScaduto);
  c->Dispose();
}

// A server that never sends the welcome and floods lines instead: registration gives up after a
// bounded number of lines (or nicks tried), and logs only the first lines of it.
TEST(WIrcClientCopione, EndlessRegistrationIsBounded) {
  // One endless reply: the line repeated, the error expected, and how many NICK lines the client
  // sends, the first included.
  struct Caso {
    const char* riga;
    const char* messaggio;
    size_t nickMandati;
  };
  // Each line meets a different bound. Notices run into the limit of 2000 lines with a single NICK
  // sent; 433 ends the attempt after nine nicks, the first and eight retries.
  const Caso casi[] = {
      {":s NOTICE * :*** Looking up your hostname...\r\n",
       "il server non completa la registrazione: 2000 righe senza il benvenuto", 1},
      {":s 433 * io :Nickname is already in use\r\n", "nick già in uso: Nickname is already in use", 9},
  };
  for (const Caso& caso : casi) {
    ServerFinto s([&](Canale& c) {
      Registrazione(c);
      std::string blocco;
      // Fifty lines a block and up to 4000 blocks make 200,000 lines, a hundred times the client's
      // limit. Invia returning false ends the loop once the client has closed.
      for (int i = 0; i < 50; ++i) blocco += caso.riga;
      // Far more than the client may take; it stops reading and closes long before.
      for (int i = 0; i < 4000 && c.Invia(blocco); ++i) {
      }
      c.AttendiChiusura();
    });
    veltest::RegistroProva log;
    auto c = Collega(s, &log);
    try {
      c->AccediAsync("io", "", std::nullopt, std::nullopt, std::nullopt, {});
      ADD_FAILURE() << caso.riga;
    } catch (const WIrcException& e) {
      EXPECT_EQ(e.Messaggio(), caso.messaggio);
    }
    c->Dispose();
    std::vector<std::string> nick;
    size_t dalServer = 0;
    {
      std::lock_guard g(log.m);
      for (const auto& r : log.righe) {
        // The log marks received lines with "S: " and sent ones with "C: ".
        if (r.rfind("S: ", 0) == 0) ++dalServer;
        if (r.rfind("C: NICK ", 0) == 0) nick.push_back(r);
      }
      ASSERT_FALSE(log.righe.empty());
      // Only the flood of notices is long enough to need the closing marker.
      if (caso.nickMandati == 1) {
        EXPECT_EQ(log.righe.back(), "S: \u2026 (altre righe della registrazione non registrate)");
      }
    }
    // The extra one is the marker, which starts with "S: " as well.
    EXPECT_LE(dalServer, size_t(WIrcClient::kRigheRegistrate + 1)) << caso.riga;
    EXPECT_EQ(nick.size(), caso.nickMandati) << caso.riga;
  }
}

// What arrives for the user before the welcome is kept for the loop, up to a bound.
TEST(WIrcClientCopione, MessagesBeforeTheWelcomeAreKeptUpToABound) {
  ServerFinto s([&](Canale& c) {
    Registrazione(c);
    std::string blocco;
    // Numbered messages, 50 more than the client keeps, all sent before the welcome.
    for (size_t i = 0; i < WIrcClient::kTenuti + 50; ++i) blocco += ":anna!a@h PRIVMSG io :" + std::to_string(i) + "\r\n";
    c.Invia(blocco + ":s 001 io :ciao\r\n:anna!a@h PRIVMSG io :dopo\r\n");
    c.AttendiChiusura();
  });
  auto c = Collega(s);
  c->AccediAsync("io", "", std::nullopt, std::nullopt, std::nullopt, {});
  // The first kTenuti come back in order, so it is the later 50 that are dropped. "dopo" was sent
  // after the welcome and is not subject to the bound.
  for (size_t i = 0; i < WIrcClient::kTenuti; ++i) EXPECT_EQ(c->LeggiAsync({}).Ultimo(), std::to_string(i));
  EXPECT_EQ(c->LeggiAsync({}).Ultimo(), "dopo");
  c->Dispose();
}

TEST(WIrcClientCopione, JoinKeyNeverLogged) {
  std::vector<std::string> ricevute;
  ServerFinto s([&](Canale& c) {
    Registrazione(c);
    c.Invia(":s 001 io :ciao\r\n");
    c.LeggiRiga();
    ricevute.push_back(c.LeggiRiga().value_or(""));
    c.AttendiChiusura();
  });
  veltest::RegistroProva log;
  auto c = Collega(s, &log);
  c->AccediAsync("io", "", std::nullopt, std::nullopt, std::nullopt, {});
  c->EntraAsync("#segreto", std::string("chiave"), {});
  // The fifth line is the JOIN, after CAP LS, NICK, USER and CAP END. Waiting for it makes sure it
  // was really sent before the client is closed.
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return s.Ricevute().size() >= 5; }));
  c->Dispose();
  std::lock_guard g(log.m);
  // The channel stays readable; only the key is replaced.
  EXPECT_EQ(log.righe.back(), "C: JOIN #segreto ***");
}

}  // namespace velircclient_test
