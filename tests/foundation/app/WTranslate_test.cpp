// Translation tables, plural rules, the interface language, the shared texts and the manual.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include <unicode/numfmt.h>
#include <unicode/plurrule.h>

#include "foundation/app/Testi.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/VelManuale.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WFileAtomico.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

// Leaves the service in Italian after each test.
class Traduzioni : public ::testing::Test {
 protected:
  // The language and its loader are set through static calls, so a choice made in one test would
  // carry over into the next. A null loader is enough here because Italian needs no table: T and P
  // take the texts given at the call.
  void TearDown() override { WTranslate::Imposta("it", nullptr); }
  // Replaces the program's own tables with small ones written in the test. The loader answers
  // nullopt for a code that has no entry, which is how a missing table is told apart from an empty
  // one.
  static void Usa(std::string lingua, std::map<std::string, std::string> tabelle) {
    // The map is captured by value, since the loader outlives this function and the argument would
    // be gone by the time it is called.
    WTranslate::Imposta(lingua, [tabelle](std::string_view c) -> std::optional<std::string> {
      auto it = tabelle.find(std::string(c));
      if (it == tabelle.end()) return std::nullopt;
      return it->second;
    });
  }
};

}  // namespace

// One text gathers the edge cases of the table format, so the comparison with the expected map
// covers both what is read and what must be dropped.
TEST(WTranslate, AnalisiDelleTabelle) {
  // A '#' makes a comment only as the very first character of a line; after a space it starts an
  // ordinary key. Byte order marks, even two in a row, are dropped at the start of a line. The
  // first '=' divides key from value, so "Uguali" keeps "a=b=c". Keys are trimmed and values are
  // not. Lines with no '=' or with a blank key give no entry, while "Vuota=" gives an empty text.
  const std::string testo =
      "# commento=non una voce\r\n"
      "\r\n"
      "\xEF\xBB\xBF" "Uno=primo\r\n"
      "\xEF\xBB\xBF\xEF\xBB\xBF" "Due=a\\nb\\tc\\rd\\\\e\\qf\\\n"
      "  Spazi  = con spazio \n"
      "=senza chiave\n"
      "   =solo spazi\n"
      "senza uguale\n"
      "Uno=secondo\n"
      "Barra=un messaggio|{0} messaggi\n"
      "Uguali=a=b=c\n"
      "Vuota=\n"
      " #nonCommento=x\n"
      "Cr=fine\r";
  auto t = WTranslate::Analizza(testo);
  // "Uno" appears twice and the later line wins. In "Due" the known escapes are turned into their
  // characters, "\q" loses its backslash and becomes "q", and a backslash at the end of the line
  // stays. "Cr" keeps its carriage return because no line feed follows it: only the pair counts as
  // a line ending.
  std::map<std::string, std::string> atteso = {
      {"Uno", "secondo"},
      {"Due", "a\nb\tc\rd\\eqf\\"},
      {"Spazi", " con spazio "},
      {"Barra", "un messaggio|{0} messaggi"},
      {"Uguali", "a=b=c"},
      {"Vuota", ""},
      {"#nonCommento", "x"},
      {"Cr", "fine\r"},
  };
  // Comparing whole maps also catches an entry that should not be there, which separate lookups
  // would miss.
  EXPECT_EQ((std::map<std::string, std::string>(t.begin(), t.end())), atteso);
  EXPECT_EQ(WTranslate::Sfuggi("senza barre"), "senza barre");
  // A lone backslash has nothing after it to escape, so it comes back as it is, like the one at
  // the end of "Due".
  EXPECT_EQ(WTranslate::Sfuggi("\\"), "\\");
}

// Follows a key through the fallbacks: the table of the chosen language, then the English one,
// then the Italian text passed at the call.
TEST_F(Traduzioni, CatenaDiRiserva) {
  const std::map<std::string, std::string> tabelle = {
      {"en", "A=english A\nB=english B\n"},
      {"fr", "A=français A\n"},
  };
  // The French table has only A, the English one has A and B, and neither has C, so the three keys
  // stop at three different steps.
  Usa("fr", tabelle);
  EXPECT_EQ(WTranslate::T("A", "italiano A"), "français A");
  EXPECT_EQ(WTranslate::T("B", "italiano B"), "english B");
  EXPECT_EQ(WTranslate::T("C", "italiano C"), "italiano C");
  // Keys are matched with their case: "a" does not find "A" and falls through to the text of the
  // call.
  EXPECT_EQ(WTranslate::T("a", "minuscola"), "minuscola");
  Usa("en", tabelle);
  EXPECT_EQ(WTranslate::T("A", "x"), "english A");
  Usa("it", tabelle);
  // In Italian the text at the call wins even though the English table has A; otherwise the
  // English fallback would show up in an Italian interface.
  EXPECT_EQ(WTranslate::T("A", "Tema diverso"), "Tema diverso");
  EXPECT_EQ(WTranslate::Lingua(), "it");
  // A language whose table is missing falls back to English, then Italian.
  Usa("de", tabelle);
  EXPECT_EQ(WTranslate::T("B", "x"), "english B");
}

