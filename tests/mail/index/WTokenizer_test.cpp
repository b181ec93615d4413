#include "mail/index/WTokenizer.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uscript.h>

#include <atomic>
#include <thread>

#include "foundation/base/WUtf16.h"

namespace {

std::vector<std::string> U8(const std::vector<std::u16string>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(WUtf16::AUtf8(s));
  return out;
}

std::vector<std::string> Split(const std::u16string& testo, bool togli, int minimo) {
  std::vector<std::u16string> out;
  WTokenizer::Parole(testo, out, togli, minimo);
  return U8(out);
}

using V = std::vector<std::string>;

TEST(WTokenizer, FoldTableTellingRows) {
  struct Riga {
    char16_t da, a;  // inclusive range
    char16_t piega;  // 0: fold to c + 32 (A..Z); 1: fold to itself
  };
  const Riga righe[] = {
      {0x41, 0x5A, 0},       {0xC0, 0xC5, u'a'},   {0xE0, 0xE5, u'a'},   {0xC7, 0xC7, u'c'},
      {0xE7, 0xE7, u'c'},    {0xC8, 0xCB, u'e'},   {0xE8, 0xEB, u'e'},   {0xD1, 0xD1, u'n'},
      {0xF1, 0xF1, u'n'},    {0x178, 0x178, u'y'}, {0xFF, 0xFF, u'y'},   {0x130, 0x130, u'i'},
      {0x1FA, 0x1FA, u'a'},  {0xDF, 0xDF, u's'},   {0xC6, 0xC6, u'a'},   {0xE6, 0xE6, u'a'},
      {0xD8, 0xD8, u'o'},    {0xF8, 0xF8, u'o'},   {0xD0, 0xD0, 0xF0},   {0xDE, 0xDE, 0xFE},
      {0x141, 0x141, 0x142}, {0x110, 0x110, 0x111}, {0x152, 0x152, 0x153}, {0x131, 0x131, 1},
      {0x17F, 0x17F, 1},     {0x133, 0x133, 1},    {0x30, 0x39, 1},      {0x21, 0x2F, 1},
      {0xAA, 0xAA, 1},       {0xBA, 0xBA, 1},      {0xB5, 0xB5, 1},      {0x61, 0x7A, 1},
  };
  for (const auto& r : righe)
    for (char16_t c = r.da; c <= r.a; ++c) {
      const char16_t atteso = r.piega == 0 ? static_cast<char16_t>(c + 32) : r.piega == 1 ? c : r.piega;
      EXPECT_EQ(int(WTokenizer::Normalizza(c)), int(atteso)) << std::hex << int(c);
    }
  // Above the table only the case changes.
  EXPECT_EQ(int(WTokenizer::Normalizza(char16_t(0x386))), 0x3AC);
  EXPECT_EQ(int(WTokenizer::Normalizza(char16_t(0x401))), 0x451);
  EXPECT_EQ(int(WTokenizer::Normalizza(char16_t(0x1E9E))), 0xDF);
  // Some Latin capitals below the table's end have their lower case above it (U+0181 -> U+0253).
  EXPECT_EQ(int(WTokenizer::Normalizza(char16_t(0x181))), 0x253);
}

// What the word rules say of one unit, asked of ICU for that unit alone: a word character is a letter
// or a decimal digit; the fold is the simple lower case, below U+0250 also without its accent (the
// first unit of the canonical decomposition, when a word character there) and five letters by hand.
struct Riferimento {
  static bool Parola(UChar32 c) {
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    const int8_t tipo = u_charType(c);
    return tipo == U_UPPERCASE_LETTER || tipo == U_LOWERCASE_LETTER || tipo == U_TITLECASE_LETTER ||
           tipo == U_MODIFIER_LETTER || tipo == U_OTHER_LETTER || tipo == U_DECIMAL_DIGIT_NUMBER;
  }
  static char16_t Piega(UChar32 c) {
    if (c >= 0xD800 && c <= 0xDFFF) return static_cast<char16_t>(c);
    const UChar32 minuscola = u_tolower(c);
    if (c >= 0x250) return minuscola > 0xFFFF ? static_cast<char16_t>(c) : static_cast<char16_t>(minuscola);
    switch (c) {
      case 0xDF: return u's';
      case 0xC6: case 0xE6: return u'a';
      case 0xD8: case 0xF8: return u'o';
      default: break;
    }
    UErrorCode e = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&e);
    const UChar sorgente[1] = {static_cast<UChar>(minuscola)};
    UChar d[8];
    const int32_t n = unorm2_normalize(nfd, sorgente, 1, d, 8, &e);
    EXPECT_TRUE(U_SUCCESS(e));
    if (n > 0 && d[0] < 0x250 && Parola(d[0])) return d[0];
    return static_cast<char16_t>(minuscola);
  }
  // A word character of the Han, Hiragana or Katakana script (by the script extensions, which give
  // the marks those scripts share, such as U+30FC, to both kana).
  static bool Cjk(UChar32 c) {
    return Parola(c) && (uscript_hasScript(c, USCRIPT_HAN) || uscript_hasScript(c, USCRIPT_HIRAGANA) ||
                         uscript_hasScript(c, USCRIPT_KATAKANA));
  }
  // The words of a text by those rules alone (stop words kept, minimum 1): the runs of word
  // characters, each run of Cjk characters cut out of them and given as its overlapping pairs.
  static std::vector<std::u16string> Parole(std::u16string_view testo) {
    std::u16string senza;  // surrogates neither join nor end a word
    for (char16_t c : testo)
      if (c < 0xD800 || c > 0xDFFF) senza.push_back(c);
    std::vector<std::u16string> out;
    size_t i = 0;
    while (i < senza.size()) {
      if (!Parola(senza[i])) {
        ++i;
        continue;
      }
      const bool cjk = Cjk(senza[i]);
      size_t j = i;
      while (j < senza.size() && Parola(senza[j]) && Cjk(senza[j]) == cjk) ++j;
      std::u16string p;
      for (size_t k = i; k < j; ++k) p.push_back(Piega(senza[k]));
      if (!cjk && p.size() <= 64) out.push_back(p);
      if (cjk && p.size() == 1) out.push_back(p);
      if (cjk)
        for (size_t k = 0; k + 1 < p.size(); ++k) out.push_back(p.substr(k, 2));
      i = j;
    }
    return out;
  }
};

