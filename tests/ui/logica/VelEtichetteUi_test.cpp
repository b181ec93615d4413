/*
 * Checks how the label settings edit their list: adding, numbering, renaming, recolouring, moving
 * and removing. The functions change the vector in place, and those that take a position return
 * false when it is out of range. Because of this, the steps within a test build on each other and
 * their order matters, while each test starts from its own list.
 */
#include "ui/logica/VelEtichetteUi.h"

#include <gtest/gtest.h>

namespace veletichetteui_test {

using E = VelEtichetteUi;

TEST(VelEtichetteUi, NewLabelsWalkThePaletteModuloTwelve) {
  auto l = VelEtichette::Predefinite();
  ASSERT_EQ(l.size(), 6u);
  E::Aggiungi(l, "  Viaggi ");
  // Six labels before it: the palette's entry 6, counted from 0.
  EXPECT_EQ(l.back(), (VelEtichetta{"viaggi", "Viaggi", "#1098AD"}));
  // The list holds 7 to 13 labels before these additions, so the colours are palette entries 7 to
  // 11, then 0 and 1 after the wrap at twelve.
  const std::vector<std::string> attesi = {"#4C6EF5", "#7048E8", "#9C36B5", "#868E96", "#5C3D2E", "#E5484D", "#C2255C"};
  for (const auto& colore : attesi) {
    E::Aggiungi(l, "Viaggi");
    EXPECT_EQ(l.back().Colore, colore) << l.size();
  }
  EXPECT_EQ(l.size(), 14u);
  // Names may repeat but keys may not: the first Viaggi took "viaggi", and the seven after it get
  // a numbered suffix, ending at 8.
  EXPECT_EQ(l.back().Chiave, "viaggi_8");
  EXPECT_EQ(E::ColoreNuova(24), "#E5484D");
  EXPECT_EQ(E::ColoreNuova(23), "#5C3D2E");
}

TEST(VelEtichetteUi, RowsNumberedOnlyForTheFirstNine) {
  EXPECT_EQ(E::Numero(0), "1");
  EXPECT_EQ(E::Numero(8), "9");
  EXPECT_EQ(E::Numero(9), "");
  EXPECT_EQ(E::Numero(11), "");
}

// The outer optional tells whether anything must be stored, the inner one what: a name, or empty
// to drop the custom name and return to the default.
TEST(VelEtichetteUi, RenameStoresOnlyARealChange) {
  using N = std::optional<std::optional<std::string>>;
  const VelEtichetta classica{"$label1", std::nullopt, "#E5484D"};
  const VelEtichetta nominata{"$label1", "Urgentissimo", "#E5484D"};
  const VelEtichetta estranea{"nonjunk", std::nullopt, "#868E96"};
  struct Caso {
    VelEtichetta etichetta;
    std::string testo;
    N atteso;
  };
  const std::vector<Caso> casi = {
      {classica, "Importante", std::nullopt},          // the default name shown, unchanged
      {classica, "  Importante ", std::nullopt},       // trimmed first
      {classica, "", std::nullopt},                    // cleared: still no name
      {classica, "Capo", N(std::optional<std::string>("Capo"))},
      {classica, "importante", N(std::optional<std::string>("importante"))},  // ordinal comparison
      {nominata, "Urgentissimo", std::nullopt},
      {nominata, "Importante", N(std::optional<std::string>())},  // back to the default
      {nominata, "   ", N(std::optional<std::string>())},
      // A keyword without a default name shows itself; leaving it stores it as the name.
      {estranea, "nonjunk", N(std::optional<std::string>("nonjunk"))},
      {estranea, "", std::nullopt},
  };
  for (const auto& c : casi) EXPECT_EQ(E::NuovoNome(c.etichetta, c.testo), c.atteso) << c.etichetta.Chiave << "/" << c.testo;
}

TEST(VelEtichetteUi, ListSteps) {
  // The keys "a" and "A" differ only in case, which the removal at the end relies on.
  std::vector<VelEtichetta> l = {{"a", std::nullopt, "#000000"}, {"b", "B", "#111111"}, {"A", std::nullopt, "#222222"}};
  EXPECT_TRUE(E::Ricolora(l, 1, "#FAB005"));
  EXPECT_EQ(l[1].Colore, "#FAB005");
  EXPECT_FALSE(E::Ricolora(l, 3, "#FAB005"));
  EXPECT_TRUE(E::Rinomina(l, 0, "Primo"));
  EXPECT_FALSE(E::Rinomina(l, -1, "x"));
  // The last argument is an offset, not a target position: the first label goes down one place and
  // trades with "b".
  EXPECT_TRUE(E::Sposta(l, 0, 1));
  EXPECT_EQ(l[1].Nome, "Primo");
  EXPECT_FALSE(E::Sposta(l, 0, -1));
  EXPECT_FALSE(E::Sposta(l, 2, 1));
  E::AggiungiChiave(l, "$Forwarded");
  EXPECT_EQ(l.back(), (VelEtichetta{"$Forwarded", std::nullopt, "#868E96"}));
  // Definitions differing only in letter case go together.
  E::Togli(l, "a");
  // One call removed both "a" and "A", leaving "b" and "$Forwarded".
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].Chiave, "b");
  E::Togli(l, "$FORWARDED");
  EXPECT_EQ(l.size(), 1u);
}

}  // namespace veletichetteui_test
