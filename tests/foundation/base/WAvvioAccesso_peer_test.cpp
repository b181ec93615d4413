// The log-in start entry checked by desktop-file-validate (desktop-file-utils).

#include <gtest/gtest.h>

#include "foundation/base/WAvvioAccesso.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

TEST(AvvioAccessoPeer, EntriesPassDesktopFileValidate) {
  auto dfv = velpeer::TrovaProgramma("desktop-file-validate");
  VEL_RICHIEDI_PEER(dfv.has_value(), "desktop-file-validate");
  veltest::CartellaTemporanea tmp;
  // Paths and arguments that need different treatment: a space, characters special inside quotes,
  // non-ASCII letters, a percent sign, an empty argument, a tilde and an apostrophe.
  const std::vector<std::pair<std::string, std::vector<std::string>>> comandi = {
      {"/usr/lib/velastro/Velastro", {"--accesso"}},
      {"/opt/My App/Velastro", {"--accesso"}},
      {"/opt/a$b`c\"d\\e/Velastro", {"--accesso"}},
      {"/home/\xc3\xa8/Velastro", {"50%", "", "~x", "a'b"}},
  };
  int i = 0;
  for (const auto& [eseguibile, argomenti] : comandi) {
    // Each entry has the same name, so each gets its own folder.
    WAvvioAccesso v("Velastro", tmp / std::to_string(i++));
    std::string ragione;
    ASSERT_TRUE(v.Installa(eseguibile, argomenti, ragione)) << ragione;
    std::string uscita;
    int codice = velpeer::Esegui({dfv->native(), v.Dove().native()}, &uscita);
    EXPECT_EQ(codice, 0) << eseguibile << "\n" << uscita;
    // The validator must also stay silent: a mere warning fails the test even when the exit code
    // is 0.
    EXPECT_EQ(uscita, "") << eseguibile;
  }
}

TEST(AvvioAccessoPeer, GioLaunchRunsTheEntryWithTheExactArguments) {
  // GLib reads autostart entries for the desktop session: its reading of the Exec line must give
  // back the executable's path and the arguments byte for byte.
  auto gio = velpeer::TrovaProgramma("gio");
  VEL_RICHIEDI_PEER(gio.has_value(), "gio (libglib2.0-bin)");
  veltest::CartellaTemporanea tmp;
  const std::vector<std::string> cartelle = {"semplice", "con spazio", "a$b`c\"d\\e'f", "tab\there"};
  int i = 0;
  for (const auto& nome : cartelle) {
    std::filesystem::path dir = tmp / nome;
    std::filesystem::create_directories(dir);
    std::filesystem::path exe = dir / "Velastro";
    // The record lies outside the oddly named folder, so its path needs no escaping within the
    // shell script.
    std::filesystem::path reg = tmp / ("registro" + std::to_string(i));
    veltest::ScriviFile(exe, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                 reg.native() + ".tmp\"; mv \"" + reg.native() + ".tmp\" \"" + reg.native() + "\"\n");
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    WAvvioAccesso v("Velastro", tmp / ("voce" + std::to_string(i)));
    std::string ragione;
    ASSERT_TRUE(v.Installa(exe.native(), {"--accesso", "50%", "due parole"}, ragione)) << ragione;
    std::string uscita;
    EXPECT_EQ(velpeer::Esegui({gio->native(), "launch", v.Dove().native()}, &uscita), 0) << nome << uscita;
    // The launcher may return before the started program has finished, hence the wait for its
    // record.
    ASSERT_TRUE(veltest::AttendiCondizione([&] { return std::filesystem::exists(reg); })) << nome;
    // "50%" is stored as "50%%" and "due parole" in quotes; both must come back in their first
    // form, as two arguments.
    EXPECT_EQ(veltest::LeggiFile(reg), exe.native() + "\n--accesso\n50%\ndue parole\n") << nome;
    ++i;
  }
}