// The tables the build writes say, for every unit of the BMP, exactly what ICU says for that unit.
TEST(WTokenizer, TablesAgreeWithIcuForEveryUnit) {
  const auto& t = WTokenizer::Tabelle();
  for (UChar32 c = 0; c < 0x10000; ++c) {
    ASSERT_EQ(t.parola[c], Riferimento::Parola(c)) << std::hex << c;
    ASSERT_EQ(int(t.piega[c]), int(Riferimento::Piega(c))) << std::hex << c;
    ASSERT_EQ(WTokenizer::Spazio(static_cast<char16_t>(c)), bool(u_isUWhiteSpace(c))) << std::hex << c;
    ASSERT_EQ(WTokenizer::Cjk(static_cast<char16_t>(c)), Riferimento::Cjk(c)) << std::hex << c;
  }
}

// Words of many scripts come out as ICU's own rules make them, with the folds a reader relies on.
TEST(WTokenizer, MultilingualWordsAsIcuMakesThem) {
  const std::u16string testi[] = {
      u"مرحبا بالعالم، هذه رسالة تجريبية ١٢٣ ومع التشكيل: كَتَبَ",
      u"日本語のメールです。中文邮件测试，한국어 메일 ｶﾀｶﾅ ＡＢＣ１２３",
      u"明日の会議は十時からです。「コーヒー」、人々、ｺｰﾋｰ、Velastroの会議室、会議ＡＢＣ１２３",
      u"会\U00020B9F議 ab\U0001F600会 𠮷野家 丼",
      u"Привет, МИР! Ёжик в тумане; Ѐ Ѝ ЀЁЂ",
      u"Ça coûte très CHER à Zürich, señor Øresund, Ærø, Ångström, Œuvre",
      u"emoji 😀👍🏽 🇮🇹 dentro👨‍👩‍👧parola e fine",
      u"e\u0301 a\u0308b c\u0327a combinati \u1E9Bx",
      u"DİYARBAKIR ıspanak İstanbul ILIK",
      u"Straße STRASSE Maß ẞ groß",
      u"ﬁnanza ﬂusso ﬀ Ǆemal ǅ ǆ Ĳssel ĳ",
      u"Ελληνικά ΟΔΟΣ σοφός ς Σ",
      u"עברית שלום ไทย ภาษา हिन्दी देवनागरी ᏣᎳᎩ",
      std::u16string(64, u'Z') + u" " + std::u16string(65, u'Y') + u" " + char16_t(0xD800) + u"orfano" +
          char16_t(0xDC00) + u" fine",
  };
  for (const auto& testo : testi) {
    std::vector<std::u16string> parole;
    WTokenizer::Parole(testo, parole, false, 1);
    EXPECT_EQ(U8(parole), U8(Riferimento::Parole(testo))) << WUtf16::AUtf8(testo);
  }
  // A few folds spelled out, so that a mistake shared with the reference shows too.
  EXPECT_EQ(Split(u"DİYARBAKIR ıspanak", false, 1), (V{"diyarbakir", "ıspanak"}));
  EXPECT_EQ(Split(u"Straße Maß ẞ", false, 1), (V{"strase", "mas", "ß"}));
  EXPECT_EQ(Split(u"Ærø Œuvre ﬁnanza Ǆemal", false, 1), (V{"aro", "œuvre", "ﬁnanza", "ǆemal"}));
  EXPECT_EQ(Split(u"Ёжик ΟΔΟΣ كَتَبَ", false, 1), (V{"ёжик", "οδοσ", "ك", "ت", "ب"}));
  std::vector<std::u16string> indirizzo;
  WTokenizer::Indirizzo(u"\u3000\u00A0Jürgen.Groß@Straße.de\u2003", u"Jürgen Groß", indirizzo);
  EXPECT_EQ(U8(indirizzo), (V{"jurgen.gros@strase.de", "jurgen.gros", "strase.de", "jurgen", "gros", "strase", "de",
                              "jurgen", "gros"}));
}

