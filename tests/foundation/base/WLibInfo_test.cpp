#include "foundation/base/WLibInfo.h"

#include <gtest/gtest.h>

namespace {

TEST(WLibInfo, VersioneDiUnModulo) {
  struct Caso {
    const char* nome;
    WInfoModulo modulo;
    std::string atteso;
  } casi[] = {
      {"informativa", {"3.2.10", std::array{3, 2, 0}}, "3.2.10"},
      {"metadati tolti", {"3.2.10-beta.1+abc.def", std::nullopt}, "3.2.10-beta.1"},
      {"informativa vuota", {"", std::array{4, 5, 6}}, "4.5.6"},
      {"solo numerica", {std::nullopt, std::array{1, 0, 7}}, "1.0.7"},
      {"nessuna", {std::nullopt, std::nullopt}, "?"},
  };
  for (const auto& c : casi) EXPECT_EQ(WLibInfo::VersioneDi(c.modulo), c.atteso) << c.nome;
  EXPECT_EQ(WLibInfo::Versione(), "3.2.10");
}

}  // namespace
