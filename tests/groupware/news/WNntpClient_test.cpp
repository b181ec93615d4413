// The news client against scripted servers: reply splitting, the greeting and MODE READER, sign-in,
// the list and article readers with their dot rules, GROUP numbers, posting, the time window and
// what a hostile server may send.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "groupware/news/WNntpClient.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"

namespace velnntpclient_test {

using velpeer::Canale;
using velpeer::ServerFinto;

// Gives a test a client that has already read the scripted greeting over a plain loopback
// connection. The log is attached before ConnettiAsync because the greeting itself is a logged
// line: the sign-in test expects "S: 201 sola lettura" as the first entry. An exception from the
// connect means the caller gets no client back.
std::unique_ptr<WNntpClient> Collega(ServerFinto& s, veltest::RegistroProva* log = nullptr) {
  auto c = std::make_unique<WNntpClient>();
  if (log) c->Registro = log->Funzione();
  c->ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna, {});
  return c;
}

// Copies the bytes one for one, so CR, LF and stuffed dots stay visible to the comparison and a
// failure prints as text.
std::string Testo(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Three digits at the start make a code; anything else gives code 0 and the whole line as text, so
// "20a ok" is not read as 20. After a code, one separating character is dropped whatever it is:
// "200x" leaves no text. It is a character and not a byte, since the two bytes C3 A8 go together
// and "resto" remains.
TEST(WNntpClientRisposta, SplitsCodeAndText) {
  struct Caso {
    std::string riga;
    int codice;
    std::string testo;
  };
  for (const Caso& k : std::vector<Caso>{{"211 3 1 3 g", 211, "3 1 3 g"},
                                          {"5", 0, "5"},
                                          {"abc", 0, "abc"},
                                          {"200", 200, ""},
                                          {"200 ", 200, ""},
                                          {"200x", 200, ""},
                                          {"200-ciao", 200, "ciao"},
                                          {"20a ok", 0, "20a ok"},
                                          {"-20 ok", 0, "-20 ok"},
                                          {"", 0, ""},
                                          {"200\xC3\xA8resto", 200, "resto"}}) {
    auto [c, t] = WNntpClient::Risposta(k.riga);
    EXPECT_EQ(c, k.codice) << k.riga;
    EXPECT_EQ(t, k.testo) << k.riga;
  }
}

TEST(WNntpClientCopione, GreetingModeReaderAndSignIn) {
  // 201 greeting; 381 asks for the password; MODE READER 200 then allows posting.
  ServerFinto s([](Canale& c) {
    // 201 means the server is ready but takes no posts, which is why PuoScrivere is false until
    // MODE READER is answered below.
    c.Invia("201 sola lettura\r\n");
    auto u = c.LeggiRiga();
    // An unexpected command gets a 500, so a client that sends the wrong text fails at sign-in
    // instead of leaving the script waiting.
    c.Invia(*u == "AUTHINFO USER anna" ? "381 password?\r\n" : "500 ?\r\n");
    auto p = c.LeggiRiga();
    c.Invia(*p == "AUTHINFO PASS s3greta" ? "281 ok\r\n" : "481 no\r\n");
    (void)c.LeggiRiga();
    // This answers the MODE READER that the client sends by itself after signing in; its 200
    // replaces what the 201 greeting said about posting.
    c.Invia("200 ora si scrive\r\n");
    c.AttendiChiusura();
  });
  veltest::RegistroProva log;
  auto c = Collega(s, &log);
  EXPECT_FALSE(c->PuoScrivere());
  c->AccediAsync("anna", "s3greta", {});
  EXPECT_TRUE(c->PuoScrivere());
  c->Dispose();
  // The full log in order, so an extra or missing command fails too. The password is masked in the
  // log while the script above checks that the real one was sent.
  std::vector<std::string> atteso{"S: 201 sola lettura",    "C: AUTHINFO USER anna", "S: 381 password?",
                                  "C: AUTHINFO PASS ***",   "S: 281 ok",             "C: MODE READER",
                                  "S: 200 ora si scrive"};
  EXPECT_EQ(log.righe, atteso);
  for (const auto& r : log.righe) EXPECT_EQ(r.find("s3greta"), std::string::npos) << r;
}

// Sign-in ends in one of three ways: accepted on the user name alone, refused at the user name, or
// refused at the password. A refusal keeps the server's own code and puts a fixed prefix before
// its text.
TEST(WNntpClientCopione, SignInOutcomes) {
  struct Caso {
    std::string risposteServer;  // to USER, (PASS), MODE READER
    bool riesce;
    int codice;
    std::string messaggio;
    bool scrive;
  };
  for (const Caso& k : std::vector<Caso>{
           {"281 dentro senza password\r\n502 no\r\n", true, 0, "", false},  // 502 to MODE READER: unchanged
           {"481 utente sconosciuto\r\n", false, 481, "accesso rifiutato: utente sconosciuto", false},
           {"381 pw\r\n482 pw errata\r\n", false, 482, "accesso rifiutato: pw errata", false},
       }) {
    ServerFinto s([&](Canale& c) {
      c.Invia("201 pronto\r\n");
      std::string r = k.risposteServer;
      // Plays the answers in step with the client: one command line read, one reply sent. For the
      // third case the first pass sends "381 pw" and the second "482 pw errata".
      while (!r.empty()) {
        if (!c.LeggiRiga()) return;
        // The cut is just after the line end: for "381 pw" the CR is at 6, so 8 bytes go out.
        // Every script must therefore end in CR LF; without one, find gives npos and adding 2
        // wraps round to 1.
        size_t f = r.find("\r\n") + 2;
        c.Invia(r.substr(0, f));
        r.erase(0, f);
      }
      c.AttendiChiusura();
    });
    auto c = Collega(s);
    try {
      c->AccediAsync("u", "p", {});
      // Reached only when nothing was thrown, so it catches a sign-in that should have failed; the
      // handler checks the opposite case.
      EXPECT_TRUE(k.riesce) << k.risposteServer;
    } catch (const WNntpException& e) {
      EXPECT_FALSE(k.riesce) << k.risposteServer;
      EXPECT_EQ(e.Codice(), k.codice);
      EXPECT_EQ(e.Messaggio(), k.messaggio);
    }
    // False in all three cases: the greeting was 201, and neither a 502 to MODE READER nor a
    // failed sign-in may turn posting on.
    EXPECT_EQ(c->PuoScrivere(), k.scrive);
    c->Dispose();
    if (k.riesce) {
      auto r = s.Ricevute();
      ASSERT_GE(r.size(), 2u);
      EXPECT_EQ(r[0], "AUTHINFO USER u");
      EXPECT_EQ(r[1], "MODE READER");  // no password sent after 281
    }
  }
}

TEST(WNntpClientCopione, GreetingRefused) {
  ServerFinto s([](Canale& c) {
    c.Invia("502 non sei il benvenuto\r\n");
    c.AttendiChiusura();
  });
  // The client is built here and not by Collega because it must outlive the exception: its state
  // after the refusal is checked at the end.
  WNntpClient c;
  try {
    c.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna, {});
    FAIL();
  } catch (const WNntpException& e) {
    EXPECT_EQ(e.Codice(), 502);
    EXPECT_EQ(e.Messaggio(), "il server non e' pronto: non sei il benvenuto");
  }
  EXPECT_FALSE(c.Connesso());
}