TEST(WTokenizer, SplittingRules) {
  struct Caso {
    std::u16string testo;
    bool togli;
    int minimo;
    V attese;
  };
  const std::u16string w64(64, u'a'), w65(65, u'b');
  const Caso casi[] = {
      {u"Perché PIÙ caffè?", false, 2, {"perche", "piu", "caffe"}},
      {u"Perché PIÙ caffè?", true, 2, {"perche", "caffe"}},
      {u"l'uomo", false, 2, {"uomo"}},
      {u"l'uomo", false, 1, {"l", "uomo"}},
      {u"e\u0301lite", false, 1, {"e", "lite"}},  // a combining accent ends the word
      {u"e\u0301lite", false, 2, {"lite"}},
      {u"snake_case", false, 2, {"snake", "case"}},
      {u"x\u00B2", false, 1, {"x"}},
      {w64 + u" ok", false, 2, {WUtf16::AUtf8(w64), "ok"}},
      {w65 + u" ok", false, 2, {"ok"}},
      {u"ca\U0001F600sa", false, 2, {"casa"}},  // surrogates are skipped
      {u"Straße \u1E9E", false, 1, {"strase", "\u00DF"}},
      {u"Ελληνικά ΆΡΗΣ Ёлка", false, 2, {"ελληνικά", "άρησ", "ёлка"}},  // simple mapping: no final sigma
      {u"\u0130", false, 1, {"i"}},
      {u"中文 ٣٤ 12ab", false, 1, {"中文", "٣٤", "12ab"}},
      // Runs of Chinese and Japanese units are cut from their neighbours and given as pairs.
      {u"会議の予定", false, 2, {"会議", "議の", "の予", "予定"}},
      {u"明日の会議は十時からです。", true, 2,
       {"明日", "日の", "の会", "会議", "議は", "は十", "十時", "時か", "から", "らで", "です"}},
      {u"中文邮件测试", false, 2, {"中文", "文邮", "邮件", "件测", "测试"}},
      {u"Velastroの会議", false, 2, {"velastro", "の会", "会議"}},
      {u"ＡＢＣ会議１２３x", false, 2, {"ａｂｃ", "会議", "１２３x"}},
      {u"「会議」、予定。", false, 2, {"会議", "予定"}},
      {u"コーヒー ｺｰﾋｰ 人々", false, 2, {"コー", "ーヒ", "ヒー", "ｺｰ", "ｰﾋ", "ﾋｰ", "人々"}},
      {u"会", false, 1, {"会"}},
      {u"会", false, 2, {}},
      {u"a会b", false, 1, {"a", "会", "b"}},
      {u"会\U00020B9F議", false, 2, {"会議"}},  // a surrogate pair is skipped, as in any word
      {u"한국어 메일", false, 2, {"한국어", "메일"}},
      {u"مرحبا بالعالم", false, 2, {"مرحبا", "بالعالم"}},
      {u"", false, 1, {}},
      {u"the a", true, 1, {"a"}},
  };
  for (const auto& c : casi) EXPECT_EQ(Split(c.testo, c.togli, c.minimo), c.attese) << WUtf16::AUtf8(c.testo);
  EXPECT_EQ(WTokenizer::Parole(std::string_view("Ciao, MONDO!"), false), (V{"ciao", "mondo"}));
}

// A run of Chinese or Japanese text is never dropped for its length, and its pairs are no stop words.
TEST(WTokenizer, LongCjkRunGivesEveryPair) {
  std::u16string testo;
  for (int i = 0; i < 100; ++i) testo += i % 2 ? u"議" : u"会";
  const V parole = Split(testo, true, 2);
  ASSERT_EQ(parole.size(), 99u);
  EXPECT_EQ(parole[0], "会議");
  EXPECT_EQ(parole[1], "議会");
  EXPECT_EQ(parole.back(), "会議");
}

