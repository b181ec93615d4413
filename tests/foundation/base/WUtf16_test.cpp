/*
 * Fixes how UTF-8 strings are measured, cut, decoded, converted and ordered when positions count
 * UTF-16 units instead of bytes. A code point above U+FFFF counts as two units, and no cut may
 * leave half of it. Where two functions must agree, as length with cut or the strict decoder with
 * the lenient one, the same table row goes through both.
 */
#include "foundation/base/WUtf16.h"

#include <gtest/gtest.h>

namespace {

// "a", "é" (2 bytes, 1 unit), "€" (3 bytes, 1 unit), "😀" (4 bytes, 2 units).
const std::string kTesto = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";

TEST(WUtf16, LunghezzaETaglio) {
  struct Caso {
    const char* nome;
    std::string testo;
    // In kTesto the emoji holds units 3 and 4, so a limit of 4 falls inside the pair and keeps the
    // same 6 bytes as a limit of 3, while 5 keeps 10 bytes.
    size_t unita;
    size_t lunghezza;
    std::string atteso;
  } casi[] = {
      {"ascii", "hello", 3, 5, "hel"},
      {"oltre la fine", "hi", 10, 2, "hi"},
      {"zero", "hi", 0, 2, ""},
      {"prima della coppia", kTesto, 3, 6, "a\xC3\xA9\xE2\x82\xAC"},
      {"a meta' coppia: taglia prima", kTesto, 4, 6, "a\xC3\xA9\xE2\x82\xAC"},
      {"coppia intera", kTesto, 5, 6, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"byte non valido conta uno", "a\xFF" "b", 2, 3, "a\xFF"},
      {"sequenza troncata", "a\xE2\x82", 5, 3, "a\xE2\x82"},
  };
  for (const auto& c : casi) {
    EXPECT_EQ(WUtf16::Lunghezza(c.testo), c.lunghezza) << c.nome;
    EXPECT_EQ(WUtf16::Taglia(c.testo, c.unita), c.atteso) << c.nome;
  }
}

TEST(WUtf16, SequenzaRigorosaEProssimo) {
  struct Caso {
    const char* nome;
    std::string testo;
    size_t lunghezza;  // 0: not well-formed
    char32_t cp;
  } casi[] = {
      {"ascii", "a", 1, U'a'},
      {"due byte", "\xC3\xA9", 2, U'\u00E9'},
      {"quattro byte", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"sostituto vero", "\xEF\xBF\xBD", 3, U'\uFFFD'},
      {"troncata", "\xE2\x82", 0, 0},
      {"forma lunga", "\xC0\xAF", 0, 0},
      {"surrogato", "\xED\xA0\x80", 0, 0},
      {"oltre U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"continuazione sola", "\x80", 0, 0},
  };
  for (const auto& c : casi) {
    char32_t cp = 0;
    // The strict reader returns the bytes used, or 0 for a refusal; cp is checked only on success,
    // so its value after a refusal is left open.
    EXPECT_EQ(WUtf16::Sequenza(c.testo, 0, cp), c.lunghezza) << c.nome;
    if (c.lunghezza) {
      EXPECT_EQ(cp, c.cp) << c.nome;
    }
    // The lenient reader agrees: the same code point, or U+FFFD over one byte.
    size_t pos = 0;
    EXPECT_EQ(WUtf16::Prossimo(c.testo, pos), c.lunghezza ? c.cp : U'\uFFFD') << c.nome;
    // A refused sequence still moves pos by one byte, so a loop over bad input always advances:
    // "\xE2\x82" leaves pos at 1, not 2.
    EXPECT_EQ(pos, c.lunghezza ? c.lunghezza : 1u) << c.nome;
  }
}

TEST(WUtf16, Sottostringa) {
  EXPECT_EQ(WUtf16::Sottostringa(kTesto, 1, 2), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(WUtf16::Sottostringa(kTesto, 3), "\xF0\x9F\x98\x80z");
  // Starting inside the pair moves past it.
  EXPECT_EQ(WUtf16::Sottostringa(kTesto, 4), "z");
  EXPECT_EQ(WUtf16::Sottostringa(kTesto, 99), "");
}

TEST(WUtf16, ConversioniEValidita) {
  std::u16string u = WUtf16::DaUtf8(kTesto);
  ASSERT_EQ(u.size(), 6u);
  // U+1F600 less 0x10000 is 0xF600: its top ten bits, 0x3D, give 0xD83D and the low ten, 0x200,
  // give 0xDE00.
  EXPECT_EQ(u[3], 0xD83D);
  EXPECT_EQ(u[4], 0xDE00);
  EXPECT_EQ(WUtf16::AUtf8(u), kTesto);
  // A lone surrogate has no UTF-8 form, so it becomes U+FFFD and does not survive a round trip.
  EXPECT_EQ(WUtf16::AUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  EXPECT_TRUE(WUtf16::Valido(kTesto));
  for (std::string cattivo : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE2\x82"})
    EXPECT_FALSE(WUtf16::Valido(cattivo)) << cattivo.size();
  // The literal is split because "\xFFb" would read the b as another hex digit.
  EXPECT_EQ(WUtf16::Ripulisci("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(WUtf16, OrdineOrdinaleInUnitaUtf16) {
  // U+FF21 sorts after U+1F600 in UTF-16 order (0xFF21 > 0xD83D), unlike in UTF-8 byte order.
  std::string ff21 = "\xEF\xBC\xA1", emoji = "\xF0\x9F\x98\x80";
  EXPECT_GT(WUtf16::Confronta(ff21, emoji), 0);
  EXPECT_LT(ff21.compare(emoji), 0);
  EXPECT_LT(WUtf16::Confronta("abc", "abd"), 0);
  EXPECT_LT(WUtf16::Confronta("ab", "abc"), 0);
  EXPECT_EQ(WUtf16::Confronta("abc", "abc"), 0);
  EXPECT_LT(WUtf16::Confronta("Z", "a"), 0);
}

}  // namespace
