/*
 * Tests the desktop entry that starts a program at log-in. The text functions are checked first
 * against tables: ParteDesktop quotes one part of the command and FileDesktop builds the whole
 * entry from such parts. An object is then taken through installing, reading back and removing its
 * file. Bad names are refused by an exception from the constructor, while Installa reports failure
 * by returning false and filling the reason.
 */
#include "foundation/base/WAvvioAccesso.h"

#include <gtest/gtest.h>

#include "foundation/base/WErrore.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

TEST(AvvioAccesso, ExecPartTable) {
  struct Caso {
    std::string parte, scritta;
  };
  const std::vector<Caso> casi = {
      {"/usr/bin/velastro", "/usr/bin/velastro"},
      {"--accesso", "--accesso"},
      {"/home/\xc3\xa8/Velastro", "/home/\xc3\xa8/Velastro"},
      {"/opt/My App/Velastro", "\"/opt/My App/Velastro\""},
      {"/opt/a$b/Velastro", "\"/opt/a\\\\$b/Velastro\""},
      {"50%", "50%%"},
      {"%u", "%%u"},
      {"50% off", "\"50%% off\""},
      {"", "\"\""},
      {"a\"b", "\"a\\\\\"b\""},
      {"a`b", "\"a\\\\`b\""},
      {"a\\b", "\"a\\\\\\\\b\""},
      {"a\nb", "\"a\\nb\""},
      {"a'b", "\"a'b\""},
      {"~/x", "\"~/x\""},
      {"a\tb", "\"a\\tb\""},
      {"a;b|c&d", "\"a;b|c&d\""},
      {"<>*?#()", "\"<>*?#()\""},
      {"=+,:@", "=+,:@"},
  };
  for (const auto& c : casi) EXPECT_EQ(WAvvioAccesso::ParteDesktop(c.parte), c.scritta) << c.parte;
}

TEST(AvvioAccesso, EntryText) {
  EXPECT_EQ(WAvvioAccesso::FileDesktop("Velastro", "/usr/lib/velastro/Velastro", {"--accesso"}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Velastro\n"
            "Exec=/usr/lib/velastro/Velastro --accesso\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(WAvvioAccesso::FileDesktop("A", "/opt/My $App/A", {"50%", ""}),
            "[Desktop Entry]\nType=Application\nName=A\n"
            "Exec=\"/opt/My \\\\$App/A\" 50%% \"\"\n"
            "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
}

TEST(AvvioAccesso, NamesTable) {
  // Letters and digits of other scripts are accepted, such as the Arabic-Indic three in the last
  // name, while the euro sign below is refused.
  for (std::string ok : {"Velastro", "a-b.c_d", "Caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "x\xd9\xa3"}) {
    EXPECT_NO_THROW(WAvvioAccesso(ok, "/tmp")) << ok;
  }
  try {
    WAvvioAccesso("", "/tmp");
    // Reached only if the constructor accepts the name.
    ADD_FAILURE();
  } catch (const WArgomentoNonValido& e) {
    EXPECT_EQ(e.Messaggio(), "empty name for a login item");
  }
  for (std::string ko : {"con spazio", "a/b", "a\\b", "\xff", "a+b", "\xe2\x82\xac"}) {
    try {
      WAvvioAccesso(ko, "/tmp");
      ADD_FAILURE() << ko;
    } catch (const WArgomentoNonValido& e) {
      EXPECT_EQ(e.Messaggio(), "bad name for a login item: '" + ko + "'");
    }
  }
}

TEST(AvvioAccesso, InstallReadRemove) {
  veltest::CartellaTemporanea tmp;
  WAvvioAccesso v("Velastro", tmp / "config" / "autostart");
  EXPECT_EQ(v.Dove(), tmp / "config" / "autostart" / "Velastro.desktop");
  // No file gives nullopt, whereas a file without a usable Exec line gives an empty string further
  // down.
  EXPECT_EQ(v.Comando(), std::nullopt);
  // Starts non-empty to show that a successful install clears it.
  std::string ragione = "x";
  ASSERT_TRUE(v.Installa("/opt/My App/Velastro", {"--accesso"}, ragione));
  EXPECT_EQ(ragione, "");
  EXPECT_EQ(v.Comando(), "\"/opt/My App/Velastro\" --accesso");
  // A second write replaces the whole entry.
  ASSERT_TRUE(v.Installa("/usr/bin/Velastro", {"--accesso"}, ragione));
  EXPECT_EQ(veltest::LeggiFile(v.Dove()), WAvvioAccesso::FileDesktop("Velastro", "/usr/bin/Velastro", {"--accesso"}));
  // Exec line with a carriage return, then without an Exec line at all.
  veltest::ScriviFile(v.Dove(), "[Desktop Entry]\r\nExec=/x/y --accesso\r\r\nName=V\r\n");
  EXPECT_EQ(v.Comando(), "/x/y --accesso");
  // None of these lines counts: the key must stand at the very start of the line, in this exact
  // case and followed by "=".
  veltest::ScriviFile(v.Dove(), "[Desktop Entry]\n exec=/a\n Exec=/b\nExecX\n");
  EXPECT_EQ(v.Comando(), "");
  ASSERT_TRUE(v.Togli(ragione));
  EXPECT_FALSE(fs::exists(v.Dove()));
  EXPECT_TRUE(v.Togli(ragione));  // nothing to remove is fine
  EXPECT_EQ(ragione, "");
}

// A regular file in the middle of the path makes creating the folder fail even for root, which a
// permission change would not.
TEST(AvvioAccesso, InstallIntoAFileInsteadOfAFolderFails) {
  veltest::CartellaTemporanea tmp;
  veltest::ScriviFile(tmp / "file", "non una cartella");
  WAvvioAccesso v("Velastro", tmp / "file" / "autostart");
  std::string ragione;
  EXPECT_FALSE(v.Installa("/usr/bin/Velastro", {"--accesso"}, ragione));
  EXPECT_FALSE(ragione.empty());
  EXPECT_EQ(v.Comando(), std::nullopt);
}

TEST(AvvioAccesso, ConfigXdgTable) {
  veltest::VariabileAmbiente home("HOME", "/home/anna");
  struct Caso {
    std::optional<std::string> xdg;
    std::string atteso;
  };
  // Empty, blank and relative values are treated like an unset variable; only an absolute path
  // replaces the default under HOME.
  const std::vector<Caso> casi = {
      {std::nullopt, "/home/anna/.config"},
      {"", "/home/anna/.config"},
      {"   ", "/home/anna/.config"},
      {"/altrove/cfg", "/altrove/cfg"},
      {"relativa/cfg", "/home/anna/.config"},
  };
  for (const auto& c : casi) {
    veltest::VariabileAmbiente x("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(WAvvioAccesso::ConfigXdg(), c.atteso) << c.xdg.value_or("<unset>");
  }
  veltest::VariabileAmbiente x("XDG_CONFIG_HOME", "/cfg");
  // Without a folder argument the constructor uses the autostart folder below ConfigXdg.
  EXPECT_EQ(WAvvioAccesso("Velastro").Dove(), "/cfg/autostart/Velastro.desktop");
}
