/*
 * Runs tables of links through VelLink and VelMailto and compares the results with fixed expected
 * values. VelLink::Controlla takes a link's href and its visible text and yields three things:
 * whether it may be opened, an optional warning, and the destination. Its warning about a mismatch
 * depends on the same domain comparison that the StessoDominio tables exercise directly.
 * VelMailto::Analizza turns a mailto address into the fields of a new message, or into nothing.
 * The expected warnings are literal Italian and no test here sets a language. The tests share no
 * state, so their order does not matter.
 */
#include "engine/posta/VelLink.h"

#include <gtest/gtest.h>

#include "foundation/app/Testi.h"

namespace vellink_test {

// Opening and warning are separate answers. A web link whose text names another host stays
// openable but carries a warning, a malformed or refused scheme is both closed and explained, and
// mailto is not openable here yet gives no warning.
TEST(VelLink, Controlli) {
  const std::optional<std::string> nessuno;
  struct Caso {
    const char* href;
    const char* testo;
    bool apribile;
    std::optional<std::string> avviso;
    // The href with its outer spaces removed and nothing else normalised: capitals, a final dot
    // and a user part before "@" all remain, even where the warning shows the host or scheme in
    // lower case.
    const char* destinazione;
  } casi[] = {
      {" https://banca.example/accesso ", "clicca qui", true, nessuno, "https://banca.example/accesso"},
      {"https://evil.example/x", "www.banca.example", true,
       "Il link mostra «www.banca.example» ma porta a «evil.example». Potrebbe essere un tentativo di truffa.",
       "https://evil.example/x"},
      {"https://login.banca.example/x", "banca.example", true, nessuno, "https://login.banca.example/x"},
      {"http://banca.example/", "https://www.banca.example/conto", true, nessuno, "http://banca.example/"},
      {"https://banca.example@evil.example/", "banca.example", true,
       "Il link mostra «banca.example» ma porta a «evil.example». Potrebbe essere un tentativo di truffa.",
       "https://banca.example@evil.example/"},
      {"https://evil.example/", "vai su banca.example", true, nessuno, "https://evil.example/"},
      {"mailto:lista@esempio.test", "scrivici", false, nessuno, "mailto:lista@esempio.test"},
      {"javascript:alert(1)", "ok", false, "Il link usa un tipo di indirizzo non sicuro (javascript).", "javascript:alert(1)"},
      {"FILE:///etc/passwd", "file", false, "Il link usa un tipo di indirizzo non sicuro (file).", "FILE:///etc/passwd"},
      {"www.esempio.test", "x", false, "Il link non è un indirizzo valido.", "www.esempio.test"},
      {"https://", "x", false, "Il link non è un indirizzo valido.", "https://"},
      {"https://a b.example/", "x", false, "Il link non è un indirizzo valido.", "https://a b.example/"},
      {"", "", false, "Il link non è un indirizzo valido.", ""},
      // A text that ends a sentence with the address, or shouts it: the same host for the check.
      {"https://evil.example/x", "www.banca.example.", true,
       "Il link mostra «www.banca.example» ma porta a «evil.example». Potrebbe essere un tentativo di truffa.",
       "https://evil.example/x"},
      {"https://evil.example/", "PayPal.COM.", true,
       "Il link mostra «paypal.com» ma porta a «evil.example». Potrebbe essere un tentativo di truffa.",
       "https://evil.example/"},
      {"https://EVIL.example./", "https://www.Banca.Example./conto", true,
       "Il link mostra «www.banca.example» ma porta a «evil.example». Potrebbe essere un tentativo di truffa.",
       "https://EVIL.example./"},
      {"https://www.paypal.com/", "PayPal.COM.", true, nessuno, "https://www.paypal.com/"},
      {"https://banca.example./conto", "www.Banca.Example", true, nessuno, "https://banca.example./conto"},
      {"https://conto.banca.example/", "BANCA.example./accesso", true, nessuno, "https://conto.banca.example/"},
      // The text as it is seen: a right-to-left override that shows the address the right way
      // round, invisible characters that split the name, letters that only look like Latin ones.
      {"https://evil.example/", "\u202Eelpmaxe.acnab//:sptth", true,
       "Il link mostra «banca.example» ma porta a «evil.example». Potrebbe essere un tentativo di truffa.",
       "https://evil.example/"},
      {"https://evil.example/", "https://banca.exa\u200Bmple/conto", true,
       "Il link mostra «banca.example» ma porta a «evil.example». Potrebbe essere un tentativo di truffa.",
       "https://evil.example/"},
      {"https://evil.example/", "www.ban\u00ADca.example\u2060", true,
       "Il link mostra «www.banca.example» ma porta a «evil.example». Potrebbe essere un tentativo di truffa.",
       "https://evil.example/"},
      {"https://evil.example/", "b\u0430nca.example", true,
       "Il link mostra «xn--bnca-53d.example» ma porta a «evil.example». Potrebbe essere un tentativo di truffa.",
       "https://evil.example/"},
      {"https://evil.example/", "\uFF42\uFF41\uFF4E\uFF43\uFF41.example", true,
       "Il link mostra «banca.example» ma porta a «evil.example». Potrebbe essere un tentativo di truffa.",
       "https://evil.example/"},
      {"https://banca.example/", "\u2068banca.example\u2069", true, nessuno, "https://banca.example/"},
      {"https://evil.example/", "\u0627\u0636\u063A\u0637 \u0647\u0646\u0627", true, nessuno,
       "https://evil.example/"},
  };
  for (const auto& c : casi) {
    // Compares all three answers at once. Several rows share the same href, so the expected
    // warning in the failure output is what tells them apart.
    EXPECT_EQ(VelLink::Controlla(c.href, c.testo), (VelEsitoLink{c.apribile, c.avviso, c.destinazione})) << c.href;
  }
}

// Two hosts match when they are equal or one lies under the other, in either direction, ignoring
// case. The match must fall on a label boundary, so "altroesempio.test" is not under
// "esempio.test". One final dot is ignored, but two make the name different.
TEST(VelLink, StessoDominio) {
  struct Caso {
    const char* a;
    const char* b;
    bool atteso;
  } casi[] = {{"WWW.Esempio.test", "esempio.test", true}, {"posta.esempio.test", "esempio.test", true},
              {"esempio.test", "a.b.esempio.test", true}, {"esempio.test.", "www.esempio.test", true},
              {"ESEMPIO.test..", "esempio.test", false},
              {"altroesempio.test", "esempio.test", false}, {"esempio.test", "esempio.test.evil", false}};
  for (const auto& c : casi) EXPECT_EQ(VelLink::StessoDominio(c.a, c.b), c.atteso) << c.a << " " << c.b;
  // Inserted values are not scanned again: {0} receives the text "{1}", which stays as it is
  // instead of becoming "x".
  EXPECT_EQ(Testi::F("{0} e {1}", "{1}", "x"), "{1} e x");
}

}  // namespace vellink_test

