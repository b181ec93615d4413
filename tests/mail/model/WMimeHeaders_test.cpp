/*
 * Checks how a raw header block becomes named values, and how those values are then decoded and
 * taken apart. The tests start with line folding, lookup and error reports, go on to encoded
 * words, and end with parameters and the quote-aware helpers. Input that breaks the syntax matters
 * as much as good input here: it must be skipped, kept literally or reported, as each case states.
 * Decoded text is expected as UTF-8 whatever charset the input used.
 */
#include "mail/model/WMimeHeaders.h"

#include <gtest/gtest.h>

namespace {

TEST(WMimeHeaders, Analizza) {
  std::vector<std::string> errori;
  // Five fields come out of this block: Subject, two Received, X-Vuota and To. The orphan
  // continuation and the "From " line give neither a field nor an error, and the blank line does
  // not stop the parsing, since To is still found after it.
  const std::string blocco =
      " continuazione orfana\r\n"
      "Subject: prima\r\n"
      " seconda\r\n"
      "\tterza\r\n"
      "Received: uno\n"
      "Received: due\n"
      "X-Vuota:\n"
      ": senza nome\n"
      "senza due punti\n"
      "From mittente@example.org Mon Jan  5 2026\n"
      "\n"
      "To:   a@example.org   \n"
      "X-Lunga-" + std::string(70, 'x') + "\n";
  const auto h = WMimeHeaders::Analizza(blocco, &errori);
  ASSERT_EQ(h.Numero(), 5u);
  EXPECT_EQ(h.Voce(0).Nome, "Subject");
  // Unfolding removes only the line break; the space or tab that opens the continuation stays in
  // the value.
  EXPECT_EQ(h.Voce(0).Valore, "prima seconda\tterza");
  // Lookup ignores case. Valore gives the first match, Valori gives all of them in block order.
  EXPECT_EQ(h.Valore("received"), "uno");
  EXPECT_EQ(h.Valori("RECEIVED"), (std::vector<std::string_view>{"uno", "due"}));
  // A field that is present but empty gives "", while a missing one gives no value, as Cc shows
  // below.
  EXPECT_EQ(h.Valore("X-Vuota"), "");
  EXPECT_EQ(h.Valore("to"), "a@example.org");
  EXPECT_FALSE(h.Valore("Cc").has_value());
  // Long lines are cut in the message: the 8 characters of "X-Lunga-" and 52 x make 60, then "..."
  // follows.
  EXPECT_EQ(errori, (std::vector<std::string>{
                        "riga di intestazione senza ':' -> : senza nome",
                        "riga di intestazione senza ':' -> senza due punti",
                        "riga di intestazione senza ':' -> X-Lunga-" + std::string(52, 'x') + "...",
                    }));
}

TEST(WMimeHeaders, AnalizzaIndovinaIlCharset) {
  // A lone E8 is not valid UTF-8, so it is read as a single-byte "è" and becomes C3 A8. Bytes that
  // are already valid UTF-8 must come through unchanged, not be converted twice.
  const auto h = WMimeHeaders::Analizza(std::string_view("Subject: caff\xE8\n"));
  EXPECT_EQ(h.Valore("Subject"), "caff\xC3\xA8");
  const auto u = WMimeHeaders::Analizza(std::string_view("Subject: caff\xC3\xA8\n"));
  EXPECT_EQ(u.Valore("Subject"), "caff\xC3\xA8");
  EXPECT_EQ(WMimeHeaders::Analizza(nullptr, 0).Numero(), 0u);
}

TEST(WMimeHeaders, DecodificaParole) {
  const struct {
    const char* nome;
    const char* testo;
    const char* atteso;
  } casi[] = {
      {"senza parole", "ciao mondo", "ciao mondo"},
      {"B utf-8", "=?utf-8?B?Y2lhbw==?=", "ciao"},
      {"Q con sottolineato", "=?iso-8859-1?q?caff=E8_macchiato?=", "caff\xC3\xA8 macchiato"},
      {"byte di un carattere divisi", "=?utf-8?B?w6g?= =?utf-8?B?w6g=?=", "\xC3\xA8\xC3\xA8"},
      {"meta carattere in ciascuna", "=?utf-8?B?4oI=?= =?utf-8?B?rA==?=", "\xE2\x82\xAC"},
      {"charset diverso non unisce", "=?utf-8?Q?a?= =?iso-8859-1?Q?=E8?=", "a\xC3\xA8"},
      {"spazio e testo dopo", "=?utf-8?Q?a?= b", "a b"},
      {"testo prima", "Re: =?utf-8?Q?a?=", "Re: a"},
      {"testo tra parole resta", "=?utf-8?Q?a?= - =?utf-8?Q?b?=", "a - b"},
      {"codifica sconosciuta", "=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
      {"charset con spazio", "=?utf 8?Q?abc?=", "=?utf 8?Q?abc?="},
      {"charset sconosciuto indovina", "=?x-boh?Q?caff=E8?=", "caff\xC3\xA8"},
      {"utf-8 non valido", "=?utf-8?Q?caff=E8?=", "caff\xC3\xA8"},
      {"parola vuota", "a =?utf-8?Q?\?= b", "a  b"},
      {"non chiusa", "=?utf-8?Q?abc", "=?utf-8?Q?abc"},
      {"suffisso di lingua", "=?utf-8*it?Q?ciao?=", "ciao"},
      {"vuoto", "", ""},
  };
  for (const auto& c : casi) EXPECT_EQ(WMimeHeaders::DecodificaParole(c.testo), c.atteso) << c.nome;
  // Size limits: a 61-character charset name or 2001 characters of encoded text leave the word as
  // it stands, while 2000 characters still decode.
  const std::string charset61 = "=?" + std::string(61, 'u') + "?Q?abc?=";
  EXPECT_EQ(WMimeHeaders::DecodificaParole(charset61), charset61);
  const std::string testo2001 = "=?utf-8?Q?" + std::string(2001, 'a') + "?=";
  EXPECT_EQ(WMimeHeaders::DecodificaParole(testo2001), testo2001);
  EXPECT_EQ(WMimeHeaders::DecodificaParole("=?utf-8?Q?" + std::string(2000, 'a') + "?="), std::string(2000, 'a'));
}

TEST(WMimeHeaders, Parametri) {
  // The same m serves all the calls below, so each call has to replace its contents; the size
  // checks would fail if old entries stayed.
  WMimeParametri m;
  EXPECT_EQ(WMimeHeaders::Parametri("text/plain; charset=\"utf-8\"; format=flowed", m), "text/plain");
  EXPECT_EQ(m.Trova("charset"), "utf-8");
  EXPECT_EQ(m.Trova("format"), "flowed");
  EXPECT_EQ(m.size(), 2u);

  // Sections are joined into one value. Only the starred section is percent-decoded: E2 82 AC
  // becomes the euro sign, then ".txt" is added as it is.
  EXPECT_EQ(WMimeHeaders::Parametri("attachment; filename*0*=utf-8''%E2%82%AC; filename*1=.txt", m),
            "attachment");
  EXPECT_EQ(m.Trova("filename"), "\xE2\x82\xAC.txt");

  WMimeHeaders::Parametri("attachment; filename=\"a;b.txt\"; x=\"say \\\"hi\\\"\"", m);
  EXPECT_EQ(m.Trova("filename"), "a;b.txt");
  EXPECT_EQ(m.Trova("x"), "say \"hi\"");

  // The extended form wins over the plain one in either order.
  for (const char* v : {"attachment; filename=plain.txt; filename*=utf-8''est%C3%A8.txt",
                        "attachment; filename*=utf-8''est%C3%A8.txt; filename=plain.txt"}) {
    WMimeHeaders::Parametri(v, m);
    EXPECT_EQ(m.Trova("filename"), "est\xC3\xA8.txt") << v;
  }
  WMimeHeaders::Parametri("attachment; filename=\"=?utf-8?B?Y2lhbw==?=.pdf\"", m);
  EXPECT_EQ(m.Trova("filename"), "ciao.pdf");
  // Language between the quotes is dropped; sections are ordered by number, not by position.
  WMimeHeaders::Parametri("a; name*1=\"b\"; name*0*=iso-8859-1'it'%E8; NAME*2*=%41", m);
  EXPECT_EQ(m.Trova("name"), "\xC3\xA8" "bA");
  // Pieces without "=" or starting with "=" are ignored; names are lower-cased; later plain wins.
  EXPECT_EQ(WMimeHeaders::Parametri(" Text/Plain ; junk;=x; A=1; a=2", m), "Text/Plain");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.Trova("a"), "2");
  // Many parameters: the later of two equal names still wins, the extended one over both.
  std::string molti = "x/y";
  // Each name appears twice, 20 apart: p0 gets 0 and then 20, p19 gets 19 and then 39.
  for (int i = 0; i < 40; ++i) molti += "; p" + std::to_string(i % 20) + "=" + std::to_string(i);
  molti += "; p3*=''esteso; p3=ultimo";
  WMimeHeaders::Parametri(molti, m);
  EXPECT_EQ(m.size(), 20u);
  EXPECT_EQ(m.Trova("p0"), "20");
  EXPECT_EQ(m.Trova("p19"), "39");
  EXPECT_EQ(m.Trova("p3"), "esteso");
  EXPECT_EQ(WMimeHeaders::Parametri("   ", m), "");
  EXPECT_TRUE(m.empty());
  // A "%" without two hex digits is an ordinary character; no charset named: guessed.
  WMimeHeaders::Parametri("a; f*=''50%25%zz%E8", m);
  // "%25" becomes "%", "%zz" stays literal, and E8 is guessed to be "è".
  EXPECT_EQ(m.Trova("f"), "50%%zz\xC3\xA8");
}

TEST(WMimeHeaders, VirgoletteEDivisione) {
  EXPECT_EQ(WMimeHeaders::TogliVirgolette("  \"a\\\"b\"  "), "a\"b");
  // The last backslash has nothing left to escape once the outer quotes are gone, so it is kept. A
  // lone quote, below, has no partner and is not removed.
  EXPECT_EQ(WMimeHeaders::TogliVirgolette("\"a\\\""), "a\\");
  EXPECT_EQ(WMimeHeaders::TogliVirgolette("\""), "\"");
  EXPECT_EQ(WMimeHeaders::TogliVirgolette(" ab "), "ab");
  // The escaped quote does not close the quoted part, so the semicolon after it does not split.
  // The pieces keep their quotes and backslashes.
  EXPECT_EQ(WMimeHeaders::DividiFuoriVirgolette("a;\"b;\\\";c\";d", ';'),
            (std::vector<std::string_view>{"a", "\"b;\\\";c\"", "d"}));
}

}  // namespace
