#include "foundation/base/WLibInfo.h"

#include <gtest/gtest.h>

namespace {

TEST(WLibInfo, VersioneDiUnModulo) {
  // The table holds only trivially destructible values (an absent text is nullptr); each module is
  // built in the loop.
  struct Caso {
    const char* nome;
    const char* informativa;
    std::optional<std::array<int, 3>> numerica;
    const char* atteso;
  };
  const Caso casi[] = {
      {"informativa", "3.2.10", std::array{3, 2, 0}, "3.2.10"},
      {"metadati tolti", "3.2.10-beta.1+abc.def", std::nullopt, "3.2.10-beta.1"},
      {"informativa vuota", "", std::array{4, 5, 6}, "4.5.6"},
      {"solo numerica", nullptr, std::array{1, 0, 7}, "1.0.7"},
      {"nessuna", nullptr, std::nullopt, "?"},
  };
  for (const auto& c : casi) {
    WInfoModulo modulo;
    if (c.informativa) modulo.Informativa = c.informativa;
    modulo.Numerica = c.numerica;
    EXPECT_EQ(WLibInfo::VersioneDi(modulo), c.atteso) << c.nome;
  }
  EXPECT_EQ(WLibInfo::Versione(), "3.2.10");
}

}  // namespace
