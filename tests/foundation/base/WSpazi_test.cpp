// The two trims: WRifila for text meant for people (Unicode white space, code points never split,
// invalid bytes kept) and WAscii::Rifila for protocol words (ASCII white space only).

#include <gtest/gtest.h>

#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"

namespace {

struct CasoSpazi {
  std::string_view nome, testo, unicode, ascii;
};

TEST(Rifila, Tabella) {
  const CasoSpazi casi[] = {
      {"vuoto", "", "", ""},
      {"solo spazi", " \t\r\n\v\f", "", ""},
      {"nulla da togliere", "a b", "a b", "a b"},
      {"spazi ASCII ai due capi", "\t a b \r\n", "a b", "a b"},
      {"NBSP e spazio ideografico", "\xC2\xA0" "a\xE3\x80\x80", "a", "\xC2\xA0" "a\xE3\x80\x80"},
      {"NEL, U+2009 e U+205F", "\xC2\x85\xE2\x80\x89x\xE2\x81\x9F", "x", "\xC2\x85\xE2\x80\x89x\xE2\x81\x9F"},
      {"U+200B non è spazio", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"byte non validi restano", "\xFF x \xC2", "\xFF x \xC2", "\xFF x \xC2"},
      {"separatori ASCII 1C-1F restano", "\x1Fx\x1C", "\x1Fx\x1C", "\x1Fx\x1C"},
  };
  for (const auto& c : casi) {
    EXPECT_EQ(WRifila(c.testo), c.unicode) << c.nome;
    EXPECT_EQ(WAscii::Rifila(c.testo), c.ascii) << c.nome;
  }
  static_assert(WAscii::Rifila("  a ") == "a");
}

}  // namespace