// P picks a category from the count, looks up "M." plus that category, and puts the count in place
// of "{0}". The tables are cut so that each way out is reached: a full set of forms, a bare key,
// the English fallback and the Italian texts of the call.
TEST_F(Traduzioni, Plurali) {
  const std::map<std::string, std::string> tabelle = {
      {"en", "M.one={0} minute\nM.other={0} minutes\n"},
      {"ar", "M.zero=zero {0}\nM.one=one {0}\nM.two=two\nM.few=few {0}\nM.many=many {0}\nM.other=other {0}\n"},
      {"ru", "M.one=one {0}\nM.few=few {0}\nM.many=many {0}\n"},
      {"ja", "M.other={0} 分\n"},
      {"fr", "M.one=un {0}\nM.other=des {0}\n"},
      {"de", "M=ohne Kategorie {0}\n"},
  };
  // Arabic goes by the last two digits: 103 leaves 3 and is "few", 11 is "many", 100 leaves 0 and
  // is "other", and the text for "two" shows no number. Russian 21 is "one" but 11 is "many".
  // French counts 0 as "one" and Italian does not. German has only the bare key M, which serves
  // when the key with a category is absent. Spanish has no table, so the form is picked again by
  // the English rule.
  struct Caso {
    const char* lingua;
    int64_t n;
    const char* atteso;
  } casi[] = {
      {"ar", 2, "two"},        {"ar", 11, "many 11"},      {"ar", 100, "other 100"},  {"ar", 0, "zero 0"},
      {"ar", 103, "few 103"},  {"ar", -2, "two"},          {"ru", 21, "one 21"},      {"ru", 22, "few 22"},
      {"ru", 25, "many 25"},   {"ru", 11, "many 11"},      {"ja", 1, "1 分"},         {"ja", 5, "5 分"},
      {"fr", 0, "un 0"},       {"fr", 2, "des 2"},         {"it", 0, "0 minuti"},     {"it", 1, "1 minuto"},
      {"de", 3, "ohne Kategorie 3"},
      // negative counts: the main table by absolute value, the English fallback only 1 as "one"
      {"ru", -1, "one -1"},    {"es", -1, "-1 minutes"},   {"es", 1, "1 minute"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(std::string(c.lingua) + " " + std::to_string(c.n));
    Usa(c.lingua, tabelle);
    EXPECT_EQ(WTranslate::P("M", c.n, "{0} minuto", "{0} minuti"), c.atteso);
  }
  // The count as shown takes the place of "{0}"; the form still follows the count.
  Usa("ru", tabelle);
  // 1021 ends in 21, so Russian takes "one". Had the form been read from the shown text "1 021",
  // the space would have got in the way.
  EXPECT_EQ(WTranslate::P("M", 1021, "{0} minuto", "{0} minuti", "1 021"), "one 1 021");
  Usa("en", tabelle);
  EXPECT_EQ(WTranslate::P("M", 1, "{0} minuto", "{0} minuti", "1"), "1 minute");
  EXPECT_EQ(WTranslate::P("M", 1234, "{0} minuto", "{0} minuti", "1,234"), "1,234 minutes");
  Usa("it", tabelle);
  EXPECT_EQ(WTranslate::P("M", 1234, "{0} minuto", "{0} minuti", "1.234"), "1.234 minuti");
}

// The categories agree with ICU's plural rules for whole numbers in all nine languages.
TEST(WTranslate, CategorieComeIcu) {
  // The rules written in the program are compared with ICU's, number by number, for the nine
  // languages offered.
  for (const char* lingua : {"it", "en", "fr", "de", "es", "ja", "zh-Hans", "ru", "ar"}) {
    UErrorCode e = U_ZERO_ERROR;
    std::unique_ptr<icu::PluralRules> regole(
        icu::PluralRules::forLocale(icu::Locale::forLanguageTag(lingua, e), e));
    // Stops here on failure, because the rules are dereferenced below and would not be usable.
    ASSERT_TRUE(U_SUCCESS(e)) << lingua;
    std::vector<int64_t> numeri;
    // The Russian and Arabic rules depend on the last two digits, so this range passes through
    // their full cycle many times, and through it on the negative side too.
    for (int64_t n = -250; n <= 3000; ++n) numeri.push_back(n);
    // Exact millions can have a category of their own in some languages, French among them;
    // 1000001 checks that the case ends right after.
    for (int64_t n : {1000000LL, 2000000LL, 1000001LL, 10000000LL, -1000000LL, 123456789LL}) numeri.push_back(n);
    for (int64_t n : numeri) {
      std::string icu;
      // ICU's select takes a 32-bit integer or a double, so a 64-bit count needs the cast. The
      // numbers tried are far below 2^53, so the double holds them exactly. toUTF8String appends,
      // hence a fresh string on each turn.
      regole->select(static_cast<double>(n)).toUTF8String(icu);
      // An assertion rather than an expectation: one wrong rule would otherwise report thousands
      // of numbers.
      ASSERT_EQ(WTranslate::CategoriaPer(lingua, n), icu) << lingua << " " << n;
    }
  }
  // The English fallback does not take the absolute value, unlike CategoriaPer, which must agree
  // with ICU on negative counts. This is why Spanish without a table shows "-1 minutes".
  EXPECT_EQ(WTranslate::CategoriaInglese(-1), "other");
  // The absolute value of INT64_MIN does not fit in int64_t, so negating the count as a signed
  // number would overflow. The remainder 8 lies in the Arabic "few" range, 3 to 10.
  EXPECT_EQ(WTranslate::CategoriaPer("ar", INT64_MIN), "few");  // 9223372036854775808 mod 100 = 8
}

// The variables are read in the order LC_ALL, LC_MESSAGES, LANG, and the first with a value
// decides. An empty one counts as absent, as the Arabic case shows. Only the language part
// matters: region, encoding and modifier are ignored, so zh_TW finds zh-Hans, and "IT_it" shows
// that case is ignored as well.
TEST(WTranslate, LinguaDelSistema) {
  const std::vector<std::string> offerte = {"it", "en", "fr", "de", "es", "ja", "zh-Hans", "ru", "ar"};
  struct Caso {
    std::optional<std::string> lcAll, lcMessages, lang;
    const char* atteso;
  } casi[] = {
      {std::nullopt, std::nullopt, "C", "en"},
      {std::nullopt, std::nullopt, "C.UTF-8", "en"},
      {std::nullopt, std::nullopt, "POSIX", "en"},
      {std::nullopt, std::nullopt, std::nullopt, "en"},
      {std::nullopt, std::nullopt, "de_DE.UTF-8", "de"},
      {std::nullopt, std::nullopt, "pt_BR.UTF-8", "en"},
      {std::nullopt, std::nullopt, "zh_TW.UTF-8", "zh-Hans"},
      {std::nullopt, std::nullopt, "zh_HK", "zh-Hans"},
      {std::nullopt, std::nullopt, "ja_JP.eucJP", "ja"},
      {std::nullopt, std::nullopt, "sr_RS@latin", "en"},
      {std::nullopt, "fr_FR.UTF-8", "de_DE.UTF-8", "fr"},
      {"ru_RU.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", "ru"},
      {"", "", "ar_EG.UTF-8", "ar"},
      {"IT_it", std::nullopt, std::nullopt, "it"},
  };
  for (const auto& c : casi) {
    // Named objects, so they last until the end of the turn and the call below runs with the three
    // variables in place.
    veltest::VariabileAmbiente a("LC_ALL", c.lcAll), b("LC_MESSAGES", c.lcMessages), d("LANG", c.lang);
    EXPECT_EQ(WTranslate::DiSistema(offerte, "en"), c.atteso) << c.lang.value_or("-");
  }
  veltest::VariabileAmbiente lang("LANG", "zh_TW.UTF-8");
  // With no Chinese among the languages offered, the second argument is the answer.
  EXPECT_EQ(WTranslate::DiSistema({"it", "en"}, "en"), "en");
}

// First checks the tables built into the program, then how a requested code becomes the language
// in use.
TEST_F(Traduzioni, LingueIncorporateEScelta) {
  for (const auto& [codice, nome] : VelLingua::Lingue()) {
    auto t = VelLingua::File(codice);
    if (codice == "it") {
      // Italian has no table to load, since its texts are the ones written at the calls.
      EXPECT_FALSE(t);
      continue;
    }
    // Must stop on a missing table, because the optional is dereferenced right below.
    ASSERT_TRUE(t) << codice;
    // Each translation opens with its language's native name, and carries the shared texts.
    EXPECT_EQ(t->substr(0, t->find('\r')), "# Velastro \xE2\x80\x94 " + nome);
    EXPECT_TRUE(WTranslate::Analizza(*t).count("SezioneGenerale")) << codice;
  }
  EXPECT_EQ(VelLingua::Lingue().size(), 9u);
  // "modello" is the name of the generated Italian master, not a language, so it must not be
  // handed out as a translation.
  EXPECT_FALSE(VelLingua::File("modello"));
  EXPECT_FALSE(VelLingua::File("pt"));

  // Stays in force to the end of the test, so falling back to the system's language can be
  // recognised: it gives French.
  veltest::VariabileAmbiente tutti("LC_ALL", "fr_FR.UTF-8");
  // An empty choice means the system's language. A code that is not offered, such as "pt", is
  // treated the same way, and so is "EN", because here codes are compared with their case.
  VelLingua::Imposta("");
  EXPECT_EQ(WTranslate::Lingua(), "fr");
  EXPECT_EQ(std::string(WTranslate::Cultura().getLanguage()), "fr");
  VelLingua::Imposta("pt");
  EXPECT_EQ(WTranslate::Lingua(), "fr");
  VelLingua::Imposta("EN");
  EXPECT_EQ(WTranslate::Lingua(), "fr");
  VelLingua::Imposta("zh-Hans");
  EXPECT_EQ(WTranslate::Lingua(), "zh-Hans");
  // The culture's name differs from the interface's code: zh-Hans is used for the tables, zh_CN
  // for numbers and other formats.
  EXPECT_EQ(std::string(WTranslate::Cultura().getName()), "zh_CN");
  EXPECT_EQ(Testi::Ricevi(), "\xE6\x94\xB6\xE5\x8F\x96");
  // A key the Chinese table lacks takes the English text.
  EXPECT_EQ(Testi::Anticipo(60), "\xE6\x8F\x90\xE5\x89\x8D 1 \xE5\xB0\x8F\xE6\x97\xB6");
  VelLingua::Imposta("it");
  // An explicit Italian wins over LC_ALL, which still says French.
  EXPECT_EQ(WTranslate::Lingua(), "it");
  EXPECT_EQ(std::string(WTranslate::Cultura().getLanguage()), "it");
  EXPECT_EQ(Testi::Ricevi(), "Ricevi");
}

// The counts the status bar and the notifications show take the form of their number in the
// program's own tables, with the culture's digit grouping.
TEST_F(Traduzioni, ConteggiMostratiNelleTabelle) {
  // Here the real tables are used instead of small ones, so a missing or wrong form in a
  // translation fails the test.
  struct Caso {
    const char* lingua;
    int64_t n;
    const char* atteso;
  } casi[] = {
      {"en", 1, "1 new message"},        {"en", 2, "2 new messages"},         {"en", 1234, "1,234 new messages"},
      {"de", 1, "1 neue Nachricht"},     {"fr", 1, "1 nouveau message"},      {"es", 1, "1 mensaje nuevo"},
      {"ru", 21, "21 \xD0\xBD\xD0\xBE\xD0\xB2\xD0\xBE\xD0\xB5 \xD0\xBF\xD0\xB8\xD1\x81\xD1\x8C\xD0\xBC\xD0\xBE"},
      {"it", 1, "1 messaggio nuovo"},    {"it", 1234, "1.234 messaggi nuovi"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(std::string(c.lingua) + " " + std::to_string(c.n));
    VelLingua::Imposta(c.lingua);
    // N0 formats with the current culture, so it must run after Imposta. The form comes from c.n
    // and the digits from the formatted text: 1234 in English gives "other" and "1,234".
    EXPECT_EQ(WTranslate::P("MessaggiNuovi", c.n, "{0} messaggio nuovo", "{0} messaggi nuovi", Testi::N0(c.n)), c.atteso);
  }
  // Arabic and Japanese: the form the language picks, never the English fallback.
  VelLingua::Imposta("ar");
  auto ar = WTranslate::Analizza(*VelLingua::File("ar"));
  // Compared with the raw table entry, with nothing filled in: the Arabic form for two says the
  // number in words and has no "{0}".
  EXPECT_EQ(WTranslate::P("SecondiN", 2, "{0} secondo", "{0} secondi"), ar.at("SecondiN.two"));
  EXPECT_EQ(WTranslate::P("SecondiN", 5, "{0} secondo", "{0} secondi"), WTranslate::Formatta(ar.at("SecondiN.few"), "5"));
  VelLingua::Imposta("ja");
  // Japanese has just the "other" form. Asking its table for "one" would find nothing and let the
  // English text through.
  EXPECT_EQ(WTranslate::P("SecondiN", 1, "{0} secondo", "{0} secondi"), "1 \xE7\xA7\x92");
}

// Whole numbers in every language the program offers (and the root culture) come out byte for
// byte as ICU's decimal format writes them; a culture outside them still goes through ICU.
TEST_F(Traduzioni, NumeriInteriComeIcu) {
  // Values on both sides of the first grouping, then the two limits. Four digits matter because
  // some cultures, Spanish among them, leave 1000 ungrouped and start at 10000. INT64_MIN has no
  // positive counterpart in its type.
  const int64_t numeri[] = {0,       7,        -1,       999,        1000,      9999,      -1234,
                            20000,   100000,   1234567,  -999999999, INT64_MAX, INT64_MIN};
  // Builds the reference text straight from ICU, with grouping and no decimals, for the same
  // culture the program is using.
  auto icu = [](const icu::Locale& cultura, int64_t n) {
    UErrorCode e = U_ZERO_ERROR;
    std::unique_ptr<icu::NumberFormat> f(icu::NumberFormat::createInstance(cultura, e));
    f->setMaximumFractionDigits(0);
    f->setGroupingUsed(true);
    icu::UnicodeString u;
    f->format(static_cast<int64_t>(n), u);
    std::string out;
    // The call returns a reference to the local string, but the lambda returns by value, so the
    // text is copied before the local goes away.
    return u.toUTF8String(out);
  };
  std::vector<std::string> lingue = {"xx"};  // no such language: the root culture
  for (const auto& [codice, nome] : VelLingua::Lingue()) lingue.push_back(codice);
  for (const auto& lingua : lingue) {
    // "xx" goes straight to WTranslate, because VelLingua would replace a code it does not offer
    // with the system's language and the root culture would never be tried.
    if (lingua == "xx") WTranslate::Imposta(lingua, nullptr);
    else VelLingua::Imposta(lingua);
    for (int64_t n : numeri) {
      SCOPED_TRACE(lingua + " (" + WTranslate::Cultura().getName() + ") " + std::to_string(n));
      EXPECT_EQ(Testi::N0(n), icu(WTranslate::Cultura(), n));
      EXPECT_EQ(WTranslate::NomeCultura(), WTranslate::Cultura().getName());
    }
  }
  VelLingua::Imposta("ar");
  // A fixed expected text besides the comparison with ICU, so the Arabic sign, digits and
  // separator are pinned on their own.
  EXPECT_EQ(Testi::N0(-20000), "\xD8\x9C-\xD9\xA2\xD9\xA0\xD9\xAC\xD9\xA0\xD9\xA0\xD9\xA0");
  // Hindi groups by two after the first three: ICU's own rules, not the table.
  WTranslate::Imposta("hi", nullptr);
  // Without this check, a culture that silently fell back to another would still agree with ICU in
  // the next line.
  ASSERT_EQ(std::string(WTranslate::Cultura().getName()), "hi");
  EXPECT_EQ(Testi::N0(1234567), icu(WTranslate::Cultura(), 1234567));
  EXPECT_EQ(Testi::N0(1234567), "12,34,567");
}

// Goes through the shared texts in Italian first, then switches language to see that the same
// calls follow it.
TEST_F(Traduzioni, TestiCondivisi) {
  // Anticipo uses the largest unit that divides the minutes exactly: 120 becomes 2 hours and 2880
  // becomes 2 days, while 90 stays in minutes. Zero has a text of its own. Days are the largest
  // unit, so 10080 reads as 7 days and not as a week.
  struct Caso {
    int32_t minuti;
    const char* atteso;
  } casi[] = {{0, "All'inizio"},        {5, "5 minuti prima"},    {1, "1 minuto prima"},  {60, "1 ora prima"},
              {90, "90 minuti prima"},  {120, "2 ore prima"},     {1440, "1 giorno prima"}, {10080, "7 giorni prima"},
              {2880, "2 giorni prima"}};
  for (const auto& c : casi) EXPECT_EQ(Testi::Anticipo(c.minuti), c.atteso) << c.minuti;
  auto p = Testi::Promemorie();
  ASSERT_EQ(p.size(), 10u);
  // No reminder is nullopt and not 0, since 0 minutes is a real choice, the reminder at the start.
  EXPECT_EQ(p[0], (std::pair<std::string, std::optional<int32_t>>{"Nessuno", std::nullopt}));
  EXPECT_EQ(p[8], (std::pair<std::string, std::optional<int32_t>>{"1 giorno prima", 1440}));
  // The list words 10080 as a week, unlike Anticipo, so the two texts for the same value are not
  // interchangeable.
  EXPECT_EQ(p[9], (std::pair<std::string, std::optional<int32_t>>{"1 settimana prima", 10080}));
  EXPECT_EQ(Testi::Rimandi().back(), (std::pair<std::string, int32_t>{"1 ora", 60}));
  EXPECT_EQ(Testi::Ripetizioni().at(5), "Personalizzata");
  // The text keeps its "{0}"; the caller fills it in, as the next line does with F.
  EXPECT_EQ(Testi::OAuthNonAttivo(), "\"Accedi con {0}\" non \xC3\xA8 attivo in questa versione di Velastro");
  EXPECT_EQ(Testi::F(Testi::CollegamentoNonRiuscito(), "rifiutato"), "Collegamento non riuscito: rifiutato");
  // F replaces each "{0}" it meets, not just the first, and takes numbers as well as strings.
  EXPECT_EQ(Testi::F("{0} e {0}", 7), "7 e 7");
  EXPECT_EQ(Testi::NomeSuono("Trillo"), "Trillo");
  // A name with no translation comes back unchanged.
  EXPECT_EQ(Testi::NomeSuono("Sconosciuto"), "Sconosciuto");
  // The translated titles follow the Italian ones, each under "Sezione" and its letters.
  auto titoli = Testi::SezioniImpostazioni();
  ASSERT_EQ(titoli.size(), 14u);
  // In Italian the titles to show must match the fixed ones position by position, because the key
  // of each translation is derived from the fixed title.
  for (size_t i = 0; i < 14; ++i) EXPECT_EQ(titoli[i], Testi::Sezioni()[i]);
  // The key drops the spaces and keeps the case of the letters. Rewording an Italian title
  // therefore changes its key and detaches its translations.
  EXPECT_EQ(Testi::ChiaveSezione("Sicurezza e riservatezza"), "SezioneSicurezzaeriservatezza");
  EXPECT_EQ(Testi::ChiaveSezione("Assistenti AI"), "SezioneAssistentiAI");

  VelLingua::Imposta("en");
  // The titles are returned as texts already translated, so the list has to be asked for again
  // after a change of language.
  titoli = Testi::SezioniImpostazioni();
  EXPECT_EQ(titoli[11], "Security and privacy");
  EXPECT_EQ(Testi::Anticipo(90), "90 minutes before");
  EXPECT_EQ(Testi::NomeSuono("Trillo"), "Chime");
  VelLingua::Imposta("ar");
  auto tabella = WTranslate::Analizza(*VelLingua::File("ar"));
  // 2880 minutes are 2 days, hence the Arabic "two"; 660 below are 11 hours, hence "many" with 11
  // filled in.
  EXPECT_EQ(Testi::Anticipo(2880), tabella.at("GiorniPrima.two"));
  EXPECT_EQ(Testi::Anticipo(660), WTranslate::Formatta(tabella.at("OrePrima.many"), "11"));
  VelLingua::Imposta("ru");
  // 22 ends in 2 and is not 12, so Russian takes "few".
  EXPECT_EQ(Testi::Anticipo(22), "\xD0\x97\xD0\xB0 22 \xD0\xBC\xD0\xB8\xD0\xBD\xD1\x83\xD1\x82\xD1\x8B");
  VelLingua::Imposta("ja");
  EXPECT_EQ(Testi::Anticipo(1), "1 \xE5\x88\x86\xE5\x89\x8D");
}

// The system's errors (a full disk, a refused connection) reach the windows inside other texts:
// they follow the interface's language like them, Italian staying Italian.
TEST_F(Traduzioni, ErroriDiSistemaNellaLingua) {
  const struct {
    const char* lingua;
    int errore;
    const char* atteso;
  } casi[] = {
      {"it", ENOSPC, "spazio esaurito sul dispositivo"}, {"en", ENOSPC, "no space left on the device"},
      {"en", ECONNREFUSED, "connection refused"},        {"de", EACCES, "Zugriff verweigert"},
      {"ar", ENOENT, "الملف أو المجلد غير موجود"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.lingua);
    VelLingua::Imposta(c.lingua);
    // The description alone; the thrown error below must carry the same one after its prefix.
    EXPECT_EQ(TestoErrno(c.errore), c.atteso);
    try {
      LanciaErrno(c.errore, "x");
      // Reached only if nothing was thrown. Without it a function that simply returned would pass.
      ADD_FAILURE();
    } catch (const WErrore& e) {
      EXPECT_EQ(e.Messaggio(), std::string("x: ") + c.atteso);
    }
  }
}

// A file step the system refuses (reading a settings file, making the folder of a state file) is
// told as the step in the interface's language, the path as it is, then the system's reason.
TEST_F(Traduzioni, PassiSuiFileNellaLingua) {
  veltest::CartellaTemporanea dir;
  // An ordinary file used as if it were a folder. Each path below it fails because of its shape,
  // not because of permissions, so the result is the same whichever user runs the test.
  const std::filesystem::path file = dir.Percorso() / "non-cartella";
  WFileAtomico::ScriviTesto(file, "x");
  const std::string leggi = (file / "settings.json").string();
  // Two levels are missing below the file, yet the expected message names the file itself: the
  // error reports the ancestor where making the folders stopped.
  const std::string crea = (file / "stato").string();
  const struct {
    const char* lingua;
    std::string letto, scritto;
  } casi[] = {
      {"it", "impossibile leggere " + leggi + ": un elemento del percorso non e' una cartella",
       "impossibile creare la cartella " + file.string() + ": un elemento del percorso non e' una cartella"},
      {"en", "cannot read " + leggi + ": a part of the path is not a folder",
       "cannot create the folder " + file.string() + ": a part of the path is not a folder"},
      // In a right-to-left line the path keeps its own order between isolation marks.
      {"ar", "تعذرت قراءة \u2068" + leggi + "\u2069: جزء من المسار ليس مجلدًا",
       "تعذر إنشاء المجلد \u2068" + file.string() + "\u2069: جزء من المسار ليس مجلدًا"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.lingua);
    VelLingua::Imposta(c.lingua);
    try {
      (void)WFileAtomico::LeggiByte(leggi);
      ADD_FAILURE() << "letto";
    } catch (const WErrore& e) {
      EXPECT_EQ(e.Messaggio(), c.letto);
    }
    try {
      // The folder of the target does not exist, so writing has to create it first, and that is
      // the step that fails, before any file is written.
      WFileAtomico::ScriviTesto(std::filesystem::path(crea) / "voci.json", "{}");
      ADD_FAILURE() << "scritto";
    } catch (const WErrore& e) {
      EXPECT_EQ(e.Messaggio(), c.scritto);
    }
  }
}

// A page is chosen by the lang attribute inside it, not by its file name, and the folders are
// searched in the order given. If the language has no page, the English one is taken.
TEST(VelManuale, PaginaNellaLingua) {
  veltest::CartellaTemporanea dir;
  const auto a = dir / "a", b = dir / "b";
  fs::create_directories(a);
  fs::create_directories(b / "sotto");
  veltest::ScriviFile(a / "manuale.html", "<!doctype html>\n<html lang=\"it\"><body>Manuale</body></html>");
  veltest::ScriviFile(b / "manual.html", "<!doctype html><html lang=\"en\">");
  // In a subfolder, which is not searched: a French request therefore ends on the English page.
  veltest::ScriviFile(b / "sotto" / "manuel.html", "<html lang=\"fr\">");
  veltest::ScriviFile(b / "zh.html", "<html lang=\"zh-Hans\">");
  // The language is declared, but the extension is not .html, so the page is not considered.
  veltest::ScriviFile(b / "ja.htm", "<html lang=\"ja\">");
  // The tag starts after 1020 spaces and runs to byte 1036. It is not found, because just the
  // beginning of a page is read.
  veltest::ScriviFile(b / "lontano.html", std::string(1020, ' ') + "<html lang=\"de\">");
  // Single quotes here and a capital tag in the next page: neither form is recognised, so manuals
  // must write the attribute as the accepted pages do.
  veltest::ScriviFile(b / "apici.html", "<html lang='es'>");
  veltest::ScriviFile(b / "maiuscole.html", "<HTML lang=\"ru\">");
  // An empty lang does not end the search; the next tag gives "ar".
  veltest::ScriviFile(b / "due.html", "<html lang=\"\"><html lang=\"ar\">");
  // The first folder does not exist and must be passed over without an error.
  const std::vector<std::string> cartelle = {(dir / "manca").string(), a.string(), b.string()};
  EXPECT_EQ(VelManuale::Percorso("it", cartelle), (a / "manuale.html").string());
  EXPECT_EQ(VelManuale::Percorso("fr", cartelle), (b / "manual.html").string());
  EXPECT_EQ(VelManuale::Percorso("zh-Hans", cartelle), (b / "zh.html").string());
  EXPECT_EQ(VelManuale::Percorso("ar", cartelle), (b / "due.html").string());
  for (const char* l : {"de", "es", "ru", "ja"}) EXPECT_EQ(VelManuale::Percorso(l, cartelle), (b / "manual.html").string()) << l;
  // With just the Italian page available, French gets nothing: Italian is not offered in place of
  // English.
  EXPECT_EQ(VelManuale::Percorso("fr", std::vector<std::string>{a.string()}), std::nullopt);
  EXPECT_EQ(VelManuale::LinguaDi((b / "lontano.html").string()), std::nullopt);
  // A file that cannot be opened gives nullopt, like a page with no language.
  EXPECT_EQ(VelManuale::LinguaDi((dir / "manca.html").string()), std::nullopt);
  auto predefinite = VelManuale::Cartelle();
  ASSERT_EQ(predefinite.size(), 2u);
  EXPECT_EQ(predefinite[1], predefinite[0] + "/../Resources/manuale");
}

// The generator collects T, P and WTesto texts in source order and writes the master's lines.
TEST(VelLingue, IlGeneratoreScriveLaTabellaItaliana) {
  VEL_RICHIEDI_PEER(fs::exists("/usr/bin/python3"), "python3");
  veltest::CartellaTemporanea dir;
  fs::create_directories(dir / "tools/VelLingue");
  // The script is copied into a temporary tree and run from there, so it reads the small sources
  // below and writes its table beside them instead of touching the real ones.
  fs::copy_file(veltest::Sorgenti() / "tools/VelLingue/VelLingue.py", dir / "tools/VelLingue/VelLingue.py");
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "tests");
  // Each line tries one way of writing a text: escaped quotes, a call in a comment, a count
  // argument with a comma inside its own parentheses, adjacent literals to be joined, a key
  // repeated with the same text, and a lambda that passes key and text on to T. The commented call
  // must leave no entry and the repeated key just one.
  veltest::ScriviFile(dir / "b/uno.cpp",
                      "auto x = WTranslate::T(\"Chiave\", \"Testo con \\\"virgolette\\\"\\n e a capo\");\n"
                      "// T(\"Commentata\", \"no\")\n"
                      "auto y = P(\"Min\", f(a, b), \"{0} minuto\", \"{0} minuti\");\n"
                      "auto n = WTranslate::P(\"Righe\", n, \"{0} riga\", \"{0} righe\", Testi::N0(n));\n"
                      "auto z = T(\"Annulla\", \"Messaggio eliminato|{0} messaggi eliminati\");\n"
                      "constexpr auto w = WTesto{\"Dinamica\", \"Citt\\xC3\\xA0 \" \"unita\"};\n"
                      "auto k = T(\"Chiave\", \"Testo con \\\"virgolette\\\"\\n e a capo\");\n"
                      "auto s = T(\"Spazio\", \" (interrotta)\");\n"
                      "auto d = T(\"Barra\", \"a\\\\b\");\n"
                      "auto titolo = [&](const char* chiave, const char* testo) { return WTranslate::T(chiave, testo); };\n"
                      "titolo(\"Aiutata\", \"Passata a un aiutante\");\n");
  // In the root folder, and expected before the entries of b/uno.cpp: "Prima" opens the master.
  veltest::ScriviFile(dir / "a.h", "inline auto v = T(\"Prima\", \"è prima\");\n");
  // Texts under tests are not the program's, so "DaTest" must not appear in the master.
  veltest::ScriviFile(dir / "tests/t.cpp", "T(\"DaTest\", \"no\");\n");
  std::string uscita;
  ASSERT_EQ(velpeer::Esegui({"/usr/bin/python3", (dir / "tools/VelLingue/VelLingue.py").string()}, &uscita), 0) << uscita;
  // A P call gives two lines, ".one" and ".other", while a T text with a bar stays whole. Line
  // feeds and backslashes are written as escapes, so each entry keeps to one line.
  EXPECT_EQ(veltest::LeggiFile(dir / "resources/lingue/lingue.modello.txt"),
            "# Tutti i testi di Velastro in italiano (generato da tools/VelLingue: non modificare a mano)\n"
            "Prima=\xC3\xA8 prima\n"
            "Chiave=Testo con \"virgolette\"\\n e a capo\n"
            "Min.one={0} minuto\n"
            "Min.other={0} minuti\n"
            "Righe.one={0} riga\n"
            "Righe.other={0} righe\n"
            "Annulla=Messaggio eliminato|{0} messaggi eliminati\n"
            "Dinamica=Citt\xC3\xA0 unita\n"
            "Spazio= (interrotta)\n"
            "Barra=a\\\\b\n"
            "Aiutata=Passata a un aiutante\n");
  // The program reads back exactly the Italian texts.
  auto t = WTranslate::Analizza(veltest::LeggiFile(dir / "resources/lingue/lingue.modello.txt"));
  EXPECT_EQ(t.at("Chiave"), "Testo con \"virgolette\"\n e a capo");
  // The source holds a\\b, the text is a\b, the master writes a\\b again and the reader gives back
  // a\b.
  EXPECT_EQ(t.at("Barra"), "a\\b");
  // The leading space survives because the reader trims keys and not values.
  EXPECT_EQ(t.at("Spazio"), " (interrotta)");
  // The check wants every key in each of the eight tables, a count text with the forms its
  // language picks, and fails when the master is stale.
  auto controlla = [&] {
    // Emptied before each run, so the searches below see the messages of that run alone.
    uscita.clear();
    return velpeer::Esegui({"/usr/bin/python3", (dir / "tools/VelLingue/VelLingue.py").string(), "--controlla"}, &uscita);
  };
  // The values are mere filler, since the check looks at keys. "Righe" carries all six forms in
  // every table, which shows that forms a language does not use are accepted.
  const std::string comuni = "Prima=1\r\nChiave=2\r\nAnnulla=5|6\r\nDinamica=7\r\nSpazio=8\r\nBarra=9\r\nAiutata=10\r\n"
                             "Righe.zero=0\r\nRighe.one=1\r\nRighe.two=2\r\nRighe.few=3\r\nRighe.many=4\r\nRighe.other=5\r\n";
  // For "Min", just the forms each language needs for whole numbers: Russian does without "other",
  // Japanese and Chinese have nothing else.
  const std::map<std::string, std::string> plurali = {
      {"en", "Min.one=3\r\nMin.other=4\r\n"},
      {"de", "Min.one=3\r\nMin.other=4\r\n"},
      {"fr", "Min.one=3\r\nMin.other=4\r\n"},
      {"es", "Min.one=3\r\nMin.other=4\r\n"},
      {"ru", "Min.one=3\r\nMin.few=4\r\nMin.many=5\r\n"},
      {"ar", "Min.zero=0\r\nMin.one=1\r\nMin.two=2\r\nMin.few=3\r\nMin.many=4\r\nMin.other=5\r\n"},
      {"ja", "Min.other=4\r\n"},
      {"zh-Hans", "Min.other=4\r\n"},
  };
  auto tabella = [&](const std::string& lingua) { return dir / ("resources/lingue/lingue." + lingua + ".txt"); };
  // One incomplete table and seven absent ones: a single run must report both kinds of problem
  // rather than stop at the first.
  veltest::ScriviFile(tabella("en"), "Prima=first\r\n");
  EXPECT_EQ(controlla(), 1);
  EXPECT_NE(uscita.find("lingue.en.txt: manca la chiave Chiave"), std::string::npos) << uscita;
  EXPECT_NE(uscita.find("lingue.ja.txt manca"), std::string::npos) << uscita;
  for (const auto& [lingua, forme] : plurali) veltest::ScriviFile(tabella(lingua), comuni + forme);
  EXPECT_EQ(controlla(), 0) << uscita;
  struct Caso {
    const char* lingua;
    const char* tabella;
    const char* errore;
  };
  // The Russian table has "other" but lacks "few", and the German one lacks "one": "other" does
  // not make up for a form the language picks.
  const Caso mancanze[] = {
      {"ja", "Prima=1\r\nChiave=2\r\nAnnulla=5|6\r\nDinamica=7\r\nSpazio=8\r\nBarra=9\r\nMin.other=4\r\n",
       "lingue.ja.txt: manca la chiave Aiutata"},
      {"ru", "Prima=1\r\nChiave=2\r\nAnnulla=5|6\r\nDinamica=7\r\nSpazio=8\r\nBarra=9\r\nAiutata=10\r\nMin.one=3\r\nMin.other=4\r\n",
       "lingue.ru.txt: manca la chiave Min.few"},
      {"de", "Prima=1\r\nChiave=2\r\nAnnulla=5|6\r\nDinamica=7\r\nSpazio=8\r\nBarra=9\r\nAiutata=10\r\nMin.other=4\r\n",
       "lingue.de.txt: manca la chiave Min.one"},
  };
  for (const auto& c : mancanze) {
    SCOPED_TRACE(c.lingua);
    veltest::ScriviFile(tabella(c.lingua), c.tabella);
    EXPECT_EQ(controlla(), 1);
    EXPECT_NE(uscita.find(c.errore), std::string::npos) << uscita;
    // Puts the complete table back, so the next turn fails for its own language and the check
    // after the loop can pass.
    veltest::ScriviFile(tabella(c.lingua), comuni + plurali.at(c.lingua));
  }
  EXPECT_EQ(controlla(), 0) << uscita;
  // Every table: a key given twice (two copies of a table joined by a merge) or a line without CR.
  veltest::ScriviFile(tabella("de"), comuni + plurali.at("de") + "Prima=drei\r\n");
  EXPECT_EQ(controlla(), 1);
  EXPECT_NE(uscita.find("lingue.de.txt: la chiave Prima compare due volte"), std::string::npos) << uscita;
  // The extra line ends in a bare line feed. The tables must use CRLF throughout, unlike the
  // master, whose lines end in LF.
  veltest::ScriviFile(tabella("de"), comuni + plurali.at("de") + "Extra=zwei\n");
  EXPECT_EQ(controlla(), 1);
  EXPECT_NE(uscita.find("lingue.de.txt: righe che non finiscono con CRLF"), std::string::npos) << uscita;
  // The German table is made whole again, so the last failure can come only from the master.
  veltest::ScriviFile(tabella("de"), comuni + plurali.at("de"));
  // The Italian text changes in the source and the master is not generated again. The check must
  // notice the difference and report it through its exit code.
  veltest::ScriviFile(dir / "a.h", "inline auto v = T(\"Prima\", \"cambiata\");\n");
  EXPECT_EQ(controlla(), 1);
  EXPECT_NE(uscita.find("non corrisponde"), std::string::npos) << uscita;
}