// A listing line holds the name, the last number, the first number and a flag, so "10 3" becomes
// first 3, last 10. Lines that do not fit are skipped and the rest of the block is still read.
TEST(WNntpClientCopione, ListActiveLinesAndDots) {
  ServerFinto s([](Canale& c) {
    c.Invia("200 ok\r\n");
    (void)c.LeggiRiga();
    // Leading zeros and runs of spaces are accepted. Dropped are the line with three pieces,
    // numbers with a sign (-5, +1) and names with empty parts or slashes. The line ".solo" is not
    // listed as "solo", although the article reader turns ".c" into "c", so the two readers do not
    // treat a lone leading dot alike.
    c.Invia("215 elenco\r\n"
            "alt.test 0000000010 0000000003 y\r\n"
            "alt.no 5 1 n\r\n"
            "alt.rinviato 5 1 x=altro.gruppo\r\n"
            "alt.moderato   7   2   m\r\n"
            "alt.tre 5 1\r\n"
            "alt.meno -5 1 y\r\n"
            "alt.piu 5 +1 y\r\n"
            "...punti 3 1 y\r\n"
            ".solo 3 1 y\r\n"
            "../../etc/passwd 3 1 y\r\n"
            "alt/due 3 1 y\r\n"
            "alt.Y 4 1 Y\r\n"
            ".\r\n");
    (void)c.LeggiRiga();
    c.Invia("215 elenco\r\n..\r\n.\r\n");
    c.AttendiChiusura();
  });
  auto c = Collega(s);
  auto g = c->GruppiAsync("", {});
  // Posting is open for the flags y and m. It is closed for n, for x= with another group, and for
  // a capital Y, because the flag is compared with its case.
  std::vector<WNntpGruppo> atteso{{"alt.test", 3, 10, true},
                                  {"alt.no", 1, 5, false},
                                  {"alt.rinviato", 1, 5, false},
                                  {"alt.moderato", 2, 7, true},
                                  {"alt.Y", 1, 4, false}};
  EXPECT_EQ(g, atteso);
  // A line of two dots is one dot: a line of too few pieces, skipped.
  EXPECT_TRUE(c->GruppiAsync("alt.*", {}).empty());
  c->Dispose();
  auto r = s.Ricevute();
  ASSERT_EQ(r.size(), 2u);
  // An empty pattern sends the bare command, with no trailing space.
  EXPECT_EQ(r[0], "LIST ACTIVE");
  EXPECT_EQ(r[1], "LIST ACTIVE alt.*");
}