TEST(VelLink, SuffissoPubblicoNonFaDaDominio) {
  struct Caso {
    const char* a;
    const char* b;
    bool atteso;
  } casi[] = {{"co.uk", "truffa.co.uk", false},     {"bbc.co.uk", "news.bbc.co.uk", true},
              {"github.io", "chiunque.github.io", false}, {"www.co.uk", "banca.co.uk", false},
              {"esempio.github.io", "a.esempio.github.io", true}};
  for (const auto& c : casi) EXPECT_EQ(VelLink::StessoDominio(c.a, c.b), c.atteso) << c.a << " " << c.b;
  // The same rule seen through the full check: were co.uk accepted as a parent, truffa.co.uk would
  // match the text and no warning would appear.
  const auto e = VelLink::Controlla("https://truffa.co.uk/login", "co.uk");
  EXPECT_TRUE(e.Avviso.has_value());
}

#include "engine/posta/VelMailto.h"

// Recipients accumulate, joining the path with "to" and repeated "cc" values by a comma, whereas
// the first subject and body win. Field names ignore case and unknown ones are dropped. Decoded
// line breaks become a space in one-line fields and "\n" in the body; a plus sign stays a plus,
// and broken percent sequences stay literal.
TEST(VelMailto, CampiDelCollegamento) {
  struct Caso {
    const char* url;
    // Filled by position: to, cc, bcc, subject, body. Empty means the URL is not a mailto link,
    // which includes "mailto" without its colon.
    std::optional<VelMailto> atteso;
  } casi[] = {
      {"mailto:anna@esempio.test", VelMailto{"anna@esempio.test", "", "", "", ""}},
      {" MAILTO:anna@esempio.test,%20bruno@esempio.test?subject=Cena%20di%20venerd%C3%AC&body=Ciao%2C%0D%0Aa%20presto",
       VelMailto{"anna@esempio.test, bruno@esempio.test", "", "", "Cena di venerdì", "Ciao,\na presto"}},
      {"mailto:?to=a@esempio.test&cc=b@esempio.test&bcc=c@esempio.test&CC=d@esempio.test",
       VelMailto{"a@esempio.test", "b@esempio.test, d@esempio.test", "c@esempio.test", "", ""}},
      {"mailto:a@esempio.test?to=b@esempio.test&subject=uno&subject=due&body=x&body=y",
       VelMailto{"a@esempio.test, b@esempio.test", "", "", "uno", "x"}},
      // What a hostile link may try: other headers, files, line breaks that make new headers.
      {"mailto:a@esempio.test?In-Reply-To=%3Cx@y%3E&From=capo@ditta.test&attach=/etc/passwd&attachment=~/.ssh/id_rsa"
       "&X-Header=1&Reply-To=spia@evil.test",
       VelMailto{"a@esempio.test", "", "", "", ""}},
      {"mailto:a@esempio.test%0D%0ABcc:%20spia@evil.test?subject=ciao%0D%0ABcc:%20spia@evil.test",
       VelMailto{"a@esempio.test Bcc: spia@evil.test", "", "", "ciao Bcc: spia@evil.test", ""}},
      {"mailto:a@esempio.test?body=riga%09uno%00%1B%0Ddue%E2%80%A8tre&subject=%E2%80%AEtesto",
       VelMailto{"a@esempio.test", "", "", "testo", "riga\tuno\ndue\xE2\x80\xA8tre"}},
      {"mailto:a@esempio.test?body=a+b%2Bc&=x&senzauguale", VelMailto{"a@esempio.test", "", "", "", "a+b+c"}},
      {"https://esempio.test/", std::nullopt},
      {"mailto", std::nullopt},
      {"mailto:a@esempio.test?body=%ZZ%4", VelMailto{"a@esempio.test", "", "", "", "%ZZ%4"}},
  };
  for (const auto& c : casi) EXPECT_EQ(VelMailto::Analizza(c.url), c.atteso) << c.url;
  // The body alone reaches MassimoUrl and the 27 characters before it push the URL over the limit.
  // It is refused whole, not shortened.
  EXPECT_FALSE(VelMailto::Analizza("mailto:a@esempio.test?body=" + std::string(VelMailto::MassimoUrl, 'x')));
}
