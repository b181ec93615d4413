/*
 * Checks how environment variables decide the config and data folders, and how version strings are
 * chosen and shown. For the folders, a non-empty profile wins over the XDG variables, which win
 * over HOME, which wins over the home in the password database. Each case sets all four variables,
 * so the caller's environment cannot leak into a result.
 */
#include "foundation/app/VelPaths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/app/VelInfo.h"
#include "tests/support/VelTest.h"

namespace {

using Valore = std::optional<std::string>;

TEST(VelPaths, TabellaDelleVariabili) {
  veltest::CartellaTemporanea lavoro;
  const std::string cwd = lavoro.Percorso().string();
  const passwd* voce = getpwuid(getuid());
  ASSERT_NE(voce, nullptr);
  // Copied at once, because getpwuid returns storage that a later call may overwrite.
  const std::string casaDiSistema = voce->pw_dir;

  struct Caso {
    const char* nome;
    Valore profilo, xdgConfig, xdgDati, home;
    Valore attesoProfilo;
    std::string attesaConfig, attesiDati;
  } casi[] = {
      {"profilo assoluto", "/srv/prof", "/x/conf", "/x/dati", "/home/u",
       "/srv/prof", "/srv/prof/config", "/srv/prof/dati"},
      {"profilo relativo", "prof/uno/../due", std::nullopt, std::nullopt, "/home/u",
       cwd + "/prof/due", cwd + "/prof/due/config", cwd + "/prof/due/dati"},
      {"profilo vuoto ignorato", "", std::nullopt, std::nullopt, "/home/u",
       std::nullopt, "/home/u/.config/Velastro", "/home/u/.local/share/Velastro"},
      {"xdg assoluti", std::nullopt, "/x/conf", "/x/dati", "/home/u",
       std::nullopt, "/x/conf/Velastro", "/x/dati/Velastro"},
      {"xdg relativi ignorati", std::nullopt, "conf", "dati", "/home/u",
       std::nullopt, "/home/u/.config/Velastro", "/home/u/.local/share/Velastro"},
      {"xdg vuoti ignorati", std::nullopt, "", "", "/home/u",
       std::nullopt, "/home/u/.config/Velastro", "/home/u/.local/share/Velastro"},
      {"home assente", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, casaDiSistema + "/.config/Velastro", casaDiSistema + "/.local/share/Velastro"},
      {"home vuota", std::nullopt, std::nullopt, std::nullopt, "",
       std::nullopt, casaDiSistema + "/.config/Velastro", casaDiSistema + "/.local/share/Velastro"},
  };
  const auto prima = std::filesystem::current_path();
  // A relative profile is resolved against the current folder: prof/uno/../due becomes prof/due
  // below it, though neither folder exists.
  std::filesystem::current_path(lavoro.Percorso());
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    // An empty optional stands for an absent variable, which is a separate case from an empty
    // string.
    veltest::VariabileAmbiente p("VELASTRO_PROFILO", c.profilo);
    veltest::VariabileAmbiente xc("XDG_CONFIG_HOME", c.xdgConfig);
    veltest::VariabileAmbiente xd("XDG_DATA_HOME", c.xdgDati);
    veltest::VariabileAmbiente h("HOME", c.home);
    EXPECT_EQ(VelPaths::Profilo(), c.attesoProfilo);
    EXPECT_EQ(VelPaths::CartellaConfig(), c.attesaConfig);
    EXPECT_EQ(VelPaths::CartellaDatiPredefinita(), c.attesiDati);
  }
  std::filesystem::current_path(prima);
}

TEST(VelInfo, VersioneEFormaLeggibile) {
  struct Caso {
    std::string versione, leggibile;
  } casi[] = {
      {"1.0.0-beta.15", "1.0.0 beta 15"},
      {"1.2.3-rc.1.2", "1.2.3 rc 1 2"},
      {"1.2.3-rc-1", "1.2.3 rc-1"},
      {"1.2.3", "1.2.3"},
      {"", ""},
  };
  // The first hyphen and the dots after it become spaces; later hyphens stay, so rc-1 is kept
  // whole.
  for (const auto& c : casi) EXPECT_EQ(VelInfo::Leggibile(c.versione), c.leggibile) << c.versione;

  struct Build {
    std::string prodotto, numerica, atteso;
  } build[] = {
      {"1.0.0-beta.15", "1.0.0", "1.0.0-beta.15"},
      {"1.0.0-beta.15+sha.5114f85", "1.0.0", "1.0.0-beta.15"},
      {"", "2.3.4", "2.3.4"},
      {"", "", "0.0.0"},
  };
  // The product version wins, cut at the plus sign; if it is empty the numeric one is used, and
  // 0.0.0 if both are.
  for (const auto& b : build) EXPECT_EQ(VelInfo::VersioneDa(b.prodotto, b.numerica), b.atteso) << b.prodotto;

  // This build's version.
  EXPECT_EQ(VelInfo::Versione(), "1.0.0-beta.15");
  // The same version is written out in the banner test of VelLog_test.cpp, so a version change has
  // to touch both.
  EXPECT_EQ(VelInfo::Leggibile(VelInfo::Versione()), "1.0.0 beta 15");
}

}  // namespace
