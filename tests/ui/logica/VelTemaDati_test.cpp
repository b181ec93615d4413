/*
 * Checks the data behind the light and dark themes, kept apart from any widget. The colour table
 * gives each key a light and a dark variant, and the theme number cycles through automatic, light
 * and dark. For the automatic choice, ScuroAutomatico weighs the desktop's preference, the GTK
 * theme name and the palette, and the two TemaGtk readers obtain that name from a settings file or
 * from gsettings output. Label display and the contrast formula complete the set.
 */
#include "ui/logica/VelTemaDati.h"

#include <gtest/gtest.h>

namespace VelTemaDatiTest {

TEST(VelTemaDati, KeysInOrderWithBothVariants) {
  const auto& k = VelTemaDati::Chiavi();
  EXPECT_STREQ(k[0].Nome, "VelSfondo");
  EXPECT_STREQ(k[7].Nome, "VelAccount");
  // The second argument selects the dark variant; a key that is not in the table gives no colour
  // rather than a default.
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
  // An unknown number restarts at automatic. A bare (7 + 1) % 3 would give 2, so the range has to
  // be checked before stepping.
  EXPECT_EQ(VelTemaDati::Successivo(7), 0);
}

TEST(VelTemaDati, DefinedLabelsFirstInSettingsOrderThenUnknownInGrey) {
  const std::vector<VelEtichetta> definizioni{
      {"$label1", std::string("Importante"), "#E03131"}, {"lavoro", std::nullopt, "#1971C2"}, {"casa", {}, "#2F9E44"}};
  // The message's labels arrive in another order and case: "Lavoro" matches the definition
  // "lavoro". The definition has no name, so its keyword is shown as written there. "casa" is
  // defined but not on the message, so it is left out, and "viaggi" has no definition and ends up
  // last in grey.
  const auto r = VelTemaDati::Etichette({"Lavoro", "$label1", "viaggi"}, definizioni);
  const std::vector<VelEtichettaMostrata> atteso{
      {"Importante", "#E03131"}, {"lavoro", "#1971C2"}, {"viaggi", "#868E96"}};
  EXPECT_EQ(r, atteso);
  EXPECT_TRUE(VelTemaDati::Etichette({}, definizioni).empty());
}

TEST(VelTemaDati, ContrastOfTheAccessibilityGuidelines) {
  // The ratio is (lighter + 0.05) / (darker + 0.05): 1.05 / 0.05 = 21 for white and black. The
  // order of the arguments does not matter, and equal colours give 1.
  EXPECT_DOUBLE_EQ(VelTemaDati::Contrasto("#000000", "#FFFFFF"), 21.0);
  EXPECT_DOUBLE_EQ(VelTemaDati::Contrasto("#FFFFFF", "#000000"), 21.0);
  EXPECT_DOUBLE_EQ(VelTemaDati::Contrasto("#777777", "#777777"), 1.0);
  // Reference values: #767676 is the lightest grey with 4.5:1 on white, #959595 has 3:1.
  EXPECT_NEAR(VelTemaDati::Contrasto("#767676", "#ffffff"), 4.54, 0.01);
  EXPECT_NEAR(VelTemaDati::Contrasto("#959595", "#FFFFFF"), 3.0, 0.01);
  // Text that is not a hex colour counts as luminance 0, the same as black, instead of failing.
  EXPECT_DOUBLE_EQ(VelTemaDati::Luminanza("rosso"), 0.0);
  EXPECT_DOUBLE_EQ(VelTemaDati::Luminanza("#GG0000"), 0.0);
}

TEST(VelTemaDati, TheAutomaticAppearanceFollowsTheDesktopsPreferenceThenItsGtkTheme) {
  struct Caso {
    const char* nome;
    std::optional<uint32_t> schema;
    std::optional<std::string> gtk;
    bool palette;
    bool scuro;
  };
  // Sources are asked in order, and the first that says something decides. Preference 1 means dark
  // and 2 light; 0, other numbers and no value pass the question on. A GTK name decides in both
  // directions, so "Breeze" gives light even over a dark palette. It means dark when it ends in
  // "-dark" or ":dark", in any case. The palette is used when there is no name or an empty one.
  const Caso casi[] = {
      {"the preference for dark beats a light GTK theme", 1u, "Adwaita", false, true},
      {"the preference for light beats a dark GTK theme", 2u, "Adwaita-dark", true, false},
      {"no preference: the GTK name decides", 0u, "Adwaita-dark", false, true},
      {"no preference, a light GTK name beats a dark palette", 0u, "Breeze", true, false},
      {"no portal: the name, ignoring case", std::nullopt, "Yaru-DARK", false, true},
      {"GTK_THEME's variant form", std::nullopt, "Adwaita:dark", false, true},
      {"a name that only contains dark is light", std::nullopt, "darkness-blue", false, false},
      {"an unknown value is no preference", 7u, std::nullopt, true, true},
      {"nothing known: the palette", std::nullopt, std::nullopt, false, false},
      {"an empty name is no name", std::nullopt, "", true, true},
  };
  for (const auto& c : casi)
    EXPECT_EQ(VelTemaDati::ScuroAutomatico(c.schema, c.gtk, c.palette), c.scuro) << c.nome;
}

TEST(VelTemaDati, GtkThemeNamesFromSettingsFilesAndGsettings) {
  // Spaces around "=" are optional, and further keys in the group do not disturb the name.
  EXPECT_EQ(VelTemaDati::TemaGtkDaIni("[Settings]\ngtk-theme-name = Adwaita-dark\ngtk-font-name=Cantarell 11\n"),
            "Adwaita-dark");
  // Windows line ends must not stay attached to the name. The separate dark flag is folded into it
  // as the suffix ":dark", the form ScuroAutomatico recognises.
  EXPECT_EQ(VelTemaDati::TemaGtkDaIni("[Settings]\r\ngtk-theme-name=Arc\r\ngtk-application-prefer-dark-theme=true\r\n"),
            "Arc:dark");
  // The flag alone yields a suffix with no name before it, which is still enough to mean dark; the
  // value 0 further down yields nothing.
  EXPECT_EQ(VelTemaDati::TemaGtkDaIni("[Settings]\ngtk-application-prefer-dark-theme=1\n"), ":dark");
  // Another group, a comment, an empty value: no name.
  EXPECT_EQ(VelTemaDati::TemaGtkDaIni("[Altro]\ngtk-theme-name=Nero-dark\n"), std::nullopt);
  EXPECT_EQ(VelTemaDati::TemaGtkDaIni("[Settings]\n# gtk-theme-name=Nero-dark\ngtk-theme-name=\n"), std::nullopt);
  EXPECT_EQ(VelTemaDati::TemaGtkDaIni("[Settings]\ngtk-application-prefer-dark-theme=0\n"), std::nullopt);
  EXPECT_EQ(VelTemaDati::TemaGtkDaGsettings("'Adwaita-dark'\n"), "Adwaita-dark");
  // An answer counts only when wrapped in single quotes, which are then removed. An error message
  // has none, and a lone quote is not a pair, so neither is taken for a theme name.
  EXPECT_EQ(VelTemaDati::TemaGtkDaGsettings("No such schema \u201corg.gnome.desktop.interface\u201d\n"), std::nullopt);
  EXPECT_EQ(VelTemaDati::TemaGtkDaGsettings("'"), std::nullopt);
  EXPECT_EQ(VelTemaDati::TemaGtkDaGsettings(""), std::nullopt);
}

}  // namespace VelTemaDatiTest