// The numbers after 211 are the count, the first and the last article. The name in the result is
// the one asked for, whatever the reply says: "altro.nome" is ignored, and a reply without a name
// is fine.
TEST(WNntpClientCopione, GroupNumbersAndRefusal) {
  ServerFinto s([](Canale& c) {
    c.Invia("200 ok\r\n");
    (void)c.LeggiRiga();
    c.Invia("211 12 a b altro.nome\r\n");
    (void)c.LeggiRiga();
    c.Invia("211 12 100 200\r\n");
    (void)c.LeggiRiga();
    c.Invia("211 12 +7 -3 g\r\n");
    (void)c.LeggiRiga();
    c.Invia("411 nessun gruppo\r\n");
    c.AttendiChiusura();
  });
  auto c = Collega(s);
  // "a" and "b" are not numbers, so both ends become 0 and the call does not fail.
  EXPECT_EQ(c->GruppoAsync("local.prova", {}), (WNntpGruppo{"local.prova", 0, 0, true}));
  EXPECT_EQ(c->GruppoAsync("local.prova", {}), (WNntpGruppo{"local.prova", 100, 200, true}));
  // Signs are accepted here, +7 as 7 and -3 as it stands, while the same signs make a LIST ACTIVE
  // line invalid. Code that uses these numbers must cope with a last below the first.
  EXPECT_EQ(c->GruppoAsync("g", {}), (WNntpGruppo{"g", 7, -3, true}));
  try {
    (void)c->GruppoAsync("non.esiste", {});
    FAIL();
  } catch (const WNntpException& e) {
    EXPECT_EQ(e.Codice(), 411);
    EXPECT_EQ(e.Messaggio(), "GROUP non.esiste: nessun gruppo");
  }
}

// Names and credentials are checked before anything is written. A line break inside an argument
// would end the command early and make the server read the rest as a second command.
TEST(WNntpClientCopione, HostileNamesAndArgumentsNeverReachTheWire) {
  ServerFinto s([](Canale& c) {
    c.Invia("200 ok\r\n");
    c.AttendiChiusura();
  });
  auto c = Collega(s);
  for (std::string nome : {std::string("a\r\nPOST"), std::string("../x"), std::string("a/b"), std::string(""),
                           std::string(".."), std::string("a..b"), std::string("a b"), std::string("a\\b")})
    EXPECT_THROW((void)c->GruppoAsync(nome, {}), WArgomentoNonValido) << nome;
  EXPECT_THROW(c->AccediAsync("u\r\nPOST", "p", {}), WArgomentoNonValido);
  // A bare LF is enough to be refused. The password is checked before AUTHINFO USER goes out, not
  // when its turn comes: otherwise the server would have received the user name by now.
  EXPECT_THROW(c->AccediAsync("u", "p\nQUIT", {}), WArgomentoNonValido);
  EXPECT_THROW((void)c->GruppiAsync("a\r\nPOST", {}), WArgomentoNonValido);
  c->Dispose();
  // The exceptions alone would not show that nothing was sent first; the server's own record does.
  EXPECT_TRUE(s.Ricevute().empty());
  // The check must not be too strict either: plus signs and letters outside ASCII are part of
  // valid names.
  EXPECT_TRUE(WNntpClient::NomeGruppoValido("comp.lang.c++"));
  EXPECT_TRUE(WNntpClient::NomeGruppoValido("it.comp.\xC3\xA8"));
}

