/*
 * Parses address header values into name and address pairs, then checks the single-address
 * shortcut, the text form, equality and hashing. The list cases carry most of the rules: what
 * separates entries, where a name may come from, and how unfinished input is read. The later tests
 * build on the same pairs, taking the first one or comparing them field by field.
 */
#include "mail/model/WMailAddress.h"

#include <gtest/gtest.h>

namespace {

// An empty Nome in the expected list means that no display name was found, while an empty list
// means that the text yields no address at all.
struct CasoElenco {
  const char* nome;
  const char* testo;
  std::vector<WMailAddress> atteso;
};

std::string Mostra(const std::vector<WMailAddress>& v) {
  std::string s = "[";
  for (const auto& a : v) s += "{" + a.Nome + "|" + a.Indirizzo + "}";
  return s + "]";
}

// A comma separates entries only outside quotes and angle brackets. Group labels disappear and
// their members join the flat list, so "undisclosed-recipients:;" gives nothing. A name that
// repeats the address, ignoring case, is dropped.
TEST(WMailAddress, Elenco) {
  const CasoElenco casi[] = {
      {"indirizzo nudo", "anna@example.org", {{"", "anna@example.org"}}},
      {"tra angolari senza nome", "<anna@example.org>", {{"", "anna@example.org"}}},
      {"nome tra virgolette con virgola", "\"Rossi, Anna\" <anna@example.org>",
       {{"Rossi, Anna", "anna@example.org"}}},
      {"parola codificata tra virgolette", "\"=?utf-8?B?SsO8cmdlbg==?=\" <j@example.org>",
       {{"J\xC3\xBCrgen", "j@example.org"}}},
      {"parola codificata nuda", "=?iso-8859-1?Q?J=FCrgen?= <j@example.org>",
       {{"J\xC3\xBCrgen", "j@example.org"}}},
      {"nome tra parentesi", "anna@example.org (Anna Rossi)", {{"Anna Rossi", "anna@example.org"}}},
      {"commento dopo l'angolare", "Anna <anna@example.org> (ufficio)", {{"Anna", "anna@example.org"}}},
      {"gruppo con due membri", "Squadra: a@example.org, b@example.org;",
       {{"", "a@example.org"}, {"", "b@example.org"}}},
      {"gruppo vuoto", "undisclosed-recipients:;", {}},
      {"chiocciola prima dei due punti", "a@b:c <d@example.org>", {{"a@b:c", "d@example.org"}}},
      {"nome uguale all'indirizzo", "\"ANNA@example.org\" <anna@example.org>", {{"", "anna@example.org"}}},
      {"commento iniziale", "(Anna) anna@example.org", {}},
      {"virgole doppie e finale", "a@example.org,, b@example.org,", {{"", "a@example.org"}, {"", "b@example.org"}}},
      {"punto e virgola finale", "a@example.org;", {{"", "a@example.org"}}},
      {"escape nel nome", "\"Anna \\\"la rossa\\\"\" <a@example.org>", {{"Anna \"la rossa\"", "a@example.org"}}},
      {"angolare non chiuso", "Anna <anna@example.org", {{"Anna", "anna@example.org"}}},
      {"indirizzo tra virgolette", "\"anna@example.org\"", {{"", "anna@example.org"}}},
      {"senza chiocciola", "postmaster", {{"", "postmaster"}}},
      {"virgola nelle angolari", "<a,b@example.org>", {{"", "a,b@example.org"}}},
      {"vuoto", "", {}},
      {"solo spazi", "  \t ", {}},
  };
  for (const auto& c : casi) {
    const auto r = WMailAddress::Elenco(c.testo);
    EXPECT_EQ(r, c.atteso) << c.nome << ": input «" << c.testo << "» got " << Mostra(r) << " expected "
                           << Mostra(c.atteso);
  }
}

TEST(WMailAddress, UnoEToString) {
  EXPECT_FALSE(WMailAddress::Uno("").has_value());
  EXPECT_FALSE(WMailAddress::Uno("gruppo:;").has_value());
  const auto a = WMailAddress::Uno("gruppo:;, Anna <a@example.org>, b@example.org");
  // Must stop the test here, since reading an empty optional on the next line would be undefined.
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ToString(), "Anna <a@example.org>");
  EXPECT_EQ((WMailAddress{"", "a@example.org"}).ToString(), "a@example.org");
}

// Equality is exact on both fields, case included, unlike the case-blind comparison Elenco uses to
// drop a repeated name.
TEST(WMailAddress, Uguaglianza) {
  const WMailAddress a{"", "a@example.org"};
  EXPECT_NE(a, (WMailAddress{"", "A@example.org"}));
  EXPECT_NE(a, (WMailAddress{"Anna", "a@example.org"}));
  EXPECT_EQ(a, (WMailAddress{"", "a@example.org"}));
  // Equal values must hash alike for unordered containers to find them.
  EXPECT_EQ(std::hash<WMailAddress>{}(a), std::hash<WMailAddress>{}(WMailAddress{"", "a@example.org"}));
}

}  // namespace