TEST(WTokenizer, TermsOfTheFormerSplitter) {
  struct Caso {
    std::u16string termine;
    bool precedente;
  };
  const Caso casi[] = {
      {u"会議の予定", true}, {u"velastroの", true}, {u"ａｂｃ会", true}, {u"会\U00020B9F議", true},
      {u"会議", false},      {u"会", false},        {u"fattura", false}, {u"한국어", false},
      {u"会議@例え.jp", false},  // an address token holds other characters: the same in both
      {u"", false},
  };
  for (const auto& c : casi)
    EXPECT_EQ(WTokenizer::DiVersionePrecedente(c.termine), c.precedente) << WUtf16::AUtf8(c.termine);
}

TEST(WTokenizer, AddressTokens) {
  std::vector<std::u16string> out;
  WTokenizer::Indirizzo(u" Mario.Rossi@Esempio.it ", u"Mario Rossi", out);
  EXPECT_EQ(U8(out), (V{"mario.rossi@esempio.it", "mario.rossi", "esempio.it", "mario", "rossi", "esempio",
                        "it", "mario", "rossi"}));
  out.clear();
  WTokenizer::Indirizzo(u"a@b", u"", out);
  EXPECT_EQ(U8(out), (V{"a@b"}));
  out.clear();
  // No separator in the local part: it is not a token of its own; the name loses its stop words.
  WTokenizer::Indirizzo(u"info@ditta.com", u"Ufficio della Ditta", out);
  EXPECT_EQ(U8(out), (V{"info@ditta.com", "ditta.com", "info", "ditta", "com", "ufficio", "ditta"}));
  out.clear();
  const std::u16string locale = std::u16string(61, u'x') + u".y";
  const std::u16string dominio = std::u16string(62, u'd') + u".it";
  const std::u16string lungo = locale + u"@" + dominio;
  ASSERT_EQ(lungo.size(), 129u);  // one unit too long for the whole-address token
  WTokenizer::Indirizzo(lungo, u"", out);
  EXPECT_EQ(out, (std::vector<std::u16string>{locale, dominio, std::u16string(61, u'x'),
                                               std::u16string(62, u'd'), u"it"}));
}

TEST(WTokenizer, StopWordsReplaced) {
  EXPECT_EQ(WTokenizer::VuoteIncorporate().size(), 142u);
  WTokenizer::ImpostaVuote({"Però, ecco"}, {"the"});
  EXPECT_TRUE(WTokenizer::Vuota(u"pero"));
  EXPECT_TRUE(WTokenizer::Vuota(u"ecco"));
  EXPECT_FALSE(WTokenizer::Vuota(u"the"));
  EXPECT_TRUE(WTokenizer::Vuota(u"il"));
  EXPECT_EQ(WTokenizer::Parole(std::string_view("ecco the pero tavolo"), true), (V{"the", "tavolo"}));
  WTokenizer::ImpostaVuote({}, {});
  EXPECT_TRUE(WTokenizer::Vuota(u"the"));
  EXPECT_FALSE(WTokenizer::Vuota(u"ecco"));
}

TEST(WTokenizer, StopWordsSwapBesideSplitters) {
  std::atomic<bool> fine{false};
  std::vector<std::thread> th;
  for (int k = 0; k < 3; ++k)
    th.emplace_back([&] {
      while (!fine) {
        // "ecco" is either a stop word or not; "tavolo" never is; "the" always is here.
        const auto p = WTokenizer::Parole(std::string_view("ecco il tavolo"), true);
        EXPECT_TRUE(p == V{"tavolo"} || p == (V{"ecco", "tavolo"}));
      }
    });
  for (int i = 0; i < 200; ++i) WTokenizer::ImpostaVuote({i % 2 ? "ecco" : ""}, {});
  fine = true;
  for (auto& t : th) t.join();
  WTokenizer::ImpostaVuote({}, {});
}

TEST(WTokenizer, PhraseTest) {
  const std::vector<std::u16string> frase = {u"fattura", u"marzo"};
  EXPECT_TRUE(WTokenizer::ContieneFrase(u"La FATTURA marzo", frase));
  EXPECT_FALSE(WTokenizer::ContieneFrase(u"Fattura di marzo?", frase));
  EXPECT_TRUE(WTokenizer::ContieneFrase(u"qualsiasi", {}));
  EXPECT_FALSE(WTokenizer::ContieneFrase(u"fattura", frase));
  EXPECT_TRUE(WTokenizer::ContieneFrase(u"x fattura fattura marzo", frase));
  const std::vector<std::u16string> cjk = {u"会議", u"議室"};
  EXPECT_TRUE(WTokenizer::ContieneFrase(u"明日、会議室で", cjk));
  EXPECT_FALSE(WTokenizer::ContieneFrase(u"会議の議室", cjk));
}

}  // namespace