TEST(WNntpClientCopione, ArticlesMissingRefusedAndDotRules) {
  ServerFinto s([](Canale& c) {
    c.Invia("200 ok\r\n");
    (void)c.LeggiRiga();
    // Three dot rules in one article: "..ab" loses its first dot, ".c" loses its single dot, and
    // ".." becomes a line with one dot. Only a line that is exactly one dot ends the block.
    c.Invia("220 1 <a@b> articolo\r\nSubject: x\r\n\r\n..ab\r\n.c\r\n..\r\nfine\r\n.\r\n");
    (void)c.LeggiRiga();
    c.Invia("423 non c'e'\r\n");
    (void)c.LeggiRiga();
    c.Invia("430 sparito\r\n");
    (void)c.LeggiRiga();
    c.Invia("412 nessun gruppo scelto\r\n");
    c.AttendiChiusura();
  });
  veltest::RegistroProva log;
  auto c = Collega(s, &log);
  auto a = c->ArticoloAsync(1, {});
  ASSERT_TRUE(a);
  EXPECT_EQ(Testo(*a), "Subject: x\r\n\r\n.ab\r\nc\r\n.\r\nfine\r\n");
  // 423 and 430 both mean that this article is missing, so the result is empty. A 412 says no
  // group is selected, which concerns the session and not one article, and is thrown.
  EXPECT_FALSE(c->ArticoloAsync(2, {}));
  EXPECT_FALSE(c->ArticoloAsync(3, {}));
  try {
    (void)c->ArticoloAsync(4, {});
    FAIL();
  } catch (const WNntpException& e) {
    EXPECT_EQ(e.Codice(), 412);
    EXPECT_EQ(e.Messaggio(), "ARTICLE: nessun gruppo scelto");
  }
  // The log keeps the size of an article and not its text. The size is taken after the dots are
  // removed: 12 + 2 + 5 + 3 + 3 + 6 = 31.
  EXPECT_NE(std::find(log.righe.begin(), log.righe.end(), "S: <31 byte>"), log.righe.end());
}

// The stream ends in the middle of a line, before the closing dot. The half article must surface
// as an error, because a caller would otherwise save it as a complete one.
TEST(WNntpClientCopione, ServerClosingDuringTheArticle) {
  ServerFinto s([](Canale& c) {
    c.Invia("200 ok\r\n");
    (void)c.LeggiRiga();
    c.Invia("220 1 <a@b>\r\nSubject: x\r\n\r\nmeta");
    c.Chiudi();
  });
  auto c = Collega(s);
  try {
    (void)c->ArticoloAsync(1, {});
    FAIL();
  } catch (const WErroreIO& e) {
    EXPECT_EQ(e.Messaggio(), "connessione chiusa dal server");
  }
}

TEST(WNntpClientCopione, HostileLineAndArticleAreCapped) {
  ServerFinto s([](Canale& c) {
    c.Invia("200 ok\r\n");
    (void)c.LeggiRiga();
    c.Invia("211 " + std::string(5000, '9'));  // no line end, ever
    c.AttendiChiusura();
  });
  auto c = Collega(s);
  // The reply is 5004 bytes with no line end, so the limit of 1000 has to act while the line is
  // still being read, not once it is complete.
  c->RigaMassima = 1000;
  EXPECT_THROW((void)c->GruppoAsync("g", {}), WErroreIO);

  ServerFinto s2([](Canale& c2) {
    c2.Invia("200 ok\r\n");
    (void)c2.LeggiRiga();
    c2.Invia("220 1 <a@b>\r\n");
    // Lines are 101 bytes long. The limit of 5000 is passed at the 50th and 16 times the limit,
    // 80000, at the 793rd, so 1000 lines reach both. The loop stops early once sending fails.
    std::string riga(99, 'x');
    riga += "\r\n";
    for (int i = 0; i < 1000 && c2.Invia(riga); ++i) {
    }
    c2.AttendiChiusura();
  });
  auto d = Collega(s2);
  d->ArticoloMassimo = 5000;
  EXPECT_THROW((void)d->ArticoloAsync(1, {}), WErroreIO);
}

