/*
 * Checks the desktop entry that starts the program at login: writing and removing it, bringing it
 * up to date with the executable's path, and the line logged on a change or a failure. The fixture
 * points the profile at a temporary folder, so the entry is looked for there, and gathers the log
 * lines in a list. The last test stands apart and opens ICU converters after the start-up
 * initialisation.
 */
#include "foundation/app/VelAvvioAccesso.h"

#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <vector>

#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

class AvvioVelastro : public ::testing::Test {
 protected:
  veltest::CartellaTemporanea tmp;
  // Takes its value from tmp and so must stay declared after it.
  veltest::VariabileAmbiente profilo{"VELASTRO_PROFILO", tmp.Percorso().native()};
  fs::path voce = tmp / "config" / "autostart" / "Velastro.desktop";
  std::vector<std::string> righe;
  // The callback holds this fixture's address, so it must not be called after the test. It copies
  // each text, since a string_view does not own its characters.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view t) { righe.emplace_back(t); };
  }
};

}  // namespace

TEST_F(AvvioVelastro, ProfileKeepsItsOwnEntry) {
  EXPECT_EQ(VelAvvioAccesso::Voce().Dove(), voce);
  std::string ragione;
  ASSERT_TRUE(VelAvvioAccesso::Imposta(true, ragione, "/opt/Velastro/Velastro"));
  EXPECT_EQ(veltest::LeggiFile(voce),
            WAvvioAccesso::FileDesktop("Velastro", "/opt/Velastro/Velastro", {"--accesso"}));
  ASSERT_TRUE(VelAvvioAccesso::Imposta(false, ragione, "/opt/Velastro/Velastro"));
  EXPECT_FALSE(fs::exists(voce));
  // An explicit nullopt means the path could not be found, and turning on then fails with a
  // reason. Leaving the argument out, as below, makes the code look up the running program.
  EXPECT_FALSE(VelAvvioAccesso::Imposta(true, ragione, std::nullopt));
  EXPECT_EQ(ragione, "program path unknown");
  // The real one: this test program.
  ASSERT_TRUE(VelAvvioAccesso::Imposta(true, ragione));
  EXPECT_NE(VelAvvioAccesso::Voce().Comando()->find(*VelAvvioAccesso::Eseguibile()), std::string::npos);
}

TEST_F(AvvioVelastro, AlignTable) {
  struct Caso {
    const char* nome;
    bool impostazione;
    std::optional<std::string> prima;  // entry text before, nullopt = none
    bool riscritta;
  };
  const std::string exe = "/opt/Velastro/Velastro";
  // An entry is rewritten only when the setting is on and its path differs beyond letter case. The
  // "other case" row also lacks "--accesso" and still stays, so the arguments are not compared.
  // With the setting off, even a stale entry is left alone.
  const std::vector<Caso> casi = {
      {"off, no entry", false, std::nullopt, false},
      {"off, stale entry stays", false, WAvvioAccesso::FileDesktop("Velastro", "/old/Velastro", {"--accesso"}), false},
      {"on, no entry", true, std::nullopt, true},
      {"on, same path", true, WAvvioAccesso::FileDesktop("Velastro", exe, {"--accesso"}), false},
      {"on, same path other case", true, WAvvioAccesso::FileDesktop("Velastro", "/OPT/velastro/VELASTRO", {}), false},
      {"on, moved executable", true, WAvvioAccesso::FileDesktop("Velastro", "/old/Velastro", {"--accesso"}), true},
      {"on, no Exec line", true, std::string("[Desktop Entry]\n"), true},
  };
  for (const auto& c : casi) {
    // The rows share one entry and one log, so both are cleared first; removing a file that does
    // not exist is no error.
    fs::remove(voce);
    righe.clear();
    fs::create_directories(voce.parent_path());
    if (c.prima) veltest::ScriviFile(voce, *c.prima);
    VelAvvioAccesso::Allinea(c.impostazione, exe, Sink());
    if (c.riscritta) {
      EXPECT_EQ(veltest::LeggiFile(voce), WAvvioAccesso::FileDesktop("Velastro", exe, {"--accesso"})) << c.nome;
      EXPECT_EQ(righe, std::vector<std::string>{"avvio all'accesso: voce aggiornata (" + voce.native() + ")"})
          << c.nome;
    } else {
      EXPECT_EQ(fs::exists(voce), c.prima.has_value()) << c.nome;
      if (c.prima) {
        EXPECT_EQ(veltest::LeggiFile(voce), *c.prima) << c.nome;
      }
      EXPECT_TRUE(righe.empty()) << c.nome;
    }
  }
  // Without an executable path nothing happens.
  fs::remove(voce);
  VelAvvioAccesso::Allinea(true, std::nullopt, Sink());
  EXPECT_FALSE(fs::exists(voce));
}

TEST_F(AvvioVelastro, AlignLogsTheReasonOfAFailure) {
  // The autostart folder's place is taken by a file.
  fs::create_directories(tmp / "config");
  // A folder cannot be made where a file of that name stands, so writing the entry must fail.
  veltest::ScriviFile(tmp / "config" / "autostart", "occupato");
  VelAvvioAccesso::Allinea(true, "/opt/Velastro/Velastro", Sink());
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].rfind("avvio all'accesso non aggiornato: ", 0), 0u) << righe[0];
  // Longer than the prefix alone: a reason must follow, whatever its wording.
  EXPECT_GT(righe[0].size(), std::string("avvio all'accesso non aggiornato: ").size());
}

TEST(Avvio, InitMakesLegacyCodePagesAvailable) {
  VelAvvio::Init();
  // The second call shows that repeating the initialisation does no harm.
  VelAvvio::Init();
  for (const char* nome : {"windows-1252", "windows-1251", "Shift_JIS", "GB2312", "EUC-KR", "Big5", "KOI8-R"}) {
    UErrorCode e = U_ZERO_ERROR;
    UConverter* c = ucnv_open(nome, &e);
    // U_SUCCESS also holds for ICU warnings, so the pointer is checked as well.
    EXPECT_TRUE(U_SUCCESS(e) && c) << nome;
    if (c) ucnv_close(c);
  }
}
