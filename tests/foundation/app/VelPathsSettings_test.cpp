// The archive folder and the backup set that follow the settings.

#include <gtest/gtest.h>

#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSettings.h"
#include "tests/support/VelTest.h"

// An archive folder that is unset, empty or blank falls back to dati/posta under the profile;
// blank includes Unicode spaces. Any other value is returned unchanged, so outer spaces stay and a
// relative path is not resolved.
TEST(VelPathsSettings, CartellaArchivioEBackup) {
  veltest::CartellaTemporanea dir;
  veltest::VariabileAmbiente profilo("VELASTRO_PROFILO", dir.Percorso().string());
  const std::string p = dir.Percorso().string();
  struct Caso {
    std::optional<std::string> impostata;
    std::string attesa;
  } casi[] = {
      {std::nullopt, p + "/dati/posta"},
      {"", p + "/dati/posta"},
      {"   \t", p + "/dati/posta"},
      {"\xE3\x80\x80", p + "/dati/posta"},  // an ideographic space only
      {" /mia/posta ", " /mia/posta "},      // used exactly as written
      {"relativa", "relativa"},
  };
  for (const auto& c : casi) {
    VelSettings s;
    s.ImpostaCartellaArchivio(c.impostata);
    EXPECT_EQ(VelPaths::CartellaArchivio(s), c.attesa);
  }
  // Fresh settings, so the backup set starts with the default archive folder.
  VelSettings s;
  EXPECT_EQ(VelPaths::Backup(s), (VelPercorsiBackup{p + "/dati/posta", p + "/dati/calendario", p + "/config/settings.json",
                                                    p + "/config/accounts.json", p + "/dati"}));
}
