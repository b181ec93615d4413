// The IMAP line reader and tokenizer, from the protocol's own examples; every input is read whole
// and in small chunks, and both must agree.

#include <gtest/gtest.h>

#include "mail/protocols/imap/WImapLettore.h"
#include "tests/mail/protocols/imap/FlussoProva.h"

namespace {

std::string Testo(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Sizes 1 to 3 can cut a CR LF pair or a literal's announcement between two reads, so the reader
// has to carry its state from one chunk to the next.
const size_t kPezzi[] = {0, 1, 2, 3, 7, 64};

TEST(ImapLettore, SplitReadsAndBareLineFeedGiveTheSameLines) {
  for (size_t pezzo : kPezzi) {
    FlussoProva f("* OK pronto\r\n* 3 EXISTS\nA0001 OK fatto\r\n\r\nx\ry\n", pezzo);
    WImapLettore l(f);
    EXPECT_EQ(Testo(l.LeggiRigaAsync({})), "* OK pronto") << pezzo;
    EXPECT_EQ(Testo(l.LeggiRigaAsync({})), "* 3 EXISTS") << pezzo;
    EXPECT_EQ(Testo(l.LeggiRigaAsync({})), "A0001 OK fatto") << pezzo;
    // An empty line comes back as an empty vector and is not skipped; the end of the stream is
    // told apart from it by the exception below.
    EXPECT_EQ(Testo(l.LeggiRigaAsync({})), "") << pezzo;
    EXPECT_EQ(Testo(l.LeggiRigaAsync({})), "x\ry") << pezzo;  // a lone CR does not end a line
    try {
      l.LeggiRigaAsync({});
      FAIL() << "read past the end";
    } catch (const WErroreIO& e) {
      EXPECT_EQ(e.Messaggio(), "connessione chiusa dall'altra parte");
    }
  }
}

TEST(ImapLettore, LineLimit) {
  const size_t limite = 4194304;
  {
    // One byte over the default limit and no line feed anywhere, so the reader has to give up on
    // size alone.
    FlussoProva f(std::string(limite + 1, 'a'));
    WImapLettore l(f);
    try {
      l.LeggiRigaAsync({});
      FAIL() << "no limit";
    } catch (const WErroreIO& e) {
      EXPECT_EQ(e.Messaggio(), "riga IMAP oltre 4194304 byte");
    }
  }
  {
    // The block that holds the line feed is appended without a check.
    std::string riga(limite + 1000, 'b');
    FlussoProva f(riga + "\r\n");
    WImapLettore l(f);
    // The limit stops the search for a line end and is not an exact cap on the result: 4195304
    // bytes come back here, CR LF not counted.
    EXPECT_EQ(l.LeggiRigaAsync({}).size(), riga.size());
  }
}

TEST(ImapLettore, FetchWithLiteral) {
  for (size_t pezzo : kPezzi) {
    FlussoProva f("* 1 FETCH (UID 7 BODY[] {5}\r\nab\r\nc)\r\nA1 OK\r\n", pezzo);
    WImapLettore l(f);
    // The five announced bytes are a, b, CR, LF and c; the line end among them is data, and the
    // line goes on after the literal.
    auto pezzi = l.LeggiConLiteralAsync({});
    ASSERT_EQ(pezzi.size(), 3u) << pezzo;
    // The announcement is cut from the text piece; the response writes it back into Riga, as {5},
    // in place of the data.
    EXPECT_EQ(std::get<std::string>(pezzi[0]), "* 1 FETCH (UID 7 BODY[] ");
    EXPECT_EQ(Testo(*std::get<WImapDati>(pezzi[1])), "ab\r\nc");
    EXPECT_EQ(std::get<std::string>(pezzi[2]), ")");
    WImapRisposta r(pezzi);
    EXPECT_EQ(r.Riga, "* 1 FETCH (UID 7 BODY[] {5})");
    EXPECT_EQ(r.Tag, "*");
    EXPECT_EQ(r.Stato(), "1");
    ASSERT_EQ(r.Parti.size(), 3u);
    // Parti leaves out the tag, so 1 and FETCH come first and the list has index 2.
    const auto& lista = r.Parti[2];
    ASSERT_EQ(lista.Tipo, WImapTipoToken::Lista);
    ASSERT_EQ(lista.Elementi.size(), 4u);
    EXPECT_EQ(lista.Elementi[0].Testo, "UID");
    EXPECT_EQ(lista.Elementi[1].Testo, "7");
    EXPECT_EQ(lista.Elementi[2].Testo, "BODY[]");
    EXPECT_EQ(lista.Elementi[3].Tipo, WImapTipoToken::Letterale);
    EXPECT_EQ(lista.Elementi[3].Valore(), "ab\r\nc");
    EXPECT_EQ(lista.ToString(), "(UID 7 BODY[] {5})");
    // The second read succeeds only if the first one stopped exactly after its own line end.
    EXPECT_EQ(WImapRisposta(l.LeggiConLiteralAsync({})).Stato(), "OK");
  }
}

TEST(ImapLettore, LiteralForms) {
  struct Caso {
    const char* riga;
    int pezzi;  // pieces of the first response
  } casi[] = {
      {"* X {5+}\r\nabcde\r\n", 3}, {"* X {abc}\r\n", 1},    {"* X {-5}\r\n", 1},
      {"* X { 2 }\r\nab\r\n", 3},   {"* X {0}\r\n\r\n", 3},  {"* X {99999999999}\r\n", 1},
      {"* X }\r\n", 1},             {"* X {+3}\r\nabc\r\n", 3},
  };
  for (const auto& c : casi) {
    FlussoProva f(c.riga);
    WImapLettore l(f);
    // Three pieces are the text before, the data and the text after, kept even when both are
    // empty, as with {0}. One piece means the braces stayed plain text: no number, a negative one,
    // or one as large as 99999999999, which raises no limit error.
    EXPECT_EQ(l.LeggiConLiteralAsync({}).size(), static_cast<size_t>(c.pezzi)) << c.riga;
  }
}

TEST(ImapLettore, LiteralCap) {
  // The stream ends right after the announcement, so the limit message, and not the one for a
  // closed connection, shows that the size is checked before any data is read.
  FlussoProva f("* 1 FETCH (BODY[] {300000000}\r\n");
  WImapLettore l(f);
  try {
    l.LeggiConLiteralAsync({});
    FAIL() << "huge literal accepted";
  } catch (const WErroreIO& e) {
    EXPECT_EQ(e.Messaggio(), "letterale IMAP oltre 209715200 byte");
  }
  WImapLimiti piccoli;
  piccoli.LetteraleMassimo = 10;
  piccoli.RispostaMassima = 30;
  // Each literal is within 10 bytes and the three add up to 24, under 30; the response passes its
  // limit only because the text around them counts too.
  FlussoProva g("* 1 FETCH (A {8}\r\n12345678 B {8}\r\n12345678 C {8}\r\n12345678)\r\n");
  WImapLettore m(g, piccoli);
  EXPECT_THROW(m.LeggiConLiteralAsync({}), WErroreIO);
}

TEST(ImapLettore, ReadsNeverMoveTheDeadline) {
  // Chunks of 4 bytes make one line or literal take several reads; if each renewed the time limit,
  // a server trickling bytes could hold a command for ever.
  FlussoProva f("* OK uno\r\n* 1 FETCH (BODY[] {3}\r\nabc)\r\n", 4);
  WImapLettore l(f);
  l.LeggiRigaAsync({});
  l.LeggiConLiteralAsync({});
  EXPECT_EQ(f.rinnovi, 0);
}

TEST(ImapToken, Cases) {
  {
    WImapRisposta r({std::string("* 1 FETCH (BODY[HEADER.FIELDS (SUBJECT FROM)] nil \"a\\\"b\" \"c\\\\\")")});
    const auto& l = r.Parti[2].Elementi;
    ASSERT_EQ(l.size(), 4u);
    // Inside square brackets, spaces and parentheses belong to the atom and open no list.
    EXPECT_EQ(l[0].Testo, "BODY[HEADER.FIELDS (SUBJECT FROM)]");
    EXPECT_EQ(l[1].Tipo, WImapTipoToken::Nil);
    EXPECT_EQ(l[1].Byte(), nullptr);
    EXPECT_EQ(l[2].Tipo, WImapTipoToken::Stringa);
    EXPECT_EQ(l[2].Testo, "a\"b");
    // ToString does not put the escapes back, so its output cannot be parsed again as the same
    // token.
    EXPECT_EQ(l[2].ToString(), "\"a\"b\"");
    EXPECT_EQ(l[3].Testo, "c\\");
    EXPECT_EQ(Testo(*l[2].Byte()), "a\"b");
  }
  {
    WImapRisposta r({std::string("+ Ready")});
    EXPECT_EQ(r.Tag, "+");
    EXPECT_EQ(r.Stato(), "READY");
    EXPECT_EQ(r.Testo(), "");
    EXPECT_FALSE(r.Codice().has_value());
  }
  {
    WImapRisposta r({std::string("A0002 NO [AUTHENTICATIONFAILED] Authentication failed.")});
    EXPECT_EQ(r.Stato(), "NO");
    EXPECT_EQ(r.Codice(), "AUTHENTICATIONFAILED");
    // Testo keeps the bracketed code that Codice returns without its brackets.
    EXPECT_EQ(r.Testo(), "[AUTHENTICATIONFAILED] Authentication failed.");
  }
  {
    WImapRisposta r({std::string("* OK [PERMANENTFLAGS (\\Seen \\*)] Flags permitted.")});
    EXPECT_EQ(r.Codice(), "PERMANENTFLAGS (\\Seen \\*)");
    WImapRisposta u({std::string("* OK [UIDVALIDITY 1234] ok")});
    EXPECT_EQ(u.Codice(), "UIDVALIDITY 1234");
  }
  {
    // Unterminated string, unmatched ")", unclosed "(" and a trailing backslash: no failure.
    WImapRisposta r({std::string("* ) (a (b \"open\\")});
    EXPECT_EQ(r.Tag, "*");
    ASSERT_EQ(r.Parti.size(), 1u);
    // The stray closing parenthesis is dropped, the final backslash is kept as a character, and
    // both open lists are closed where the text ends.
    EXPECT_EQ(r.Parti[0].ToString(), "(a (b \"open\\\"))");
  }
  {
    WImapRisposta r(std::vector<WImapPezzo>{std::string("")});
    EXPECT_EQ(r.Tag, "");
    EXPECT_EQ(r.Stato(), "");
  }
}

TEST(ImapToken, NestingIsCappedNotRecursive) {
  std::string profondo = "* X " + std::string(200000, '(') + "a" + std::string(200000, ')') + " fine";
  WImapRisposta r({profondo});
  ASSERT_EQ(r.Parti.size(), 3u);
  EXPECT_EQ(r.Parti[2].Testo, "fine");
  int livelli = 0;
  const WImapToken* t = &r.Parti[1];
  while (t->Tipo == WImapTipoToken::Lista && !t->Elementi.empty()) {
    ++livelli;
    t = &t->Elementi[0];
  }
  // Parentheses past the hundredth level add no list, so the atom sits directly in the innermost
  // one kept, and the text after them is back at the top level.
  EXPECT_EQ(livelli, 100);
  EXPECT_EQ(t->Testo, "a");
}

TEST(ImapToken, ListOpenedBeforeALiteralClosesAfterIt) {
  auto dati = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'x'});
  WImapRisposta r({std::string("* 2 FETCH (BODY[1] "), dati, std::string(" UID 9)")});
  ASSERT_EQ(r.Parti.size(), 3u);
  EXPECT_EQ(r.Parti[2].Elementi.size(), 4u);
  // The token shares the caller's buffer, the same pointer, so a large literal is not copied.
  EXPECT_EQ(r.Parti[2].Elementi[1].Dati, dati);
}

}  // namespace