// An article above the limit that does end is read past: the failure names it and keeps its header
// block, and the next command gets its own answer. One that goes on past 16 times the limit gives
// the connection up.
TEST(WNntpClientCopione, ArticoloOltreIlLimiteLasciaLaConnessioneUsabile) {
  ServerFinto s([](Canale& c) {
    c.Invia("200 ok\r\n");
    (void)c.LeggiRiga();
    std::string a = "220 1 <a@b>\r\nSubject: grande\r\nMessage-ID: <a@b>\r\n\r\n";
    // Each line is 98 characters plus CR LF, 100 bytes. Even lines are all dots and lose one to
    // unstuffing; they must not be mistaken for the end of the article.
    for (int i = 0; i < 100; ++i) a += fmt::format("{}\r\n", std::string(98, i % 2 ? 'x' : '.'));
    c.Invia(a + ".\r\n");
    (void)c.LeggiRiga();
    c.Invia("220 2 <b@b>\r\nSubject: piccolo\r\n\r\nciao\r\n.\r\n");
    (void)c.LeggiRiga();
    c.Invia("220 3 <c@b>\r\nSubject: senza fine\r\n\r\n");
    // Up to 200000 bytes, well past the 80000 at which the client stops reading on, and no closing
    // dot is sent.
    for (int i = 0; i < 2000 && c.Invia(fmt::format("{}\r\n", std::string(98, 'y'))); ++i) {
    }
    (void)c.AttendiChiusura();
  });
  auto c = Collega(s);
  c->ArticoloMassimo = 5000;
  try {
    (void)c->ArticoloAsync(1, {});
    FAIL();
  } catch (const WNntpArticoloTroppoGrande& e) {
    EXPECT_EQ(e.Intestazioni(), "Subject: grande\r\nMessage-ID: <a@b>");
    // The headers with their blank line take 17 + 19 + 2 = 38 bytes, and the 50 dotted lines count
    // 99 instead of 100, which gives 9988. The size covers the whole article, including what was
    // read past the limit.
    EXPECT_EQ(e.Dimensione(), 38 + 100 * 100 - 50);  // the stuffing dot of every other line is not counted
    EXPECT_EQ(e.Tipo(), WTipoErrore::IO);
  }
  // Had any of the first article stayed unread, this call would take it for its own reply.
  const auto piccolo = c->ArticoloAsync(2, {});
  ASSERT_TRUE(piccolo);
  EXPECT_EQ(std::string(piccolo->begin(), piccolo->end()), "Subject: piccolo\r\n\r\nciao\r\n");
  try {
    (void)c->ArticoloAsync(3, {});
    FAIL();
  } catch (const WNntpArticoloTroppoGrande&) {
    FAIL() << "an endless article is not one that ended";
  } catch (const WErroreIO& e) {
    // 16 times the limit of 5000. An article that has not ended by then has no known size, so this
    // error is a different type from the one above.
    EXPECT_EQ(e.Messaggio(), "articolo oltre 80000 byte");
  }
}

