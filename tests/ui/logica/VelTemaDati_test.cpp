#include "ui/logica/VelTemaDati.h"

#include <gtest/gtest.h>

namespace VelTemaDatiTest {

TEST(VelTemaDati, KeysInOrderWithBothVariants) {
  const auto& k = VelTemaDati::Chiavi();
  EXPECT_STREQ(k[0].Nome, "VelSfondo");
  EXPECT_STREQ(k[7].Nome, "VelAccount");
  EXPECT_EQ(VelTemaDati::Colore("VelTesto", false), "#1E2A36");
  EXPECT_EQ(VelTemaDati::Colore("VelTesto", true), "#E8EAED");
  EXPECT_EQ(VelTemaDati::Colore("VelNessuno", true), std::nullopt);
}

TEST(VelTemaDati, NamesAndCycle) {
  EXPECT_EQ(VelTemaDati::Nome(1), "Chiaro");
  EXPECT_EQ(VelTemaDati::Nome(2), "Scuro");
  EXPECT_EQ(VelTemaDati::Nome(0), "Automatico");
  EXPECT_EQ(VelTemaDati::Nome(5), "Automatico");
  EXPECT_EQ(VelTemaDati::Successivo(0), 1);
  EXPECT_EQ(VelTemaDati::Successivo(1), 2);
  EXPECT_EQ(VelTemaDati::Successivo(2), 0);
  EXPECT_EQ(VelTemaDati::Successivo(7), 0);
}

TEST(VelTemaDati, DefinedLabelsFirstInSettingsOrderThenUnknownInGrey) {
  const std::vector<VelEtichetta> definizioni{
      {"$label1", std::string("Importante"), "#E03131"}, {"lavoro", std::nullopt, "#1971C2"}, {"casa", {}, "#2F9E44"}};
  const auto r = VelTemaDati::Etichette({"Lavoro", "$label1", "viaggi"}, definizioni);
  const std::vector<VelEtichettaMostrata> atteso{
      {"Importante", "#E03131"}, {"lavoro", "#1971C2"}, {"viaggi", "#868E96"}};
  EXPECT_EQ(r, atteso);
  EXPECT_TRUE(VelTemaDati::Etichette({}, definizioni).empty());
}

TEST(VelTemaDati, ContrastOfTheAccessibilityGuidelines) {
  EXPECT_DOUBLE_EQ(VelTemaDati::Contrasto("#000000", "#FFFFFF"), 21.0);
  EXPECT_DOUBLE_EQ(VelTemaDati::Contrasto("#FFFFFF", "#000000"), 21.0);
  EXPECT_DOUBLE_EQ(VelTemaDati::Contrasto("#777777", "#777777"), 1.0);
  // Reference values: #767676 is the lightest grey with 4.5:1 on white, #959595 has 3:1.
  EXPECT_NEAR(VelTemaDati::Contrasto("#767676", "#ffffff"), 4.54, 0.01);
  EXPECT_NEAR(VelTemaDati::Contrasto("#959595", "#FFFFFF"), 3.0, 0.01);
  EXPECT_DOUBLE_EQ(VelTemaDati::Luminanza("rosso"), 0.0);
  EXPECT_DOUBLE_EQ(VelTemaDati::Luminanza("#GG0000"), 0.0);
}

}  // namespace VelTemaDatiTest