TEST(WNntpClientCopione, PostingStuffsDotsAndEndsLinesWithCrLf) {
  struct Caso {
    std::string articolo;
    std::string inviato;
  };
  // A bare LF becomes CR LF and a CR just before a line end or the end of the data is absorbed,
  // but the CR inside "a\rb" stays. Data that ends in a line break gets no extra empty line, and
  // an empty article is just the closing dot line.
  for (const Caso& k : std::vector<Caso>{
           {"a\n.b\r\nc", "a\r\n..b\r\nc\r\n.\r\n"},
           {"x\r\ny\r\n", "x\r\ny\r\n.\r\n"},
           {"x\r", "x\r\n.\r\n"},
           {"a\rb\n\n.", "a\rb\r\n\r\n..\r\n.\r\n"},
           {"", ".\r\n"},
       }) {
    auto d = WNntpClient::DatiArticolo(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(k.articolo.data()), k.articolo.size()));
    EXPECT_EQ(Testo(d), k.inviato) << k.articolo;
  }
  std::string ricevuto;
  ServerFinto s([&](Canale& c) {
    c.Invia("200 ok\r\n");
    (void)c.LeggiRiga();
    c.Invia("340 manda\r\n");
    for (;;) {
      auto r = c.LeggiRiga();
      if (!r) return;
      // LeggiRiga hands back the line without its ending, so it is put back here for the
      // comparison.
      ricevuto += *r + "\r\n";
      if (*r == ".") break;
    }
    c.Invia("240 grazie\r\n");
    (void)c.LeggiRiga();
    c.Invia("340 manda\r\n");
    while (auto r = c.LeggiRiga())
      if (*r == ".") break;
    c.Invia("441 duplicato\r\n");
    c.AttendiChiusura();
  });
  veltest::RegistroProva log;
  auto c = Collega(s, &log);
  std::string art = "Subject: a\r\n\r\n.b\nc";
  c->ScriviAsync(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(art.data()), art.size()), {});
  // ScriviAsync returns after the 240, which the script sends once it has stored the last line, so
  // the text is complete here.
  EXPECT_EQ(ricevuto, "Subject: a\r\n\r\n..b\r\nc\r\n.\r\n");
  // The log counts the article as the caller passed it, 18 bytes, not the 25 that go out after
  // stuffing, line endings and the closing dot.
  EXPECT_NE(std::find(log.righe.begin(), log.righe.end(), "C: <18 byte>"), log.righe.end());
  try {
    c->ScriviAsync(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(art.data()), art.size()), {});
    FAIL();
  } catch (const WNntpException& e) {
    // This refusal comes after the article was sent; a refusal of the POST command itself is
    // tested separately below.
    EXPECT_EQ(e.Codice(), 441);
    EXPECT_EQ(e.Messaggio(), "articolo rifiutato: duplicato");
  }
}

TEST(WNntpClientCopione, PostRefusedAndCommandsWithoutConnection) {
  ServerFinto s([](Canale& c) {
    c.Invia("201 sola lettura\r\n");
    (void)c.LeggiRiga();
    c.Invia("440 posting not permitted\r\n");
    (void)c.LeggiRiga();
    c.Invia("205 ciao\r\n");
    c.AttendiChiusura();
  });
  auto c = Collega(s);
  std::string art = "x";
  try {
    // The 201 greeting does not stop the client from trying: POST goes out and the server's 440
    // decides. That message keeps the code in its text, unlike the refusal after the data.
    c->ScriviAsync(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(art.data()), 1), {});
    FAIL();
  } catch (const WNntpException& e) {
    EXPECT_EQ(e.Codice(), 440);
    EXPECT_EQ(e.Messaggio(), "POST: 440 posting not permitted");
  }
  c->QuitAsync({});
  EXPECT_FALSE(c->Connesso());
  try {
    (void)c->GruppiAsync("", {});
    FAIL();
  } catch (const WNntpException& e) {
    // Code 0 marks an error raised by the client itself, with no server reply behind it.
    EXPECT_EQ(e.Codice(), 0);
    EXPECT_EQ(e.Messaggio(), "non connesso");
  }
}

// The time limit covers the whole listing. If it started again with each line it would not run
// out, as lines come about 20 ms apart and 100000 of them take over half an hour.
TEST(WNntpClientCopione, SlowListingRunsOutOfItsWindow) {
  // Every line arrives well in time; the whole block does not.
  ServerFinto s([](Canale& c) {
    c.Invia("200 ok\r\n");
    (void)c.LeggiRiga();
    c.Invia("215 elenco\r\n");
    for (int i = 0; i < 100000; ++i) {
      if (!c.Invia("alt.g" + std::to_string(i) + " 1 1 y\r\n")) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto c = Collega(s);
  // Set after connecting, so the short window does not apply to the greeting.
  c->TempoLimite = std::chrono::milliseconds(400);
  EXPECT_THROW((void)c->GruppiAsync("", {}), WTempoScaduto);
  c->Dispose();
}

// The server is gone before QUIT can be answered. Leaving must still succeed, and the client must
// end up disconnected.
TEST(WNntpClientCopione, QuitIgnoresABrokenConnection) {
  ServerFinto s([](Canale& c) {
    c.Invia("200 ok\r\n");
    c.Chiudi();
  });
  auto c = Collega(s);
  EXPECT_NO_THROW(c->QuitAsync({}));
  EXPECT_FALSE(c->Connesso());
}

}  // namespace velnntpclient_test
